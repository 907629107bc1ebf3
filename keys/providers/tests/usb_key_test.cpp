// The key item's base class: reference counting below zero, the defaults of
// the slots it fills, and the data-key letters.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "UsbKey.h"
#include "keycore/KeyItemBase.h"

namespace {

// Exercises the key item's base class through a minimal subclass that fills the remaining slots
// with fixed answers, so what the tests see comes from the base. A test steers the subclass from
// outside: a flag reports its destruction, and a chosen cipher set feeds the data-key length
// lookup. The raised logon count stands in for a login, since Login here refuses.
class BareKey final : public keycore::KeyItemBase {
 public:
  // The default set 4 gives a 16-byte data key, which is what slot 28 of the defaults table
  // expects.
  explicit BareKey(bool* destroyed = nullptr, int ea = 4) : m_destroyed(destroyed), m_ea(ea) {}
  // Writes through the caller's pointer, so the flag must outlive the key.
  ~BareKey() override {
    if (m_destroyed) *m_destroyed = true;
  }
  void RaiseLogonCount() { ++m_nLogonCount; }

  BOOL IsInitialize() override { return 0; }
  BOOL SetKeyDeviceName(const char*) override { return 0; }
  BOOL Test_Key_Password(const char*) override { return 0; }
  BOOL Login(const char*) override { return 0; }
  BOOL SetDevicePath(const char*) override { return 1; }
  const char* GetDevicePath() override { return ""; }
  BOOL Change_Password(const char*) override { return 0; }
  BOOL Query_Identity(char*, unsigned) override { return 0; }
  BOOL Decrypt_Data_Key(const void*, int, void*) override { return 0; }
  BOOL Encrypt_Data_Key(const void*, int, void*) override { return 0; }
  BOOL Backup(KEY_DATA_RECORD**, const char*, unsigned*) override { return 0; }
  void GetVersion(int*, int*) override {}
  BOOL Set_Capability(const void*, int) override { return 0; }
  BOOL Query_Capability(void*, unsigned) override { return 0; }
  BOOL QueryCapabilityFlag() override { return 0; }
  int GetEA() override { return m_ea; }
  BOOL Eject_Key(int*) override { return 0; }
  const GUID* GetKeyTypeGuid() override { return nullptr; }

 private:
  bool* m_destroyed;
  int m_ea;
};

// The count starts at zero and goes down: two AddRef calls give -1 and -2, two Release calls climb
// back to -1 and 0. The key must come from new, because reaching 0 destroys it.
TEST(UsbKey, ReferenceCountRunsBelowZero) {
  bool destroyed = false;
  USB_KEY* key = new BareKey(&destroyed);
  EXPECT_EQ(key->AddRef(), -1);  // the creator's reference
  EXPECT_EQ(key->AddRef(), -2);
  EXPECT_EQ(key->Release(), -1);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(key->Release(), 0);
  EXPECT_TRUE(destroyed);
}

TEST(UsbKey, BaseSlotDefaults) {
  BareKey key;
  // GetPassword gets this buffer and must return 0 without writing to it.
  char buf[16] = "unchanged";
  const struct {
    int slot;
    // Calls go through a USB_KEY reference, so they take the same virtual slots a host would use.
    std::function<long(USB_KEY&)> call;
    long expected;
  } table[] = {
      {10, [](USB_KEY& k) { return long{k.Logout()}; }, 0},
      {22, [](USB_KEY& k) { return long{k.Reserved22()}; }, 0},
      {24, [](USB_KEY& k) { return long{k.IsLogonKey()}; }, 0},
      {27, [](USB_KEY& k) { return long{k.HasFlashDisk()}; }, 0},
      {28, [](USB_KEY& k) { return long{k.GetEALength()}; }, 16},
      {29, [](USB_KEY& k) { return long{k.Reserved29()}; }, 0},
      {30, [](USB_KEY& k) { return long{k.Reserved30()}; }, 0},
      {31, [](USB_KEY& k) { return long{k.Reserved31()}; }, 0},
      {32, [](USB_KEY& k) { return long{k.Reserved32()}; }, 0},
      {33, [](USB_KEY& k) { return long{k.Reserved33()}; }, 0},
      {34, [](USB_KEY& k) { return long{k.Reserved34()}; }, 0},
      {35, [](USB_KEY& k) { return long{k.Reserved35()}; }, 0},
      {36, [](USB_KEY& k) { return long{k.flush_immediate()}; }, 1},
      {37, [](USB_KEY& k) { return long{k.Reserved37()}; }, 0},
      {38, [](USB_KEY& k) { return long{k.Reserved38()}; }, 0},
      {39, [](USB_KEY& k) { return long{k.Reserved39()}; }, 0},
      {40, [](USB_KEY& k) { return long{k.Reserved40()}; }, 0},
      {41, [](USB_KEY& k) { return long{k.Reserved41()}; }, 0},
      {42, [](USB_KEY& k) { return long{k.Reserved42()}; }, 0},
      {43, [](USB_KEY& k) { return long{k.Create_Data_Key(nullptr, 0, nullptr, 0)}; }, 1},
      {57, [&](USB_KEY& k) { return long{k.GetPassword(buf, sizeof buf)}; }, 0},
  };
  for (const auto& row : table) EXPECT_EQ(row.call(key), row.expected) << "slot " << row.slot;
  EXPECT_STREQ(buf, "unchanged");

  // Runs after the table, whose slot 24 row needs the logon mark still unset.
  key.SetLogonKey(TRUE);  // slot 25
  EXPECT_TRUE(key.IsLogonKey());
}

TEST(UsbKey, LogoutLowersOnlyARaisedCount) {
  BareKey key;
  key.RaiseLogonCount();
  EXPECT_TRUE(key.Logout());
  EXPECT_FALSE(key.Logout());
}

// Sets 1 to 7 have a length; 0, 8, 255 and -1 lie outside that range and give 0.
TEST(UsbKey, DataKeyLengthByCipherSet) {
  const std::pair<int, int> table[] = {{1, 32}, {2, 56}, {3, 16}, {4, 16},  {5, 21}, {6, 32},
                                       {7, 7},  {0, 0},  {8, 0},  {255, 0}, {-1, 0}};
  for (auto [ea, length] : table) EXPECT_EQ(BareKey(nullptr, ea).GetEALength(), length) << "set " << ea;
}

TEST(UsbKey, DataKeyLettersAreFreshEachTime) {
  BareKey key;
  // With the seed held constant, 200 different results show that the letters depend on more than
  // the seed.
  const unsigned char seed[128] = {};  // the same seed, the same second
  std::set<std::string> keys;
  std::set<char> letters;
  for (int i = 0; i < 200; ++i) {
    // One character longer than the 32 requested, so the last '#' reveals a write past the end.
    std::string text(33, '#');
    ASSERT_EQ(key.Create_Data_Key(text.data(), 32, seed, sizeof seed), 1);
    EXPECT_EQ(text[32], '#');  // nothing past the length
    text.resize(32);
    for (char c : text) {
      ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << text;
      letters.insert(c);
    }
    keys.insert(text);
  }
  EXPECT_EQ(keys.size(), 200u);
  // On average each letter turns up about 123 times (6400 / 52), so a missing one points to a
  // faulty choice of letters, not to chance.
  EXPECT_EQ(letters.size(), 52u);  // 6400 letters reach the whole alphabet
}

}  // namespace
