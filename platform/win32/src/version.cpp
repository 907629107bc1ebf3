// GetVersion and GetVersionEx from the machine's registry.
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

namespace {

struct Version {
  DWORD major = 5, minor = 1, build = 2600;
  std::string csd = "Service Pack 3";
};

std::string Text(HKEY k, const char* name) {
  char buf[256] = {};
  DWORD type = 0, size = sizeof(buf) - 1;
  if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS || type != REG_SZ)
    return {};
  return buf;
}

Version Read() {
  Version v;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &k) !=
      ERROR_SUCCESS)
    return v;
  std::string cur = Text(k, "CurrentVersion");
  if (!cur.empty()) {
    char* end = nullptr;
    v.major = static_cast<DWORD>(std::strtoul(cur.c_str(), &end, 10));
    v.minor = end && *end == '.' ? static_cast<DWORD>(std::strtoul(end + 1, nullptr, 10)) : 0;
    std::string build = Text(k, "CurrentBuildNumber");
    v.build = build.empty() ? 0 : static_cast<DWORD>(std::strtoul(build.c_str(), nullptr, 10));
    v.csd = Text(k, "CSDVersion");
  }
  RegCloseKey(k);
  return v;
}

// Fills either form of the record; the service-pack text in its own form.
template <class Info, class Text>
BOOL Fill(Info* info, Text text) {
  if (!info || info->dwOSVersionInfoSize != sizeof(Info)) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  Version v = Read();
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  text(v.csd, info->szCSDVersion);
  return TRUE;
}

}  // namespace

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  return Fill(info, [](const std::string& csd, CHAR* out) { std::strncpy(out, csd.c_str(), 127); });
}

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
  return Fill(info, [](const std::string& csd, WCHAR* out) {
    std::u16string w = vandu::GbkToWide(csd);
    for (size_t i = 0; i < w.size() && i < 127; ++i) out[i] = w[i];
  });
}

DWORD GetVersion() {
  Version v = Read();
  // Major in the low byte, minor in the next, the build in the high word (NT: top bit clear).
  return (v.major & 0xFF) | (v.minor & 0xFF) << 8 | (v.build & 0x7FFF) << 16;
}
