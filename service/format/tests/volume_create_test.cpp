// Creation of safe-box images: sizes refused, failures that leave no image,
// the key block and its reader, what the formatter writes, the
// removable-medium test.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>

#include <set>

#include "win32/kobject.h"
#include "RemovableDrive.h"
#include "crypto/rand_pool.h"
#include "vandu/testing/image_check.h"

namespace {

using namespace fmt_test;

// A stand-in for a removable disk's pass-through interface.
class InquiryDevice : public vandu::KObject {
 public:
  explicit InquiryDevice(uint8_t byte1) : byte1_(byte1) {}
  const char* TypeName() const override { return "InquiryDevice"; }
  BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned, LPOVERLAPPED) override {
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
  for (const char* key :
       {"abcdefg", "abcdefghijklmnopqrstu", kKey, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcd"}) {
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
      EXPECT_EQ(FormatVolumeFat(nullptr, 0, 3, &f, INVALID_HANDLE_VALUE, ctx, 1000, count, quick), FORMAT_SEEK_FAILED);
      crypto_context_free(ctx);
      CloseHandle(h);
    }
  }
  DeleteFileA(path.c_str());
}

}  // namespace
