// Drive tests: a new machine's layout, free space, temp names, the program folder, drives of other processes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vandu/testing/file_test_support.h"

// Checks the drive calls against a test machine root on the host: layout, sizes, temporary names,
// the program's own path, labels and the drive table. The tests share one root and one table, so
// those that add drives remove them again, and others can expect C: alone. Some changes are made
// in a child process and read back here, which shows that the table is not just one process's
// memory. The last test starts this program several times on an unused root, running a single test
// in each copy.
extern char** environ;

namespace {

// The link is resolved first, as the parent of the link itself would be /proc/self.
std::string SelfDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

// The program folder is this test's own folder, so the test program itself
// is "C:\Program Files\Vandu\<name>.exe".
const bool kBin = [] {
  // Set during static initialization, so the value is in place before any test asks for the
  // program folder.
  setenv("VANDU_BIN", SelfDir().c_str(), 1);
  return true;
}();

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Drive, NewMachineIsLaidOut) {
  ASSERT_TRUE(vandu::EnsureMachineLayout());
  for (const char* d : {"WINDOWS/system32/drivers", "WINDOWS/Temp", "Program Files/Vandu",
                        "Documents and Settings/Administrator/Application Data"})
    EXPECT_TRUE(IsDir(testroot::Host(d))) << d;
  // Bit 0 stands for A:, so C: alone is bit 2, the value 4.
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);
  char strings[16];
  // The list is "C:\", its terminator and a closing NUL, 5 characters. A short buffer gets that
  // full size as the answer, while success gives 4, without the closing NUL.
  EXPECT_EQ(GetLogicalDriveStringsA(2, strings), 5u);  // too small: size needed
  ASSERT_EQ(GetLogicalDriveStringsA(sizeof strings, strings), 4u);
  EXPECT_EQ(std::string(strings, 5), std::string("C:\\\0", 5));
  // The drive type accepts a bare letter in either case, and null for the current drive, but not a
  // folder. The volume call below is stricter and refuses "C:" without its backslash.
  EXPECT_EQ(GetDriveTypeA("C:\\"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("c:"), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA(nullptr), DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("Q:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA("C:\\WINDOWS\\"), DRIVE_NO_ROOT_DIR);

  // The label starts as "x", so a call that leaves the buffer alone cannot pass for an empty
  // label.
  char label[32] = "x", fs[16];
  DWORD serial = 0, maxLen = 0, flags = 0;
  ASSERT_TRUE(GetVolumeInformationA("C:\\", label, sizeof label, &serial, &maxLen, &flags, fs, sizeof fs));
  EXPECT_STREQ(label, "");
  EXPECT_STREQ(fs, "NTFS");
  EXPECT_EQ(maxLen, 255u);
  EXPECT_NE(serial, 0u);
  EXPECT_FALSE(GetVolumeInformationA("C:", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));

  char buf[MAX_PATH];
  EXPECT_EQ(GetWindowsDirectoryA(buf, MAX_PATH), 10u);
  EXPECT_STREQ(buf, "C:\\WINDOWS");
  EXPECT_EQ(GetSystemDirectoryA(buf, MAX_PATH), 19u);
  EXPECT_STREQ(buf, "C:\\WINDOWS\\system32");
  // Success returns the length without the terminator, 16 for this path; a short buffer returns
  // the size needed with it, 17.
  EXPECT_EQ(GetTempPathA(MAX_PATH, buf), 16u);
  EXPECT_STREQ(buf, "C:\\WINDOWS\\Temp\\");
  EXPECT_EQ(GetTempPathA(4, buf), 17u);
}

TEST(Drive, FreeSpaceMatchesTheHost) {
  ULARGE_INTEGER avail, total, free;
  ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", &avail, &total, &free));
  struct statvfs v;
  ASSERT_EQ(statvfs(testroot::Host("").c_str(), &v), 0);
  // f_blocks counts units of f_frsize, and the cast makes the product 64 bits wide. Free space is
  // only checked for order and not against v, since other programs can change it between the two
  // calls.
  EXPECT_EQ(total.QuadPart, uint64_t(v.f_blocks) * v.f_frsize);
  EXPECT_LE(avail.QuadPart, free.QuadPart);
  EXPECT_GT(avail.QuadPart, 0u);
  DWORD spc, bps, freeC, totalC;
  ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &spc, &bps, &freeC, &totalC));
  EXPECT_EQ(bps, 512u);
  EXPECT_GT(totalC, 0u);
  EXPECT_FALSE(GetDiskFreeSpaceExA("Q:\\", &avail, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(Drive, TempFileNamesAreUnique) {
  char a[MAX_PATH], b[MAX_PATH];
  // Only the first three characters of the prefix are used, and a trailing backslash on the folder
  // makes no difference. Number 0 asks for a unique name and creates the file.
  UINT ua = GetTempFileNameA("C:\\WINDOWS\\Temp", "vqzXYZ", 0, a);
  UINT ub = GetTempFileNameA("C:\\WINDOWS\\Temp\\", "vqz", 0, b);
  ASSERT_NE(ua, 0u);
  ASSERT_NE(ub, 0u);
  EXPECT_NE(std::string(a), std::string(b));
  EXPECT_EQ(std::string(a).rfind("C:\\WINDOWS\\Temp\\vqz", 0), 0u);
  EXPECT_EQ(std::string(a).substr(std::string(a).size() - 4), ".TMP");
  EXPECT_NE(GetFileAttributesA(a), INVALID_FILE_ATTRIBUTES);  // made, empty
  // A number other than 0 is used as it is, in hex, so 0x1F gives abc1F.TMP. No file is made and
  // uniqueness is not checked.
  EXPECT_EQ(GetTempFileNameA("C:\\WINDOWS\\Temp", "abc", 0x1F, a), 0x1Fu);
  EXPECT_STREQ(a, "C:\\WINDOWS\\Temp\\abc1F.TMP");
  EXPECT_EQ(GetFileAttributesA(a), INVALID_FILE_ATTRIBUTES);  // only named
  EXPECT_EQ(GetTempFileNameA("C:\\NoSuchDir", "abc", 0, a), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST(Drive, ProgramFolderIsTheBuildOutput) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(std::string(path), "C:\\Program Files\\Vandu\\" + self + ".exe");
  // The Windows name opens the program's own file.
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char magic[4];
  DWORD got;
  ASSERT_TRUE(ReadFile(h, magic, 4, &got, nullptr));
  // The literal is split because a hex escape takes every hex digit that follows; in one piece the
  // E would become part of the escape.
  EXPECT_EQ(std::string(magic, 4),
            "\x7F"
            "ELF");
  CloseHandle(h);
  // The program's own module handle names the same file.
  char viaHandle[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(static_cast<HMODULE>(dlopen(nullptr, RTLD_NOW)), viaHandle, MAX_PATH), 0u);
  EXPECT_STREQ(viaHandle, path);
  // A short buffer is filled, terminated and reported.
  char small[8];
  // "C:\Prog" and its terminator fill the 8 bytes. A result equal to the buffer size marks a cut
  // name; a complete one returns its length without the terminator.
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 8u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_STREQ(small, "C:\\Prog");
}

TEST(Drive, DrivesAddedByAnotherProcessAreSeen) {
  std::string usb = std::filesystem::path(testroot::Root()).parent_path().string() + "/usb";
  std::string cd = std::filesystem::path(testroot::Root()).parent_path().string() + "/cd";
  std::filesystem::create_directories(usb);
  std::filesystem::create_directories(cd);
  // Both drives are added in a child, so this process can learn of them only through the shared
  // table.
  ASSERT_EQ(testroot::InChild([&] {
              vandu::DriveInfo d;
              d.letter = 'E';
              d.hostRoot = usb;
              d.type = DRIVE_REMOVABLE;
              d.label = "保险箱";
              d.fsName = "FAT32";
              d.serial = 0xABCD1234;
              vandu::DriveInfo r;
              r.letter = 'F';
              r.hostRoot = cd;
              r.type = DRIVE_CDROM;
              r.readOnly = true;
              return vandu::AddDrive(d) && vandu::AddDrive(r) ? 0 : 1;
            }),
            0);
  // C, E and F are bits 2, 4 and 5: 4 + 16 + 32 = 52.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4) | (1u << 5));
  EXPECT_EQ(GetDriveTypeW(u"E:\\"), DRIVE_REMOVABLE);
  EXPECT_EQ(GetDriveTypeW(u"F:\\"), DRIVE_CDROM);
  char16_t label[16], fs[16];
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"e:\\", label, 16, &serial, nullptr, nullptr, fs, 16));
  EXPECT_EQ(std::u16string(label), u"保险箱");
  EXPECT_EQ(std::u16string(fs), u"FAT32");
  EXPECT_EQ(serial, 0xABCD1234u);
  // The label is 3 characters but 6 bytes in code page 936, so 7 bytes with the terminator just
  // fit and 6 fail.
  char narrow[7];
  ASSERT_TRUE(GetVolumeInformationA("E:\\", narrow, 7, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ(narrow, "\xB1\xA3\xCF\xD5\xCF\xE4");
  EXPECT_FALSE(GetVolumeInformationA("E:\\", narrow, 6, nullptr, nullptr, nullptr, nullptr, 0));

  HANDLE h = CreateFileW(u"E:\\Vandu.CONF", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(std::filesystem::exists(usb + "/Vandu.CONF"));

  // A read-only drive refuses every change.
  std::ofstream(cd + "/readme.txt") << "cd";
  SetLastError(0);
  EXPECT_EQ(CreateFileW(u"F:\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  EXPECT_FALSE(DeleteFileW(u"F:\\readme.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_PROTECT));
  h = CreateFileW(u"F:\\README.TXT", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  // A removable drive whose medium is gone is not ready; an unplugged one is gone.
  std::filesystem::remove_all(usb);
  EXPECT_FALSE(GetVolumeInformationW(u"E:\\", label, 16, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  ASSERT_TRUE(vandu::RemoveDrive('e'));
  ASSERT_TRUE(vandu::RemoveDrive('F'));
  EXPECT_EQ(GetLogicalDrives(), 1u << 2);
  EXPECT_EQ(GetDriveTypeW(u"E:\\"), DRIVE_NO_ROOT_DIR);
  // E was already removed above as 'e', so letters match in either case and a second removal
  // reports false.
  EXPECT_FALSE(vandu::RemoveDrive('E'));
}

// A host folder's label lives in the drive table: set by one process, seen
// by another, case kept, up to 32 characters.
TEST(Drive, HostFolderLabelIsKeptInTheTable) {
  ASSERT_EQ(testroot::InChild([] { return SetVolumeLabelW(u"C:\\", u"系统盘 Data") ? 0 : 1; }), 0);
  char label[64] = "x";
  ASSERT_TRUE(GetVolumeInformationA("C:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ(label, "\xCF\xB5\xCD\xB3\xC5\xCC Data");
  // 32 characters is the longest label accepted; the table of refused cases below has one of 33.
  const std::u16string longest(32, u'字');
  ASSERT_TRUE(SetVolumeLabelW(nullptr, longest.c_str()));  // the current drive
  char16_t wide[64];
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", wide, 64, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(std::u16string(wide), longest);

  std::string usb = std::filesystem::path(testroot::Root()).parent_path().string() + "/label-usb";
  std::string cd = std::filesystem::path(testroot::Root()).parent_path().string() + "/label-cd";
  std::filesystem::create_directories(usb);
  std::filesystem::create_directories(cd);
  vandu::DriveInfo r;
  r.letter = 'G';
  r.hostRoot = cd;
  r.type = DRIVE_CDROM;
  r.readOnly = true;
  // G and H share a folder and are both read-only, differing only in type. That alone decides the
  // error: ERROR_ACCESS_DENIED for the CD-ROM, ERROR_WRITE_PROTECT for the removable drive.
  vandu::DriveInfo ro = r;
  ro.letter = 'H';
  ro.type = DRIVE_REMOVABLE;
  vandu::DriveInfo fat = ro;  // a FAT drive whose volume no driver serves
  fat.letter = 'I';
  fat.hostRoot = usb;
  fat.readOnly = false;
  fat.fsName = "FAT";
  fat.label = "OLD";
  ASSERT_TRUE(vandu::AddDrive(r) && vandu::AddDrive(ro) && vandu::AddDrive(fat));
  struct Case {
    const char* root;
    const char* label;
    DWORD error;
  } cases[] = {
      {"C:", "x", ERROR_INVALID_NAME},           {"C:\\WINDOWS\\", "x", ERROR_INVALID_NAME},
      {"C:\\", "tab\there", ERROR_INVALID_NAME}, {"C:\\", "123456789012345678901234567890123", ERROR_INVALID_NAME},
      {"Q:\\", "x", ERROR_PATH_NOT_FOUND},       {"G:\\", "x", ERROR_ACCESS_DENIED},
      {"H:\\", "x", ERROR_WRITE_PROTECT},        {"I:\\", "NEW", ERROR_NOT_READY},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(SetVolumeLabelA(c.root, c.label)) << c.root << " " << c.label;
    EXPECT_EQ(GetLastError(), c.error) << c.root << " " << c.label;
  }
  // A refused change must leave the old label in place, both on C: and on the FAT drive.
  ASSERT_TRUE(GetVolumeInformationW(u"C:\\", wide, 64, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(std::u16string(wide), longest);
  ASSERT_TRUE(GetVolumeInformationW(u"I:\\", wide, 64, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(std::u16string(wide), u"OLD");

  // A null label removes the current one, and the root may be written in lower case with a forward
  // slash.
  ASSERT_TRUE(SetVolumeLabelA("c:/", nullptr));  // removed
  ASSERT_TRUE(GetVolumeInformationA("C:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ(label, "");
  for (char d : {'G', 'H', 'I'}) EXPECT_TRUE(vandu::RemoveDrive(d));
}

// Started several times at once on one new machine root.
TEST(DriveChild, LaysOutTheRoot) {
  // In a normal run this test is skipped; only the variable set by ConcurrentFirstUse lets it work
  // on the root.
  if (!std::getenv("VANDU_TEST_CHILD")) GTEST_SKIP() << "runs as a child of ConcurrentFirstUse";
  ASSERT_TRUE(vandu::EnsureMachineLayout());
  ASSERT_TRUE(vandu::FindDrive('C').has_value());
  // OPEN_ALWAYS and the shared write mode let all children open the same file, whichever of them
  // creates it.
  HANDLE h =
      CreateFileA("C:\\WINDOWS\\Temp\\child.txt", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST(Drive, ConcurrentFirstUse) {
  // The folder is only named here, so the children compete to create it.
  std::string root = std::filesystem::path(testroot::Root()).parent_path().string() + "/second";
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  // The inherited VANDU_MACHINE is left out, since with two entries of one name a child could pick
  // the old root.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("VANDU_MACHINE=", 0) != 0) env.push_back(*e);
  env.push_back("VANDU_MACHINE=" + root);
  env.push_back("VANDU_TEST_CHILD=1");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Without the filter each child would run this test too and start children of its own.
  std::string filter = "--gtest_filter=DriveChild.LaysOutTheRoot";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  std::vector<pid_t> kids;
  for (int i = 0; i < 6; ++i) {
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    kids.push_back(pid);
  }
  // Waiting begins only after all six are started, so that their first uses can overlap.
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream table(root + "/drives.conf");
  std::string line;
  int drives = 0;
  while (std::getline(table, line))
    if (!line.empty() && line[0] != '#') ++drives;
  // Lines that are neither empty nor comments are drives. More than one would mean that two
  // children had both entered C:.
  EXPECT_EQ(drives, 1);
  EXPECT_TRUE(std::filesystem::exists(root + "/drives/C/WINDOWS/Temp/child.txt"));
}

}  // namespace
