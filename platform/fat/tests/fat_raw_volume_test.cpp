// A box whose decrypted volume is no FAT the drive serves (a flipped bit in
// the boot sector's signature, logical sectors of 1,024 or 4,096 bytes)
// mounts as a raw volume: its letter exists, but files cannot be made or
// read on it, nothing reaches the host in the clear, and the image is left
// as it was.
#include <filesystem>
#include <string>

#include "box_drive_support.h"
#include "fat/drive_hook.h"

using namespace vandu;
using namespace fattest;

namespace {

struct RawCase {
  const char* name;
  const char* mkfs;
  bool flipSignature;  // bit 0 of the boot sector's 0xAA
};

const RawCase kCases[] = {
    {"signature bit flipped", "-F 16", true},
    {"1024-byte logical sectors", "-F 16 -S 1024", false},
    {"4096-byte logical sectors", "-F 16 -S 4096 -s 1", false},
};

// Every host file under `dir` whose bytes hold `marker`.
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& marker) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (ReadHostFile(it->path().string()).find(marker) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

TEST(FatRawVolume, NoFileSystemMeansNoFilesAndNothingInTheClear) {
  const std::string root = TempRoot() + "/machine";
  BootMachine(root);
  if (HasFatalFailure()) return;
  PFILE_OBJECT control = nullptr;
  ASSERT_EQ(nt::OpenFile(u"\\??\\VexDisk", 0, 0, &control), STATUS_SUCCESS);
  const std::string image = root + "/drives/C/Vandu/BOX1";
  const std::string marker = "PLAINTEXT-MARKER-7f3c1e";

  for (const RawCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string plain = ReadHostFile(MakeImage("raw-plain.img", 32 << 20, c.mkfs));
    ASSERT_EQ(plain.size(), size_t(32) << 20);
    ASSERT_EQ(uint8_t(plain[510]), 0x55);
    ASSERT_EQ(uint8_t(plain[511]), 0xAA);
    if (c.flipSignature) plain[511] = char(0xAB);
    CRYPTO_CONTEXT* ctx = nullptr;
    WriteBox(root, plain, &ctx);
    if (HasFatalFailure()) return;
    crypto_context_free(ctx);
    const std::string before = ReadHostFile(image);

    MountBox(control);
    if (HasFatalFailure()) return;
    // As on Windows: the letter is there, no file system serves it.
    EXPECT_NE(GetLogicalDrives() & (1u << 4), 0u);
    EXPECT_FALSE(fat::FatDriveMounted('E'));
    WCHAR label[32], fs[16];
    SetLastError(0);
    EXPECT_FALSE(GetVolumeInformationW(u"E:\\", label, 32, nullptr, nullptr, nullptr, fs, 16));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_UNRECOGNIZED_VOLUME));

    // A program's writes fail; none reaches a host folder.
    SetLastError(0);
    HANDLE h = CreateFileW(u"E:\\secret.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_UNRECOGNIZED_VOLUME));
    if (h != INVALID_HANDLE_VALUE) {
      DWORD done = 0;
      WriteFile(h, marker.data(), DWORD(marker.size()), &done, nullptr);
      CloseHandle(h);
    }
    SetLastError(0);
    EXPECT_FALSE(CreateDirectoryW(u"E:\\folder", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_UNRECOGNIZED_VOLUME));
    WIN32_FIND_DATAW found;
    EXPECT_EQ(FindFirstFileW(u"E:\\*", &found), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(std::filesystem::exists(root + "/drives/E")) << "the letter leads to a host folder";

    EXPECT_EQ(UnmountBox(control), 0);
    EXPECT_EQ(GetLogicalDrives() & (1u << 4), 0u);
    EXPECT_TRUE(FilesHolding(root, marker).empty()) << "plaintext on the host";
    EXPECT_TRUE(ReadHostFile(image) == before) << "the raw volume's image was changed";
  }
  nt::CloseFile(control);
}

}  // namespace
