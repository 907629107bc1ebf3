// The block-file layer of both archive formats: one open archive file whose
// data area is a sequence of 16-byte blocks, each enciphered on its own.
//
// The layer keeps a window of many blocks in plain form and enciphers,
// deciphers, reads and writes whole windows at once; the bytes in the file
// are those of block-at-a-time processing. A window that was only read is
// never written back, so archives on read-only media can be read.
#pragma once
#include <win32/types.h>
#include <win32/errors.h>
#include <win32/base.h>
#include <win32/files.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ArchiveCipher.h"

namespace mrv {

class ArchiveFile {
 public:
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Creates a new file (fails when it exists); headerSize is 40 for a
  // single-file archive and 105 for a volume. The caller writes the header.
  template <class Char>
  static std::unique_ptr<ArchiveFile> Create(const Char* path, uint32_t cryptMode, std::string_view keyText,
                                             uint32_t headerSize, DWORD* error);
  // Opens a single-file archive by the trailer rule; the crypt mode comes
  // from the header. Errors: the system's, 1629 (no archive), 1 (bad mode).
  template <class Char>
  static std::unique_ptr<ArchiveFile> OpenArchive(const Char* path, std::string_view keyText, bool readOnly,
                                                  DWORD* error);
  // Opens an existing volume without a key; the caller reads the volume
  // header and then calls SetKey.
  static std::unique_ptr<ArchiveFile> OpenVolume(const std::u16string& path, bool readOnly, DWORD* error);

  void SetKey(uint32_t cryptMode, std::string_view keyText);

  bool ReadHeader(uint8_t header[40]);
  bool WriteHeader(const uint8_t header[40]);
  bool ReadVolumeHeader(uint8_t header[105]);
  bool WriteVolumeHeader(const uint8_t header[105]);

  // Makes the block holding the data-area offset current.
  uint64_t SeekData(uint64_t offset);
  uint64_t Position() const { return winOff_ + pos_; }
  // Bytes beyond the end of the file read as zeros.
  size_t Read(void* buffer, size_t n);
  // n, or -1 when a block cannot be written.
  int64_t Write(const void* buffer, size_t n);
  // Reads and deciphers n bytes at a data-area offset without touching the
  // window, so that several threads may read one file at once; bytes
  // beyond the end read as zeros. The bytes are those that were flushed.
  // False (with the last error) when the file cannot be read.
  bool ReadDataAt(uint64_t offset, void* buffer, size_t n, std::vector<uint8_t>* scratch) const;
  bool Flush();
  // Flush, then waits until the file's bytes are on the disk, and for a
  // file made by Create, its name in its folder.
  bool Sync();
  // Writes back the window and, when anything was written, waits until the
  // file's bytes (and the name of a new file) are on the disk.
  bool Close();

  // Size of the file, and of its data area (file size - base - header).
  bool FileSize(uint64_t* size);
  uint64_t DataSize();
  uint32_t Base() const { return base_; }
  uint32_t CryptMode() const { return transform_.Enciphers() ? 2 : 1; }
  // Appends raw zero bytes up to the given file size.
  bool PadTo(uint64_t fileSize);
  // Closes the file, renames it and opens it again for reading and writing,
  // keeping the position; the data and the new name are on the disk when it
  // returns. On failure the old name stays open.
  bool Rename(const std::u16string& from, const std::u16string& to);
  // End of the data written so far (as a file position), counting the blocks
  // in front of the current one that are still in the window.
  uint64_t WrittenExtent() const;
  // Writes back and frees the window of a volume that will not be used soon.
  bool Trim();
  HANDLE Handle() const { return handle_; }

 private:
  ArchiveFile(HANDLE h, uint32_t headerSize) : handle_(h), headerSize_(headerSize) {}
  bool RawRead(uint64_t filePos, void* buffer, size_t n, size_t* got) const;
  bool RawWrite(uint64_t filePos, const void* buffer, size_t n);
  bool Load(uint64_t blockOffset);
  bool SyncNewName();
  void EnsureWindow();

  HANDLE handle_;
  uint32_t headerSize_;
  uint32_t base_ = 0;
  BlockTransform transform_;
  std::vector<uint8_t> win_;              // plain bytes of consecutive blocks
  std::vector<uint8_t> scratch_;          // cipher text on its way to the file
  uint64_t winOff_ = 0;                   // data-area offset of win_[0], block aligned
  size_t pos_ = 0;                        // current position inside win_
  size_t known_ = 0;                      // win_[0..known_) equals the file's blocks
  size_t dirtyBegin_ = 0, dirtyEnd_ = 0;  // blocks to write back
  bool loaded_ = false;
  bool written_ = false;      // bytes went to the file since it was opened
  std::u16string newFolder_;  // the folder of a new file until it was flushed
};

// True when the folder exists (or any file of that name) or was created with
// every missing parent.
bool MakeDirectoryPath(const std::u16string& path);
bool MakeDirectoryPath(const std::string& path);

// Waits until the folder's entries are on the disk (names made, renamed or
// removed in it).
bool SyncFolder(const std::u16string& folder);
// The folder that holds the path's last component ("." for a bare name).
std::u16string FolderOfPath(const std::u16string& path);

// True when a folder or file on the way from `root` down to `path` (which
// lies below it) is a link or junction: what is written there lands
// somewhere else.
bool LinkBelow(const std::u16string& root, const std::u16string& path);

}  // namespace mrv
