// Disk requests and their records, with the layouts the system's disk
// interface defines.
#pragma once
#include "ntddk.h"

// Defines disk and storage control codes and the records that go with them. The codes follow
// CTL_CODE, with the method bits 0 (METHOD_BUFFERED) in each: 0x74004 is device type 7, read
// access, function 1. The size checks hold the records to the layout both sides of a request must
// share.
enum : ULONG {
  IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x70000,
  IOCTL_DISK_VERIFY = 0x70014,
  IOCTL_DISK_IS_WRITABLE = 0x70024,
  IOCTL_DISK_GET_PARTITION_INFO_EX = 0x70048,
  IOCTL_DISK_GET_MEDIA_TYPES = 0x70C00,
  IOCTL_DISK_GET_PARTITION_INFO = 0x74004,
  IOCTL_DISK_GET_DRIVE_LAYOUT = 0x7400C,
  IOCTL_DISK_GET_LENGTH_INFO = 0x7405C,
  IOCTL_DISK_CHECK_VERIFY = 0x74800,
  IOCTL_DISK_MEDIA_REMOVAL = 0x74804,
  IOCTL_DISK_SET_PARTITION_INFO = 0x7C008,
  IOCTL_STORAGE_CHECK_VERIFY2 = 0x2D0800,
  IOCTL_STORAGE_CHECK_VERIFY = 0x2D4800,
  IOCTL_STORAGE_MEDIA_REMOVAL = 0x2D4804,
};

enum : int32_t { RemovableMedia = 11, FixedMedia = 12 };

struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  int32_t MediaType;
  ULONG TracksPerCylinder;
  ULONG SectorsPerTrack;
  ULONG BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);

struct PARTITION_INFORMATION {
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  ULONG HiddenSectors;
  ULONG PartitionNumber;
  UCHAR PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  BOOLEAN RewritePartition;
};
// The fields end at byte 28; the 8-byte alignment of LARGE_INTEGER pads the record to 32.
static_assert(sizeof(PARTITION_INFORMATION) == 32);

struct PARTITION_INFORMATION_MBR {
  UCHAR PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  ULONG HiddenSectors;
};

struct PARTITION_INFORMATION_EX {
  int32_t PartitionStyle;  // 0: MBR
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  ULONG PartitionNumber;
  BOOLEAN RewritePartition;
  // Starts at byte 32. The Gpt bytes fix its size at 112 although Mbr needs only 8, which gives
  // 144 in all.
  union {
    PARTITION_INFORMATION_MBR Mbr;
    UCHAR Gpt[112];
  };
};
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);

struct DRIVE_LAYOUT_INFORMATION {
  ULONG PartitionCount;
  ULONG Signature;
  // First of PartitionCount entries: four partitions need 8 + 4 * 32 = 136 bytes, not sizeof.
  PARTITION_INFORMATION PartitionEntry[1];
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION) == 40);

struct VERIFY_INFORMATION {
  LARGE_INTEGER StartingOffset;
  ULONG Length;
};
static_assert(sizeof(VERIFY_INFORMATION) == 16);
