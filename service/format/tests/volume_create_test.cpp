// Creation of safe-box images: every image is judged by an outside reader
// (header, key block and AES decryption written from the record layouts),
// fsck.fat and mtools.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>

#include "RemovableDrive.h"
#include "VolumeHeader.h"
#include "crypto/rand_pool.h"
#include "crypto/sector.h"
#include "image_check.h"
#include "win32/machine.h"

// The platform reserves an image's space when it grows the file. Here big
// images must stay sparse, so the host file system is made to look like one
// without reservation (the platform then only sets the length); the full-disk
// test turns the real reservation back on.
static std::atomic<bool> g_sparse{true};
extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (g_sparse) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fallocate, fd, mode, offset, length));
}

namespace {

using fmt_test::RecordingSink;

const char kKey[] = "qWertYuiopAsdfGhjklZxcvBnmQwErTy";  // 32 letters

std::string HostOf(const std::string& windows_path) {
  std::string host;
  DWORD error = 0;
  std::u16string w(windows_path.begin(), windows_path.end());
  EXPECT_TRUE(vandu::ResolvePath(w, &host, &error)) << windows_path;
  return host;
}

bool Exists(const std::string& windows_path) {
  return GetFileAttributesA(windows_path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

FORMAT_PARAMS Params(const std::string& path, uint64_t mib, RecordingSink* sink, uint32_t set = 1,
                     const char* key = kKey) {
  FORMAT_PARAMS p;
  p.window = 0x1234;
  p.connection = sink;
  p.image_path = path;
  p.size_mib = mib;
  p.size_bytes = mib << 20;
  std::snprintf(p.key_text, sizeof p.key_text, "%s", key);
  for (uint32_t i = 0; i < WrappedKeyLength(strlen(key)); ++i) p.wrapped_key[i] = static_cast<char>(0xA0 + i);
  p.cipher_set = set;
  return p;
}

std::map<std::string, std::string> Parse(const std::string& report) {
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < report.size()) {
    size_t end = report.find('\n', pos);
    if (end == std::string::npos) end = report.size();
    std::string line = report.substr(pos, end - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    pos = end + 1;
  }
  return m;
}

void ExpectOneEnd(const RecordingSink& sink, uint32_t value) {
  auto ends = sink.Values(WM_FORMAT_THREAD_END);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], value);
  EXPECT_EQ(sink.messages.back().message, static_cast<uint32_t>(WM_FORMAT_THREAD_END));
  for (const auto& m : sink.messages) {
    EXPECT_EQ(m.window, 0x1234u);
    EXPECT_EQ(m.lParam, 0u);
  }
}

class VolumeCreate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(vandu::EnsureMachineLayout());
    CreateDirectoryA("C:\\Vandu", nullptr);
    // F: a fixed drive formatted FAT32 (full format); E: a removable NTFS drive.
    for (char letter : {'E', 'F'}) {
      std::string host = fmt_test::Scratch() + "/drive" + letter;
      std::filesystem::create_directories(host);
      vandu::DriveInfo d;
      d.letter = letter;
      d.hostRoot = host;
      d.type = letter == 'E' ? DRIVE_REMOVABLE : DRIVE_FIXED;
      d.fsName = letter == 'E' ? "NTFS" : "FAT32";
      ASSERT_TRUE(vandu::AddDrive(d));
    }
  }
};

// Sizes with their expected type: every boundary of the sizing rules.
TEST_F(VolumeCreate, QuickFormatOfEverySizePassesOutsideChecks) {
  const std::pair<uint64_t, const char*> sizes[] = {
      {1, "FAT12"},   {2, "FAT12"},   {3, "FAT16"},   {10, "FAT16"},   {16, "FAT16"},   {31, "FAT16"},
      {32, "FAT16"},  {100, "FAT16"}, {255, "FAT16"}, {256, "FAT16"},  {257, "FAT32"},  {258, "FAT32"},
      {259, "FAT32"}, {1024, "FAT32"}, {1791, "FAT32"}, {4096, "FAT32"},
  };
  for (const auto& [mib, type] : sizes) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    RecordingSink sink;
    const std::string path = "C:\\Vandu\\IMAGE" + std::to_string(mib);
    FORMAT_PARAMS p = Params(path, mib, &sink);
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    ASSERT_TRUE(CreateVolumeOnDrive(&p));
    const uint64_t total = VolumeTotalSectors(mib << 20, 1024);

    // Messages: the total first; a progress per 1000 sectors of metadata
    // (the next sector's number), then the sector count; the end.
    ASSERT_GE(sink.messages.size(), 3u);
    EXPECT_EQ(sink.messages[0].message, static_cast<uint32_t>(WM_FORMAT_TOTAL));
    EXPECT_EQ(sink.messages[0].wParam, total);
    auto progress = sink.Values(WM_FORMAT_PROGRESS);
    ASSERT_EQ(progress.size(), sink.messages.size() - 2);
    EXPECT_EQ(progress.back(), total);
    for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_EQ(progress[i], IMAGE_START_SECTOR + 1000 * (i + 1));
    ExpectOneEnd(sink, 0);

    const std::string host = HostOf(path);
    struct stat st {};
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), (IMAGE_START_SECTOR + total) * 512);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64ull << 20) << "image not sparse";

    uint32_t version = 0, flag = 9, n = 0;
    uint8_t key[64];
    ASSERT_TRUE(ReadVolumeKeyBlock(path.c_str(), &version, &flag, key, sizeof key, &n));
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(flag, 0u);
    ASSERT_EQ(n, 32u);
    EXPECT_EQ(std::memcmp(key, p.wrapped_key, n), 0);
    EXPECT_EQ(GetReservedAreaSize(version, flag), 1024u);

    int status = 0;
    const std::string plain = fmt_test::Scratch() + "/plain.img";
    auto r = Parse(fmt_test::OutsideRead(host, kKey, plain, &status));
    ASSERT_EQ(status, 0) << r["error"];
    EXPECT_EQ(r["fs_type"], type);
    EXPECT_EQ(r["total"], std::to_string(total));
    EXPECT_EQ(r["header_version"], "2");
    EXPECT_EQ(r["required_version"], "0x100");
    EXPECT_EQ(r["key_version"], "2");
    EXPECT_EQ(r["key_length"], "32");
    EXPECT_EQ(r["label"], "NO NAME    ");
    uint32_t serial = static_cast<uint32_t>(std::stoul(r["serial"]));
    EXPECT_GE(serial, before);
    EXPECT_LE(serial, static_cast<uint32_t>(time(nullptr)));

    fmt_test::ExpectCleanFsck(plain);
    fmt_test::ExpectMtoolsRoundTrip(plain);
    unlink(plain.c_str());
    EXPECT_TRUE(DeleteFileA(path.c_str()));
  }
}

// Decrypts the file system with the header reader and the sector layer (any
// cipher set) into a plain image of `total` sectors.
bool PlainByOwnReader(const std::string& host, const char* key, const std::string& plain, uint64_t total) {
  std::ifstream in(host, std::ios::binary);
  uint8_t header[512];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  CRYPTO_CONTEXT* ctx = nullptr;
  if (read_volume_header(header, nullptr, key, &ctx) != VOLUME_HEADER_OK) return false;
  std::vector<uint8_t> sector(512);
  auto read = [&](uint64_t n) {
    in.seekg(static_cast<std::streamoff>(n * 512));
    in.read(reinterpret_cast<char*>(sector.data()), 512);
    decrypt_sectors(sector.data(), n, 1, ctx->key_schedules, ctx->iv_seed, ctx->cipher_set);
  };
  read(IMAGE_START_SECTOR);
  uint32_t spf = sector[22] | sector[23] << 8;
  uint32_t root = 32;
  uint32_t reserved = sector[14] | sector[15] << 8;
  if (spf == 0) {
    std::memcpy(&spf, &sector[36], 4);
    root = sector[13];
  }
  std::ofstream out(plain, std::ios::binary | std::ios::trunc);
  for (uint64_t i = 0; i < reserved + 2ull * spf + root; ++i) {
    read(IMAGE_START_SECTOR + i);
    out.write(reinterpret_cast<const char*>(sector.data()), 512);
  }
  out.close();
  crypto_context_free(ctx);
  return truncate(plain.c_str(), static_cast<off_t>(total * 512)) == 0;
}

// Every cipher set: each sector is encrypted under its own image sector number.
TEST_F(VolumeCreate, EveryCipherSetGivesAReadableFileSystem) {
  for (uint32_t set = 1; set <= 13; ++set) {
    SCOPED_TRACE("set " + std::to_string(set));
    RecordingSink sink;
    FORMAT_PARAMS p = Params("C:\\Vandu\\SETS", 3, &sink, set);
    ASSERT_TRUE(CreateVolumeOnDrive(&p));
    const std::string plain = fmt_test::Scratch() + "/plain-set.img";
    ASSERT_TRUE(PlainByOwnReader(HostOf(p.image_path), kKey, plain, VolumeTotalSectors(3 << 20, 1024)));
    fmt_test::ExpectCleanFsck(plain);
    unlink(plain.c_str());
    DeleteFileA(p.image_path.c_str());
  }
}

// A FAT32 host drive and a removable medium get a full format: every sector
// written, the data area random-looking, progress each 1000 sectors.
TEST_F(VolumeCreate, FullFormatWritesEverySector) {
  for (uint64_t mib : {1, 16}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    RecordingSink sink;
    FORMAT_PARAMS p = Params("F:\\IMAGE1", mib, &sink);
    ASSERT_TRUE(CreateVolumeOnDrive(&p));
    ExpectOneEnd(sink, 0);
    const uint64_t total = VolumeTotalSectors(mib << 20, 1024);
    auto progress = sink.Values(WM_FORMAT_PROGRESS);
    ASSERT_EQ(progress.size(), total / 1000 + 1);
    for (size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_EQ(progress[i], IMAGE_START_SECTOR + 1000 * (i + 1));
    EXPECT_EQ(progress.back(), IMAGE_START_SECTOR + total);

    const std::string host = HostOf(p.image_path);
    struct stat st {};
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), (IMAGE_START_SECTOR + total) * 512);
    // The last 200 sectors lie in the data area: none zero, no two alike.
    std::ifstream in(host, std::ios::binary);
    in.seekg(static_cast<std::streamoff>((IMAGE_START_SECTOR + total - 200) * 512));
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
      std::string s(512, '\0');
      ASSERT_TRUE(in.read(s.data(), 512));
      EXPECT_NE(s, std::string(512, '\0'));
      seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 200u);

    int status = 0;
    const std::string plain = fmt_test::Scratch() + "/plain-full.img";
    auto r = Parse(fmt_test::OutsideRead(host, kKey, plain, &status));
    ASSERT_EQ(status, 0) << r["error"];
    fmt_test::ExpectCleanFsck(plain);
    fmt_test::ExpectMtoolsRoundTrip(plain);
    unlink(plain.c_str());
    DeleteFileA(p.image_path.c_str());
  }
}

// A stand-in for a removable disk's pass-through interface.
class InquiryDevice : public vandu::KObject {
 public:
  explicit InquiryDevice(uint8_t byte1) : byte1_(byte1) {}
  const char* TypeName() const override { return "InquiryDevice"; }
  BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                 LPOVERLAPPED) override {
    if (code != IOCTL_SCSI_PASS_THROUGH || inSize != 44 || outSize != 116) {
      SetLastError(ERROR_INVALID_FUNCTION);
      return FALSE;
    }
    std::memcpy(request, in, 44);
    auto* b = static_cast<uint8_t*>(out);
    b[80] = 0x00;
    b[81] = byte1_;
    *returned = outSize;
    ++calls;
    return TRUE;
  }
  uint8_t request[44] = {};
  int calls = 0;

 private:
  uint8_t byte1_;
};

struct DeviceHook {
  std::shared_ptr<InquiryDevice> device;
  std::vector<std::u16string> opened;
  explicit DeviceHook(std::shared_ptr<InquiryDevice> d) : device(std::move(d)) {
    vandu::SetDeviceOpenHook([this](const std::u16string& name, DWORD, DWORD, DWORD, DWORD) {
      opened.push_back(name);
      if (!device || name != u"E:") {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      return vandu::InsertHandle(device);
    });
  }
  ~DeviceHook() { vandu::SetDeviceOpenHook(nullptr); }
};

TEST_F(VolumeCreate, RemovableMediumDecidesTheFormat) {
  {
    DeviceHook hook(std::make_shared<InquiryDevice>(0x80));
    EXPECT_TRUE(IsRemovableDrive('E'));
    const uint8_t* q = hook.device->request;
    EXPECT_EQ(q[0] | q[1] << 8, 44);
    EXPECT_EQ(q[4], 1);
    EXPECT_EQ(q[6], 6);
    EXPECT_EQ(q[7], 24);
    EXPECT_EQ(q[8], 1);
    EXPECT_EQ(q[12], 36);
    EXPECT_EQ(q[16] | q[17] << 8, 3000);
    EXPECT_EQ(q[20], 80);
    EXPECT_EQ(q[24], 48);
    EXPECT_EQ(q[28], 0x12);
    EXPECT_EQ(q[32], 36);

    RecordingSink sink;
    FORMAT_PARAMS p = Params("E:\\IMAGE1", 1, &sink);
    ASSERT_TRUE(CreateVolumeOnDrive(&p));
    EXPECT_EQ(sink.Values(WM_FORMAT_PROGRESS).back(), IMAGE_START_SECTOR + VolumeTotalSectors(1 << 20, 1024));
    DeleteFileA(p.image_path.c_str());
  }
  {
    // A removable drive whose medium is fixed keeps the quick format.
    DeviceHook hook(std::make_shared<InquiryDevice>(0x00));
    EXPECT_FALSE(IsRemovableDrive('E'));
    RecordingSink sink;
    FORMAT_PARAMS p = Params("E:\\IMAGE1", 1, &sink);
    ASSERT_TRUE(CreateVolumeOnDrive(&p));
    EXPECT_EQ(sink.Values(WM_FORMAT_PROGRESS).back(), VolumeTotalSectors(1 << 20, 1024));
    DeleteFileA(p.image_path.c_str());
  }
  {
    // No device behind the letter: not removable, no request sent.
    DeviceHook hook(nullptr);
    EXPECT_FALSE(IsRemovableDrive('Q'));
    EXPECT_EQ(hook.opened, std::vector<std::u16string>{u"Q:"});
  }
}

TEST_F(VolumeCreate, RefusedSizesLeaveNothing) {
  // 0, one byte short of the smallest box, and 2^32 sectors or more.
  for (uint64_t bytes : {0ull, (1ull << 20) - 1, 2048ull << 30}) {
    SCOPED_TRACE(bytes);
    RecordingSink sink;
    FORMAT_PARAMS p = Params("C:\\Vandu\\BAD", 0, &sink);
    p.size_bytes = bytes;
    EXPECT_FALSE(CreateVolumeOnDrive(&p));
    ExpectOneEnd(sink, static_cast<uint32_t>(-1));
    EXPECT_EQ(sink.messages.size(), 1u);
    EXPECT_FALSE(Exists(p.image_path));
  }
  EXPECT_EQ(CreateVolume("C:\\Vandu\\BAD", 0, kKey, 1, 1, 1, TRUE, 1024, nullptr, 0), CREATE_VOLUME_BAD_SIZE);
  EXPECT_EQ(CreateVolume("C:\\Vandu\\BAD", 2048ull << 30, kKey, 1, 1, 1, TRUE, 1024, nullptr, 0),
            CREATE_VOLUME_BAD_SIZE);
}

TEST_F(VolumeCreate, FailedWritesLeaveNoImage) {
  // A folder that does not exist.
  {
    RecordingSink sink;
    FORMAT_PARAMS p = Params("C:\\Missing\\IMAGE1", 10, &sink);
    EXPECT_FALSE(CreateVolumeOnDrive(&p));
    ExpectOneEnd(sink, static_cast<uint32_t>(-1));
  }
  // A disk that fills up: the reserved length (quick) or a write (full)
  // fails; the file-size limit stands in for the full disk.
  g_sparse = false;
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  for (const char* path : {"C:\\Vandu\\FULL", "F:\\FULL"}) {
    SCOPED_TRACE(path);
    RecordingSink sink;
    FORMAT_PARAMS p = Params(path, 10, &sink);
    rlimit small = old;
    small.rlim_cur = 4 << 20;
    setrlimit(RLIMIT_FSIZE, &small);
    BOOL ok = CreateVolumeOnDrive(&p);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(ok);
    ExpectOneEnd(sink, static_cast<uint32_t>(-1));
    EXPECT_FALSE(Exists(path));
  }
  g_sparse = true;
}

TEST_F(VolumeCreate, ReadOnlyImagePathIsMadeWritable) {
  const char* path = "C:\\Vandu\\OLD";
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  RecordingSink sink;
  FORMAT_PARAMS p = Params(path, 1, &sink);
  EXPECT_TRUE(CreateVolumeOnDrive(&p));
  ExpectOneEnd(sink, 0);
  uint32_t version = 0, flag = 0, n = 0;
  uint8_t key[64];
  EXPECT_TRUE(ReadVolumeKeyBlock(path, &version, &flag, key, sizeof key, &n));
  DeleteFileA(path);
}

// Key lengths of every cipher set's data key: the stored length is the
// wrapped one, whole 16-byte blocks, which unwraps again.
TEST_F(VolumeCreate, KeyBlockHoldsTheWrappedLength) {
  for (const char* key : {"abcdefg", "abcdefghijklmnopqrstu", kKey,
                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcd"}) {
    SCOPED_TRACE(key);
    RecordingSink sink;
    FORMAT_PARAMS p = Params("C:\\Vandu\\KEYS", 1, &sink, 1, key);
    ASSERT_TRUE(CreateVolumeOnDrive(&p));
    uint32_t version = 0, flag = 0, n = 0;
    uint8_t wrapped[64];
    ASSERT_TRUE(ReadVolumeKeyBlock(p.image_path.c_str(), &version, &flag, wrapped, sizeof wrapped, &n));
    EXPECT_EQ(n, WrappedKeyLength(strlen(key)));
    EXPECT_EQ(n % 16, 0u);
    EXPECT_EQ(std::memcmp(wrapped, p.wrapped_key, n), 0);
    DeleteFileA(p.image_path.c_str());
  }
}

// Hand-made sector 0 and 1 contents for the reader's cases.
TEST_F(VolumeCreate, KeyBlockReaderCases) {
  struct Case {
    const char* what;
    bool legacy_key;     // bytes 0..15 of sector 0 non-zero
    bool legacy_filler;  // bytes 16..31 non-zero too
    uint32_t magic0, length, capacity;
    BOOL ok;
    uint32_t version, flag, n;
  } cases[] = {
      {"current", false, false, VOLUME_KEY_BLOCK_MAGIC0, 32, 64, TRUE, 2, 0, 32},
      {"legacy with key", true, false, 0, 0, 64, TRUE, 1, 1, 16},
      {"legacy without key", true, true, 0, 0, 64, TRUE, 1, 0, 0},
      {"length above 460", false, false, VOLUME_KEY_BLOCK_MAGIC0, 461, 1024, FALSE, 0, 0, 0},
      {"length above capacity", false, false, VOLUME_KEY_BLOCK_MAGIC0, 65, 64, FALSE, 0, 0, 0},
      {"wrong magic", false, false, 0x12345678, 32, 64, FALSE, 0, 0, 0},
  };
  const char* path = "C:\\Vandu\\READER";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t image[1536] = {};
    for (int i = 0; i < 16; ++i) image[i] = c.legacy_key ? static_cast<uint8_t>(i + 1) : 0;
    if (c.legacy_filler) image[20] = 7;
    image[64] = 0x55;  // salt
    VOLUME_KEY_BLOCK kb{};
    kb.magic[0] = c.magic0;
    kb.magic[1] = VOLUME_KEY_BLOCK_MAGIC1;
    kb.version = 2;
    kb.length = c.length;
    for (int i = 0; i < 64; ++i) kb.key[i] = static_cast<uint8_t>(0x40 + i);
    if (!c.legacy_key) std::memcpy(image + 512, &kb, sizeof kb);
    std::ofstream(HostOf(path), std::ios::binary).write(reinterpret_cast<const char*>(image), sizeof image);
    uint32_t version = 0, flag = 0, n = 0;
    std::vector<uint8_t> key(c.capacity);
    EXPECT_EQ(ReadVolumeKeyBlock(path, &version, &flag, key.data(), c.capacity, &n), c.ok);
    if (c.ok) {
      EXPECT_EQ(version, c.version);
      EXPECT_EQ(flag, c.flag);
      EXPECT_EQ(n, c.n);
      for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(key[i], c.legacy_key ? i + 1 : 0x40 + i);
      EXPECT_EQ(GetReservedAreaSize(version, flag), c.legacy_key ? 0u : 1024u);
    }
  }
  DeleteFileA(path);
  uint32_t version, flag, n;
  uint8_t key[64];
  EXPECT_FALSE(ReadVolumeKeyBlock(path, &version, &flag, key, sizeof key, &n));
  EXPECT_FALSE(WriteVolumeKeyBlock(path, 2, 0, key, 16));
  EXPECT_FALSE(WriteVolumeKeyBlock("C:\\Vandu\\SETS", 2, 0, key, 461));
}

// What each format writes, counted at the write function.
TEST_F(VolumeCreate, FormatterWritesMetadataOrEverySector) {
  const std::string host = fmt_test::Scratch() + "/count.img";
  const std::string path = "C:\\Vandu\\COUNT";
  for (uint64_t mib : {2, 100, 300}) {
    for (BOOL quick : {TRUE, FALSE}) {
      SCOPED_TRACE(std::to_string(mib) + (quick ? " quick" : " full"));
      HANDLE h = CreateFileA(path.c_str(), GENERIC_ALL, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      CRYPTO_CONTEXT* ctx = crypto_context_alloc();
      ctx->cipher_set = 1;
      FAT_PARAMS f{};
      std::memcpy(f.label, "NO NAME    ", 11);
      f.sector_count = static_cast<uint32_t>(VolumeTotalSectors(mib << 20, 1024));
      ComputeFatGeometry(&f);
      uint64_t bytes = 0;
      FORMAT_WRITE_FN count = [&](HANDLE, const void*, DWORD length) -> int64_t {
        bytes += length;
        return length;
      };
      ASSERT_EQ(rand_pool_init(), 0);
      EXPECT_EQ(FormatVolumeFat(nullptr, 0, 3, &f, h, ctx, 1000, count, quick), FORMAT_OK);
      uint64_t root = f.fat_width == 32 ? f.sectors_per_cluster : 32;
      uint64_t reserved = f.fat_width == 32 ? 32 : 1;
      EXPECT_EQ(bytes / 512, quick ? reserved + 2 * f.sectors_per_fat + root : f.sector_count);
      EXPECT_EQ(bytes % 512, 0u);

      // A write that fails gives 1; a file that cannot be positioned 12.
      FORMAT_WRITE_FN broken = [](HANDLE, const void*, DWORD) -> int64_t { return -1; };
      EXPECT_EQ(FormatVolumeFat(nullptr, 0, 3, &f, h, ctx, 1000, broken, quick), FORMAT_WRITE_FAILED);
      EXPECT_EQ(FormatVolumeFat(nullptr, 0, 3, &f, INVALID_HANDLE_VALUE, ctx, 1000, count, quick),
                FORMAT_SEEK_FAILED);
      crypto_context_free(ctx);
      CloseHandle(h);
    }
  }
  DeleteFileA(path.c_str());
}

}  // namespace
