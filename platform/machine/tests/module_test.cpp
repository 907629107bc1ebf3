// Windows module names map to the build's modules.
#include <gtest/gtest.h>

#include "win32/base.h"
#include "win32/module.h"

namespace {

TEST(Modules, WindowsNamesLoadOurModules) {
  for (const char* name : {"VanduTestMod.dll", "C:\\Program Files\\Vandu\\vandutestmod.DLL", "VanduTestMod"}) {
    HMODULE h = LoadLibraryA(name);
    ASSERT_NE(h, nullptr) << name;
    auto fn = reinterpret_cast<int (*)()>(GetProcAddress(h, "VanduTestAnswer"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);
    EXPECT_EQ(GetModuleHandleA("VanduTestMod.dll"), h);
    EXPECT_EQ(GetProcAddress(h, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(h));
  }
  EXPECT_EQ(GetModuleHandleA("VanduTestMod.dll"), nullptr) << "unloaded with its last reference";
  HMODULE w = LoadLibraryW(u"VanduTestMod.dll");
  EXPECT_NE(w, nullptr);
  FreeLibrary(w);
  EXPECT_EQ(LoadLibraryA("NoSuchModule.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
}

}  // namespace
