// Failure records of archive operations and the short GBK texts of system errors.
#include "ArchiveRecords.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <win32/codepage.h>

namespace mrv {

// Short GBK text for a system error number.
std::string SystemMessage(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return vandu::Utf8ToGbk("找不到文件。");
    case ERROR_PATH_NOT_FOUND: return vandu::Utf8ToGbk("找不到路径。");
    case ERROR_ACCESS_DENIED: return vandu::Utf8ToGbk("拒绝访问。");
    case ERROR_SHARING_VIOLATION: return vandu::Utf8ToGbk("文件正被其他程序使用。");
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return vandu::Utf8ToGbk("磁盘空间不足。");
    case ERROR_INVALID_NAME: return vandu::Utf8ToGbk("名称不正确。");
    case ERROR_CRC: return vandu::Utf8ToGbk("数据校验错误。");
    case ERROR_WRITE_PROTECT: return vandu::Utf8ToGbk("介质写保护。");
    case ERROR_FILE_CORRUPT: return vandu::Utf8ToGbk("文件已损坏。");
    default: {
      char text[64];
      // Other numbers stay visible in the text: error 1460 gives the word followed by 1460.
      std::snprintf(text, sizeof text, "%s %lu", vandu::Utf8ToGbk("错误").c_str(), (unsigned long)error);
      return text;
    }
  }
}

// A null record is skipped. An overlong path is cut at kMaxOutputPath units, an overlong message
// at a character boundary.
void FillRecord(FailureRecord* r, const std::u16string& path, DWORD kind, DWORD error, const std::string& message) {
  if (!r) return;
  std::memset(r, 0, sizeof *r);
  size_t n = std::min(path.size(), kMaxOutputPath);
  std::memcpy(r->path, path.data(), n * 2);
  r->kind = kind;
  r->error = error;
  // One byte is held back so that a zero from the memset still ends the text.
  size_t m = std::min(message.size(), sizeof r->message - 1);
  // Do not cut a double-byte character in half.
  size_t k = 0;
  // A GBK lead byte is 0x81 or more, but a trail byte may be lower, so characters can only be told
  // apart by walking from the front. With m = 3 and two double-byte characters, k reaches 2, the
  // next step would make 4, and 2 bytes are copied.
  while (k < m) {
    size_t step = (uint8_t(message[k]) >= 0x81 && k + 1 < message.size()) ? 2 : 1;
    if (k + step > m) break;
    k += step;
  }
  std::memcpy(r->message, message.data(), k);
}

void FillRecord(FailureRecord* r, const std::u16string& path, DWORD kind, DWORD error) {
  FillRecord(r, path, kind, error, SystemMessage(error));
}

}  // namespace mrv
