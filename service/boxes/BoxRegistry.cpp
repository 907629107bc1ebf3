// BOX_REGISTRY: the logged-on identity's boxes from every real drive's list files, and its list pages.
#include "BoxRegistry.h"

#include <algorithm>
#include <cstring>

#include "BoxList.h"
#include "StorageFolders.h"

namespace {

void CopyText(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The text as lstrcmpiA compares it: ASCII letters folded to upper case,
// the two bytes of a GBK character kept as they are.
std::string FoldedPath(const char* s) {
  std::string out;
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c >= 0x81 && c <= 0xFE && s[1]) {
      out += *s++;
      out += *s;
    } else {
      out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  }
  return out;
}

}  // namespace

BOOL BOX_REGISTRY::LoadDiskInfo(const char* identity, const uint8_t drives[26]) {
  m_entries.clear();
  m_byPath.clear();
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
  const std::string path(entry.szImagePath, strnlen(entry.szImagePath, sizeof entry.szImagePath));
  if (!m_byPath.try_emplace(FoldedPath(path.c_str()), m_entries.size()).second) return FALSE;
  m_entries.push_back(entry);
  return TRUE;
}

void BOX_REGISTRY::Remove(size_t index) {
  if (index >= m_entries.size()) return;
  const DISK_ENTRY& gone = m_entries[index];
  m_byPath.erase(FoldedPath(std::string(gone.szImagePath, strnlen(gone.szImagePath, sizeof gone.szImagePath)).c_str()));
  m_entries.erase(m_entries.begin() + static_cast<std::ptrdiff_t>(index));
  for (auto& [path, at] : m_byPath)
    if (at > index) --at;
}

int BOX_REGISTRY::FindByImagePath(const char* imagePath) const {
  auto it = m_byPath.find(FoldedPath(imagePath));
  return it == m_byPath.end() ? -1 : static_cast<int>(it->second);
}

std::vector<uint8_t> BOX_REGISTRY::GetDisksPage(size_t first, size_t max) const {
  first = std::min(first, m_entries.size());
  const size_t n = std::min(max, m_entries.size() - first);
  std::vector<uint8_t> out(n * sizeof(DISK_ENTRY));
  for (size_t i = 0; i < n; ++i) {
    DISK_ENTRY copy{};
    const DISK_ENTRY& e = m_entries[first + i];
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
