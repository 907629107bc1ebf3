// ScsiDisk: the SCSI pass-through requests, INQUIRY, sense data, storage queries and disk nodes of a USB key.
#include "scsi_disk.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "ntddk.h"
#include "ntdddisk.h"

namespace vandu::devices {

namespace {
std::string Field(const std::string& s, size_t n) {
  std::string f = s.substr(0, n);
  f.resize(n, ' ');
  return f;
}
std::string IdText(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == ' ' || c == '#' || c == '\\') ? '_' : c;
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}
}  // namespace

UCHAR ScsiDisk::Sense(ScsiRequest& r, UCHAR key, UCHAR asc, UCHAR ascq) {
  std::memset(r.sense, 0, sizeof r.sense);
  r.sense[0] = 0x70;
  r.sense[2] = key;
  r.sense[7] = 10;
  r.sense[12] = asc;
  r.sense[13] = ascq;
  r.length = 0;
  return kScsiCheckCondition;
}

UCHAR ScsiDisk::Inquiry(ScsiRequest& r) {
  UCHAR data[36] = {};
  data[0] = peripheralType_;
  data[1] = 0x80;  // removable medium
  data[2] = 0x04;
  data[3] = 0x02;
  data[4] = 31;
  std::memcpy(data + 8, Field(vendor_, 8).data(), 8);
  std::memcpy(data + 16, Field(product_, 16).data(), 16);
  std::memcpy(data + 32, Field(revision_, 4).data(), 4);
  ULONG n = std::min<ULONG>(r.length, sizeof data);
  if (r.cdbLength >= 5) n = std::min<ULONG>(n, r.cdb[4]);
  if (Faults::Take(faults_.shortInquiry)) n = std::min<ULONG>(n, 5);
  if (Faults::Take(faults_.garbledInquiry))
    for (ULONG i = 0; i < n; ++i) data[i] = static_cast<UCHAR>(0xA5 ^ (i * 37));
  std::memcpy(r.data, data, n);
  r.length = n;
  return kScsiGood;
}

UCHAR ScsiDisk::Command(ScsiRequest& r) {
  const UCHAR* c = r.cdb;
  std::shared_ptr<PublicArea> area =
      (c[0] == 0x25 || c[0] == 0x28 || c[0] == 0x2A || c[0] == 0x35) ? Public() : nullptr;
  if (!area) return Sense(r, 0x05, 0x20);  // invalid command operation code
  if (r.cdbLength != 10) return Sense(r, 0x05, 0x24);
  const uint64_t sectors = area->Sectors();
  switch (c[0]) {
    case 0x25: {  // READ CAPACITY(10): the last block's address and the block length
      if (!r.dataIn || r.length < 8) return Sense(r, 0x05, 0x24);
      const uint32_t last = static_cast<uint32_t>(std::min<uint64_t>(sectors - 1, 0xFFFFFFFFu));
      const UCHAR v[8] = {UCHAR(last >> 24), UCHAR(last >> 16), UCHAR(last >> 8), UCHAR(last), 0, 0, 2, 0};
      std::memcpy(r.data, v, 8);
      r.length = 8;
      return kScsiGood;
    }
    case 0x35:  // SYNCHRONIZE CACHE(10)
      r.length = 0;
      return area->Flush() ? kScsiGood : Sense(r, 0x03, 0x0C);
    default: {  // READ(10), WRITE(10)
      const uint64_t first = uint64_t{c[2]} << 24 | uint64_t{c[3]} << 16 | uint64_t{c[4]} << 8 | c[5];
      const uint32_t count = uint32_t{c[7]} << 8 | c[8];
      if (r.dataIn != (c[0] == 0x28) || r.length != count * 512) return Sense(r, 0x05, 0x24);
      if (first > sectors || count > sectors - first) return Sense(r, 0x05, 0x21);  // beyond the medium
      if (c[0] == 0x28)
        return area->Read(first, count, r.data) ? kScsiGood : Sense(r, 0x03, 0x11);  // unrecovered read error
      if (Faults::Take(faults_.failWrites)) return Sense(r, 0x03, 0x0C);             // write error
      return area->Write(first, count, r.data) ? kScsiGood : Sense(r, 0x03, 0x0C);
    }
  }
}

std::shared_ptr<PublicArea> ScsiDisk::Public() {
  std::lock_guard lock(publicMutex_);
  if (!public_ && !memoryFile().empty()) {
    std::string path = memoryFile();
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".mem") == 0) path.resize(path.size() - 4);
    public_ =
        OpenImageArea(path + ".disk", kPublicSectors, static_cast<uint32_t>(std::hash<std::string>{}(id() + serial_)));
  }
  return public_;
}

namespace {
// A transfer of whole sectors inside the area; the status to end with otherwise.
NTSTATUS CheckTransfer(const PublicArea& area, ULONG length, LONGLONG offset) {
  if (offset < 0 || offset % 512 || length % 512) return STATUS_INVALID_PARAMETER;
  const uint64_t first = static_cast<uint64_t>(offset) / 512, count = length / 512;
  if (first > area.Sectors() || count > area.Sectors() - first) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS ScsiDisk::Read(void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* information) {
  std::shared_ptr<PublicArea> area = Public();
  if (!area) return STATUS_INVALID_DEVICE_REQUEST;
  if (NTSTATUS st = CheckTransfer(*area, length, offset); !NT_SUCCESS(st)) return st;
  if (length && !area->Read(static_cast<uint64_t>(offset) / 512, length / 512, buffer)) return STATUS_IO_DEVICE_ERROR;
  *information = length;
  return STATUS_SUCCESS;
}

NTSTATUS ScsiDisk::Write(const void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* information) {
  std::shared_ptr<PublicArea> area = Public();
  if (!area) return STATUS_INVALID_DEVICE_REQUEST;
  if (areaServed) return STATUS_ACCESS_DENIED;  // lock or dismount the volume first
  if (NTSTATUS st = CheckTransfer(*area, length, offset); !NT_SUCCESS(st)) return st;
  if (Faults::Take(faults_.failWrites)) return STATUS_IO_DEVICE_ERROR;
  if (length && !area->Write(static_cast<uint64_t>(offset) / 512, length / 512, buffer)) return STATUS_IO_DEVICE_ERROR;
  *information = length;
  return STATUS_SUCCESS;
}

NTSTATUS ScsiDisk::Flush() {
  std::shared_ptr<PublicArea> area = Public();
  if (!area) return STATUS_SUCCESS;
  return area->Flush() ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
}

// The disk requests of a one-partition disk without a partition table (a
// "superfloppy", as flash disks come formatted): its one partition is the
// whole disk.
NTSTATUS ScsiDisk::DiskControl(PublicArea& area, ULONG code, void* out, ULONG outLength, ULONG_PTR* information) {
  const uint64_t sectors = area.Sectors();
  auto answer = [&](const void* v, ULONG n) {
    if (outLength < n) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, v, n);
    *information = n;
    return STATUS_SUCCESS;
  };
  switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_MEDIA_TYPES: {
      DISK_GEOMETRY g{};
      g.Cylinders.QuadPart = static_cast<LONGLONG>(sectors);
      g.MediaType = RemovableMedia;
      g.TracksPerCylinder = 1;
      g.SectorsPerTrack = 1;
      g.BytesPerSector = 512;
      return answer(&g, sizeof g);
    }
    case IOCTL_DISK_GET_PARTITION_INFO: {
      PARTITION_INFORMATION p{};
      p.PartitionLength.QuadPart = static_cast<LONGLONG>(sectors * 512);
      p.PartitionNumber = 1;
      p.PartitionType = 0x06;
      p.RecognizedPartition = TRUE;
      return answer(&p, sizeof p);
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
      PARTITION_INFORMATION_EX p{};
      p.PartitionLength.QuadPart = static_cast<LONGLONG>(sectors * 512);
      p.PartitionNumber = 1;
      p.Mbr.PartitionType = 0x06;
      p.Mbr.RecognizedPartition = TRUE;
      return answer(&p, sizeof p);
    }
    case IOCTL_DISK_GET_LENGTH_INFO: {
      const uint64_t bytes = sectors * 512;
      return answer(&bytes, sizeof bytes);
    }
    case IOCTL_DISK_IS_WRITABLE:
    case IOCTL_DISK_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY:
    case IOCTL_STORAGE_CHECK_VERIFY2: return STATUS_SUCCESS;
    default: return STATUS_INVALID_DEVICE_REQUEST;
  }
}

std::vector<NodeInfo> ScsiDisk::DiskNodes(const std::string& usbIds) const {
  static constexpr GUID kUsbClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
  static constexpr GUID kDiskClass = {0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
  NodeInfo usb;
  usb.instanceId = "USB\\" + usbIds + "\\" + serial_;
  usb.classGuid = kUsbClass;
  usb.description = "USB Mass Storage Device";
  usb.hardwareIds = {"USB\\" + usbIds};
  usb.compatibleIds = {"USB\\Class_08&SubClass_06&Prot_50", "USB\\Class_08"};
  NodeInfo disk;
  const std::string ven = IdText(vendor_), prod = IdText(product_), rev = IdText(revision_);
  disk.instanceId = "USBSTOR\\Disk&Ven_" + ven + "&Prod_" + prod + "&Rev_" + rev + "\\" + serial_ + "&0";
  disk.classGuid = kDiskClass;
  disk.description = "Disk drive";
  disk.hardwareIds = {"USBSTOR\\Disk" + ven + prod + rev,
                      "USBSTOR\\Disk" + ven + prod,
                      "USBSTOR\\Disk" + ven,
                      "USBSTOR\\" + ven + prod + rev.substr(0, 1),
                      ven + prod + rev.substr(0, 1),
                      "USBSTOR\\GenDisk",
                      "GenDisk"};
  disk.compatibleIds = {"USBSTOR\\Disk", "USBSTOR\\RAW"};
  disk.interfaces = {GUID_DEVINTERFACE_DISK};
  return {usb, disk};
}

NTSTATUS ScsiDisk::Control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                           ULONG_PTR* information) {
  switch (code) {
    case IOCTL_SCSI_PASS_THROUGH: {
      // Input and output: the header, with the data and the sense area at
      // their offsets in the same buffer.
      SCSI_PASS_THROUGH h;
      if (inLength < sizeof h || outLength < sizeof h) return STATUS_INVALID_PARAMETER;
      std::memcpy(&h, in, sizeof h);
      if (h.Length != sizeof h || h.CdbLength == 0 || h.CdbLength > 16 || h.DataIn > 2) return STATUS_INVALID_PARAMETER;
      const ULONG need = std::max<ULONG>(inLength, outLength);
      auto fits = [&](ULONG_PTR offset, ULONG n) {
        return n == 0 || (offset >= sizeof h && offset <= need && n <= need - offset);
      };
      if (!fits(h.DataBufferOffset, h.DataTransferLength) || !fits(h.SenseInfoOffset, h.SenseInfoLength))
        return STATUS_INVALID_PARAMETER;
      std::string buffer(need, '\0');
      std::memcpy(buffer.data(), in, inLength);
      ScsiRequest r{h.Cdb, h.CdbLength, h.DataIn == SCSI_IOCTL_DATA_IN,
                    reinterpret_cast<UCHAR*>(buffer.data() + h.DataBufferOffset), h.DataTransferLength};
      UCHAR status;
      if (Faults::Take(faults_.checkConditions))
        status = Sense(r, 0x04, 0x44);  // hardware error
      else if (h.Cdb[0] == 0x12 && r.dataIn && h.CdbLength == 6)
        status = Inquiry(r);        // longer: a vendor page
      else if (h.Cdb[0] == 0x00) {  // TEST UNIT READY
        r.length = 0;
        status = kScsiGood;
      } else
        status = Command(r);
      h.ScsiStatus = status;
      h.DataTransferLength = r.length;
      if (status == kScsiCheckCondition && h.SenseInfoLength) {
        h.SenseInfoLength = static_cast<UCHAR>(std::min<size_t>(h.SenseInfoLength, sizeof r.sense));
        std::memcpy(buffer.data() + h.SenseInfoOffset, r.sense, h.SenseInfoLength);
      } else {
        h.SenseInfoLength = 0;
      }
      std::memcpy(buffer.data(), &h, sizeof h);
      std::memcpy(out, buffer.data(), outLength);
      // What the caller gets back: the header, the sense data and the data read.
      ULONG_PTR end = sizeof h;
      if (h.SenseInfoLength) end = std::max<ULONG_PTR>(end, h.SenseInfoOffset + h.SenseInfoLength);
      if (h.DataIn == SCSI_IOCTL_DATA_IN && h.DataTransferLength)
        end = std::max<ULONG_PTR>(end, h.DataBufferOffset + h.DataTransferLength);
      *information = std::min<ULONG_PTR>(end, outLength);
      return STATUS_SUCCESS;
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
      if (outLength < sizeof(STORAGE_DEVICE_NUMBER)) return STATUS_BUFFER_TOO_SMALL;
      STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, deviceNumber, 0};
      std::memcpy(out, &n, sizeof n);
      *information = sizeof n;
      return STATUS_SUCCESS;
    }
    case IOCTL_STORAGE_QUERY_PROPERTY: {
      STORAGE_PROPERTY_QUERY q{};
      if (inLength < 8) return STATUS_INVALID_PARAMETER;
      std::memcpy(&q, in, 8);
      if (q.PropertyId != StorageDeviceProperty) return STATUS_NOT_SUPPORTED;
      if (q.QueryType == PropertyExistsQuery) return STATUS_SUCCESS;
      std::string d(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties), '\0');
      auto add = [&](const std::string& s) {
        DWORD at = static_cast<DWORD>(d.size());
        d += s;
        d.push_back('\0');
        return at;
      };
      STORAGE_DEVICE_DESCRIPTOR h{};
      h.Version = sizeof h;
      h.RemovableMedia = TRUE;
      h.BusType = BusTypeUsb;
      h.VendorIdOffset = add(Field(vendor_, 8));
      h.ProductIdOffset = add(Field(product_, 16));
      h.ProductRevisionOffset = add(Field(revision_, 4));
      h.SerialNumberOffset = add(serial_);
      h.Size = static_cast<DWORD>(d.size());
      std::memcpy(d.data(), &h, offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
      // A short buffer gets the header's first bytes (Version and Size), as
      // callers ask for the size first.
      if (outLength < 8) return STATUS_BUFFER_TOO_SMALL;
      ULONG n = std::min<ULONG>(outLength, static_cast<ULONG>(d.size()));
      std::memcpy(out, d.data(), n);
      *information = n;
      return STATUS_SUCCESS;
    }
    default: {
      std::shared_ptr<PublicArea> area = Public();
      return area ? DiskControl(*area, code, out, outLength, information) : STATUS_INVALID_DEVICE_REQUEST;
    }
  }
}

}  // namespace vandu::devices
