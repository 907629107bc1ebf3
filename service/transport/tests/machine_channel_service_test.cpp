// On a booted machine the service control manager starts the kernel
// service "morvane_com" in the machine host; its ports are the services'
// own: a process the manager did not start as SYSTEM cannot bind one (the
// messages between a SYSTEM server and its clients: machine_transport_test).
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "peer_child.h"
#include "vandu/testing/remove_tree.h"

namespace {

TEST(ChannelService, KernelServiceRefusesAServicePortToAPlainProcess) {
  const std::string build = std::getenv("VANDU_BUILD_DIR");
  char tmpl[] = "/tmp/vandu-chsvc-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("VANDU_MACHINE", root.c_str(), 1);

  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);  // boots the machine
  ASSERT_NE(scm, nullptr) << GetLastError();
  SC_HANDLE s =
      CreateServiceA(scm, "morvane_com", "morvane_com", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START,
                     SERVICE_ERROR_NORMAL, "C:\\WINDOWS\\system32\\drivers\\morvane_com.sys", nullptr, nullptr, nullptr,
                     nullptr, nullptr);
  ASSERT_NE(s, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();

  const std::string peer = build + "/tests/transport_peer";
  for (const char* who : {"VANDU_NOTE=plain", "VANDU_USER=SYSTEM"}) {
    Child server = Spawn(peer, {"server", "native", "7740", "1"}, {who});
    EXPECT_EQ(server.Line(), "") << who;
    EXPECT_EQ(server.Wait(), 2) << who;  // "bind failed"
  }

  CloseServiceHandle(s);
  CloseServiceHandle(scm);
  EXPECT_EQ(Spawn(build + "/bin/vmachine", {"stop"}).Wait(), 0);
  vandu::test::RemoveTree(root);
}

}  // namespace
