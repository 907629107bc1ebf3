// Backup engine: full disks, read-only media, damage and failures part-way.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/time.h>

#include "engine_fixture.h"

using namespace bktest;

TEST(Faults, FullDiskMidRunListsNoPoint) {
  SmallDrive small('S', "512k");
  if (!small.ok()) {
    GTEST_SKIP() << "no tmpfs mount here";
  }
  const std::string& mountPoint = small.host();
  // Filled in by hand, since the project has to lie on the small drive while its source folder
  // does not.
  Project p;
  p.source = NewFolder();
  p.folder = u"S:\\Box";
  p.file = p.folder + u"\\Box.ibp";
  DWORD err = 0;
  ASSERT_TRUE(NewEngine()->CreateProject(p.folder.c_str(), "", kGuid, p.source.c_str(), "pw", nullptr, 3, &err));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\small.txt", Text("small")));
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  NextSecond();
  // 1 << 20 is 1,048,576 bytes, twice the 512k of the drive, and random bytes do not compress, so
  // the new archive cannot fit.
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\big.bin", RandomBytes(1 << 20, 5)));
  EXPECT_FALSE(RunBackup(p, "pw", &err));
  EXPECT_EQ(err, 54u);
  // The text is asked of a fresh engine, so it depends on the code alone and not on the run that
  // failed.
  EXPECT_EQ(Text(NewEngine().get(), err), "增量备份失败");
  Engine e = Open(p.file, "pw");
  ASSERT_TRUE(e) << "the project still opens";
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 1u);
  // An empty list, together with the exact listing below, shows that the failed run left no
  // half-made point behind.
  IBrokenPointList* broken = e->GetBrokenPoints();
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->GetCount(), 0u);
  e->ReleaseBrokenPoints(broken);
  std::string listing;
  bktest::Run("ls '" + mountPoint + "/Box'", &listing);
  // The whole listing is compared: one point folder, and no Box.ibp.new left over. Any stray file
  // fails the test.
  EXPECT_EQ(listing, stamps[0] + kGuid + "\nBox.ibp\nBox.ibp.bak\nBox.ibp.old\nProjectInfo.DB\n");
  std::u16string out = NewFolder();
  EXPECT_TRUE(Restore(p, stamps[0], out, &err)) << err;
  EXPECT_EQ(ReadFileBytes(out + u"\\small.txt"), Text("small"));
}

TEST(Faults, ProjectOnReadOnlyMedia) {
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\f.txt", Text("f")));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  // The same project seen a second time as a read-only drive: R: is rooted at the parent of the
  // project folder, so R:\Box and p.folder are one folder on the host.
  vandu::DriveInfo cd;
  cd.letter = 'R';
  cd.hostRoot = HostPath(p.folder.substr(0, p.folder.find_last_of(u'\\')));
  cd.type = DRIVE_CDROM;
  cd.readOnly = true;
  ASSERT_TRUE(vandu::AddDrive(cd));
  Project ro = p;
  ro.folder = u"R:\\Box";
  ro.file = u"R:\\Box\\Box.ibp";
  NextSecond();
  EXPECT_FALSE(RunBackup(ro, "pw", &err));
  // The code differs from the 54 of a run that breaks off for a full disk.
  EXPECT_EQ(err, 51u);
  Engine e = Open(ro.file, "pw");
  ASSERT_TRUE(e);
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 1u);
  std::u16string s = vandu::GbkToWide(stamps[0]);
  // A refused deletion must also leave the point in the list of the open engine, which the next
  // check reads.
  EXPECT_FALSE(e->DeletePoint(s.c_str(), nullptr, nullptr, &err));
  EXPECT_EQ(PointStamps(e.get()).size(), 1u);
  // Restoring writes to the destination, not to the project, so it has to work from read-only
  // media.
  std::u16string out = NewFolder();
  ASSERT_TRUE(e->RestorePoint(out.c_str(), s.c_str(), nullptr, nullptr, TRUE, &err, u"")) << err;
  EXPECT_EQ(ReadFileBytes(out + u"\\f.txt"), Text("f"));
  // The drive table outlives this test, so the letter is given back for others that use R:.
  vandu::RemoveDrive('R');
}

TEST(Faults, DamagedArchive) {
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\f.txt", Text("f")));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  // A point's archive lies in the folder named stamp plus kGuid, as backup, the stamp again, and
  // .vkb.
  std::u16string set =
      p.folder + u"\\" + vandu::GbkToWide(stamps[0] + kGuid) + u"\\backup" + vandu::GbkToWide(stamps[0]) + u".vkb";
  Bytes bytes = ReadFileBytes(set);
  // Flips bits in the 80 bytes from 20 to 99. XOR with a nonzero value changes each of them, and
  // the file keeps its length.
  for (size_t i = 20; i < 100; ++i) bytes[i] ^= 0x5A;
  ASSERT_TRUE(WriteFileBytes(set, bytes));
  std::u16string out = NewFolder();
  EXPECT_FALSE(Restore(p, stamps[0], out, &err));
  EXPECT_NE(err, 0u) << "the archive library's code";
  NextSecond();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\g.txt", Text("g")));
  // Only g.txt is new and f.txt is untouched, yet the run must fail, because the new point would
  // go on referring to f.txt in the damaged archive.
  EXPECT_FALSE(RunBackup(p, "pw", &err));
  EXPECT_EQ(err, 54u) << "the last snapshot names files its archive no longer gives";
  EXPECT_EQ(PointStamps(e.get()), stamps);
}

// The last snapshot names files in two earlier archives; whichever of them
// lost its file, the next run fails and records no point.
TEST(Faults, FileGoneFromAnyEarlierArchiveFailsTheRun) {
  // Each round starts from a new project; the value is the index of the point whose archive loses
  // a file.
  for (int lost : {0, 1}) {
    SCOPED_TRACE(lost);
    Project p = MakeProject();
    ASSERT_TRUE(CreateDirectoryW((p.source + u"\\sub").c_str(), nullptr));
    ASSERT_TRUE(WriteFileBytes(p.source + u"\\sub\\a.txt", Text("a")));
    ASSERT_TRUE(WriteFileBytes(p.source + u"\\b.txt", Text("b")));
    DWORD err = 0;
    SettleBeforePoint();
    ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
    // After this change the last snapshot takes b.txt from the second archive and sub\a.txt still
    // from the first, so each archive holds something that is needed.
    ASSERT_TRUE(WriteFileBytes(p.source + u"\\b.txt", Text("b2")));
    SettleBeforePoint();
    ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
    auto stamps = PointStamps(Open(p.file, "pw").get());
    ASSERT_EQ(stamps.size(), 2u);
    NextSecond();
    ASSERT_TRUE(WriteFileBytes(p.source + u"\\c.txt", Text("c")));
    // The control run: with both archives whole an incremental run succeeds, so the failure
    // further down comes from the removed entry.
    ASSERT_TRUE(RunBackup(p, "pw", &err)) << "both archives hold their files: " << err;
    // Read again to take in the third point, which the final comparison expects. Indexes 0 and 1
    // still mean the first two points.
    stamps = PointStamps(Open(p.file, "pw").get());
    {
      const std::string& s = stamps[size_t(lost)];
      std::u16string set = p.folder + u"\\" + vandu::GbkToWide(s + kGuid) + u"\\backup" + vandu::GbkToWide(s) + u".vkb";
      IMrvArchive* a = create_MrvArchive();
      ASSERT_TRUE(a->Open(set.c_str(), "pw", nullptr, &err)) << err;
      // Removing one entry through the archive library leaves a well-formed archive, so the run
      // has to notice the missing name itself, not a broken file. Entry names are relative to the
      // source folder.
      ASSERT_TRUE(a->DeleteEntry(lost == 0 ? u"sub\\a.txt" : u"b.txt", FALSE, 0));
      ASSERT_TRUE(a->Commit());
      a->Close();
      delete_MrvArchive(a);
    }
    NextSecond();
    ASSERT_TRUE(WriteFileBytes(p.source + u"\\d.txt", Text("d")));
    EXPECT_FALSE(RunBackup(p, "pw", &err));
    EXPECT_EQ(err, 54u);
    EXPECT_EQ(PointStamps(Open(p.file, "pw").get()), stamps);
  }
}

// The new project file is written as Box.ibp.new before it takes the old one's name. A folder
// holding that name makes the step fail after the point's own files were made, so the run has to
// take them back.
TEST(Faults, FailedListUpdateKeepsTheProjectWhole) {
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\f.txt", Text("f")));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  // The replacement of the project file cannot be written.
  ASSERT_TRUE(CreateDirectoryW((p.file + u".new").c_str(), nullptr));
  NextSecond();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\g.txt", Text("g")));
  EXPECT_FALSE(RunBackup(p, "pw", &err));
  EXPECT_EQ(err, 54u);
  // Frees the name again, for the exact listing below and for the last run, which needs to write
  // there.
  RemoveDirectoryW((p.file + u".new").c_str());
  Engine e = Open(p.file, "pw");
  ASSERT_TRUE(e);
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 1u);
  IBrokenPointList* broken = e->GetBrokenPoints();
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->GetCount(), 0u);
  e->ReleaseBrokenPoints(broken);
  std::string listing;
  bktest::Run("ls '" + HostPath(p.folder) + "'", &listing);
  EXPECT_EQ(listing, stamps[0] + kGuid + "\nBox.ibp\nBox.ibp.bak\nBox.ibp.old\nProjectInfo.DB\n");
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << "the next run works, " << err;
}

TEST(Faults, PasswordChangeFailingPartWayIsUndone) {
  Project p = MakeProject("old");
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\f.txt", Text("f")));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "old", &err));
  NextSecond();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\g.txt", Text("g")));
  ASSERT_TRUE(RunBackup(p, "old", &err));
  Engine e = Open(p.file, "old");
  auto stamps = PointStamps(e.get());
  // The last archive opens but cannot be rewritten.
  std::u16string snap = p.folder + u"\\" + vandu::GbkToWide(stamps[1] + kGuid) + u"\\snap.vkb";
  // The snapshot of the second point is locked, so archives handled before it may already carry
  // the new password when the change fails.
  ASSERT_TRUE(SetFileAttributesW(snap.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(e->ChangePassword("old", "new", nullptr, 3, &err));
  // The attribute is lifted before the checks, so that they test the passwords and not the lock.
  SetFileAttributesW(snap.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(Open(p.file, "new"));
  ASSERT_TRUE(Open(p.file, "old")) << "the project file is back under the old password";
  std::u16string out = NewFolder();
  // Restoring the second point needs its own snapshot and archive for g.txt and the first point's
  // archive for f.txt, so one call tries the old password on both points.
  ASSERT_TRUE(Restore(p, stamps[1], out, &err, "old")) << "every archive opens with the old one, " << err;
  EXPECT_EQ(ReadFileBytes(out + u"\\f.txt"), Text("f"));
}

// A folder under the name Box.ibp.bak blocks the copy. Code 55 sets this case apart from 54: the
// run returns false, yet the point is listed and can be restored.
TEST(Faults, RecordedPointStaysWhenItsCopyFails) {
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\f.txt", Text("f")));
  ASSERT_TRUE(CreateDirectoryW((p.file + u".bak").c_str(), nullptr));
  DWORD err = 0;
  EXPECT_FALSE(RunBackup(p, "pw", &err));
  EXPECT_EQ(err, 55u);
  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 1u) << "the point was recorded";
  IBrokenPointList* broken = e->GetBrokenPoints();
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->GetCount(), 0u) << "and keeps its folder";
  e->ReleaseBrokenPoints(broken);
  std::u16string out = NewFolder();
  ASSERT_TRUE(Restore(p, stamps[0], out, &err)) << err;
  EXPECT_EQ(ReadFileBytes(out + u"\\f.txt"), Text("f"));
}

namespace {

std::u16string PointArchive(const Project& p, const std::string& stamp) {
  return p.folder + u"\\" + vandu::GbkToWide(stamp + kGuid) + u"\\backup" + vandu::GbkToWide(stamp) + u".vkb";
}

// Garbles every cipher block that lies wholly inside the set's names table:
// the directory still reads, the names do not.
bool GarbleNames(const std::u16string& set) {
  // Reads the table's offset from bytes 24 to 31 and its size from bytes 36 to 39, both
  // little-endian, hence the loops from the highest byte down. The offset counts from byte 105 of
  // the file.
  Bytes b = ReadFileBytes(set);
  if (b.size() < 105) return false;
  uint64_t at = 0;
  uint32_t size = 0;
  for (int i = 7; i >= 0; --i) at = at << 8 | b[24 + size_t(i)];
  for (int i = 3; i >= 0; --i) size = size << 8 | b[36 + size_t(i)];
  // The start is rounded up and the end down to 16, so blocks shared with neighbouring data stay
  // intact. Offset 100 and size 50 give 112 to 144, two blocks; size 20 gives 112 to 112, nothing
  // to garble, and the function returns false.
  const uint64_t from = (at + 15) / 16 * 16, to = (at + size) / 16 * 16;
  if (from >= to) return false;
  for (uint64_t k = from; k < to; ++k) b[105 + size_t(k)] ^= 0xA5;
  return WriteFileBytes(set, b);
}

}  // namespace

// A point's archive lost, cut short or with its names garbled: the restore
// and the extraction fail with a code and say which files they lost; no
// file comes back under a name the point never had.
TEST(Faults, ALostOrDamagedArchiveIsReportedWithWhatItLost) {
  // The second archive holds the changed file-number-5.txt and the first holds the original six.
  // Restoring the second point therefore needs both: losing the second archive costs file 5,
  // losing the first costs files 0 to 4.
  struct Case {
    const char* what;
    int point;    // whose archive is harmed
    int restore;  // the point restored
  } cases[] = {
      {"missing", 1, 1}, {"missing", 0, 1}, {"cut", 0, 0}, {"names", 0, 0}, {"names", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " archive of point " + std::to_string(c.point) + ", restoring point " +
                 std::to_string(c.restore));
    Project p = MakeProject();
    std::map<std::u16string, Bytes> files;
    for (int i = 0; i < 6; ++i) {
      std::u16string name = u"file-number-" + vandu::Utf8ToWide(std::to_string(i)) + u".txt";
      // Lengths run from 3000 to 3500 bytes and the index is the seed, so content restored under
      // the wrong name is noticed.
      files[name] = RandomBytes(3000 + size_t(i) * 100, i);
      ASSERT_TRUE(WriteFileBytes(p.source + u"\\" + name, files[name]));
    }
    DWORD err = 0;
    SettleBeforePoint();
    ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
    // Copied before file 5 changes, as the expected content when the first point is the one
    // restored.
    const std::map<std::u16string, Bytes> first = files;
    files[u"file-number-5.txt"] = Text("changed");
    ASSERT_TRUE(WriteFileBytes(p.source + u"\\file-number-5.txt", files[u"file-number-5.txt"]));
    SettleBeforePoint();
    ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
    Engine e = Open(p.file, "pw");
    auto stamps = PointStamps(e.get());
    ASSERT_EQ(stamps.size(), 2u);
    if (c.restore == 0) files = first;
    const std::u16string set = PointArchive(p, stamps[size_t(c.point)]);
    if (std::string(c.what) == "missing") {
      ASSERT_TRUE(DeleteFileW(set.c_str()));
    } else if (std::string(c.what) == "cut") {
      Bytes b = ReadFileBytes(set);
      b.resize(b.size() / 2);
      ASSERT_TRUE(WriteFileBytes(set, b));
    } else {
      ASSERT_TRUE(GarbleNames(set));
    }
    const std::u16string stamp = vandu::GbkToWide(stamps[size_t(c.restore)]);
    std::u16string out = NewFolder();
    // Cleared so that a nonzero value afterwards must come from this restore.
    err = 0;
    EXPECT_FALSE(e->RestorePoint(out.c_str(), stamp.c_str(), nullptr, nullptr, TRUE, &err, u""));
    EXPECT_NE(err, 0u);
    std::vector<std::u16string> failed = FailurePaths(e.get());
    EXPECT_FALSE(failed.empty()) << "no failure record";
    auto got = ReadTree(out);
    size_t lost = 0;
    // Each expected file has two allowed outcomes: absent with a failure record, or present with
    // exactly its own bytes. A shortened or altered file fails.
    for (const auto& [name, bytes] : files) {
      auto it = got.find(name);
      if (it == got.end()) {
        ++lost;
        // The record has to carry the full destination path, not the path in the source or in the
        // archive.
        EXPECT_NE(std::find(failed.begin(), failed.end(), out + u"\\" + name), failed.end())
            << vandu::WideToUtf8(name) << " is lost without a record";
      } else {
        EXPECT_EQ(it->second.data, bytes) << vandu::WideToUtf8(name);
      }
    }
    // Without this a restore that lost nothing would pass the loop above, and the damage would
    // have gone untested.
    EXPECT_GT(lost, 0u);
    for (const auto& [name, state] : got) EXPECT_TRUE(files.count(name)) << "restored as " << vandu::WideToUtf8(name);
    // One file of the harmed archive extracted on its own.
    const std::u16string one = c.point == 1 ? u"file-number-5.txt" : u"file-number-0.txt";
    out = NewFolder();
    err = 0;
    EXPECT_FALSE(e->ExtractFiles(stamp.c_str(), one.c_str(), out.c_str(), nullptr, nullptr, &err));
    EXPECT_NE(err, 0u);
    failed = FailurePaths(e.get());
    EXPECT_NE(std::find(failed.begin(), failed.end(), out + u"\\" + one), failed.end()) << "no record of the file";
    // A failed extraction must not leave an empty or partial file either.
    EXPECT_TRUE(ReadTree(out).empty());
  }
}

// A run that fails for its destination lists why: the project's folder is
// gone, or on media that take no writes.
TEST(Faults, AFailedRunNamesItsDestinationsFault) {
  struct Case {
    const char* what;
    std::vector<DWORD> errors;  // one of these
  } cases[] = {
      {"folder gone", {ERROR_PATH_NOT_FOUND}},
      {"read-only media", {ERROR_WRITE_PROTECT, ERROR_ACCESS_DENIED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p = MakeProject();
    ASSERT_TRUE(WriteFileBytes(p.source + u"\\f.txt", Text("f")));
    DWORD err = 0;
    ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
    // Opened while the project is still whole; in the first case the folder goes away under the
    // open engine.
    Engine e = Open(p.file, "pw");
    ASSERT_TRUE(e);
    // The path the failure record is expected to name; it becomes R:\Box for the read-only case.
    std::u16string folder = p.folder;
    if (std::string(c.what) == "folder gone") {
      bktest::Run("rm -rf '" + HostPath(p.folder) + "'");
    } else {
      vandu::DriveInfo cd;
      cd.letter = 'R';
      cd.hostRoot = HostPath(p.folder.substr(0, p.folder.find_last_of(u'\\')));
      cd.type = DRIVE_CDROM;
      cd.readOnly = true;
      ASSERT_TRUE(vandu::AddDrive(cd));
      folder = u"R:\\Box";
      // Replaces the engine opened on the writable path, so that the run's destination is the
      // read-only drive.
      e = Open(u"R:\\Box\\Box.ibp", "pw");
      ASSERT_TRUE(e);
    }
    NextSecond();
    // Called on this engine directly, because the failure list is read from the same object
    // afterwards.
    EXPECT_FALSE(e->Backup(p.source.c_str(), 0, 0, nullptr, nullptr, 3, 2, "", &err));
    IResultList* list = e->GetFailureList();
    ASSERT_TRUE(list);
    bool named = false;
    for (DWORD i = 0; i < list->GetCount(); ++i) {
      FailureRecord r;
      list->GetAt(&r, i);
      // One record must match in both path and error; further records may stand beside it.
      if (std::u16string(r.path) == folder && std::find(c.errors.begin(), c.errors.end(), r.error) != c.errors.end())
        named = true;
    }
    e->ReleaseFailureList(list);
    EXPECT_TRUE(named) << "the fault is not among the failures";
    // The paths differ only in the read-only case, the one that added the drive.
    if (folder != p.folder) vandu::RemoveDrive('R');
  }
}
