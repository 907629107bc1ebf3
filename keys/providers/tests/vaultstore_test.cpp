// The registry store of soft-key accounts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "SoftKey.h"

// Checks the soft-key store against a registry kept apart for the test run. The fixture makes a
// temporary directory, names it in VANDU_MACHINE before the first registry call and removes it
// after the last test. The tests then write accounts through the store and look at the result both
// through the store and directly in the registry.
extern "C" SoftKeyStore* CreateRegManager(const char* account);

namespace {

// The store is given back through Release, not delete; unique_ptr skips the call for a null
// pointer.
struct StoreDeleter {
  void operator()(SoftKeyStore* s) const { s->Release(); }
};
using Store = std::unique_ptr<SoftKeyStore, StoreDeleter>;

class Vaultstore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/vandu_vault_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    s_root = dir;
    setenv("VANDU_MACHINE", dir, 1);
    HKEY software = nullptr;  // present on every installed machine
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &software, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(software);
  }
  static void TearDownTestSuite() {
    // Taking the error code keeps a failed clean-up from throwing.
    std::error_code ec;
    std::filesystem::remove_all(s_root, ec);
  }
  // Opens without creating, so asking cannot bring the key into being.
  static bool KeyExists(const std::string& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  static std::string s_root;
};
std::string Vaultstore::s_root;

TEST_F(Vaultstore, WriteAllCreatesAndReadsBack) {
  Store s(CreateRegManager("dave"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->HasKeyBlob());
  std::vector<uint8_t> blob(160);
  // 7 is odd, so the 160 bytes are all different and a shifted or repeated copy would show.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(s->WriteAll(blob.data(), 160));
  EXPECT_TRUE(KeyExists("SOFTWARE\\morvane\\VANDU\\softkey\\DAVE\\License"));
  EXPECT_TRUE(s->HasKeyBlob());
  std::vector<uint8_t> back(200, 0);
  unsigned length = 0;
  ASSERT_TRUE(s->ReadKeyBlob(back.data(), 200, &length));
  EXPECT_EQ(length, 160u);
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), back.begin()));

  // Turns byte 0 from 0 into 255, so the next read proves the old value was replaced.
  blob[0] ^= 0xFF;
  ASSERT_TRUE(s->WriteKeyBlob(blob.data(), 160));
  ASSERT_TRUE(s->ReadKeyBlob(back.data(), 160, &length));
  EXPECT_EQ(back[0], blob[0]);
  EXPECT_FALSE(s->ReadKeyBlob(back.data(), 159, &length));  // refused before any key is opened

  // A value longer than a record does not read.
  std::vector<uint8_t> longer(161, 1);
  ASSERT_TRUE(s->WriteKeyBlob(longer.data(), 161));
  EXPECT_FALSE(s->HasKeyBlob());
}

TEST_F(Vaultstore, AccountNamesMatchWhole) {
  const uint8_t blob[160] = {};
  // The temporary store is released at the end of this statement, so the lookups below rely on
  // what was written to the registry.
  ASSERT_TRUE(Store(CreateRegManager("bobby"))->WriteAll(blob, 160));
  Store s(CreateRegManager("any"));
  const struct {
    const char* name;
    BOOL exists;
  } table[] = {{"bobby", TRUE}, {"BOBBY", TRUE}, {"bob", FALSE}, {"bobbyx", FALSE}, {"", FALSE}};
  // "bob" and "bobbyx" catch a comparison that stops at the shorter name; "BOBBY" shows that case
  // does not matter.
  for (const auto& row : table) EXPECT_EQ(s->AccountExists(row.name), row.exists) << row.name;
}

TEST_F(Vaultstore, StoresWithoutAPathTouchNothing) {
  const uint8_t blob[160] = {};
  uint8_t buffer[160];
  unsigned length = 0;
  // One empty name and two with a backslash, which would otherwise reach into another registry
  // path.
  for (const char* account : {"", "eve\\license", "..\\x"}) {
    Store s(CreateRegManager(account));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->HasKeyBlob()) << account;
    EXPECT_FALSE(s->WriteAll(blob, 160)) << account;
    EXPECT_FALSE(s->ReadKeyBlob(buffer, sizeof buffer, &length)) << account;
  }
  EXPECT_FALSE(KeyExists("Software\\Morvane\\Vandu\\SoftKey\\eve"));

  // WriteKeyBlob never creates the account.
  EXPECT_FALSE(Store(CreateRegManager("frank"))->WriteKeyBlob(blob, 160));
  EXPECT_FALSE(KeyExists("Software\\Morvane\\Vandu\\SoftKey\\frank"));
}

}  // namespace
