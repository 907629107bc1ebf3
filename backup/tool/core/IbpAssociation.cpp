// The ".ibp" file type: HKCR\.ibp names "ibpfile", whose icon and open
// command are this program.
#include <win32/registry.h>
#include <win32/module.h>
#include <win32/files.h>

#include <vector>

#include "ToolCore.h"

namespace {

std::u16string CommandText(const std::u16string& program) { return program + u" \"%1\""; }

// Reads a key's unnamed value as UTF-16 text, up to the first zero or the end of the data. A
// missing key, a missing value or one too long for the buffer gives false, which IsInPlace takes
// as "not registered".
bool ReadDefault(HKEY root, const std::u16string& key, std::u16string* out) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_ALL_ACCESS, &h) != ERROR_SUCCESS) return false;
  BYTE buffer[620] = {};
  // Two bytes are held back, so at most 618 bytes, or 309 characters, are accepted.
  DWORD size = sizeof buffer - 2, type = 0;
  LONG r = RegQueryValueExW(h, nullptr, nullptr, &type, buffer, &size);
  RegCloseKey(h);
  if (r != ERROR_SUCCESS) return false;
  out->clear();
  for (DWORD i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (!c) break;
    *out += c;
  }
  return true;
}

bool WriteDefault(HKEY root, const std::u16string& key, const std::u16string& value) {
  HKEY h = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disposition) != ERROR_SUCCESS)
    return false;
  LONG r = RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() * 2));
  RegCloseKey(h);
  return r == ERROR_SUCCESS;
}

bool StartsWith(const std::u16string& s, const std::u16string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Swaps the running module's file name for the fixed one: "C:\Tools\Other.exe" gives
// "C:\Tools\VanduBackup.exe".
std::u16string CIbpAssociation::ProgramPath() {
  char16_t buffer[MAX_PATH + 1] = {};
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  std::u16string path(buffer, n);
  const size_t slash = path.find_last_of(u'\\');
  return (slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1)) + u"VanduBackup.exe";
}

// The type name and the icon are matched by prefix, so an icon value with an index after the
// program path still counts. The open command must match exactly, because a different program or
// argument there would change what a double click starts.
BOOL CIbpAssociation::IsInPlace(const std::u16string& extension, const std::u16string& program) {
  std::u16string value;
  if (!ReadDefault(HKEY_CLASSES_ROOT, extension, &value) || !StartsWith(value, u"ibpfile")) return FALSE;
  if (!ReadDefault(HKEY_CLASSES_ROOT, u"ibpfile\\DefaultIcon", &value) || !StartsWith(value, program)) return FALSE;
  if (!ReadDefault(HKEY_CLASSES_ROOT, u"ibpfile\\shell\\open\\command", &value) || value != CommandText(program))
    return FALSE;
  return TRUE;
}

BOOL CIbpAssociation::Write(const std::u16string& extension, const std::u16string& program) {
  // The chain stops at the first failed write and leaves the earlier values in place; the next
  // Register finds the set incomplete and writes it all again.
  return WriteDefault(HKEY_CLASSES_ROOT, extension, u"ibpfile") &&
         WriteDefault(HKEY_CLASSES_ROOT, u"ibpfile\\DefaultIcon", program) &&
         WriteDefault(HKEY_CLASSES_ROOT, u"ibpfile\\shell\\open\\command", CommandText(program));
}

BOOL CIbpAssociation::Register() {
  const std::u16string program = ProgramPath();
  // Writing happens only when the check fails, so an intact registration is not touched.
  return IsInPlace(u".ibp", program) || Write(u".ibp", program);
}
