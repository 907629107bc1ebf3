// Drive preparation against simulated Alcor drives, one plugged at a time:
// CD-ROM images on plain, loader-keeping, image-less and two-sector-unit
// controllers, files into and out of the areas, a layout of two public
// areas. What the drive holds is read from the simulator's memory file;
// the public areas are judged by fsck.fat, mtools and sfdisk.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <windows.h>

#include "ArLib.h"
#include "FlashMachine.h"
#include "vandu/testing/outside_run.h"

namespace {

// The simulator's memory: configuration, status and area pages, the last
// security block, then the flash; the private area runs from flash sector
// 1024 to 21504, the public area behind it, the CD-ROM area at the end.
constexpr size_t kStatus = 512, kArea = 1024, kFlash = 2048;
constexpr uint32_t kBase = 1024, kAfter = 21504;

using plugintest::Le32;

class CobalinkPrepare : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plugintest::Boot("vandu-cobalink-prep", &root_, {}); }
  static void TearDownTestSuite() { plugintest::Stop(root_); }
  // Plugs an Alcor drive without a device password and opens the layer on it.
  void Plug(const std::string& id, const std::string& options) {
    id_ = id;
    int status = 0;
    const std::string out = Tool("plug alcor --id " + id + " --no-password 1 " + options, &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_TRUE(AR_InitLib(0, nullptr)) << std::hex << GetLastError();
  }
  void TearDown() override {
    CloseUsbDisk();
    if (!id_.empty()) Tool("unplug " + id_);
  }
  std::string Memory() const { return plugintest::Memory(root_, id_); }
  static std::string Sectors(const std::string& mem, uint32_t first, uint32_t count) {
    return mem.substr(kFlash + size_t{first} * 512, size_t{count} * 512);
  }
  static std::string Pattern(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 31 + i / 511 + seed);
    return s;
  }
  static void PutFile(const char* path, const std::string& bytes) {
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE) << path;
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr));
    CloseHandle(f);
  }
  static std::string GetFile(const char* path) {
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return "(none)";
    std::string s(1 << 20, '\0');
    DWORD got = 0;
    ReadFile(f, s.data(), static_cast<DWORD>(s.size()), &got, nullptr);
    CloseHandle(f);
    s.resize(got);
    return s;
  }
  // The bytes as a host file for the outside tools.
  static std::string HostFile(const std::string& bytes) {
    char name[] = "/tmp/vandu-cobalink-area-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return name;
  }
  // fsck.fat finds nothing to mend and mtools lists a file it copied on.
  static void ExpectSoundFat(const std::string& volume) {
    const std::string file = HostFile(volume);
    int status = 0;
    std::string out = fmt_test::Run("fsck.fat -n " + file, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("arning"), std::string::npos) << out;
    out = fmt_test::Run("MTOOLS_SKIP_CHECK=0 mcopy -i " + file +
                            " /etc/hostname ::/HOST.TXT && "
                            "MTOOLS_SKIP_CHECK=0 mdir -i " +
                            file + " ::",
                        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("HOST     TXT"), std::string::npos) << out;
    unlink(file.c_str());
  }
  static std::string root_;
  std::string id_;
};
std::string CobalinkPrepare::root_;

TEST_F(CobalinkPrepare, CdromImageAndThePublicFileSystem) {
  EXPECT_EQ(AR_LoadCdromImage("C:\\x.iso"), 0xEC);  // not opened
  EXPECT_EQ(AR_LoadCdromImageHalf("C:\\x.iso"), 0xE0);
  EXPECT_EQ(AR_LoadCdromImageKeepLoader("C:\\x.iso"), 0xE0);
  struct Case {
    const char* id;
    uint32_t flash;
    const char* type;
  };
  const std::string image = Pattern(150 * 1024 + 100, 1);  // 301 sectors
  PutFile("C:\\disc.iso", image);
  for (const Case c : {Case{"PA12", 32768, "FAT12   "}, Case{"PA16", 131072, "FAT16   "}}) {
    SCOPED_TRACE(c.id);
    Plug(c.id, "--flash " + std::to_string(c.flash));
    EXPECT_EQ(AR_LoadCdromImage("C:\\missing.iso"), 0xE2);
    ASSERT_EQ(AR_LoadCdromImage("C:\\disc.iso"), 0);
    std::string mem = Memory();
    EXPECT_EQ(Le32(mem.data() + kArea + 26), 301u);
    EXPECT_EQ(Le32(mem.data() + kArea + 12), kAfter);
    EXPECT_EQ(Sectors(mem, c.flash - 301, 301).substr(0, image.size()), image);
    const std::string boot = Sectors(mem, kAfter, 1);
    EXPECT_EQ(boot.substr(54, 8), c.type);
    // The file system: the data sectors less the image's size again, less 33.
    const uint32_t n = c.flash - 2 * 301 - kAfter;
    const uint32_t count16 = uint32_t(uint8_t(boot[19])) | uint32_t(uint8_t(boot[20])) << 8;
    EXPECT_EQ(count16 ? count16 : Le32(&boot[32]), n - 33);
    ExpectSoundFat(Sectors(mem, kAfter, n - 33));
    // An image of the size the area has: written, nothing else changes.
    const std::string other = Pattern(image.size(), 7);
    PutFile("C:\\other.iso", other);
    ASSERT_EQ(AR_LoadCdromImage("C:\\other.iso"), 0);
    mem = Memory();
    EXPECT_EQ(Sectors(mem, c.flash - 301, 301).substr(0, other.size()), other);
    EXPECT_EQ(Sectors(mem, kAfter, 1), boot);  // same volume serial: not formatted again
    // The failing step's code.
    struct Fault {
      const char* fault;
      const char* image;
      int code;
    };
    for (const Fault f : {Fault{"check-condition 1", "C:\\disc.iso", 0x75}, Fault{"write-fail 1", "C:\\disc.iso", 0xE4},
                          Fault{"write-fail 1", "C:\\disc.iso", 0xE4}}) {  // the area's size now
      ASSERT_EQ(Tool(std::string("fault ") + c.id + " " + f.fault), "");
      PutFile("C:\\disc.iso", image + "x");  // one sector more: a new layout
      EXPECT_EQ(AR_LoadCdromImage(f.image), f.code) << f.fault;
    }
    PutFile("C:\\disc.iso", image);
    CloseUsbDisk();
    Tool(std::string("unplug ") + c.id);
  }
  id_.clear();
}

TEST_F(CobalinkPrepare, ControllerWithoutImageSupport) {
  Plug("NOIMG", "--no-image 1");
  PutFile("C:\\disc.iso", Pattern(4096, 2));
  for (auto load : {AR_LoadCdromImage, AR_LoadCdromImageHalf, AR_LoadCdromImageKeepLoader})
    EXPECT_EQ(load("C:\\disc.iso"), 0xE1);
  EXPECT_EQ(Le32(Memory().data() + kArea + 26), 128u);
}

// A controller that counts its CD-ROM area in two-sector units: the file
// system then fills the public area whole.
TEST_F(CobalinkPrepare, HalfImageOnTwoSectorUnits) {
  const uint32_t flash = 65536;
  Plug("HALF", "--flash 65536 --cd-unit 2");
  const std::string image = Pattern(100 * 1024 + 1, 3);  // 101 units of 1 KiB
  PutFile("C:\\half.iso", image);
  ASSERT_EQ(AR_LoadCdromImageHalf("C:\\half.iso"), 0);
  const std::string mem = Memory();
  EXPECT_EQ(Le32(mem.data() + kArea + 26), 101u);
  EXPECT_EQ(Sectors(mem, flash - 202, 202).substr(0, image.size()), image);
  const uint32_t n = flash - 202 - kAfter;
  EXPECT_EQ(Sectors(mem, kAfter, 1).substr(54, 8), "FAT16   ");
  ExpectSoundFat(Sectors(mem, kAfter, n));
  // The plain load sends a size in sectors, which this controller takes
  // as units: its area is twice the image.
  ASSERT_EQ(AR_LoadCdromImage("C:\\half.iso"), 0);
  EXPECT_EQ(Le32(Memory().data() + kArea + 26), 201u);
}

// The loader in front of the CD-ROM area is saved, the area laid out anew
// with the loader written back; the image goes to the private area from
// its sector 0, over the key sectors there.
TEST_F(CobalinkPrepare, ImageKeepingTheLoader) {
  const uint32_t flash = 32768;
  Plug("LDR", "--flash 32768 --loader 16");
  std::string mem = Memory();
  const std::string loader = Sectors(mem, flash - 16, 16);
  ASSERT_EQ(loader.substr(0, 12), "ALCOR LOADER");
  ASSERT_EQ(Sectors(mem, kBase, 1).substr(0, 15), "MORVANE_FLSHKEY");
  const std::string image = Pattern(40 * 1024, 4);  // 80 sectors
  PutFile("C:\\app.iso", image);
  ASSERT_EQ(AR_LoadCdromImageKeepLoader("C:\\app.iso"), 0);
  mem = Memory();
  EXPECT_EQ(GetFile("C:\\loader.tmp"), loader);
  EXPECT_EQ(Le32(mem.data() + kArea + 26), 80u);
  EXPECT_EQ(Sectors(mem, flash - 80, 16), loader);
  EXPECT_EQ(Sectors(mem, kBase, 80), image);
  const uint32_t n = flash - 160 - kAfter;
  EXPECT_EQ(Sectors(mem, kAfter, 1).substr(54, 8), "FAT12   ");
  ExpectSoundFat(Sectors(mem, kAfter, n - 33));
  // The codes from the image write on are one higher than the plain load's.
  ASSERT_EQ(Tool("fault LDR write-fail 1"), "");
  PutFile("C:\\app.iso", image + "x");
  EXPECT_EQ(AR_LoadCdromImageKeepLoader("C:\\app.iso"), 0xE4);  // the loader's write back
  CloseUsbDisk();
  Tool("unplug LDR");

  // Without a loader nothing is saved; the image still goes to the private area.
  ASSERT_TRUE(DeleteFileA("C:\\loader.tmp"));
  Plug("NOLDR", "--flash 32768");
  PutFile("C:\\app.iso", image);
  ASSERT_EQ(AR_LoadCdromImageKeepLoader("C:\\app.iso"), 0);
  EXPECT_EQ(GetFileAttributesA("C:\\loader.tmp"), INVALID_FILE_ATTRIBUTES);
  mem = Memory();
  EXPECT_EQ(Sectors(mem, kBase, 80), image);
  EXPECT_EQ(Le32(mem.data() + kArea + 26), 80u);
  ASSERT_EQ(Tool("fault NOLDR write-fail 1"), "");
  PutFile("C:\\app.iso", image + "x");
  EXPECT_EQ(AR_LoadCdromImageKeepLoader("C:\\app.iso"), 0xE5);  // the image write
}

TEST_F(CobalinkPrepare, FilesIntoTheAreasAndBack) {
  EXPECT_FALSE(WriteImageToCdArea("C:\\f.bin"));
  EXPECT_FALSE(WriteFileToPrivateArea("C:\\f.bin"));
  EXPECT_FALSE(SaveAreaToFile(kBase, 1, "C:\\saved.bin"));
  const uint32_t flash = 32768;
  Plug("FILES", "--flash 32768 --cdrom 200");
  const std::string data = Pattern(70000, 5);  // one 128-sector piece and 9 sectors
  std::string padded = data;
  padded.resize(137 * 512, '\0');
  PutFile("C:\\f.bin", data);
  EXPECT_FALSE(WriteImageToCdArea("C:\\none.bin"));
  ASSERT_TRUE(WriteImageToCdArea("C:\\f.bin"));
  ASSERT_TRUE(WriteFileToPrivateArea("C:\\f.bin"));
  const std::string mem = Memory();
  EXPECT_EQ(Sectors(mem, flash - 200, 137), padded);
  EXPECT_EQ(Sectors(mem, kBase, 137), padded);
  // Saved in 128-sector pieces from an address of the flash.
  ASSERT_TRUE(SaveAreaToFile(kBase + 100, 300, "C:\\saved.bin"));
  EXPECT_EQ(GetFile("C:\\saved.bin"), Sectors(mem, kBase + 100, 300));
  EXPECT_FALSE(SaveAreaToFile(kAfter - 10, 20, "C:\\saved.bin"));  // into the public area
  std::string big = Pattern(201 * 512, 6);
  PutFile("C:\\big.bin", big);
  EXPECT_FALSE(WriteImageToCdArea("C:\\big.bin"));  // more than the area holds
}

// Two public areas, each behind its own partition table.
TEST_F(CobalinkPrepare, LayoutOfTwoPublicAreas) {
  const uint32_t flash = 131072, first = 40000, second = flash - 128 - kAfter - first;
  Plug("TWO", "--flash 131072");
  ASSERT_TRUE(AR_SetAreaLayout(128, first, second, kBase, 20480));
  const std::string mem = Memory();
  EXPECT_EQ(Le32(mem.data() + kArea + 26), 128u);
  EXPECT_EQ(Le32(mem.data() + kArea + 12), kAfter);
  struct Area {
    uint32_t at, size;
    int type;
  };
  for (const Area a : {Area{kAfter, first, 0x04}, Area{kAfter + first, second, 0x06}}) {
    SCOPED_TRACE(a.size);
    const std::string file = HostFile(Sectors(mem, a.at, a.size));
    int status = 0;
    const std::string out = fmt_test::Run("sfdisk -d " + file, &status);
    EXPECT_EQ(status, 0) << out;
    std::string squeezed;
    for (size_t i = 0; i < out.size(); ++i)
      if (!(out[i] == ' ' && i > 0 && (out[i - 1] == ' ' || out[i - 1] == '='))) squeezed += out[i];
    char expect[128];
    std::snprintf(expect, sizeof expect, "start=64, size=%u, type=%x\n", a.size - 64, a.type);
    EXPECT_NE(squeezed.find(expect), std::string::npos) << expect << " in\n" << out;
    const std::string listing = fmt_test::Run("MTOOLS_SKIP_CHECK=0 mdir -i " + file + "@@32768 ::", &status);
    EXPECT_EQ(status, 0) << listing;
    unlink(file.c_str());
    ExpectSoundFat(Sectors(mem, a.at + 64, a.size - 64));
  }
}

// The smaller page operations: the third descriptor, the identifier, the
// password and mode blocks, each read back from the drive's memory.
TEST_F(CobalinkPrepare, PageOperations) {
  EXPECT_EQ(AR_SetMode9B(TRUE), 0xE0);  // not opened
  EXPECT_EQ(AR_SetDeviceId(1), 0xE0);
  EXPECT_FALSE(AR_SetMode9BPage(TRUE));
  EXPECT_EQ(AR_SetFlashMode(1), 0u);
  Plug("PAGES", "--flash 32768");
  ASSERT_TRUE(AR_SetDescriptorString("Serial-42"));
  std::string mem = Memory();
  const auto* p = reinterpret_cast<const uint8_t*>(mem.data());
  EXPECT_EQ(p[128], 20);
  EXPECT_EQ(p[129], 3);
  std::string text;
  unsigned sum = 0;
  for (int i = 0; i < 9; ++i) text += static_cast<char>(p[130 + 2 * i]);
  for (int i = 128; i < 148; ++i) sum += p[i];
  EXPECT_EQ(text, "Serial-42");
  EXPECT_EQ(p[148], static_cast<uint8_t>(sum));
  char out[64];
  ASSERT_TRUE(AR_GetDescriptorString(out));
  EXPECT_STREQ(out, "Serial-42");
  // The identifier is written to bytes 11..14 and read from 12..15.
  ASSERT_EQ(AR_SetDeviceId(0x11223344), 0);
  mem = Memory();
  EXPECT_EQ(mem.substr(11, 4), std::string("\x22\x11\x44\x33", 4));
  EXPECT_EQ(AR_GetDeviceId(), 0x44110033u | uint32_t(uint8_t(mem[15])) << 8);
  char password[24];
  ASSERT_TRUE(AR_GetPassword(password));
  EXPECT_EQ(password[0], 0);  // none stored
  EXPECT_TRUE(AR_ReadPage83());
  EXPECT_EQ(AR_GetAreaWord(), 0);
  EXPECT_FALSE(AR_IsAreaFlagSet());
  EXPECT_EQ(AR_SetMode9B(TRUE), 0);
  EXPECT_TRUE(AR_SetMode9BPage(FALSE));
  for (int kind : {0, 1, 2, 3}) EXPECT_EQ(AR_SetFlashMode(kind), 0u) << kind;
  ASSERT_EQ(Tool("fault PAGES check-condition 2"), "");
  EXPECT_EQ(AR_SetMode9B(FALSE), 0xE1);
  EXPECT_NE(AR_SetFlashMode(0), 0u);
  // The public area's letter and its size in MiB.
  AREA_RECORD map[4];
  ASSERT_TRUE(AR_GetAreaMap(map));
  ASSERT_NE(map[1].letter, 0);
  double total = 0, free = 0;
  const char drive[] = {static_cast<char>(map[1].letter), ':', 0};
  AR_GetDiskSpace(drive, &total, &free);
  EXPECT_GT(total, 0.0);
  EXPECT_GE(total, free);
  AR_GetDiskSpace("", &total, &free);
  EXPECT_EQ(total, 0.0);
}

}  // namespace
