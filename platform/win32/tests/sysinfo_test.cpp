// The machine's architecture, found as a 32-bit program finds it, and the
// shell's special folders on a fresh machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

using NativeInfo = void (*)(LPSYSTEM_INFO);

TEST(SysInfo, NativeArchitectureFromTheSystemLibrary) {
  // The function is looked up by name at run time, so the test covers the module and its export as
  // well as the answer.
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  auto native = reinterpret_cast<NativeInfo>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo")));
  ASSERT_NE(native, nullptr);
  // A null setting means that the variable is unset. "arm" is not taken up and gives Intel, the
  // same answer as no setting.
  struct Case {
    const char* setting;
    WORD arch;
  } cases[] = {{nullptr, PROCESSOR_ARCHITECTURE_INTEL},
               {"amd64", PROCESSOR_ARCHITECTURE_AMD64},
               {"IA64", PROCESSOR_ARCHITECTURE_IA64},
               {"arm", PROCESSOR_ARCHITECTURE_INTEL}};
  for (const Case& c : cases) {
    if (c.setting)
      setenv("VANDU_MACHINE_ARCH", c.setting, 1);
    else
      unsetenv("VANDU_MACHINE_ARCH");
    SYSTEM_INFO info{};
    native(&info);
    EXPECT_EQ(info.wProcessorArchitecture, c.arch) << (c.setting ? c.setting : "none");
    EXPECT_GT(info.dwNumberOfProcessors, 0u);
    SYSTEM_INFO own{};
    GetSystemInfo(&own);
    // Only the native query follows the setting; the ordinary one keeps answering Intel in every
    // row.
    EXPECT_EQ(own.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
  }
  // Removed so that later tests in this process do not inherit the last row's setting.
  unsetenv("VANDU_MACHINE_ARCH");
  // The name comes in upper case and without its extension, and must still find the library.
  HMODULE loaded = LoadLibraryA("KERNEL32");
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(GetProcAddress(loaded, "GetNativeSystemInfo"), nullptr);
  FreeLibrary(loaded);
}

TEST(SysInfo, SpecialFoldersOfAFreshMachineAndMadeAgainOnlyWhenAsked) {
  char tmpl[] = "/tmp/vandu-shell-XXXXXX";
  // mkdtemp fills in the X's in place, so afterwards tmpl holds the path of the new folder that
  // becomes the machine root.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("VANDU_MACHINE", tmpl, 1);
  char path[MAX_PATH] = {};
  // A fresh machine has its user's documents and desktop, as an installed
  // system does.
  for (int csidl : {CSIDL_PERSONAL, CSIDL_DESKTOPDIRECTORY})
    EXPECT_TRUE(SHGetSpecialFolderPathA(nullptr, path, csidl, FALSE));
  // With the folder gone, the same lookup must fail when the last argument is FALSE, and make the
  // folder when it is TRUE.
  ASSERT_TRUE(RemoveDirectoryA("C:\\Documents and Settings\\Administrator\\My Documents"));
  EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_PERSONAL, FALSE)) << "a missing folder is not made unasked";
  ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_PERSONAL, TRUE));
  EXPECT_STREQ(path, "C:\\Documents and Settings\\Administrator\\My Documents");
  DWORD a = GetFileAttributesA(path);
  ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_PERSONAL, FALSE));
  ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, path, CSIDL_SYSTEM, FALSE));
  EXPECT_STREQ(path, "C:\\WINDOWS\\system32");
  // This folder number is refused even though creation is asked for.
  EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, path, 0x7F, TRUE));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
