// A sector device over a volume device of the machine's I/O manager, such
// as a mounted box's "\??\E:": sectors move with IRP_MJ_READ/IRP_MJ_WRITE.
#pragma once
#include <memory>
#include <string_view>

#include "fat/sector_device.h"
#include "ntddk.h"

namespace vandu::fat {

// Null when the device cannot be opened or does not tell its length; the
// open file object holds the volume until the device is released.
std::shared_ptr<SectorDevice> OpenVolumeDevice(std::u16string_view ntPath, bool readOnly = false);
// The same over the disk device under a volume, reached without an open of
// the volume (the file system's own way to its sectors).
std::shared_ptr<SectorDevice> DiskUnderVolume(PDEVICE_OBJECT disk, bool readOnly);

}  // namespace vandu::fat
