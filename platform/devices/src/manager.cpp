// The device manager of the machine host: the simulated devices that are
// plugged in, their device nodes and interfaces, one NT device object per
// device with a symbolic link for every interface path, and the
// device-interface notifications of windows and services.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "devices/simdevice.h"
#include "devmgr_wire.h"
#include "fat/drive_hook.h"
#include "machine/host.h"
#include "nt/iomgr.h"
#include "ntddk.h"
#include "scm/manager.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/registry.h"
// after the user-mode headers, whose definitions it shares
#include "ntifs.h"
#include "public_area.h"

extern char** environ;

namespace vandu::devices {

void StartSystemDisk();  // system_disk.cpp

namespace {

namespace fs = std::filesystem;
using devmgr::DeviceNode;
using devmgr::Interface;

struct Kind {
  std::string help;
  Factory factory;
};
std::map<std::string, Kind>& Kinds() {
  static auto* k = new std::map<std::string, Kind>;
  return *k;
}

// One simulated device, plugged in or not.
struct Device {
  std::string id, kind;
  std::unique_ptr<SimDevice> sim;
  bool plugged = false;
  std::vector<DeviceNode> nodes;  // while plugged
  PDEVICE_OBJECT object = nullptr;
  std::vector<std::u16string> links;
  char drive = 0;       // the volume's letter, kept across plugs
  uint64_t locker = 0;  // the handle that locked the volume (FSCTL_LOCK_VOLUME)
  std::mutex io;        // one request at a time
};

struct Registration {
  uint32_t id;
  uint64_t client;
  pid_t pid;
  uint32_t recipient;  // 0 window, 1 service
  uint64_t window;
  bool all;
  GUID filter;
  bool wide;
};

struct WindowEvent {
  uint32_t id, type;
  std::string record;
};

struct Waiter {
  std::deque<WindowEvent> queue;
  host::CallPtr call;
};

// Lock order: a device's io lock, then the manager's lock.
struct Manager {
  std::recursive_mutex mutex;                              // everything below
  std::map<std::string, std::shared_ptr<Device>> devices;  // by id
  std::map<PDEVICE_OBJECT, std::shared_ptr<Device>> byObject;
  std::vector<Registration> registrations;
  std::map<uint64_t, Waiter> waiters;  // by client
  uint32_t nextRegistration = 1;
  uint32_t nextDevInst = 0x100;
  uint32_t nextDeviceNumber = 1;
  PDRIVER_OBJECT driver = nullptr;
  std::string dir;
};
Manager& M() {
  static auto* m = new Manager;
  return *m;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "\\?\usbstor#disk&ven_x#serial#{class}", as Windows spells disk interfaces.
std::string InterfacePath(const std::string& instanceId, const GUID& g) {
  std::string s = instanceId;
  std::replace(s.begin(), s.end(), '\\', '#');
  return "\\\\?\\" + Lower(s + "#" + GuidText(g));
}

// Replaces the file whole (a host that dies leaves the old or the new one);
// with `flush`, on the disk before it returns.
bool WriteFileDurably(const std::string& path, const std::string& data, bool flush = true) {
  const std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == data.size() && (!flush || ::fsync(fd) == 0);
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) return false;
  if (!flush) return true;
  int d = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return true;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool SaveState(const Device& d, bool flush = true) {
  std::string text = "kind=" + d.kind + "\nplugged=" + (d.plugged ? "1" : "0") + "\n";
  if (d.drive) text += std::string("drive=") + d.drive + "\n";
  text += d.sim->Save();
  return WriteFileDurably(M().dir + "/" + d.id + ".state", text, flush);
}

// What a device saves of itself while it answers a command: a key commits
// its settings in milliseconds, and the command's caller allows it no more
// than a key needs (a second for a USB exchange), while a flush of the
// host's disk can take longer on a loaded machine. The state file is
// replaced whole all the same, so that a host that ends keeps it.
std::function<bool()> DeviceSaver(Device* d) {
  return [d] {
    std::lock_guard lock(M().mutex);
    return SaveState(*d, false);
  };
}

// ---- notifications ---------------------------------------------------------------
std::string Record(const Registration& r, const Interface& f) {
  const size_t fixed = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
  std::string out;
  if (r.wide) {
    std::u16string name = Wide(f.path);
    out.resize(fixed + (name.size() + 1) * 2, '\0');
    std::memcpy(out.data() + fixed, name.data(), name.size() * 2);
  } else {
    out.resize(fixed + f.path.size() + 1, '\0');
    std::memcpy(out.data() + fixed, f.path.data(), f.path.size());
  }
  DEV_BROADCAST_DEVICEINTERFACE_A h{};
  h.dbcc_size = static_cast<DWORD>(out.size());
  h.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  h.dbcc_classguid = f.classGuid;
  std::memcpy(out.data(), &h, fixed);
  return out;
}

void Flush(uint64_t client) {
  Waiter& w = M().waiters[client];
  if (!w.call || w.queue.empty()) return;
  WindowEvent e = std::move(w.queue.front());
  w.queue.pop_front();
  w.call->Reply(ERROR_SUCCESS, wire::Writer().U32(e.id).U32(e.type).Str(e.record).take());
  w.call.reset();
}

// Under the manager's lock.
void Announce(const Device& d, DWORD type) {
  for (const DeviceNode& n : d.nodes)
    for (const Interface& f : n.interfaces)
      for (const Registration& r : M().registrations) {
        if (!r.all && !(r.filter == f.classGuid)) continue;
        std::string record = Record(r, f);
        if (r.recipient == DEVICE_NOTIFY_SERVICE_HANDLE) {
          scm::DeliverServiceControl(static_cast<uint32_t>(r.pid), SERVICE_CONTROL_DEVICEEVENT, type, record);
        } else {
          M().waiters[r.client].queue.push_back({r.id, type, std::move(record)});
          Flush(r.client);
        }
      }
}

// ---- the NT side ----------------------------------------------------------------
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

std::shared_ptr<Device> DeviceOf(PDEVICE_OBJECT object) {
  std::lock_guard lock(M().mutex);
  auto it = M().byObject.find(object);
  return it == M().byObject.end() ? nullptr : it->second;
}

bool Unplug(const std::shared_ptr<Device>& d, bool announce);

// Counts the request towards an injected removal; true when the device is
// pulled out now (the request then fails as on a device that is gone).
bool RemovedNow(const std::shared_ptr<Device>& d) {
  if (d->sim->faults().removeAfter <= 0) return false;
  if (--d->sim->faults().removeAfter > 0) return false;
  std::lock_guard lock(M().mutex);
  Unplug(d, true);
  return true;
}

// ---- the public area's file system ----------------------------------------------
std::string VolumeFolder(const Device& d) { return M().dir + "/" + d.id + ".volume"; }

// A host that died left its file system's mount on the folder, dead (no
// mount of this host is there while the area is not served).
void DetachDeadMount(const std::string& folder) {
  struct statvfs st;  // a dead mount's root still answers stat(), not statvfs()
  if (::statvfs(folder.c_str(), &st) == 0 || errno != ENOTCONN) return;
  if (::umount2(folder.c_str(), MNT_DETACH) == 0 || errno != EPERM) return;
  const char* argv[] = {"fusermount3", "-u", "-z", "-q", folder.c_str(), nullptr};  // a user's FUSE mount
  pid_t pid;
  if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// Serves the FAT file system of the public area at the drive's folder. A
// disk that holds none stays a raw volume ("RAW"), whose folder takes no
// files: the drive shows what the sectors hold, nothing else.
void ServeArea(Device& d) {
  std::shared_ptr<PublicArea> area = d.sim->Public();
  if (!area || !d.drive || d.sim->areaServed) return;
  const std::string folder = VolumeFolder(d);
  DetachDeadMount(folder);
  ::chmod(folder.c_str(), 0700);
  d.sim->areaServed = true;
  if (fat::MountFatDrive(AreaSectors(area), d.drive)) return;
  d.sim->areaServed = false;
  ::chmod(folder.c_str(), 0500);
}

// The file system leaves the area, flushed; the drive stays, raw.
void StopServing(Device& d, bool keepDrive = true) {
  if (!d.sim->areaServed) return;
  fat::DismountFatDrive(d.drive);
  d.sim->areaServed = false;
  if (!keepDrive) return;
  if (std::optional<DriveInfo> info = FindDrive(d.drive)) {
    info->fsName = "RAW";
    info->label.clear();
    AddDrive(*info);
  }
  ::chmod(VolumeFolder(d).c_str(), 0500);
}

// The volume requests of a disk's handles, as a file system answers them on
// Windows: a lock waits for no file to be open on the drive, a dismount
// takes the file system off (locked or not), and when the lock goes the
// volume is mounted again if its sectors hold a FAT file system.
NTSTATUS VolumeControl(Device& d, uint64_t file, ULONG code) {
  if (!d.sim->Public() || !d.drive) return STATUS_INVALID_DEVICE_REQUEST;
  switch (code) {
    case FSCTL_LOCK_VOLUME:
      if (d.locker) return STATUS_ACCESS_DENIED;
      if (d.sim->areaServed && !fat::LockFatDrive(d.drive)) return STATUS_ACCESS_DENIED;
      d.locker = file;
      return STATUS_SUCCESS;
    case FSCTL_UNLOCK_VOLUME:
      if (!d.locker || d.locker != file) return STATUS_NOT_LOCKED;
      d.locker = 0;
      if (d.sim->areaServed)
        fat::UnlockFatDrive(d.drive);
      else
        ServeArea(d);
      return STATUS_SUCCESS;
    case FSCTL_DISMOUNT_VOLUME: StopServing(d); return STATUS_SUCCESS;
    default: return STATUS_INVALID_DEVICE_REQUEST;
  }
}

NTSTATUS Dispatch(PDEVICE_OBJECT object, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  auto d = DeviceOf(object);
  const uint64_t file = reinterpret_cast<uintptr_t>(sl->FileObject);
  if (sl->MajorFunction == IRP_MJ_CLOSE || sl->MajorFunction == IRP_MJ_CLEANUP) {
    if (d && sl->MajorFunction == IRP_MJ_CLEANUP) {
      std::lock_guard io(d->io);
      d->sim->Close(file);
      if (file && d->locker == file) {  // the lock goes with its handle
        std::lock_guard lock(M().mutex);
        VolumeControl(*d, file, FSCTL_UNLOCK_VOLUME);
      }
    }
    return Complete(irp, STATUS_SUCCESS);
  }
  if (!d) return Complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
  std::lock_guard io(d->io);
  {
    std::lock_guard lock(M().mutex);
    if (!d->plugged || d->object != object) return Complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
  }
  if (sl->MajorFunction == IRP_MJ_CREATE)
    return Complete(
        irp,
        d->sim->Create(
            file, (sl->FileObject->ReadAccess ? GENERIC_READ : 0) | (sl->FileObject->WriteAccess ? GENERIC_WRITE : 0),
            sl->Parameters.Create.ShareAccess,
            SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), irp->RequestorMode)));
  if (RemovedNow(d)) return Complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
  ULONG_PTR info = 0;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  switch (sl->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL: {
      const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
      const ULONG method = code & 3;
      void* in = irp->AssociatedIrp.SystemBuffer;
      void* out = in;
      if (method == METHOD_OUT_DIRECT || method == METHOD_IN_DIRECT)
        out = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0) : nullptr;
      else if (method == METHOD_NEITHER) {
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
      }
      // A buffered request's input and output share one buffer: the input is
      // copied out first so a device may answer in place.
      std::string input(static_cast<const char*>(in ? in : ""),
                        in ? sl->Parameters.DeviceIoControl.InputBufferLength : 0);
      status = d->sim->ControlOf(file, code, input.data(), static_cast<ULONG>(input.size()), out,
                                 out ? sl->Parameters.DeviceIoControl.OutputBufferLength : 0, &info);
      break;
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
      // Buffered here; a request passed down from a driver above may come
      // with its memory descriptor instead.
      void* buffer = irp->AssociatedIrp.SystemBuffer;
      if (!buffer && irp->MdlAddress) buffer = MmGetSystemAddressForMdlSafe(irp->MdlAddress, 0);
      const ULONG length = sl->Parameters.Read.Length;
      if (!buffer && length) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      status = sl->MajorFunction == IRP_MJ_READ
                   ? d->sim->Read(buffer, length, sl->Parameters.Read.ByteOffset.QuadPart, &info)
                   : d->sim->Write(buffer, length, sl->Parameters.Write.ByteOffset.QuadPart, &info);
      break;
    }
    case IRP_MJ_FLUSH_BUFFERS: status = d->sim->Flush(); break;
    case IRP_MJ_FILE_SYSTEM_CONTROL: {
      std::lock_guard lock(M().mutex);
      status = VolumeControl(*d, file, sl->Parameters.FileSystemControl.FsControlCode);
      break;
    }
    default: break;
  }
  return Complete(irp, status, info);
}

PDRIVER_OBJECT Driver() {
  if (M().driver) return M().driver;
  static std::u16string name = u"\\Driver\\VanduDevices";
  auto* d = static_cast<PDRIVER_OBJECT>(std::calloc(1, sizeof(DRIVER_OBJECT)));
  d->Type = IO_TYPE_DRIVER;
  d->Size = sizeof(DRIVER_OBJECT);
  d->DriverName = {static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  for (auto& f : d->MajorFunction) f = Dispatch;
  M().driver = d;
  return d;
}

// The volume of a storage device: a removable drive whose files are a
// folder under the machine root, its letter linked to the device (so
// "\\.\X:" opens the disk) and recorded in MountedDevices as Windows does.
void AttachVolume(Device& d, const std::u16string& deviceName) {
  const std::string folder = M().dir + "/" + d.id + ".volume";
  vandu::MakePrivateFolders(folder);
  uint32_t used = 0;
  // A host that died may have left the device's own drive in the table.
  for (const DriveInfo& x : ListDrives())
    if (x.hostRoot != folder) used |= 1u << (x.letter - 'A');
  if (!d.drive || (used >> (d.drive - 'A') & 1)) {
    d.drive = 0;
    for (char c = 'D'; c <= 'Z' && !d.drive; ++c)
      if (!(used >> (c - 'A') & 1)) d.drive = c;
  }
  if (!d.drive) return;
  const bool sectors = d.sim->Public() != nullptr;
  DriveInfo drive;
  drive.letter = d.drive;
  drive.hostRoot = folder;
  drive.type = d.sim->VolumeType();
  drive.fsName = sectors ? "RAW" : "FAT32";
  drive.serial = 0x4B000000u | d.sim->deviceNumber;
  if (!AddDrive(drive)) {
    d.drive = 0;
    return;
  }
  nt::SetSymbolicLink(u"\\??\\" + std::u16string(1, char16_t(d.drive)) + u":", deviceName);
  std::string target;
  for (const DeviceNode& n : d.nodes)
    for (const Interface& f : n.interfaces)
      if (std::memcmp(&f.classGuid, &GUID_DEVINTERFACE_VOLUME, sizeof(GUID)) != 0) target = "\\??\\" + f.path.substr(4);
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) == ERROR_SUCCESS) {
    std::u16string wide = Wide(target);
    const std::string value = std::string("\\DosDevices\\") + d.drive + ":";
    RegSetValueExA(key, value.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(wide.data()),
                   static_cast<DWORD>(wide.size() * 2));
    RegCloseKey(key);
  }
  if (sectors) ServeArea(d);
}

// Under the manager's lock.
bool Plug(const std::shared_ptr<Device>& d, bool announce, std::string* error) {
  if (d->plugged) {
    *error = "device " + d->id + " is plugged in already";
    return false;
  }
  std::u16string name = u"\\Device\\VanduSim" + Wide(d->id);
  UNICODE_STRING us{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  PDEVICE_OBJECT object = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(Driver(), 0, &us, FILE_DEVICE_DISK, 0, FALSE, &object))) {
    *error = "cannot create the device object";
    return false;
  }
  object->Flags |= DO_BUFFERED_IO;
  object->Flags &= ~DO_DEVICE_INITIALIZING;
  d->object = object;
  d->sim->PlugIn();
  d->nodes.clear();
  uint32_t parent = 0;
  for (const NodeInfo& info : d->sim->Describe()) {
    DeviceNode n;
    n.devInst = M().nextDevInst++;
    n.parent = parent;
    n.instanceId = info.instanceId;
    n.classGuid = info.classGuid;
    n.description = info.description;
    n.hardwareIds = info.hardwareIds;
    n.compatibleIds = info.compatibleIds;
    for (const GUID& g : info.interfaces) n.interfaces.push_back({g, InterfacePath(info.instanceId, g)});
    parent = n.devInst;
    d->nodes.push_back(std::move(n));
  }
  // A storage device's volume: a child of its disk with a volume interface.
  if (d->sim->HasVolume() && !d->nodes.empty()) {
    static constexpr GUID kVolumeClass = {0x71A27CDD, 0x812A, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
    DeviceNode n;
    n.devInst = M().nextDevInst++;
    n.parent = parent;
    std::string disk = d->nodes.back().instanceId;
    std::replace(disk.begin(), disk.end(), '\\', '#');
    n.instanceId = "STORAGE\\Volume\\_??_" + disk;
    n.classGuid = kVolumeClass;
    n.description = "Generic volume";
    n.hardwareIds = {"STORAGE\\Volume"};
    n.interfaces.push_back({GUID_DEVINTERFACE_VOLUME, InterfacePath(n.instanceId, GUID_DEVINTERFACE_VOLUME)});
    d->nodes.push_back(std::move(n));
  }
  d->links.clear();
  for (const DeviceNode& n : d->nodes)
    for (const Interface& f : n.interfaces) {
      std::u16string link = u"\\??\\" + Wide(f.path.substr(4));
      if (NT_SUCCESS(nt::SetSymbolicLink(link, name))) d->links.push_back(link);
    }
  if (!d->sim->deviceNumber) d->sim->deviceNumber = M().nextDeviceNumber++;
  // Disk 0 is the system disk; a storage device is the disk of its number.
  bool disk = false;
  for (const DeviceNode& n : d->nodes)
    for (const Interface& f : n.interfaces)
      disk |= std::memcmp(&f.classGuid, &GUID_DEVINTERFACE_DISK, sizeof(GUID)) == 0;
  const std::u16string drive = u"\\??\\PhysicalDrive" + Wide(std::to_string(d->sim->deviceNumber));
  if (disk && NT_SUCCESS(nt::SetSymbolicLink(drive, name))) d->links.push_back(drive);
  // Its kernel names as the disk class gives them to a removable disk
  // without a partition table: the whole disk (Partition0) and its one
  // partition (Partition1) are the same sectors.
  if (disk && d->sim->Public())
    for (const char16_t* part : {u"\\Partition0", u"\\Partition1"}) {
      const std::u16string link = u"\\Device\\Harddisk" + Wide(std::to_string(d->sim->deviceNumber)) + part;
      if (NT_SUCCESS(nt::SetSymbolicLink(link, name))) d->links.push_back(link);
    }
  if (d->sim->HasVolume()) AttachVolume(*d, name);
  d->plugged = true;
  M().byObject[object] = d;
  SaveState(*d);
  if (announce) Announce(*d, DBT_DEVICEARRIVAL);
  return true;
}

bool Unplug(const std::shared_ptr<Device>& d, bool announce) {
  if (!d->plugged) return false;
  d->plugged = false;
  d->locker = 0;
  if (d->drive && d->sim->HasVolume()) {
    StopServing(*d, false);
    RemoveDrive(d->drive);
    nt::DeleteSymbolicLinkIf(u"\\??\\" + std::u16string(1, char16_t(d->drive)) + u":", nt::LinkMatch::kAny);
  }
  for (const auto& link : d->links) nt::DeleteSymbolicLinkIf(link, nt::LinkMatch::kAny);
  d->links.clear();
  if (announce) Announce(*d, DBT_DEVICEREMOVECOMPLETE);
  M().byObject.erase(d->object);
  IoDeleteDevice(d->object);
  d->object = nullptr;
  d->nodes.clear();
  SaveState(*d);
  return true;
}

std::string NewId() {
  for (int i = 1;; ++i) {
    std::string id = "KEY" + std::to_string(i);
    std::error_code ec;  // a folder that cannot be read holds no state to keep
    if (!M().devices.count(id) && !fs::exists(M().dir + "/" + id + ".state", ec)) return id;
  }
}

std::shared_ptr<Device> Find(const std::string& id) {
  for (auto& [k, d] : M().devices)
    if (Lower(k) == Lower(id)) return d;
  return nullptr;
}

// ---- requests -------------------------------------------------------------------
void OnPlug(const host::CallPtr& call) {
  wire::Reader r(call->body());
  std::string kind = r.Str();
  uint32_t n = r.U32();
  std::vector<std::string> words;
  for (uint32_t i = 0; i < n && i < 64 && r.ok(); ++i) words.push_back(r.Str());
  std::lock_guard lock(M().mutex);
  std::string error;
  if (auto existing = Find(kind)) {  // plugging a known device back in
    if (!Plug(existing, true, &error)) return call->Reply(ERROR_BUSY, error);
    return call->Reply(ERROR_SUCCESS, wire::Writer().Str(existing->id).take());
  }
  auto k = Kinds().find(kind);
  if (k == Kinds().end()) return call->Reply(ERROR_FILE_NOT_FOUND, "no device kind or device " + kind);
  Options options;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].rfind("--", 0) != 0) return call->Reply(ERROR_INVALID_PARAMETER, "unexpected word " + words[i]);
    const bool hasValue = i + 1 < words.size() && words[i + 1].rfind("--", 0) != 0;
    options[words[i].substr(2)] = hasValue ? words[i + 1] : "1";
    if (hasValue) ++i;
  }
  auto d = std::make_shared<Device>();
  d->id = options.count("id") ? options["id"] : NewId();
  if (Find(d->id)) return call->Reply(ERROR_ALREADY_EXISTS, "device " + d->id + " exists");
  d->kind = kind;
  d->sim = k->second.factory();
  d->sim->Attach(d->id, M().dir + "/" + d->id + ".mem", DeviceSaver(d.get()));
  if (!d->sim->Provision(options, &error)) return call->Reply(ERROR_INVALID_PARAMETER, error);
  if (!WriteFileDurably(M().dir + "/" + d->id + ".mem", d->sim->memory()))
    return call->Reply(ERROR_WRITE_FAULT, "cannot write the device's memory");
  M().devices[d->id] = d;
  if (!Plug(d, true, &error)) return call->Reply(ERROR_GEN_FAILURE, error);
  call->Reply(ERROR_SUCCESS, wire::Writer().Str(d->id).take());
}

void OnUnplug(const host::CallPtr& call) {
  wire::Reader r(call->body());
  std::string id = r.Str();
  std::lock_guard lock(M().mutex);
  auto d = Find(id);
  if (!d) return call->Reply(ERROR_FILE_NOT_FOUND, "no device " + id);
  if (!Unplug(d, true)) return call->Reply(ERROR_NOT_READY, "device " + d->id + " is not plugged in");
  call->Reply(ERROR_SUCCESS);
}

void OnDevices(const host::CallPtr& call) {
  std::lock_guard lock(M().mutex);
  std::string text;
  for (auto& [id, d] : M().devices) {
    text += id + "  " + d->kind + "  " + (d->plugged ? "plugged" : "unplugged");
    if (d->plugged && d->drive && d->sim->HasVolume()) text += std::string("  ") + d->drive + ":";
    for (const DeviceNode& n : d->nodes)
      for (const Interface& f : n.interfaces) text += "\n    " + f.path;
    text += "\n";
  }
  call->Reply(ERROR_SUCCESS, wire::Writer().Str(text).take());
}

void OnFault(const host::CallPtr& call) {
  wire::Reader r(call->body());
  std::string id = r.Str(), fault = r.Str();
  int count = static_cast<int>(std::min<uint32_t>(r.U32(), 1000000));
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(M().mutex);
    d = Find(id);
  }
  if (!d) return call->Reply(ERROR_FILE_NOT_FOUND, "no device " + id);
  std::lock_guard io(d->io);  // taken before the manager's lock, as requests do
  Faults& f = d->sim->faults();
  int* slot = fault == "write-fail"        ? &f.failWrites
              : fault == "check-condition" ? &f.checkConditions
              : fault == "remove"          ? &f.removeAfter
              : fault == "short-inquiry"   ? &f.shortInquiry
              : fault == "garbled-inquiry" ? &f.garbledInquiry
              : fault == "bad-report"      ? &f.badReports
              : fault == "short-read"      ? &f.shortReads
              : fault == "stale-report"    ? &f.staleReports
              : fault == "report-timeout"  ? &f.reportTimeouts
              : fault == "bad-length"      ? &f.badLengths
                                           : nullptr;
  if (!slot) return call->Reply(ERROR_INVALID_PARAMETER, "unknown fault " + fault);
  *slot = count;
  call->Reply(ERROR_SUCCESS);
}

void OnList(const host::CallPtr& call) {
  std::lock_guard lock(M().mutex);
  std::vector<const DeviceNode*> nodes;
  for (auto& [id, d] : M().devices)
    for (const DeviceNode& n : d->nodes) nodes.push_back(&n);
  wire::Writer w;
  w.U32(static_cast<uint32_t>(nodes.size()));
  for (auto* n : nodes) devmgr::Put(w, *n);
  call->Reply(ERROR_SUCCESS, w.take());
}

// DIF_REMOVE of a node: the device leaves the bus until it is plugged in again.
void OnRemove(const host::CallPtr& call) {
  wire::Reader r(call->body());
  std::string instance = Lower(r.Str());
  std::lock_guard lock(M().mutex);
  for (auto& [id, d] : M().devices)
    for (const DeviceNode& n : d->nodes)
      if (Lower(n.instanceId) == instance) {
        Unplug(d, true);
        return call->Reply(ERROR_SUCCESS, wire::Writer().U32(0).take());
      }
  call->Reply(ERROR_NO_SUCH_DEVINST);
}

void OnRegister(const host::CallPtr& call) {
  wire::Reader r(call->body());
  Registration reg{};
  reg.recipient = r.U32();
  reg.window = r.U64();
  reg.all = r.U8() != 0;
  reg.filter = devmgr::GetGuid(r);
  reg.wide = r.U8() != 0;
  if (!r.ok() || reg.recipient > 1) return call->Reply(ERROR_INVALID_PARAMETER);
  reg.client = call->client().id;
  reg.pid = call->client().pid;
  std::lock_guard lock(M().mutex);
  reg.id = M().nextRegistration++;
  M().registrations.push_back(reg);
  call->Reply(ERROR_SUCCESS, wire::Writer().U32(reg.id).take());
}

void OnUnregister(const host::CallPtr& call) {
  wire::Reader r(call->body());
  uint32_t id = r.U32();
  std::lock_guard lock(M().mutex);
  auto& regs = M().registrations;
  auto it = std::find_if(regs.begin(), regs.end(),
                         [&](const Registration& g) { return g.id == id && g.client == call->client().id; });
  if (it == regs.end()) return call->Reply(ERROR_INVALID_HANDLE);
  regs.erase(it);
  auto& q = M().waiters[call->client().id].queue;
  q.erase(std::remove_if(q.begin(), q.end(), [&](const WindowEvent& e) { return e.id == id; }), q.end());
  call->Reply(ERROR_SUCCESS);
}

void OnWait(const host::CallPtr& call) {
  std::lock_guard lock(M().mutex);
  Waiter& w = M().waiters[call->client().id];
  if (w.call) w.call->Reply(ERROR_OPERATION_ABORTED);
  w.call = call;
  Flush(call->client().id);
}

void Start() {
  StartSystemDisk();
  M().dir = host::Root() + "/devices";
  vandu::MakePrivateFolders(M().dir);
  std::error_code ec;
  host::RegisterHandler(devmgr::kList, devmgr::kFault, [](const host::CallPtr& call) {
    switch (call->op()) {
      case devmgr::kList: return OnList(call);
      case devmgr::kRemove: return OnRemove(call);
      case devmgr::kNotifyRegister: return OnRegister(call);
      case devmgr::kNotifyUnregister: return OnUnregister(call);
      case devmgr::kNotifyWait: return OnWait(call);
      case devmgr::kPlug: return OnPlug(call);
      case devmgr::kUnplug: return OnUnplug(call);
      case devmgr::kDevices: return OnDevices(call);
      case devmgr::kFault: return OnFault(call);
      default: return call->Reply(ERROR_INVALID_FUNCTION);
    }
  });
  host::OnClientGone([](const host::Client& c) {
    std::lock_guard lock(M().mutex);
    auto& regs = M().registrations;
    regs.erase(std::remove_if(regs.begin(), regs.end(), [&](const Registration& g) { return g.client == c.id; }),
               regs.end());
    M().waiters.erase(c.id);
  });
  // Devices of an earlier run come back as they were left.
  std::lock_guard lock(M().mutex);
  for (auto& e : fs::directory_iterator(M().dir, ec)) {
    if (e.path().extension() != ".state") continue;
    auto state = ParseState(ReadWhole(e.path()));
    auto k = Kinds().find(state["kind"]);
    if (k == Kinds().end()) continue;
    auto d = std::make_shared<Device>();
    d->id = e.path().stem().string();
    d->kind = state["kind"];
    d->sim = k->second.factory();
    d->sim->Attach(d->id, M().dir + "/" + d->id + ".mem", DeviceSaver(d.get()));
    d->sim->memory() = ReadWhole(M().dir + "/" + d->id + ".mem");
    if (state["drive"].size() == 1) d->drive = state["drive"][0];
    if (!d->sim->Load(ReadWhole(e.path()))) continue;
    M().devices[d->id] = d;
    std::string error;
    if (state["plugged"] == "1") Plug(d, false, &error);
  }
}

void Stop() {
  std::lock_guard lock(M().mutex);
  for (auto& [id, d] : M().devices)
    if (d->plugged) {
      for (const auto& link : d->links) nt::DeleteSymbolicLinkIf(link, nt::LinkMatch::kAny);
      M().byObject.erase(d->object);
      IoDeleteDevice(d->object);
      StopServing(*d, false);
      if (d->drive && d->sim->HasVolume()) RemoveDrive(d->drive);
      d->plugged = false;  // not saved: the device is still plugged in at the next start
    }
  M().devices.clear();
  M().registrations.clear();
  M().waiters.clear();
}

}  // namespace

// ---- the framework's own parts ------------------------------------------------
KindRegistrar::KindRegistrar(const char* name, const char* help, Factory factory) {
  Kinds()[name] = {help, std::move(factory)};
}

std::vector<std::pair<std::string, std::string>> KindHelp() {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [name, k] : Kinds()) out.emplace_back(name, k.help);
  return out;
}

NTSTATUS SimDevice::Create(uint64_t file, ACCESS_MASK access, ULONG share, bool privileged) {
  // The share check of the I/O manager: every open must allow what the
  // others do, and do only what the others allow.
  const bool reads = access & (GENERIC_READ | FILE_READ_DATA), writes = access & (GENERIC_WRITE | FILE_WRITE_DATA);
  for (auto& [f, o] : opens_) {
    const bool oReads = o.access & (GENERIC_READ | FILE_READ_DATA),
               oWrites = o.access & (GENERIC_WRITE | FILE_WRITE_DATA);
    if ((reads && !(o.share & FILE_SHARE_READ)) || (writes && !(o.share & FILE_SHARE_WRITE)) ||
        (oReads && !(share & FILE_SHARE_READ)) || (oWrites && !(share & FILE_SHARE_WRITE)))
      return STATUS_SHARING_VIOLATION;
  }
  opens_[file] = {access, share, privileged};
  return STATUS_SUCCESS;
}
void SimDevice::Close(uint64_t file) { opens_.erase(file); }

NTSTATUS SimDevice::ControlOf(uint64_t file, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                              ULONG_PTR* information) {
  if (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
    auto it = opens_.find(file);
    const ACCESS_MASK rw = GENERIC_READ | GENERIC_WRITE;
    if (it == opens_.end() || !it->second.privileged || (it->second.access & rw) != rw) return STATUS_ACCESS_DENIED;
  }
  current_ = file;
  const NTSTATUS status = Control(code, in, inLength, out, outLength, information);
  current_ = 0;
  return status;
}
NTSTATUS SimDevice::Control(ULONG, const void*, ULONG, void*, ULONG, ULONG_PTR*) {
  return STATUS_INVALID_DEVICE_REQUEST;
}
NTSTATUS SimDevice::Read(void*, ULONG, LONGLONG, ULONG_PTR*) { return STATUS_INVALID_DEVICE_REQUEST; }
NTSTATUS SimDevice::Write(const void*, ULONG, LONGLONG, ULONG_PTR*) { return STATUS_INVALID_DEVICE_REQUEST; }
NTSTATUS SimDevice::Flush() { return STATUS_SUCCESS; }

bool SimDevice::Persist(size_t offset, size_t length) {
  if (offset > memory_.size() || length > memory_.size() - offset) return false;
  int fd = ::open(memoryFile_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, memory_.data() + offset, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length) &&
            ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string Option(const Options& o, const std::string& name, const std::string& fallback) {
  auto it = o.find(name);
  return it == o.end() ? fallback : it->second;
}

std::map<std::string, std::string> ParseState(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string GuidText(const GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

}  // namespace vandu::devices

VANDU_HOST_MODULE(devices, vandu::devices::Start, vandu::devices::Stop);
