// Helpers of the backup engine tests: a fresh machine, files through the
// Win32 API, trees read back for comparison, and a fake key item.
#pragma once
#include <BackupEngine.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"
#include "vandu/testing/wait.h"

namespace bktest {

// The machine, file helpers and fake key item of the archive tests.
using mrvtest::Bytes;
using mrvtest::Exists;
using mrvtest::FakeKeyItem;
using mrvtest::HostPath;
using mrvtest::NewFolder;
using mrvtest::RandomBytes;
using mrvtest::ReadFileBytes;
using mrvtest::Run;
using mrvtest::WriteFileBytes;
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

using vandu::test::NextSecond;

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
