// The machine host's simulated devices. A device kind is a class derived
// from SimDevice, registered once by name:
//
//   class MyKey : public vandu::devices::SimDevice { ... };
//   VANDU_DEVICE_KIND(mykey, "mykey", "mykey [--opt V]   what it is",
//                     [] { return std::make_unique<MyKey>(); });
//
// `vmachine plug mykey --opt V` makes a new device: Provision() gets the
// options and writes the device's first contents (as its factory would),
// and the device is plugged in. Its state (Save/Load) lives in
// <root>/devices/<ID>.state and its memory in <root>/devices/<ID>.mem, so
// `vmachine unplug ID` and `vmachine plug ID` pull it out and put it back
// with what it holds, also across host restarts.
//
// While plugged, the device manager presents the device's nodes
// (Describe) to SetupAPI and the configuration manager, creates one NT
// device object for it, links every interface path to it and hands it the
// I/O requests of its open handles (Create/Control/Read/Write), one at a
// time. Faults injected by tests (`vmachine fault ID KIND [N]`) are kept
// in faults(); the manager itself carries out "remove" (pulling the device
// out on its Nth request from now).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "win32/setupapi.h"
#include "win32/types.h"

typedef LONG NTSTATUS;

namespace vandu::devices {

class PublicArea;

// One device node; the last node of a device is the one its handles open.
struct NodeInfo {
  std::string instanceId;  // "USB\VID_1234&PID_5678\SERIAL"
  GUID classGuid{};        // setup class
  std::string description;
  std::vector<std::string> hardwareIds, compatibleIds;
  std::vector<GUID> interfaces;  // interface classes of this node
};

struct Faults {
  int failWrites = 0;       // next writes to the device's memory fail
  int checkConditions = 0;  // next commands end in CHECK CONDITION
  int removeAfter = 0;      // pulled out on the Nth request from now (manager)
  int shortInquiry = 0;     // next INQUIRY answers fewer bytes than asked
  int garbledInquiry = 0;   // next INQUIRY answers noise
  int badReports = 0;       // next HID reports have the wrong length
  int shortReads = 0;       // next data-in commands answer fewer bytes than asked
  int staleReports = 0;     // next HID answers are not ready (the buffer comes back as sent)
  int reportTimeouts = 0;   // next HID answer reads time out
  int badLengths = 0;       // next HID answers carry a length beyond their report
  // Takes one of a counted fault; true when it applies now.
  static bool Take(int& n) {
    if (n <= 0) return false;
    --n;
    return true;
  }
};

using Options = std::map<std::string, std::string>;  // "--name value" words

class SimDevice {
 public:
  virtual ~SimDevice() = default;

  // First plug: take the options, lay out the memory. False with a message
  // on bad options.
  virtual bool Provision(const Options& options, std::string* error) = 0;
  // The device's settings as text (one "name=value" a line) and back.
  virtual std::string Save() const = 0;
  virtual bool Load(const std::string& state) = 0;

  // Nodes from the bus down; serial is the device's own (unique per machine).
  virtual std::vector<NodeInfo> Describe() const = 0;

  // Requests of the device's handles. Create enforces share modes;
  // `privileged` says the opener is an administrator (or SYSTEM).
  virtual NTSTATUS Create(uint64_t file, ACCESS_MASK access, ULONG share, bool privileged = false);
  virtual void Close(uint64_t file);
  // A control request of one handle (what the manager calls): Control runs
  // with CurrentFile() naming the handle. Raw SCSI commands
  // (IOCTL_SCSI_PASS_THROUGH and its direct form) need a handle that an
  // administrator opened for reading and writing, as on Windows; others
  // fail with STATUS_ACCESS_DENIED.
  NTSTATUS ControlOf(uint64_t file, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                     ULONG_PTR* information);
  // Plugged in (again): no open handles, those of its last plug died with
  // it; the kind's power-on state in PowerOn.
  void PlugIn() {
    opens_.clear();
    PowerOn();
  }
  virtual void PowerOn() {}
  virtual NTSTATUS Control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                           ULONG_PTR* information);
  virtual NTSTATUS Read(void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* information);
  virtual NTSTATUS Write(const void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* information);
  virtual NTSTATUS Flush();

  // Storage devices carry a volume: the manager gives it a removable drive
  // (a folder under the machine root) and a drive letter while plugged in.
  virtual bool HasVolume() const { return false; }
  // The drive type of that volume (GetDriveType).
  virtual UINT VolumeType() const { return 2; }  // DRIVE_REMOVABLE
  // The sectors of that volume's disk (its public area); null when the
  // volume is a folder. The drive's files are the FAT file system on them.
  virtual std::shared_ptr<PublicArea> Public() { return nullptr; }
  // Set by the manager while the FAT file system serves the public area:
  // writes of the disk's handles are refused then, as Windows refuses
  // writes to a mounted volume's sectors that is neither locked nor
  // dismounted.
  std::atomic<bool> areaServed{false};

  Faults& faults() { return faults_; }
  // The device's memory, kept in the .mem file; Persist writes a changed
  // range through to the disk before it returns.
  std::string& memory() { return memory_; }
  bool Persist(size_t offset, size_t length);

  // Set by the manager: saveState writes Save() through to the state file
  // (replaced whole, without waiting for the host disk's flush: see
  // DeviceSaver).
  void Attach(const std::string& id, const std::string& memoryFile, std::function<bool()> saveState) {
    id_ = id;
    memoryFile_ = memoryFile;
    saveState_ = std::move(saveState);
  }
  const std::string& id() const { return id_; }
  // The device's memory file (<root>/devices/ID.mem).
  const std::string& memoryFile() const { return memoryFile_; }
  uint32_t deviceNumber = 0;  // IOCTL_STORAGE_GET_DEVICE_NUMBER

 protected:
  // The handle whose control request runs now (0 outside one).
  uint64_t CurrentFile() const { return current_; }
  // Writes the settings (Save()) to the state file before it returns.
  bool SaveNow() { return saveState_ ? saveState_() : false; }

  Faults faults_;
  std::string memory_;

 private:
  struct Open {
    ACCESS_MASK access;
    ULONG share;
    bool privileged;
  };
  std::map<uint64_t, Open> opens_;
  uint64_t current_ = 0;
  std::string id_, memoryFile_;
  std::function<bool()> saveState_;
};

using Factory = std::function<std::unique_ptr<SimDevice>()>;
struct KindRegistrar {
  KindRegistrar(const char* name, const char* help, Factory factory);
};
#define VANDU_DEVICE_KIND(ident, name, help, factory) \
  static ::vandu::devices::KindRegistrar vandu_device_kind_##ident(name, help, factory)

// The registered kinds' names and usage lines (for the machine tool).
std::vector<std::pair<std::string, std::string>> KindHelp();

// Helpers for kinds.
std::string Option(const Options& o, const std::string& name, const std::string& fallback = {});
// "name=value" lines.
std::map<std::string, std::string> ParseState(const std::string& text);
std::string GuidText(const GUID& g);  // "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"

}  // namespace vandu::devices
