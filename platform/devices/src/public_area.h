// The public area of a storage device: the sectors of the disk the system
// sees (its drive letter), read and written by number. Either an image file
// beside the device's state, or a range of the device's own memory.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fat/sector_device.h"

namespace vandu::devices {

class SimDevice;

class PublicArea {
 public:
  virtual ~PublicArea() = default;
  virtual uint64_t Sectors() const = 0;
  virtual bool Read(uint64_t first, uint32_t count, void* out) = 0;
  virtual bool Write(uint64_t first, uint32_t count, const void* in) = 0;
  // True once every write before it is on the disk.
  virtual bool Flush() = 0;
};

// The image at `path` (owner-only), made sparse and formatted FAT when it
// does not exist yet. Null when it cannot be opened or made.
std::shared_ptr<PublicArea> OpenImageArea(const std::string& path, uint64_t sectors, uint32_t serial);

// A range of the device's memory, as the kind lays it out at the time of
// each request; writes go through to the memory file before they end.
struct MemoryRange {
  size_t offset;  // bytes
  uint64_t sectors;
};
std::shared_ptr<PublicArea> MemoryArea(SimDevice& device, std::function<MemoryRange()> range);

// Lays a FAT12 or FAT16 file system (no partition table) over the whole
// area: boot sector, two FATs, an empty root directory.
bool FormatFat(PublicArea& area, uint32_t serial);

// The area as the FAT engine's sector device.
std::shared_ptr<fat::SectorDevice> AreaSectors(std::shared_ptr<PublicArea> area);

}  // namespace vandu::devices
