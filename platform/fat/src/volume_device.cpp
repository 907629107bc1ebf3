// A sector device over a volume device of the I/O manager, moving sectors with read and write IRPs.
#include "fat/volume_device.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "nt/iomgr.h"
#include "ntifs.h"

namespace vandu::fat {
namespace {

constexpr ULONG kGetLengthInfo = 0x7405C;  // IOCTL_DISK_GET_LENGTH_INFO
constexpr uint32_t kMaxRequest = 2048;     // sectors per request

class VolumeDevice : public SectorDevice {
 public:
  VolumeDevice(PFILE_OBJECT file, uint64_t sectors, bool readOnly) : file_(file), sectors_(sectors), ro_(readOnly) {}
  ~VolumeDevice() override { nt::CloseFile(file_); }
  uint64_t SectorCount() const override { return sectors_; }
  bool ReadOnly() const override { return ro_; }
  bool ReadSectors(uint64_t first, uint32_t count, void* out) override {
    return Io(IRP_MJ_READ, first, count, static_cast<uint8_t*>(out));
  }
  void ReadSectorsAsync(uint64_t first, uint32_t count, void* out, std::function<void(bool)> done) override {
    Start(IRP_MJ_READ, first, count, static_cast<uint8_t*>(out), std::move(done));
  }
  bool ReadsInBackground() const override { return true; }
  bool WriteSectors(uint64_t first, uint32_t count, const void* in) override {
    if (ro_) return errno = EROFS, false;
    return Io(IRP_MJ_WRITE, first, count, const_cast<uint8_t*>(static_cast<const uint8_t*>(in)));
  }
  // VexDisk keeps overlapping requests in the order they came; its flush
  // waits for what is in flight, then syncs the image.
  bool QueuesInOrder() const override { return true; }
  void WriteSectorsAsync(uint64_t first, uint32_t count, const void* in, std::function<void(bool)> done) override {
    if (ro_) return errno = EROFS, done(false);
    Start(IRP_MJ_WRITE, first, count, const_cast<uint8_t*>(static_cast<const uint8_t*>(in)), std::move(done));
  }
  bool Flush() override {
    nt::IoRequest q;
    q.major = IRP_MJ_FLUSH_BUFFERS;
    return ro_ || NT_SUCCESS(nt::SubmitAndWait(file_, q, nullptr, nullptr));
  }

 private:
  // A large transfer goes out as requests of at most kMaxRequest sectors,
  // all in flight at once; `done` runs when every one has completed, after
  // a failure with errno ENOSPC when the driver found its host full.
  void Start(UCHAR major, uint64_t first, uint32_t count, uint8_t* buf, std::function<void(bool)> done) {
    if (first + count > sectors_ || count == 0) {
      if (count) errno = EINVAL;
      return done(count == 0);
    }
    struct Transfer {
      std::atomic<uint32_t> pending;
      std::atomic<bool> failed{false}, full{false};
      std::function<void(bool)> done;
    };
    auto t = std::make_shared<Transfer>();
    t->pending = (count + kMaxRequest - 1) / kMaxRequest;
    t->done = std::move(done);
    for (; count; first += std::min(count, kMaxRequest), count -= std::min(count, kMaxRequest)) {
      const uint32_t n = std::min(count, kMaxRequest);
      const ULONG bytes = n * kSectorSize;
      nt::IoRequest q;
      q.major = major;
      q.offset = LONGLONG(first * kSectorSize);
      q.buffer = buf;  // the driver works on our bytes: no copies on the way
      if (major == IRP_MJ_WRITE) {
        q.input = buf;
        q.inputLength = bytes;
      } else {
        q.outputLength = bytes;
      }
      uint8_t* at = buf;
      buf += bytes;
      nt::Submit(file_, q, [t, at, bytes, major](NTSTATUS st, ULONG_PTR got, const void* out) {
        const bool ok = NT_SUCCESS(st) && got == bytes && (major != IRP_MJ_READ || out);
        if (ok && major == IRP_MJ_READ && out != at) std::memcpy(at, out, bytes);
        if (!ok) t->failed = true;
        if (st == STATUS_DISK_FULL) t->full = true;
        if (t->pending.fetch_sub(1) != 1) return;
        if (t->failed) errno = t->full ? ENOSPC : EIO;
        t->done(!t->failed);
      });
    }
  }
  bool Io(UCHAR major, uint64_t first, uint32_t count, uint8_t* buf) {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false, result = false;
    int error = 0;
    Start(major, first, count, buf, [&](bool ok) {
      std::lock_guard<std::mutex> lock(mu);
      result = ok;
      error = ok ? 0 : errno;
      finished = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return finished; });
    if (!result) errno = error ? error : EIO;
    return result;
  }
  PFILE_OBJECT file_;
  uint64_t sectors_;
  bool ro_;
};

}  // namespace

namespace {

// The device over an open file object, which it takes over; null when the
// device does not tell its length.
std::shared_ptr<SectorDevice> DeviceOver(PFILE_OBJECT file, bool readOnly) {
  nt::IoRequest q;
  q.code = kGetLengthInfo;
  q.outputLength = 8;
  uint8_t len[8] = {};
  ULONG_PTR got = 0;
  if (!NT_SUCCESS(nt::SubmitAndWait(file, q, len, &got)) || got != 8) {
    nt::CloseFile(file);
    return nullptr;
  }
  uint64_t bytes = 0;
  for (int i = 7; i >= 0; --i) bytes = bytes << 8 | len[i];
  return std::make_shared<VolumeDevice>(file, bytes / kSectorSize, readOnly);
}

}  // namespace

std::shared_ptr<SectorDevice> OpenVolumeDevice(std::u16string_view ntPath, bool readOnly) {
  PFILE_OBJECT file = nullptr;
  ACCESS_MASK access = GENERIC_READ | (readOnly ? 0 : GENERIC_WRITE);
  if (!NT_SUCCESS(nt::OpenFile(ntPath, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &file))) return nullptr;
  return DeviceOver(file, readOnly);
}

std::shared_ptr<SectorDevice> DiskUnderVolume(PDEVICE_OBJECT disk, bool readOnly) {
  PFILE_OBJECT file = IoCreateStreamFileObject(nullptr, disk);
  return file ? DeviceOver(file, readOnly) : nullptr;
}

}  // namespace vandu::fat
