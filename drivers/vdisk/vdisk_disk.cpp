// Disk requests of volume devices: one partition from byte 512 over the
// volume's data size, 512-byte sectors, one sector per track and cylinder.
#include "vdisk_disk.h"

#include <algorithm>
#include <cstring>

// Presents a volume as a small partitioned disk, using only the numbers in the view; the image
// itself is neither read nor changed here. Each query that returns a structure first checks the
// caller's buffer length, then builds the answer and leaves its byte count in Information. The
// status goes back to the caller, which still has to complete the IRP. Codes not listed in the
// switch are refused as an invalid parameter.
NTSTATUS vdisk_disk_request(PIRP irp, const VDISK_DISK_VIEW& v) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
  const ULONG out = sl->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONG in = sl->Parameters.DeviceIoControl.InputBufferLength;
  auto* buf = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  // A case that returns without setting Information reports 0 bytes through this line.
  irp->IoStatus.Information = 0;
  // Zeroing first keeps stack contents out of the members not set here, such as the partition
  // type. The offset and the hidden sector count must agree: 512 / 512 = 1.
  auto partition = [&](PARTITION_INFORMATION* p, bool recognized) {
    std::memset(p, 0, sizeof *p);
    p->StartingOffset.QuadPart = 512;
    p->PartitionLength.QuadPart = v.dataSize;
    p->HiddenSectors = 1;
    p->RecognizedPartition = recognized;
  };
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_MEDIA_TYPES: {
      if (out < sizeof(DISK_GEOMETRY)) return STATUS_BUFFER_TOO_SMALL;
      DISK_GEOMETRY g{};
      // With one track of one 512-byte sector, a cylinder is one sector, so the cylinder count
      // carries the whole size: 1 MiB of data needs 2048.
      g.Cylinders.QuadPart = v.cylinders;
      g.MediaType = v.removable ? RemovableMedia : FixedMedia;
      g.TracksPerCylinder = 1;
      g.SectorsPerTrack = 1;
      g.BytesPerSector = 512;
      std::memcpy(buf, &g, sizeof g);
      irp->IoStatus.Information = sizeof g;
      return STATUS_SUCCESS;
    }
    case IOCTL_DISK_VERIFY: {
      if (in < sizeof(VERIFY_INFORMATION)) return STATUS_INVALID_PARAMETER;
      VERIFY_INFORMATION vi;
      std::memcpy(&vi, buf, sizeof vi);
      irp->IoStatus.Information = vi.Length;
      return STATUS_SUCCESS;
    }
    case IOCTL_DISK_IS_WRITABLE: return v.readOnly ? STATUS_MEDIA_WRITE_PROTECTED : STATUS_SUCCESS;
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
      if (out < sizeof(PARTITION_INFORMATION_EX)) return STATUS_BUFFER_TOO_SMALL;
      PARTITION_INFORMATION_EX p{};
      // The zeroed PartitionStyle is the MBR style, so the Mbr member of the union is the one to
      // fill.
      p.StartingOffset.QuadPart = 512;
      p.PartitionLength.QuadPart = v.dataSize;
      p.Mbr.HiddenSectors = 1;
      std::memcpy(buf, &p, sizeof p);
      irp->IoStatus.Information = sizeof p;
      return STATUS_SUCCESS;
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
      if (out < sizeof(PARTITION_INFORMATION)) return STATUS_BUFFER_TOO_SMALL;
      PARTITION_INFORMATION p;
      partition(&p, false);
      std::memcpy(buf, &p, sizeof p);
      irp->IoStatus.Information = sizeof p;
      return STATUS_SUCCESS;
    }
    case IOCTL_DISK_GET_DRIVE_LAYOUT: {
      if (out < sizeof(DRIVE_LAYOUT_INFORMATION)) return STATUS_BUFFER_OVERFLOW;
      DRIVE_LAYOUT_INFORMATION l{};
      l.PartitionCount = 1;
      partition(&l.PartitionEntry[0], true);
      std::memcpy(buf, &l, sizeof l);
      irp->IoStatus.Information = sizeof l;
      return STATUS_SUCCESS;
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
      if (out < 8) return STATUS_BUFFER_TOO_SMALL;
      std::memcpy(buf, &v.dataSize, 8);
      irp->IoStatus.Information = 8;
      return STATUS_SUCCESS;
    }
    // Nothing is stored. A read-only volume refuses before the input length is looked at.
    case IOCTL_DISK_SET_PARTITION_INFO:
      if (v.readOnly) return STATUS_MEDIA_WRITE_PROTECTED;
      return in == 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_DISK_MEDIA_REMOVAL:
    case IOCTL_STORAGE_CHECK_VERIFY2:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_MEDIA_REMOVAL: return STATUS_SUCCESS;
    case IOCTL_MOUNTDEV_QUERY_UNIQUE_ID: {
      const char id[] = {'V', 'e', 'x', 'D', 'i', 's', 'k', static_cast<char>('A' + v.drive)};
      const USHORT length = sizeof id;
      // The full answer takes 2 + 8 = 10 bytes. A buffer of 2 or 3 bytes still receives the
      // length, 8, so the caller can size its next request; 4 to 9 bytes get an error without
      // data.
      if (out < 4) {
        if (out >= 2) std::memcpy(buf, &length, 2);
        irp->IoStatus.Information = std::min<ULONG>(out, 4);
        return STATUS_BUFFER_OVERFLOW;
      }
      if (out < length + 2u) return STATUS_BUFFER_TOO_SMALL;
      std::memcpy(buf, &length, 2);
      std::memcpy(buf + 2, id, length);
      irp->IoStatus.Information = 2u + length;
      return STATUS_SUCCESS;
    }
    case IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME: {
      const char* text = "\\DosDevices\\";
      char16_t name[16];
      size_t n = 0;
      for (; text[n]; ++n) name[n] = static_cast<char16_t>(text[n]);
      name[n++] = static_cast<char16_t>(u'A' + v.drive);
      name[n++] = u':';
      const USHORT bytes = static_cast<USHORT>(n * 2);
      // For drive 2 the name is \DosDevices\C:, 14 characters or 28 bytes without a terminator, so
      // 32 bytes are needed. A shorter buffer of at least 4 bytes gets the length at offset 2.
      if (out < bytes + 4u) {
        if (out >= 4) {
          std::memset(buf, 0, 4);
          std::memcpy(buf + 2, &bytes, 2);
        }
        irp->IoStatus.Information = std::min<ULONG>(out, 6);
        return STATUS_BUFFER_OVERFLOW;
      }
      // The first byte is the flag UseOnlyIfThereAreNoOtherLinks, false here; the second pads the
      // length to offset 2.
      buf[0] = 0;
      buf[1] = 0;
      std::memcpy(buf + 2, &bytes, 2);
      std::memcpy(buf + 4, name, bytes);
      irp->IoStatus.Information = 4u + bytes;
      return STATUS_SUCCESS;
    }
    default: return STATUS_INVALID_PARAMETER;
  }
}
