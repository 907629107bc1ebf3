// A block device read and written in 512-byte sectors by number.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace vandu::fat {

constexpr uint32_t kSectorSize = 512;

// A write that fails leaves errno ENOSPC when the device's host had no room
// for it (the disk under an image is full): the volume then reports a full
// disk, not a broken one. The same holds on the thread that runs a failed
// write's `done`, when `done` runs.
class SectorDevice {
 public:
  virtual ~SectorDevice() = default;
  virtual uint64_t SectorCount() const = 0;
  virtual bool ReadSectors(uint64_t first, uint32_t count, void* out) = 0;
  // The same without waiting: `done` runs once `out` is filled (or the
  // read failed), on whichever thread ends it; at once by default.
  virtual void ReadSectorsAsync(uint64_t first, uint32_t count, void* out, std::function<void(bool ok)> done) {
    done(ReadSectors(first, count, out));
  }
  // True when ReadSectorsAsync returns before the read ends, so that reads
  // ahead of a reader run meanwhile; else they would hold it up.
  virtual bool ReadsInBackground() const { return false; }
  virtual bool WriteSectors(uint64_t first, uint32_t count, const void* in) = 0;
  // True when the device queues requests and ends them in the order of
  // their arrival wherever they overlap, so that a write need not be
  // waited for before the next request (WriteSectorsAsync), and a flush
  // ends after every write queued before it and covers them all.
  virtual bool QueuesInOrder() const { return false; }
  virtual void WriteSectorsAsync(uint64_t first, uint32_t count, const void* in, std::function<void(bool ok)> done) {
    done(WriteSectors(first, count, in));
  }
  virtual bool Flush() { return true; }
  virtual bool ReadOnly() const { return false; }
};

// A device over a host image file (regular or sparse).
class ImageFileDevice : public SectorDevice {
 public:
  ~ImageFileDevice() override;
  // Null (with errno set) when the file cannot be opened.
  static ImageFileDevice* Open(const std::string& path, bool readOnly = false);
  uint64_t SectorCount() const override { return sectors_; }
  bool ReadSectors(uint64_t first, uint32_t count, void* out) override;
  bool WriteSectors(uint64_t first, uint32_t count, const void* in) override;
  bool Flush() override;
  bool ReadOnly() const override { return readOnly_; }

 private:
  ImageFileDevice(int fd, uint64_t sectors, bool ro) : fd_(fd), sectors_(sectors), readOnly_(ro) {}
  int fd_;
  uint64_t sectors_;
  bool readOnly_;
};

}  // namespace vandu::fat
