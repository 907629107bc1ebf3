// Backup engine: what a run reports as done is on the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <win32/files.h>
#include <win32/sync_observer.h>

#include "engine_fixture.h"

using namespace bktest;

namespace {

struct SyncLog {
  SyncLog() {
    vandu::win32::SetSyncObserver([this](const std::string& p) {
      // By inode: a file flushed under a side name counts once it is renamed.
      std::lock_guard<std::mutex> g(m);
      synced.insert(Id(p));
    });
  }
  ~SyncLog() { vandu::win32::SetSyncObserver(nullptr); }
  static std::pair<dev_t, ino_t> Id(const std::string& host) {
    struct stat st {};
    if (stat(host.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
  }
  std::set<std::pair<dev_t, ino_t>> Take() {
    std::lock_guard<std::mutex> g(m);
    return std::move(synced);
  }
  std::mutex m;
  std::set<std::pair<dev_t, ino_t>> synced;
};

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
      EXPECT_TRUE(synced.count(SyncLog::Id(f))) << f << " was not flushed";
    }
  }
}
