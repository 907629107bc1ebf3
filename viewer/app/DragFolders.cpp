// The private folders of drags out, and the wipe of what they held.
#include "DragFolders.h"

#include <windows.h>
#include <win32/files.h>
#include <win32/shellapi.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "PrivateFolder.h"

namespace {

// Mutex held by a running viewer for its folder "p<pid>".
std::string ClaimName(const std::string& leaf) { return "MrvArchiveWin.Drag." + leaf; }

bool IsFolder(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool OverwriteAndDelete(const std::string& path) {
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size{};
    GetFileSizeEx(h, &size);
    static const std::vector<char> zeros(65536, 0);
    for (LONGLONG left = size.QuadPart; left > 0;) {
      const DWORD n = static_cast<DWORD>(std::min<LONGLONG>(left, static_cast<LONGLONG>(zeros.size())));
      DWORD done = 0;
      if (!WriteFile(h, zeros.data(), n, &done, nullptr) || done == 0) break;
      left -= done;
    }
    FlushFileBuffers(h);
    CloseHandle(h);
  }
  return DeleteFileA(path.c_str()) != FALSE;
}

}  // namespace

std::string DragUserFolder() {
  char base[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathA(nullptr, base, CSIDL_LOCAL_APPDATA, TRUE)) return {};
  char user[256] = {};
  DWORD size = sizeof user;
  if (!GetUserNameA(user, &size) || !user[0]) return {};
  const std::string app = std::string(base) + "\\MrvArchiveWin";
  if (!CreateDirectoryA(app.c_str(), nullptr) && !IsFolder(app)) return {};
  // Made new for its owner, administrators and SYSTEM; one someone else
  // made or left open is never used.
  const std::string folder = app + "\\Drag." + user;
  return MakePrivateFolder(folder.c_str()) ? folder : std::string();
}

std::string DragProcessFolder() {
  static HANDLE claim = nullptr;  // held while the viewer runs
  const std::string user = DragUserFolder();
  if (user.empty()) return {};
  const std::string leaf = "p" + std::to_string(GetCurrentProcessId());
  if (!claim) claim = CreateMutexA(nullptr, FALSE, ClaimName(leaf).c_str());
  const std::string mine = user + "\\" + leaf;
  return claim && MakePrivateFolder(mine.c_str()) ? mine : std::string();
}

bool WipeTree(const std::string& folder) {
  if (!IsFolder(folder))
    return GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES || OverwriteAndDelete(folder);
  WIN32_FIND_DATAA d;
  HANDLE f = FindFirstFileA((folder + "\\*").c_str(), &d);
  if (f != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = d.cFileName;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "\\" + name;
      if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        WipeTree(path);
      else
        OverwriteAndDelete(path);
    } while (FindNextFileA(f, &d));
    FindClose(f);
  }
  SetFileAttributesA(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
  return RemoveDirectoryA(folder.c_str()) != FALSE;
}

void ClearDragLeftovers() {
  const std::string user = DragUserFolder();
  if (user.empty()) return;
  std::vector<std::string> stale;
  WIN32_FIND_DATAA d;
  HANDLE f = FindFirstFileA((user + "\\*").c_str(), &d);
  if (f == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = d.cFileName;
    if (name == "." || name == "..") continue;
    if (HANDLE held = OpenMutexA(SYNCHRONIZE, FALSE, ClaimName(name).c_str())) {
      CloseHandle(held);  // its viewer still runs
      continue;
    }
    stale.push_back(user + "\\" + name);
  } while (FindNextFileA(f, &d));
  FindClose(f);
  for (const auto& s : stale) WipeTree(s);
}
