// Backup engine: what a run reports as done is on the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <string>

#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/sync_observer.h>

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

// Runs `check` for a first backup of the project, then for an incremental
// one after a file was added (`check` runs the backup).
void EachRun(const Project& p, const std::function<void(bool incremental)>& check) {
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\one.txt", Text("one")));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run ? "incremental" : "first backup");
    if (run) {
      NextSecond();
      ASSERT_TRUE(WriteFileBytes(p.source + u"\\two.txt", Text("two")));
    }
    check(run == 1);
  }
}

}  // namespace

TEST(Durability, EveryFileOfTheProjectIsFlushedBeforeSuccess) {
  SyncLog log;
  Project p = MakeProject();
  EachRun(p, [&](bool run) {
    DWORD err = 0;
    auto before = ProjectTree(p.folder);
    ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
    auto synced = log.Take();
    // Whatever the run made or changed (a new point, the project file and its copies).
    for (const auto& [f, when] : ProjectTree(p.folder)) {
      auto was = before.find(f);
      if (run && was != before.end() && was->second == when) continue;
      EXPECT_TRUE(synced.count(SyncLog::IdOf(f))) << f << " was not flushed";
    }
  });
}

namespace {

// Every flush of a run in the order they returned, each with whether the
// project file had been replaced by then.
class FlushOrder {
 public:
  struct Flush {
    std::string path;
    SyncLog::Id id;
    bool listed;  // the project file was no longer the one the run began with
  };
  explicit FlushOrder(const std::string& projectFile) : project_(projectFile), before_(SyncLog::IdOf(projectFile)) {
    vandu::win32::SetSyncObserver([this](const std::string& p) {
      const std::string path = std::filesystem::path(p).lexically_normal().string();
      const SyncLog::Id id = SyncLog::IdOf(path);
      const bool listed = SyncLog::IdOf(project_) != before_;
      std::lock_guard<std::mutex> g(m_);
      flushes_.push_back({path, id, listed});
    });
  }
  ~FlushOrder() { vandu::win32::SetSyncObserver(nullptr); }
  std::vector<Flush> Take() {
    std::lock_guard<std::mutex> g(m_);
    return std::move(flushes_);
  }

 private:
  const std::string project_;
  const SyncLog::Id before_;
  std::mutex m_;
  std::vector<Flush> flushes_;
};

}  // namespace

// The files of a new point, the copy of the project file and the new
// project file are flushed before the new project file takes the old one's
// name, and the project folder after that; on the first run and on an
// incremental one, whose flushes go on side by side.
TEST(Durability, APointIsListedOnlyOnceEverythingItNamesIsOnTheDisk) {
  Project p = MakeProject();
  const std::string project = Host(p.file), folder = Host(p.folder);
  EachRun(p, [&](bool) {
    DWORD err = 0;
    std::set<std::string> points;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.is_directory()) points.insert(e.path().string());
    std::vector<FlushOrder::Flush> flushes;
    {
      FlushOrder order(project);
      ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
      flushes = order.Take();
    }
    auto flushedBeforeListing = [&](const std::string& path, const SyncLog::Id& id) {
      for (const FlushOrder::Flush& f : flushes)
        if (f.path == path && f.id == id && !f.listed) return true;
      return false;
    };
    // The new point's files, by their names and as the files they are now.
    size_t pointFiles = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (!e.is_directory() || points.count(e.path().string())) continue;
      for (const auto& f : std::filesystem::directory_iterator(e.path())) {
        const std::string path = f.path().lexically_normal().string();
        ++pointFiles;
        EXPECT_TRUE(flushedBeforeListing(path, SyncLog::IdOf(path))) << path;
      }
      const std::string point = e.path().lexically_normal().string();
      EXPECT_TRUE(flushedBeforeListing(point, SyncLog::IdOf(point))) << "the point's folder";
    }
    EXPECT_EQ(pointFiles, 2u) << "the point's archive and snapshot";
    EXPECT_TRUE(flushedBeforeListing(project + ".old", SyncLog::IdOf(project + ".old")));
    EXPECT_TRUE(flushedBeforeListing(project + ".new", SyncLog::IdOf(project))) << "the new project file";
    bool folderAfter = false;
    for (const FlushOrder::Flush& f : flushes)
      if (f.listed && f.path == folder) folderAfter = true;
    EXPECT_TRUE(folderAfter) << "the project folder after the new project file took its name";
  });
}

// A restore and an extraction report success only once every file they wrote,
// with the folders they made or filled, is on the disk; files kept in an older
// point's archive and read-only files count too.
TEST(Durability, EveryFileARestoreWritesIsFlushedBeforeSuccess) {
  Project p = MakeProject();
  ASSERT_TRUE(CreateDirectoryW((p.source + u"\\docs").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((p.source + u"\\docs\\deep").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((p.source + u"\\empty").c_str(), nullptr));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\top.txt", Text("top")));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\docs\\old.txt", Text("old")));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\docs\\deep\\locked.txt", Text("locked")));
  ASSERT_TRUE(SetFileAttributesW((p.source + u"\\docs\\deep\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  NextSecond();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\docs\\new.txt", Text("new")));
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  auto source = ReadTree(p.source);

  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 2u);
  const std::u16string stamp = vandu::GbkToWide(stamps[1]);
  struct Case {
    const char* what;
    std::function<BOOL(const std::u16string& dest)> run;
    std::u16string made;  // the folder the run writes into, below dest
  } cases[] = {
      {"restore into a new folder",
       [&](const std::u16string& d) {
         return e->RestorePoint(d.c_str(), stamp.c_str(), nullptr, nullptr, FALSE, &err, u"named");
       },
       u"\\named"},
      {"extraction of a folder",
       [&](const std::u16string& d) {
         return e->ExtractFiles(stamp.c_str(), u"docs\\", (d + u"\\out").c_str(), nullptr, nullptr, &err);
       },
       u"\\out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncLog log;
    std::u16string dest = NewFolder();
    ASSERT_TRUE(c.run(dest)) << err;
    auto synced = log.Take();
    const std::string top = Host(dest + c.made);
    EXPECT_TRUE(synced.count(SyncLog::IdOf(Host(dest)))) << "the folder that got the new one";
    size_t files = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(top)) {
      files += f.is_regular_file();
      EXPECT_TRUE(synced.count(SyncLog::IdOf(f.path().string()))) << f.path() << " was not flushed";
      EXPECT_TRUE(synced.count(SyncLog::IdOf(f.path().parent_path().string()))) << f.path() << "'s folder";
    }
    EXPECT_GE(files, 3u);
  }
  // The read-only file stays read-only, with its times.
  std::u16string dest = NewFolder();
  ASSERT_TRUE(e->RestorePoint(dest.c_str(), stamp.c_str(), nullptr, nullptr, TRUE, &err, u"")) << err;
  EXPECT_EQ(CompareTrees(source, ReadTree(dest)), "");
}
