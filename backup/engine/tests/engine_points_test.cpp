// Backup engine: point deletion, broken points and password changes.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/time.h>

#include "engine_fixture.h"

using namespace bktest;

// Checks what deleting a point, losing a point's snapshot and changing the password do to the rest
// of a project. The tests write files, run backups a second apart, alter the project through the
// engine or on disk, then restore what remains and compare it with the source. Stamps link the
// steps: index i belongs to run i, and a stamp followed by kGuid names that point's folder.
TEST(PointDeletion, CarriesFilesAndKeepsLaterPointsRestorable) {
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\one.txt", Text("one")));
  CreateDirectoryW((p.source + u"\\d").c_str(), nullptr);
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\d\\two.txt", Text("two")));
  std::vector<std::map<std::u16string, FileState>> trees;
  DWORD err = 0;
  for (int i = 0; i < 3; ++i) {
    // Stamps count whole seconds and name the point folders, so each run needs a second of its
    // own.
    if (i) NextSecond();
    if (i == 1) {
      ASSERT_TRUE(WriteFileBytes(p.source + u"\\one.txt", Text("one, v2")));
    }
    if (i == 2) {
      ASSERT_TRUE(WriteFileBytes(p.source + u"\\three.txt", Text("three")));
    }
    // Read before the run, so trees[i] is what point i must give back.
    trees.push_back(ReadTree(p.source));
    ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  }
  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 3u);
  DWORD code = 0;
  for (int i = 0; i < 3; ++i) {
    std::u16string out = NewFolder();
    ASSERT_TRUE(Restore(p, stamps[i], out, &err)) << err;
    EXPECT_EQ(CompareTrees(trees[i], ReadTree(out)), "") << "before, point " << i;
  }
  // A stamp that no point has is refused with 103.
  EXPECT_FALSE(e->DeletePoint(u"19990101000000", nullptr, nullptr, &code));
  EXPECT_EQ(code, 103u);
  ASSERT_TRUE(e->DeletePoint(vandu::GbkToWide(stamps[0]).c_str(), nullptr, nullptr, &code)) << code;
  auto left = PointStamps(e.get());
  ASSERT_EQ(left, std::vector<std::string>(stamps.begin() + 1, stamps.end()));
  EXPECT_FALSE(Exists(p.folder + u"\\" + vandu::GbkToWide(stamps[0] + kGuid)));
  // d\two.txt dates from before the first run and never changes, so the later points may depend on
  // the deleted archive for it. They must restore it all the same.
  for (int i = 1; i < 3; ++i) {
    std::u16string out = NewFolder();
    ASSERT_TRUE(Restore(p, stamps[i], out, &err)) << err;
    EXPECT_EQ(CompareTrees(trees[i], ReadTree(out)), "") << "point " << i;
    IPointFileList* files = e->GetPointFileList(vandu::GbkToWide(stamps[i]).c_str(), nullptr);
    ASSERT_TRUE(files);
    for (DWORD k = 0; k < files->GetCount(); ++k) {
      PointFileRecord r;
      files->GetAt(&r, k);
      // Each file record carries the stamp of the point whose archive holds the file, so one still
      // naming stamps[0] would lead to a folder that is gone.
      EXPECT_NE(vandu::WideToGbk(r.stamp), stamps[0]) << "no snapshot names the deleted point";
    }
    e->ReleasePointFileList(files);
  }
  // Deleting the last point, then the only one.
  ASSERT_TRUE(e->DeletePoint(vandu::GbkToWide(stamps[2]).c_str(), nullptr, nullptr, &code));
  ASSERT_TRUE(e->DeletePoint(vandu::GbkToWide(stamps[1]).c_str(), nullptr, nullptr, &code));
  EXPECT_TRUE(PointStamps(e.get()).empty());
  IBrokenPointList* broken = e->GetBrokenPoints();
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->GetCount(), 0u);
  e->ReleaseBrokenPoints(broken);
  std::string listing;
  bktest::Run("ls '" + HostPath(p.folder) + "'", &listing);
  EXPECT_EQ(listing, "Box.ibp\nBox.ibp.bak\nBox.ibp.old\nProjectInfo.DB\n") << "no point folder is left";
}

// The files a deletion carries from point to point are the box's plaintext:
// the engine makes its working copies on the source's drive (the open box),
// never in the temporary folder, leaves none behind and never backs them up.
TEST(PointDeletion, WorkingCopiesStayOnTheSourceDrive) {
  // The source gets a drive of its own, backed by a new host folder, so that working copies made
  // beside the source can be told from files made in the temporary folder.
  vandu::DriveInfo box;
  box.letter = 'S';
  box.hostRoot = HostPath(NewFolder());
  box.type = DRIVE_FIXED;
  box.fsName = "FAT32";
  ASSERT_TRUE(vandu::AddDrive(box));
  Project p;
  p.source = u"S:\\";
  p.folder = NewFolder() + u"\\Box";
  p.file = p.folder + u"\\Box.ibp";
  {
    Engine e = NewEngine();
    DWORD err = 0;
    ASSERT_TRUE(e->CreateProject(p.folder.c_str(), "box", kGuid, p.source.c_str(), "pw", nullptr, 3, &err)) << err;
  }
  const char secret[] = "plaintext of the box, carried at deletion";
  ASSERT_TRUE(WriteFileBytes(u"S:\\kept.txt", Text(secret)));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  NextSecond();
  ASSERT_TRUE(WriteFileBytes(u"S:\\later.txt", Text("later")));
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  const auto tree = ReadTree(u"S:");

  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 2u);
  WCHAR temp[MAX_PATH];
  // GetTempPathW fills temp and returns its length before the string is built from the two.
  const std::string tempHost = HostPath(std::u16string(temp, GetTempPathW(MAX_PATH, temp)));
  // Non-blocking, so the read after the deletion returns -1 at once when there was no event,
  // instead of waiting for one.
  int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // Added after both runs, so it sees only what happens from the deletion on. It reports names
  // created in or moved into the folder itself, not into its sub-folders.
  ASSERT_GE(inotify_add_watch(watch, tempHost.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  DWORD code = 0;
  ASSERT_TRUE(e->DeletePoint(vandu::GbkToWide(stamps[0]).c_str(), nullptr, nullptr, &code)) << code;
  char events[4096];
  EXPECT_LE(read(watch, events, sizeof events), 0) << "something was made in the temporary folder";
  close(watch);
  EXPECT_FALSE(Exists(u"S:\\VANDU_BACKUP_WORK")) << "working copies left behind";

  std::u16string out = NewFolder();
  ASSERT_TRUE(Restore(p, stamps[1], out, &err)) << err;
  EXPECT_EQ(CompareTrees(tree, ReadTree(out)), "") << "the point carried the file and nothing of the engine's own";
  ASSERT_TRUE(vandu::RemoveDrive('S'));
}

// The cancel flag is already set when the deletion starts. DeletePoint must answer FALSE with the
// stamps unchanged, and the second point must still restore f.txt, which it may take from the
// first archive.
TEST(PointDeletion, CancelledDeletionChangesNothing) {
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\f.txt", Text("f")));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err));
  NextSecond();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\g.txt", Text("g")));
  ASSERT_TRUE(RunBackup(p, "pw", &err));
  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  volatile LONG cancel = 1;
  EXPECT_FALSE(e->DeletePoint(vandu::GbkToWide(stamps[0]).c_str(), &cancel, nullptr, &err));
  EXPECT_EQ(PointStamps(e.get()), stamps);
  std::u16string out = NewFolder();
  ASSERT_TRUE(Restore(p, stamps[1], out, &err)) << err;
  EXPECT_EQ(ReadFileBytes(out + u"\\f.txt"), Text("f"));
}

TEST(BrokenPoints, MissingSnapshotBreaksThatPointAndLaterOnes) {
  Project p = MakeProject();
  DWORD err = 0;
  for (int i = 0; i < 4; ++i) {
    if (i) NextSecond();
    ASSERT_TRUE(WriteFileBytes(p.source + u"\\f" + char16_t(u'0' + i) + u".txt", Text("x")));
    ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  }
  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 4u);
  // The engine is already open here, so the broken points it reports next must come from a look at
  // the disk.
  ASSERT_TRUE(DeleteFileW((p.folder + u"\\" + vandu::GbkToWide(stamps[1] + kGuid) + u"\\snap.vkb").c_str()));
  IBrokenPointList* broken = e->GetBrokenPoints();
  ASSERT_TRUE(broken);
  // The list holds point indexes. With the snapshot of point 1 gone, points 1, 2 and 3 are broken
  // and point 0 is not, so entry i is i + 1.
  ASSERT_EQ(broken->GetCount(), 3u);
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(broken->GetAt(i), i + 1);
  }
  e->ReleaseBrokenPoints(broken);
  DWORD code = 0;
  std::u16string out = NewFolder();
  EXPECT_FALSE(e->RestorePoint(out.c_str(), vandu::GbkToWide(stamps[1]).c_str(), nullptr, nullptr, TRUE, &code, u""));
  // 102 is for a point that exists but is broken, unlike 103 for an unknown stamp.
  EXPECT_EQ(code, 102u);
}

// Two refused changes come before one that succeeds. After a refusal the old password must still
// open the project; after the success only the new one may, and the second point must restore with
// it.
TEST(PasswordChange, AllArchivesOrNone) {
  Project p = MakeProject("old");
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\f.txt", Text("f")));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "old", &err));
  NextSecond();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\g.txt", Text("g")));
  ASSERT_TRUE(RunBackup(p, "old", &err));
  {
    Engine e = Open(p.file, "old");
    DWORD code = 0;
    EXPECT_FALSE(e->ChangePassword("wrong", "new", nullptr, 3, &code));
    EXPECT_EQ(code, 61u);
    // A damaged archive of the second point: nothing changes at all.
    auto stamps = PointStamps(e.get());
    std::u16string snap = p.folder + u"\\" + vandu::GbkToWide(stamps[1] + kGuid) + u"\\snap.vkb";
    Bytes good = ReadFileBytes(snap);
    Bytes bad = good;
    // XOR with a non-zero mask changes every one of the 80 bytes from 20 to 99, so the damage is
    // certain. The snapshot must be at least 100 bytes long.
    for (size_t i = 20; i < 100; ++i) bad[i] ^= 0x5A;
    ASSERT_TRUE(WriteFileBytes(snap, bad));
    EXPECT_FALSE(e->ChangePassword("old", "new", nullptr, 3, &code));
    EXPECT_NE(code, 0u);
    EXPECT_TRUE(Open(p.file, "old")) << "the project file keeps the old password";
    // The good bytes go back so that the change in the next block has undamaged archives to work
    // on.
    ASSERT_TRUE(WriteFileBytes(snap, good));
    std::u16string out = NewFolder();
    ASSERT_TRUE(Restore(p, stamps[1], out, &err, "old")) << err;
  }
  {
    Engine e = Open(p.file, "old");
    DWORD code = 0;
    ASSERT_TRUE(e->ChangePassword("old", "new", nullptr, 3, &code)) << code;
  }
  EXPECT_FALSE(Open(p.file, "old", nullptr, &err));
  // Opening with a wrong password gives 201, while ChangePassword answers 61 for a wrong old one.
  EXPECT_EQ(err, 201u);
  Engine e = Open(p.file, "new");
  ASSERT_TRUE(e);
  auto stamps = PointStamps(e.get());
  std::u16string out = NewFolder();
  ASSERT_TRUE(Restore(p, stamps[1], out, &err, "new")) << err;
  EXPECT_EQ(ReadFileBytes(out + u"\\f.txt"), Text("f"));
}
