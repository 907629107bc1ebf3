// Control requests of this platform's volume devices ("\\.\X:"), beside the
// system's FSCTL codes that the volume drivers answer. Codes use a vendor
// device type, so they never meet a system code.
#pragma once
#include <cstdint>

namespace vandu {

// Sets the volume label of the file system served from the volume. Input:
// the label in UTF-16 (no terminator; empty removes the label), at most
// kVolumeLabelMaxChars units; no output. Fails with ERROR_INVALID_NAME for a
// label the file system cannot hold, ERROR_NOT_READY when no file system is
// served from the volume, ERROR_WRITE_PROTECT on a read-only volume.
// CTL_CODE(0x8056, 0x801, METHOD_BUFFERED, FILE_WRITE_ACCESS).
constexpr uint32_t kIoctlVolumeSetLabel = 0x8056A004u;
constexpr uint32_t kVolumeLabelMaxChars = 64;

}  // namespace vandu
