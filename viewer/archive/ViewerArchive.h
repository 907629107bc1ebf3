// The archive viewer's view of one single-file archive (.vk): folders inside
// the archive, adding and extracting disk files and folders, sizes, and the
// self-extracting program writer. The format itself is the archive
// library's reader and writer; names and paths are ANSI (GBK) strings.
#pragma once
#include <win32/types.h>
#include <win32/errors.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SingleArchive.h"

// The questions and notices the archive class raises while it works.
enum class ArchiveAsk {
  kReplaceEntry,  // an entry of that name exists in the archive (Yes replaces)
  kReplaceFile,   // the output file exists on the disk (Yes replaces)
  kNameTooLong,   // a disk item's path is too long; it is skipped (notice)
};

class CViewerArchive {
 public:
  // Answers a question (true: Yes); the text is the entry's or file's path.
  using Prompt = std::function<bool(ArchiveAsk, const std::string& path)>;

  CViewerArchive() = default;
  virtual ~CViewerArchive();
  CViewerArchive(const CViewerArchive&) = delete;
  CViewerArchive& operator=(const CViewerArchive&) = delete;

  void SetPrompt(Prompt prompt) { prompt_ = std::move(prompt); }

  // Errors: the system's (5, 80, ...), 1629 no archive, 1 bad crypt mode,
  // 86 wrong password, 1392 a damaged archive or one with names that would
  // leave the destination folder.
  bool Open(const char* path, const char* password, DWORD* error);
  bool Create(const char* path, uint32_t compression, uint32_t cryptMode, const char* password, DWORD* error);
  void Close();
  bool IsOpen() const { return archive_.IsOpen(); }
  // An archive behind a program is listed and extracted, never changed.
  bool ReadOnly() const { return archive_.ReadOnly(); }
  const std::string& Path() const { return path_; }
  // Size of the archive file on the disk.
  bool GetArchiveSize(uint64_t* size) const;

  const std::vector<mrv::SingleEntry>& Entries() const { return archive_.Entries(); }
  // The entry of exactly this full name, or null.
  const mrv::SingleEntry* Entry(const std::string& fullName) const {
    const int i = archive_.Find(fullName);
    return i < 0 ? nullptr : &archive_.Entries()[static_cast<size_t>(i)];
  }
  // While set, the full name of every file entry an add makes is appended.
  void RecordAdds(std::vector<std::string>* made) { made_ = made; }
  // Indexes of the entries directly inside the folder, in directory order.
  std::vector<size_t> Children(const std::string& folder) const;

  // "" answers the current folder, ".." goes up, "\x" is absolute, any other
  // name goes down one or more levels.
  const std::string& ChangeFolder(const std::string& name);
  const std::string& GetCurrentFolder() const { return folder_; }

  // Folder arguments: nullptr means the current folder.
  bool AddFile(const char* source, uint64_t* progress, const volatile LONG* cancel,
               const std::string* folder = nullptr);
  // *complete (when given) is cleared when an item below the folder stayed
  // out: skipped, declined, unreadable, or a folder that cannot be listed.
  bool AddFolder(const char* source, uint64_t* progress, const volatile LONG* cancel,
                 const std::string* folder = nullptr, bool* complete = nullptr);
  bool NewFolder(const std::string& name, const std::string* folder = nullptr);
  bool Commit();
  bool DeleteEntry(const std::string& name, bool full);
  bool Extract(const std::string& name, const char* destination, uint64_t* progress, const volatile LONG* cancel,
               bool full);
  uint64_t GetStoredSize(const std::string& name, const volatile LONG* cancel) const;
  // Errors: 0 done, 1 a path too long, 2 a folder cannot be listed or cancelled.
  static uint64_t GetDiskSize(const char* path, const volatile LONG* cancel, int* error);

  // Writes stub + archive + the stub's length (u32 LE) to output. The caller
  // sets *current = 0 and *total = 1 first.
  bool AppendArchiveToStub(const char* stub, const char* output, uint64_t* current, uint64_t* total,
                           const volatile LONG* cancel);

 private:
  std::string Target(const std::string* folder, const std::string& leaf) const;
  std::vector<std::string>* made_ = nullptr;
  std::string FullName(const std::string& name, bool full) const;
  bool ExtractFile(size_t index, const std::string& destination, uint64_t* progress, const volatile LONG* cancel);
  bool Ask(ArchiveAsk what, const std::string& path) const { return prompt_ ? prompt_(what, path) : false; }

  mrv::SingleArchive archive_;
  std::string path_;
  std::string folder_;
  Prompt prompt_;
};

// The part of a name behind its last "\" (the whole name without one).
std::string LastLevel(const std::string& name);
// The part of a name in front of its last "\" ("" without one).
std::string ParentOf(const std::string& name);
