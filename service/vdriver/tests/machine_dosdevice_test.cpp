// VIRTUAL_DRIVER::RemoveDosDevice on a machine whose host runs in this test
// process: a name defined to a target goes only with that exact target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "VirtualDriver.h"
#include "machine/host.h"
#include "vandu/testing/remove_tree.h"

namespace {

std::string g_root;
std::unique_ptr<vandu::host::InProcessHost> g_host;

class Machine : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vandu-vdriver-dos-XXXXXX";
    g_root = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", g_root.c_str(), 1);
    g_host = std::make_unique<vandu::host::InProcessHost>(g_root);
    ASSERT_TRUE(g_host->ok());
  }
  void TearDown() override {
    g_host.reset();
    vandu::test::RemoveTree(g_root);
  }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Machine);

TEST(VirtualDriver, RemoveDosDeviceAnswersWhetherTheDefinitionWent) {
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "VdLink", "\\Device\\VdTarget"));
  // Another target leaves the name alone.
  EXPECT_FALSE(VIRTUAL_DRIVER::RemoveDosDevice("\\Device\\VdTarge", "VdLink"));
  EXPECT_TRUE(VIRTUAL_DRIVER::RemoveDosDevice("\\Device\\VdTarget", "VdLink"));
  // Nothing left to remove.
  EXPECT_FALSE(VIRTUAL_DRIVER::RemoveDosDevice("\\Device\\VdTarget", "VdLink"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
