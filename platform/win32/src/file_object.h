// The object behind a file or directory handle.
#pragma once
#include <fcntl.h>

#include <memory>
#include <mutex>
#include <string>

#include "win32/kobject.h"
#include "path_internal.h"

namespace vandu::detail {

enum AccessKind : unsigned { kRead = 1, kWrite = 2, kDelete = 4 };
unsigned AccessKinds(DWORD access);

class FileObject : public KObject {
 public:
  ~FileObject() override;
  const char* TypeName() const override { return "File"; }
  BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  BOOL Flush() override;

  int fd = -1;
  std::string host;
  DWORD access = 0;
  unsigned kinds = 0;       // AccessKind bits
  bool overlapped = false;  // FILE_FLAG_OVERLAPPED: offsets come only from OVERLAPPED
  bool isDir = false;
  bool deleteOnClose = false;
  int64_t position = 0;  // the file pointer (not the descriptor's offset)
  std::mutex mutex;      // position
};

std::shared_ptr<FileObject> FileOf(HANDLE h);
HANDLE OpenFile(const std::u16string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags);

// Serializes share-mode checks among the machine's processes.
class ShareGuard {
 public:
  ShareGuard();
  ~ShareGuard();

 private:
  static std::mutex& Mutex();
  std::lock_guard<std::mutex> lock_;
  int fd_ = -1;
};
// Tests the share bytes of an open file and takes this open's bytes.
DWORD CheckAndTakeShare(int fd, unsigned kinds, DWORD share);
// ERROR_SHARING_VIOLATION when an open of the file denies deletion.
DWORD CheckDeleteAllowed(int dirFd, const char* name);
uint64_t NowFiletime();

}  // namespace vandu::detail
