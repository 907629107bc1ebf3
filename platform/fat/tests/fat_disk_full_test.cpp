// The disk holding a box's image fills up while a file is written into the
// box: the write and the flush report the failure instead of success, and
// once there is room again the closed box's file system is clean with every
// file fsynced before intact.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "box_drive_support.h"
#include "fat/drive_hook.h"

using namespace vandu;
using namespace fattest;

namespace {
std::atomic<bool> g_full{false};
std::atomic<int> g_imageFd{-1};
}  // namespace

// Writes to the image fail with ENOSPC while the disk is "full".
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pwrite"));
  if (g_full && fd == g_imageFd) return errno = ENOSPC, -1;
  return real(fd, buf, n, at);
}
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) { return pwrite(fd, buf, n, at); }

namespace {

int ImageFd(const std::string& image) {
  const std::string want = std::filesystem::canonical(image).string();
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == want) return std::stoi(e.path().filename().string());
  }
  return -1;
}

bool WriteFileAt(const std::string& path, const std::string& data, bool* flushed) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  bool ok = WriteFile(h, data.data(), DWORD(data.size()), &done, nullptr) && done == data.size();
  *flushed = FlushFileBuffers(h);
  CloseHandle(h);
  return ok;
}

TEST(DiskFull, WritesIntoABoxFailAndLoseNothingSynced) {
  const std::string root = TempRoot() + "/machine";
  std::string plain;
  CRYPTO_CONTEXT* ctx = nullptr;
  PFILE_OBJECT control = nullptr;
  OpenBoxOnE(root, "-F 16", &plain, &ctx, &control);
  if (HasFatalFailure()) return;
  const std::string box = root + "/drives/C/Vandu/BOX1";
  g_imageFd = ImageFd(box);
  ASSERT_GE(g_imageFd.load(), 0);

  const std::string kept = RandomBytes(400000, 5);
  bool flushed = false;
  ASSERT_TRUE(WriteFileAt("E:\\kept.bin", kept, &flushed));
  ASSERT_TRUE(flushed);

  g_full = true;
  EXPECT_FALSE(WriteFileAt("E:\\lost.bin", RandomBytes(3 << 20, 6), &flushed) && flushed)
      << "a write that cannot reach the disk is reported done";
  g_full = false;

  VDISK_UNMOUNT_RECORD u{4, 1, -1};
  ASSERT_EQ(Ioctl(control, VDISK_UNMOUNT, &u, sizeof u), STATUS_SUCCESS);
  EXPECT_EQ(u.nReturnCode, 0);
  nt::CloseFile(control);
  std::string image = ReadHostFile(box).substr(kBoxHeaderBytes);
  decrypt_sectors(reinterpret_cast<uint8_t*>(image.data()), kBoxFirstSector, uint32_t(image.size() / 512),
                  ctx->key_schedules, ctx->iv_seed, ctx->cipher_set);
  crypto_context_free(ctx);
  const std::string decrypted = TempRoot() + "/full-decrypted.img";
  WriteHostFile(decrypted, image);
  std::string out;
  EXPECT_TRUE(FsckClean(decrypted, &out)) << out;
  EXPECT_TRUE(MtoolsRead(decrypted, "/kept.bin") == kept);
}

}  // namespace
