// The hub's device checks as tables: the model text of a disk's INQUIRY
// data, the backup-key and vendor tests, and the id patterns of removal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DeviceAccess.h"

namespace {

// 36 bytes of INQUIRY data with `text` from byte 8 (vendor, product, revision).
std::string Inquiry(const std::string& text) {
  std::string d(36, '\0');
  d[0] = 0;
  d[1] = char(0x80);
  std::memcpy(d.data() + 8, text.data(), std::min<size_t>(text.size(), 28));
  return d;
}
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(DeviceChecks, ModelText) {
  struct Case {
    const char* text;
    const char* model;
    bool ok;
    int major, minor;
  };
  const Case cases[] = {
      {"KT.Mrv  flashkey-2.3", "flashkey", true, 2, 3},
      {"KT.Mrv  FLASHKEY-2.4     1.00", "flashkey", true, 2, 4},  // the model without regard to case
      {"KT.Mrv  QWNLKey-3.1", "QWNLKey", true, 3, 1},
      {"KT.Mrv  qwnlkey-3.1", "QWNLKey", false, 0, 0},     // must contain the model as spelt
      {"KT.Mrv  flashkey2.3", "flashkey", false, 0, 0},    // no '-'
      {"KT.Mrv  flashkey-2", "flashkey", false, 0, 0},     // no minor
      {"KT.Mrv  flashkey-2.3-7", "flashkey", true, 2, 3},  // the minor ends at '-'
      {"KT.Mrv  flashkey-2.3.9", "flashkey", true, 2, 3},
      {"KT.Mrx  flashkey-2.3", "flashkey", false, 0, 0},  // another vendor prefix
      {"KT.Mrv  otherkey-2.3", "flashkey", false, 0, 0},
      {"KT.Mrv  flashkey-a.b", "flashkey", false, 0, 0},
      {"KT.Mrv  KvDrmKey-1.0", "KvDrmKey", true, 1, 0},
      {"", "flashkey", false, 0, 0},
  };
  for (const Case& c : cases) {
    int major = 0, minor = 0;
    const std::string d = Inquiry(c.text);
    EXPECT_EQ(tokenhub::ParseModel(U(d), c.model, &major, &minor), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(major, c.major) << c.text;
      EXPECT_EQ(minor, c.minor) << c.text;
    }
  }
}

TEST(DeviceChecks, BackupKeyAndVendor) {
  EXPECT_TRUE(tokenhub::IsBackupKey(U(Inquiry("Mv.KT   BackupKey"))));
  EXPECT_TRUE(tokenhub::IsBackupKey(U(Inquiry("Mv.KT backupkey 1.0"))));
  EXPECT_FALSE(tokenhub::IsBackupKey(U(Inquiry("Mv.KT   BackupKeys"))));
  EXPECT_FALSE(tokenhub::IsBackupKey(U(Inquiry("Mv.Kt   BackupKey"))));
  EXPECT_TRUE(tokenhub::IsMorvaneVendor(U(Inquiry("Morvane PellarKey"))));
  EXPECT_FALSE(tokenhub::IsMorvaneVendor(U(Inquiry("morvane PellarKey"))));
  EXPECT_FALSE(tokenhub::IsMorvaneVendor(U(Inquiry("Morvan  PellarKey"))));
}

TEST(DeviceChecks, RemovalIdPatterns) {
  struct Case {
    const char* pattern;
    const char* id;
    bool match;
  };
  const Case cases[] = {
      {"*VID_0204&PID_6025*", "USB\\VID_0204&PID_6025\\S1", true},
      {"*VID_0204&PID_6025*", "usb\\vid_0204&pid_6025&rev_0100", true},
      {"*VID_0204&PID_6025*", "USB\\VID_0204&PID_6026", false},
      {"*VID_0204&PID_6025*", "VID_0204&PID_6025", true},
      {"USB\\*", "USBSTOR\\Disk", false},
      {"*", "", true},
      {"A*B*C", "AxxBxxC", true},
      {"A*B*C", "AxxBxx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenhub::WildcardMatch(c.pattern, c.id), c.match) << c.pattern << " " << c.id;
}

}  // namespace
