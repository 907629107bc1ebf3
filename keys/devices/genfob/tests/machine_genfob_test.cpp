// Genfob on a machine with simulated drives: a ChipsBank key among a key
// of another kind, a plain USB disk and a CD-ROM drive. Every slot of its
// table against the drive; what it leaves in the flash is read from the
// simulator's memory file by a reader written here from the disk record's
// table; the drive's faults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

#include "CbTransport.h"
#include "FlashMachine.h"
#include "win32/setupapi.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "Gf-pass1";
// The simulator's flash: record page at sector 8 (block 1 is sectors 8 to
// 15), area 2 from sector 64 + 64 + 32.
constexpr size_t kRecord = 8 * 512, kPrivate = (64 + 64 + 32) * 512;

using plugintest::DevicePassword;
using plugintest::Le32;

// ---- an independent reader of the disk record ----
struct Record {
  std::string vendor, product, password;
  uint32_t areas[4] = {};
  bool checksum = false;
  bool blockKept = false;  // sectors 9 to 15 of the record's block as the controller left them
};
Record ReadRecord(const std::string& flash) {
  Record r;
  const auto* p = reinterpret_cast<const uint8_t*>(flash.data() + kRecord);
  r.vendor.assign(reinterpret_cast<const char*>(p + 64), 8);
  r.product.assign(reinterpret_cast<const char*>(p + 72), 16);
  r.password.assign(reinterpret_cast<const char*>(p + 208), strnlen(reinterpret_cast<const char*>(p + 208), 32));
  for (int a = 0; a < 4; ++a) r.areas[a] = Le32(p + 92 + 4 * a);
  uint32_t h = Le32(p);
  for (int i = 1; i < 127; ++i) h = ((h >> 8) | (h << 24)) ^ Le32(p + 4 * i);
  r.checksum = h == Le32(p + 508);
  r.blockKept = flash.compare(kRecord + 512, 7 * 512, std::string(7 * 512, '\x5A')) == 0;
  return r;
}

// The letter of the drive whose storage serial number is `serial`.
char LetterOf(const std::string& serial) {
  for (char l = 'D'; l <= 'Z'; ++l) {
    const char path[] = {'\\', '\\', '.', '\\', l, ':', 0};
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    STORAGE_PROPERTY_QUERY q{};
    char d[1024] = {};
    DWORD got = 0;
    const bool ok = DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, d, sizeof d - 1, &got, nullptr);
    CloseHandle(h);
    STORAGE_DEVICE_DESCRIPTOR s{};
    std::memcpy(&s, d, sizeof s < got ? sizeof s : got);
    if (ok && s.SerialNumberOffset && s.SerialNumberOffset < got && serial == d + s.SerialNumberOffset) return l;
  }
  return 0;
}

class Genfob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plugintest::Boot("vandu-genfob", &root_,
                     {"chipsbank --id GF1 --serial GF1SERIAL --password Gf-pass1 --identity GF-one",
                      "ramkey --id RK1 --password Gf-pass1", "usbdisk --id UD1", "cdrom --id CD1"});
    if (HasFatalFailure()) return;
    EXPECT_EQ(plugintest::LoadTable("Genfob.so", &plugin_, &ops_), 0);
    EXPECT_EQ(ops_.write_bytes, nullptr);
    EXPECT_EQ(ops_.read_bytes, nullptr);
  }
  static void TearDownTestSuite() { plugintest::Stop(root_); }
  static std::string Flash(const std::string& id) { return plugintest::Memory(root_, id); }
  static std::string root_;
  static HMODULE plugin_;
  static KEY_DEVICE_OPS ops_;
};
std::string Genfob::root_;
HMODULE Genfob::plugin_;
KEY_DEVICE_OPS Genfob::ops_;

TEST_F(Genfob, FindsOnlyTheChipsBankDriveAndSharesItsObject) {
  const std::string device = DevicePassword(kPassword);
  const char gf = LetterOf("GF1SERIAL"), rk = LetterOf("RKRK1"), ud = LetterOf("UDUD1"), cd = LetterOf("CDCD1");
  ASSERT_TRUE(gf && rk && ud && cd) << gf << rk << ud << cd;
  char root[] = {cd, ':', '\\', 0};
  EXPECT_EQ(GetDriveTypeA(root), DRIVE_CDROM);
  // The other drives are no ChipsBank drive: code 1.
  for (char l : {rk, ud, cd, '1'}) {
    EXPECT_EQ(ops_.open_drive(device.c_str(), l), nullptr) << l;
    EXPECT_EQ(ops_.get_last_error(nullptr), 1) << l;
  }
  EXPECT_EQ(ops_.open_device("wrong"), nullptr);
  EXPECT_EQ(ops_.get_last_error(nullptr), 9);
  KEY_DEVICE_HANDLE a = ops_.open_device(device.c_str());
  ASSERT_NE(a, nullptr);
  KEY_DEVICE_HANDLE b = ops_.open_drive(device.c_str(), gf + ('a' - 'A'));  // lower case taken in upper case
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // A wrong text on the open drive: code 9 in the shared object, which stays open.
  EXPECT_EQ(ops_.open_drive("wrong", gf), nullptr);
  EXPECT_EQ(ops_.get_last_error(a), 9);
  unsigned char kind = 0;
  EXPECT_EQ(ops_.get_key_kind(b, &kind), 2);
  EXPECT_EQ(kind, 2);
  EXPECT_EQ(ops_.get_private_size(a), 2048u * 512);
  char vendor[8], product[16];
  EXPECT_EQ(ops_.get_vendor_string(a, vendor), vendor);
  EXPECT_EQ(std::string(vendor, 8), "KT.Mrv  ");
  EXPECT_EQ(ops_.get_product_string(a, product), product);
  EXPECT_EQ(std::string(product, 16), "flashkey-2.4    ");
  ops_.close_device(a);
  uint8_t sector[512];
  EXPECT_TRUE(ops_.read_sectors(b, 0, sector, 1, 0));  // the other handle still works
  EXPECT_EQ(std::memcmp(sector, "MORVANE_FLSHKEY", 16), 0);
  EXPECT_EQ(Le32(sector + 496), crc32(0, sector, 496));
  ops_.close_device(b);
  // A second ChipsBank drive has an identity of its own: its own object.
  ASSERT_EQ(Tool("plug chipsbank --id GF2 --serial GF2SERIAL --password Gf-pass1 --identity GF-two"), "GF2");
  const char gf2 = LetterOf("GF2SERIAL");
  KEY_DEVICE_HANDLE one = ops_.open_drive(device.c_str(), gf), two = ops_.open_drive(device.c_str(), gf2);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(*static_cast<void**>(one), *static_cast<void**>(two));
  std::vector<uint8_t> mark(512, 0x3C);
  ASSERT_TRUE(ops_.write_sectors(two, 5, mark.data(), 1, 0));
  EXPECT_EQ(Flash("GF2").compare(kPrivate + 5 * 512, 512, std::string(512, '\x3C')), 0);
  EXPECT_NE(Flash("GF1").compare(kPrivate + 5 * 512, 512, std::string(512, '\x3C')), 0);
  ops_.close_device(one);
  ops_.close_device(two);
  Tool("unplug GF2");
  // Slots without a handle do nothing.
  EXPECT_EQ(ops_.get_private_size(nullptr), 0u);
  EXPECT_EQ(ops_.read_sectors(nullptr, 0, sector, 1, 0), FALSE);
  EXPECT_EQ(ops_.load_iso_image(nullptr, 3, "x.iso"), 0);
  ops_.close_device(nullptr);
}

// The storage stack's description of the drive at `path`: vendor, product
// and revision texts and the disk number.
struct Described {
  std::string vendor, product, revision;
  DWORD disk = ~0u;
};
Described Describe(const char* path) {
  Described out;
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  STORAGE_PROPERTY_QUERY q{};
  char d[1024] = {};
  DWORD got = 0;
  if (DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, d, sizeof d - 1, &got, nullptr)) {
    STORAGE_DEVICE_DESCRIPTOR s{};
    std::memcpy(&s, d, sizeof s < got ? sizeof s : got);
    auto text = [&](DWORD at) { return at && at < got ? std::string(d + at) : std::string(); };
    out.vendor = text(s.VendorIdOffset);
    out.product = text(s.ProductIdOffset);
    out.revision = text(s.ProductRevisionOffset);
  }
  STORAGE_DEVICE_NUMBER n{};
  if (DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n, &got, nullptr))
    out.disk = n.DeviceNumber;
  CloseHandle(h);
  return out;
}

// The transport opens a drive by its letter or, for a digit, as that
// physical drive, and keeps the INQUIRY texts; it tells a CD-ROM unit and
// a fixed disk from its INQUIRY, and has the system attach a volume again.
TEST_F(Genfob, TransportOpensByLetterOrDriveNumberAndTellsUnitTypes) {
  const char gf = LetterOf("GF1SERIAL"), ud = LetterOf("UDUD1"), cd = LetterOf("CDCD1");
  ASSERT_TRUE(gf && ud && cd);
  const char gfPath[] = {'\\', '\\', '.', '\\', gf, ':', 0};
  const Described described = Describe(gfPath);
  ASSERT_LT(described.disk, 10u);
  auto trimmed = [](const char* s) {
    std::string t = s;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  struct Case {
    char drive;
    char letter;  // in the record; 0: the open fails
    bool cdrom;
  } cases[] = {
      {static_cast<char>(gf + ('a' - 'A')), gf, false},
      {static_cast<char>('0' + described.disk), '*', false},
      {ud, ud, false},
      {cd, cd, true},
      {'Y', 0, false},
      {'9', 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.drive));
    genfob::CB_TRANSPORT t;
    const genfob::CB_DEVICE_RECORD* r = t.Open(c.drive);
    ASSERT_EQ(r != nullptr, c.letter != 0);
    if (!r) continue;
    EXPECT_EQ(r->letter, c.letter);
    EXPECT_EQ(t.IsCdromUnit(), c.cdrom);
    EXPECT_FALSE(t.IsFixedDisk());  // USB drives: removable
    if (c.letter == gf || c.letter == '*') {
      EXPECT_EQ(trimmed(r->vendor), trimmed(described.vendor.c_str()));
      EXPECT_EQ(std::string(r->vendor), "KT.Mrv  ");
      EXPECT_EQ(std::string(r->product), "flashkey-2.4    ");
      EXPECT_EQ(trimmed(r->revision), trimmed(described.revision.c_str()));
      EXPECT_EQ(std::strlen(r->revision), 4u);
      uint32_t blocks = 0, length = 0;
      EXPECT_TRUE(t.ReadCapacity(&blocks, &length));
      EXPECT_EQ(length, 512u);
    }
    t.Close();
    EXPECT_EQ(t.record(), nullptr);
    EXPECT_FALSE(t.TestUnitReady()) << "closed";
  }

  // Attached again: the volume comes back with its files, and no lock stays.
  const std::string file = std::string(1, ud) + ":\\kept.txt";
  HANDLE f = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(f, "kept", 4, &n, nullptr));
  CloseHandle(f);
  genfob::CB_TRANSPORT t;
  ASSERT_NE(t.Open(ud), nullptr);
  EXPECT_TRUE(t.Refresh(1));
  EXPECT_TRUE(t.Refresh(0));
  f = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
  char back[8] = {};
  EXPECT_TRUE(ReadFile(f, back, sizeof back, &n, nullptr));
  EXPECT_EQ(std::string(back, n), "kept");
  CloseHandle(f);
  genfob::CB_TRANSPORT disk;
  ASSERT_NE(disk.Open(static_cast<char>('0' + described.disk)), nullptr);
  EXPECT_FALSE(disk.Refresh(1)) << "a physical drive has no volume of its own";
}

TEST_F(Genfob, PrivateAreaFirstLastAndAcrossChunks) {
  const std::string device = DevicePassword(kPassword);
  KEY_DEVICE_HANDLE h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> data(255 * 512), back(255 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 512);
  struct Case {
    unsigned first, count;
  };
  // Sector 101 is 512 bytes into a 2048-byte block; 200 sectors are two
  // 64 KiB pieces.
  for (const Case c : {Case{1, 1}, Case{2047, 1}, Case{101, 200}, Case{1793, 255}}) {
    SCOPED_TRACE(c.first);
    ASSERT_TRUE(ops_.write_sectors(h, c.first, data.data(), c.count, 0)) << ops_.get_last_error(h);
    std::fill(back.begin(), back.end(), 0);
    ASSERT_TRUE(ops_.read_sectors(h, c.first, back.data(), c.count, 0));
    EXPECT_EQ(std::memcmp(back.data(), data.data(), c.count * 512), 0);
    const std::string flash = Flash("GF1");
    EXPECT_EQ(flash.compare(kPrivate + size_t{c.first} * 512, c.count * 512, reinterpret_cast<const char*>(data.data()),
                            c.count * 512),
              0);
  }
  // The key sector's first copy lies untouched by the writes around it.
  uint8_t sector[512];
  ASSERT_TRUE(ops_.read_sectors(h, 0, sector, 1, 0));
  EXPECT_EQ(std::memcmp(sector, "MORVANE_FLSHKEY", 16), 0);
  struct Bad {
    unsigned first, count;
    bool write;
    int code;
  };
  for (const Bad b : {Bad{0, 256, false, 23}, Bad{0, 0, true, 23}, Bad{2047, 2, false, 19}, Bad{2048, 1, true, 20},
                      Bad{2040, 9, true, 20}}) {
    EXPECT_FALSE(b.write ? ops_.write_sectors(h, b.first, data.data(), b.count, 0)
                         : ops_.read_sectors(h, b.first, back.data(), b.count, 0));
    EXPECT_EQ(ops_.get_last_error(h), b.code) << b.first << "+" << b.count;
  }
  ops_.close_device(h);
}

TEST_F(Genfob, PasswordTextsAndImageWrittenIntoTheRecord) {
  const std::string device = DevicePassword(kPassword);
  KEY_DEVICE_HANDLE h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(ops_.verify_password(h, device.c_str()));
  EXPECT_FALSE(ops_.verify_password(h, "x"));
  EXPECT_FALSE(ops_.verify_password(h, nullptr));
  EXPECT_EQ(ops_.get_last_error(h), 9);
  Record r = ReadRecord(Flash("GF1"));
  EXPECT_EQ(r.password, device);
  EXPECT_TRUE(r.checksum);
  EXPECT_EQ(r.areas[2], 2048u);

  EXPECT_FALSE(ops_.change_password(h, "not it", "x"));
  EXPECT_EQ(ops_.get_last_error(h), 9);
  const std::string longer(40, 'L'), kept(32, 'L');
  ASSERT_TRUE(ops_.change_password(h, device.c_str(), longer.c_str()));
  EXPECT_TRUE(ops_.verify_password(h, kept.c_str()));
  r = ReadRecord(Flash("GF1"));
  EXPECT_EQ(r.password, kept);
  EXPECT_TRUE(r.checksum);
  EXPECT_TRUE(r.blockKept);

  ASSERT_TRUE(ops_.set_vendor_string(h, "AB"));
  ASSERT_TRUE(ops_.set_product_string(h, "a product text longer than 16"));
  r = ReadRecord(Flash("GF1"));
  EXPECT_EQ(r.vendor, "AB      ");
  EXPECT_EQ(r.product, "a product text l");
  EXPECT_EQ(r.password, kept);
  EXPECT_TRUE(r.checksum && r.blockKept);

  // A write-back that fails: the record keeps the old password, so does the copy.
  ASSERT_EQ(Tool("fault GF1 write-fail 1"), "");
  EXPECT_FALSE(ops_.change_password(h, kept.c_str(), device.c_str()));
  EXPECT_EQ(ops_.get_last_error(h), 18);
  EXPECT_TRUE(ops_.verify_password(h, kept.c_str()));
  EXPECT_EQ(ReadRecord(Flash("GF1")).password, kept);
  ASSERT_TRUE(ops_.change_password(h, kept.c_str(), device.c_str()));
  EXPECT_EQ(ReadRecord(Flash("GF1")).password, device);

  // The ISO image goes into area 3 only.
  std::string image(5000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>('A' + i % 26);
  HANDLE f = CreateFileA("C:\\image.ISO", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(f, image.data(), static_cast<DWORD>(image.size()), &put, nullptr));
  CloseHandle(f);
  EXPECT_EQ(ops_.load_iso_image(h, 2, "C:\\image.ISO"), -1);
  EXPECT_EQ(ops_.load_iso_image(h, 3, "C:\\image.img"), -2);
  EXPECT_EQ(ops_.load_iso_image(h, 3, "C:\\missing.iso"), -4);
  EXPECT_EQ(ops_.load_iso_image(h, 3, "C:\\image.ISO"), 0);
  const std::string flash = Flash("GF1");
  EXPECT_EQ(flash.compare(kPrivate + 2048 * 512, image.size(), image), 0);
  // The private area is current again afterwards.
  uint8_t sector[512];
  EXPECT_TRUE(ops_.read_sectors(h, 0, sector, 1, 0));
  EXPECT_EQ(std::memcmp(sector, "MORVANE_FLSHKEY", 16), 0);
  ops_.close_device(h);
}

TEST_F(Genfob, DeviceFaultsLoseNoKeyData) {
  const std::string device = DevicePassword(kPassword);
  KEY_DEVICE_HANDLE h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr);
  uint8_t key[512], sector[512];
  ASSERT_TRUE(ops_.read_sectors(h, 200, key, 1, 0));
  std::vector<uint8_t> other(512, 0x77);
  // Check conditions on every attempt of a write: code 20, the sector unchanged.
  ASSERT_EQ(Tool("fault GF1 write-fail 5"), "");
  EXPECT_FALSE(ops_.write_sectors(h, 200, other.data(), 1, 0));
  EXPECT_EQ(ops_.get_last_error(h), 20);
  EXPECT_EQ(Flash("GF1").compare(kPrivate + 200 * 512, 512, reinterpret_cast<const char*>(key), 512), 0);
  // A check condition on the area switch: the read fails, nothing is read
  // from another area; the next read is whole.
  std::memset(sector, 0xEE, sizeof sector);
  ASSERT_EQ(Tool("fault GF1 check-condition 1"), "");
  EXPECT_FALSE(ops_.read_sectors(h, 200, sector, 1, 0));
  EXPECT_EQ(ops_.get_last_error(h), 19);
  EXPECT_EQ(sector[0], 0xEE);
  EXPECT_TRUE(ops_.read_sectors(h, 200, sector, 1, 0));
  EXPECT_EQ(std::memcmp(sector, key, 512), 0);
  // Short reads on every attempt: code 19, a buffer without partial data.
  std::memset(sector, 0xEE, sizeof sector);
  ASSERT_EQ(Tool("fault GF1 short-read 5"), "");
  EXPECT_FALSE(ops_.read_sectors(h, 200, sector, 1, 0));
  EXPECT_EQ(ops_.get_last_error(h), 19);
  EXPECT_EQ(sector[0], 0xEE);
  // Pulled out in the middle of a write: the key sector is whole, old or new.
  ASSERT_EQ(Tool("fault GF1 remove 3"), "");
  EXPECT_FALSE(ops_.write_sectors(h, 200, other.data(), 1, 0));
  ops_.close_device(h);
  const std::string flash = Flash("GF1");
  EXPECT_TRUE(flash.compare(kPrivate + 200 * 512, 512, reinterpret_cast<const char*>(key), 512) == 0 ||
              flash.compare(kPrivate + 200 * 512, 512, std::string(512, '\x77')) == 0);
  ASSERT_EQ(Tool("plug GF1"), "GF1");
  h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ops_.get_private_size(h), 2048u * 512);
  ops_.close_device(h);
}

}  // namespace
