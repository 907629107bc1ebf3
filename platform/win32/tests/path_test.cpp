// Path tests: case-insensitive lookup, nothing leaves the drive, names, wildcards, other processes' changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vandu/testing/file_test_support.h"

namespace {

bool HostExists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

void Touch(const wchar_t*) = delete;
void Touch(const char16_t* path) {
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
}

std::vector<std::u16string> List(const char16_t* pattern) {
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  do names.push_back(fd.cFileName);
  while (FindNextFileW(h, &fd));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  FindClose(h);
  return names;
}

TEST(Path, LookupIgnoresCaseAndKeepsIt) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Data", nullptr));
  Touch(u"C:/Data/MixedCase.TXT");
  EXPECT_TRUE(HostExists(testroot::Host("Data/MixedCase.TXT")));
  HANDLE h = CreateFileA("c:\\DATA\\mixedcase.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // Creating with another spelling opens the existing file, not a second one.
  h = CreateFileW(u"C:\\data\\MIXEDCASE.txt", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(h);
  EXPECT_EQ(List(u"C:\\DATA\\*.txt"), (std::vector<std::u16string>{u"MixedCase.TXT"}));
  // A case-only rename changes the stored case.
  ASSERT_TRUE(MoveFileW(u"C:\\Data\\mixedcase.txt", u"C:\\Data\\mixedCASE.txt"));
  EXPECT_TRUE(HostExists(testroot::Host("Data/mixedCASE.txt")));
  EXPECT_FALSE(HostExists(testroot::Host("Data/MixedCase.TXT")));
}

TEST(Path, NothingLeavesTheDrive) {
  char16_t full[MAX_PATH];
  EXPECT_GT(GetFullPathNameW(u"C:\\..\\..\\..\\escape.txt", MAX_PATH, full, nullptr), 0u);
  EXPECT_EQ(std::u16string(full), u"C:\\escape.txt");
  Touch(u"C:\\WINDOWS\\..\\..\\..\\escape.txt");
  EXPECT_TRUE(HostExists(testroot::Host("escape.txt")));
  EXPECT_FALSE(HostExists(testroot::Root() + "/escape.txt"));
  EXPECT_FALSE(HostExists(testroot::Root() + "/drives/escape.txt"));

  // Links may point within the drive, never out of it.
  ASSERT_EQ(symlink(testroot::Root().c_str(), testroot::Host("out").c_str()), 0);
  ASSERT_EQ(symlink(testroot::Host("WINDOWS").c_str(), testroot::Host("win").c_str()), 0);
  SetLastError(0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\out\\drives.conf"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(CreateFileW(u"C:\\out\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(HostExists(testroot::Root() + "/new.txt"));
  EXPECT_NE(GetFileAttributesW(u"C:\\win\\system32"), INVALID_FILE_ATTRIBUTES);

  // Host paths are no Windows paths.
  EXPECT_EQ(GetFileAttributesA("C:/etc/passwd"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA("/etc/passwd"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA("\\\\server\\share\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
}

TEST(Path, InvalidNamesAreRefused) {
  const char* bad[] = {"C:\\a<b",           "C:\\a>b",      "C:\\a|b",        "C:\\a\"b",    "C:\\a:b",
                       "C:\\a*b",           "C:\\a?b",      "C:\\a\x01z",     "C:\\con",     "C:\\NUL.txt",
                       "C:\\WINDOWS\\Com1", "C:\\lpt9.log", "C:\\aux\\x.txt", "C:\\prn .txt"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    SetLastError(0);
    EXPECT_EQ(CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  }
  // Near misses are ordinary names.
  for (const char* name : {"C:\\Vandu.CONF", "C:\\console", "C:\\COM10", "C:\\nul_file", "C:\\a b.c d"}) {
    SCOPED_TRACE(name);
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  // Trailing dots and spaces go, as on Windows.
  Touch(u"C:\\trailing. .");
  EXPECT_TRUE(HostExists(testroot::Host("trailing")));
  EXPECT_NE(GetFileAttributesW(u"C:\\trailing"), INVALID_FILE_ATTRIBUTES);
}

TEST(Path, RootListingHasNoDotEntries) {
  std::vector<std::u16string> root = List(u"C:\\*");
  std::set<std::u16string> names(root.begin(), root.end());
  EXPECT_EQ(names.count(u"."), 0u);
  EXPECT_EQ(names.count(u".."), 0u);
  EXPECT_EQ(names.count(u"WINDOWS"), 1u);
  EXPECT_EQ(names.count(u"Program Files"), 1u);

  std::vector<std::u16string> win = List(u"C:\\WINDOWS\\*.*");
  ASSERT_GE(win.size(), 2u);
  EXPECT_EQ(win[0], u".");
  EXPECT_EQ(win[1], u"..");
  EXPECT_EQ(std::set<std::u16string>(win.begin() + 2, win.end()), (std::set<std::u16string>{u"system32", u"Temp"}));

  SetLastError(0);
  EXPECT_EQ(List(u"C:\\WINDOWS\\*.none").size(), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(List(u"C:\\NoSuchDir\\*").size(), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(Path, WildcardsFollowWindowsRules) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\wild", nullptr));
  for (const char16_t* n : {u"C:\\wild\\a.txt", u"C:\\wild\\B.TXT", u"C:\\wild\\ab", u"C:\\wild\\abc.tx"}) Touch(n);
  auto names = [](const char16_t* p) {
    auto v = List(p);
    std::erase_if(v, [](const std::u16string& s) { return s == u"." || s == u".."; });
    return std::set<std::u16string>(v.begin(), v.end());
  };
  EXPECT_EQ(names(u"C:\\wild\\*.txt"), (std::set<std::u16string>{u"a.txt", u"B.TXT"}));
  EXPECT_EQ(names(u"C:\\wild\\?.TXT"), (std::set<std::u16string>{u"a.txt", u"B.TXT"}));
  EXPECT_EQ(names(u"C:\\wild\\a*"), (std::set<std::u16string>{u"a.txt", u"ab", u"abc.tx"}));
  EXPECT_EQ(names(u"C:\\wild\\*."), (std::set<std::u16string>{u"ab"}));
  EXPECT_EQ(names(u"C:\\wild\\AB"), (std::set<std::u16string>{u"ab"}));
  EXPECT_EQ(names(u"C:\\wild\\ab.*"), (std::set<std::u16string>{u"ab"}));
}

TEST(Path, RelativePathsUseTheCurrentDirectory) {
  ASSERT_TRUE(SetCurrentDirectoryA("c:\\windows\\SYSTEM32"));
  char cur[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryA(MAX_PATH, cur), 0u);
  Touch(u"rel.txt");
  EXPECT_TRUE(HostExists(testroot::Host("WINDOWS/system32/rel.txt")));
  char16_t full[MAX_PATH];
  char16_t* part = nullptr;
  EXPECT_EQ(GetFullPathNameW(u"..\\x\\.\\y.dat", MAX_PATH, full, &part), 18u);
  EXPECT_EQ(std::u16string(full), u"C:\\windows\\x\\y.dat");
  EXPECT_EQ(std::u16string(part), u"y.dat");
  EXPECT_EQ(GetFullPathNameW(u"\\top", MAX_PATH, full, nullptr), 6u);
  EXPECT_EQ(std::u16string(full), u"C:\\top");
  // Too small a buffer: the size needed, with the terminator.
  EXPECT_EQ(GetFullPathNameW(u"\\top", 3, full, nullptr), 7u);
  EXPECT_EQ(GetCurrentDirectoryA(2, cur), static_cast<DWORD>(std::string("c:\\windows\\SYSTEM32").size() + 1));

  SetLastError(0);
  EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\missing"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(SetCurrentDirectoryW(u"rel.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
}

TEST(Path, ChineseNamesAreUtf8OnTheHost) {
  // "保险箱.txt" in GBK.
  const char* gbkName = "C:\\\xB1\xA3\xCF\xD5\xCF\xE4.txt";
  HANDLE h = CreateFileA(gbkName, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(HostExists(testroot::Host("保险箱.txt")));
  WIN32_FIND_DATAA fa;
  h = FindFirstFileA("C:\\*.txt", &fa);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  bool seen = false;
  do seen |= std::string(fa.cFileName) == "\xB1\xA3\xCF\xD5\xCF\xE4.txt";
  while (FindNextFileA(h, &fa));
  FindClose(h);
  EXPECT_TRUE(seen);
  EXPECT_NE(GetFileAttributesW(u"C:\\保险箱.TXT"), INVALID_FILE_ATTRIBUTES);

  // A GBK trail byte may be 0x5C ('\'); the file part must not split there.
  char full[MAX_PATH];
  char* part = nullptr;
  ASSERT_GT(GetFullPathNameA("C:\\d\\x\x95\x5C.txt", MAX_PATH, full, &part), 0u);
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part, "x\x95\x5C.txt");
  std::u16string w = vandu::GbkToWide("C:\\x\x95\x5C.txt");
  EXPECT_EQ(w.size(), 9u);  // the pair is one character, not a separator
}

TEST(Path, MissingPartsGiveTheRightError) {
  struct Case {
    const char* path;
    DWORD error;
  };
  const Case cases[] = {
      {"C:\\missing.txt", ERROR_FILE_NOT_FOUND},
      {"C:\\NoDir\\missing.txt", ERROR_PATH_NOT_FOUND},
      {"C:\\escape.txt\\x", ERROR_PATH_NOT_FOUND},  // a file used as a folder
      {"Q:\\x.txt", ERROR_PATH_NOT_FOUND},          // no such drive
      {"", ERROR_PATH_NOT_FOUND},
  };
  Touch(u"C:\\escape.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SetLastError(0);
    EXPECT_EQ(CreateFileA(c.path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesA(c.path), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

// Names this process just made are known in every case at once, in a
// folder it just made too; a host tool's file made there a moment later
// is still found.
TEST(Path, OwnNewNamesAreFoundInAnyCase) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Fresh", nullptr));
  for (int i = 0; i < 3; ++i) {
    std::u16string name = u"C:\\Fresh\\Made" + std::u16string(1, char16_t(u'0' + i)) + u".txt";
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    for (auto& c : name) c = char16_t(c >= u'a' && c <= u'z' ? c - 32 : c);
    EXPECT_NE(GetFileAttributesW(name.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  }
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Fresh\\Sub", nullptr));
  EXPECT_NE(GetFileAttributesW(u"C:\\FRESH\\sub"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Fresh\\Sub\\HOST.txt"), INVALID_FILE_ATTRIBUTES);
  usleep(20000);
  ASSERT_EQ(std::system(("touch '" + testroot::Host("Fresh") + "/Sub/host.txt'").c_str()), 0);
  EXPECT_NE(GetFileAttributesW(u"C:\\Fresh\\Sub\\HOST.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(CreateFileW(u"C:\\Fresh\\Sub\\Host.TXT", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

// What another process does to the tree is seen by the next lookup: files
// made, removed and renamed by host tools, attributes set by a process of
// the machine, a folder replaced by a file, the drive's root moved away
// and back.
TEST(Path, ChangesByOtherProcessesAreSeenAtOnce) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Seen", nullptr));
  Touch(u"C:\\Seen\\Old.txt");
  const std::string dir = testroot::Host("Seen");
  auto sh = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
  auto attrs = [](const char16_t* p) { return GetFileAttributesW(p); };
  // Looked up once, so that anything a lookup could keep is there.
  EXPECT_NE(attrs(u"C:\\Seen\\Old.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attrs(u"C:\\Seen\\New.txt"), INVALID_FILE_ATTRIBUTES);

  sh("touch '" + dir + "/New.txt'");
  EXPECT_NE(attrs(u"C:\\seen\\new.TXT"), INVALID_FILE_ATTRIBUTES);
  sh("rm '" + dir + "/Old.txt'");
  EXPECT_EQ(attrs(u"C:\\Seen\\Old.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  sh("mv '" + dir + "/New.txt' '" + dir + "/Moved.txt'");
  EXPECT_EQ(attrs(u"C:\\Seen\\New.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attrs(u"C:\\Seen\\MOVED.txt"), INVALID_FILE_ATTRIBUTES);

  EXPECT_EQ(attrs(u"C:\\Seen\\Moved.txt") & FILE_ATTRIBUTE_HIDDEN, 0u);
  pid_t child = fork();
  if (child == 0) _exit(SetFileAttributesW(u"C:\\Seen\\Moved.txt", FILE_ATTRIBUTE_HIDDEN) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(attrs(u"C:\\Seen\\Moved.txt") & FILE_ATTRIBUTE_HIDDEN, 0u);

  // A name looked for in another case in a folder that has been still for
  // a while, then made, renamed and removed by a host tool.
  usleep(300000);
  EXPECT_EQ(attrs(u"C:\\Seen\\LATER.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attrs(u"C:\\Seen\\LATER.txt"), INVALID_FILE_ATTRIBUTES);
  sh("touch '" + dir + "/later.txt'");
  EXPECT_NE(attrs(u"C:\\Seen\\LATER.txt"), INVALID_FILE_ATTRIBUTES);
  usleep(300000);
  EXPECT_NE(attrs(u"C:\\Seen\\Later.TXT"), INVALID_FILE_ATTRIBUTES);
  sh("mv '" + dir + "/later.txt' '" + dir + "/sooner.txt'");
  EXPECT_EQ(attrs(u"C:\\Seen\\LATER.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attrs(u"C:\\Seen\\SOONER.txt"), INVALID_FILE_ATTRIBUTES);
  usleep(300000);
  EXPECT_NE(attrs(u"C:\\Seen\\SOONER.txt"), INVALID_FILE_ATTRIBUTES);
  sh("rm '" + dir + "/sooner.txt'");
  EXPECT_EQ(attrs(u"C:\\Seen\\SOONER.txt"), INVALID_FILE_ATTRIBUTES);

  // A folder becomes a file: what lay below it is a missing path.
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Seen\\Sub", nullptr));
  Touch(u"C:\\Seen\\Sub\\in.txt");
  EXPECT_NE(attrs(u"C:\\Seen\\Sub\\in.txt"), INVALID_FILE_ATTRIBUTES);
  sh("rm -r '" + dir + "/Sub' && touch '" + dir + "/Sub'");
  EXPECT_EQ(attrs(u"C:\\Seen\\Sub\\in.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(attrs(u"C:\\Seen\\Sub") & FILE_ATTRIBUTE_DIRECTORY, 0u);

  // The drive's root itself moved away, then back.
  const std::string root = testroot::Host("");
  const std::string aside = root.substr(0, root.find_last_not_of('/') + 1) + ".aside";
  sh("mv '" + root + "' '" + aside + "'");
  EXPECT_EQ(attrs(u"C:\\Seen\\Moved.txt"), INVALID_FILE_ATTRIBUTES);
  sh("mv '" + aside + "' '" + root + "'");
  EXPECT_NE(attrs(u"C:\\Seen\\Moved.txt"), INVALID_FILE_ATTRIBUTES);
}

// Folders renamed, removed and made again by other processes between two
// lookups: what a lookup kept of a folder (its listing) is never used for
// the folder that now has its name, also when the host reuses its inode.
// A child of this process looks up and makes names in the same folders
// without taking what this process is told about them.
TEST(Path, FoldersChangedByOtherProcessesBetweenLookups) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Moves", nullptr));
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Moves\\Inner", nullptr));
  Touch(u"C:\\Moves\\Inner\\File.txt");
  const std::string dir = testroot::Host("Moves");
  auto sh = [](const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; };
  auto found = [](const char16_t* p) { return GetFileAttributesW(p) != INVALID_FILE_ATTRIBUTES; };
  // Looked up in another case, so that the folders' listings are kept.
  EXPECT_TRUE(found(u"C:\\MOVES\\inner\\FILE.TXT"));
  EXPECT_FALSE(found(u"C:\\moves\\INNER\\none.txt"));

  sh("mv '" + dir + "/Inner' '" + dir + "/Other'");
  EXPECT_FALSE(found(u"C:\\Moves\\Inner\\File.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(found(u"C:\\moves\\inner\\file.txt"));
  EXPECT_TRUE(found(u"C:\\MOVES\\other\\file.TXT"));

  // Removed, and made again in another case with other contents.
  sh("rm -r '" + dir + "/Other' && mkdir '" + dir + "/INNER' && touch '" + dir + "/INNER/Second.txt'");
  EXPECT_FALSE(found(u"C:\\Moves\\Other\\File.txt"));
  EXPECT_FALSE(found(u"C:\\moves\\inner\\FILE.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(found(u"C:\\moves\\inner\\SECOND.txt"));
  // A case-only rename of the folder; every spelling still finds it.
  sh("mv '" + dir + "/INNER' '" + dir + "/inner'");
  EXPECT_TRUE(found(u"C:\\Moves\\INNER\\second.txt"));
  EXPECT_TRUE(found(u"C:\\Moves\\inner\\Second.txt"));

  // The same again many times over: a new folder under the old name
  // often gets the old one's inode.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "Round" + std::to_string(i) + ".txt";
    sh("rm -r '" + dir + "/inner' && mkdir '" + dir + "/inner' && touch '" + dir + "/inner/" + name + "'");
    EXPECT_FALSE(found(u"C:\\Moves\\INNER\\SECOND.txt"));
    const std::u16string upper =
        u"C:\\MOVES\\INNER\\ROUND" + std::u16string(vandu::Utf8ToWide(std::to_string(i))) + u".TXT";
    EXPECT_TRUE(found(upper.c_str()));
  }

  // A child of this process looks in the same folder and makes a name
  // there; both then see it.
  ASSERT_EQ(testroot::InChild([] {
              if (GetFileAttributesW(u"C:\\MOVES\\INNER\\round19.TXT") == INVALID_FILE_ATTRIBUTES) return 1;
              HANDLE h = CreateFileW(u"C:\\Moves\\inner\\Kid.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
              if (h == INVALID_HANDLE_VALUE) return 2;
              CloseHandle(h);
              return GetFileAttributesW(u"C:\\MOVES\\INNER\\KID.TXT") == INVALID_FILE_ATTRIBUTES ? 3 : 0;
            }),
            0);
  EXPECT_TRUE(found(u"C:\\moves\\inner\\KID.TXT"));
  sh("rm '" + dir + "/inner/Kid.txt'");
  EXPECT_FALSE(found(u"C:\\moves\\inner\\KID.TXT"));
}

// Names that differ only in case on the host: the exact spelling finds
// its own file, another spelling one of them, and the other one once the
// first is gone.
TEST(Path, NamesThatDifferOnlyInCaseOnTheHost) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Twins", nullptr));
  const std::string dir = testroot::Host("Twins");
  for (const char* n : {"/Twin.txt", "/TWIN.txt"}) {
    std::ofstream(dir + n) << n;
  }
  struct stat a, b;
  ASSERT_EQ(stat((dir + "/Twin.txt").c_str(), &a), 0);
  ASSERT_EQ(stat((dir + "/TWIN.txt").c_str(), &b), 0);
  auto size = [](const char16_t* p) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    return GetFileAttributesExW(p, GetFileExInfoStandard, &d) ? int(d.nFileSizeLow) : -1;
  };
  EXPECT_EQ(size(u"C:\\Twins\\Twin.txt"), 9);
  EXPECT_EQ(size(u"C:\\Twins\\TWIN.txt"), 9);
  std::string host;
  DWORD e = 0;
  ASSERT_TRUE(vandu::ResolvePath(u"C:\\Twins\\Twin.txt", &host, &e));
  EXPECT_EQ(host, dir + "/Twin.txt");
  ASSERT_TRUE(vandu::ResolvePath(u"C:\\twins\\TWIN.txt", &host, &e));
  EXPECT_EQ(host, dir + "/TWIN.txt");
  ASSERT_TRUE(vandu::ResolvePath(u"C:\\Twins\\twin.TXT", &host, &e));
  const std::string first = host;
  EXPECT_TRUE(first == dir + "/Twin.txt" || first == dir + "/TWIN.txt") << first;
  ASSERT_EQ(unlink(first.c_str()), 0);
  ASSERT_TRUE(vandu::ResolvePath(u"C:\\Twins\\twin.TXT", &host, &e));
  EXPECT_NE(host, first);
  EXPECT_TRUE(host == dir + "/Twin.txt" || host == dir + "/TWIN.txt") << host;
  ASSERT_EQ(unlink(host.c_str()), 0);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Twins\\twin.TXT"), INVALID_FILE_ATTRIBUTES);
}

// Links leading off the drive by a relative target or through another
// link are refused like absolute ones, and are no entries of a listing.
TEST(Path, LinksOffTheDriveAreRefused) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Race", nullptr));
  const std::string outside = testroot::Root() + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  std::ofstream(outside + "/secret.txt") << "secret";
  const std::string race = testroot::Host("Race");
  ASSERT_EQ(symlink("../../../outside", (race + "/up").c_str()), 0);
  ASSERT_EQ(symlink("up", (race + "/viaUp").c_str()), 0);
  ASSERT_EQ(symlink("../WINDOWS", (race + "/win").c_str()), 0);
  for (const char16_t* p : {u"C:\\Race\\up\\secret.txt", u"C:\\Race\\UP\\secret.txt", u"C:\\Race\\viaUp\\secret.txt",
                            u"C:\\Race\\viaup", u"C:\\Race\\up"}) {
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(p), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  // A link inside the drive leads where it points, and shows as a link.
  EXPECT_NE(GetFileAttributesW(u"C:\\Race\\win\\system32"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(u"C:\\Race\\WIN") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  Touch(u"C:\\Race\\win\\Temp\\through.txt");
  EXPECT_TRUE(HostExists(testroot::Host("WINDOWS/Temp/through.txt")));
  EXPECT_EQ(List(u"C:\\Race\\*"), (std::vector<std::u16string>{u".", u"..", u"win"}));
  // Removing a link to a folder removes the link, never the folder it leads to.
  EXPECT_FALSE(DeleteFileW(u"C:\\Race\\win"));
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\Race\\win")) << GetLastError();
  EXPECT_EQ(List(u"C:\\Race\\*"), (std::vector<std::u16string>{u".", u".."}));
  EXPECT_TRUE(HostExists(testroot::Host("WINDOWS/Temp/through.txt")));
}

// A link to a host folder off the drive swapped in for a folder again and
// again (renameat2 exchanges the two names atomically) while files are
// made, opened, looked up and listed there: nothing reaches that folder.
TEST(Path, ALinkSwappedInForAFolderLeadsNowhere) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Swap", nullptr));
  const std::string outside = testroot::Root() + "/outside2";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  std::ofstream(outside + "/secret.txt") << "secret";
  const std::string race = testroot::Host("Swap");
  ASSERT_EQ(mkdir((race + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(outside.c_str(), (race + "/evil").c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (renameat2(AT_FDCWD, (race + "/sub").c_str(), AT_FDCWD, (race + "/evil").c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  int made = 0, secrets = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::u16string name = u"C:\\Swap\\sub\\made" + vandu::Utf8ToWide(std::to_string(i % 10)) + u".txt";
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ++made;
      CloseHandle(h);
    }
    if (GetFileAttributesW(u"C:\\Swap\\sub\\secret.txt") != INVALID_FILE_ATTRIBUTES) ++secrets;
    HANDLE s =
        CreateFileW(u"C:\\Swap\\SUB\\secret.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (s != INVALID_HANDLE_VALUE) {
      ++secrets;
      CloseHandle(s);
    }
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(u"C:\\Swap\\sub\\*.txt", &fd);
    if (f != INVALID_HANDLE_VALUE) {
      do secrets += std::u16string(fd.cFileName) == u"secret.txt";
      while (FindNextFileW(f, &fd));
      FindClose(f);
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(made, 0);
  EXPECT_EQ(secrets, 0);
  std::vector<std::string> leaked;
  for (auto& e : std::filesystem::directory_iterator(outside))
    if (e.path().filename() != "secret.txt") leaked.push_back(e.path().filename().string());
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " files made outside the drive, e.g. " << leaked.front();
}

// Lookups in folders that other threads keep changing all the time end
// while the changes go on: a lookup takes the changes made before it began,
// not every change that comes while it takes them.
TEST(Path, LookupsEndWhileFoldersKeepChanging) {
  constexpr int kChangers = 4;
  std::atomic<bool> looked{false};
  std::atomic<int> changing{kChangers};
  std::vector<std::thread> changers;
  for (int t = 0; t < kChangers; ++t) {
    const std::u16string folder = u"C:\\Busy" + vandu::Utf8ToWide(std::to_string(t));
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    Touch((folder + u"\\A.txt").c_str());
    Touch((folder + u"\\B.txt").c_str());
    // Looked up in another case, so that its listing is kept and watched.
    ASSERT_NE(GetFileAttributesW((folder + u"\\a.TXT").c_str()), INVALID_FILE_ATTRIBUTES);
    const std::string host = testroot::Host("Busy" + std::to_string(t));
    changers.emplace_back([&looked, &changing, host] {
      const std::string a = host + "/A.txt", b = host + "/B.txt";
      // Bounded, so that a lookup that waits for the changes to end still ends.
      for (int i = 0; i < 2000000 && !looked; ++i) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      --changing;
    });
  }
  int during = 0;
  for (int i = 0; i < 200 && changing == kChangers; ++i) {
    const std::u16string name = u"C:\\BUSY" + vandu::Utf8ToWide(std::to_string(i % kChangers)) + u"\\b.TXT";
    EXPECT_NE(GetFileAttributesW(name.c_str()), INVALID_FILE_ATTRIBUTES);
    if (changing == kChangers) ++during;
  }
  looked = true;
  for (auto& t : changers) t.join();
  EXPECT_EQ(during, 200) << "lookups waited for the changes to end";
}

TEST(Path, HostPathsMapBothWays) {
  std::string host;
  DWORD e = 0;
  ASSERT_TRUE(vandu::ResolvePath(u"c:\\windows\\SYSTEM32\\Drivers", &host, &e));
  EXPECT_EQ(host, testroot::Host("WINDOWS/system32/drivers"));
  EXPECT_EQ(vandu::HostToWindowsPath(host), std::optional<std::u16string>(u"C:\\WINDOWS\\system32\\drivers"));
  EXPECT_EQ(vandu::HostToWindowsPath(testroot::Host("")), std::optional<std::u16string>(u"C:\\"));
  EXPECT_EQ(vandu::HostToWindowsPath("/etc"), std::nullopt);
  EXPECT_FALSE(vandu::ResolvePath(u"C:\\a\\b\\c", &host, &e));
  EXPECT_EQ(e, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

}  // namespace
