// Public areas of storage devices: a sector image beside the device's
// state, or a range of its memory, and the FAT format a new image gets.
#include "public_area.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "devices/simdevice.h"

namespace vandu::devices {
namespace {

constexpr uint64_t kSector = 512;

class ImageArea : public PublicArea {
 public:
  ImageArea(int fd, uint64_t sectors) : fd_(fd), sectors_(sectors) {}
  ~ImageArea() override { ::close(fd_); }
  uint64_t Sectors() const override { return sectors_; }
  bool Read(uint64_t first, uint32_t count, void* out) override {
    return Fits(first, count) && Transfer(false, static_cast<char*>(out), first, count);
  }
  bool Write(uint64_t first, uint32_t count, const void* in) override {
    return Fits(first, count) && Transfer(true, const_cast<char*>(static_cast<const char*>(in)), first, count);
  }
  bool Flush() override { return ::fdatasync(fd_) == 0; }

 private:
  bool Fits(uint64_t first, uint32_t count) const { return first <= sectors_ && count <= sectors_ - first; }
  bool Transfer(bool write, char* data, uint64_t first, uint32_t count) {
    size_t done = 0, want = size_t{count} * kSector;
    while (done < want) {
      const off_t at = static_cast<off_t>(first * kSector + done);
      ssize_t n = write ? ::pwrite(fd_, data + done, want - done, at) : ::pread(fd_, data + done, want - done, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  int fd_;
  uint64_t sectors_;
};

class DeviceMemoryArea : public PublicArea {
 public:
  DeviceMemoryArea(SimDevice& d, std::function<MemoryRange()> range) : d_(d), range_(std::move(range)) {}
  uint64_t Sectors() const override { return Range().sectors; }
  bool Read(uint64_t first, uint32_t count, void* out) override {
    const MemoryRange r = Range();
    if (first > r.sectors || count > r.sectors - first) return false;
    std::memcpy(out, d_.memory().data() + r.offset + first * kSector, size_t{count} * kSector);
    return true;
  }
  bool Write(uint64_t first, uint32_t count, const void* in) override {
    const MemoryRange r = Range();
    if (first > r.sectors || count > r.sectors - first) return false;
    const size_t at = r.offset + first * kSector, n = size_t{count} * kSector;
    std::memcpy(d_.memory().data() + at, in, n);
    return d_.Persist(at, n);
  }
  bool Flush() override { return true; }  // every write was synced

 private:
  // The kind's range, cut to the memory there is.
  MemoryRange Range() const {
    MemoryRange r = range_();
    const size_t size = d_.memory().size();
    const uint64_t have = size > r.offset ? (size - r.offset) / kSector : 0;
    if (r.offset > size) r.offset = size;
    r.sectors = std::min(r.sectors, have);
    return r;
  }
  SimDevice& d_;
  std::function<MemoryRange()> range_;
};

class Sectors : public fat::SectorDevice {
 public:
  explicit Sectors(std::shared_ptr<PublicArea> a) : a_(std::move(a)) {}
  uint64_t SectorCount() const override { return a_->Sectors(); }
  bool ReadSectors(uint64_t first, uint32_t count, void* out) override { return a_->Read(first, count, out); }
  bool WriteSectors(uint64_t first, uint32_t count, const void* in) override { return a_->Write(first, count, in); }
  bool Flush() override { return a_->Flush(); }

 private:
  std::shared_ptr<PublicArea> a_;
};

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

}  // namespace

std::shared_ptr<PublicArea> OpenImageArea(const std::string& path, uint64_t sectors, uint32_t serial) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kSector)) {
      ::close(fd);
      return nullptr;
    }
    return std::make_shared<ImageArea>(fd, static_cast<uint64_t>(st.st_size) / kSector);
  }
  if (errno != ENOENT) return nullptr;
  // A new image is made whole under a temporary name, so that a host that
  // dies on the way leaves none rather than an unformatted one.
  const std::string tmp = path + ".new";
  fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  auto area = std::make_shared<ImageArea>(fd, sectors);
  if (::ftruncate(fd, static_cast<off_t>(sectors * kSector)) != 0 || !FormatFat(*area, serial) || !area->Flush() ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return nullptr;
  }
  int dir = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return area;
}

std::shared_ptr<PublicArea> MemoryArea(SimDevice& device, std::function<MemoryRange()> range) {
  return std::make_shared<DeviceMemoryArea>(device, std::move(range));
}

std::shared_ptr<fat::SectorDevice> AreaSectors(std::shared_ptr<PublicArea> area) {
  return std::make_shared<Sectors>(std::move(area));
}

bool FormatFat(PublicArea& area, uint32_t serial) {
  const uint64_t total = area.Sectors();
  constexpr uint32_t kReserved = 1, kRootEntries = 512, kRootSectors = kRootEntries * 32 / kSector;
  // The smallest cluster that keeps the count within FAT16's range; FAT12
  // below 4085 clusters.
  uint32_t spc = 0, fatSectors = 0, bits = 0;
  for (uint32_t c = 1; c <= 128 && !spc; c *= 2) {
    for (uint32_t b : {16u, 12u}) {
      uint32_t fat = 1;
      uint64_t clusters = 0;
      for (;;) {
        const uint64_t meta = kReserved + 2ull * fat + kRootSectors;
        if (meta >= total) return false;
        clusters = (total - meta) / c;
        const uint64_t need = ((clusters + 2) * b + 7) / 8;
        const uint32_t sectors = static_cast<uint32_t>((need + kSector - 1) / kSector);
        if (sectors <= fat) break;
        fat = sectors;
      }
      if (b == 16 && clusters > 65524) break;    // a larger cluster
      if (b == 16 && clusters < 4085) continue;  // FAT12
      if (b == 12 && clusters >= 4085) break;
      spc = c, fatSectors = fat, bits = b;
      break;
    }
  }
  if (!spc || total > 0xFFFFFFFFull) return false;

  std::vector<uint8_t> boot(kSector, 0);
  const uint8_t jump[3] = {0xEB, 0x3C, 0x90};
  std::memcpy(boot.data(), jump, 3);
  std::memcpy(boot.data() + 3, "MSWIN4.1", 8);
  Put16(&boot[11], kSector);
  boot[13] = static_cast<uint8_t>(spc);
  Put16(&boot[14], kReserved);
  boot[16] = 2;
  Put16(&boot[17], kRootEntries);
  if (total < 65536)
    Put16(&boot[19], static_cast<uint32_t>(total));
  else
    Put32(&boot[32], static_cast<uint32_t>(total));
  boot[21] = 0xF8;
  Put16(&boot[22], fatSectors);
  Put16(&boot[24], 32);  // sectors per track
  Put16(&boot[26], 64);  // heads
  boot[36] = 0x80;
  boot[38] = 0x29;
  Put32(&boot[39], serial);
  std::memcpy(&boot[43], "NO NAME    ", 11);
  std::memcpy(&boot[54], bits == 12 ? "FAT12   " : "FAT16   ", 8);
  const uint8_t halt[3] = {0xF4, 0xEB, 0xFD};  // not bootable: hlt, jump back
  std::memcpy(&boot[62], halt, 3);
  boot[510] = 0x55;
  boot[511] = 0xAA;

  std::vector<uint8_t> fat(size_t{fatSectors} * kSector, 0);
  fat[0] = 0xF8, fat[1] = 0xFF, fat[2] = 0xFF;
  if (bits == 16) fat[3] = 0xFF;
  std::vector<uint8_t> root(size_t{kRootSectors} * kSector, 0);
  return area.Write(0, 1, boot.data()) && area.Write(kReserved, fatSectors, fat.data()) &&
         area.Write(kReserved + fatSectors, fatSectors, fat.data()) &&
         area.Write(kReserved + 2 * fatSectors, kRootSectors, root.data());
}

}  // namespace vandu::devices
