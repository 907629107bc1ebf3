// Wire records between programs and the machine host's device manager
// (operations 0x0600-0x06FF of the host connection).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "win32/hostcall.h"
#include "win32/types.h"

namespace vandu::devmgr {

enum : uint32_t {
  // {} -> {u32 n, n x DeviceNode}
  kList = 0x0600,
  // {str instance id} -> {u32 flags (DI_NEEDRESTART/DI_NEEDREBOOT)}: DIF_REMOVE
  kRemove = 0x0601,
  // {u32 recipient (0 window, 1 service), u64 window, u8 all classes, GUID, u8 wide} -> {u32 id}
  kNotifyRegister = 0x0602,
  // {u32 id} -> {}
  kNotifyUnregister = 0x0603,
  // {} -> {u32 id, u32 event type, str record}: the next event for this
  // process's window registrations; answered when one comes
  kNotifyWait = 0x0604,
  // {str kind, u32 n, n x str option} -> {str device id}
  kPlug = 0x0605,
  // {str device id} -> {}
  kUnplug = 0x0606,
  // {} -> {str text}: one line per device
  kDevices = 0x0607,
  // {str device id, str fault, u32 count} -> {}
  kFault = 0x0608,
};

// The HID class driver's requests (buffered): attributes
// (HID_COLLECTION_INFORMATION), the serial-number string (UTF-16), and
// feature reports (byte 0 the report id; exactly the report's length).
enum : uint32_t {
  kIoctlHidInformation = (0xBu << 16) | (0x900u << 2),
  kIoctlHidSerial = (0xBu << 16) | (0x901u << 2),
  kIoctlHidGetFeature = (0xBu << 16) | (0x902u << 2),
  kIoctlHidSetFeature = (0xBu << 16) | (0x903u << 2),
  kIoctlHidFeatureLength = (0xBu << 16) | (0x904u << 2),  // out: the feature-report length (u16)
};

struct Interface {
  GUID classGuid{};
  std::string path;  // "\\?\..." form
};

// One device node as SetupAPI and the configuration manager see it.
struct DeviceNode {
  uint32_t devInst = 0;
  uint32_t parent = 0;  // 0: the root
  std::string instanceId;
  GUID classGuid{};
  std::string description;
  std::vector<std::string> hardwareIds, compatibleIds;
  std::vector<Interface> interfaces;
};

inline void Put(wire::Writer& w, const GUID& g) { w.Raw(&g, sizeof g); }
inline GUID GetGuid(wire::Reader& r) {
  GUID g{};
  r.Raw(&g, sizeof g);
  return g;
}

inline void Put(wire::Writer& w, const DeviceNode& n) {
  w.U32(n.devInst).U32(n.parent).Str(n.instanceId);
  Put(w, n.classGuid);
  w.Str(n.description);
  w.U32(static_cast<uint32_t>(n.hardwareIds.size()));
  for (auto& s : n.hardwareIds) w.Str(s);
  w.U32(static_cast<uint32_t>(n.compatibleIds.size()));
  for (auto& s : n.compatibleIds) w.Str(s);
  w.U32(static_cast<uint32_t>(n.interfaces.size()));
  for (auto& i : n.interfaces) {
    Put(w, i.classGuid);
    w.Str(i.path);
  }
}

inline bool Get(wire::Reader& r, DeviceNode* n) {
  n->devInst = r.U32();
  n->parent = r.U32();
  n->instanceId = r.Str();
  n->classGuid = GetGuid(r);
  n->description = r.Str();
  for (auto* list : {&n->hardwareIds, &n->compatibleIds}) {
    uint32_t k = r.U32();
    if (k > 64) return false;
    for (uint32_t i = 0; i < k && r.ok(); ++i) list->push_back(r.Str());
  }
  uint32_t k = r.U32();
  if (k > 64) return false;
  for (uint32_t i = 0; i < k && r.ok(); ++i) {
    Interface f;
    f.classGuid = GetGuid(r);
    f.path = r.Str();
    n->interfaces.push_back(std::move(f));
  }
  return r.ok();
}

}  // namespace vandu::devmgr
