// DISK_LIST: one box list file, the boxes of one key identity in one storage
// folder. The file is a 12-byte header followed by 51-byte records (or, in
// the legacy form, 39-byte records without a header); it holds no count.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#pragma pack(push, 1)

struct DISK_LIST_HEADER {
  uint32_t magic;    // DISK_LIST_MAGIC
  uint32_t format;   // DISK_LIST_FORMAT
  uint16_t version;  // 2
  uint16_t reserved;
};

struct DISK_LIST_RECORD {
  uint32_t drive;        // drive that held the list when written; ignored when read
  int32_t imageNumber;   // "IMAGE" + n in the same folder; 1 or more
  char name[30];         // NUL-terminated when shorter than 30
  char terminator;       // always 0
  uint32_t fixedLetter;  // 'A'..'Z', else none
  uint32_t reserved1;
  uint32_t reserved2;
};

#pragma pack(pop)

static_assert(sizeof(DISK_LIST_HEADER) == 12);
static_assert(sizeof(DISK_LIST_RECORD) == 51);

inline constexpr uint32_t DISK_LIST_MAGIC = 0x0000FFFF;
inline constexpr uint32_t DISK_LIST_FORMAT = 254;
inline constexpr size_t DISK_LIST_LEGACY_RECORD = 39;
// A save writes "<list file>" LIST_SAVE_SUFFIX first, then moves it over the list.
inline constexpr const char* LIST_SAVE_SUFFIX = ".new~";

class DISK_LIST {
 public:
  struct Record {
    DISK_LIST_RECORD bytes;
    std::string imagePath;
    std::string name;
  };

  DISK_LIST() = default;
  virtual ~DISK_LIST() = default;

  // Remembers the three values and reads the file when it exists.
  void Load(uint32_t drive, const char* path, const char* folder);
  // Appends the file's records; FALSE only when it cannot be opened.
  BOOL ReadFile(const char* path);
  // Writes the header and every record to `path` directly.
  BOOL WriteFile(const char* path);
  // Replaces the list file (the given path, else the one it was loaded
  // from) by writing a new file beside it and moving that over the old one,
  // so a failed or interrupted save leaves the old list whole. FALSE with
  // the last error when nothing could be saved (ERROR_INVALID_NAME when the
  // list has no path).
  BOOL Save(const char* path = nullptr);

  // Appends a record; an empty name is replaced by the first free default
  // name, which is handed back through `name`.
  void AddDisk(int32_t imageNumber, std::string& name, char fixedLetter);
  void RemoveRecord(size_t index);

  size_t GetCount() const { return m_records.size(); }
  Record* GetRecord(size_t index) { return index < m_records.size() ? &m_records[index] : nullptr; }
  const Record* GetRecord(size_t index) const { return index < m_records.size() ? &m_records[index] : nullptr; }

  const std::string& Path() const { return m_path; }
  const std::string& Folder() const { return m_folder; }
  uint32_t Drive() const { return m_drive; }

  // What the last read met that it could not use: records cut short by the
  // end of the file, or records with an image number below 1 or a reserved
  // word set. Empty when the file was whole.
  const std::string& Damage() const { return m_damage; }
  // The file is there but could not be opened or read to its end (a host
  // fault): what the list holds is not the file's, and no save may replace it.
  bool ReadFailed() const { return m_readFailed; }

 private:
  std::string BuildImagePath(int32_t imageNumber) const;
  void NoteDamage(const std::string& what);

  std::string m_folder;
  uint32_t m_drive = 0;
  std::vector<Record> m_records;
  std::string m_path;
  std::string m_damage;
  bool m_readFailed = false;
};
