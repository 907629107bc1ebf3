#include "BoxRegistry.h"

#include <cstring>

#include "BoxList.h"
#include "StorageFolders.h"

namespace {

void CopyText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

BOOL BOX_REGISTRY::LoadDiskInfo(const char* identity, const uint8_t drives[26]) {
  m_entries.clear();
  if (!IsValidIdentity(identity)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  for (uint32_t d = 0; d < 26; ++d) {
    if (drives[d] != 1) continue;
    for (const char* folder : STORAGE_FOLDER_NAMES) {
      DISK_LIST list;
      if (!LoadDiskListFile(list, d, folder, identity)) continue;
      bool changed = false;
      for (size_t i = 0; i < list.GetCount();) {
        const DISK_LIST::Record& r = *list.GetRecord(i);
        if (GetFileAttributesA(r.imagePath.c_str()) == INVALID_FILE_ATTRIBUTES) {
          list.RemoveRecord(i);
          changed = true;
          continue;
        }
        AddDiskEntry(EntryOf(r, folder, d, i));
        ++i;
      }
      if (changed) list.Save();
    }
  }
  return TRUE;
}

DISK_ENTRY BOX_REGISTRY::EntryOf(const DISK_LIST::Record& r, const char* folder, uint32_t drive, size_t index) {
  DISK_ENTRY e{};
  CopyText(e.szName, sizeof e.szName, r.name);
  CopyText(e.szImagePath, sizeof e.szImagePath, r.imagePath);
  CopyText(e.szFolder, sizeof e.szFolder, folder);
  e.nStorageDrive = drive;
  e.nListIndex = static_cast<uint32_t>(index);
  const uint32_t fixed = r.bytes.fixedLetter;
  e.nFixedDrive = e.nDrive = fixed >= 'A' && fixed <= 'Z' ? static_cast<char>(fixed) : 0;
  return e;
}

BOOL BOX_REGISTRY::AddDiskEntry(const DISK_ENTRY& entry) {
  if (FindByImagePath(entry.szImagePath) >= 0) return FALSE;
  m_entries.push_back(entry);
  return TRUE;
}

int BOX_REGISTRY::FindByImagePath(const char* imagePath) const {
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (lstrcmpiA(m_entries[i].szImagePath, imagePath) == 0) return static_cast<int>(i);
  return -1;
}

std::vector<uint8_t> BOX_REGISTRY::GetDisksList() const {
  std::vector<uint8_t> out(m_entries.size() * sizeof(DISK_ENTRY));
  for (size_t i = 0; i < m_entries.size(); ++i) {
    DISK_ENTRY copy{};
    const DISK_ENTRY& e = m_entries[i];
    CopyText(copy.szFolder, sizeof copy.szFolder, std::string(e.szFolder, strnlen(e.szFolder, sizeof e.szFolder)));
    CopyText(copy.szImagePath, sizeof copy.szImagePath,
             std::string(e.szImagePath, strnlen(e.szImagePath, sizeof e.szImagePath)));
    CopyText(copy.szName, sizeof copy.szName, std::string(e.szName, strnlen(e.szName, sizeof e.szName)));
    copy.nStorageDrive = e.nStorageDrive;
    copy.nListIndex = e.nListIndex;
    copy.nSize = e.nSize;
    copy.nDrive = e.nDrive;
    copy.bMounted = e.bMounted;
    copy.nFixedDrive = e.nFixedDrive;
    std::memcpy(out.data() + i * sizeof(DISK_ENTRY), &copy, sizeof copy);
  }
  return out;
}
