// The storage folders on each real drive: finding and setting them up, image names, deleting box files.
#include "StorageFolders.h"

#include <cctype>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "DebugTrace.h"
#include "PrivateFolder.h"
#include "win32/crtstring.h"

namespace {

// Name of the note file in code page 936: "重要数据-不要删除.txt".
constexpr const char kNoteFileName[] = "\xd6\xd8\xd2\xaa\xca\xfd\xbe\xdd-\xb2\xbb\xd2\xaa\xc9\xbe\xb3\xfd.txt";

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && _stricmp(s.c_str() + s.size() - n, suffix) == 0;
}

bool IsImageFileName(const char* name) {
  if (_strnicmp(name, IMAGE_PREFIX, 5) != 0 || !name[5]) return false;
  for (const char* p = name + 5; *p; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

bool IsFolderFile(const char* name) {
  return _stricmp(name, "Desktop.ini") == 0 || _stricmp(name, "Vandu.ico") == 0 ||
         std::strcmp(name, kNoteFileName) == 0;
}

std::string FolderPath(uint32_t drive, const char* folder) {
  char path[MAX_PATH];
  std::snprintf(path, sizeof path, "%c:\\%s", 'A' + static_cast<int>(drive % 26), folder);
  return path;
}

// Image numbers named by the list files of the folder, except the list of
// `skipIdentity` (may be null).
std::set<int32_t> ClaimedNumbers(uint32_t drive, const char* folder, const char* skipIdentity) {
  std::set<int32_t> claimed;
  const std::string dir = FolderPath(drive, folder);
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return claimed;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (!IsValidIdentity(fd.cFileName)) continue;
    if (skipIdentity && lstrcmpiA(fd.cFileName, skipIdentity) == 0) continue;
    DISK_LIST list;
    list.Load(drive, (dir + "\\" + fd.cFileName).c_str(), folder);
    for (size_t i = 0; i < list.GetCount(); ++i) claimed.insert(int32_t{list.GetRecord(i)->bytes.imageNumber});
  } while (FindNextFileA(find, &fd));
  FindClose(find);
  return claimed;
}

}  // namespace

bool IsValidIdentity(const char* identity) {
  if (!identity || !*identity) return false;
  const size_t n = std::strlen(identity);
  if (n > 63 || std::strcmp(identity, ".") == 0 || std::strcmp(identity, "..") == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(identity[i]);
    if (c >= 0x81 && c <= 0xFE && i + 1 < n) {
      ++i;  // a double-byte character: its trail byte may be any value
      continue;
    }
    if (c < 0x20 || c == '\\' || c == '/' || c == ':') return false;
  }
  // The list file would be an image or a folder file; and the name a save
  // writes first is never a list of its own.
  return !IsImageFileName(identity) && !IsFolderFile(identity) && !EndsWithNoCase(identity, LIST_SAVE_SUFFIX);
}

void GetRealLogicalDrives(uint8_t table[26], const std::function<bool(int drive)>& isBoxDrive) {
  const DWORD present = GetLogicalDrives();
  for (int d = 0; d < 26; ++d) {
    table[d] = 0;
    if (!(present & (1u << d))) continue;
    if (isBoxDrive && isBoxDrive(d)) continue;
    char root[4];
    std::snprintf(root, sizeof root, "%c:\\", 'A' + d);
    if (GetDriveTypeA(root) == DRIVE_CDROM) continue;
    table[d] = 1;
  }
}

BOOL LoadDiskListFile(DISK_LIST& list, uint32_t drive, const char* folder, const char* identity) {
  if (!IsValidIdentity(identity)) {
    list.Load(drive, nullptr, folder);
    DebugTrace("box list of a refused identity not loaded");
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  const std::string path = FolderPath(drive, folder) + "\\" + identity;
  list.Load(drive, path.c_str(), folder);
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

BOOL GetFreeFileName(const char* root, std::string* path, uint32_t* number, bool* created,
                     const std::function<bool(const std::string& path)>& isTaken) {
  *created = false;
  // Boxes go only onto a drive that is there and can hold them.
  const char letter = root ? static_cast<char>(std::toupper(static_cast<unsigned char>(root[0]))) : 0;
  const char driveRoot[4] = {letter, ':', '\\', 0};
  const UINT type = letter >= 'A' && letter <= 'Z' ? GetDriveTypeA(driveRoot) : DRIVE_NO_ROOT_DIR;
  if (type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN || type == DRIVE_CDROM) {
    SetLastError(ERROR_INVALID_DRIVE);
    return FALSE;
  }
  const std::string folder = std::string(1, letter) + ":\\" + NEW_BOX_FOLDER;
  const uint32_t drive = static_cast<uint32_t>(letter - 'A');
  // The folder, its images and lists are for their owner, administrators
  // and SYSTEM only.
  bool made = false;
  if (!MakePrivateFolder(folder.c_str(), &made)) {
    // Someone else's folder, or one open to all: never a home for boxes.
    if (GetLastError() == ERROR_ACCESS_DENIED)
      DebugTrace("storage folder %s is not the service's own; no box made there", folder.c_str());
    return FALSE;
  }
  if (made) {
    DWORD attributes = GetFileAttributesA(folder.c_str());
    SetFileAttributesA(folder.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (!ClearDirCompressAttribute(folder.c_str())) return FALSE;
    SaveResourceToFile((folder + "\\Desktop.ini").c_str(), RES_DESKTOP_INI, FOLDER_RESOURCE_TYPE);
    SaveResourceToFile((folder + "\\Vandu.ico").c_str(), RES_FOLDER_ICON, FOLDER_RESOURCE_TYPE);
    SaveResourceToFile((folder + "\\" + kNoteFileName).c_str(), RES_FOLDER_NOTE, FOLDER_RESOURCE_TYPE);
    *created = true;
  }
  const DWORD folderAttributes = GetFileAttributesA(folder.c_str());
  if (folderAttributes == INVALID_FILE_ATTRIBUTES || !(folderAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetLastError(folderAttributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY);
    return FALSE;
  }
  // A number that a list still names is not handed out again, even when its
  // image is gone: that record would otherwise name the new box.
  const std::set<int32_t> claimed = ClaimedNumbers(drive, NEW_BOX_FOLDER, nullptr);
  for (int32_t n = 1; n > 0; ++n) {
    if (claimed.count(n)) continue;
    char candidate[MAX_PATH + 16];
    std::snprintf(candidate, sizeof candidate, "%s\\%s%d", folder.c_str(), IMAGE_PREFIX, n);
    if (GetFileAttributesA(candidate) != INVALID_FILE_ATTRIBUTES || (isTaken && isTaken(candidate))) continue;
    *path = candidate;
    *number = static_cast<uint32_t>(n);
    return TRUE;
  }
  return FALSE;
}

int RecoverUnfinishedImages(uint32_t drive, const char* folder) {
  const std::string dir = FolderPath(drive, folder);
  std::vector<std::string> unfinished;
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    std::string name = fd.cFileName;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY || !EndsWithNoCase(name, IMAGE_MAKING_SUFFIX)) continue;
    name.resize(name.size() - std::strlen(IMAGE_MAKING_SUFFIX));
    if (IsImageFileName(name.c_str())) unfinished.push_back(name);
  } while (FindNextFileA(find, &fd));
  FindClose(find);
  if (unfinished.empty()) return 0;
  const std::set<int32_t> claimed = ClaimedNumbers(drive, folder, nullptr);
  int done = 0;
  for (const std::string& name : unfinished) {
    const std::string final = dir + "\\" + name, making = final + IMAGE_MAKING_SUFFIX;
    const long number = std::strtol(name.c_str() + std::strlen(IMAGE_PREFIX), nullptr, 10);
    const bool named = number > 0 && number <= INT32_MAX && claimed.count(static_cast<int32_t>(number));
    if (named && GetFileAttributesA(final.c_str()) == INVALID_FILE_ATTRIBUTES) {
      if (MoveFileExA(making.c_str(), final.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DebugTrace("box image %s finished after an interrupted creation", final.c_str());
        ++done;
      }
    } else if (DeleteFileA(making.c_str())) {
      DebugTrace("unfinished box image %s removed", making.c_str());
      ++done;
    }
  }
  return done;
}

bool IsImageClaimedByOtherIdentity(uint32_t drive, const char* folder, int32_t imageNumber, const char* identity) {
  return ClaimedNumbers(drive, folder, identity).count(imageNumber) != 0;
}

namespace {

// The list of the identity and the position of the entry's record in it,
// when the entry is that identity's box to delete.
BOOL FindDeletableRecord(const DISK_ENTRY& entry, const char* identity, DISK_LIST* list, size_t* index) {
  const std::string folder(entry.szFolder, strnlen(entry.szFolder, sizeof entry.szFolder));
  const std::string image(entry.szImagePath, strnlen(entry.szImagePath, sizeof entry.szImagePath));
  if (!LoadDiskListFile(*list, entry.nStorageDrive, folder.c_str(), identity)) {
    if (GetLastError() != ERROR_INVALID_NAME) SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  *index = list->GetCount();
  for (size_t i = 0; i < list->GetCount(); ++i)
    if (lstrcmpiA(list->GetRecord(i)->imagePath.c_str(), image.c_str()) == 0) {
      *index = i;
      break;
    }
  if (*index == list->GetCount()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  const int32_t number = list->GetRecord(*index)->bytes.imageNumber;
  if (IsImageClaimedByOtherIdentity(entry.nStorageDrive, folder.c_str(), number, identity)) {
    DebugTrace("box %s is named by another identity's list; not deleted", image.c_str());
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL CanDeleteBoxFiles(const DISK_ENTRY& entry, const char* identity) {
  DISK_LIST list;
  size_t index = 0;
  return FindDeletableRecord(entry, identity, &list, &index);
}

BOOL DeleteBoxFiles(const DISK_ENTRY& entry, const char* identity) {
  DISK_LIST list;
  size_t index = 0;
  if (!FindDeletableRecord(entry, identity, &list, &index)) return FALSE;
  const std::string image(entry.szImagePath, strnlen(entry.szImagePath, sizeof entry.szImagePath));
  if (!DeleteFileA(image.c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
      DebugTrace("box image %s not deleted (error %u)", image.c_str(), static_cast<unsigned>(e));
      SetLastError(e);
      return FALSE;
    }
  }
  list.RemoveRecord(index);
  return list.Save();
}

BOOL SaveResourceToFile(const char* path, WORD id, const char* type) {
  HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return FALSE;
  CloseHandle(f);
  HRSRC res = FindResourceA(nullptr, MAKEINTRESOURCEA(id), type);
  if (!res) return FALSE;
  HGLOBAL loaded = LoadResource(nullptr, res);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  const DWORD size = SizeofResource(nullptr, res);
  if (!data) return FALSE;
  f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return FALSE;
  DWORD written = 0;
  BOOL ok = WriteFile(f, data, size, &written, nullptr) && written == size;
  CloseHandle(f);
  return ok;
}
