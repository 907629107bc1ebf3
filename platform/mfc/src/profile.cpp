// Profile settings of the application in the registry of the machine.
#include <cstdio>
#include <win32/registry.h>

#include <cstring>

#include "afxwin.h"

namespace {

// Key K, profile P and section S give Software\K\P\S; a null section leaves the path ending in a
// backslash.
std::string SectionKey(const CWinApp* app, LPCSTR section) {
  return "Software\\" + app->m_registryKey + "\\" + app->m_profileName + "\\" + (section ? section : "");
}

// Null when no registry key is set or the call fails. The caller closes a returned key. Reads pass
// create as false, so they leave no empty sections behind.
HKEY OpenSection(const CWinApp* app, LPCSTR section, bool create) {
  if (app->m_registryKey.empty()) return nullptr;
  HKEY k = nullptr;
  std::string path = SectionKey(app, section);
  LONG r = create ? RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &k,
                                    nullptr)
                  : RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &k);
  return r == ERROR_SUCCESS ? k : nullptr;
}

}  // namespace

// A profile name that is already set stays; otherwise the application name is used. A null company
// empties the key, which makes OpenSection refuse reads and writes.
void CWinApp::SetRegistryKey(LPCSTR company) {
  m_registryKey = company ? company : "";
  if (m_profileName.empty()) m_profileName = m_pszAppName ? m_pszAppName : "";
}

UINT CWinApp::GetProfileInt(LPCSTR section, LPCSTR entry, int defaultValue) {
  HKEY k = OpenSection(this, section, false);
  if (!k) return static_cast<UINT>(defaultValue);
  DWORD type = 0, value = 0, size = sizeof value;
  LONG r = RegQueryValueExA(k, entry, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(k);
  // A missing value, another type or data larger than a DWORD gives the default. A stored -1 comes
  // back as 0xFFFFFFFF, which a cast to int restores.
  return r == ERROR_SUCCESS && type == REG_DWORD ? value : static_cast<UINT>(defaultValue);
}

BOOL CWinApp::WriteProfileInt(LPCSTR section, LPCSTR entry, int value) {
  HKEY k = OpenSection(this, section, true);
  if (!k) return FALSE;
  DWORD v = static_cast<DWORD>(value);
  LONG r = RegSetValueExA(k, entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(k);
  return r == ERROR_SUCCESS;
}

CString CWinApp::GetProfileString(LPCSTR section, LPCSTR entry, LPCSTR defaultValue) {
  CString fallback(defaultValue ? defaultValue : "");
  HKEY k = OpenSection(this, section, false);
  if (!k) return fallback;
  DWORD type = 0, size = 0;
  LONG r = RegQueryValueExA(k, entry, nullptr, &type, nullptr, &size);
  // The first query only asks for the size. The extra zero byte ends the string even if the stored
  // data lacks a terminator: "abc" stored with its zero has size 4 and gets 5 bytes.
  std::string buf(size + 1, '\0');
  if (r == ERROR_SUCCESS && type == REG_SZ)
    r = RegQueryValueExA(k, entry, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
  RegCloseKey(k);
  if (r != ERROR_SUCCESS || type != REG_SZ) return fallback;
  return CString(buf.c_str());
}

// A null value deletes the entry; deleting one that does not exist returns FALSE.
BOOL CWinApp::WriteProfileString(LPCSTR section, LPCSTR entry, LPCSTR value) {
  HKEY k = OpenSection(this, section, true);
  if (!k) return FALSE;
  LONG r = value ? RegSetValueExA(k, entry, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                  static_cast<DWORD>(strlen(value) + 1))
                 : RegDeleteValueA(k, entry);
  RegCloseKey(k);
  return r == ERROR_SUCCESS;
}

namespace {
constexpr char kRecentSection[] = "Recent File List";
}

// Keeps at most 16 files. Empty entries are skipped, so File1 and File3 become the first two of
// the list, and the next save renumbers them.
void CWinApp::LoadStdProfileSettings(UINT maxMRU) {
  maxRecentFiles_ = maxMRU > 16 ? 16 : maxMRU;
  recentFiles_.clear();
  for (UINT i = 1; i <= maxRecentFiles_; ++i) {
    char entry[16];
    std::snprintf(entry, sizeof entry, "File%u", i);
    CString path = GetProfileString(kRecentSection, entry);
    if (!path.IsEmpty()) recentFiles_.push_back(path);
  }
}

// Moves a known path to the front, comparing without case. With a limit of 4, adding c to A, B, C,
// D gives c, A, B, D, while adding E drops D.
void CWinApp::AddToRecentFileList(LPCSTR path) {
  if (!maxRecentFiles_ || !path || !*path) return;
  std::erase_if(recentFiles_, [&](const CString& p) { return lstrcmpiA(p, path) == 0; });
  recentFiles_.insert(recentFiles_.begin(), CString(path));
  if (recentFiles_.size() > maxRecentFiles_) recentFiles_.resize(maxRecentFiles_);
  SaveRecentFiles();
}

// The index counts from 0, so index 0 is the entry File1. One past the end is ignored.
void CWinApp::RemoveFromRecentFileList(size_t index) {
  if (index >= recentFiles_.size()) return;
  recentFiles_.erase(recentFiles_.begin() + static_cast<long>(index));
  SaveRecentFiles();
}

// Goes through the slots up to the limit, not just the files held: with limit 4 and two files,
// File3 and File4 are deleted. Otherwise removed files would return at the next load.
void CWinApp::SaveRecentFiles() {
  for (UINT i = 1; i <= maxRecentFiles_; ++i) {
    char entry[16];
    std::snprintf(entry, sizeof entry, "File%u", i);
    WriteProfileString(kRecentSection, entry,
                       i <= recentFiles_.size() ? static_cast<LPCSTR>(recentFiles_[i - 1]) : nullptr);
  }
}
