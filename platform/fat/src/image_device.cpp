// A sector device over an image file of the host, with durable flushes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fat/sector_device.h"

namespace vandu::fat {

ImageFileDevice* ImageFileDevice::Open(const std::string& path, bool readOnly) {
  int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  return new ImageFileDevice(fd, static_cast<uint64_t>(st.st_size) / kSectorSize, readOnly);
}

ImageFileDevice::~ImageFileDevice() { ::close(fd_); }

bool ImageFileDevice::ReadSectors(uint64_t first, uint32_t count, void* out) {
  if (first + count > sectors_) return errno = EINVAL, false;
  size_t want = size_t(count) * kSectorSize;
  size_t done = 0;
  // Pieces of 1 MiB keep the host's read-ahead of the image running ahead
  // of us; one huge read would wait for all of it at once.
  constexpr size_t kPiece = 1 << 20;
  while (done < want) {
    ssize_t n =
        pread(fd_, static_cast<char*>(out) + done, std::min(kPiece, want - done), off_t(first * kSectorSize + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool ImageFileDevice::WriteSectors(uint64_t first, uint32_t count, const void* in) {
  if (readOnly_) return errno = EROFS, false;
  if (first + count > sectors_) return errno = EINVAL, false;
  size_t want = size_t(count) * kSectorSize;
  size_t done = 0;
  while (done < want) {
    ssize_t n = pwrite(fd_, static_cast<const char*>(in) + done, want - done, off_t(first * kSectorSize + done));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;  // nothing more fits
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool ImageFileDevice::Flush() { return readOnly_ || fdatasync(fd_) == 0; }

}  // namespace vandu::fat
