// Helpers of the archive tests: a fresh machine, files through the Win32
// API, host paths for independent tools, and a fake key provider.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MrvArchive.h"

namespace mrvtest {

using Bytes = std::vector<uint8_t>;

// A new folder on drive C: of the test machine, e.g. u"C:\\t3".
std::u16string NewFolder();
bool WriteFileBytes(const std::u16string& path, const Bytes& data);
Bytes ReadFileBytes(const std::u16string& path, bool* ok = nullptr);
bool Exists(const std::u16string& path);
std::string HostPath(const std::u16string& path);
// Runs a shell command; stdout in *out; exit status returned.
int Run(const std::string& command, std::string* out = nullptr);
Bytes RandomBytes(size_t n, uint32_t seed);
std::string Hex(const uint8_t* p, size_t n);

// Host files and folders flushed while it lives, by inode: a file flushed
// under a side name counts once it is renamed.
class SyncLog {
 public:
  SyncLog();
  ~SyncLog();
  using Id = std::pair<dev_t, ino_t>;
  static Id IdOf(const std::string& host);
  bool Saw(const std::u16string& path);
  std::set<Id> Take();

 private:
  std::mutex m_;
  std::set<Id> synced_;
};

struct ArchiveDeleter {
  void operator()(IMrvArchive* a) const { delete_MrvArchive(a); }
};
// An archive object of the library, deleted through it.
using Archive = std::unique_ptr<IMrvArchive, ArchiveDeleter>;
inline Archive NewArchive() { return Archive(create_MrvArchive()); }

// Wraps data keys with AES-256 under its own key, as a key item would.
class FakeKeyItem : public IDataKeyProvider {
 public:
  explicit FakeKeyItem(uint8_t seed);
  BOOL Encrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) override;
  BOOL Decrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) override;
  int calls = 0;
  bool fail = false;

 private:
  uint8_t key_[32];
};

}  // namespace mrvtest
