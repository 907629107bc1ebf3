// A USB flash disk on a booted machine: its public area is a sector image
// formatted FAT when the disk is new, its drive shows the FAT file system
// on those sectors, and the disk's handles read them (and write them once
// the volume is locked and dismounted), checked by fsck.fat and mtools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <windows.h>

#include "vandu/testing/outside_run.h"
#include "vandu/testing/fresh_machine.h"
#include "vandu/testing/machine_tool.h"
#include "vandu/testing/wait.h"
#include "win32/setupapi.h"

namespace {

using fmt_test::Output;
using fmt_test::Shell;

constexpr DWORD kLockVolume = 0x00090018, kDismountVolume = 0x00090020;
constexpr DWORD kGeometry = 0x00070000, kPartitionInfo = 0x00074004, kLengthInfo = 0x0007405C;
// 67,108,864 bytes, which is 131,072 sectors of 512.
constexpr uint64_t kDiskBytes = 64ull << 20;

// The drive letter `vmachine devices` gives the device.
char LetterOf(const std::string& id) {
  const std::string list = Tool("devices");
  // The two spaces after the id keep UD1 from matching a longer id such as UD10.
  size_t at = list.find(id + "  ");
  if (at == std::string::npos) return 0;
  size_t colon = list.find(':', at);
  size_t eol = list.find('\n', at);
  // A colon past the end of the line would belong to another device, so it counts as no letter. On
  // a last line without a newline eol is npos, the largest value, and the test still holds.
  return colon != std::string::npos && colon < eol ? list[colon - 1] : 0;
}

// Without a trailing backslash the name means the volume itself, not its root directory. Sharing
// both ways lets files on the drive be open at the same time. The caller closes the handle.
HANDLE OpenDisk(char letter) {
  const std::string name = std::string("\\\\.\\") + letter + ":";
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// Moves the data in 1 MiB steps, 64 of them for a 64 MiB disk. A read sizes the buffer itself; a
// write passes a full step each time, so data must be a whole number of MiB or the last step would
// run past its end.
bool Transfer(HANDLE h, bool write, std::vector<char>& data) {
  if (!write) data.assign(kDiskBytes, 0);
  constexpr DWORD kChunk = 1 << 20;
  for (uint64_t off = 0; off < data.size(); off += kChunk) {
    // The offset goes with each call, so the handle's own position does not matter. The high half
    // stays 0, which limits this to offsets below 4 GiB.
    OVERLAPPED ov{};
    ov.Offset = DWORD(off);
    DWORD n = 0;
    BOOL ok =
        write ? WriteFile(h, data.data() + off, kChunk, &n, &ov) : ReadFile(h, data.data() + off, kChunk, &n, &ov);
    if (!ok || n != kChunk) return false;
  }
  return true;
}

// A failed ASSERT here leaves only this helper; the calling test goes on and fails later at its
// own checks.
void PutFile(const std::string& path, const std::string& text) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << path;
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(f, text.data(), DWORD(text.size()), &n, nullptr));
  EXPECT_TRUE(FlushFileBuffers(f));
  CloseHandle(f);
}
// Returns at most 256 bytes, enough for the short texts used here. Any failed open gives
// "<missing>", while a failed read leaves n at 0 and gives an empty string.
std::string GetFile(const std::string& path) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "<missing>";
  char buf[256];
  DWORD n = 0;
  ReadFile(f, buf, sizeof buf, &n, nullptr);
  CloseHandle(f);
  return std::string(buf, n);
}
// An error comes back as text, so one string comparison can expect either a file system name or a
// certain failure.
std::string FsName(char letter) {
  char fs[32] = {};
  const std::string root = std::string(1, letter) + ":\\";
  if (!GetVolumeInformationA(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, sizeof fs))
    return "<error " + std::to_string(GetLastError()) + ">";
  return fs;
}

struct Scsi {
  bool ok = false;
  UCHAR status = 0xFF;
  std::vector<UCHAR> data;
};
// The header, sense bytes and data share one buffer that is both input and output. Nothing checks
// the sizes: cdb must fit the header's 16 bytes and length the 512 of data.
Scsi Command(HANDLE h, std::vector<UCHAR> cdb, ULONG length) {
  struct {
    SCSI_PASS_THROUGH spt;
    UCHAR sense[24];
    UCHAR data[512];
  } q{};
  q.spt.Length = sizeof q.spt;
  q.spt.CdbLength = static_cast<UCHAR>(cdb.size());
  q.spt.SenseInfoLength = sizeof q.sense;
  q.spt.DataIn = SCSI_IOCTL_DATA_IN;
  q.spt.DataTransferLength = length;
  q.spt.TimeOutValue = 3;
  // Both offsets count from the start of q, where the header lies.
  q.spt.DataBufferOffset = offsetof(decltype(q), data);
  q.spt.SenseInfoOffset = offsetof(decltype(q), sense);
  std::memcpy(q.spt.Cdb, cdb.data(), cdb.size());
  DWORD got = 0;
  Scsi r;
  r.ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &q, sizeof q, &q, sizeof q, &got, nullptr);
  // Copied even when the call failed, and q began zeroed, so a status of 0 means nothing until ok
  // has been tested.
  r.status = q.spt.ScsiStatus;
  // The driver sets the length to what it really moved, so the size of data shows a short answer.
  r.data.assign(q.data, q.data + q.spt.DataTransferLength);
  return r;
}

class FlashDisk : public ::testing::Test {
 protected:
  // One machine is booted for the whole suite and shared by its tests, so each test unplugs what
  // it plugged in.
  static void SetUpTestSuite() { machine_ = new vandu::test::BootedMachine("vandu-flashdisk"); }
  static void TearDownTestSuite() { delete machine_; }
  void SetUp() override { ASSERT_TRUE(machine_->booted); }
  static vandu::test::BootedMachine* machine_;
};
vandu::test::BootedMachine* FlashDisk::machine_;

TEST_F(FlashDisk, ItsDriveIsTheFatFileSystemOnItsSectors) {
  vandu::test::BootedMachine& machine = *machine_;
  ASSERT_EQ(Tool("plug usbdisk --id UD1"), "UD1");
  const char x = LetterOf("UD1");
  ASSERT_NE(x, 0) << Tool("devices");
  const std::string drive = std::string(1, x) + ":\\";

  // A new disk: an owner-only image that dosfstools takes for FAT.
  const std::string image = machine.root + "/devices/UD1.disk";
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(uint64_t(st.st_size), kDiskBytes);
  // -n makes fsck.fat check without repairing. The command after << runs only when the check
  // fails, to put its output in the message.
  EXPECT_EQ(Shell("fsck.fat -n " + image), 0) << Output("fsck.fat -n " + image + " 2>&1");
  EXPECT_EQ(FsName(x), "FAT");
  EXPECT_EQ(GetDriveTypeA(drive.c_str()), UINT(DRIVE_REMOVABLE));

  PutFile(drive + "HELLO.TXT", "hello from the drive\n");
  HANDLE disk = OpenDisk(x);
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  DWORD got = 0;
  uint8_t answer[32] = {};
  ASSERT_TRUE(DeviceIoControl(disk, kGeometry, nullptr, 0, answer, 24, &got, nullptr));
  uint64_t cylinders;
  uint32_t tracks, sectors, bytes;
  // The fields are copied from their byte offsets: 8 bytes at 0, then 4 each at 12, 16 and 20,
  // ending at the 24 asked for.
  std::memcpy(&cylinders, answer, 8);
  std::memcpy(&tracks, answer + 12, 4);
  std::memcpy(&sectors, answer + 16, 4);
  std::memcpy(&bytes, answer + 20, 4);
  // cylinders is 64 bits wide and comes first, so the whole product is worked out in 64 bits.
  EXPECT_EQ(cylinders * tracks * sectors * bytes, kDiskBytes);
  ASSERT_TRUE(DeviceIoControl(disk, kPartitionInfo, nullptr, 0, answer, 32, &got, nullptr));
  uint64_t start, length;
  std::memcpy(&start, answer, 8);
  std::memcpy(&length, answer + 8, 8);
  EXPECT_EQ(start, 0u) << "no partition table: the partition is the disk";
  EXPECT_EQ(length, kDiskBytes);
  ASSERT_TRUE(DeviceIoControl(disk, kLengthInfo, nullptr, 0, answer, 8, &got, nullptr));
  std::memcpy(&length, answer, 8);
  EXPECT_EQ(length, kDiskBytes);
  Scsi capacity = Command(disk, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
  ASSERT_TRUE(capacity.ok && capacity.status == 0 && capacity.data.size() == 8);
  // The bytes are big-endian: 131,072 sectors numbered from 0 end at 131,071, or 0x0001FFFF.
  EXPECT_EQ(std::vector<UCHAR>(capacity.data.begin(), capacity.data.begin() + 4),
            (std::vector<UCHAR>{0x00, 0x01, 0xFF, 0xFF}));  // last block 131071

  // The sectors are the drive's: no write reaches them while it is mounted,
  // nor a lock while a file is open on it.
  std::vector<char> sector(512, 'Z');
  // The handle was opened with GENERIC_WRITE, so the refusal comes from the mounted volume and not
  // from the access asked for.
  EXPECT_FALSE(WriteFile(disk, sector.data(), 512, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  HANDLE open =
      CreateFileA((drive + "HELLO.TXT").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(open, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeviceIoControl(disk, kLockVolume, nullptr, 0, nullptr, 0, &got, nullptr));
  CloseHandle(open);
  // The same request now succeeds, so the open file was what held it back. The lock belongs to
  // this handle, which must stay open until the sectors are written.
  ASSERT_TRUE(DeviceIoControl(disk, kLockVolume, nullptr, 0, nullptr, 0, &got, nullptr)) << GetLastError();
  ASSERT_TRUE(DeviceIoControl(disk, kDismountVolume, nullptr, 0, nullptr, 0, &got, nullptr)) << GetLastError();
  EXPECT_EQ(FsName(x), "<error 1005>");  // raw while dismounted: ERROR_UNRECOGNIZED_VOLUME

  // Read through the disk, the file the drive wrote is in its sectors.
  std::vector<char> bytesRead;
  ASSERT_TRUE(Transfer(disk, false, bytesRead));
  const std::string dump = machine.root + "/dump.img";
  // The temporary stream closes at the end of the statement, so fsck.fat and mtype find the
  // complete dump.
  std::ofstream(dump, std::ios::binary).write(bytesRead.data(), long(bytesRead.size()));
  EXPECT_EQ(Shell("fsck.fat -n " + dump), 0) << Output("fsck.fat -n " + dump + " 2>&1");
  EXPECT_EQ(Output("mtype -i " + dump + " ::HELLO.TXT"), "hello from the drive\n");
  // Asks for one block at address 0, which must match the first 512 bytes that ReadFile gave.
  Scsi first = Command(disk, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
  ASSERT_TRUE(first.ok && first.status == 0);
  EXPECT_EQ(std::string(first.data.begin(), first.data.end()), std::string(bytesRead.data(), 512));

  // A file put into the sectors shows on the drive once the lock goes.
  const std::string second = machine.root + "/second.txt";
  std::ofstream(second) << "written to the sectors\n";
  ASSERT_EQ(Shell("mcopy -i " + dump + " " + second + " ::SECOND.TXT"), 0);
  std::ifstream in(dump, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. The size has to
  // stay a whole number of MiB for Transfer.
  std::vector<char> changed((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(Transfer(disk, true, changed));
  EXPECT_TRUE(FlushFileBuffers(disk));
  // Closing the handle gives up the lock; the drive may take a moment to return, hence the wait.
  CloseHandle(disk);
  EXPECT_TRUE(vandu::test::WaitUntil([&] { return FsName(x) == "FAT"; })) << "mounted again when the lock goes";
  EXPECT_EQ(GetFile(drive + "SECOND.TXT"), "written to the sectors\n");
  EXPECT_EQ(GetFile(drive + "HELLO.TXT"), "hello from the drive\n");

  // Pulled out and put back, the disk keeps what it holds.
  ASSERT_EQ(Tool("unplug UD1"), "");
  EXPECT_EQ(GetFile(drive + "SECOND.TXT"), "<missing>");
  ASSERT_EQ(Tool("plug UD1"), "UD1");
  // The letter is looked up again, because the disk need not get the same one back.
  EXPECT_EQ(GetFile(std::string(1, LetterOf("UD1")) + ":\\SECOND.TXT"), "written to the sectors\n");
  ASSERT_EQ(Tool("unplug UD1"), "");
  EXPECT_EQ(Shell("fsck.fat -n " + image), 0) << "a clean file system after the drive went";
}

// The flash keys' disks are FAT drives too: Alcor's public area inside its
// flash (between the private and the CD-ROM areas, read with READ(10)), the
// others' a disk image of their own beside their memory.
TEST_F(FlashDisk, EveryFlashKeyHasAFatDriveOnItsSectors) {
  struct Case {
    const char* plug;
    const char* id;
    // Length the disk must report. For Alcor it is 24576 - 21504 - 128 = 2944 sectors, or
    // 1,507,328 bytes.
    uint64_t bytes;
    bool readsItsDisk;  // READ(10) reaches the disk (ChipsBank's reads its current area)
  } cases[] = {
      {"alcor --id AL1", "AL1", (24576ull - 21504 - 128) * 512, true},
      {"chipsbank --id CB1", "CB1", kDiskBytes, false},
      {"ramkey --password pw --id RK1", "RK1", kDiskBytes, true},
  };
  // Each key is unplugged before the next is plugged in. A failed ASSERT ends the loop, leaving
  // that key in and later ones untried.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(Tool(std::string("plug ") + c.plug), c.id);
    const char x = LetterOf(c.id);
    ASSERT_NE(x, 0);
    EXPECT_EQ(FsName(x), "FAT");
    const std::string file = std::string(1, x) + ":\\KEY.TXT";
    PutFile(file, std::string("on ") + c.id + "\n");
    EXPECT_EQ(GetFile(file), std::string("on ") + c.id + "\n");
    HANDLE disk = OpenDisk(x);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    uint8_t answer[8];
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(disk, kLengthInfo, nullptr, 0, answer, 8, &got, nullptr));
    uint64_t length;
    std::memcpy(&length, answer, 8);
    EXPECT_EQ(length, c.bytes);
    std::vector<char> boot(512);
    // Reading needs no lock or dismount, unlike writing. A fresh handle starts at offset 0, so
    // this is the boot sector.
    ASSERT_TRUE(ReadFile(disk, boot.data(), 512, &got, nullptr));
    // The boot sector's closing signature. The casts matter where char is signed: 0xAA is then
    // negative in the buffer and would not equal the plain int.
    EXPECT_EQ(boot[510], char(0x55));
    EXPECT_EQ(boot[511], char(0xAA));
    if (c.readsItsDisk) {
      // The SCSI path and ReadFile must show the same first sector.
      Scsi first = Command(disk, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512);
      ASSERT_TRUE(first.ok && first.status == 0);
      EXPECT_EQ(std::string(first.data.begin(), first.data.end()), std::string(boot.data(), 512));
    }
    CloseHandle(disk);
    ASSERT_EQ(Tool(std::string("unplug ") + c.id), "");
  }
}

}  // namespace
