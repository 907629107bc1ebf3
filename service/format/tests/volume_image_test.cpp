// Every created image judged from outside: the header and key block
// decoded and the file system decrypted by a reader written from the record
// layouts (AES through openssl), then fsck.fat and mtools.
#include <errno.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <set>

#include "VolumeHeader.h"
#include "crypto/sector.h"
#include "vandu/testing/image_check.h"

// The platform reserves an image's space when it grows the file. Big images
// must stay sparse here, so the host file system is made to look like one
// without reservation: the platform then only sets the length.
extern "C" int fallocate(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

namespace {

using namespace fmt_test;

// Sizes with their expected type: every boundary of the sizing rules.
TEST_F(VolumeCreate, QuickFormatOfEverySizePassesOutsideChecks) {
  const std::pair<uint64_t, const char*> sizes[] = {
      {1, "FAT12"},   {2, "FAT12"},    {3, "FAT16"},    {10, "FAT16"},   {16, "FAT16"},  {31, "FAT16"},
      {32, "FAT16"},  {100, "FAT16"},  {255, "FAT16"},  {256, "FAT16"},  {257, "FAT32"}, {258, "FAT32"},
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

}  // namespace
