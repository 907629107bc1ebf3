// SetupAPI, the configuration manager and device notifications over the
// machine host's device manager.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "devmgr_wire.h"
#include "win32/base.h"
#include "win32/setupapi.h"

namespace {

using vandu::devmgr::DeviceNode;

// On a failed call or status, ok is false and the list is empty. A node that cannot be decoded
// ends the list but keeps those before it.
std::vector<DeviceNode> ListNodes(bool* ok) {
  vandu::hostcall::Reply reply;
  std::vector<DeviceNode> nodes;
  *ok = vandu::hostcall::Call(vandu::devmgr::kList, {}, &reply) && reply.status == ERROR_SUCCESS;
  if (!*ok) return nodes;
  vandu::wire::Reader r(reply.body);
  uint32_t n = r.U32();
  // The count comes from the reply, so the loop is capped. The cap also keeps node indexes below
  // 4096, which fits the packing in SetupDiEnumDeviceInterfaces.
  for (uint32_t i = 0; i < n && i < 4096; ++i) {
    DeviceNode d;
    if (!vandu::devmgr::Get(r, &d)) break;
    nodes.push_back(std::move(d));
  }
  return nodes;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A device information set: the nodes (and with DIGCF_DEVICEINTERFACE the
// interfaces) it was made with, a snapshot of the machine at that moment.
struct InfoSet {
  // Not changed once the set is built: members holds indexes into it and NodeOf hands out pointers
  // into it.
  std::vector<DeviceNode> nodes;
  bool interfaces = false;
  GUID classGuid{};
  bool allClasses = false;
  // A device with two matching interfaces appears twice here. In a set made without interfaces the
  // second number is just 0.
  std::vector<std::pair<size_t, size_t>> members;        // node index, interface index
  std::map<DWORD, SP_REMOVEDEVICE_PARAMS> removeParams;  // by DevInst
  // The value the host returned for a removal, by DevInst, for SetupDiGetDeviceInstallParamsA to
  // report.
  std::map<DWORD, DWORD> installFlags;
};

std::mutex g_setsMutex;
// The live sets. A handle is the address of its set, and being listed here is what makes it valid.
std::set<InfoSet*> g_sets;

// The pointer is looked up by value before anything reads through it, so a destroyed or foreign
// handle ends in ERROR_INVALID_HANDLE. The lock covers just the lookup: a set must not be
// destroyed while another call still works on it.
InfoSet* SetOf(HDEVINFO h) {
  std::lock_guard lock(g_setsMutex);
  auto* s = static_cast<InfoSet*>(h);
  if (!g_sets.count(s)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return s;
}

// The result points into the set and is valid as long as the set is. Only DevInst identifies the
// device; the other members of info are not compared.
const DeviceNode* NodeOf(InfoSet* s, PSP_DEVINFO_DATA info) {
  if (!info || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  for (const auto& n : s->nodes)
    if (n.devInst == info->DevInst) return &n;
  SetLastError(ERROR_NO_SUCH_DEVINST);
  return nullptr;
}

void FillInfo(const DeviceNode& n, PSP_DEVINFO_DATA info) {
  info->ClassGuid = n.classGuid;
  info->DevInst = n.devInst;
  info->Reserved = 0;
}

// Each string ends with a null and one more null ends the list: "AB" and "C" take 3+2+1 = 6 bytes,
// and an empty list takes 1. The type and the needed size are written before the buffer is
// checked, so a call with a null buffer serves as a size query although it returns FALSE.
BOOL MultiSz(const std::vector<std::string>& list, PDWORD type, PBYTE buffer, DWORD size, PDWORD required) {
  std::string v;
  for (const auto& s : list) v += s + '\0';
  v += '\0';
  if (type) *type = 7;  // REG_MULTI_SZ
  if (required) *required = static_cast<DWORD>(v.size());
  if (!buffer || size < v.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, v.data(), v.size());
  return TRUE;
}

// Sizes count the closing null, so "USB" needs 4 bytes. As in MultiSz, the size is reported even
// when the buffer is too small.
BOOL Text(const std::string& t, PDWORD type, PBYTE buffer, DWORD size, PDWORD required) {
  if (type) *type = 1;  // REG_SZ
  if (required) *required = static_cast<DWORD>(t.size() + 1);
  if (!buffer || size < t.size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  return TRUE;
}

// ---- notifications ------------------------------------------------------------
struct Notification {
  uint32_t id;
  // Null for service registrations, which Pump therefore does not deliver.
  HWND window;  // window registrations
};
std::mutex g_notifyMutex;
// Never deleted, since the detached pump thread may still use it while the process exits.
std::map<uint32_t, Notification>* g_notifications = new std::map<uint32_t, Notification>;
vandu::DeviceMessageSink g_sink = nullptr;
// Guarded by g_notifyMutex, like the map and the sink. It is set before the thread starts and
// cleared under the lock as the thread leaves, so at most one pump runs.
bool g_pumpRunning = false;

// Window registrations: one thread waits for the host's events and sends
// each to its window; the record stays valid until the window returns.
void Pump() {
  for (;;) {
    vandu::hostcall::Reply reply;
    if (!vandu::hostcall::Call(vandu::devmgr::kNotifyWait, {}, &reply, {}, false)) break;
    // An aborted wait is not an error; the pump simply waits again.
    if (reply.status == ERROR_OPERATION_ABORTED) continue;
    if (reply.status != ERROR_SUCCESS) break;
    vandu::wire::Reader r(reply.body);
    const uint32_t id = r.U32(), type = r.U32();
    std::string record = r.Str();
    HWND window = nullptr;
    vandu::DeviceMessageSink sink;
    {
      std::lock_guard lock(g_notifyMutex);
      // An event for an id that has been unregistered meanwhile finds no entry and is dropped.
      auto it = g_notifications->find(id);
      if (it != g_notifications->end()) window = it->second.window;
      sink = g_sink;
      // With no registrations left the pump ends. The test and the cleared flag share one lock, so
      // a registration made right afterwards sees that it must start a new pump.
      if (g_notifications->empty()) {
        g_pumpRunning = false;
        return;
      }
    }
    // Called without the lock: the window may register or unregister notifications while it
    // handles the message, and both take g_notifyMutex.
    if (window && sink) sink(window, WM_DEVICECHANGE, type, reinterpret_cast<LONG_PTR>(record.data()));
  }
  std::lock_guard lock(g_notifyMutex);
  g_pumpRunning = false;
}

HDEVNOTIFY Register(HANDLE recipient, LPVOID filter, DWORD flags, bool wide) {
  // The low two bits choose the recipient kind. Values above DEVICE_NOTIFY_SERVICE_HANDLE are
  // rejected below.
  const DWORD kind = flags & 3;
  const bool all = flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES;
  // The ANSI and wide structures differ only in the name at the end, so this type can read the
  // size, device type and class GUID of both.
  auto* h = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(filter);
  if (!recipient || !h || kind > DEVICE_NOTIFY_SERVICE_HANDLE || h->dbcc_size < 32 ||
      h->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (kind == DEVICE_NOTIFY_WINDOW_HANDLE) {
    std::lock_guard lock(g_notifyMutex);
    // Without a sink the pump could not deliver anything to a window, so the registration fails
    // before the host hears of it.
    if (!g_sink) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
  }
  vandu::wire::Writer w;
  w.U32(kind).U64(reinterpret_cast<uintptr_t>(recipient)).U8(all ? 1 : 0);
  vandu::devmgr::Put(w, h->dbcc_classguid);
  w.U8(wide ? 1 : 0);
  vandu::hostcall::Reply reply;
  if (!vandu::hostcall::Call(vandu::devmgr::kNotifyRegister, w.str(), &reply)) return nullptr;
  if (reply.status != ERROR_SUCCESS) {
    SetLastError(reply.status);
    return nullptr;
  }
  vandu::wire::Reader r(reply.body);
  const uint32_t id = r.U32();
  std::lock_guard lock(g_notifyMutex);
  (*g_notifications)[id] = {id, kind == DEVICE_NOTIFY_WINDOW_HANDLE ? static_cast<HWND>(recipient) : nullptr};
  // One pump serves all window registrations. Service registrations do not start one.
  if (kind == DEVICE_NOTIFY_WINDOW_HANDLE && !g_pumpRunning) {
    g_pumpRunning = true;
    std::thread(Pump).detach();
  }
  // The handle is the host's id in pointer form; UnregisterDeviceNotification casts it back.
  return reinterpret_cast<HDEVNOTIFY>(uintptr_t{id});
}

}  // namespace

namespace vandu {
// Must be called before the first window registration, which fails without a sink. The pump reads
// the sink afresh for each event, so a replacement takes effect with the next one.
void SetDeviceMessageSink(DeviceMessageSink sink) {
  std::lock_guard lock(g_notifyMutex);
  g_sink = sink;
}
}  // namespace vandu

HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) {
  return Register(recipient, filter, flags, false);
}
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  return Register(recipient, filter, flags, true);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  const uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  {
    std::lock_guard lock(g_notifyMutex);
    // Erasing first makes a second call with the same handle fail, and keeps the pump from finding
    // the window for later events. A message already being delivered is not recalled.
    if (!g_notifications->erase(id)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  vandu::hostcall::Reply reply;
  // The result is ignored: the local entry is gone, so nothing more is delivered whatever the host
  // answers.
  vandu::hostcall::Call(vandu::devmgr::kNotifyUnregister, vandu::wire::Writer().U32(id).str(), &reply, {}, false);
  return TRUE;
}

// ---- SetupAPI ------------------------------------------------------------------
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, LPCSTR enumerator, HWND, DWORD flags) {
  // The class GUID is optional only with DIGCF_ALLCLASSES, as otherwise there is nothing to filter
  // by.
  const bool interfaces = flags & DIGCF_DEVICEINTERFACE, all = flags & DIGCF_ALLCLASSES;
  if (!all && !classGuid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE_DEVINFO;
  }
  bool ok;
  auto s = std::make_unique<InfoSet>();
  // Only present devices exist on this machine: DIGCF_PRESENT changes nothing.
  for (auto& n : ListNodes(&ok)) {
    if (enumerator && *enumerator) {
      std::string e = Upper(enumerator);
      // The added backslash makes the enumerator match as a whole: "usb" accepts an id starting
      // with "USB\" but not one starting with "USBSTOR\".
      if (Upper(n.instanceId).rfind(e + "\\", 0) != 0) continue;
    }
    // Only the enumerator decides what goes into nodes. The class filter acts on members below, so
    // nodes may hold devices that SetupDiEnumDeviceInfo does not list.
    s->nodes.push_back(std::move(n));
  }
  s->interfaces = interfaces;
  s->allClasses = all;
  if (classGuid) s->classGuid = *classGuid;
  // Runs after nodes is complete, because members stores positions in it.
  for (size_t i = 0; i < s->nodes.size(); ++i) {
    const DeviceNode& n = s->nodes[i];
    if (interfaces) {
      for (size_t k = 0; k < n.interfaces.size(); ++k)
        if (all || n.interfaces[k].classGuid == s->classGuid) s->members.emplace_back(i, k);
    } else if (all || n.classGuid == s->classGuid) {
      s->members.emplace_back(i, 0);
    }
  }
  // The set is entered while the unique_ptr still owns it, so it is freed if the insertion throws.
  // After release the caller owns it until SetupDiDestroyDeviceInfoList. A set without matches is
  // still a valid handle.
  std::lock_guard lock(g_setsMutex);
  g_sets.insert(s.get());
  return s.release();
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  std::lock_guard lock(g_setsMutex);
  auto* s = static_cast<InfoSet*>(set);
  // Erasing by address before the delete makes a second destroy fail instead of freeing the set
  // twice.
  if (!g_sets.erase(s)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete s;
  return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info) {
  InfoSet* s = SetOf(set);
  if (!s) return FALSE;
  if (!info || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // Each device once, in set order.
  std::vector<size_t> devices;
  // Members (0,0), (0,1) and (2,0) give the devices 0 and 2: index 1 returns node 2, and index 2
  // ends the enumeration with ERROR_NO_MORE_ITEMS.
  for (auto& [n, k] : s->members)
    if (std::find(devices.begin(), devices.end(), n) == devices.end()) devices.push_back(n);
  if (index >= devices.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  FillInfo(s->nodes[devices[index]], info);
  return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* interfaceClass, DWORD index,
                                 PSP_DEVICE_INTERFACE_DATA data) {
  InfoSet* s = SetOf(set);
  if (!s) return FALSE;
  if (!interfaceClass || !data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(!interfaceClass ? ERROR_INVALID_PARAMETER : ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  DWORD seen = 0;
  // The walk goes over nodes rather than members, so that a caller who names a device can reach
  // its interfaces even if they did not match the class of the set.
  for (size_t m = 0; m < s->nodes.size(); ++m) {
    const DeviceNode& n = s->nodes[m];
    if (info && n.devInst != info->DevInst) continue;
    for (size_t k = 0; k < n.interfaces.size(); ++k) {
      if (!(n.interfaces[k].classGuid == *interfaceClass)) continue;
      // Membership counts only when no device is named and the set was made with
      // DIGCF_DEVICEINTERFACE.
      if (!info && std::find(s->members.begin(), s->members.end(), std::make_pair(m, k)) == s->members.end() &&
          s->interfaces)
        continue;
      // Counts matches, not positions: for index 1 the first match raises seen to 1 and is
      // skipped, and the second is returned.
      if (seen++ != index) continue;
      data->InterfaceClassGuid = *interfaceClass;
      data->Flags = SPINT_ACTIVE;
      // Node 2 with interface 1 becomes 0x20001. SetupDiGetDeviceInterfaceDetailA takes it apart
      // again, so both must keep the same layout.
      data->Reserved = (m << 16) | k;  // node and interface of the set
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return FALSE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize, PDWORD requiredSize,
                                      PSP_DEVINFO_DATA info) {
  InfoSet* s = SetOf(set);
  if (!s) return FALSE;
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const size_t m = data->Reserved >> 16, k = data->Reserved & 0xFFFF;
  // Reserved comes back through the caller's memory and may belong to a different set, so both
  // halves are checked before they are used as indexes.
  if (m >= s->nodes.size() || k >= s->nodes[m].interfaces.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string& path = s->nodes[m].interfaces[k].path;
  // Counted from the offset of DevicePath, not from the size of the structure, which includes the
  // one-character array and padding. With the path at offset 4, a path of 20 characters needs
  // 4+20+1 = 25 bytes.
  const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
  if (requiredSize) *requiredSize = need;
  // The size and the device are filled in before the buffer is looked at, so a size query receives
  // both although it returns FALSE.
  if (info) {
    if (info->cbSize != sizeof(SP_DEVINFO_DATA)) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    FillInfo(s->nodes[m], info);
  }
  if (!detail) {
    // A null buffer with size 0 is the usual size query; a null buffer with any other size
    // contradicts itself.
    SetLastError(detailSize ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // cbSize is the fixed size of the structure, while the room for the path is given by detailSize.
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (detailSize < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD property, PDWORD type, PBYTE buffer,
                                       DWORD size, PDWORD requiredSize) {
  InfoSet* s = SetOf(set);
  if (!s) return FALSE;
  const DeviceNode* n = NodeOf(s, info);
  if (!n) return FALSE;
  switch (property) {
    case SPDRP_HARDWAREID: return MultiSz(n->hardwareIds, type, buffer, size, requiredSize);
    case SPDRP_COMPATIBLEIDS:
      // A device without compatible ids reports ERROR_INVALID_DATA, as for an unknown property,
      // instead of an empty list.
      if (n->compatibleIds.empty()) break;
      return MultiSz(n->compatibleIds, type, buffer, size, requiredSize);
    // Both properties return the same description.
    case SPDRP_DEVICEDESC:
    case SPDRP_FRIENDLYNAME: return Text(n->description, type, buffer, size, requiredSize);
    default: break;
  }
  SetLastError(ERROR_INVALID_DATA);
  return FALSE;
}

BOOL SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA info, LPSTR id, DWORD size, PDWORD requiredSize) {
  InfoSet* s = SetOf(set);
  if (!s) return FALSE;
  const DeviceNode* n = NodeOf(s, info);
  if (!n) return FALSE;
  // The needed size includes the closing null, unlike the length from CM_Get_Device_ID_Size.
  return Text(n->instanceId, nullptr, reinterpret_cast<PBYTE>(id), size, requiredSize);
}

BOOL SetupDiSetClassInstallParamsA(HDEVINFO set, PSP_DEVINFO_DATA info, PSP_CLASSINSTALL_HEADER params, DWORD size) {
  InfoSet* s = SetOf(set);
  if (!s) return FALSE;
  const DeviceNode* n = NodeOf(s, info);
  if (!n) return FALSE;
  // cbSize covers only the header, so the size argument has to show that a whole
  // SP_REMOVEDEVICE_PARAMS follows.
  if (!params || params->cbSize != sizeof(SP_CLASSINSTALL_HEADER) || params->InstallFunction != DIF_REMOVE ||
      size < sizeof(SP_REMOVEDEVICE_PARAMS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only stored here, one record for each device, with a later call replacing the earlier. Nothing
  // is removed until SetupDiCallClassInstaller runs.
  std::memcpy(&s->removeParams[n->devInst], params, sizeof(SP_REMOVEDEVICE_PARAMS));
  return TRUE;
}

BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO set, PSP_DEVINFO_DATA info) {
  InfoSet* s = SetOf(set);
  if (!s) return FALSE;
  const DeviceNode* n = NodeOf(s, info);
  if (!n) return FALSE;
  if (function != DIF_REMOVE) {
    // In SetupAPI this error tells the caller to carry out the default action itself.
    SetLastError(ERROR_DI_DO_DEFAULT);
    return FALSE;
  }
  // SetupDiSetClassInstallParamsA must have been called for this device on this same set, with
  // global scope.
  auto p = s->removeParams.find(n->devInst);
  if (p == s->removeParams.end() || p->second.Scope != DI_REMOVEDEVICE_GLOBAL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  vandu::hostcall::Reply reply;
  // The host removes the device, but the set is a snapshot and goes on listing it until the caller
  // makes a new one.
  if (!vandu::hostcall::Call(vandu::devmgr::kRemove, vandu::wire::Writer().Str(n->instanceId).str(), &reply))
    return FALSE;
  if (reply.status != ERROR_SUCCESS) {
    SetLastError(reply.status);
    return FALSE;
  }
  vandu::wire::Reader r(reply.body);
  s->installFlags[n->devInst] = r.U32();
  return TRUE;
}

BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO set, PSP_DEVINFO_DATA info, PSP_DEVINSTALL_PARAMS_A params) {
  InfoSet* s = SetOf(set);
  if (!s) return FALSE;
  if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_A)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // Clears everything after cbSize, which the caller has filled in and which stays as it is.
  std::memset(reinterpret_cast<char*>(params) + sizeof(DWORD), 0, sizeof *params - sizeof(DWORD));
  if (info) {
    const DeviceNode* n = NodeOf(s, info);
    if (!n) return FALSE;
    // count comes first because operator[] would add an entry for a device that was never removed.
    params->Flags = s->installFlags.count(n->devInst) ? s->installFlags[n->devInst] : 0;
  }
  return TRUE;
}

// ---- configuration manager ------------------------------------------------------
namespace {
// Asks the host for a new list on each call, so the answers follow the current device tree and not
// an information set. The pick function runs only if the node is in that list; a node that is gone
// gives CR_INVALID_DEVNODE.
template <class Pick>
CONFIGRET Relative(PDEVINST out, DEVINST node, Pick pick) {
  if (!out) return CR_INVALID_POINTER;
  bool ok;
  auto nodes = ListNodes(&ok);
  auto self = std::find_if(nodes.begin(), nodes.end(), [&](const DeviceNode& n) { return n.devInst == node; });
  if (self == nodes.end()) return CR_INVALID_DEVNODE;
  return pick(nodes, *self, out);
}
}  // namespace

CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG) {
  return Relative(parent, node, [](const std::vector<DeviceNode>&, const DeviceNode& n, PDEVINST out) -> CONFIGRET {
    // A parent of 0 marks a node at the top of the tree.
    if (!n.parent) return CR_NO_SUCH_DEVNODE;
    *out = n.parent;
    return CR_SUCCESS;
  });
}

CONFIGRET CM_Get_Child(PDEVINST child, DEVINST node, ULONG) {
  return Relative(child, node, [](const std::vector<DeviceNode>& all, const DeviceNode& n, PDEVINST out) -> CONFIGRET {
    // The first child in list order is the one from which CM_Get_Sibling can reach the rest.
    for (const auto& c : all)
      if (c.parent == n.devInst) {
        *out = c.devInst;
        return CR_SUCCESS;
      }
    return CR_NO_SUCH_DEVNODE;
  });
}

CONFIGRET CM_Get_Sibling(PDEVINST sibling, DEVINST node, ULONG) {
  return Relative(sibling, node,
                  [](const std::vector<DeviceNode>& all, const DeviceNode& n, PDEVINST out) -> CONFIGRET {
                    // Only nodes listed after this one count, so a walk from the first child meets
                    // each child once and ends. If node 2 has the children 5, 7 and 9 in that
                    // order, the child of 2 is 5, the sibling of 5 is 7, and 9 has none.
                    bool after = false;
                    for (const auto& c : all) {
                      if (c.devInst == n.devInst) {
                        after = true;
                        continue;
                      }
                      if (after && c.parent == n.parent) {
                        *out = c.devInst;
                        return CR_SUCCESS;
                      }
                    }
                    return CR_NO_SUCH_DEVNODE;
                  });
}

CONFIGRET CM_Get_Device_ID_Size(PULONG length, DEVINST node, ULONG) {
  if (!length) return CR_INVALID_POINTER;
  // Only there to pass the null check in Relative; the result goes out through length.
  DEVINST dummy;
  return Relative(&dummy, node, [&](const std::vector<DeviceNode>&, const DeviceNode& n, PDEVINST) -> CONFIGRET {
    *length = static_cast<ULONG>(n.instanceId.size());
    return CR_SUCCESS;
  });
}

CONFIGRET CM_Get_Device_IDA(DEVINST node, LPSTR buffer, ULONG length, ULONG) {
  if (!buffer) return CR_INVALID_POINTER;
  DEVINST dummy;
  return Relative(&dummy, node, [&](const std::vector<DeviceNode>&, const DeviceNode& n, PDEVINST) -> CONFIGRET {
    // A buffer of exactly the id's length is accepted but gets no closing null: an id of 10
    // characters fits into 10 bytes unterminated and into 11 with the null.
    if (length < n.instanceId.size()) return CR_BUFFER_SMALL;
    std::memcpy(buffer, n.instanceId.data(), n.instanceId.size());
    if (length > n.instanceId.size()) buffer[n.instanceId.size()] = 0;
    return CR_SUCCESS;
  });
}
