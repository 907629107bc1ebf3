// The machine root test: paths lie under the root, which has no trailing slash.
#include <gtest/gtest.h>
#include <windows.h>
#include "win32/machine.h"

TEST(MachineRoot, PathIsUnderRoot) {
  EXPECT_EQ(vandu::MachinePath("registry.db"), vandu::MachineRoot() + "/registry.db");
  EXPECT_NE(vandu::MachineRoot().back(), '/');
}
