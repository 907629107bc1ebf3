// The block-file layer: creating and opening archive files, windows of enciphered 16-byte blocks.
#include "ArchiveFile.h"

#include <algorithm>
#include <cstring>

#include <win32/codepage.h>

#include "ArchiveConstants.h"
#include <win32/byteorder.h>

namespace mrv {

namespace {

// Presents the data area behind a file's header as a stream of bytes kept in 16-byte blocks that
// pass through BlockTransform. SeekData, Read and Write move pos_ through one 64 KiB window of
// plain bytes at winOff_; Load fills and deciphers it, and Flush enciphers its dirty range into
// scratch_ and writes that. Data offsets become file positions by adding base_ and headerSize_.
// The header calls bypass the window, flush it first and leave the position at data offset 0. Sync
// and Close put a new file's bytes on the disk before its name.
constexpr size_t kWindow = 64 * 1024;

HANDLE OpenPath(const char* path, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileA(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}
HANDLE OpenPath(const char16_t* path, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void SetError(DWORD* error, DWORD value) {
  if (error) *error = value;
}

std::u16string WidePath(const char16_t* path) { return path; }
std::u16string WidePath(const char* path) {
  // The count includes the ending null: "abc" gives 4 and is cut to 3 below, an empty path gives 1
  // and a failure 0.
  int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (n <= 1) return std::u16string();
  std::u16string w(size_t(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, path, -1, w.data(), n);
  w.resize(size_t(n - 1));
  return w;
}

}  // namespace

// "C:\a\b.x" gives "C:\a", "C:b.x" gives "C:" and "b.x" gives ".".
std::u16string FolderOfPath(const std::u16string& path) {
  size_t i = path.find_last_of(u"\\/");
  if (i == std::u16string::npos) return path.size() >= 2 && path[1] == u':' ? path.substr(0, 2) : u".";
  // A root keeps its separator, as "C:" alone would mean the drive's current folder.
  if (i == 0 || (i == 2 && path[1] == u':')) return path.substr(0, i + 1);
  return path.substr(0, i);
}

ArchiveFile::~ArchiveFile() { Close(); }

template <class Char>
std::unique_ptr<ArchiveFile> ArchiveFile::Create(const Char* path, uint32_t cryptMode, std::string_view keyText,
                                                 uint32_t headerSize, DWORD* error) {
  // CREATE_NEW fails when the name exists, so no existing file is overwritten.
  HANDLE h = OpenPath(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) {
    SetError(error, GetLastError());
    return nullptr;
  }
  std::unique_ptr<ArchiveFile> f(new ArchiveFile(h, headerSize));
  f->SetKey(cryptMode, keyText);
  // The new name is on the disk once the file's bytes are (Sync, Close).
  f->newFolder_ = FolderOfPath(WidePath(path));
  return f;
}

template <class Char>
std::unique_ptr<ArchiveFile> ArchiveFile::OpenArchive(const Char* path, std::string_view keyText, bool readOnly,
                                                      DWORD* error) {
  DWORD access = readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  // A reader does not share writing: the open fails while another handle has write access, and no
  // writer can open the file while this handle lives.
  DWORD share = readOnly ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE h = OpenPath(path, access, share, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    SetError(error, GetLastError());
    return nullptr;
  }
  std::unique_ptr<ArchiveFile> f(new ArchiveFile(h, kArchiveHeaderSize));
  uint8_t header[kArchiveHeaderSize] = {};
  size_t got = 0;
  // RawRead also succeeds on a file shorter than the header, so the count is checked as well.
  bool found = f->RawRead(0, header, sizeof header, &got) && got == sizeof header &&
               std::memcmp(header, kArchiveMagic, kArchiveMagicSize) == 0;
  if (!found) {
    uint64_t size = 0;
    uint8_t trailer[4];
    // Without a header at the front, the last four bytes may give the archive's start. In a file
    // of 5000 bytes ending in the number 3000, the header is looked for at 3000, and base_ then
    // shifts every data position by that much.
    if (f->FileSize(&size) && size >= 4 && f->RawRead(size - 4, trailer, 4, &got) && got == 4) {
      uint32_t base = le::Get32(trailer);
      // The sum is made in 64 bits, so a base near 4 GiB cannot wrap and pass the check.
      if (uint64_t(base) + kArchiveHeaderSize <= size && f->RawRead(base, header, sizeof header, &got) &&
          got == sizeof header && std::memcmp(header, kArchiveMagic, kArchiveMagicSize) == 0) {
        f->base_ = base;
        found = true;
      }
    }
  }
  if (!found) {
    SetError(error, kErrNoArchiveHeader);
    return nullptr;
  }
  uint32_t mode = le::Get32(header + 12);
  if (mode != kCryptNone && mode != kCryptAes256) {
    SetError(error, kErrBadCryptMode);
    return nullptr;
  }
  f->SetKey(mode, keyText);
  return f;
}

// The template bodies are in this file, so other files can link only the character types
// instantiated here.
template std::unique_ptr<ArchiveFile> ArchiveFile::Create<char>(const char*, uint32_t, std::string_view, uint32_t,
                                                                DWORD*);
template std::unique_ptr<ArchiveFile> ArchiveFile::Create<char16_t>(const char16_t*, uint32_t, std::string_view,
                                                                    uint32_t, DWORD*);
template std::unique_ptr<ArchiveFile> ArchiveFile::OpenArchive<char>(const char*, std::string_view, bool, DWORD*);
template std::unique_ptr<ArchiveFile> ArchiveFile::OpenArchive<char16_t>(const char16_t*, std::string_view, bool,
                                                                         DWORD*);

// Neither the header nor a key is looked at here: until the caller sets a key with SetKey, data
// passes through unchanged.
std::unique_ptr<ArchiveFile> ArchiveFile::OpenVolume(const std::u16string& path, bool readOnly, DWORD* error) {
  DWORD access = readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  DWORD share = readOnly ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE h = OpenPath(path.c_str(), access, share, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    SetError(error, GetLastError());
    return nullptr;
  }
  return std::unique_ptr<ArchiveFile>(new ArchiveFile(h, kVolumeHeaderSize));
}

void ArchiveFile::SetKey(uint32_t cryptMode, std::string_view keyText) {
  transform_.SetKey(cryptMode, keyText);
  // The window was deciphered under the previous key. Pending writes are not flushed here and
  // would go out under the new key, so set the key before writing.
  loaded_ = false;
}

// Reads and writes name their file position, so that readers on other
// threads (ReadDataAt) never move a position this one relies on.
bool ArchiveFile::RawRead(uint64_t filePos, void* buffer, size_t n, size_t* got) const {
  *got = 0;
  // The end of the file is no failure: the result is true with *got below n.
  auto* p = static_cast<uint8_t*>(buffer);
  while (*got < n) {
    OVERLAPPED ov{};
    ov.Offset = DWORD(filePos + *got);
    ov.OffsetHigh = DWORD((filePos + *got) >> 32);
    DWORD done = 0;
    if (!ReadFile(handle_, p + *got, DWORD(std::min<size_t>(n - *got, 1u << 30)), &done, &ov)) {
      // A read that names its position fails with this error at the end of the file instead of
      // giving 0 bytes.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return false;
    }
    if (done == 0) break;
    *got += done;
  }
  return true;
}

bool ArchiveFile::RawWrite(uint64_t filePos, const void* buffer, size_t n) {
  // Set before the attempt, so that a write failing halfway still makes Sync and Close flush the
  // disk buffers.
  written_ = true;
  const auto* p = static_cast<const uint8_t*>(buffer);
  size_t put = 0;
  while (put < n) {
    OVERLAPPED ov{};
    ov.Offset = DWORD(filePos + put);
    ov.OffsetHigh = DWORD((filePos + put) >> 32);
    DWORD done = 0;
    if (!WriteFile(handle_, p + put, DWORD(std::min<size_t>(n - put, 1u << 30)), &done, &ov)) return false;
    // A write of nothing would repeat forever, so it is reported as a full disk.
    if (done == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    put += done;
  }
  return true;
}

// Widens the range to whole blocks: offset 20 with 30 bytes gives first 16, lead 4 and span 48. It
// uses the caller's scratch and not the window, so threads need a scratch each, and writes still
// pending in the window are not seen.
bool ArchiveFile::ReadDataAt(uint64_t offset, void* buffer, size_t n, std::vector<uint8_t>* scratch) const {
  const uint64_t first = offset & ~uint64_t(15);
  const size_t lead = size_t(offset - first);
  const size_t span = (lead + n + 15) & ~size_t(15);
  if (scratch->size() < span) scratch->resize(span);
  size_t got = 0;
  if (!RawRead(uint64_t(base_) + headerSize_ + first, scratch->data(), span, &got)) return false;
  // Only whole blocks can be deciphered: of 39 bytes got, 32 count. The rest reads as zeros, so a
  // read past the end succeeds.
  const size_t known = got & ~size_t(15);
  transform_.Decipher(scratch->data(), scratch->data(), known / 16);
  std::memset(scratch->data() + known, 0, span - known);
  std::memcpy(buffer, scratch->data() + lead, n);
  return true;
}

void ArchiveFile::EnsureWindow() {
  if (win_.empty()) {
    win_.assign(kWindow, 0);
    scratch_.resize(kWindow);
  }
}

// Replaces the window, so pending writes must be flushed before; bytes is at most kWindow. After a
// failed read known_ is 0 and the window is all zeros, yet marked as loaded.
bool ArchiveFile::Load(uint64_t bytes) {
  EnsureWindow();
  size_t got = 0;
  bool ok = RawRead(uint64_t(base_) + headerSize_ + winOff_, win_.data(), size_t(bytes), &got);
  if (!ok) got = 0;
  known_ = got & ~size_t(15);
  transform_.Decipher(win_.data(), win_.data(), known_ / 16);
  std::memset(win_.data() + known_, 0, kWindow - known_);
  loaded_ = true;
  return ok;
}

uint64_t ArchiveFile::SeekData(uint64_t offset) {
  // The dirty range is relative to winOff_, which may change below.
  Flush();
  uint64_t block = offset & ~uint64_t(15);
  // A target within the deciphered blocks costs no read. Otherwise the window is moved to start at
  // the target's block, and the next Read or Write loads it.
  if (loaded_ && block >= winOff_ && block + 16 <= winOff_ + known_) {
    pos_ = size_t(offset - winOff_);
    return offset;
  }
  loaded_ = false;
  winOff_ = block;
  pos_ = size_t(offset - block);
  return offset;
}

// Gives n bytes in every case, with zeros past the end, so callers bound their reads by DataSize.
// After a Write, call SeekData first: Write may have loaded a single block, with zeros behind it.
size_t ArchiveFile::Read(void* buffer, size_t n) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    if (!loaded_ || pos_ == kWindow) {
      if (loaded_) {
        Flush();
        winOff_ += kWindow;
        pos_ = 0;
      }
      Load(kWindow);
    }
    size_t take = std::min(n - done, kWindow - pos_);
    std::memcpy(out + done, win_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return n;
}

int64_t ArchiveFile::Write(const void* buffer, size_t n) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    if (!loaded_) {
      // Keep the bytes of the current block in front of the position.
      uint64_t block = (winOff_ + pos_) & ~uint64_t(15);
      // With winOff_ 0 and pos_ 100 the window moves to 96 and pos_ becomes 4.
      pos_ = size_t(winOff_ + pos_ - block);
      winOff_ = block;
      // Later blocks are not read. A write ending inside one of them replaces that whole block,
      // without keeping the file's old bytes behind its end.
      Load(16);
    } else if (pos_ == kWindow) {
      if (!Flush()) return -1;
      winOff_ += kWindow;
      pos_ = 0;
      // win_ still holds the previous window's bytes; 0 keeps SeekData from taking them for this
      // one's.
      known_ = 0;
    }
    size_t take = std::min(n - done, kWindow - pos_);
    std::memcpy(win_.data() + pos_, in + done, take);
    // The dirty range grows outward to whole blocks: 20 bytes at pos_ 4 make it 0 to 32. Its start
    // is set once, as pos_ only moves forward until the next flush.
    if (dirtyEnd_ == dirtyBegin_) dirtyBegin_ = pos_ & ~size_t(15);
    pos_ += take;
    dirtyEnd_ = std::max(dirtyEnd_, (pos_ + 15) & ~size_t(15));
    done += take;
  }
  return int64_t(n);
}

bool ArchiveFile::Flush() {
  if (dirtyEnd_ == dirtyBegin_) return true;
  size_t begin = dirtyBegin_, end = dirtyEnd_;
  // Cleared before the write, so a failure is reported once and those bytes are not tried again.
  dirtyBegin_ = dirtyEnd_ = 0;
  // Enciphered into scratch_, so that the window stays plain for further use.
  transform_.Encipher(win_.data() + begin, scratch_.data() + begin, (end - begin) / 16);
  if (!RawWrite(uint64_t(base_) + headerSize_ + winOff_ + begin, scratch_.data() + begin, end - begin)) {
    loaded_ = false;
    return false;
  }
  // Grows only without a gap: with known_ 16, a range 0 to 32 makes it 32, but 48 to 64 leaves it,
  // as the blocks between were never read.
  if (begin <= known_) known_ = std::max(known_, end);
  return true;
}

bool ArchiveFile::SyncNewName() {
  if (newFolder_.empty()) return true;
  // On failure newFolder_ is kept, so a later Sync tries again.
  if (!SyncFolder(newFolder_)) return false;
  newFolder_.clear();
  return true;
}

bool ArchiveFile::Sync() {
  // Has to come first, as it may set written_.
  if (!Flush()) return false;
  if (written_ && !FlushFileBuffers(handle_)) return false;
  written_ = false;  // on the disk until the next write
  return SyncNewName();
}

// Closes the handle even when a step before fails; a second call returns true. The destructor
// drops the result, so call Close where it matters.
bool ArchiveFile::Close() {
  if (handle_ == INVALID_HANDLE_VALUE) return true;
  bool ok = Flush();
  // The call stands before ok so that it runs even after a failed Flush.
  if (written_) ok = FlushFileBuffers(handle_) && ok;
  if (ok) ok = SyncNewName();
  newFolder_.clear();
  written_ = false;
  ok = CloseHandle(handle_) && ok;
  handle_ = INVALID_HANDLE_VALUE;
  SecureWipe(win_.data(), win_.size());
  return ok;
}

bool ArchiveFile::ReadHeader(uint8_t header[40]) {
  Flush();
  size_t got = 0;
  bool ok = RawRead(base_, header, kArchiveHeaderSize, &got) && got == kArchiveHeaderSize;
  SeekData(0);
  return ok;
}

bool ArchiveFile::WriteHeader(const uint8_t header[40]) {
  if (!Flush()) return false;
  bool ok = RawWrite(0, header, kArchiveHeaderSize);
  SeekData(0);
  return ok;
}

bool ArchiveFile::ReadVolumeHeader(uint8_t header[105]) {
  if (!Flush()) return false;
  size_t got = 0;
  bool ok = RawRead(0, header, kVolumeHeaderSize, &got) && got == kVolumeHeaderSize;
  SeekData(0);
  return ok;
}

bool ArchiveFile::WriteVolumeHeader(const uint8_t header[105]) {
  if (!Flush()) return false;
  bool ok = RawWrite(0, header, kVolumeHeaderSize);
  SeekData(0);
  return ok;
}

bool ArchiveFile::FileSize(uint64_t* size) {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(handle_, &s)) return false;
  *size = uint64_t(s.QuadPart);
  return true;
}

// Flushes so that pending writes count. 0 means no data or a failure.
uint64_t ArchiveFile::DataSize() {
  uint64_t size = 0;
  if (!Flush() || !FileSize(&size)) return 0;
  uint64_t front = uint64_t(base_) + headerSize_;
  return size > front ? size - front : 0;
}

// fileSize counts from the start of the file, header included; a longer file is left as it is. The
// zeros are written raw, so under AES they do not decipher to zeros.
bool ArchiveFile::PadTo(uint64_t fileSize) {
  if (!Flush()) return false;
  uint64_t size = 0;
  if (!FileSize(&size)) return false;
  static const uint8_t zeros[kWindow] = {};
  while (size < fileSize) {
    size_t n = size_t(std::min<uint64_t>(fileSize - size, kWindow));
    if (!RawWrite(size, zeros, n)) return false;
    size += n;
  }
  loaded_ = false;
  return true;
}

bool ArchiveFile::Rename(const std::u16string& from, const std::u16string& to) {
  if (!Flush()) return false;
  if (written_ && !FlushFileBuffers(handle_)) return false;
  written_ = false;
  // The handle does not share deletion, which would block the move.
  CloseHandle(handle_);
  bool moved = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH);
  DWORD moveError = moved ? 0 : GetLastError();
  // Reopened under the name the file now has, so the object stays usable after a failed move. An
  // existing target makes the move fail.
  handle_ = OpenPath((moved ? to : from).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     OPEN_EXISTING);
  if (!moved) SetLastError(moveError);
  // A write-through move has put both folders on the disk.
  if (moved) newFolder_.clear();
  // False can also mean that the file was moved but could not be reopened.
  return moved && handle_ != INVALID_HANDLE_VALUE;
}

// Start of the block at the position, as a file position, or 0 with nothing pending: header 40,
// winOff_ 65536 and pos_ 100 give 65672.
uint64_t ArchiveFile::WrittenExtent() const {
  if (dirtyEnd_ == dirtyBegin_) return 0;
  return uint64_t(base_) + headerSize_ + ((winOff_ + pos_) & ~uint64_t(15));
}

bool ArchiveFile::Trim() {
  if (!Flush()) return false;
  SecureWipe(win_.data(), win_.size());
  // Swapping frees the memory, which clear() would keep. The position stays, and the next Read or
  // Write loads again.
  std::vector<uint8_t>().swap(win_);
  std::vector<uint8_t>().swap(scratch_);
  loaded_ = false;
  return true;
}

namespace {

template <class Char>
DWORD Attributes(const std::basic_string<Char>& p) {
  if constexpr (sizeof(Char) == 1)
    return GetFileAttributesA(p.c_str());
  else
    return GetFileAttributesW(p.c_str());
}

template <class Char>
bool MakeDir(const std::basic_string<Char>& p) {
  if constexpr (sizeof(Char) == 1)
    return CreateDirectoryA(p.c_str(), nullptr);
  else
    return CreateDirectoryW(p.c_str(), nullptr);
}

// Tries the folder itself first: a folder whose parent exists costs one
// create, and only missing parents are walked up to.
template <class Char>
bool MakeDirectoryPathT(const std::basic_string<Char>& path) {
  if (path.empty()) return false;
  // Trailing backslashes go one per call, but "C:\" keeps its own.
  if (path.size() > 1 && path.back() == Char('\\') && !(path.size() == 3 && path[1] == Char(':')))
    return MakeDirectoryPathT(path.substr(0, path.size() - 1));
  if (MakeDir(path)) return true;
  DWORD error = GetLastError();
  // A file of that name gives this error too, so true means only that the name exists.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return true;
  size_t slash = path.find_last_of(Char('\\'));
  // "C:\", "\" and names without a folder above are not made from their parent.
  bool parentIsRoot = slash == std::basic_string<Char>::npos || slash == 0 || (slash == 2 && path[1] == Char(':'));
  if (error != ERROR_PATH_NOT_FOUND || parentIsRoot || slash + 1 == path.size())
    return Attributes(path) != INVALID_FILE_ATTRIBUTES;
  // For "C:\a\b" with neither folder there, this makes "C:\a" and the next line "C:\a\b".
  if (!MakeDirectoryPathT(path.substr(0, slash))) return false;
  if (MakeDir(path)) return true;
  error = GetLastError();
  // Another thread or process may have made the folder in the meantime.
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

}  // namespace

bool SyncFolder(const std::u16string& folder) {
  // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS, and flushing it needs write access.
  HANDLE h = CreateFileW(folder.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = FlushFileBuffers(h);
  // Saved because CloseHandle may change it.
  DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) SetLastError(error);
  return ok;
}

// For root "C:\out" and path "C:\out\a\b" this tests "C:\out\a", then the full path, but not the
// root. The prefix must match exactly, case included; otherwise the result is false.
bool LinkBelow(const std::u16string& root, const std::u16string& path) {
  if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
  for (size_t i = root.size() + 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != u'\\') continue;
    DWORD a = GetFileAttributesW(path.substr(0, i).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return false;  // nothing further down exists yet
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return true;
  }
  return false;
}

bool MakeDirectoryPath(const std::u16string& path) { return MakeDirectoryPathT(path); }
bool MakeDirectoryPath(const std::string& path) { return MakeDirectoryPathT(path); }

}  // namespace mrv
