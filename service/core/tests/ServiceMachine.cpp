// ServiceMachine: a fresh machine with the real service program, the channel driver and a key provider.
#include "ServiceMachine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "NamedEvent.h"
#include "win32/files.h"
#include "win32/service.h"
#include "vandu/testing/program_folder.h"

namespace svctest {

namespace fs = std::filesystem;

// Opens the event without creating it, so it must already exist. If it doesn't, the assertion ends
// this function but not its caller.
void SetNamed(const char* name, bool set) {
  HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
  ASSERT_NE(h, nullptr) << name;
  if (set)
    SetEvent(h);
  else
    ResetEvent(h);
  CloseHandle(h);
}

void PlugKey(bool in) {
  // The state is set before the change is signalled, so a waiter woken by the second event finds
  // the first already up to date.
  SetNamed("Global\\VANDU_FAKEKEY_PRESENT", in);
  SetNamed("Global\\VANDU_FAKEKEY_CHANGE", true);
}

// Returns an open handle the caller must close, or null when either creating or starting fails.
// After a failed start the service stays registered.
SC_HANDLE InstallAndStart(SC_HANDLE scm, const char* name, DWORD type, DWORD start, const char* path) {
  SC_HANDLE s = CreateServiceA(scm, name, name, SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL, path, nullptr,
                               nullptr, nullptr, nullptr, nullptr);
  if (s && !StartServiceA(s, 0, nullptr)) {
    CloseServiceHandle(s);
    return nullptr;
  }
  return s;
}

void ServiceMachine::Start() {
  build = std::getenv("VANDU_BUILD_DIR");
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/vandu-service-XXXXXX";
  root = mkdtemp(tmpl);
  // Set before OpenSCManagerA, since that call boots the machine.
  setenv("VANDU_MACHINE", root.c_str(), 1);
  vandu::test::UseOwnProgramFolder(root);
  setenv("VANDU_SLEEP_SCALE", "0.01", 1);

  scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);  // boots the machine
  ASSERT_NE(scm, nullptr) << GetLastError();
  if (beforeDrivers) beforeDrivers();
  // A fatal assertion inside the hook returns only from the hook, so the flag is checked here to
  // stop the start.
  if (::testing::Test::HasFatalFailure()) return;
  channel = InstallAndStart(scm, "morvane_com", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START,
                            "C:\\WINDOWS\\system32\\drivers\\morvane_com.sys");
  ASSERT_NE(channel, nullptr) << GetLastError();

  // The program in a folder of its own, with the test provider under the
  // soft-key provider's name; the hub (and the real soft-key provider, when
  // asked for) comes from the program folder.
  std::string folder;
  DWORD error = 0;
  ASSERT_TRUE(CreateDirectoryA("C:\\Test", nullptr));
  ASSERT_TRUE(vandu::ResolvePath(u"C:\\Test", &folder, &error)) << error;
  fs::copy_file(build + "/bin/VanduService", folder + "/VanduService");
  if (!realSoftKey) fs::copy_file(build + "/tests/FakeKeyProvider.so", folder + "/Phantomfob.so");
  // copy_file throws if the target exists, so no entry may be named VanduService, or Phantomfob.so
  // while the test provider is in use.
  for (const auto& [file, name] : programFiles) fs::copy_file(build + "/bin/" + file, folder + "/" + name);
  service = InstallAndStart(scm, "VanduService", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                            "\"C:\\Test\\VanduService.exe\"");
  ASSERT_NE(service, nullptr) << GetLastError();
  ASSERT_TRUE(WaitUntil([] { return IsNamedEventExist("MV_Manager_Service", TRUE); }));
}

// Null handles are skipped, so this also cleans up after a Start that failed halfway.
void ServiceMachine::TearDown() {
  if (service) {
    DeleteService(service);
    CloseServiceHandle(service);
  }
  if (channel) CloseServiceHandle(channel);
  if (scm) CloseServiceHandle(scm);
  const std::string stop = build + "/bin/vmachine stop";
  EXPECT_EQ(std::system(stop.c_str()), 0);
  // With an error code remove_all reports failure instead of throwing, which matters when the
  // destructor is the caller.
  std::error_code ec;
  if (!std::getenv("VANDU_KEEP_MACHINE")) fs::remove_all(root, ec);
  // An empty root keeps the destructor from tearing down a second time, even when the folder was
  // kept.
  root.clear();
  scm = channel = service = nullptr;
}

}  // namespace svctest
