// The shell's special folders on the machine's drive C:.
#include <cstring>

#include "win32/files.h"
#include "win32/shellapi.h"

namespace {

// Answers the shell's query for a special folder with a fixed path on drive C:.
// SHGetSpecialFolderPathA looks up the id first, so an unknown one fails before the disk is
// touched, then tests the folder and creates it only on request.
const char* FolderOf(int csidl) {
  switch (csidl & 0xFF) {
    case CSIDL_PERSONAL: return "C:\\Documents and Settings\\Administrator\\My Documents";
    case CSIDL_DESKTOPDIRECTORY: return "C:\\Documents and Settings\\Administrator\\Desktop";
    case CSIDL_APPDATA: return "C:\\Documents and Settings\\Administrator\\Application Data";
    case CSIDL_LOCAL_APPDATA: return "C:\\Documents and Settings\\Administrator\\Local Settings\\Application Data";
    case CSIDL_WINDOWS: return "C:\\WINDOWS";
    case CSIDL_SYSTEM: return "C:\\WINDOWS\\system32";
    case CSIDL_PROGRAM_FILES: return "C:\\Program Files";
    default: return nullptr;
  }
}

bool IsFolder(const char* path) {
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Makes the folder and the missing folders above it.
bool MakeFolder(const char* path) {
  if (IsFolder(path)) return true;
  std::string p(path);
  // Index 3 steps past the root "C:\". The pass where i equals the size handles the last
  // component: "C:\WINDOWS\system32" gives "C:\WINDOWS" and then the whole path.
  for (size_t i = 3; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '\\') continue;
    std::string part = p.substr(0, i);
    if (!IsFolder(part.c_str()) && !CreateDirectoryA(part.c_str(), nullptr)) return false;
  }
  return IsFolder(path);
}

}  // namespace

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL create) {
  const char* folder = FolderOf(csidl);
  if (!path || !folder) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Either the create argument or the flag bit in csidl permits creation; FolderOf masks that bit
  // away.
  if (!IsFolder(folder) && !((create || (csidl & CSIDL_FLAG_CREATE)) && MakeFolder(folder))) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::strcpy(path, folder);
  return TRUE;
}
