// The open volumes of one backup volume set: creation, opening, directory
// reading and writing, appending data, splitting, deleting entries and
// re-protecting data keys.
#pragma once
#include <win32/types.h>
#include <win32/errors.h>
#include <win32/base.h>
#include <win32/files.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ArchiveFile.h"
#include "MrvArchive.h"

namespace mrv {

// A record's name: one allocation of its length and characters (and a
// terminator), 8 bytes in the record against 32 for a string.
class EntryName {
 public:
  EntryName() = default;
  EntryName(std::u16string_view s) { assign(s); }
  EntryName(const EntryName& o) { assign(o.view()); }
  EntryName(EntryName&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~EntryName() { std::free(p_); }
  EntryName& operator=(const EntryName& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  EntryName& operator=(EntryName&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  EntryName& operator=(std::u16string_view s) {
    assign(s);
    return *this;
  }

  size_t size() const {
    if (!p_) return 0;
    uint32_t n;
    std::memcpy(&n, p_, 4);
    return n;
  }
  bool empty() const { return size() == 0; }
  const char16_t* data() const { return p_ ? reinterpret_cast<const char16_t*>(p_ + 4) : u""; }
  char16_t* data() { return p_ ? reinterpret_cast<char16_t*>(p_ + 4) : nullptr; }
  const char16_t* c_str() const { return data(); }
  char16_t operator[](size_t i) const { return data()[i]; }
  char16_t& operator[](size_t i) { return data()[i]; }
  const char16_t* begin() const { return data(); }
  const char16_t* end() const { return data() + size(); }
  std::u16string_view view() const { return {data(), size()}; }
  operator std::u16string_view() const { return view(); }
  std::u16string str() const { return std::u16string(view()); }
  std::u16string substr(size_t at, size_t n = std::u16string::npos) const { return str().substr(at, n); }
  // n characters, the first ones kept, the others zero.
  void resize(size_t n) {
    EntryName made;
    made.Allocate(n);
    if (const size_t kept = std::min(n, size())) std::memcpy(made.p_ + 4, p_ + 4, 2 * kept);
    *this = std::move(made);
  }

  friend bool operator==(const EntryName& a, const EntryName& b) { return a.view() == b.view(); }
  friend bool operator==(const EntryName& a, std::u16string_view b) { return a.view() == b; }
  friend auto operator<=>(const EntryName& a, const EntryName& b) { return a.view() <=> b.view(); }
  friend auto operator<=>(const EntryName& a, std::u16string_view b) { return a.view() <=> b; }

 private:
  // n characters, zero, and the terminator.
  void Allocate(size_t n) {
    uint8_t* made = static_cast<uint8_t*>(std::calloc(1, 4 + 2 * (n + 1)));
    if (!made) throw std::bad_alloc();
    const uint32_t length = uint32_t(n);
    std::memcpy(made, &length, 4);
    std::free(p_);
    p_ = made;
  }
  // `s` may be the name's own characters.
  void assign(std::u16string_view s) {
    EntryName made;
    made.Allocate(s.size());
    if (!s.empty()) std::memcpy(made.p_ + 4, s.data(), 2 * s.size());
    std::swap(p_, made.p_);
  }
  uint8_t* p_ = nullptr;
};

// An entry in memory; the fields of ArchiveEntry with a growable name.
struct Entry {
  EntryName name;
  uint64_t originalSize = 0;
  uint64_t storedSize = 0;
  uint64_t dataOffset = 0;
  uint32_t nameOffset = 0;
  uint32_t attributes = 0;
  FILETIME creationTime{};
  FILETIME lastWriteTime{};
  FILETIME lastAccessTime{};
  uint32_t crc32 = 0;
  uint8_t pieceState = kPieceWhole;
  uint64_t volumePosition = 0;
};

// A set's records in memory. A deque grows without moving the records it
// holds (no second copy while a large directory grows).
using Entries = std::deque<Entry>;

// The records of a whole set as its archive object lists them: the volumes'
// own records by address (a deque never moves what it holds), so a set's
// directory is held once. Made again whenever a volume's records are removed.
class EntryRefs {
 public:
  struct Iterator {
    std::vector<const Entry*>::const_iterator at;
    const Entry& operator*() const { return **at; }
    Iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return at != o.at; }
  };

  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  const Entry& operator[](size_t i) const { return *refs_[i]; }
  Iterator begin() const { return {refs_.begin()}; }
  Iterator end() const { return {refs_.end()}; }
  void push_back(const Entry& e) { refs_.push_back(&e); }
  void clear() { std::vector<const Entry*>().swap(refs_); }
  std::vector<const Entry*>& Refs() { return refs_; }

 private:
  std::vector<const Entry*> refs_;
};

struct VolumeHeaderFields {
  uint8_t kind = kKindVolume;
  uint8_t formatByte = kFormatByteVolume;
  uint32_t compression = kCompressionZlib;
  uint32_t cryptMode = kCryptAes256;
  uint64_t directoryOffset = 0;
  uint64_t namesOffset = 6;
  uint32_t directorySize = 6;
  uint32_t namesSize = 0;
  uint8_t wrappedKey[kWrappedKeySize] = {};
  uint8_t protection = kProtectPlain;
  uint64_t splitSize = 0;
  uint64_t volumeNumber = 0;
};

bool ParseVolumeHeader(const uint8_t raw[105], VolumeHeaderFields* out);
void SerializeVolumeHeader(const VolumeHeaderFields& h, uint8_t raw[105]);

// Wraps or unwraps a 32-byte data key by protection type. Unwrap reports
// ARCHIVE_ERR_BAD_PASSWORD for a failed type-4 check block.
bool WrapDataKey(uint8_t type, const uint8_t key[32], std::string_view password, IDataKeyProvider* provider,
                 uint8_t out[48]);
bool UnwrapDataKey(uint8_t type, const uint8_t wrapped[48], std::string_view password, IDataKeyProvider* provider,
                   uint8_t key[32], DWORD* error);

struct Volume {
  std::unique_ptr<ArchiveFile> file;
  VolumeHeaderFields header;  // directoryOffset: end of the volume's data
  Entries entries;
  uint32_t entriesRead = 0;
  bool dirty = false;
  std::u16string path;
};

class VolumeSet {
 public:
  ~VolumeSet() { Close(); }

  bool Open(const std::u16string& path, std::string_view password, IDataKeyProvider* provider, DWORD* error);
  bool Create(const std::u16string& path, uint32_t compression, uint32_t cryptMode, uint8_t protection,
              std::string_view password, IDataKeyProvider* provider, uint64_t splitSize);
  // Writes dirty directories; false when one could not be written.
  bool Close();
  bool Commit();
  bool IsOpen() const { return !volumes_.empty(); }

  bool ReserveEntry(uint32_t nameBytes, uint64_t* volumePosition, uint64_t* dataOffset);
  // 1 written, 0 failure, -2 the last volume is full (nothing written).
  int AppendVolumeData(const void* bytes, size_t n);
  // The record as the last volume holds it, or null.
  const Entry* AddVolumeEntry(Entry e);
  bool StartNextVolume();
  bool WriteVolumeDirectory(Volume& v);
  // Fills `out` with every volume's entries in volume order.
  bool ReadVolumeDirectories(EntryRefs* out, DWORD* error);
  // Hands every volume's entries to `visit` in that order, reading the
  // tables a chunk at a time beside the files' windows and holding none of
  // them: the checks of ReadVolumeDirectories are made as the records come,
  // so `visit` may have seen records of a set found damaged later. False
  // with `error` when a table is damaged; `stopped` when `visit` was false.
  bool VisitVolumeDirectories(const std::function<bool(const Entry&)>& visit, DWORD* error, bool* stopped);
  // Removes the records that `match` selects (volume index, record index,
  // record) from every volume; `out` receives all remaining records.
  bool DeleteVolumeEntries(const std::function<bool(size_t, size_t, const Entry&)>& match, EntryRefs* out);
  bool RewrapVolumeKeys(std::string_view oldPassword, std::string_view newPassword, IDataKeyProvider* provider,
                        uint8_t newType, DWORD* error);

  ArchiveFile* VolumeAt(uint64_t position);
  size_t VolumeCount() const { return volumes_.size(); }
  Volume& VolumeRef(size_t i) { return *volumes_[i]; }
  uint32_t Compression() const { return compression_; }
  uint64_t SplitSize() const { return splitSize_; }
  uint8_t FirstProtection() const { return volumes_.empty() ? 0 : volumes_[0]->header.protection; }

 private:
  bool CreateVolume(const std::u16string& path, uint32_t compression, uint32_t cryptMode, uint8_t protection);
  std::unique_ptr<Volume> OpenOne(const std::u16string& path, DWORD* error, bool* exists);
  bool PatchHeader(Volume& v, const std::function<void(VolumeHeaderFields&)>& patch);
  bool RenameVolume(Volume& v, const std::u16string& to);
  std::u16string Stem() const;
  std::u16string VolumeName(uint64_t n) const;
  // The numbered volumes of the set that its folder holds, by number.
  std::map<uint64_t, std::u16string> ListVolumes() const;
  uint64_t LogicalFileSize(Volume& v, bool* ok);
  // Puts the folder on the disk when volumes were removed from it.
  bool SyncRemovedNames();

  std::vector<std::unique_ptr<Volume>> volumes_;
  std::u16string basePath_;
  std::string password_;
  IDataKeyProvider* provider_ = nullptr;
  uint64_t splitSize_ = 0;
  uint32_t compression_ = kCompressionZlib;
  bool namesChanged_ = false;  // volumes were removed since the folder was flushed
};

// Data keys: 32 bytes, none zero. False when the buffer is shorter than 32
// or the library was not started.
bool MakeRandomDataKey(uint8_t* out, size_t length);

}  // namespace mrv
