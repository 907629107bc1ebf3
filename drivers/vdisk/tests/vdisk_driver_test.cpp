// VexDisk in-process: mounts of small images, sector I/O through the sector
// encryption, lists, disk requests, the password cache and bad input.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win32/files.h"
#include "win32/hostfile.h"
#include "win32/machine.h"
// after the user-mode headers, whose definitions it shares
#include "VDiskControl.h"
#include "VolumeHeader.h"
#include "crypto/rand_pool.h"
#include "crypto/sector.h"
#include "nt/iomgr.h"
#include "vdisk_env.h"
#include "vdisk_disk.h"

using namespace vandu::nt;

// Runs the virtual-disk driver inside the test process on image files and compares what a volume
// handle reads, what the image holds, and what the sector layer produces when called directly.
// MakeImage builds an image under g_root, Record and Mount attach it, OpenVolume gives a handle
// for Read and Write, and Unmount detaches it once the handle is closed. An ordinary volume's data
// starts at byte 1536, so its sector n is enciphered as absolute sector 3 + n. The tests share one
// driver, so TearDown leaves it without mounts or cached passwords.
extern char** environ;

namespace {

std::string g_root;

// The environment has to be registered before the tests start, which this initializer does while
// the program loads. GoogleTest takes ownership of it, so it is not deleted here.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new VdiskEnv(&g_root));

// Drive numbers count from A = 0, so 4 is E and its bit in a drive mask is 1 << 4, or 16.
constexpr int kDriveE = 4;

// An image as the service makes it: header, key block, a zero sector, then
// the data sectors encrypted with their absolute sector numbers.
struct Image {
  std::string host;            // host path
  std::u16string windows;      // C:\Vandu\NAME
  std::vector<uint8_t> plain;  // data area plaintext
};

// Builds the file in memory and writes it whole, replacing an image of the same name. The returned
// plain is what a mounted volume must read back. When plain is passed it must hold at least
// dataBytes bytes, and dataBytes must be a multiple of 512, because only whole sectors are
// enciphered.
Image MakeImage(const std::string& name, size_t dataBytes, int32_t set = 1, int32_t prf = PRF_HMAC_SHA1,
                const char* password = "Kq7mZr2x", const std::vector<uint8_t>* plain = nullptr) {
  Image im;
  std::filesystem::create_directories(g_root + "/drives/C/Vandu");
  im.host = g_root + "/drives/C/Vandu/" + name;
  im.windows = u"C:\\Vandu\\" + std::u16string(name.begin(), name.end());
  std::vector<uint8_t> file(1536 + dataBytes);
  CRYPTO_CONTEXT* ctx = nullptr;
  EXPECT_EQ(create_volume_header(file.data(), set, password, nullptr, prf, nullptr, 0, &ctx, 0), 0);
  im.plain.resize(dataBytes);
  // i * 131 alone repeats every 256 bytes and would make all sectors alike. Adding i / 512 shifts
  // a sector's bytes by its number, so a neighbour read by mistake shows: byte 0 is 0x5A and byte
  // 512 is 0x5B.
  for (size_t i = 0; i < dataBytes; ++i) im.plain[i] = static_cast<uint8_t>((i * 131 + i / 512) ^ 0x5A);
  if (plain) im.plain = *plain;
  std::memcpy(file.data() + 1536, im.plain.data(), dataBytes);
  // 1536 bytes are three sectors, so the first data sector has absolute number 3.
  encrypt_sectors(file.data() + 1536, 3, dataBytes / 512, ctx->key_schedules, ctx->iv_seed, set);
  crypto_context_free(ctx);
  std::ofstream(im.host, std::ios::binary).write(reinterpret_cast<char*>(file.data()), long(file.size()));
  return im;
}

std::vector<uint8_t> ReadHost(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

class VexDisk : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OpenFile(u"\\??\\VexDisk", 0, 0, &control_), STATUS_SUCCESS); }
  void TearDown() override {
    // The order matters: open handles go first, then the forced unmount of all drives, and the
    // control handle last because the two requests before it go through it. The cache needs its
    // own request, as unmounting does not empty it.
    for (PFILE_OBJECT f : open_) CloseFile(f);
    VDISK_UNMOUNT_RECORD u{0, 1, 0};
    Ioctl(control_, VDISK_UNMOUNT_ALL, &u, sizeof u, &u, sizeof u);
    Ioctl(control_, VDISK_WIPE_CACHE, nullptr, 0, nullptr, 0);
    CloseFile(control_);
  }

  static NTSTATUS Ioctl(PFILE_OBJECT f, ULONG code, const void* in, ULONG inLen, void* out, ULONG outLen,
                        ULONG_PTR* info = nullptr) {
    IoRequest q;
    q.code = code;
    q.input = in;
    q.inputLength = inLen;
    q.outputLength = outLen;
    ULONG_PTR got = 0;
    NTSTATUS s = SubmitAndWait(f, q, out, &got);
    if (info) *info = got;
    return s;
  }

  // The record starts as zeros, so a shorter path or password ends in a NUL. A path of
  // VDISK_MAX_PATH units is copied without one, which a case of the bad mounts uses. nPasswordLen
  // is the full length of the password even where strncpy had to cut it.
  static VDISK_MOUNT_RECORD Record(const std::u16string& path, int drive = kDriveE, const char* password = "Kq7mZr2x") {
    VDISK_MOUNT_RECORD r{};
    std::memcpy(r.wszVolume, path.data(), std::min<size_t>(path.size(), VDISK_MAX_PATH) * 2);
    std::strncpy(r.szPassword, password, VDISK_MAX_PASSWORD);
    r.nPasswordLen = int32_t(strlen(password));
    r.nDosDriveNo = drive;
    r.bExclusiveAccess = 1;
    r.bMountManager = 1;
    r.nReservedSize = 1024;
    return r;
  }

  // Two answers come back: the status says whether the request was carried out, and nResult in the
  // same record says how the mount ended. A wrong password gives STATUS_SUCCESS with nResult 3, so
  // callers check both.
  NTSTATUS Mount(VDISK_MOUNT_RECORD& r) { return Ioctl(control_, VDISK_MOUNT, &r, sizeof r, &r, sizeof r); }

  VDISK_DRIVE_LIST List() {
    VDISK_DRIVE_LIST l{};
    EXPECT_EQ(Ioctl(control_, VDISK_MOUNT_LIST, nullptr, 0, &l, sizeof l), STATUS_SUCCESS);
    return l;
  }

  // A handle just closed may hold the volume for a moment (its close
  // follows its last completion): busy answers are retried briefly.
  int Unmount(int drive, int force = 0, bool retryBusy = true) {
    // The return code starts at -1, so a record that comes back unanswered cannot pass for 0,
    // success.
    VDISK_UNMOUNT_RECORD u{drive, force, -1};
    // 100 tries with 10 ms between them pause for about a second in all. Tests that hold a volume
    // on purpose pass retryBusy as false and get the busy answer at once.
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(Ioctl(control_, VDISK_UNMOUNT, &u, sizeof u, &u, sizeof u), STATUS_SUCCESS);
      if (u.nReturnCode != VDISK_ERR_FILES_OPEN || !retryBusy) break;
      usleep(10000);
    }
    return u.nReturnCode;
  }

  PFILE_OBJECT OpenVolume(char letter = 'E') {
    PFILE_OBJECT f = nullptr;
    std::u16string path = u"\\??\\";
    path += char16_t(letter);
    path += u':';
    EXPECT_EQ(OpenFile(path, GENERIC_READ | GENERIC_WRITE, 3, &f), STATUS_SUCCESS);
    if (f) open_.push_back(f);
    return f;
  }
  void Close(PFILE_OBJECT f) {
    std::erase(open_, f);
    CloseFile(f);
  }

  // outputLength is the number of bytes to read; offset counts from the start of the volume's
  // data, not of the image file.
  static NTSTATUS Read(PFILE_OBJECT f, LONGLONG offset, ULONG length, void* out, ULONG_PTR* got = nullptr) {
    IoRequest q;
    q.major = IRP_MJ_READ;
    q.offset = offset;
    q.outputLength = length;
    return SubmitAndWait(f, q, out, got);
  }
  static NTSTATUS Write(PFILE_OBJECT f, LONGLONG offset, const void* data, ULONG length) {
    IoRequest q;
    q.major = IRP_MJ_WRITE;
    q.offset = offset;
    q.input = data;
    q.inputLength = length;
    return SubmitAndWait(f, q, nullptr, nullptr);
  }

  PFILE_OBJECT control_ = nullptr;
  std::vector<PFILE_OBJECT> open_;
};

TEST_F(VexDisk, MountedVolumeReadsPlaintextWritesCiphertextAndUnmounts) {
  Image im = MakeImage("IMAGE1", 64 * 1024);
  struct stat before;
  ASSERT_EQ(stat(im.host.c_str(), &before), 0);
  VDISK_MOUNT_RECORD r = Record(im.windows);
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  ASSERT_EQ(r.nResult, 0);
  for (char c : r.szPassword) ASSERT_EQ(c, 0) << "the password does not come back";

  VDISK_DRIVE_LIST l = List();
  EXPECT_EQ(l.ulMountedDrives, 1u << kDriveE);
  EXPECT_EQ(std::u16string(l.wszVolume[kDriveE]), u"\\??\\C:\\Vandu\\IMAGE1");
  EXPECT_EQ(uint64_t(l.diskLength[kDriveE]), 64u * 1024);
  EXPECT_EQ(l.cipherSet[kDriveE], 1);
  EXPECT_TRUE(GetLogicalDrives() & (1u << kDriveE)) << "the drive letter is a drive of the machine";

  PFILE_OBJECT v = OpenVolume();
  std::vector<uint8_t> got(64 * 1024);
  ASSERT_EQ(Read(v, 0, ULONG(got.size()), got.data()), STATUS_SUCCESS);
  EXPECT_EQ(got, im.plain);

  // A write lands encrypted with the absolute sector number (3 + n).
  std::vector<uint8_t> data(1024, 0xC3);
  // Offset 2048 is volume sector 4, so the two sectors land at byte 3584 of the image as absolute
  // sectors 7 and 8.
  ASSERT_EQ(Write(v, 2048, data.data(), 1024), STATUS_SUCCESS);
  ASSERT_EQ(Read(v, 2048, 1024, got.data()), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(got.data(), data.data(), 1024), 0);
  Close(v);
  EXPECT_EQ(Unmount(kDriveE), 0);
  EXPECT_EQ(List().ulMountedDrives, 0u);
  EXPECT_FALSE(GetLogicalDrives() & (1u << kDriveE));

  std::vector<uint8_t> file = ReadHost(im.host);
  ASSERT_EQ(file.size(), 1536u + 64 * 1024);
  // The stored bytes must differ from what was written, and give it back only after deciphering
  // with the right sector numbers.
  EXPECT_NE(std::memcmp(file.data() + 1536 + 2048, data.data(), 1024), 0);
  CRYPTO_CONTEXT* ctx = nullptr;
  ASSERT_EQ(read_volume_header(file.data(), nullptr, "Kq7mZr2x", &ctx), 0);
  decrypt_sectors(file.data() + 1536 + 2048, 3 + 4, 2, ctx->key_schedules, ctx->iv_seed, 1);
  crypto_context_free(ctx);
  EXPECT_EQ(std::memcmp(file.data() + 1536 + 2048, data.data(), 1024), 0);

  struct stat after;
  ASSERT_EQ(stat(im.host.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the image gets its times back";
  // Windows file times count in steps of 100 ns, so finer digits are lost and are left out of the
  // comparison.
  EXPECT_EQ(after.st_mtim.tv_nsec / 100, before.st_mtim.tv_nsec / 100);
}

TEST_F(VexDisk, SparseImageOfThreeTebibytesIsServedToItsLastSector) {
  Image im = MakeImage("HUGE", 20 * 1024);
  // 3 TiB is 6,442,450,944 sectors, more than 32 bits can count, so a sector number or offset cut
  // to 32 bits would reach the wrong place.
  const uint64_t size = 3ull << 40;
  // Growing the file leaves a hole, so it takes almost no disk space, and the header at the front
  // still opens the larger image.
  std::filesystem::resize_file(im.host, size);
  VDISK_MOUNT_RECORD r = Record(im.windows);
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  ASSERT_EQ(r.nResult, 0);
  EXPECT_EQ(uint64_t(List().diskLength[kDriveE]), size - 1536);
  PFILE_OBJECT v = OpenVolume();
  std::vector<uint8_t> data(512, 0xE7), got(512);
  ASSERT_EQ(Write(v, LONGLONG(size - 1536 - 512), data.data(), 512), STATUS_SUCCESS);
  ASSERT_EQ(Read(v, LONGLONG(size - 1536 - 512), 512, got.data()), STATUS_SUCCESS);
  EXPECT_EQ(got, data);
  ASSERT_EQ(Read(v, 0, 512, got.data()), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(got.data(), im.plain.data(), 512), 0);
  Close(v);
  ASSERT_EQ(Unmount(kDriveE), 0);
  std::filesystem::remove(im.host);
}

TEST_F(VexDisk, BadMountsGiveClearErrorsAndLeaveNothingBehind) {
  Image good = MakeImage("GOOD", 64 * 1024);
  // 19,456 is the smallest image the driver takes; without the first 1536 bytes that leaves 17,920
  // bytes, or 35 sectors, of data.
  Image smallest = MakeImage("SMALLEST", 19456 - 1536);
  std::ofstream(g_root + "/drives/C/Vandu/SHORT", std::ios::binary) << std::string(19455, 'x');
  std::ofstream(g_root + "/drives/C/Vandu/GARBAGE", std::ios::binary) << std::string(65536, 'g');
  {  // a good header cut short of the minimum size
    auto bytes = ReadHost(good.host);
    std::ofstream(g_root + "/drives/C/Vandu/CUT", std::ios::binary).write(reinterpret_cast<char*>(bytes.data()), 19455);
  }
  std::u16string longPath = u"C:\\Vandu\\" + std::u16string(250, u'a');
  struct Case {
    const char* name;
    std::u16string path;
    int drive;
    const char* password;
    NTSTATUS status;
    int result;
  } cases[] = {
      {"wrong password", good.windows, kDriveE, "Kq7mZr2X", STATUS_SUCCESS, 3},
      {"garbage image", u"C:\\Vandu\\GARBAGE", kDriveE, "Kq7mZr2x", STATUS_SUCCESS, 3},
      {"below the minimum size", u"C:\\Vandu\\SHORT", kDriveE, "Kq7mZr2x", STATUS_SUCCESS, 8},
      {"truncated image", u"C:\\Vandu\\CUT", kDriveE, "Kq7mZr2x", STATUS_SUCCESS, 8},
      {"missing image", u"C:\\Vandu\\NONE", kDriveE, "Kq7mZr2x", STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {"drive 26", good.windows, 26, "Kq7mZr2x", STATUS_INVALID_PARAMETER, 0},
      {"drive -1", good.windows, -1, "Kq7mZr2x", STATUS_INVALID_PARAMETER, 0},
      {"letter in use", good.windows, 2, "Kq7mZr2x", STATUS_OBJECT_NAME_COLLISION, 0},
      {"path over 255 characters", longPath, kDriveE, "Kq7mZr2x", STATUS_OBJECT_NAME_INVALID, 0},
      {"path without its NUL", std::u16string(VDISK_MAX_PATH, u'b'), kDriveE, "Kq7mZr2x", STATUS_UNSUCCESSFUL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VDISK_MOUNT_RECORD r = Record(c.path, c.drive, c.password);
    EXPECT_EQ(Mount(r), c.status);
    // The mount result is compared only where the status is success, since a request that fails
    // gives none.
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(r.nResult, c.result);
    }
    // After each refusal the drive list is empty and C, bit 2, is the only letter of the machine,
    // so a failed mount has left no volume or letter.
    EXPECT_EQ(List().ulMountedDrives, 0u);
    EXPECT_EQ(GetLogicalDrives(), 1u << 2);
  }
  VDISK_MOUNT_RECORD r = Record(smallest.windows);
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  EXPECT_EQ(r.nResult, 0) << "19,456 bytes is enough";
  EXPECT_EQ(uint64_t(List().diskLength[kDriveE]), 19456u - 1536);
  // The same letter again: refused, the first volume stays.
  VDISK_MOUNT_RECORD again = Record(good.windows);
  EXPECT_EQ(Mount(again), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(List().ulMountedDrives, 1u << kDriveE);
  EXPECT_EQ(Unmount(kDriveE), 0);
  EXPECT_EQ(Unmount(kDriveE), VDISK_ERR_NOT_MOUNTED);
}

// A hidden header's volume size is checked against the host without
// wrapping: sizes past the host, up to 2^64 - 1, are refused like a size
// that is one sector too many or that puts the volume off a sector boundary.
TEST_F(VexDisk, HiddenVolumeSizesThatDoNotFitAreRefused) {
  Image im = MakeImage("HIDDEN", 64 * 1024);
  // The image is 67,072 bytes and the hidden header starts 2560 before its end (1024 reserved and
  // 1536 more). A hidden volume of H bytes ends where that header starts and may not begin before
  // byte 1536, so the largest that fits is 67,072 - 1536 - 2560 = 62,976.
  const uint64_t size = 1536 + 64 * 1024, reserved = 1024, t = reserved + 1536, fits = size - (reserved + 512) - t;
  struct Case {
    uint64_t hidden;
    int result;
  } cases[] = {
      {0, 8},          {fits + 512, 8}, {size, 8}, {UINT64_MAX - 3583, 8},  // front + T + H wraps to 512
      {UINT64_MAX, 8}, {fits - 100, 8},                                     // starts off a sector
      {fits, 0},       {32768, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hidden);
    // Each round puts a new hidden header over the last one. The front header stays as made, and
    // its password is another, so Hidden12 can only open the one near the end.
    auto bytes = ReadHost(im.host);
    CRYPTO_CONTEXT* ctx = nullptr;
    ASSERT_EQ(create_volume_header(bytes.data() + size - t, 1, "Hidden12", nullptr, PRF_HMAC_SHA1, nullptr, 0, &ctx,
                                   c.hidden),
              0);
    crypto_context_free(ctx);
    std::ofstream(im.host, std::ios::binary).write(reinterpret_cast<char*>(bytes.data()), long(bytes.size()));
    VDISK_MOUNT_RECORD r = Record(im.windows, kDriveE, "Hidden12");
    ASSERT_EQ(Mount(r), STATUS_SUCCESS);
    EXPECT_EQ(r.nResult, c.result);
    if (c.result == 0) {
      EXPECT_EQ(uint64_t(List().diskLength[kDriveE]), c.hidden);
      PFILE_OBJECT v = OpenVolume();
      std::vector<uint8_t> last(512);
      ULONG_PTR got = 0;
      // The volume must serve its last sector and refuse the one after it, so its length is the
      // hidden size and not the host's.
      EXPECT_EQ(Read(v, LONGLONG(c.hidden - 512), 512, last.data(), &got), STATUS_SUCCESS);
      EXPECT_EQ(got, 512u);
      EXPECT_EQ(Read(v, LONGLONG(c.hidden), 512, last.data()), STATUS_INVALID_PARAMETER);
      Close(v);
      EXPECT_EQ(Unmount(kDriveE), 0);
    } else {
      EXPECT_EQ(List().ulMountedDrives, 0u);
    }
  }
}

TEST_F(VexDisk, ShortBuffersAndUnknownCodesAreRefused) {
  uint32_t version = 0;
  EXPECT_EQ(Ioctl(control_, VDISK_DRIVER_VERSION, nullptr, 0, &version, 3), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(Ioctl(control_, VDISK_DRIVER_VERSION, nullptr, 0, &version, 4), STATUS_SUCCESS);
  EXPECT_EQ(version, 794u);
  std::vector<uint8_t> big(sizeof(VDISK_DRIVE_LIST_EX), 0xEE);
  ULONG_PTR info = 0;
  // These sizes fall short of what the requests need. The lists show the edge: 3747 is refused and
  // 3748 accepted below, 16,023 refused and 16,024 accepted.
  for (auto [code, size] : {std::pair{VDISK_MOUNT, 624},
                            {VDISK_UNMOUNT, 11},
                            {VDISK_MOUNT_LIST, 3747},
                            {MOUNT_LIST_MORVANE, 16023},
                            {VDISK_VOLUME_PROPERTIES, 175},
                            {VDISK_RESOLVE_LINK, 1039}}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Ioctl(control_, code, big.data(), size, big.data(), size, &info), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(info, 0u);
  }
  EXPECT_EQ(Ioctl(control_, VDISK_MOUNT_LIST, nullptr, 0, big.data(), 3748, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 3748u);
  EXPECT_EQ(Ioctl(control_, MOUNT_LIST_MORVANE, nullptr, 0, big.data(), 16024, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 16024u);
  // The list starts with two 32-bit masks, read here as one 64-bit number; zero means no drive in
  // either.
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(big.data()), 0u) << "both masks clear";
  EXPECT_EQ(Ioctl(control_, 0x72040, nullptr, 0, nullptr, 0), STATUS_DRIVER_INTERNAL_ERROR);
  EXPECT_EQ(Ioctl(control_, 0x72100, nullptr, 0, nullptr, 0), STATUS_INVALID_PARAMETER);
  VDISK_VOLUME_PROPERTIES_RECORD p{};
  p.driveNo = 7;
  EXPECT_EQ(Ioctl(control_, VDISK_VOLUME_PROPERTIES, &p, sizeof p, &p, sizeof p), STATUS_INVALID_PARAMETER);
}

// A box on a device's sectors: here the sectors of another open box's volume.
TEST_F(VexDisk, ABoxOnADeviceMountsThroughTheDevice) {
  Image inner = MakeImage("INNER", 32 * 1024, 4, PRF_HMAC_SHA1, "innerKey");
  const std::vector<uint8_t> innerImage = ReadHost(inner.host);
  ASSERT_EQ(innerImage.size() % 512, 0u);
  // The outer volume's plaintext is the whole inner image, header included, so byte x of the inner
  // file is byte x of drive E.
  Image outer = MakeImage("OUTER", innerImage.size(), 1, PRF_HMAC_SHA1, "Kq7mZr2x", &innerImage);
  VDISK_MOUNT_RECORD e = Record(outer.windows);
  ASSERT_EQ(Mount(e), STATUS_SUCCESS);
  ASSERT_EQ(e.nResult, 0);

  struct Case {
    std::u16string path;
    const char* password;
    NTSTATUS status;
    int result;
  } refused[] = {
      {u"\\Device\\NoSuchDisk", "innerKey", STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {u"\\Device\\Floppy0", "innerKey", STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {u"\\Device\\VexDiskVolumeE", "wrongKey", STATUS_SUCCESS, VDISK_ERR_PASSWORD},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    VDISK_MOUNT_RECORD f = Record(c.path, kDriveE + 1, c.password);
    EXPECT_EQ(Mount(f), c.status);
    EXPECT_EQ(f.nResult, c.result);
    EXPECT_EQ(List().ulMountedDrives, 1u << kDriveE) << "nothing is left behind";
  }

  VDISK_MOUNT_RECORD f = Record(u"\\Device\\VexDiskVolumeE", kDriveE + 1, "innerKey");
  ASSERT_EQ(Mount(f), STATUS_SUCCESS);
  ASSERT_EQ(f.nResult, 0);
  VDISK_DRIVE_LIST list = List();
  EXPECT_EQ(list.ulMountedDrives, (1u << kDriveE) | (1u << (kDriveE + 1)));
  EXPECT_EQ(std::u16string(list.wszVolume[kDriveE + 1]), u"\\Device\\VexDiskVolumeE") << "shown as it stands";
  EXPECT_EQ(uint64_t{list.diskLength[kDriveE + 1]}, 32u * 1024);
  EXPECT_EQ(list.cipherSet[kDriveE + 1], 4);

  PFILE_OBJECT v = OpenVolume('F');
  std::vector<uint8_t> got(32 * 1024);
  ASSERT_EQ(Read(v, 0, ULONG(got.size()), got.data()), STATUS_SUCCESS);
  EXPECT_EQ(got, inner.plain) << "the inner box's plaintext through two ciphers";
  std::vector<uint8_t> sector(512, 0xA5);
  // Inner offset 4096 lies at 1536 + 4096 = 5632 in the inner image, which is the same offset on
  // drive E and 7168 in the outer image file.
  ASSERT_EQ(Write(v, 4096, sector.data(), 512), STATUS_SUCCESS);
  std::vector<uint8_t> back(512);
  ASSERT_EQ(Read(v, 4096, 512, back.data()), STATUS_SUCCESS);
  EXPECT_EQ(back, sector);
  Close(v);

  // The outer volume holds the sector enciphered under the inner box's keys.
  PFILE_OBJECT ev = OpenVolume('E');
  ASSERT_EQ(Read(ev, 1536 + 4096, 512, back.data()), STATUS_SUCCESS);
  EXPECT_NE(back, sector);
  Close(ev);
  // Asked without retries, because F keeps E's device in use for as long as it is mounted. F has
  // to go first, then E.
  EXPECT_EQ(Unmount(kDriveE, 0, false), VDISK_ERR_FILES_OPEN) << "the box on it holds the device";
  EXPECT_EQ(Unmount(kDriveE + 1), 0);
  EXPECT_EQ(Unmount(kDriveE), 0);
}

TEST_F(VexDisk, ResolvesSymbolicLinksToTheirTargets) {
  Image im = MakeImage("LINKS", 20 * 1024);
  VDISK_MOUNT_RECORD m = Record(im.windows);
  ASSERT_EQ(Mount(m), STATUS_SUCCESS);
  ASSERT_EQ(m.nResult, 0);
  struct Case {
    std::u16string link;
    NTSTATUS status;
    std::u16string target;
  } cases[] = {
      {u"\\DosDevices\\VexDisk", STATUS_SUCCESS, u"\\Device\\VexDisk"},
      {u"\\??\\VexDisk", STATUS_SUCCESS, u"\\Device\\VexDisk"},
      {u"\\??\\vexdisk", STATUS_SUCCESS, u"\\Device\\VexDisk"},
      {u"\\DosDevices\\E:", STATUS_SUCCESS, u"\\Device\\VexDiskVolumeE"},
      {u"\\??\\NoSuchLink", STATUS_OBJECT_NAME_NOT_FOUND, u""},
      {u"\\Device\\VexDisk", STATUS_OBJECT_NAME_NOT_FOUND, u""},  // a device, not a link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.link.begin(), c.link.end()));
    VDISK_LINK_RECORD r;
    // Filled with 0xEE first, so target bytes the driver leaves unwritten show up in the check
    // that the rest is zero. The link field is then cleared to give the name its NUL.
    std::memset(&r, 0xEE, sizeof r);
    std::memset(r.wszLink, 0, sizeof r.wszLink);
    std::memcpy(r.wszLink, c.link.data(), c.link.size() * 2);
    ULONG_PTR info = 0;
    EXPECT_EQ(Ioctl(control_, VDISK_RESOLVE_LINK, &r, sizeof r, &r, sizeof r, &info), c.status);
    if (c.status != STATUS_SUCCESS) continue;
    EXPECT_EQ(info, sizeof r);
    EXPECT_EQ(std::u16string(r.wszTarget), c.target);
    for (size_t i = c.target.size(); i < VDISK_MAX_PATH; ++i) ASSERT_EQ(r.wszTarget[i], 0) << "the rest is zeroed";
  }
  VDISK_LINK_RECORD open;
  for (auto& ch : open.wszLink) ch = u'A';  // no NUL within the field
  EXPECT_EQ(Ioctl(control_, VDISK_RESOLVE_LINK, &open, sizeof open, &open, sizeof open), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(Unmount(kDriveE), 0);
}

TEST_F(VexDisk, VolumeRequestsCheckBoundsAndAnswerDiskQueries) {
  Image im = MakeImage("DISK", 32 * 1024);
  VDISK_MOUNT_RECORD r = Record(im.windows);
  r.bMountRemovable = 1;
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  PFILE_OBJECT v = OpenVolume();
  std::vector<uint8_t> buf(64 * 1024);
  // The volume is 32,768 bytes. The ranges are, in turn, empty, not whole sectors, off a sector
  // boundary, running one sector past the end, before the start, and starting at the end.
  struct Io {
    LONGLONG offset;
    ULONG length;
  } bad[] = {{0, 0}, {0, 511}, {1, 512}, {32 * 1024 - 512, 1024}, {-512, 512}, {32 * 1024, 512}};
  for (const Io& io : bad) {
    SCOPED_TRACE(testing::Message() << io.offset << "+" << io.length);
    EXPECT_EQ(Read(v, io.offset, io.length, buf.data()), STATUS_INVALID_PARAMETER);
    if (io.length) {
      EXPECT_EQ(Write(v, io.offset, buf.data(), io.length), STATUS_INVALID_PARAMETER);
    }
  }
  ULONG_PTR info = 0;
  DISK_GEOMETRY g{};
  ASSERT_EQ(Ioctl(v, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &info), STATUS_SUCCESS);
  EXPECT_EQ(g.MediaType, RemovableMedia);
  // Cylinders times 512 gives the whole volume, so 32,768 bytes are reported as 64 cylinders.
  EXPECT_EQ(g.Cylinders.QuadPart * 512, 32 * 1024);
  EXPECT_EQ(g.BytesPerSector, 512u);
  EXPECT_EQ(Ioctl(v, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, 23), STATUS_BUFFER_TOO_SMALL);
  DRIVE_LAYOUT_INFORMATION layout{};
  ASSERT_EQ(Ioctl(v, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, &layout, sizeof layout, &info), STATUS_SUCCESS);
  EXPECT_EQ(layout.PartitionCount, 1u);
  EXPECT_EQ(layout.PartitionEntry[0].StartingOffset.QuadPart, 512);
  EXPECT_EQ(layout.PartitionEntry[0].RecognizedPartition, 1);
  EXPECT_EQ(layout.PartitionEntry[0].PartitionType, 0);
  uint8_t id[16] = {};
  ASSERT_EQ(Ioctl(v, IOCTL_MOUNTDEV_QUERY_UNIQUE_ID, nullptr, 0, id, sizeof id, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 10u);
  // The id starts with its length as a 2-byte number, 8, followed by the 8 characters, so 10 bytes
  // are returned. The drive letter at its end keeps mounted volumes apart.
  EXPECT_EQ(id[0], 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id + 2), 8), "VexDiskE");
  uint64_t length = 0;
  ASSERT_EQ(Ioctl(v, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, 8), STATUS_SUCCESS);
  EXPECT_EQ(length, 32u * 1024);
  EXPECT_EQ(Ioctl(v, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(v, IOCTL_MOUNTDEV_QUERY_DEVICE_NAME, nullptr, 0, buf.data(), 100), STATUS_INVALID_PARAMETER);
  Close(v);
  ASSERT_EQ(Unmount(kDriveE), 0);

  // Read-only: reads work, writes and the writable query are refused.
  r = Record(im.windows);
  r.bMountReadOnly = 1;
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  v = OpenVolume();
  EXPECT_EQ(Read(v, 0, 512, buf.data()), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(buf.data(), im.plain.data(), 512), 0);
  EXPECT_EQ(Write(v, 0, buf.data(), 512), STATUS_MEDIA_WRITE_PROTECTED);
  EXPECT_EQ(Ioctl(v, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0), STATUS_MEDIA_WRITE_PROTECTED);
  ASSERT_EQ(Ioctl(v, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g), STATUS_SUCCESS);
  EXPECT_EQ(g.MediaType, FixedMedia);
}

TEST_F(VexDisk, UnmountWaitsForOpenHandlesUnlessForcedAndWorksThroughTheVolume) {
  Image im = MakeImage("BUSY", 32 * 1024);
  VDISK_MOUNT_RECORD r = Record(im.windows);
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  PFILE_OBJECT v = OpenVolume();
  // No retry: v stays open, so the volume stays busy, and the refusal must leave it mounted.
  EXPECT_EQ(Unmount(kDriveE, 0, false), VDISK_ERR_FILES_OPEN);
  EXPECT_EQ(List().ulMountedDrives, 1u << kDriveE);
  // Sent through the volume's own handle, forced: no wait on its own worker.
  VDISK_UNMOUNT_RECORD u{kDriveE, 1, -1};
  ASSERT_EQ(Ioctl(v, VDISK_UNMOUNT, &u, sizeof u, &u, sizeof u), STATUS_SUCCESS);
  EXPECT_EQ(u.nReturnCode, 0);
  EXPECT_EQ(List().ulMountedDrives, 0u);
  std::vector<uint8_t> buf(512);
  EXPECT_EQ(Read(v, 0, 512, buf.data()), STATUS_IO_DEVICE_ERROR) << "the removed volume's handle fails";
}

// Large requests are enciphered in slices on several threads; the image
// must hold exactly what one pass of the sector layer makes, wherever the
// request starts and however long it is.
TEST_F(VexDisk, LargeRequestsGiveTheBytesOfOneSingleThreadedPass) {
  // The second and third cases start at sectors 7 and 13, and the second runs three sectors over 1
  // MiB, so the slices do not start or end on round offsets.
  struct Case {
    int32_t set;
    ULONG offset, length;
  } cases[] = {{1, 0, 4u << 20}, {1, 7 * 512, (1u << 20) + 3 * 512}, {12, 13 * 512, 600 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "set " << c.set << " at " << c.offset << " length " << c.length);
    Image im = MakeImage("SLICES", 6u << 20, c.set);
    VDISK_MOUNT_RECORD r = Record(im.windows);
    ASSERT_EQ(Mount(r), STATUS_SUCCESS);
    ASSERT_EQ(r.nResult, 0);
    PFILE_OBJECT v = OpenVolume();
    std::vector<uint8_t> data(c.length);
    std::mt19937 rng(c.length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // The copy is kept to show that the driver enciphers in memory of its own and not in the
    // caller's buffer.
    const std::vector<uint8_t> sent = data;
    ASSERT_EQ(Write(v, c.offset, data.data(), c.length), STATUS_SUCCESS);
    EXPECT_EQ(data, sent) << "the caller's buffer is left as it was";
    std::vector<uint8_t> back(c.length);
    ULONG_PTR got = 0;
    ASSERT_EQ(Read(v, c.offset, c.length, back.data(), &got), STATUS_SUCCESS);
    EXPECT_EQ(got, c.length);
    EXPECT_EQ(back, sent);
    Close(v);
    ASSERT_EQ(Unmount(kDriveE), 0);

    std::vector<uint8_t> file = ReadHost(im.host);
    CRYPTO_CONTEXT* ctx = nullptr;
    ASSERT_EQ(read_volume_header(file.data(), nullptr, "Kq7mZr2x", &ctx), 0);
    std::vector<uint8_t> expect = sent;
    // An offset of 7 * 512 is volume sector 7 and absolute sector 10.
    encrypt_sectors(expect.data(), 3 + c.offset / 512, c.length / 512, ctx->key_schedules, ctx->iv_seed, c.set);
    crypto_context_free(ctx);
    EXPECT_EQ(std::memcmp(file.data() + 1536 + c.offset, expect.data(), c.length), 0);
  }
}

// A write whose end the image refuses (here: past the process's file size
// limit, in its last slice) reports the failure, not success; the volume
// goes on serving, and what was written before reads back.
TEST_F(VexDisk, AWriteWhoseEndTheImageRefusesReportsItsFailure) {
  // The large write ends at 1 MiB + 64 KiB of the volume, while the limit falls at 1 MiB, so only
  // its last 64 KiB cannot be stored.
  constexpr ULONG kLength = (1u << 20) + 64 * 1024, kLimitAt = 1u << 20;
  Image im = MakeImage("REFUSED", 2u << 20);
  std::vector<uint8_t> kept(4096, 0x3C), data(kLength, 0x6B), back(4096);
  auto flush = [](PFILE_OBJECT f) {
    IoRequest q;
    q.major = IRP_MJ_FLUSH_BUFFERS;
    return SubmitAndWait(f, q, nullptr, nullptr);
  };
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Past the limit the kernel also sends SIGXFSZ, whose default action ends the process; with it
  // ignored, the write fails with an error instead.
  auto* oldHandler = signal(SIGXFSZ, SIG_IGN);
  VDISK_MOUNT_RECORD r = Record(im.windows);
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  ASSERT_EQ(r.nResult, 0);
  PFILE_OBJECT v = OpenVolume();
  ASSERT_EQ(Write(v, 0, kept.data(), 4096), STATUS_SUCCESS);
  // Flushed before the limit changes, so the kept bytes are in the image whatever happens to the
  // later writes.
  ASSERT_EQ(flush(v), STATUS_SUCCESS);
  rlimit limit = old;
  // Only the soft limit is lowered, because an ordinary process may raise that again but not the
  // hard one. The 1536 bytes in front of the data are added, since the limit counts from the start
  // of the file.
  limit.rlim_cur = 1536 + kLimitAt;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  for (int attempt = 0; attempt < 5; ++attempt)
    EXPECT_NE(Write(v, 8192, data.data(), kLength - 8192), STATUS_SUCCESS) << "attempt " << attempt;
  EXPECT_EQ(Read(v, 0, 4096, back.data()), STATUS_SUCCESS) << "reads go on";
  EXPECT_EQ(back, kept);
  // The limit holds for the whole process, so it and the signal handler are put back for the tests
  // that follow.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(Write(v, 8192, data.data(), kLength - 8192), STATUS_SUCCESS) << "once the image takes it";
  EXPECT_EQ(flush(v), STATUS_SUCCESS);
  Close(v);
  ASSERT_EQ(Unmount(kDriveE), 0);
}

// A large write, cut in slices that several threads encipher and write, on
// an image whose host meets a fault in the middle of it: the request fails
// with the host's error, never succeeds; once the fault is gone the same
// write lands whole, what came before it is kept, and a flush puts it in the
// image as one single-threaded pass would encipher it.
TEST_F(VexDisk, ALargeWriteMeetingAHostFaultFailsWhole) {
  using vandu::hostfile::Fault;
  constexpr ULONG kKept = 64 * 1024, kAt = 2u << 20, kLength = (1u << 20) + 24 * 1024;
  // after moves the fault into the request: with 3, three host operations succeed before one meets
  // it. A short write must be reported as a full disk, like a lack of space.
  struct Case {
    Fault fault;
    uint32_t after;  // host operations let through first
    NTSTATUS want;
  } cases[] = {{Fault::kNoSpace, 0, STATUS_DISK_FULL},    {Fault::kNoSpace, 3, STATUS_DISK_FULL},
               {Fault::kShortWrite, 0, STATUS_DISK_FULL}, {Fault::kShortWrite, 4, STATUS_DISK_FULL},
               {Fault::kIo, 0, STATUS_IO_DEVICE_ERROR},   {Fault::kIo, 5, STATUS_IO_DEVICE_ERROR}};
  std::vector<uint8_t> kept(kKept, 0x3C), data(kLength), back(kLength);
  std::mt19937 rng(21);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  auto flush = [](PFILE_OBJECT f) {
    IoRequest q;
    q.major = IRP_MJ_FLUSH_BUFFERS;
    return SubmitAndWait(f, q, nullptr, nullptr);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << vandu::hostfile::FaultName(c.fault) << " after " << c.after);
    Image im = MakeImage("FAULT", 1u << 20);
    std::filesystem::resize_file(im.host, 1536 + (4u << 20));  // the rest a hole: writes there need space
    VDISK_MOUNT_RECORD r = Record(im.windows);
    ASSERT_EQ(Mount(r), STATUS_SUCCESS);
    ASSERT_EQ(r.nResult, 0);
    PFILE_OBJECT v = OpenVolume();
    ASSERT_EQ(Write(v, 0, kept.data(), kKept), STATUS_SUCCESS);
    ASSERT_EQ(flush(v), STATUS_SUCCESS);
    // Set only now, after the flush, so the fault meets the large write and not the kept data.
    ASSERT_EQ(vandu::hostfile::SetFault(g_root, im.host, c.fault, c.after), 0);
    IoRequest q;
    q.major = IRP_MJ_WRITE;
    q.offset = kAt;
    q.input = data.data();
    q.inputLength = kLength;
    // Starts at 1, so the check for 0 shows that the failed request itself reported no bytes.
    ULONG_PTR got = 1;
    EXPECT_EQ(SubmitAndWait(v, q, nullptr, &got), c.want);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(vandu::hostfile::ClearFaults(g_root), 0);
    EXPECT_EQ(Read(v, 0, kKept, back.data()), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(back.data(), kept.data(), kKept), 0);
    // The same range again: whatever the failed try may have left there has to be overwritten in
    // full.
    ASSERT_EQ(Write(v, kAt, data.data(), kLength), STATUS_SUCCESS);
    ASSERT_EQ(Read(v, kAt, kLength, back.data()), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    ASSERT_EQ(flush(v), STATUS_SUCCESS);
    std::vector<uint8_t> file = ReadHost(im.host);
    CRYPTO_CONTEXT* ctx = nullptr;
    ASSERT_EQ(read_volume_header(file.data(), nullptr, "Kq7mZr2x", &ctx), 0);
    std::vector<uint8_t> expect = data;
    // 2 MiB is volume sector 4096, so the absolute numbers start at 4099.
    encrypt_sectors(expect.data(), 3 + kAt / 512, kLength / 512, ctx->key_schedules, ctx->iv_seed, 1);
    crypto_context_free(ctx);
    EXPECT_EQ(std::memcmp(file.data() + 1536 + kAt, expect.data(), kLength), 0);
    Close(v);
    ASSERT_EQ(Unmount(kDriveE), 0);
  }
}

// A flush right after writes of many sizes finds every one in the image
// file, enciphered as one single-threaded pass would.
TEST_F(VexDisk, AFlushRightAfterWritesFindsThemAllInTheImage) {
  constexpr ULONG kData = 6u << 20;
  Image im = MakeImage("BEHIND", kData);
  VDISK_MOUNT_RECORD r = Record(im.windows);
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  ASSERT_EQ(r.nResult, 0);
  PFILE_OBJECT v = OpenVolume();
  // The plaintext the volume should hold, kept up to date with each write and compared as a whole
  // after every flush.
  std::vector<uint8_t> model = im.plain;
  std::mt19937 rng(11);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    // Each round starts at one of the first 64 sectors and writes piece after piece to the end;
    // sectors before the start keep what they held.
    for (ULONG at = 512 * (rng() % 64); at < kData;) {
      const ULONG n = std::min<ULONG>(512 * (1 + rng() % 2600), kData - at);
      for (ULONG k = 0; k < n; ++k) model[at + k] = static_cast<uint8_t>(rng());
      ASSERT_EQ(Write(v, at, model.data() + at, n), STATUS_SUCCESS);
      at += n;
    }
    IoRequest q;
    q.major = IRP_MJ_FLUSH_BUFFERS;
    ASSERT_EQ(SubmitAndWait(v, q, nullptr, nullptr), STATUS_SUCCESS);
    // The image is read with the volume still mounted, so only the flush can vouch for the bytes
    // being there.
    std::vector<uint8_t> file = ReadHost(im.host);
    CRYPTO_CONTEXT* ctx = nullptr;
    ASSERT_EQ(read_volume_header(file.data(), nullptr, "Kq7mZr2x", &ctx), 0);
    std::vector<uint8_t> expect = model;
    encrypt_sectors(expect.data(), 3, kData / 512, ctx->key_schedules, ctx->iv_seed, 1);
    crypto_context_free(ctx);
    ASSERT_EQ(std::memcmp(file.data() + 1536, expect.data(), kData), 0);
  }
}

// A sector that says which write made it: its tag and volume sector number,
// then bytes derived from both.
void FillSector(uint8_t* p, uint64_t tag, uint64_t sector) {
  // The first 16 bytes name the write and the place. The pattern over the other 496 depends on
  // both, so a sector mixed from two writes does not pass for either.
  std::memcpy(p, &tag, 8);
  std::memcpy(p + 8, &sector, 8);
  for (int i = 16; i < 512; ++i) p[i] = static_cast<uint8_t>((tag * 0x9E3779B97F4A7C15ull + sector * 31 + i) >> 7);
}
bool SectorIsWhole(const uint8_t* p, uint64_t sector, uint64_t* tag) {
  uint8_t want[512];
  // The expected bytes are rebuilt from the tag found and the sector number the caller gives, not
  // the one stored, so a whole sector in the wrong place fails too. tag is set even when the
  // answer is false.
  std::memcpy(tag, p, 8);
  FillSector(want, *tag, sector);
  return std::memcmp(p, want, 512) == 0;
}

// A read sent while an overlapping write is still queued or in flight sees
// the write, whether the read is served by the worker or by its caller.
TEST_F(VexDisk, AReadSentBehindAnOverlappingWriteSeesIt) {
  constexpr ULONG kData = 4u << 20;
  Image im = MakeImage("ORDER", kData);
  VDISK_MOUNT_RECORD r = Record(im.windows);
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  ASSERT_EQ(r.nResult, 0);
  PFILE_OBJECT v = OpenVolume();
  // In the last two cases the read covers only the tail of the write, so overlap has to be judged
  // by ranges and not by equal offsets.
  struct Case {
    ULONG write, readAt, read;  // bytes, from the write's start
  } cases[] = {{4096, 0, 4096}, {512, 0, 512}, {64 * 1024, 60 * 1024, 4096}, {2u << 20, (2u << 20) - 8192, 8192}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "write " << c.write << ", read " << c.read << " at +" << c.readAt);
    std::vector<uint8_t> data(c.write), back(c.read);
    for (int i = 0; i < 60; ++i) {
      // Picks a sector where the write still fits: for 2 MiB in 4 MiB there are 4097 starts.
      const ULONG at = 512 * ULONG(rng() % ((kData - c.write) / 512 + 1));
      // The tag 1 + i differs in each round of a case, so bytes left by an earlier round are not
      // taken for this one's.
      for (ULONG k = 0; k < c.write / 512; ++k) FillSector(data.data() + k * 512, 1 + i, at / 512 + k);
      std::atomic<NTSTATUS> wrote{STATUS_PENDING};
      IoRequest q;
      q.major = IRP_MJ_WRITE;
      q.offset = at;
      q.input = data.data();
      q.inputLength = c.write;
      // Not waited for: the read below goes out while this may still be running. data and wrote
      // belong to the request until the callback has run, so the round ends only after the wait.
      Submit(v, q, [&](NTSTATUS st, ULONG_PTR, const void*) { wrote = st; });
      ULONG_PTR got = 0;
      ASSERT_EQ(Read(v, at + c.readAt, c.read, back.data(), &got), STATUS_SUCCESS);
      ASSERT_EQ(got, c.read);
      ASSERT_EQ(std::memcmp(back.data(), data.data() + c.readAt, c.read), 0) << "round " << i;
      while (wrote == STATUS_PENDING) std::this_thread::yield();
      ASSERT_EQ(wrote.load(), STATUS_SUCCESS);
    }
  }
}

// Two overlapping writes sent one right after the other, neither waited
// for, take effect in the order they were sent, whichever of them is small
// enough for its caller's thread and whichever the worker takes.
TEST_F(VexDisk, OverlappingWritesSentBackToBackLandInTheirOrder) {
  constexpr ULONG kData = 4u << 20;
  Image im = MakeImage("RACE", kData);
  VDISK_MOUNT_RECORD r = Record(im.windows);
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  ASSERT_EQ(r.nResult, 0);
  PFILE_OBJECT v = OpenVolume();
  struct Case {
    ULONG first, second, secondAt;  // bytes; the second's start from the first's
  } cases[] = {{2u << 20, 4096, 8192},
               {4096, 2u << 20, 0},
               {64 * 1024, 4096, 60 * 1024},
               {512, 512, 0},
               {1u << 20, 64 * 1024, (1u << 20) - 64 * 1024}};
  std::mt19937 rng(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << c.first << ", second " << c.second << " at +" << c.secondAt);
    // The range the two writes cover together, which is then read in one go: 2 MiB for the first
    // case, where the second write ends at 12,288.
    const ULONG span = std::max(c.first, c.secondAt + c.second);
    std::vector<uint8_t> one(c.first), two(c.second), back(span);
    for (int i = 0; i < 40; ++i) {
      const ULONG at = 512 * ULONG(rng() % ((kData - span) / 512 + 1));
      // First writes get odd tags and second ones even tags, 1 and 2, then 3 and 4, so no tag
      // comes back in a later round of the same case.
      const uint64_t tag = 2 * uint64_t(i) + 1;
      for (ULONG k = 0; k < c.first / 512; ++k) FillSector(one.data() + k * 512, tag, at / 512 + k);
      for (ULONG k = 0; k < c.second / 512; ++k) FillSector(two.data() + k * 512, tag + 1, (at + c.secondAt) / 512 + k);
      std::atomic<NTSTATUS> wrote[2] = {STATUS_PENDING, STATUS_PENDING};
      // The second is submitted without looking at the first one's status, so the two may be in
      // flight together.
      for (int w = 0; w < 2; ++w) {
        IoRequest q;
        q.major = IRP_MJ_WRITE;
        q.offset = w ? at + c.secondAt : at;
        q.input = w ? two.data() : one.data();
        q.inputLength = w ? c.second : c.first;
        Submit(v, q, [&wrote, w](NTSTATUS st, ULONG_PTR, const void*) { wrote[w] = st; });
      }
      for (auto& st : wrote) {
        while (st == STATUS_PENDING) std::this_thread::yield();
        ASSERT_EQ(st.load(), STATUS_SUCCESS);
      }
      ASSERT_EQ(Read(v, at, span, back.data()), STATUS_SUCCESS);
      for (ULONG k = 0; k < span / 512; ++k) {
        uint64_t got;
        ASSERT_TRUE(SectorIsWhole(back.data() + k * 512, at / 512 + k, &got)) << "round " << i << ", sector " << k;
        // Where the ranges overlap the later write must have won. In the first case these are
        // sectors 16 to 23 of the span; the others keep the first write's tag.
        const bool second = k * 512 >= c.secondAt && k * 512 < c.secondAt + c.second;
        EXPECT_EQ(got, second ? tag + 1 : tag) << "round " << i << ", sector " << k;
      }
    }
  }
}

// Many threads at once: writers on their own ranges read back what they
// wrote, writers and readers on one shared range see only whole sectors of
// writes that covered them, and a flush in the middle finds every write that
// completed before it in the image file.
TEST_F(VexDisk, ConcurrentRequestsKeepEveryByteAndAFlushCoversWhatCompletedBeforeIt) {
  // Eight ranges of 512 KiB fill the first 4 MiB, one for each owner, and the shared 1 MiB follows
  // them.
  constexpr ULONG kOwn = 512 * 1024, kOwners = 8, kShared = 1u << 20, kSharedAt = kOwners * kOwn;
  Image im = MakeImage("BUSY", kSharedAt + kShared);
  VDISK_MOUNT_RECORD r = Record(im.windows);
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  ASSERT_EQ(r.nResult, 0);
  PFILE_OBJECT v = OpenVolume();
  {
    // Tag 0 marks sectors no writer has touched. Without this fill the readers would meet
    // MakeImage's own pattern, which SectorIsWhole does not accept.
    std::vector<uint8_t> fill(kShared);
    for (ULONG k = 0; k < kShared / 512; ++k) FillSector(fill.data() + k * 512, 0, kSharedAt / 512 + k);
    ASSERT_EQ(Write(v, kSharedAt, fill.data(), kShared), STATUS_SUCCESS);
  }
  std::atomic<ULONG> done[kOwners] = {};  // bytes of each own range written and read back
  std::mutex coverMutex;
  std::vector<std::pair<uint64_t, std::pair<ULONG, ULONG>>> covers;  // tag -> sectors [first, end)
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (ULONG t = 0; t < kOwners; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<uint8_t> buf(128 * 1024), back(128 * 1024);
      for (ULONG at = 0; at < kOwn;) {
        const ULONG n = std::min<ULONG>(kOwn - at, 512 * (1 + rng() % 256));
        const ULONG first = (t * kOwn + at) / 512;
        for (ULONG k = 0; k < n / 512; ++k) FillSector(buf.data() + k * 512, 1 + t, first + k);
        ULONG_PTR got = 0;
        if (Write(v, t * kOwn + at, buf.data(), n) != STATUS_SUCCESS ||
            Read(v, t * kOwn + at, n, back.data(), &got) != STATUS_SUCCESS || got != n ||
            std::memcmp(buf.data(), back.data(), n) != 0)
          failures++;
        at += n;
        // Raised only after the write has been answered and read back, and the range below it is
        // not written again. So the flush thread may take the bytes below done[t] as settled.
        done[t] = at;
      }
    });
  // Of these six threads, those with odd numbers write and the others read.
  for (ULONG t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      std::vector<uint8_t> buf(256 * 1024);
      for (int i = 0; i < 40; ++i) {
        const ULONG n = 512 * (1 + rng() % 512), at = 512 * (rng() % ((kShared - n) / 512 + 1));
        const ULONG first = (kSharedAt + at) / 512;
        if (t % 2) {  // a writer
          // Unique to this write: the thread number fills the upper half and the round the lower.
          // It cannot be 0 or one of the owners' tags, which run from 1 to 8.
          const uint64_t tag = (uint64_t(t) << 32) | uint64_t(i + 1);
          {
            // push_back from three writers needs the lock; the check at the end reads the list
            // without it, as the threads have been joined by then.
            std::lock_guard lock(coverMutex);
            covers.push_back({tag, {first, first + n / 512}});
          }
          for (ULONG k = 0; k < n / 512; ++k) FillSector(buf.data() + k * 512, tag, first + k);
          if (Write(v, kSharedAt + at, buf.data(), n) != STATUS_SUCCESS) failures++;
        } else {  // a reader
          ULONG_PTR got = 0;
          if (Read(v, kSharedAt + at, n, buf.data(), &got) != STATUS_SUCCESS || got != n) failures++;
          // A reader cannot know which write it meets, so any tag is right as long as the sector
          // is whole.
          for (ULONG k = 0; k < n / 512; ++k) {
            uint64_t tag;
            if (!SectorIsWhole(buf.data() + k * 512, first + k, &tag)) failures++;
          }
        }
      }
    });
  // The flush, once the owners are half way: every write completed before it
  // is in the image file when it returns.
  threads.emplace_back([&] {
    ULONG before[kOwners];
    for (;;) {
      bool half = true;
      for (ULONG t = 0; t < kOwners; ++t) half = half && done[t] >= kOwn / 2;
      if (half) break;
      std::this_thread::yield();
    }
    // Copied before the flush is sent. done may go on growing meanwhile, and bytes written after
    // this point need not be in the file yet.
    for (ULONG t = 0; t < kOwners; ++t) before[t] = done[t];
    IoRequest q;
    q.major = IRP_MJ_FLUSH_BUFFERS;
    if (SubmitAndWait(v, q, nullptr, nullptr) != STATUS_SUCCESS) failures++;
    std::vector<uint8_t> file = ReadHost(im.host);
    CRYPTO_CONTEXT* ctx = nullptr;
    if (read_volume_header(file.data(), nullptr, "Kq7mZr2x", &ctx) != 0) {
      failures++;
      return;
    }
    for (ULONG t = 0; t < kOwners; ++t) {
      uint8_t* p = file.data() + 1536 + t * kOwn;
      // Only the part counted in before is deciphered and checked; the rest of the range may still
      // be changing.
      decrypt_sectors(p, 3 + t * kOwn / 512, before[t] / 512, ctx->key_schedules, ctx->iv_seed, 1);
      for (ULONG k = 0; k < before[t] / 512; ++k) {
        uint64_t tag;
        if (!SectorIsWhole(p + k * 512, t * kOwn / 512 + k, &tag) || tag != 1 + t) failures++;
      }
    }
    crypto_context_free(ctx);
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);

  std::vector<uint8_t> all(kSharedAt + kShared);
  ASSERT_EQ(Read(v, 0, ULONG(all.size()), all.data()), STATUS_SUCCESS);
  for (ULONG k = 0; k < all.size() / 512; ++k) {
    uint64_t tag;
    ASSERT_TRUE(SectorIsWhole(all.data() + k * 512, k, &tag)) << "sector " << k;
    if (k < kSharedAt / 512) {
      // Sector k belongs to owner k * 512 / kOwn: sector 1024 is the first of owner 1 and has tag
      // 2.
      EXPECT_EQ(tag, 1 + k * 512 / kOwn) << "sector " << k;
    } else if (tag) {
      bool covered = false;
      // Any write that covered the sector will do, as the order among the writers is not fixed.
      for (auto& [w, range] : covers) covered = covered || (w == tag && k >= range.first && k < range.second);
      EXPECT_TRUE(covered) << "sector " << k << " holds a write that did not cover it";
    }
  }
}

TEST_F(VexDisk, PasswordCacheFillsRoundRobinAndItsWipeEmptiesIt) {
  EXPECT_EQ(Ioctl(control_, VDISK_CACHE_STATUS, nullptr, 0, nullptr, 0), STATUS_PIPE_EMPTY);
  Image first = MakeImage("CACHE1", 20 * 1024, 1, PRF_HMAC_SHA1, "first");
  VDISK_MOUNT_RECORD r = Record(first.windows, kDriveE, "first");
  r.bCache = 1;
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  ASSERT_EQ(Unmount(kDriveE), 0);
  EXPECT_EQ(Ioctl(control_, VDISK_CACHE_STATUS, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  r = Record(first.windows, kDriveE, "");
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  EXPECT_EQ(r.nResult, 0) << "an empty password opens with the cached one";
  ASSERT_EQ(Unmount(kDriveE), 0);

  // Four more passwords push "first" out.
  for (const char* p : {"two", "three", "four", "five"}) {
    Image im = MakeImage("CACHEN", 20 * 1024, 1, PRF_HMAC_SHA1, p);
    VDISK_MOUNT_RECORD m = Record(im.windows, kDriveE, p);
    m.bCache = 1;
    ASSERT_EQ(Mount(m), STATUS_SUCCESS);
    ASSERT_EQ(m.nResult, 0);
    ASSERT_EQ(Unmount(kDriveE), 0);
  }
  // The cached passwords are now the later ones, and none of them opens this image: nResult 3, as
  // for a wrong password.
  r = Record(first.windows, kDriveE, "");
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  EXPECT_EQ(r.nResult, 3);

  // Unmounting everything leaves the cache as it is: only the wipe empties it.
  Image five = MakeImage("CACHE5", 20 * 1024, 1, PRF_HMAC_SHA1, "five");
  r = Record(five.windows, kDriveE, "five");
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  VDISK_UNMOUNT_RECORD all{0, 1, -1};
  ASSERT_EQ(Ioctl(control_, VDISK_UNMOUNT_ALL, &all, sizeof all, &all, sizeof all), STATUS_SUCCESS);
  EXPECT_EQ(all.nReturnCode, 0);
  EXPECT_EQ(Ioctl(control_, VDISK_CACHE_STATUS, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  r = Record(five.windows, kDriveE, "");
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  EXPECT_EQ(r.nResult, 0) << "a cached password outlives an unmount-all";
  ASSERT_EQ(Unmount(kDriveE), 0);

  ASSERT_EQ(Ioctl(control_, VDISK_WIPE_CACHE, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
  EXPECT_EQ(Ioctl(control_, VDISK_CACHE_STATUS, nullptr, 0, nullptr, 0), STATUS_PIPE_EMPTY);
  r = Record(five.windows, kDriveE, "");
  ASSERT_EQ(Mount(r), STATUS_SUCCESS);
  EXPECT_EQ(r.nResult, 3) << "nothing cached survives the wipe";
}

TEST_F(VexDisk, StandardUsersListDrivesButDoNotMountUnmountOrTouchTheCache) {
  Image im = MakeImage("RIGHTS", 20 * 1024);
  // A process of a standard user stands as the requestor.
  std::vector<std::string> env;
  // The parent's own values are left out, so the two added below are the only ones the child has.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VANDU_ADMIN=", 12) != 0 && std::strncmp(*e, "VANDU_USER=", 11) != 0) env.push_back(*e);
  env.push_back("VANDU_ADMIN=0");
  env.push_back("VANDU_USER=guest");
  std::vector<char*> envp;
  // The pointers are taken once env is complete, because a growing vector may move its strings.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char sleepArg[] = "sleep", secondsArg[] = "60";
  char* argv[] = {sleepArg, secondsArg, nullptr};
  pid_t pid;
  // sleep does nothing but stay alive, so that its process id and environment can be looked up
  // while requests are made in its name.
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, envp.data()), 0);
  // The child's environment is readable once its start is complete.
  for (int i = 0; i < 200; ++i) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    if (all.find("VANDU_ADMIN=0") != std::string::npos) break;
    usleep(10000);
  }
  // From here until the reset, requests count as the child's, although control_ was opened by the
  // host before.
  SetRequestorProcess(static_cast<uint32_t>(pid));
  VDISK_MOUNT_RECORD r = Record(im.windows);
  EXPECT_EQ(Mount(r), STATUS_ACCESS_DENIED);
  VDISK_UNMOUNT_RECORD u{kDriveE, 1, -1};
  EXPECT_EQ(Ioctl(control_, VDISK_UNMOUNT_ALL, &u, sizeof u, &u, sizeof u), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Ioctl(control_, VDISK_WIPE_CACHE, nullptr, 0, nullptr, 0), STATUS_ACCESS_DENIED);
  VDISK_DRIVE_LIST l{};
  EXPECT_EQ(Ioctl(control_, VDISK_MOUNT_LIST, nullptr, 0, &l, sizeof l), STATUS_SUCCESS);
  uint32_t version = 0;
  EXPECT_EQ(Ioctl(control_, VDISK_DRIVER_VERSION, nullptr, 0, &version, 4), STATUS_SUCCESS);
  // Set back before the child is killed, so no request is judged by a process that is gone.
  SetRequestorProcess(0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  r = Record(im.windows);
  EXPECT_EQ(Mount(r), STATUS_SUCCESS) << "the host's own requests are privileged";
  EXPECT_EQ(r.nResult, 0);
}

}  // namespace
