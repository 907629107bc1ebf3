// A FAT12/16/32 file system over a sector device. Paths are UTF-8 with '/'
// separators, relative to the root ("/" or "/dir/name"); names are
// case-insensitive and keep their case. Calls return 0 or a negative errno
// (-EIO for a damaged structure, -ENOSPC for a full volume). Thread-safe.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fat/sector_device.h"

namespace vandu::fat {

// DOS attribute bits as stored in a directory entry.
enum : uint8_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolumeId = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};

enum class FatType { Fat12, Fat16, Fat32 };

struct FileInfo {
  std::string name;  // long name (UTF-8)
  std::string shortName;
  uint8_t attributes = 0;
  uint64_t size = 0;
  int64_t creation = 0;    // Unix time, ns
  int64_t lastWrite = 0;   // Unix time, ns
  int64_t lastAccess = 0;  // Unix time, ns (date only)
  bool directory() const { return attributes & kAttrDirectory; }
};

struct SpaceInfo {
  uint32_t clusterBytes = 0;
  uint64_t totalClusters = 0;
  uint64_t freeClusters = 0;
};

struct Node;

class Volume {
 public:
  ~Volume();
  // Reads the boot sector and the FAT. Null (with *error a negative errno:
  // -EINVAL when the boot sector is not FAT's, -EIO when the device fails).
  static std::unique_ptr<Volume> Mount(std::shared_ptr<SectorDevice> device, int* error);
  // True when the sector looks like a FAT boot sector.
  static bool IsFatBootSector(const uint8_t* sector);

  FatType type() const;
  const char* FsName() const;  // "FAT" or "FAT32"
  std::string Label();         // trimmed, UTF-8 (stored in the OEM code page, 936)
  // Writes the label (UTF-8) where FAT keeps it: the root directory's label
  // entry (made when missing) and the boot sector's label field, in the OEM
  // code page with ASCII letters upper-cased and blanks to 11 bytes. Empty
  // removes the entry and leaves "NO NAME" in the boot sector. -EINVAL for a
  // character a label cannot hold (controls, * ? . , ; : / \ | + = < > [ ] ",
  // none in the code page), -ENAMETOOLONG past 11 bytes, -EROFS, -ENOSPC when
  // a FAT12/16 root directory is full.
  int SetLabel(const std::string& label);
  uint32_t Serial() const;
  SpaceInfo Space();

  int Stat(const std::string& path, FileInfo* info);
  int List(const std::string& path, std::vector<FileInfo>* entries);
  int MakeDirectory(const std::string& path);
  int RemoveDirectory(const std::string& path);
  int Remove(const std::string& path);
  // Moves or renames; an existing file target is replaced, a directory
  // target only when it is empty.
  int Rename(const std::string& from, const std::string& to);
  int SetAttributes(const std::string& path, uint8_t attributes);
  // Times in Unix ns; negative leaves a time as it is.
  int SetTimes(const std::string& path, int64_t creation, int64_t access, int64_t write);
  int Truncate(const std::string& path, uint64_t size);

  // Open files. A handle keeps the file reachable across renames; removing
  // an open file frees its clusters when the last handle closes.
  int Open(const std::string& path, bool create, bool exclusive, Node** node);
  void Close(Node* node);
  ssize_t Read(Node* node, uint64_t offset, void* out, size_t length);
  // The same into a buffer from malloc, which *out gets and the caller
  // frees (null when nothing was read): read-ahead bytes that the read
  // covers exactly are handed over without a copy.
  ssize_t ReadBuffer(Node* node, uint64_t offset, size_t length, void** out);
  // With `owner` holding `in` and room after it up to the next multiple of
  // 512 bytes, a write that goes on to the device behind the call sends
  // those bytes themselves instead of a copy (the tail after `length` is
  // zeroed); `owner` lets go once they are on the device.
  ssize_t Write(Node* node, uint64_t offset, const void* in, size_t length, std::shared_ptr<uint8_t> owner = nullptr);
  // True when writes may go on to the device behind the call (the device
  // queues in order), so that a buffer handed to Write saves a copy.
  bool WritesBehind() const;
  // True when the device reads in the background (the volume then reads
  // files ahead in chunks of its own).
  bool ReadsAhead() const;
  int Resize(Node* node, uint64_t size);
  int StatNode(Node* node, FileInfo* info);
  size_t OpenCount();

  // Waits for file writes still on their way to the device (failing once
  // when one of them failed), then writes the FAT copies and FSInfo, then
  // pending entries, each followed by a flush of the device. `clean` (a clean unmount) also clears the dirty
  // flag that the first change after mounting set; a later change sets it
  // again. A volume mounted dirty stays marked dirty for a checker.
  int Flush(bool clean = false);
  // A flush for one open file: also fails when a write of the file failed
  // on its way to the device (its later writes fail too).
  int Flush(Node* node);

  struct Impl;

 private:
  explicit Volume(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vandu::fat
