// Cobalink and its command layer on a machine with simulated drives: an
// Alcor key among a ChipsBank key, a plain USB disk and a CD-ROM drive.
// Every filled slot against the drive; the layer's page, area, security
// and image operations, with what they leave in the drive read from the
// simulator's memory file by a reader written here from the page tables;
// the drive's faults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

#include "ArLib.h"
#include "FlashMachine.h"
#include "win32/setupapi.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "Co-pass1";
// The simulator's memory: configuration page, status page, area page,
// security block, then the flash (private area from flash sector 1024).
constexpr size_t kConfig = 0, kStatus = 512, kArea = 1024, kFlash = 2048, kPrivate = kFlash + 1024 * 512;
constexpr uint32_t kFlashSectors = 32768;

using plugintest::DevicePassword;
using plugintest::Le32;

// ---- an independent reader of the configuration page ----
struct Config {
  std::string manufacturer, product, vendorText, productText, password;
  bool checksum = false;
};
Config ReadConfig(const std::string& memory) {
  Config c;
  const auto* p = reinterpret_cast<const uint8_t*>(memory.data() + kConfig);
  size_t at = 22;
  for (std::string* s : {&c.manufacturer, &c.product}) {
    for (size_t i = 2; i + 1 < p[at]; i += 2) *s += static_cast<char>(p[at + i]);
    at += p[at];
  }
  c.vendorText.assign(reinterpret_cast<const char*>(p + at), 8);
  c.productText.assign(reinterpret_cast<const char*>(p + at + 8), 16);
  size_t m = 1;
  while (m < 511 && !(p[m] == 0xAA && p[m + 1] == 0x55)) ++m;
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < m; ++i) sum += p[i];
  c.checksum = m < 511 && p[m - 1] == static_cast<uint8_t>(sum);
  for (int i = 0; i < 24 && p[404 + 2 * i]; ++i) c.password += static_cast<char>(p[404 + 2 * i]);
  return c;
}

class Cobalink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plugintest::Boot("vandu-cobalink", &root_,
                     {"alcor --id AL1 --serial AL1SERIAL --password Co-pass1 --identity AL-one --flash 32768",
                      "chipsbank --id GF1 --password Co-pass1", "usbdisk --id UD1", "cdrom --id CD1"});
    if (HasFatalFailure()) return;
    plugintest::LoadTable("Cobalink.so", &plugin_, &ops_);
    for (void* unfilled :
         {(void*)ops_.get_product_string, (void*)ops_.get_vendor_string, (void*)ops_.open_drive,
          (void*)ops_.get_key_kind, (void*)ops_.load_iso_image, (void*)ops_.write_bytes, (void*)ops_.read_bytes})
      EXPECT_EQ(unfilled, nullptr);
  }
  static void TearDownTestSuite() { plugintest::Stop(root_); }
  static std::string Memory() { return plugintest::Memory(root_, "AL1"); }
  static std::string root_;
  static HMODULE plugin_;
  static KEY_DEVICE_OPS ops_;
};
std::string Cobalink::root_;
HMODULE Cobalink::plugin_;
KEY_DEVICE_OPS Cobalink::ops_;

TEST_F(Cobalink, DiscoveryFindsOnlyTheAlcorDrive) {
  EXPECT_EQ(CountAlcorDrives(), 1);
  char path[260];
  ASSERT_TRUE(FindAlcorDrivePath(&GUID_DEVINTERFACE_DISK, 1, path));
  EXPECT_NE(std::string(path).find("al1serial"), std::string::npos) << path;
  EXPECT_EQ(AR_RevisionFlag(), 1);  // revision 8.07
  EXPECT_FALSE(FindAlcorDrivePath(&GUID_DEVINTERFACE_DISK, 2, path));
  // A CD-ROM drive without the controller's name is no autorun drive.
  int cdroms = 0;
  for (char l = 'D'; l <= 'Z'; ++l) {
    const char root[] = {l, ':', '\\', 0};
    if (GetDriveTypeA(root) == DRIVE_CDROM) {
      ++cdroms;
      EXPECT_FALSE(IsAutorunCdDrive(root));
    }
  }
  EXPECT_EQ(cdroms, 1);
  // Each key through its own plug-in, with the identity of its key sector.
  HMODULE genfob = nullptr;
  KEY_DEVICE_OPS gf;
  ASSERT_EQ(plugintest::LoadTable("Genfob.so", &genfob, &gf), 0);
  char device[25];
  uint8_t keyText[16];
  keycore::DeriveKeyPasswords(kPassword, device, keyText);
  struct Key {
    const KEY_DEVICE_OPS* ops;
    const char* identity;
  };
  for (const Key k : {Key{&ops_, "AL-one"}, Key{&gf, "GF1"}}) {
    KEY_DEVICE_HANDLE h = k.ops->open_device(device);
    ASSERT_NE(h, nullptr) << k.identity;
    uint8_t sector[512], area[keycore::kKeyAreaSize];
    ASSERT_TRUE(k.ops->read_sectors(h, 1600, sector, 1, 0));
    ASSERT_EQ(keycore::OpenKeySector(keyText, sector, area), keycore::SectorCheck::kOk);
    EXPECT_STREQ(reinterpret_cast<const char*>(area + keycore::kAreaIdentity), k.identity);
    k.ops->close_device(h);
  }
  FreeLibrary(genfob);
  ASSERT_TRUE(AR_InitLibByIndex(0));
  EXPECT_FALSE(AR_IsOpened());  // no password checked yet
  EXPECT_TRUE(AR_CheckPassword(23, DevicePassword(kPassword).c_str()));
  EXPECT_TRUE(AR_IsOpened());
  CloseUsbDisk();
}

// The drive's letter found from its device in each way: its volume's
// parent id, its USB node's child, the disk interfaces' texts.
// The machine's Windows version, "major.minor"; nullptr removes it.
void SetWindowsVersion(const char* version) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (version)
    EXPECT_EQ(RegSetValueExA(key, "CurrentVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                             DWORD(std::strlen(version) + 1)),
              ERROR_SUCCESS);
  else
    RegDeleteValueA(key, "CurrentVersion");
  RegCloseKey(key);
}

// Windows 2000 to Server 2003 open the drive by its interface path; Vista
// and later by the drive letter of the volume that answers the controller's
// configuration-page read (the ChipsBank key's and the plain disk's
// removable letters do not); below Windows 2000 nothing is opened.
TEST_F(Cobalink, DiscoveryByWindowsVersion) {
  char letters[26] = {};
  ASSERT_EQ(ListDriveLettersByPath("usbstor", "qwnlkey", "8.07", letters), 1);
  const std::string byLetter = std::string("\\\\.\\") + letters[0] + ':';
  const std::string device = DevicePassword(kPassword);
  struct Case {
    const char* version;
    const char* found;  // in the path opened; nullptr: nothing opened
  } cases[] = {{"5.0", "al1serial"},
               {"5.2", "al1serial"},
               {"6.0", byLetter.c_str()},
               {"6.1", byLetter.c_str()},
               {"4.0", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    SetWindowsVersion(c.version);
    char path[260] = {};
    ASSERT_TRUE(FindAlcorDrivePath(&GUID_DEVINTERFACE_DISK, 1, path));
    if (c.found) {
      EXPECT_NE(std::string(path).find(c.found), std::string::npos) << path;
    }
    if (c.found == byLetter.c_str()) {
      EXPECT_EQ(std::string(path), byLetter);
    }
    SetLastError(0);
    EXPECT_EQ(AR_InitLib(23, device.c_str()), c.found != nullptr);
    if (!c.found) {
      EXPECT_EQ(GetLastError(), AR_ERR_NOT_FOUND);
    }
    char vendor[9] = {}, product[17] = {};
    EXPECT_EQ(AR_GetSCSIManufactureProductString(vendor, product), c.found != nullptr);
    CloseUsbDisk();
    if (c.found) {
      ASSERT_TRUE(AR_InitLibByIndex(0));
      EXPECT_TRUE(AR_CheckPassword(23, device.c_str()));
      EXPECT_TRUE(AR_IsOpened());
      CloseUsbDisk();
    }
  }
  SetWindowsVersion(nullptr);
}

TEST_F(Cobalink, DriveLettersOfTheDevice) {
  char letters[26] = {};
  ASSERT_EQ(ListDriveLettersByPath("usbstor", "qwnlkey", "8.07", letters), 1);
  const uint32_t mask = 1u << (letters[0] - 'A');
  struct Case {
    const char* id;
    uint32_t mask;
  } cases[] = {{"AL1SERIAL", mask}, {"usbstor\\disk&ven_kt.mrv&prod_qwnlkey", mask}, {"no-such-device", 0}};
  for (const Case& c : cases) EXPECT_EQ(GetDeviceDriveLetters(c.id), c.mask) << c.id;
  char byText[26] = {};
  ASSERT_EQ(ListDriveLettersByText("usbstor", "qwnlkey", "8.07", byText), 1);
  EXPECT_EQ(byText[0], letters[0]);
  EXPECT_EQ(ListDriveLettersByText("usbstor", "qwnlkey", "9.99", byText), 0);

  // The disk's node and its parent, the USB device.
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE_DEVINFO);
  DEVINST disk = 0;
  for (DWORD i = 0; !disk; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, i, &data));
    char buffer[1024];
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof buffer, nullptr, &info));
    std::string path = detail->DevicePath;
    for (auto& ch : path) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (path.find("al1serial") != std::string::npos) disk = info.DevInst;
  }
  SetupDiDestroyDeviceInfoList(set);
  DEVINST usb = 0;
  ASSERT_EQ(CM_Get_Parent(&usb, disk, 0), CR_SUCCESS);
  EXPECT_EQ(GetNodeDriveLetters(usb, "AL1SERIAL&0"), mask);
  EXPECT_EQ(GetNodeDriveLetters2(usb), mask);
  EXPECT_EQ(GetNodeDriveLetters2(disk), 0u);  // its child is the volume, named by no letter
}

TEST_F(Cobalink, SlotsAgainstTheDrive) {
  const std::string device = DevicePassword(kPassword);
  EXPECT_EQ(ops_.get_private_size(nullptr), 0xA00000u);
  EXPECT_EQ(ops_.get_last_error(nullptr), 0);
  ops_.close_device(nullptr);
  struct Bad {
    std::string text;
    DWORD code;
  };
  for (const Bad& b : {Bad{"", AR_ERR_PASSWORD_ABSENT}, Bad{device.substr(0, 22), AR_ERR_PASSWORD_LONGER},
                       Bad{"x" + device.substr(1), AR_ERR_PASSWORD_MISMATCH}}) {
    SetLastError(0);
    EXPECT_EQ(ops_.open_device(b.text.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), b.code) << b.text;
  }
  KEY_DEVICE_HANDLE h = ops_.open_device(device.c_str());  // 24 characters: the first 23 count
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(ops_.verify_password(h, device.c_str()));
  EXPECT_TRUE(ops_.verify_password(h, device.substr(0, 23).c_str()));

  std::vector<uint8_t> data(255 * 512), back(255 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 512);
  uint8_t sector[512];
  ASSERT_TRUE(ops_.read_sectors(h, 0, sector, 1, 0));
  EXPECT_EQ(std::memcmp(sector, "MORVANE_FLSHKEY", 16), 0);
  struct Case {
    unsigned first, count;
  };
  for (const Case c : {Case{1, 1}, Case{20479, 1}, Case{100, 255}, Case{20225, 255}}) {
    SCOPED_TRACE(c.first);
    ASSERT_TRUE(ops_.write_sectors(h, c.first, data.data(), c.count, 0));
    ASSERT_TRUE(ops_.read_sectors(h, c.first, back.data(), c.count, 0));
    EXPECT_EQ(std::memcmp(back.data(), data.data(), c.count * 512), 0);
    EXPECT_EQ(Memory().compare(kPrivate + size_t{c.first} * 512, c.count * 512,
                               reinterpret_cast<const char*>(data.data()), c.count * 512),
              0);
  }
  EXPECT_FALSE(ops_.read_sectors(h, 20480, sector, 1, 0));  // beyond the drive's private area

  // The password: a wrong old text (case) sends nothing; the new one is in the page.
  std::string upper = device.substr(0, 23);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper != device.substr(0, 23)) {
    EXPECT_FALSE(ops_.change_password(h, upper.c_str(), "other"));
  }
  const std::string fresh = DevicePassword("N3w-pass");
  ASSERT_TRUE(ops_.change_password(h, device.c_str(), fresh.c_str()));
  Config c = ReadConfig(Memory());
  EXPECT_EQ(c.password, fresh.substr(0, 23));
  EXPECT_TRUE(c.checksum);  // the password lies behind the marker
  EXPECT_TRUE(ops_.verify_password(h, fresh.substr(0, 23).c_str()));

  // The texts stay the drive's.
  EXPECT_TRUE(ops_.set_product_string(h, "Changed"));
  EXPECT_TRUE(ops_.set_vendor_string(h, "Other"));
  EXPECT_EQ(ReadConfig(Memory()).productText, "QWNLKey-2.3     ");
  ops_.close_device(h);

  EXPECT_EQ(ops_.open_device(device.c_str()), nullptr);
  h = ops_.open_device(fresh.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(ops_.change_password(h, fresh.c_str(), device.c_str()));
  ops_.close_device(h);
}

TEST_F(Cobalink, ConfigurationPageAreasAndSecurity) {
  const std::string device = DevicePassword(kPassword);
  EXPECT_EQ(AR_SetSCSIManufactureProductString("ABC", "Prod"), 0xEC);  // not opened
  ASSERT_TRUE(AR_InitLib(23, device.c_str()));
  EXPECT_EQ(AR_SetSCSIManufactureProductString("ABC", "QWNLKey-2.3"), 0);
  Config c = ReadConfig(Memory());
  EXPECT_EQ(c.vendorText, "ABC     ");
  EXPECT_TRUE(c.checksum);
  EXPECT_EQ(AR_SetUsbStrings("Maker", "Thing"), 0);
  c = ReadConfig(Memory());
  EXPECT_EQ(c.manufacturer, "Maker");
  EXPECT_EQ(c.product, "Thing");
  EXPECT_EQ(c.vendorText, "ABC     ");  // the INQUIRY texts moved behind the new descriptors
  EXPECT_EQ(c.productText, "QWNLKey-2.3     ");
  EXPECT_TRUE(c.checksum);
  EXPECT_EQ(c.password, device.substr(0, 23));
  char m[64], p[64];
  EXPECT_TRUE(AR_GetUsbStrings(m, p));
  EXPECT_STREQ(m, "Maker");
  EXPECT_STREQ(p, "Thing");
  EXPECT_EQ(AR_SetSCSIManufactureProductString("KT.Mrv", "QWNLKey-2.3"), 0);

  EXPECT_EQ(AR_SetDeviceId(0x11223344), 0);
  const std::string page = Memory();
  EXPECT_EQ(page.substr(11, 4), std::string("\x22\x11\x44\x33", 4));
  EXPECT_TRUE(ReadConfig(page).checksum);

  // The bound lets user data run over the device password at 404: what
  // is written back here is what was there.
  std::vector<uint8_t> user(159, 0);
  ASSERT_TRUE(AR_ReadUserData(158, user.data()));
  EXPECT_TRUE(AR_WriteUserData(158, user.data()));
  EXPECT_FALSE(AR_ReadUserData(159, user.data()));
  EXPECT_FALSE(AR_WriteUserData(159, user.data()));
  // A user record whose checksum is wrong is refused; the right one holds.
  uint8_t record[48] = {12};
  record[13] = 0x5A;
  ASSERT_TRUE(AR_WriteUserData(48, record));
  EXPECT_FALSE(AR_CheckUserRecord());
  uint8_t whole[512] = {};
  std::memcpy(whole + 353, record, 48);
  record[13] = arlib::UserRecordChecksum(whole);
  ASSERT_TRUE(AR_WriteUserData(48, record));
  EXPECT_TRUE(AR_CheckUserRecord());
  uint8_t read[48];
  EXPECT_TRUE(AR_ReadUserData(48, read));
  EXPECT_EQ(std::memcmp(read, record, 48), 0);

  uint32_t cd = 0, first = 0, second = 9, base = 0, size = 0;
  EXPECT_TRUE(AR_GetAreaSizes(&cd, &first, &second, &base, &size));
  EXPECT_EQ(cd, 128u);
  EXPECT_EQ(first, kFlashSectors - 128 - 21504);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(base, 1024u);
  EXPECT_EQ(size, 20480u);
  uint32_t value = 0;
  int kind = 0;
  EXPECT_TRUE(AR_GetFlashInfo(&value, &kind));
  EXPECT_EQ(kind, 2);
  char vendor[9], product[17], revision[5];
  ASSERT_TRUE(AR_GetInquiryTexts(vendor, product, revision));
  EXPECT_STREQ(vendor, "kt.mrv  ");
  EXPECT_STREQ(product, "qwnlkey-2.3     ");
  EXPECT_STREQ(revision, "8.07");
  // The map: the public area is the drive's one volume; no autorun CD-ROM drive.
  AREA_RECORD map[4];
  ASSERT_TRUE(AR_GetAreaMap(map));
  EXPECT_EQ(map[0].letter, 0);
  const char root[] = {static_cast<char>(map[1].letter), ':', '\\', 0};
  EXPECT_EQ(GetDriveTypeA(root), DRIVE_REMOVABLE) << map[1].letter;
  EXPECT_EQ(map[1].sectors, static_cast<int>(first));
  EXPECT_EQ(map[2].letter, 0);
  EXPECT_EQ(map[3].kind, 3);
  EXPECT_EQ(map[3].sectors, 20480);

  // The CD-ROM image: a new layout, the image in the area, FAT12 behind it.
  std::string image(100 * 1024, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 31);
  HANDLE f = CreateFileA("C:\\disc.iso", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(f, image.data(), static_cast<DWORD>(image.size()), &put, nullptr));
  CloseHandle(f);
  EXPECT_EQ(AR_LoadCdromImage("C:\\missing.iso"), 0xE2);
  ASSERT_EQ(AR_LoadCdromImage("C:\\disc.iso"), 0);
  std::string mem = Memory();
  EXPECT_EQ(Le32(mem.data() + kArea + 26), 200u);
  EXPECT_EQ(mem.compare(kFlash + size_t{kFlashSectors - 200} * 512, image.size(), image), 0);
  const char* boot = mem.data() + kFlash + size_t{21504} * 512;
  EXPECT_EQ(std::string(boot + 54, 8), "FAT12   ");
  EXPECT_EQ(static_cast<uint8_t>(boot[510]), 0x55);
  EXPECT_EQ(static_cast<uint8_t>(boot[511]), 0xAA);
  EXPECT_EQ(std::string(boot + 512, 3), "\xF8\xFF\xFF");       // the first FAT
  EXPECT_EQ(std::string(boot + 13 * 512, 3), "\xF8\xFF\xFF");  // the second

  // The secure area: set, verified by the controller, its status page.
  EXPECT_TRUE(AR_SetSecurity("abcdef", "0123456789", "third1"));
  char text[256];
  EXPECT_EQ(AR_ReadSecurityStatus(text), 0xC0);
  EXPECT_STREQ(text, "third1");
  EXPECT_FALSE(AR_VerifySecurity("abcdef", "wrong"));
  EXPECT_TRUE(AR_VerifySecurity("abcdef", "0123456789"));
  EXPECT_EQ(static_cast<uint8_t>(Memory()[kStatus + 128]), 0xA0);
  EXPECT_EQ(AR_LoadCdromImage("C:\\disc.iso"), 0xE0);  // the controller no longer takes images
  CloseUsbDisk();
}

TEST_F(Cobalink, PackageExtraction) {
  // Two entries after the 1024-byte directory.
  std::string package(1024, '\0'), a(5000, 'a'), b = "second file";
  package[0] = 2;
  std::memcpy(&package[4], "First.txt", 9);
  const uint32_t sizes[2] = {static_cast<uint32_t>(a.size()), static_cast<uint32_t>(b.size())};
  std::memcpy(&package[20], &sizes[0], 4);
  std::memcpy(&package[24], "two.bin", 7);
  std::memcpy(&package[40], &sizes[1], 4);
  package += a + b;
  HANDLE f = CreateFileA("C:\\pack.dat", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD put = 0;
  ASSERT_TRUE(WriteFile(f, package.data(), static_cast<DWORD>(package.size()), &put, nullptr));
  CloseHandle(f);
  ASSERT_TRUE(CreateDirectoryA("C:\\out", nullptr));
  ASSERT_TRUE(ExtractPackage("C:\\pack.dat", "C:\\out\\", TRUE));
  auto read = [](const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string s(8192, '\0');
    DWORD got = 0;
    if (h != INVALID_HANDLE_VALUE) {
      ReadFile(h, s.data(), static_cast<DWORD>(s.size()), &got, nullptr);
      CloseHandle(h);
    }
    s.resize(got);
    return s;
  };
  EXPECT_EQ(read("C:\\out\\First.txt"), a);
  EXPECT_EQ(read("C:\\out\\two.bin"), b);
  // Without overwrite an existing file stays as it was, and counts as done.
  f = CreateFileA("C:\\out\\two.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  WriteFile(f, "kept", 4, &put, nullptr);
  CloseHandle(f);
  HANDLE p = CreateFileA("C:\\pack.dat", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::vector<std::string> names;
  EXPECT_EQ(ReadPackageDirectory(p, &names), 2);
  EXPECT_EQ(names, (std::vector<std::string>{"First.txt", "two.bin"}));
  EXPECT_TRUE(ExtractPackageEntry(p, "TWO.BIN", "C:\\out\\two.bin", FALSE));
  EXPECT_FALSE(ExtractPackageEntry(p, "none", "C:\\out\\none", TRUE));
  CloseHandle(p);
  EXPECT_EQ(read("C:\\out\\two.bin"), "kept");
  ASSERT_TRUE(ExtractPackage("C:\\pack.dat", "C:\\out", TRUE));
  EXPECT_EQ(read("C:\\out\\two.bin"), b);
}

TEST_F(Cobalink, DeviceFaultsLoseNoKeyData) {
  const std::string device = DevicePassword(kPassword);
  KEY_DEVICE_HANDLE h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr) << std::hex << GetLastError();
  uint8_t key[512], sector[512];
  ASSERT_TRUE(ops_.read_sectors(h, 400, key, 1, 0));
  std::vector<uint8_t> other(512, 0x66);
  // A check condition on the write (its area page read answers first).
  ASSERT_EQ(Tool("fault AL1 write-fail 1"), "");
  EXPECT_FALSE(ops_.write_sectors(h, 400, other.data(), 1, 0));
  EXPECT_EQ(Memory().compare(kPrivate + 400 * 512, 512, reinterpret_cast<const char*>(key), 512), 0);
  ASSERT_EQ(Tool("fault AL1 check-condition 1"), "");
  EXPECT_FALSE(ops_.write_sectors(h, 400, other.data(), 1, 0));
  EXPECT_EQ(Memory().compare(kPrivate + 400 * 512, 512, reinterpret_cast<const char*>(key), 512), 0);
  // A short read (here of the area page read first) is a failed read.
  ASSERT_EQ(Tool("fault AL1 short-read 1"), "");
  EXPECT_FALSE(ops_.read_sectors(h, 400, sector, 1, 0));
  EXPECT_TRUE(ops_.read_sectors(h, 400, sector, 1, 0));
  EXPECT_EQ(std::memcmp(sector, key, 512), 0);
  // A configuration-page read that fails at open: the layer stays closed.
  ops_.close_device(h);
  ASSERT_EQ(Tool("fault AL1 short-read 1"), "");
  SetLastError(0);
  EXPECT_EQ(ops_.open_device(device.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), AR_ERR_PASSWORD_SECTOR);
  // Pulled out in the middle of a write: the key sector is whole, old or new.
  h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Tool("fault AL1 remove 2"), "");
  EXPECT_FALSE(ops_.write_sectors(h, 400, other.data(), 1, 0));
  ops_.close_device(h);
  const std::string mem = Memory();
  EXPECT_TRUE(mem.compare(kPrivate + 400 * 512, 512, reinterpret_cast<const char*>(key), 512) == 0 ||
              mem.compare(kPrivate + 400 * 512, 512, std::string(512, '\x66')) == 0);
  SetLastError(0);
  EXPECT_EQ(ops_.open_device(device.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), AR_ERR_NOT_FOUND);
  ASSERT_EQ(Tool("plug AL1"), "AL1");
  h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr);
  ops_.close_device(h);
}

// A new layout: the public area formatted FAT16 behind a partition table,
// which dosfstools' checker takes as sound.
TEST_F(Cobalink, AreaLayoutFormatsThePublicArea) {
  ASSERT_TRUE(AR_InitLib(23, DevicePassword(kPassword).c_str()));
  const uint32_t publicSectors = kFlashSectors - 128 - 21504;
  EXPECT_FALSE(AR_SetAreaLayout(128, publicSectors + 1, 0, 1024, 20480));  // more than the flash
  ASSERT_TRUE(AR_SetAreaLayout(128, publicSectors, 0, 1024, 20480));
  const std::string mem = Memory();
  EXPECT_EQ(Le32(mem.data() + kArea + 26), 128u);
  EXPECT_EQ(Le32(mem.data() + kArea + 12), 21504u);
  const char* mbr = mem.data() + kFlash + size_t{21504} * 512;
  EXPECT_EQ(static_cast<uint8_t>(mbr[446 + 4]), 0x01);  // up to 0x3FFF sectors
  EXPECT_EQ(Le32(mbr + 446 + 8), 64u);
  EXPECT_EQ(Le32(mbr + 446 + 12), publicSectors - 64);
  EXPECT_EQ(std::string(mbr + 510, 2), "\x55\xAA");
  const std::string part = mem.substr(kFlash + size_t{21504 + 64} * 512, size_t{publicSectors - 64} * 512);
  EXPECT_EQ(part.substr(54, 8), "FAT16   ");
  char file[] = "/tmp/vandu-cobalink-fat-XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  close(fd);
  const int rc = std::system(("fsck.fat -n " + std::string(file) + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(rc, 0);
  unlink(file);
  CloseUsbDisk();
}

// The secure-drive set-up: a CD-ROM area of half the size asked for plus
// 8 MiB, the public area formatted FAT32, the factory's security block,
// the source folder copied onto the drive.
TEST_F(Cobalink, SecureDriveSetUp) {
  EXPECT_FALSE(AR_SetupSecureDrive(0, "C:\\src"));
  EXPECT_EQ(GetLastError(), 0xFFF0u);
  ASSERT_TRUE(AR_InitLib(23, DevicePassword(kPassword).c_str()));
  ASSERT_TRUE(CreateDirectoryA("C:\\src", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\src\\sub", nullptr));
  for (const char* path : {"C:\\src\\a.txt", "C:\\src\\sub\\b.txt"}) {
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(f, path, static_cast<DWORD>(std::strlen(path)), &put, nullptr));
    CloseHandle(f);
  }
  ASSERT_TRUE(AR_SetupSecureDrive(0, "C:\\src"));
  const std::string mem = Memory();
  EXPECT_EQ(Le32(mem.data() + kArea + 26), 8192u);
  EXPECT_EQ(mem.substr(kFlash + size_t{21504} * 512 + 82, 8), "FAT32   ");
  EXPECT_EQ(static_cast<uint8_t>(mem[kStatus + 256]), 6);
  EXPECT_EQ(mem.substr(kStatus + 257, 6), "VANDU1");
  EXPECT_TRUE(AR_VerifySecurity(kFactoryTexts.text1, kFactoryTexts.text2));
  EXPECT_TRUE(AR_IsAreaFlagSet());  // the layout block's byte 20
  AREA_RECORD map[4];
  ASSERT_TRUE(AR_GetAreaMap(map));
  ASSERT_NE(map[1].letter, 0);
  for (const char* name : {"a.txt", "sub\\b.txt"}) {
    const std::string path = std::string(1, static_cast<char>(map[1].letter)) + ":\\" + name;
    EXPECT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES) << path;
  }
  CloseUsbDisk();
}

}  // namespace
