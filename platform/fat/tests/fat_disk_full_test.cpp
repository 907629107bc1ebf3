// The disk holding a box's image fills up while a file is written into the
// box: the write or the flush says the disk is full (to Win32 and to Linux
// callers), and once there is room again the closed box's file system is
// clean with every file fsynced before intact.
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

// The outcome of one file written and flushed: the Win32 error of the first
// call that failed (0 when none did).
DWORD WriteFileAt(const std::string& path, const std::string& data) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD done = 0, error = 0;
  if (!WriteFile(h, data.data(), DWORD(data.size()), &done, nullptr) || done != data.size()) error = GetLastError();
  if (!FlushFileBuffers(h) && !error) error = GetLastError();
  CloseHandle(h);
  return error;
}

// The same for a Linux program writing at the drive's folder: the errno of
// the first call that failed.
int WriteHostFileAt(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = 0;
  for (size_t at = 0; at < data.size() && !error;) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0)
      error = errno;
    else
      at += size_t(n);
  }
  if (::fsync(fd) != 0 && !error) error = errno;
  ::close(fd);
  return error;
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
  ASSERT_EQ(WriteFileAt("E:\\kept.bin", kept), 0u);

  // The box's disk is full, not broken: callers are told so.
  g_full = true;
  EXPECT_EQ(WriteFileAt("E:\\lost.bin", RandomBytes(3 << 20, 6)), DWORD(ERROR_DISK_FULL));
  EXPECT_EQ(WriteHostFileAt(root + "/drives/E/lost2.bin", RandomBytes(3 << 20, 7)), ENOSPC);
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
