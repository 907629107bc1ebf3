// Reader and writer of single-file archives (.vk): the header, the entries'
// data, the directory and the names table over the block-file layer. Paths
// and names are ANSI (GBK) strings, as the archive stores them.
//
// Every length and offset read from an archive is bounded before use; an
// archive that a program carries behind it (base not 0) opens read-only.
#pragma once
#include <win32/types.h>
#include <win32/errors.h>
#include <win32/files.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ArchiveFile.h"

namespace mrv {

struct SingleEntry {
  std::string name;  // full path inside the archive, levels joined by "\"
  uint64_t originalSize = 0;
  uint64_t storedSize = 0;
  uint64_t dataOffset = 0;
  uint32_t nameOffset = 0;
  uint32_t attributes = 0;  // 16 for a folder
};

// Error numbers besides the system's: 1629 no archive, 1 bad crypt mode,
// 86 wrong password, 1392 damaged archive, 80 the file exists.
inline constexpr DWORD kErrWrongArchivePassword = 86;

class SingleArchive {
 public:
  ~SingleArchive() { Close(); }

  bool Create(const char* path, uint32_t compression, uint32_t cryptMode, const char* password, DWORD* error);
  bool Open(const char* path, const char* password, DWORD* error);
  // Opens for reading only (a running program's own file, read-only media).
  bool OpenReadOnly(const char* path, const char* password, DWORD* error);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }
  // An archive behind a program is never changed.
  bool ReadOnly() const { return readOnly_; }
  uint32_t Compression() const { return compression_; }

  const std::vector<SingleEntry>& Entries() const { return entries_; }
  // Index of the entry with exactly this name (byte for byte), or -1.
  int Find(std::string_view name) const;

  // Stores a disk file as a new entry behind the data; nothing is committed.
  bool AddFile(const char* source, const std::string& name, uint64_t* progress, const volatile LONG* cancel,
               DWORD* error);
  bool AddFolderEntry(const std::string& name);
  // Writes the directory, the names and the header.
  bool Commit();
  // Removes the entry and everything below it, and commits.
  bool Remove(const std::string& name);
  // Rebuilds entry `index` at outPath; a file that cannot be rebuilt whole
  // is removed again.
  bool ExtractFile(size_t index, const char* outPath, uint64_t* progress, const volatile LONG* cancel, DWORD* error);

 private:
  bool ReadDirectory(DWORD* error);
  void Index();

  std::unique_ptr<ArchiveFile> file_;
  uint8_t header_[40] = {};
  uint32_t compression_ = 3;
  uint64_t directoryOffset_ = 0;  // end of the data
  // End of the directory and names the header points to: new data goes
  // behind them, so that they stay whole until the header names the next
  // (0 while they name no entry: a new archive's data starts at its front).
  uint64_t committedEnd_ = 0;
  bool readOnly_ = false;
  std::vector<SingleEntry> entries_;
  std::unordered_map<std::string, size_t> byName_;
};

// A name from an archive that may be used as a relative path.
bool SafeArchiveName(std::string_view gbkName);

}  // namespace mrv
