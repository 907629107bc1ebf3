// Single-file archives (.vk): create, open, read the directory, add, remove, commit.
#include "SingleArchive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <win32/codepage.h>

#include "ArchiveConstants.h"
#include "ArchiveNames.h"
#include "DirectoryTables.h"
#include <win32/byteorder.h>

namespace mrv {
namespace {

// Size of the in and out buffers of AddFile and ExtractFile. It must fit in a DWORD and in zlib's
// uInt, because buffer sizes are cast to both.
constexpr size_t kChunk = 64 * 1024;

using le::Get32;
using le::Get64;
using le::Put32;
using le::Put64;

void SetError(DWORD* error, DWORD value) {
  if (error) *error = value;
}

// A null pointer means the call can't be cancelled. A relaxed load is enough because the flag
// guards no other data.
bool Cancelled(const volatile LONG* cancel) { return cancel && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0; }

// True for the entry itself and for what lies below it. The backslash test keeps siblings apart:
// "docs" matches "docs" and "docs\a.txt" but not "docs2\a.txt".
bool UnderName(const std::string& entry, const std::string& name) {
  return entry.size() >= name.size() && entry.compare(0, name.size(), name) == 0 &&
         (entry.size() == name.size() || entry[name.size()] == '\\');
}

}  // namespace

// The check runs on the wide form because the second byte of a GBK character can be 0x5C, which a
// bytewise test would take for a backslash.
bool SafeArchiveName(std::string_view gbkName) {
  std::u16string wide = vandu::GbkToWide(gbkName);
  return SafeRelativeName(std::u16string_view(wide));
}

bool SingleArchive::Create(const char* path, uint32_t compression, uint32_t cryptMode, const char* password,
                           DWORD* error) {
  Close();
  if ((compression != kCompressionStored && compression != kCompressionZlib) ||
      (cryptMode != kCryptNone && cryptMode != kCryptAes256)) {
    SetError(error, ERROR_INVALID_PARAMETER);
    return false;
  }
  file_ = ArchiveFile::Create(path, cryptMode, password ? password : "", kArchiveHeaderSize, error);
  if (!file_) return false;
  std::memset(header_, 0, sizeof header_);
  std::memcpy(header_, kArchiveMagic, kArchiveMagicSize);
  header_[6] = kKindSingleFile;
  header_[7] = kFormatByteSingleFile;
  Put32(header_ + 8, compression);
  Put32(header_ + 12, cryptMode);
  // An empty archive already has a directory: the magic at data offset 0, no records, and a name
  // block of size 0 right behind it. The directory size can't be 0, since ReadDirectory refuses
  // one smaller than the magic.
  Put64(header_ + 16, 0);
  Put64(header_ + 24, kArchiveMagicSize);
  Put32(header_ + 32, kArchiveMagicSize);
  Put32(header_ + 36, 0);
  compression_ = compression;
  directoryOffset_ = 0;
  committedEnd_ = 0;
  bool ok = file_->WriteHeader(header_);
  file_->SeekData(0);
  ok = ok && file_->Write(kArchiveMagic, kArchiveMagicSize) == kArchiveMagicSize && file_->Flush();
  if (!ok) {
    // The error code is taken first, as the reset and the delete can change it.
    SetError(error, GetLastError());
    file_.reset();
    DeleteFileA(path);
    return false;
  }
  return true;
}

// Tries a writable open first and falls back to a read-only one in two cases. With readOnly_ set,
// AddFile, AddFolderEntry, Commit and Remove refuse to work.
bool SingleArchive::Open(const char* path, const char* password, DWORD* error) {
  Close();
  std::string_view pw = password ? password : "";
  DWORD err = 0;
  file_ = ArchiveFile::OpenArchive(path, pw, false, &err);
  if (!file_ && (err == ERROR_ACCESS_DENIED || err == ERROR_WRITE_PROTECT)) {
    // Read-only media are read.
    file_ = ArchiveFile::OpenArchive(path, pw, true, &err);
    readOnly_ = true;
  } else if (file_ && file_->Base() != 0) {
    // An archive behind a program is read, never changed.
    file_.reset();
    file_ = ArchiveFile::OpenArchive(path, pw, true, &err);
    readOnly_ = true;
  }
  if (!file_) {
    SetError(error, err);
    // The read-only retries set the flag before their result is known, so a failed open takes it
    // back.
    readOnly_ = false;
    return false;
  }
  if (!file_->ReadHeader(header_) || !ReadDirectory(error)) {
    Close();
    return false;
  }
  return true;
}

// Expects header_ to be loaded. The checks run in order: room for the magic, the magic itself,
// then the tables. So a wrong password is reported as such and not as a damaged directory.
bool SingleArchive::ReadDirectory(DWORD* error) {
  compression_ = Get32(header_ + 8);
  uint64_t dirOff = Get64(header_ + 16), namesOff = Get64(header_ + 24);
  uint32_t dirSize = Get32(header_ + 32), namesSize = Get32(header_ + 36);
  uint64_t dataSize = file_->DataSize();
  // Entries added under an unknown method could never be extracted.
  if ((compression_ != kCompressionStored && compression_ != kCompressionZlib) || dirSize < kArchiveMagicSize ||
      dirOff > dataSize || dataSize - dirOff < kArchiveMagicSize) {
    SetError(error, ERROR_FILE_CORRUPT);
    return false;
  }
  uint8_t magic[kArchiveMagicSize];
  file_->SeekData(dirOff);
  file_->Read(magic, sizeof magic);
  if (std::memcmp(magic, kArchiveMagic, sizeof magic) != 0) {
    SetError(error, kErrWrongArchivePassword);
    return false;
  }
  if (CheckTables(dataSize, dirOff, dirSize, namesOff, namesSize, kSingleDirEntrySize) != TableFit::kFits) {
    SetError(error, ERROR_FILE_CORRUPT);
    return false;
  }
  entries_.clear();
  std::vector<NameSpan> spans;
  bool ok = ReadRecords(*file_, dirOff + kArchiveMagicSize, (dirSize - kArchiveMagicSize) / kSingleDirEntrySize,
                        kSingleDirEntrySize, [&](const uint8_t* r) {
                          RecordHead head = ParseRecordHead(r);
                          if (!RecordInRange(head, 1, namesSize, dirOff)) return false;
                          SingleEntry e;
                          TakeRecordHead(head, &e);
                          spans.push_back({head.nameOffset, head.nameLength});
                          entries_.push_back(std::move(e));
                          return true;
                        });
  if (!ok) {
    entries_.clear();
    SetError(error, ERROR_FILE_CORRUPT);
    return false;
  }
  // The names are fetched in a second pass. Spans and entries are pushed in pairs, so span i
  // belongs to entry i.
  ReadNames(*file_, namesOff, spans, [&](size_t i, const uint8_t* name, size_t n) {
    entries_[i].name.assign(reinterpret_cast<const char*>(name), n);
  });
  directoryOffset_ = dirOff;
  // End of the directory and names that the header points to; AddFile puts new data behind it. It
  // is 0 for an archive without entries, whose directory holds nothing worth keeping, so new data
  // may start right at directoryOffset_.
  committedEnd_ = entries_.empty() ? 0 : std::max<uint64_t>(dirOff + dirSize, namesOff + namesSize);
  Index();
  return true;
}

// Maps names to positions in entries_. It must run again whenever entries are erased, since later
// positions shift, and after the names are filled in.
void SingleArchive::Index() {
  byName_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) byName_.emplace(entries_[i].name, i);
}

// Writes no directory, so entries added since the last Commit are lost. directoryOffset_ and
// committedEnd_ keep old values here; Create and ReadDirectory set them anew.
void SingleArchive::Close() {
  if (file_) file_->Close();
  file_.reset();
  entries_.clear();
  byName_.clear();
  readOnly_ = false;
}

// Compares the stored bytes exactly and returns -1 if the name is absent.
int SingleArchive::Find(std::string_view name) const {
  auto it = byName_.find(std::string(name));
  return it == byName_.end() ? -1 : int(it->second);
}

// Appends the data and records the entry in memory; the archive on disk lists it after Commit.
// Progress is added to, not set, so one counter can run over several files. Cancelling returns
// false and leaves error as it was.
bool SingleArchive::AddFile(const char* source, const std::string& name, uint64_t* progress,
                            const volatile LONG* cancel, DWORD* error) {
  if (!file_ || readOnly_) {
    SetError(error, ERROR_WRITE_PROTECT);
    return false;
  }
  if (name.empty() || name.size() > kMaxNameUnits) {
    SetError(error, ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  HANDLE h =
      CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetError(error, GetLastError());
    return false;
  }
  std::vector<uint8_t> in(kChunk), out(kChunk);
  uint64_t read = 0, written = 0;
  bool ok = true;
  // Steps over the committed directory so that it stays readable until Commit switches the header.
  // With directoryOffset_ 1000 and committedEnd_ 1300, 500 stored bytes go to 1300 and
  // directoryOffset_ becomes 1800. For a second file before Commit, 1800 is already the larger
  // value and is kept.
  directoryOffset_ = std::max(directoryOffset_, committedEnd_);
  file_->SeekData(directoryOffset_);
  auto put = [&](const uint8_t* p, size_t n) {
    if (n && file_->Write(p, n) < 0) {
      SetError(error, GetLastError());
      return false;
    }
    written += n;
    return true;
  };
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  bool zlib = compression_ == kCompressionZlib;
  if (zlib && deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) ok = false;
  // Stored data has no end marker to wait for; a deflate stream counts as finished after
  // Z_STREAM_END.
  bool finished = !zlib;
  for (bool done = false; ok && !done;) {
    if (Cancelled(cancel)) {
      ok = false;
      break;
    }
    DWORD got = 0;
    if (!ReadFile(h, in.data(), DWORD(in.size()), &got, nullptr)) {
      SetError(error, GetLastError());
      ok = false;
      break;
    }
    read += got;
    if (progress) *progress += got;
    if (!zlib) {
      done = got == 0;
      ok = put(in.data(), got);
      continue;
    }
    zs.next_in = in.data();
    zs.avail_in = got;
    // An empty read marks the end of the source and makes deflate write out its rest. A source of
    // 150000 bytes arrives as 65536, 65536, 18928 and 0.
    int flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    int z = Z_OK;
    // A full output buffer means deflate may hold more, so it is called again until it leaves
    // room.
    do {
      zs.next_out = out.data();
      zs.avail_out = uInt(out.size());
      z = deflate(&zs, flush);
      ok = put(out.data(), out.size() - zs.avail_out);
    } while (ok && zs.avail_out == 0);
    if (z == Z_STREAM_END) finished = done = true;
  }
  if (zlib) deflateEnd(&zs);
  CloseHandle(h);
  // directoryOffset_ has not moved yet, so the next AddFile or Commit writes over these bytes.
  if (!ok || !finished) return false;  // the bytes stay unused behind the data
  SingleEntry e;
  e.name = name;
  e.originalSize = read;
  e.storedSize = written;
  e.dataOffset = directoryOffset_;
  directoryOffset_ += written;
  byName_.emplace(e.name, entries_.size());
  entries_.push_back(std::move(e));
  return true;
}

// A folder has no data, so directoryOffset_ stays where it is. Like AddFile, it needs a later
// Commit.
bool SingleArchive::AddFolderEntry(const std::string& name) {
  if (!file_ || readOnly_ || name.empty() || name.size() > kMaxNameUnits || Find(name) >= 0) return false;
  SingleEntry e;
  e.name = name;
  e.attributes = FILE_ATTRIBUTE_DIRECTORY;
  byName_.emplace(e.name, entries_.size());
  entries_.push_back(std::move(e));
  return true;
}

// Writes the directory at directoryOffset_, the names right behind it, and the header last.
// directoryOffset_ itself does not move; committedEnd_ tells AddFile how far to skip.
bool SingleArchive::Commit() {
  if (!file_ || readOnly_) return false;
  std::vector<uint8_t> dir(kArchiveMagicSize + entries_.size() * kSingleDirEntrySize);
  std::memcpy(dir.data(), kArchiveMagic, kArchiveMagicSize);
  std::string names;
  for (size_t i = 0; i < entries_.size(); ++i) {
    SingleEntry& e = entries_[i];
    // Names are joined without separators, so offset and length together find one: "a.txt" and
    // "docs\b" get offsets 0 and 5.
    e.nameOffset = uint32_t(names.size());
    uint8_t* r = dir.data() + kArchiveMagicSize + i * kSingleDirEntrySize;
    Put64(r, e.originalSize);
    Put64(r + 8, e.storedSize);
    Put64(r + 16, e.dataOffset);
    Put32(r + 24, uint32_t(e.name.size()));
    Put32(r + 28, e.nameOffset);
    Put32(r + 32, e.attributes);
    names += e.name;
  }
  file_->SeekData(directoryOffset_);
  // Data, directory and names are on the disk before the header names them.
  if (file_->Write(dir.data(), dir.size()) < 0 || file_->Write(names.data(), names.size()) < 0 || !file_->Sync())
    return false;
  Put64(header_ + 16, directoryOffset_);
  Put64(header_ + 24, directoryOffset_ + dir.size());
  Put32(header_ + 32, uint32_t(dir.size()));
  Put32(header_ + 36, uint32_t(names.size()));
  if (!file_->WriteHeader(header_) || !file_->Sync()) return false;
  committedEnd_ = entries_.empty() ? 0 : directoryOffset_ + dir.size() + names.size();
  return true;
}

// Drops the entry and all below it, then commits, which also writes entries still pending from
// earlier adds. The removed data stays in the file, as directoryOffset_ does not go back. A name
// that matches nothing still leads to a Commit.
bool SingleArchive::Remove(const std::string& name) {
  if (!file_ || readOnly_) return false;
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(), [&](const SingleEntry& e) { return UnderName(e.name, name); }),
      entries_.end());
  Index();
  return Commit();
}

// Replaces a file already at outPath, and deletes the output again on failure. Progress counts
// stored bytes here, while AddFile counts source bytes.
bool SingleArchive::ExtractFile(size_t index, const char* outPath, uint64_t* progress, const volatile LONG* cancel,
                                DWORD* error) {
  if (!file_ || index >= entries_.size()) return false;
  const SingleEntry& e = entries_[index];
  HANDLE h = CreateFileA(outPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetError(error, GetLastError());
    return false;
  }
  std::vector<uint8_t> in(kChunk), out(kChunk);
  bool ok = true;
  DWORD failure = 0;
  uint64_t written = 0;
  auto put = [&](const uint8_t* p, size_t n) {
    // Bytes beyond the entry's size are never written: the entry is damaged.
    if (n > e.originalSize - written) {
      failure = ERROR_FILE_CORRUPT;
      return false;
    }
    DWORD done = 0;
    if (n && (!WriteFile(h, p, DWORD(n), &done, nullptr) || done != n)) {
      // A short write may come without an error code; it is then reported as a full disk.
      failure = GetLastError() ? GetLastError() : DWORD(ERROR_DISK_FULL);
      return false;
    }
    written += n;
    return true;
  };
  file_->SeekData(e.dataOffset);
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  bool zlib = compression_ == kCompressionZlib;
  if (zlib && inflateInit(&zs) != Z_OK) ok = false;
  if (compression_ != kCompressionZlib && compression_ != kCompressionStored) {
    failure = ERROR_NOT_SUPPORTED;
    ok = false;
  }
  int z = Z_OK;
  for (uint64_t left = e.storedSize; ok && left && z != Z_STREAM_END;) {
    if (Cancelled(cancel)) {
      ok = false;
      break;
    }
    size_t n = size_t(std::min<uint64_t>(left, in.size()));
    file_->Read(in.data(), n);
    left -= n;
    if (progress) *progress += n;
    if (!zlib) {
      ok = put(in.data(), n);
      continue;
    }
    zs.next_in = in.data();
    zs.avail_in = uInt(n);
    do {
      zs.next_out = out.data();
      zs.avail_out = uInt(out.size());
      z = inflate(&zs, Z_NO_FLUSH);
      // No progress with all input taken: the stream goes on in the next chunk.
      if (z == Z_BUF_ERROR && zs.avail_in == 0) break;
      if (z != Z_OK && z != Z_STREAM_END) {
        failure = ERROR_FILE_CORRUPT;
        ok = false;
        break;
      }
      ok = put(out.data(), out.size() - zs.avail_out);
    } while (ok && z != Z_STREAM_END && zs.avail_out == 0);
  }
  if (zlib) {
    // The stored bytes ran out before the stream ended. This also catches a storedSize of 0, since
    // even an empty file deflates to a few bytes.
    if (ok && z != Z_STREAM_END) {
      failure = ERROR_FILE_CORRUPT;
      ok = false;
    }
    inflateEnd(&zs);
  }
  if (ok && written != e.originalSize) {
    failure = ERROR_FILE_CORRUPT;
    ok = false;
  }
  // The handle was opened without sharing, so DeleteFileA would fail while it is open.
  CloseHandle(h);
  if (!ok) {
    DeleteFileA(outPath);
    // failure stays 0 after a cancel, and error is then left alone.
    if (failure) SetError(error, failure);
  }
  return ok;
}

}  // namespace mrv
