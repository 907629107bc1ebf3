// The console's small operations and its own files, on a fresh machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "ConsoleFiles.h"
#include "ConsoleShared.h"
#include "FakeRemote.h"
#include "FileHide.h"
#include "ServiceControl.h"
#include "win32/files.h"

namespace {

std::string Gbk(const char* utf8) { return vandu::Utf8ToGbk(utf8); }

// Registered as a global environment, this is set up once for the whole program and not for each
// test. Files left in C:\Test therefore remain for later tests, which have to overwrite them or
// use other names.
class Machine : public TempMachine {
 public:
  void SetUp() override {
    TempMachine::SetUp();
    ASSERT_TRUE(CreateDirectoryA("C:\\Test", nullptr));
  }
};
::testing::Environment* g_machine = ::testing::AddGlobalTestEnvironment(new Machine);

// Reads the file through the host's own file system, so the bytes are checked independently of the
// Windows file calls. A failure comes back as a marker text, which then shows up in the failed
// comparison.
std::string HostBytes(const char* windowsPath) {
  std::string host;
  DWORD error = 0;
  // Widens byte by byte, which is correct for ASCII paths only; a GBK path would turn into wrong
  // characters.
  std::u16string wide(windowsPath, windowsPath + std::strlen(windowsPath));
  if (!vandu::ResolvePath(wide, &host, &error)) return "<no path>";
  std::ifstream f(host, std::ios::binary);
  if (!f) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteHost(const char* windowsPath, const std::string& bytes) {
  // CREATE_ALWAYS cuts an existing file to nothing first, so a 21-byte record leaves no byte of a
  // former 22-byte one behind.
  HANDLE h = CreateFileA(windowsPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // In a helper this assertion leaves only the helper; the calling test records the failure and
  // goes on.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
  CloseHandle(h);
}

// The record as a reader of the format sees it.
struct Record {
  bool ok;
  std::string tag;
  int remembered, choice;
};
// The layout is 22 bytes: four zeros, a 16-byte tag, the remembered flag at offset 20 and the
// choice at 21. Any other size or start gives ok = false and -1 in both numbers, which no stored
// byte can produce.
Record Parse(const std::string& b) {
  if (b.size() != 22 || b.compare(0, 4, std::string(4, '\0')) != 0) return {false, {}, -1, -1};
  std::string tag = b.substr(4, 16);
  // The tag ends at its first zero. If it has none, find returns npos and all 16 bytes are kept.
  return {true, tag.substr(0, tag.find('\0')), static_cast<unsigned char>(b[20]), static_cast<unsigned char>(b[21])};
}

TEST(CloseChoice, RecordsAreWrittenAndReadInTheirFormat) {
  const char* folder = "C:\\Test\\";
  BOOL exit = 7;
  EXPECT_FALSE(ReadCloseChoice(&exit, folder)) << "no file: no remembered choice";

  ASSERT_TRUE(RememberCloseChoice(TRUE, folder));
  Record r = Parse(HostBytes("C:\\Test\\Vandu.CONF"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tag, "CUSTOM");
  EXPECT_EQ(r.remembered, 1);
  EXPECT_EQ(r.choice, 0);
  // Parse stops at the first zero and would miss leftovers behind it. The tag starts at 4 and
  // "CUSTOM" fills 4 to 9, so 10 to 19 must be zero.
  EXPECT_EQ(HostBytes("C:\\Test\\Vandu.CONF").substr(10, 10), std::string(10, '\0')) << "tag padded with zeros";
  ASSERT_TRUE(ReadCloseChoice(&exit, folder));
  EXPECT_TRUE(exit);

  ASSERT_TRUE(RememberCloseChoice(FALSE, folder));
  r = Parse(HostBytes("C:\\Test\\Vandu.CONF"));
  EXPECT_EQ(r.remembered, 1);
  EXPECT_EQ(r.choice, 1);
  ASSERT_TRUE(ReadCloseChoice(&exit, folder));
  EXPECT_FALSE(exit);

  ASSERT_TRUE(ForgetCloseChoice(folder));
  r = Parse(HostBytes("C:\\Test\\Vandu.CONF"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.tag, "CUSTOM");
  EXPECT_EQ(r.remembered, 0);
  EXPECT_EQ(r.choice, 0);
  // The file is still there at full length; the flag of 0 is what makes the read fail.
  EXPECT_FALSE(ReadCloseChoice(&exit, folder));

  // A file of 21 bytes, even with a choice in it, is no remembered choice.
  std::string shortFile(21, '\0');
  shortFile.replace(4, 6, "CUSTOM");
  // Offset 20 is the last byte of this file, so the flag is set and just the choice byte is
  // missing.
  shortFile[20] = 1;
  WriteHost("C:\\Test\\Vandu.CONF", shortFile);
  EXPECT_FALSE(ReadCloseChoice(&exit, folder));
  EXPECT_FALSE(RememberCloseChoice(TRUE, "C:\\NoSuchFolder\\")) << "a failed write is reported";
}

TEST(IdentityBackup, TheServicesRecordIsWrittenUnchanged) {
  std::string record(280, '\0');
  // Steps of 7 give 256 different bytes before the pattern repeats, so a shifted or swapped part
  // of the 180 written bytes would show.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 7);
  // The buffer is longer than the length passed, so the comparison with the first 180 bytes proves
  // that the length argument decides how much is written.
  ASSERT_TRUE(WriteIdentityBackup("C:\\Test\\id.key", reinterpret_cast<const BYTE*>(record.data()), 180));
  EXPECT_EQ(HostBytes("C:\\Test\\id.key"), record.substr(0, 180));
  EXPECT_FALSE(WriteIdentityBackup("C:\\Missing\\id.key", reinterpret_cast<const BYTE*>(record.data()), 180));
}

TEST(Shared, PasswordsTakeTheirEightCharacterForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"abc", "abc     "}, {"", "        "}, {"0123456789", "01234567"}, {"12345678", "12345678"}};
  for (const Case& c : cases) {
    char buffer[12];
    // Filled with 'x' so that bytes the function fails to write are seen. All twelve are expected
    // to change: eight characters, padded with blanks or cut, then four zeros.
    std::memset(buffer, 'x', sizeof buffer);
    NormalizePassword(c.in, buffer);
    EXPECT_EQ(std::string(buffer, 9), std::string(c.out) + '\0') << c.in;
    EXPECT_EQ(std::string(buffer + 9, 3), std::string(3, '\0'));
  }
  EXPECT_EQ(DefaultKeyPassword(), "90817263");
  EXPECT_EQ(DefaultBackupPassPhrase(), "silver_thornes");
}

TEST(Shared, BoxNamesRefuseTheForbiddenCharacters) {
  // Each character is tried in the middle of a name, so a check of the first or last character
  // alone would not pass.
  for (char c : std::string("~!#$%^&*()-+=|\\{}[];:\"',<>.?/"))
    EXPECT_FALSE(IsAllowedNameText((std::string("ab") + c + "cd").c_str())) << c;
  for (const char* ok : {"abc 123", "a@b_c`d", "", "Box"}) EXPECT_TRUE(IsAllowedNameText(ok)) << ok;
  EXPECT_TRUE(IsAllowedNameText(Gbk("我的保险箱").c_str()));
  // 乕 is 0x81 0x5B in GBK: its trail byte is no square bracket.
  EXPECT_TRUE(IsAllowedNameText(Gbk("乕").c_str()));
  // The character takes two bytes, and the scan must resume right after them: the dot that follows
  // is a character of its own and is refused.
  EXPECT_FALSE(IsAllowedNameText(Gbk("乕.").c_str()));
  // Nor are 0x5C (乗) and 0x7C (亅) a backslash and a bar there.
  EXPECT_TRUE(IsAllowedNameText(Gbk("乗亅").c_str()));
  // The bytes here are 0x81 0x5C 0x5C. The first 0x5C belongs to the character and the second is a
  // real backslash.
  EXPECT_FALSE(IsAllowedNameText(Gbk("乗\\").c_str()));
}

TEST(Shared, PathsSplitAtBackslashesThatAreCharactersOfTheirOwn) {
  // The positions count GBK bytes. In the row with a backslash on both sides of one Chinese
  // character, that character takes bytes 3 and 4, so the last backslash is at 5. Without the
  // closing one the answer is 2, even though the text's final byte is 0x5C.
  struct Case {
    const char* utf8;
    int last;
    bool ends;
  } cases[] = {{"", -1, false},       {"C:\\", 2, true},      {"C:\\a\\b", 4, false}, {"C:\\乗", 2, false},
               {"C:\\乗\\", 5, true}, {"C:\\俓乗", 2, false}, {"abc", -1, false}};
  for (const Case& c : cases) {
    const std::string gbk = Gbk(c.utf8);
    EXPECT_EQ(LastBackslash(gbk.c_str()), c.last) << c.utf8;
    EXPECT_EQ(EndsWithBackslash(gbk.c_str()) != FALSE, c.ends) << c.utf8;
  }
  // Cuts fall between characters.
  EXPECT_EQ(WholeCharacters(Gbk("ab保险").c_str(), 5), 4);
  // The text is 2 + 2 + 2 bytes. A limit of 5 falls inside the last character and goes back to 4,
  // while 6 fits exactly and 9 is held to the text's length.
  EXPECT_EQ(WholeCharacters(Gbk("ab保险").c_str(), 6), 6);
  EXPECT_EQ(WholeCharacters(Gbk("ab保险").c_str(), 9), 6);
  EXPECT_EQ(WholeCharacters(Gbk("乗x").c_str(), 1), 0);
}

DISK_ENTRY Named(const std::string& name) {
  DISK_ENTRY e{};
  std::strncpy(e.szName, name.c_str(), sizeof e.szName - 1);
  return e;
}

// Gaps are not filled: with 1 and 3 taken the name gets 4, not 2, and with 3 and 4 taken it gets
// 5, not 1.
TEST(Shared, DefaultNamesSkipTheTakenOnes) {
  struct Case {
    std::vector<const char*> names;
    const char* expected;
  } cases[] = {{{"保险箱1", "保险箱3"}, "保险箱4"},
               {{"保险箱3", "保险箱4"}, "保险箱5"},
               {{"保险箱1"}, "保险箱2"},
               {{}, "保险箱1"}};
  for (const Case& c : cases) {
    DiskEntryList list;
    for (const char* n : c.names) list.Add(Named(Gbk(n)));
    EXPECT_EQ(std::string(MakeDefaultBoxName(list)), Gbk(c.expected));
  }
}

TEST(Shared, RecordListsGrowAndShrink) {
  DiskEntryList list;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(list.Add(Named("b" + std::to_string(i))), i);
  // Takes out b3 and b4, so b5 moves up to index 3.
  list.RemoveAt(3, 2);
  ASSERT_EQ(list.GetCount(), 18);
  EXPECT_STREQ(list.GetAt(3)->szName, "b5");
  // Index 17 is the last of 18 entries. Asking for five removes just that one, since the count is
  // limited to what is there.
  list.RemoveAt(17, 5);
  EXPECT_EQ(list.GetCount(), 17);
  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0);
}

// The bound the creation dialog shows ("%.3f") is one it takes: for every
// free space up to 5000 MiB and both file-system limits, the figure read
// back is at most the limit and below the free space, and no more than
// 0.001 GB under the true bound.
TEST(Shared, TheShownCapacityBoundIsTaken) {
  // Free space starts at 1 MiB because the bound must lie strictly below it, which a bound of 0
  // cannot do when nothing is free; that case is checked on its own at the end. The checks are
  // assertions, so the first failure stops the 10,000 rounds.
  for (DWORD limitMiB : {4000u, 1024000u})
    for (DWORD freeMiB = 1; freeMiB <= 5000; ++freeMiB) {
      const double limit = limitMiB / 1024.0, free = freeMiB / 1024.0;
      char shown[32];
      // The figure passes through the same text form a user would read and type back. Printing can
      // round up: 63 / 1024 = 0.0615 would show as 0.062, more than there is, so the bound has to
      // be 0.061 already.
      std::snprintf(shown, sizeof shown, "%.3f", CapacityUpperBoundGB(limit, free));
      const double typed = std::atof(shown);
      // The file-system limit itself may be reached, but the free space may not: 1.0 GB free gives
      // 0.999.
      ASSERT_LE(typed, limit) << freeMiB;
      ASSERT_LT(typed, free) << freeMiB;
      ASSERT_DOUBLE_EQ(typed, CapacityUpperBoundGB(limit, free)) << freeMiB;
      ASSERT_GE(typed, std::min(limit, free) - 0.0021) << freeMiB;
    }
  EXPECT_DOUBLE_EQ(CapacityUpperBoundGB(4000.0 / 1024, 63.0 / 1024), 0.061) << "a 64 MiB drive";
  EXPECT_DOUBLE_EQ(CapacityUpperBoundGB(4000.0 / 1024, 1.0), 0.999) << "less than the free space";
  EXPECT_DOUBLE_EQ(CapacityUpperBoundGB(4000.0 / 1024, 0), 0);
}

TEST(Shared, CapacitySuggestionsAndSizes) {
  struct Case {
    double freeGB, maxGB, expected;
  } cases[] = {{100, 4000.0 / 1024, 3}, {10, 1000, 4}, {2, 1000, 1}, {1, 1000, 0.75}, {0.5, 1000, 0.37}, {0, 0, 0}};
  // The smaller rows fit three quarters of the free space, cut and not rounded: 0.5 gives 0.375
  // and then 0.37, and 2 gives 1.5 and then 1. With 100 GB free the limit of 3.9 GB brings the
  // result to 3.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(SuggestCapacity(c.freeGB, c.maxGB), c.expected) << c.freeGB;
  EXPECT_EQ(std::string(BoxSizeText(0)), "...");
  EXPECT_EQ(std::string(BoxSizeText(1)), "0.001 GB");
  // 16 / 1024 = 0.015625, which three decimals show as 0.016.
  EXPECT_EQ(std::string(BoxSizeText(16ull << 20)), "0.016 GB");
  EXPECT_EQ(std::string(BoxSizeText(2560ull << 20)), "2.500 GB");
  EXPECT_EQ(GetFileSystemLimitMiB('Q'), 0u) << "no such drive";
  EXPECT_EQ(GetFreeSpaceMiB("Q:\\"), 0u);
  EXPECT_GT(GetFreeSpaceMiB("C:\\"), 0u);
  EXPECT_GT(GetFileSystemLimitMiB('C'), 0u);
}

TEST(Shared, ProgressTexts) {
  ProgressTexts t;
  FormatProgress(0, 1000, 0, &t);
  EXPECT_EQ(t.done, "0 MB ");
  EXPECT_EQ(t.speed, "0 MB/s ");
  EXPECT_EQ(t.left, "8 minutes ");
  // 1 GiB in: 2,097,151 is the last sector of the first GiB.
  FormatProgress(2097151, 4194304, 9000, &t);
  EXPECT_EQ(t.done, "1024 MB ");
  // The figures fit a time in milliseconds counted as its whole seconds plus one: 9000 counts as
  // 10 s, and 1024 MB / 10 is cut to 102. In the same way 999 counts as 1 s below and gives 1
  // GB/s, and a time of 0 never divides by zero.
  EXPECT_EQ(t.speed, "102 MB/s ");
  EXPECT_EQ(t.left, "9 s ");
  FormatProgress(2097151, 4194304ull * 1000, 9000, &t);
  EXPECT_EQ(t.left, "5 hours ");
  FormatProgress(2097151, 4194304ull * 200, 999, &t);
  EXPECT_EQ(t.speed, "1 GB/s ");
  EXPECT_EQ(t.left, "6 minutes ");
  // The same structure is used for every call. With nothing left to do the field is not written,
  // so it still holds the text from the call before.
  FormatProgress(4194304, 4194304, 9000, &t);
  EXPECT_EQ(t.left, "6 minutes ") << "the remaining time keeps its value at the end";
  // 10,000,000 MiB / 1024 = 9765.6, cut to 9765. The shift comes before the division by the
  // 512-byte sector size and still fits in 64 bits.
  FormatProgress((10000000ull << 20) / 512, ~0ull, 0, &t);
  EXPECT_EQ(t.done, "9765 GB ");
}

TEST(Shared, LetterComboListsFreeLetters) {
  CWnd parent;
  ASSERT_TRUE(parent.CreateEx(0, nullptr, "p", WS_POPUP, CRect(0, 0, 100, 100), nullptr, 0));
  CComboBox combo;
  ASSERT_TRUE(combo.Create(CBS_DROPDOWNLIST, CRect(0, 0, 80, 100), &parent, 5));
  const DWORD used = GetLogicalDrives();
  int free = 0;
  // Bit 0 of the drive mask is A, so C is bit 2. The expected count is worked out from the drives
  // in use, with A and B left out as the combo leaves them out.
  for (char c = 'C'; c <= 'Z'; ++c) free += (used & (1u << (c - 'A'))) ? 0 : 1;
  FillLetterCombo(&combo, 0);
  EXPECT_EQ(combo.GetCount(), free);
  CString sel;
  combo.GetLBText(combo.GetCurSel(), sel);
  EXPECT_EQ(std::string(sel), "O:");
  FillLetterCombo(&combo, 'C');
  // C is in use and so missing from the free letters; naming it as the current letter adds exactly
  // one entry, placed first.
  EXPECT_EQ(combo.GetCount(), free + 1);
  combo.GetLBText(combo.GetCurSel(), sel);
  EXPECT_EQ(std::string(sel), "C:") << "the current letter stays listed and chosen";
  combo.GetLBText(0, sel);
  EXPECT_EQ(std::string(sel), "C:");
  combo.DestroyWindow();
  parent.DestroyWindow();
}

TEST(Shared, ClipboardTextIsCutToTheBuffer) {
  std::string text(1000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_FALSE(OpenClipboard(nullptr)) << "one opener at a time";
  EmptyClipboard();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
  std::memcpy(GlobalLock(block), text.c_str(), text.size() + 1);
  GlobalUnlock(block);
  // Once this succeeds the clipboard owns the block, so the test must not free it.
  EXPECT_NE(SetClipboardData(CF_TEXT, block), nullptr);
  ASSERT_TRUE(CloseClipboard());
  char buffer[253];
  ASSERT_TRUE(GetClipboardText(buffer, sizeof buffer, nullptr));
  // A buffer of 253 bytes holds 252 characters and the terminator.
  EXPECT_EQ(std::string(buffer), text.substr(0, 252));
  // Only one opener is allowed at a time, so opening again succeeds only if GetClipboardText
  // closed the clipboard after reading.
  ASSERT_TRUE(OpenClipboard(nullptr)) << "closed on the way out";
  EmptyClipboard();
  CloseClipboard();
  EXPECT_FALSE(GetClipboardText(buffer, sizeof buffer, nullptr)) << "no text";
}

TEST(FileHidePass, WithoutTheDriverItIsRepeatedNineteenTimes) {
  CWnd main;
  ASSERT_TRUE(main.CreateEx(0, nullptr, "main", WS_POPUP, CRect(0, 0, 10, 10), nullptr, 0));
  FakeRemote remote;
  remote.drives = "CD";
  int failures = 0;
  for (int pass = 1; pass <= 20; ++pass) {
    EXPECT_FALSE(HideDrives(&remote, &main, &failures));
    EXPECT_EQ(failures, pass);
    // KillTimer tells whether the timer existed and removes it as well, so each pass is judged by
    // the timer it set itself. The first nineteen failures ask for a repeat; the twentieth does
    // not.
    EXPECT_EQ(main.KillTimer(TIMER_HIDE_DRIVES), pass <= 19) << "pass " << pass;
  }
  EXPECT_FALSE(HideDrives(&remote, &main, &failures));
  EXPECT_FALSE(main.KillTimer(TIMER_HIDE_DRIVES)) << "no more repeats";
  CFileHide device;
  EXPECT_FALSE(device.m_bIsOpen);
  EXPECT_FALSE(device.HideDrive(2));
  main.DestroyWindow();
}

TEST(ServiceControl, ThirtyTwoAndSixtyFourBitPaths) {
  // The variable belongs to the whole process, so it is cleared before and after; otherwise an
  // outside setting would decide the result or this one would reach later tests.
  unsetenv("VANDU_MACHINE_ARCH");
  EXPECT_FALSE(IsWindows64());
  EXPECT_EQ(std::string(VanduServicePath()), "VanduService.exe");
  setenv("VANDU_MACHINE_ARCH", "amd64", 1);
  EXPECT_TRUE(IsWindows64());
  EXPECT_EQ(std::string(VanduServicePath()), "C:\\WINDOWS\\SysWOW64\\VanduService.exe");
  unsetenv("VANDU_MACHINE_ARCH");
}

// The console's two resource scripts are linked into one program: a number
// used twice for one resource type would leave only one of them findable.
TEST(ConsoleResources, NoNumberTakenTwiceForOneType) {
  std::map<std::string, long> numbers;
  for (const char* header : {"nimbra.h", "nimbra_boxtools.h"}) {
    std::ifstream in(std::string(CONSOLE_RESOURCES) + "/" + header);
    ASSERT_TRUE(in) << header;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string define, name, value;
      // Takes defines whose value starts with a digit, so include guards and names defined through
      // other names are left out.
      if (words >> define >> name >> value && define == "#define" && std::isdigit(static_cast<unsigned char>(value[0])))
        numbers[name] = std::stol(value);
    }
  }
  std::map<std::pair<std::string, long>, std::string> seen;  // (type, number) -> script and name
  for (const char* script : {"nimbra.rc", "nimbra_boxtools.rc"}) {
    std::ifstream in(std::string(CONSOLE_RESOURCES) + "/" + script);
    ASSERT_TRUE(in) << script;
    bool strings = false, body = false;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string name, type;
      if (!(words >> name)) continue;
      if (name == "STRINGTABLE") strings = true;
      if (name == "BEGIN") body = true;
      if (name == "END") strings = body = false;
      // Lines inside a dialog's or menu's body are skipped, since control numbers may repeat from
      // one resource to the next. In a string table the body lines are the entries themselves, so
      // those are kept.
      if (!numbers.count(name) || (body && !strings)) continue;
      // The comma expression reads the word after the name and yields it as the type; string
      // entries have no type word and get a fixed one.
      type = strings ? "STRING" : (words >> type, type);
      const auto key = std::make_pair(type, numbers[name]);
      const std::string where = std::string(script) + " " + name;
      // emplace keeps the first entry when the key is taken, so the message can name both places.
      EXPECT_TRUE(seen.emplace(key, where).second)
          << type << " " << key.second << ": " << seen[key] << " and " << where;
    }
  }
  // Without this the test would also pass if the parsing matched nothing.
  EXPECT_GT(seen.size(), 100u) << "the scripts were read";
}

}  // namespace
