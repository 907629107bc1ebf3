// The drive letters of a device: through its volumes' parents, through a
// device node's children, and for the disk interfaces that hold three texts.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "ArLib.h"
#include "win32/setupapi.h"
#include "win32/sysinfo.h"

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string DeviceId(DEVINST node) {
  char id[512] = {};
  if (CM_Get_Device_IDA(node, id, sizeof id, 0) != CR_SUCCESS) return {};
  return Lower(id);
}

// The present interfaces of a class, at most `max`: each one's path and its
// device node.
std::vector<std::pair<std::string, DEVINST>> Interfaces(const GUID& kind, DWORD max) {
  std::vector<std::pair<std::string, DEVINST>> out;
  HDEVINFO set = SetupDiGetClassDevsA(&kind, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE_DEVINFO) return out;
  for (DWORD i = 0; i < max; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kind, i, &data)) break;
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || need > 4096) break;
    std::vector<char> buffer(need);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, &info)) break;
    out.emplace_back(detail->DevicePath, info.DevInst);
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

uint32_t NodeLetters(DEVINST node, const char* instanceText, bool fallback) {
  const auto names = arlib::MountedNames();
  std::vector<std::string> ids;
  DEVINST child = 0, sibling = 0;
  if (CM_Get_Child(&child, node, 0) == CR_SUCCESS) {
    ids.push_back(DeviceId(child));
    if (CM_Get_Sibling(&sibling, child, 0) == CR_SUCCESS) ids.push_back(DeviceId(sibling));
  }
  uint32_t mask = 0;
  for (const auto& [letter, name] : names)
    for (const std::string& id : ids)
      if (!id.empty() && name.find(id) != std::string::npos) mask |= 1u << (letter - 'A');
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (fallback && !mask && instanceText && GetVersionExA(&v) && v.dwMajorVersion == 6) {
    std::string text = Lower(instanceText);
    if (!text.empty()) text.pop_back();
    for (const auto& [letter, name] : names)
      if (!text.empty() && name.find(text) != std::string::npos) mask |= 1u << (letter - 'A');
  }
  return mask;
}

}  // namespace

uint32_t GetDeviceDriveLetters(const char* idText) {
  if (!idText) return 0;
  const std::string wanted = Lower(idText);
  // The volume name of each removable drive.
  std::vector<std::pair<char, std::string>> drives;
  const DWORD present = GetLogicalDrives();
  for (char l = 'A'; l <= 'Z'; ++l) {
    const char root[] = {l, ':', '\\', 0};
    char name[MAX_PATH];
    if ((present >> (l - 'A') & 1) && GetDriveTypeA(root) == DRIVE_REMOVABLE &&
        GetVolumeNameForVolumeMountPointA(root, name, sizeof name))
      drives.emplace_back(l, name);
  }
  uint32_t mask = 0;
  for (const auto& [path, node] : Interfaces(GUID_DEVINTERFACE_VOLUME, ~DWORD{0})) {
    char name[MAX_PATH];
    if (!GetVolumeNameForVolumeMountPointA((path + "\\").c_str(), name, sizeof name)) continue;
    for (const auto& [letter, drive] : drives) {
      if (drive != name) continue;
      DEVINST parent = 0;
      if (CM_Get_Parent(&parent, node, 0) == CR_SUCCESS && DeviceId(parent).find(wanted) != std::string::npos)
        mask |= 1u << (letter - 'A');
    }
  }
  return mask;
}

uint32_t GetNodeDriveLetters(DEVINST node, const char* instanceText) { return NodeLetters(node, instanceText, true); }

uint32_t GetNodeDriveLetters2(DEVINST node) { return NodeLetters(node, nullptr, false); }

int ListDriveLettersByText(const char* t1, const char* t2, const char* t3, char* letters) {
  if (!t1 || !t2 || !t3 || !letters) return 0;
  int count = 0;
  std::vector<std::string> paths;
  for (const auto& [path, node] : Interfaces(GUID_DEVINTERFACE_DISK, 26)) paths.push_back(Lower(path));
  for (const std::string& p : paths) {
    if (p.find(t1) == std::string::npos || p.find(t2) == std::string::npos || p.find(t3) == std::string::npos) continue;
    // The instance part: between the revision's '#' and "#{".
    const size_t end = p.find("#{"), begin = end == std::string::npos ? end : p.rfind('#', end - 1);
    if (end == std::string::npos || begin == std::string::npos) continue;
    const uint32_t mask = GetDeviceDriveLetters(p.substr(begin + 1, end - begin - 1).c_str());
    for (char l = 'A'; l <= 'Z'; ++l)
      if ((mask >> (l - 'A') & 1) && std::find(letters, letters + count, l) == letters + count && count < 26)
        letters[count++] = l;
  }
  return count;
}
