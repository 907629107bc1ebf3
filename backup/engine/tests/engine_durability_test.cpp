// Backup engine: what a run reports as done is on the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <win32/files.h>

#include "engine_fixture.h"
#include "test_support.h"

using namespace bktest;

namespace {

using mrvtest::SyncLog;

std::string Host(const std::u16string& path) {
  std::string host;
  DWORD error = 0;
  EXPECT_TRUE(vandu::ResolvePath(path, &host, &error)) << error;
  return std::filesystem::path(host).lexically_normal().string();
}

// Every file and folder of the project, with the project folder itself, and
// when each last changed.
std::map<std::string, std::filesystem::file_time_type> ProjectTree(const std::u16string& folder) {
  std::map<std::string, std::filesystem::file_time_type> all;
  all[Host(folder)] = std::filesystem::last_write_time(Host(folder));
  for (const auto& e : std::filesystem::recursive_directory_iterator(Host(folder)))
    all[e.path().lexically_normal().string()] = e.last_write_time();
  return all;
}

}  // namespace

TEST(Durability, EveryFileOfTheProjectIsFlushedBeforeSuccess) {
  SyncLog log;
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\one.txt", Text("one")));
  DWORD err = 0;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run ? "incremental" : "first backup");
    if (run) {
      NextSecond();
      ASSERT_TRUE(WriteFileBytes(p.source + u"\\two.txt", Text("two")));
    }
    auto before = ProjectTree(p.folder);
    ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
    auto synced = log.Take();
    // Whatever the run made or changed (a new point, the project file and its copies).
    for (const auto& [f, when] : ProjectTree(p.folder)) {
      auto was = before.find(f);
      if (run && was != before.end() && was->second == when) continue;
      EXPECT_TRUE(synced.count(SyncLog::IdOf(f))) << f << " was not flushed";
    }
  }
}
