// Helpers of the backup engine tests: a fresh machine, files through the
// Win32 API, trees read back for comparison, and a fake key item.
#pragma once
#include <BackupEngine.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bktest {

using Bytes = std::vector<uint8_t>;

std::u16string NewFolder();
bool WriteFileBytes(const std::u16string& path, const Bytes& data);
Bytes ReadFileBytes(const std::u16string& path);
bool Exists(const std::u16string& path);
std::string HostPath(const std::u16string& path);
int Run(const std::string& command, std::string* out = nullptr);
Bytes RandomBytes(size_t n, uint32_t seed);
// A small tmpfs as drive `letter`; ok() is false where nothing can be
// mounted. Unmounted when it goes out of scope.
class SmallDrive {
 public:
  SmallDrive(char letter, const char* size);
  ~SmallDrive();
  bool ok() const { return ok_; }
  const std::string& host() const { return host_; }

 private:
  char letter_;
  std::string host_;
  bool ok_ = false;
};

// Waits until the local time has moved on to a new second.
void NextSecond();

struct FileState {
  DWORD attributes = 0;  // read-only, hidden, system, directory
  Bytes data;
  FILETIME created{}, written{};
};
// Every file and folder below root by relative path (folders end in '\').
std::map<std::u16string, FileState> ReadTree(const std::u16string& root);
// Empty when equal; else the first difference.
std::string CompareTrees(const std::map<std::u16string, FileState>& want,
                         const std::map<std::u16string, FileState>& got);

// Wraps data keys with AES-256 under its own key, as a key item would.
class FakeKeyItem : public IDataKeyProvider {
 public:
  explicit FakeKeyItem(uint8_t seed);
  BOOL Encrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) override;
  BOOL Decrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) override;

 private:
  uint8_t key_[32];
};

struct EngineDeleter {
  void operator()(IBC* e) const { e->Release(); }
};
using Engine = std::unique_ptr<IBC, EngineDeleter>;
Engine NewEngine();

// Opens a project; fails the test on error.
Engine Open(const std::u16string& projectFile, const char* password = "", IDataKeyProvider* key = nullptr,
            DWORD* error = nullptr);
std::vector<std::string> PointStamps(IBC* engine);
std::string Text(IBC* engine, DWORD code);  // UTF-8

}  // namespace bktest
