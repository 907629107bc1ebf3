// Device look-ups of the hub: interface lists, INQUIRY data and model texts, HID attributes, device removal.
#include "DeviceAccess.h"

#include <cctype>
#include <cstring>

namespace tokenhub {

std::vector<std::string> ListInterfaces(const GUID& interfaceClass) {
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE_DEVINFO) return paths;
  for (DWORD i = 0; paths.size() < kMaxPaths; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, i, &data)) break;
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || need > 4096) continue;
    std::vector<char> buffer(need);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr))
      paths.emplace_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

HANDLE OpenKeyDevice(const char* path, bool overlapped) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

bool Inquiry(HANDLE device, unsigned char data[36]) {
  struct {
    SCSI_PASS_THROUGH spt;
    ULONG filler;
    UCHAR sense[24];
    UCHAR data[36];
  } q{};
  q.spt.Length = sizeof q.spt;
  q.spt.TargetId = 1;
  q.spt.CdbLength = 6;
  q.spt.SenseInfoLength = sizeof q.sense;
  q.spt.DataIn = SCSI_IOCTL_DATA_IN;
  q.spt.DataTransferLength = sizeof q.data;
  q.spt.TimeOutValue = 3000;
  q.spt.DataBufferOffset = offsetof(decltype(q), data);
  q.spt.SenseInfoOffset = offsetof(decltype(q), sense);
  q.spt.Cdb[0] = 0x12;
  q.spt.Cdb[4] = 36;
  Sleep(100);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH, &q, sizeof q.spt, &q, sizeof q, &returned, nullptr);
  Sleep(100);
  if (!ok) return false;
  // A check condition or fewer bytes than the standard data is no answer.
  if (q.spt.ScsiStatus != 0 || q.spt.DataTransferLength < 36) {
    SetLastError(ERROR_IO_DEVICE);
    return false;
  }
  std::memcpy(data, q.data, 36);
  return true;
}

namespace {
// The data from byte 8 on as a text (a NUL after the 36 bytes).
std::string Text(const unsigned char data[36]) {
  std::string t(reinterpret_cast<const char*>(data + 8), 28);
  return t.substr(0, t.find('\0'));
}
std::string FirstToken(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find(' ', b) == std::string::npos ? std::string::npos : s.find(' ', b) - b);
}
bool EqualNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
bool Number(const std::string& s, int* v) {
  if (s.empty() || s.size() > 6) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  *v = std::stoi(s);
  return true;
}
}  // namespace

bool ParseModel(const unsigned char data[36], const char* model, int* major, int* minor) {
  const std::string text = Text(data);
  if ((EqualNoCase(model, "QWNLKey") || EqualNoCase(model, "KvDrmKey")) && text.find(model) == std::string::npos)
    return false;
  if (text.compare(0, 6, "KT.Mrv") != 0) return false;
  const std::string token = FirstToken(text.substr(6));
  const size_t dash = token.find('-');
  if (dash == std::string::npos || !EqualNoCase(token.substr(0, dash), model)) return false;
  const std::string version = token.substr(dash + 1);
  const size_t dot = version.find('.');
  if (dot == std::string::npos) return false;
  std::string second = version.substr(dot + 1);
  second = second.substr(0, second.find_first_of(".-"));
  return Number(version.substr(0, dot), major) && Number(second, minor);
}

bool IsBackupKey(const unsigned char data[36]) {
  const std::string text = Text(data);
  return text.compare(0, 5, "Mv.KT") == 0 && EqualNoCase(FirstToken(text.substr(5)), "BackupKey");
}

bool IsMorvaneVendor(const unsigned char data[36]) { return std::memcmp(data + 8, "Morvane", 7) == 0; }

bool HidAttributesMatch(const char* path, USHORT vendor, USHORT product) {
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool match = false;
  if (HMODULE hid = LoadLibraryA("hid.dll")) {
    typedef BOOLEAN (*GetAttributes)(HANDLE, PHIDD_ATTRIBUTES);
    auto get = reinterpret_cast<GetAttributes>(reinterpret_cast<void*>(GetProcAddress(hid, "HidD_GetAttributes")));
    HIDD_ATTRIBUTES a{};
    a.Size = sizeof a;
    match = get && get(h, &a) && a.VendorID == vendor && a.ProductID == product;
    FreeLibrary(hid);
  }
  CloseHandle(h);
  return match;
}

bool WildcardMatch(const char* p, const char* t) {
  if (!*p) return !*t;
  if (*p == '*') return WildcardMatch(p + 1, t) || (*t && WildcardMatch(p, t + 1));
  return *t && std::toupper(static_cast<unsigned char>(*p)) == std::toupper(static_cast<unsigned char>(*t)) &&
         WildcardMatch(p + 1, t + 1);
}

namespace {
std::vector<std::string> Ids(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property) {
  std::vector<char> buffer(64);
  DWORD need = 0;
  while (!SetupDiGetDeviceRegistryPropertyA(set, info, property, nullptr, reinterpret_cast<PBYTE>(buffer.data()),
                                            static_cast<DWORD>(buffer.size()), &need)) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need <= buffer.size() || need > 65536) return {};
    buffer.resize(need);
  }
  std::vector<std::string> ids;
  for (const char* p = buffer.data(); p < buffer.data() + buffer.size() && *p; p += std::strlen(p) + 1)
    ids.emplace_back(p);
  return ids;
}
}  // namespace

RemovalCount RemoveDevicesMatching(const char* pattern) {
  RemovalCount count;
  std::string upper = pattern;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE_DEVINFO) return count;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    bool match = false;
    for (DWORD property : {DWORD{SPDRP_HARDWAREID}, DWORD{SPDRP_COMPATIBLEIDS}})
      for (const auto& id : Ids(set, &info, property)) match = match || WildcardMatch(upper.c_str(), id.c_str());
    if (!match) continue;
    SP_REMOVEDEVICE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
    params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
    params.Scope = DI_REMOVEDEVICE_GLOBAL;
    params.HwProfile = 0;
    if (SetupDiSetClassInstallParamsA(set, &info, &params.ClassInstallHeader, sizeof params) &&
        SetupDiCallClassInstaller(DIF_REMOVE, set, &info)) {
      SP_DEVINSTALL_PARAMS_A install{};
      install.cbSize = sizeof install;
      if (SetupDiGetDeviceInstallParamsA(set, &info, &install) && (install.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART)))
        ++count.restart;
      else
        ++count.removed;
    } else {
      ++count.failed;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return count;
}

}  // namespace tokenhub
