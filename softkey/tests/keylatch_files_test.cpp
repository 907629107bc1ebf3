// The logon tool's outside state and checks: the account file, the
// ".softkey" association, the user list, the account-name rule, the proof
// of a password against a sealed record and the hand-over record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <windows.h>

#include "SoftKeyAccounts.h"
#include "keylatch_test_util.h"
#include "keycore/KeyCipher.h"

namespace {

using namespace keylatch;
using namespace keylatch_test;

using Keylatch = keylatch_test::Machine;

// Runs ReadAccountFile over whole files of bytes: only the text before the first line feed counts,
// and an empty first line fails even when a valid name follows on the second.
TEST_F(Keylatch, AccountFileFirstLineOnly) {
  struct Case {
    const char* bytes;
    bool ok;
    std::string account;
  } cases[] = {
      {"alice@mail.cn\nsecond line\n", true, "alice@mail.cn"},
      {"alice@mail.cn\r\nsecond\r\n", true, "alice@mail.cn"},
      {"alice@mail.cn", true, "alice@mail.cn"},
      {"a\rb\n", true, "a\rb"},  // only a CR before the line feed is a line end
      {"", false, ""},
      {"\nalice@mail.cn\n", false, ""},
      {"\r\nalice@mail.cn\n", false, ""},
  };
  const std::string path = kFolder + "account.softkey";
  for (const Case& c : cases) {
    WriteFileBytes(path, c.bytes);
    std::string account = "stale";
    // Starts with the wrong value, so the check below proves that the call clears the flag itself,
    // on failure as well as on success.
    bool noFile = true;
    EXPECT_EQ(ReadAccountFile(path, &account, &noFile), c.ok) << c.bytes;
    EXPECT_FALSE(noFile);
    if (c.ok) {
      EXPECT_EQ(account, c.account) << c.bytes;
    }
  }
  // An overlong first line is cut, not refused: of 60 characters the first 47 come back and the
  // call still succeeds.
  WriteFileBytes(path, std::string(60, 'x') + "\n");
  std::string account;
  bool noFile = false;
  ASSERT_TRUE(ReadAccountFile(path, &account, &noFile));
  EXPECT_EQ(account, std::string(47, 'x'));
  EXPECT_FALSE(ReadAccountFile(kFolder + "missing.softkey", &account, &noFile));
  // An empty path is not an error: the call succeeds and reports through the flag that no file was
  // given. A path naming a missing file fails instead.
  EXPECT_TRUE(ReadAccountFile("", &account, &noFile));
  EXPECT_TRUE(noFile);
}

// The lengths checked here are the stored byte counts. They equal the number of characters, so a
// terminating zero written along with the text would make each one too large by one.
TEST_F(Keylatch, AssociationWrittenAsTextWithoutZeroAndRewrittenForAnotherFolder) {
  // Leaves an association to a program in another folder, which the check must not accept as this
  // folder's, so that RegisterSoftKeyFileType has something to replace.
  ASSERT_TRUE(WriteSoftKeyFileType(".softkey", "D:\\Old\\Keylatch.exe"));
  EXPECT_FALSE(IsSoftKeyFileTypeRegistered(".softkey", ToolPath(kFolder)));
  ASSERT_TRUE(RegisterSoftKeyFileType(kFolder));
  DWORD length = 0;
  EXPECT_EQ(ClassValue(".softkey", &length), "softkeyfile");
  EXPECT_EQ(length, 11u);
  EXPECT_EQ(ClassValue("softkeyfile\\DefaultIcon", &length), "C:\\Keylatch\\Keylatch.exe");
  EXPECT_EQ(length, 24u);
  EXPECT_EQ(ClassValue("softkeyfile\\shell\\open\\command", &length), "\"C:\\Keylatch\\Keylatch.exe\" \"%1\"");
  // 26 characters for the quoted program path, one blank and four for the quoted %1 make 31.
  EXPECT_EQ(length, 31u);
  EXPECT_TRUE(IsSoftKeyFileTypeRegistered(".softkey", ToolPath(kFolder)));
  // Only the beginning of each value is compared.
  ASSERT_TRUE(WriteSoftKeyFileType(".softkey", ToolPath(kFolder)));
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ".softkey", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  // Twelve bytes, again without the zero. The first eleven are still "softkeyfile", so the check
  // goes on accepting the association.
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("softkeyfile2"), 12);
  RegCloseKey(k);
  EXPECT_TRUE(IsSoftKeyFileTypeRegistered(".softkey", ToolPath(kFolder)));
}

// The file holds the last used account on its first line and then one account per line, so bob
// stands in it twice. The empty entry is dropped on saving and does not come back on loading.
TEST_F(Keylatch, UserListRoundTripAndItsFileBytes) {
  UserList list{"bob@b.cn", {"alice@a.cn", "", "bob@b.cn"}};
  ASSERT_TRUE(SaveUserList(kFolder, list));
  EXPECT_EQ(FileBytes(kFolder + "UserList.db"), "bob@b.cn\nalice@a.cn\nbob@b.cn\n");
  UserList back;
  ASSERT_TRUE(LoadUserList(kFolder, &back));
  EXPECT_EQ(back.last, "bob@b.cn");
  EXPECT_EQ(back.accounts, (std::vector<std::string>{"alice@a.cn", "bob@b.cn"}));
  // A last line without its line feed keeps all its characters.
  WriteFileBytes(kFolder + "UserList.db", "\nalice@a.cn\ncarol@c.cn");
  ASSERT_TRUE(LoadUserList(kFolder, &back));
  // An empty first line means that no last account is remembered; the lines after it are still
  // read as the list.
  EXPECT_EQ(back.last, "");
  EXPECT_EQ(back.accounts, (std::vector<std::string>{"alice@a.cn", "carol@c.cn"}));
  // No file: the list stays as it was.
  UserList kept{"x@y.z", {"a@b.c"}};
  EXPECT_FALSE(LoadUserList("C:\\Nowhere\\", &kept));
  EXPECT_EQ(kept.last, "x@y.z");
  EXPECT_EQ(kept.accounts.size(), 1u);
  EXPECT_FALSE(SaveUserList("C:\\Nowhere\\", kept));
}

// A dot may not begin or end either side of the '@', nor follow another dot. A hyphen is refused
// at the end of the domain but accepted at its start, and a second '@' is refused.
TEST(AccountName, Rule) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"zhang.san@mail-box.example.cn", true},
      {"a@b", true},
      {"a_b9@c_d", true},
      {"a.b.c@d.e.f", true},
      {"a..b@x.cn", false},
      {".ab@x.cn", false},
      {"ab.@x.cn", false},
      {"ab@x.cn.", false},
      {"ab@.x.cn", false},
      {"ab@x..cn", false},
      {"ab@x-", false},
      {"ab", false},
      {"@x.cn", false},
      {"ab@", false},
      {"a b@x.cn", false},
      {"ab@x.cn@y", false},
      {"ab@-x.cn", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidAccountName(c.name), c.ok) << c.name;
  EXPECT_FALSE(IsValidAccountName(std::string(50, 'w')));
  EXPECT_FALSE(IsValidAccountName(std::string(49, 'w') + "@"));
}

// The accounts are stored in mixed case and asked for in lower case, which works because registry
// key names are compared without regard to case.
TEST_F(Keylatch, PasswordProvedAgainstTheSealedRecord) {
  MakeAccount("Carol@Mail.cn", "secret12");
  // Same password as Carol's, but only the first 159 of the 160 sealed bytes are stored, so the
  // length alone makes the check fail.
  MakeAccount("short@mail.cn", "secret12", 159);
  EXPECT_TRUE(AccountHasKeyBlob("carol@mail.cn"));
  EXPECT_TRUE(VerifyKeyPassword("carol@mail.cn", "secret12"));
  EXPECT_FALSE(VerifyKeyPassword("carol@mail.cn", "secret13"));
  EXPECT_FALSE(VerifyKeyPassword("carol@mail.cn", ""));
  EXPECT_FALSE(VerifyKeyPassword("short@mail.cn", "secret12")) << "a record of 159 bytes is damaged";
  EXPECT_FALSE(VerifyKeyPassword("nobody@mail.cn", "secret12"));
  EXPECT_FALSE(VerifyKeyPassword("", "secret12"));
  // A record with bytes changed no longer proves the password.
  HKEY k = nullptr;
  const std::string path = std::string(SOFTKEY_STORE_ROOT) + "\\Carol@Mail.cn\\license";
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  BYTE blob[160];
  DWORD size = sizeof blob, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, nullptr, nullptr, &type, blob, &size), ERROR_SUCCESS);
  // Flipping one bit changes the byte whatever its value was. The record goes back at its full 160
  // bytes, so the refusal comes from the content and not from the length.
  blob[3] ^= 0x40;
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_BINARY, blob, 160), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_FALSE(VerifyKeyPassword("carol@mail.cn", "secret12"));
  std::vector<std::string> names;
  ASSERT_TRUE(EnumSoftKeyAccounts(&names));
  // Searched for, not compared as a whole list, since the store also holds the other account made
  // above.
  EXPECT_NE(std::find(names.begin(), names.end(), "Carol@Mail.cn"), names.end()) << "the registry's letter case";
}

// Follows a password to the hand-over: brought to eight characters, then placed in the record,
// whose bytes are checked directly.
TEST_F(Keylatch, HandoverPasswordRecordLayoutAndLimits) {
  LockedText padded;
  for (auto [in, out] : {std::pair{"abcdef", "abcdef  "}, {"abcdefghij", "abcdefgh"}, {"", "        "}}) {
    // Short passwords are filled with blanks and long ones cut, so "abcdefghij" loses its last two
    // characters. The same buffer serves all three cases, so each call must replace what the one
    // before left.
    PadLogonPassword(in, &padded);
    EXPECT_STREQ(padded.c_str(), out) << in;
  }
  // The default key password is a setting, its built-in value the default.
  DefaultKeyPassword(&padded);
  EXPECT_STREQ(padded.c_str(), "90817263");
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Morvane\\Vandu", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  // Eight bytes leave out the terminating zero, so DefaultKeyPassword has to end the text by
  // itself.
  ASSERT_EQ(RegSetValueExA(k, "DefaultKeyPassword", 0, REG_SZ, reinterpret_cast<const BYTE*>("11223344"), 8),
            ERROR_SUCCESS);
  DefaultKeyPassword(&padded);
  EXPECT_STREQ(padded.c_str(), "11223344");
  // The registry outlives this test within the suite; a value left here would replace the built-in
  // default for later tests.
  RegDeleteValueA(k, "DefaultKeyPassword");
  RegCloseKey(k);
  LogonHandoffRecord r;
  // An account of 31 characters is the longest accepted here; 32 are refused below, for the
  // account as well as for the password.
  ASSERT_TRUE(BuildLogonHandoffRecord(std::string(31, 'a'), "abcdef  ", &r));
  const BYTE* b = reinterpret_cast<const BYTE*>(&r);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(b[i], i);
  EXPECT_EQ(std::string(r.Account), std::string(31, 'a'));
  EXPECT_EQ(std::string(r.Password), "abcdef  ");
  // The record was declared without an initializer, so these zeros show that the build fills its
  // tail too.
  for (int i = 128; i < 160; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_FALSE(BuildLogonHandoffRecord(std::string(32, 'a'), "abcdef  ", &r));
  EXPECT_FALSE(BuildLogonHandoffRecord("a@b", std::string(32, 'p').c_str(), &r));
}

TEST(LockedText, HoldsAndWipes) {
  LockedText t;
  t.Set("secret12");
  EXPECT_STREQ(t.c_str(), "secret12");
  EXPECT_EQ(t.size(), 8u);
  t.Clear();
  EXPECT_TRUE(t.empty());
  // Reads the whole capacity, not just up to the first zero: Clear must overwrite every character,
  // not only shorten the text.
  for (int i = 0; i < LockedText::kCapacity; ++i) EXPECT_EQ(t.c_str()[i], 0);
}

}  // namespace
