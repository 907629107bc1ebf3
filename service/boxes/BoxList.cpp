// DISK_LIST: reading, writing and saving one box list file and its records, current and legacy.
#include "BoxList.h"

#include <cstdio>
#include <cstring>

#include "DebugTrace.h"

namespace {

// "保险箱" in code page 936.
constexpr const char kDefaultNameStem[] = "\xb1\xa3\xcf\xd5\xcf\xe4";

bool IsGbkLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }

// Bytes of `name` that fit into `room` without splitting a double-byte
// character.
size_t FitName(const std::string& name, size_t room) {
  size_t i = 0;
  while (i < name.size()) {
    size_t step = IsGbkLead(static_cast<unsigned char>(name[i])) && i + 1 < name.size() ? 2 : 1;
    if (i + step > room) break;
    i += step;
  }
  return i;
}

struct FileHandle {
  HANDLE h;
  ~FileHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

void DISK_LIST::Load(uint32_t drive, const char* path, const char* folder) {
  m_drive = drive;
  m_path = path ? path : "";
  m_folder = folder ? folder : "";
  if (!m_path.empty() && GetFileAttributesA(m_path.c_str()) != INVALID_FILE_ATTRIBUTES) ReadFile(m_path.c_str());
}

std::string DISK_LIST::BuildImagePath(int32_t imageNumber) const {
  char path[MAX_PATH + 16];
  std::snprintf(path, sizeof path, "%c:\\%s\\%s%d", 'A' + static_cast<int>(m_drive % 26), m_folder.c_str(), "IMAGE",
                imageNumber);
  return path;
}

void DISK_LIST::NoteDamage(const std::string& what) {
  if (!m_damage.empty()) m_damage += "; ";
  m_damage += what;
}

BOOL DISK_LIST::ReadFile(const char* path) {
  m_damage.clear();
  m_readFailed = false;
  FileHandle f{
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) {
    m_readFailed = true;
    return FALSE;
  }
  std::vector<unsigned char> data;
  unsigned char chunk[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(f.h, chunk, sizeof chunk, &got, nullptr)) {
      m_readFailed = true;
      NoteDamage("read failed");
      break;
    }
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
  }

  size_t offset = 0, stride = DISK_LIST_LEGACY_RECORD;
  if (data.size() < sizeof(DISK_LIST_HEADER)) {
    offset = data.size();  // too short for a header, and for a record
    if (!data.empty()) NoteDamage("file of " + std::to_string(data.size()) + " bytes");
  } else {
    DISK_LIST_HEADER header;
    std::memcpy(&header, data.data(), sizeof header);
    if (header.magic == DISK_LIST_MAGIC && header.format == DISK_LIST_FORMAT) {
      offset = sizeof header;
      stride = sizeof(DISK_LIST_RECORD);
    }
  }

  size_t position = 0;
  for (; offset + stride <= data.size(); offset += stride, ++position) {
    DISK_LIST_RECORD r{};
    std::memcpy(&r, data.data() + offset, stride);
    r.drive = m_drive;
    if (r.imageNumber <= 0) {
      NoteDamage("record " + std::to_string(position) + " has image number " + std::to_string(r.imageNumber));
      continue;
    }
    r.terminator = 0;
    if (r.reserved1 != 0 || r.reserved2 != 0) {
      NoteDamage("record " + std::to_string(position) + " has reserved words set");
      continue;
    }
    Record rec{r, BuildImagePath(r.imageNumber), std::string(r.name, strnlen(r.name, sizeof r.name))};
    m_records.push_back(std::move(rec));
  }
  if (offset < data.size() && data.size() >= sizeof(DISK_LIST_HEADER))
    NoteDamage(std::to_string(data.size() - offset) + " bytes of a cut record at the end");
  if (!m_damage.empty()) DebugTrace("box list %s damaged: %s", path, m_damage.c_str());
  return TRUE;
}

BOOL DISK_LIST::WriteFile(const char* path) {
  FileHandle f{CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return FALSE;
  std::vector<unsigned char> data(sizeof(DISK_LIST_HEADER) + m_records.size() * sizeof(DISK_LIST_RECORD));
  const DISK_LIST_HEADER header{DISK_LIST_MAGIC, DISK_LIST_FORMAT, 2, 0};
  std::memcpy(data.data(), &header, sizeof header);
  for (size_t i = 0; i < m_records.size(); ++i)
    std::memcpy(data.data() + sizeof header + i * sizeof(DISK_LIST_RECORD), &m_records[i].bytes,
                sizeof(DISK_LIST_RECORD));
  DWORD written = 0;
  if (!::WriteFile(f.h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) return FALSE;
  if (written != data.size()) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return FlushFileBuffers(f.h);
}

BOOL DISK_LIST::Save(const char* path) {
  if (m_path.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  const std::string target = path && *path ? path : m_path;
  const std::string fresh = target + LIST_SAVE_SUFFIX;
  if (!WriteFile(fresh.c_str())) {
    DWORD e = GetLastError();
    DeleteFileA(fresh.c_str());
    DebugTrace("box list %s not saved (error %u)", target.c_str(), static_cast<unsigned>(e));
    SetLastError(e);
    return FALSE;
  }
  if (!MoveFileExA(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD e = GetLastError();
    DeleteFileA(fresh.c_str());
    DebugTrace("box list %s not replaced (error %u)", target.c_str(), static_cast<unsigned>(e));
    SetLastError(e);
    return FALSE;
  }
  return TRUE;
}

void DISK_LIST::AddDisk(int32_t imageNumber, std::string& name, char fixedLetter) {
  Record rec{};
  rec.bytes.drive = m_drive;
  rec.bytes.imageNumber = imageNumber;
  rec.bytes.fixedLetter = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(fixedLetter)));
  if (name.empty()) {
    for (size_t k = m_records.size() + 1;; ++k) {
      char candidate[32];
      std::snprintf(candidate, sizeof candidate, "%s%zu", kDefaultNameStem, k);
      bool taken = false;
      for (const Record& r : m_records)
        if (lstrcmpiA(r.name.c_str(), candidate) == 0) taken = true;
      if (!taken) {
        name = candidate;
        break;
      }
    }
  }
  std::memcpy(rec.bytes.name, name.data(), FitName(name, sizeof rec.bytes.name));
  rec.name = name;
  rec.imagePath = BuildImagePath(imageNumber);
  m_records.push_back(std::move(rec));
}

void DISK_LIST::RemoveRecord(size_t index) {
  if (index < m_records.size()) m_records.erase(m_records.begin() + static_cast<std::ptrdiff_t>(index));
}
