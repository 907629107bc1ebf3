// Windows module names map to the build's modules.
#include <gtest/gtest.h>

#include <filesystem>

#include "vandu/testing/file_test_support.h"
#include "win32/base.h"
#include "win32/files.h"
#include "win32/module.h"

namespace {

// Checks how Windows module names reach the build's own modules. The first test loads one module
// by bare name, by full path in another letter case and without extension, calls its export and
// pairs each load with a FreeLibrary, so the check that it is unloaded holds only when no
// reference is left. The second test copies the built module into a folder of its own and tries
// full paths against it.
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

// A full path names that file alone: the same module elsewhere does not stand in.
TEST(Modules, FullPathLoadsThatFileOnly) {
  std::string built;
  DWORD error = 0;
  // The drive path is turned into a host path first, because std::filesystem knows nothing of
  // machine drives.
  ASSERT_TRUE(vandu::ResolvePath(u"C:\\Program Files\\Vandu\\VanduTestMod.so", &built, &error)) << error;
  std::filesystem::create_directories(testroot::Host("Mods"));
  // Copied.so can be reached only by mapping .dll to the build's extension, while Exact.dll
  // matches by its own name apart from letter case.
  std::filesystem::copy_file(built, testroot::Host("Mods/Copied.so"));
  std::filesystem::copy_file(built, testroot::Host("Mods/Exact.dll"));
  struct Case {
    const char* name;
    bool loads;
  } cases[] = {
      {"C:\\Mods\\Copied.dll", true},            // the folder's module under its Windows name
      {"C:\\mods\\EXACT.DLL", true},             // the file as named
      {"C:\\Windows\\VanduTestMod.dll", false},  // not in that folder, though built elsewhere
      {"C:\\Mods\\VanduTestMod.dll", false},
      {"C:\\NoFolder\\Copied.dll", false},
  };
  for (const Case& c : cases) {
    HMODULE h = LoadLibraryA(c.name);
    if (!c.loads) {
      EXPECT_EQ(h, nullptr) << c.name;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << c.name;
      // A load that should have failed is still released, so its reference does not leak into the
      // next case.
      if (h) FreeLibrary(h);
      continue;
    }
    ASSERT_NE(h, nullptr) << c.name;
    auto fn = reinterpret_cast<int (*)()>(GetProcAddress(h, "VanduTestAnswer"));
    ASSERT_NE(fn, nullptr) << c.name;
    EXPECT_EQ(fn(), 42);
    FreeLibrary(h);
  }
}

}  // namespace
