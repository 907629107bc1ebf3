// The tool's pieces below its dialogs on a machine of the test's own: the
// command line, the last-backup record, the ".ibp" file type, the name and
// password filters, the point-count threshold and the key provider.
#include <gtest/gtest.h>
#include <win32/files.h>
#include <win32/registry.h>

#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ToolCore.h"
#include "VanduBackup.h"
#include "test_support.h"

namespace {

using mrvtest::Bytes;
using mrvtest::HostPath;
using mrvtest::NewFolder;
using mrvtest::ReadFileBytes;
using mrvtest::WriteFileBytes;

// Each row shows one rule of the parser. The switch letter is case-sensitive (-b falls back to the
// manager), a switch without a drive also gives the manager, and just the first character of the
// drive token counts ("EX" gives 'E') with its case kept. Tabs separate as blanks do, and an
// unclosed quote runs to the end of the line.
TEST(CommandLine, ModesDriveAndName) {
  struct Case {
    const char* line;
    DWORD mode;
    char drive;
    std::u16string name;
  } cases[] = {
      {"\"C:\\Program Files\\VanduBackup.exe\" -B E \"My Box\"", MODE_BACKUP, 'E', u"My Box"},
      {"VanduBackup.exe -B EX \"a b c\"", MODE_BACKUP, 'E', u"a b c"},
      {"VanduBackup.exe -R e", MODE_RESTORE, 'e', u""},
      {"VanduBackup.exe -b E \"Box\"", MODE_MANAGER, 0, u""},
      {"VanduBackup.exe -R", MODE_MANAGER, 0, u""},
      {"VanduBackup.exe \"D:\\backups\\Box\\Box.ibp\"", MODE_MANAGER, 0, u""},
      {"VanduBackup.exe -X E", MODE_MANAGER, 0, u""},
      {"VanduBackup.exe\t-B\tF\t\"unclosed name", MODE_BACKUP, 'F', u"unclosed name"},
      {"VanduBackup.exe -B G", MODE_BACKUP, 'G', u""},
  };
  for (const Case& c : cases) {
    BackupCommandLine got;
    ParseBackupCommandLine(std::string(c.line), &got);
    EXPECT_EQ(got.mode, c.mode) << c.line;
    EXPECT_EQ(got.driveLetter, c.drive) << c.line;
    EXPECT_EQ(got.boxName, c.name) << c.line;
  }
  // A box name in the ANSI code page comes back whole.
  BackupCommandLine chinese;
  // The parser takes ANSI bytes, so the name is converted first; the blank inside it must not
  // split the quoted token.
  ParseBackupCommandLine("x.exe -B E \"" + ToAnsi(u"我的 保险箱") + "\"", &chinese);
  EXPECT_EQ(chinese.boxName, u"我的 保险箱");
  // Quotes inside a token that are not followed by a blank stay.
  std::string tokens[4];
  int n = 0;
  // The quote after b is followed by c and stays in the text; the one after d is followed by a
  // blank and closes the token. That gives a, b"c d and e, three tokens.
  SplitBackupCommandLine("a \"b\"c d\" e", tokens, 4, &n);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(tokens[1], "b\"c d");
  EXPECT_EQ(tokens[2], "e");
}

DWORD Attributes(const std::u16string& path) { return GetFileAttributesW(path.c_str()); }

// Gives each test an empty host folder as removable drive E:. The host path is kept because some
// tests work on the same files below the drive layer, to change permissions or copy a project.
class Record : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = HostPath(NewFolder());
    vandu::DriveInfo d;
    d.letter = 'E';
    d.hostRoot = host_;
    d.type = DRIVE_REMOVABLE;
    ASSERT_TRUE(vandu::AddDrive(d));
  }
  // Runs even after a failed ASSERT in the test body, so the letter E is free for the next test's
  // AddDrive.
  void TearDown() override { vandu::RemoveDrive('E'); }
  std::string host_;
  CLastBackupRecord record_;
};

TEST_F(Record, WrittenHiddenReplacedAndReadBack) {
  const std::u16string guid = u"{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}";
  const std::u16string path = u"D:\\backups\\Box(备份)\\Box(备份).ibp";
  // The first record has a longer path than the second (35 characters against 30) and leaves its
  // files read-only. The second write must therefore get past the attributes and leave no tail of
  // the old text behind.
  ASSERT_TRUE(record_.WriteLastBackupRecord(u"E:", u"{old}", u"D:\\much\\longer\\path\\than\\the\\id.ibp"));
  ASSERT_TRUE(record_.WriteLastBackupRecord(u"E:", guid, path)) << GetLastError();
  const DWORD hidden = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY;
  for (const char16_t* p :
       {u"E:\\vandu_backup_reserve", u"E:\\vandu_backup_reserve\\backup.id", u"E:\\vandu_backup_reserve\\backup.path"})
    EXPECT_EQ(Attributes(p) & hidden, hidden) << std::string(p, p + std::char_traits<char16_t>::length(p)).size();
  const Bytes id = ReadFileBytes(u"E:\\vandu_backup_reserve\\backup.id");
  // The GUID has 38 characters with its braces, at two bytes each 76: no terminator and no
  // byte-order mark. The next two checks show the low byte comes first.
  ASSERT_EQ(id.size(), 76u);
  EXPECT_EQ(id[0], '{');
  EXPECT_EQ(id[1], 0);
  std::u16string gotGuid, gotPath;
  ASSERT_TRUE(record_.ReadLastBackupRecord(u"E:", &gotGuid, &gotPath));
  EXPECT_EQ(gotGuid, guid);
  EXPECT_EQ(gotPath, path);
  EXPECT_TRUE(record_.RecordNamesProject(u"E:", guid));
  EXPECT_FALSE(record_.RecordNamesProject(u"E:", u"{other}"));
  // No drive Q: was added, so there is no record to compare; the answer is a plain no.
  EXPECT_FALSE(record_.RecordNamesProject(u"Q:", guid));
  // A path file too long is read up to 261 characters.
  std::filesystem::permissions(host_ + "/vandu_backup_reserve", std::filesystem::perms::owner_all);
  // The record's file was written read-only, so that attribute has to go before the test can
  // overwrite the file.
  SetFileAttributesW(u"E:\\vandu_backup_reserve\\backup.path", FILE_ATTRIBUTE_NORMAL);
  Bytes longText;
  // 400 characters of two bytes make an 800-byte file. The read must cut the text and still
  // succeed, not refuse the record.
  for (int i = 0; i < 400; ++i) longText.insert(longText.end(), {'x', 0});
  ASSERT_TRUE(WriteFileBytes(u"E:\\vandu_backup_reserve\\backup.path", longText));
  ASSERT_TRUE(record_.ReadLastBackupRecord(u"E:", &gotGuid, &gotPath));
  EXPECT_EQ(gotPath.size(), 261u);
}

TEST_F(Record, MissingReadOnlyAndOverlongRefused) {
  std::u16string guid, path;
  EXPECT_FALSE(record_.ReadLastBackupRecord(u"E:", &guid, &path));
  EXPECT_TRUE(guid.empty() && path.empty());
  // A path of 300 characters could not be read back whole, as reading stops at 261, so the write
  // refuses it up front.
  EXPECT_FALSE(record_.WriteLastBackupRecord(u"E:", u"{g}", std::u16string(300, u'a')));
  vandu::DriveInfo ro;
  ro.letter = 'F';
  ro.hostRoot = HostPath(NewFolder());
  ro.readOnly = true;
  ASSERT_TRUE(vandu::AddDrive(ro));
  EXPECT_FALSE(record_.WriteLastBackupRecord(u"F:", u"{g}", u"D:\\p.ibp"));
  EXPECT_NE(GetLastError(), 0u);
  vandu::RemoveDrive('F');
}

// The search takes the path without regard to its drive letter, tries it on the drives present,
// and keeps those whose project carries the wanted GUID.
TEST_F(Record, ProjectFoundOnTheDriveItMovedTo) {
  static const int engineReady = BackupInit();
  ASSERT_NE(engineReady, 0);
  // A project made on E:, then the same folder on G: with another GUID.
  IBC* engine = CreateIBC();
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(CreateDirectoryW(u"E:\\bk", nullptr));
  ASSERT_TRUE(CreateDirectoryW(u"E:\\src", nullptr));
  DWORD error = 0;
  ASSERT_TRUE(engine->CreateProject(u"E:\\bk\\P", "d", "{AAAA}", u"E:\\src", "", nullptr, 1, &error)) << error;
  engine->Release();
  vandu::DriveInfo g;
  g.letter = 'G';
  g.hostRoot = HostPath(NewFolder());
  ASSERT_TRUE(vandu::AddDrive(g));
  // Copied below the drive layer, the project on G: keeps the GUID {AAAA} of the original, so both
  // copies must be found.
  std::filesystem::copy(host_ + "/bk", g.hostRoot + "/bk", std::filesystem::copy_options::recursive);
  std::u16string found[26];
  DWORD count = 0;
  ASSERT_TRUE(record_.FindLastBackupDrive(u"X:\\bk\\P\\P.ibp", u"{AAAA}", found, 26, &count));
  // X: does not exist and serves just to carry the path; the matches come in the order of their
  // drive letters.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(found[0], u"E:\\bk\\P\\P.ibp");
  EXPECT_EQ(found[1], u"G:\\bk\\P\\P.ibp");
  engine = CreateIBC();
  ASSERT_TRUE(engine->CreateProject(u"G:\\bk\\Q", "d", "{BBBB}", u"E:\\src", "", nullptr, 1, &error)) << error;
  engine->Release();
  // Q exists on G: alone and has the GUID {BBBB}, so the path matches but the GUID does not.
  // Finding nothing still counts as success, with the count set back from 2 to 0.
  ASSERT_TRUE(record_.FindLastBackupDrive(u"E:\\bk\\Q\\Q.ibp", u"{AAAA}", found, 26, &count));
  EXPECT_EQ(count, 0u);
  // With room for no result at all the call fails, unlike a search that merely finds nothing.
  EXPECT_FALSE(record_.FindLastBackupDrive(u"E:\\bk\\P\\P.ibp", u"{AAAA}", found, 0, &count));
  vandu::RemoveDrive('G');
}

// A box with no room left: the write fails and says why.
TEST(RecordOnAFullBox, FailsWithDiskFull) {
  const std::string host = HostPath(NewFolder());
  // Mounting needs rights the test run may not have, so a refusal skips the test. The mount comes
  // before AddDrive, so that H: has the small file system as its root.
  if (std::system(("mount -t tmpfs -o size=64k vandu-full '" + host + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  vandu::DriveInfo d;
  d.letter = 'H';
  d.hostRoot = host;
  ASSERT_TRUE(vandu::AddDrive(d));
  CLastBackupRecord record;
  // The folder is made while there is still room, so what fails later is writing the record's
  // files and not creating their folder.
  ASSERT_TRUE(CreateDirectoryW(u"H:\\vandu_backup_reserve", nullptr));
  {
    // Up to 64 blocks of 4096 bytes, 256 KiB, go into a 64 KiB file system; the loop ends at the
    // first write that fails. The inner scope closes the stream before the record is tried.
    std::ofstream fill(host + "/fill", std::ios::binary);
    std::string block(4096, 'x');
    for (int i = 0; i < 64 && fill.write(block.data(), block.size()); ++i) {}
  }
  // Cleared so that the disk-full code checked below can come just from this write.
  SetLastError(0);
  EXPECT_FALSE(record.WriteLastBackupRecord(u"H:", u"{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}", u"C:\\p.ibp"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  vandu::RemoveDrive('H');
  // The lazy unmount detaches the folder at once, even if something still holds a file in it open.
  std::system(("umount -l '" + host + "' 2>/dev/null").c_str());
}

TEST(Association, WrittenOnceAndRewrittenAfterAChange) {
  CIbpAssociation a;
  const std::u16string program = CIbpAssociation::ProgramPath();
  // "VanduBackup.exe" has 15 characters; a shorter path would make the subtraction below wrap
  // around and substr throw.
  ASSERT_GE(program.size(), 15u);
  EXPECT_EQ(program.substr(program.size() - 15), u"VanduBackup.exe");
  EXPECT_FALSE(a.IsInPlace(u".ibp", program));
  ASSERT_TRUE(a.Register());
  EXPECT_TRUE(a.IsInPlace(u".ibp", program));
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"ibpfile\\shell\\open\\command", 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  char16_t value[300] = {};
  // Two bytes are held back so that the zeroed last character ends the string even if the registry
  // returns it without a terminator.
  DWORD size = sizeof value - 2, type = 0;
  ASSERT_EQ(RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(value), program + u" \"%1\"");
  const std::u16string changed = u"other.exe";
  // 18 bytes are the nine characters of "other.exe" without a terminator. Changing the open
  // command alone must be enough for IsInPlace to answer no.
  ASSERT_EQ(RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(changed.c_str()), 18), ERROR_SUCCESS);
  RegCloseKey(h);
  EXPECT_FALSE(a.IsInPlace(u".ibp", program));
  ASSERT_TRUE(a.Register());
  EXPECT_TRUE(a.IsInPlace(u".ibp", program));
}

TEST(Filters, NamesAndPasswords) {
  EXPECT_TRUE(IsTextAllowed("a_b c@`"));
  EXPECT_TRUE(IsTextAllowed(ToAnsi(u"保险箱").c_str()));
  // Second bytes 0x5C and 0x7C are no backslash and no bar.
  EXPECT_TRUE(IsTextAllowed(ToAnsi(u"乗亅").c_str()));
  // Each character stands after a plain 'a', where it is a character of its own and not the second
  // byte of a pair as in the text above.
  for (char c : std::string("~!#$%^&*()-+=|\\{}[];:\"',<>.?/")) {
    const char text[] = {'a', c, 0};
    EXPECT_FALSE(IsTextAllowed(text)) << c;
  }
  EXPECT_EQ(FirstDisallowedPasswordChar(u"abc!def"), 3u);
  EXPECT_EQ(FirstDisallowedPasswordChar(u"a b"), 1u);
  EXPECT_EQ(FirstDisallowedPasswordChar(u"\u00e91"), std::u16string::npos);
  // U+0130 has the low byte 0x30, the digit 0, so a filter that looked at the low byte alone would
  // let it through.
  EXPECT_EQ(FirstDisallowedPasswordChar(u"x\u0130"), 1u);
}

// Dots are refused when they are the whole name, even with blanks around them, but accepted within
// or before other text. Separators, the drive colon, wildcards and control characters are refused
// anywhere.
TEST(Filters, FolderNamesStayInsideTheirFolder) {
  for (const char16_t* good : {u"Box_2009-03-15 14_30_05", u"保险箱", u".hidden", u"a..b"})
    EXPECT_TRUE(IsPlainFolderName(good)) << ToAnsi(good);
  for (const char16_t* bad :
       {u"", u".", u"..", u" .. ", u"..\\x", u"../x", u"a\\b", u"C:x", u"a*", u"a?", u"a|b", u"a<b>", u"a\"b", u"a\tb"})
    EXPECT_FALSE(IsPlainFolderName(bad)) << ToAnsi(bad);
}

TEST(Paths, LongFormOfExistingPathsOnly) {
  const std::u16string folder = NewFolder();
  ASSERT_TRUE(CreateDirectoryW((folder + u"\\备份 文件夹").c_str(), nullptr));
  const std::u16string project = folder + u"\\备份 文件夹\\Long Project Name.ibp";
  ASSERT_TRUE(WriteFileBytes(project, {'x'}));
  // A trailing backslash and a ".." in the middle come back as given. The "*.ibp" row is refused
  // although a file matches it, since a pattern is not a path.
  struct {
    std::u16string path;
    bool ok;
    std::u16string out;
  } cases[] = {{project, true, project},
               {folder + u"\\备份 文件夹\\", true, folder + u"\\备份 文件夹\\"},
               {folder + u"\\备份 文件夹\\..\\备份 文件夹\\Long Project Name.ibp", true,
                folder + u"\\备份 文件夹\\..\\备份 文件夹\\Long Project Name.ibp"},
               {u"C:\\", true, u"C:\\"},
               {folder + u"\\备份 文件夹\\gone.ibp", false, u""},
               {folder + u"\\gone\\Long Project Name.ibp", false, u""},
               {folder + u"\\备份 文件夹\\*.ibp", false, u""},
               {folder + u"\\" + std::u16string(260, u'n') + u".ibp", false, u""}};
  for (const auto& c : cases) {
    // Preset so that the failing rows prove the output is emptied and not just left alone.
    std::u16string out = u"before";
    EXPECT_EQ(LongFormOfPath(c.path, &out) != FALSE, c.ok) << ToAnsi(c.path);
    EXPECT_EQ(out, c.out) << ToAnsi(c.path);
  }
}

TEST(Threshold, OneOrTwoDigitsInUtf16) {
  const std::u16string folder = NewFolder();
  std::string text;
  EXPECT_FALSE(ReadDelNumThreshold(folder + u"\\P.ibp", &text));
  // The threshold is looked up in DelNumInfo.ini beside the project file; P.ibp itself need not
  // exist.
  ASSERT_TRUE(WriteFileBytes(folder + u"\\DelNumInfo.ini", {'1', 0, '2', 0}));
  ASSERT_TRUE(ReadDelNumThreshold(folder + u"\\P.ibp", &text));
  EXPECT_EQ(text, "12");
  ASSERT_TRUE(WriteFileBytes(folder + u"\\DelNumInfo.ini", {'7', 0}));
  ASSERT_TRUE(ReadDelNumThreshold(folder + u"\\P.ibp", &text));
  EXPECT_EQ(text, "7");
  // The offer after a backup: more points than the number, a number 0 to 99.
  struct {
    std::vector<uint8_t> file;
    DWORD points;
    BOOL offered;
  } cases[] = {{{'5', 0, 0, 0, 0, 0}, 5, FALSE}, {{'5', 0, 0, 0, 0, 0}, 6, TRUE}, {{'0', 0}, 1, TRUE},
               {{'9', 0, '9', 0}, 99, FALSE},    {{'-', 0, '1', 0}, 3, FALSE},    {{'x', 0}, 3, FALSE}};
  // The comparison is strict: a number of 5 makes no offer at 5 points and does at 6. "-1" and "x"
  // are no numbers from 0 to 99, so they make no offer however many points there are.
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileBytes(folder + u"\\DelNumInfo.ini", c.file));
    EXPECT_EQ(PointsOverThreshold(folder + u"\\P.ibp", c.points), c.offered) << c.file[0] << " " << c.points;
  }
  // Without the file there is no threshold, so even 100 points bring no offer.
  ASSERT_TRUE(DeleteFileW((folder + u"\\DelNumInfo.ini").c_str()));
  EXPECT_FALSE(PointsOverThreshold(folder + u"\\P.ibp", 100));
}

TEST(Strings, TextsOfTheStringTable) {
  EXPECT_EQ(ToolString(IDS_CONNECT_FAILED), u"连接Nimbra程序失败!");
  EXPECT_EQ(ToolString(IDS_KEY_MISMATCH), u"打开备份和当前Nimbra信息不匹配!");
}

// The provider forwards to the service interface and refuses what a data
// key cannot be; KeyProviderRef takes no connection for types 1 and 3.
TEST(KeyProvider, ForwardsWholeBlocksOnly) {
  ServiceKeyProvider none;
  BYTE in[32] = {1}, out[32] = {};
  // A provider made without a service interface has nothing to forward to and answers false.
  EXPECT_FALSE(none.Encrypt_Data_Key(in, out, 32));
  KeyProviderRef ref;
  EXPECT_TRUE(ref.Acquire(1));
  EXPECT_TRUE(ref.Acquire(3));
  // Acquire succeeds for these types and still leaves a null provider, so its success alone does
  // not mean that get() returns an object.
  EXPECT_EQ(ref.get(), nullptr);
}

}  // namespace
