// Backup engine: full and incremental runs and what they store.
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

// Runs full and incremental backups and checks which files each point stores, what sizes the
// engine foretells, and that restores and extractions return the same bytes. Most tests set a
// prediction, from the source tree, the size estimate or the point's file list, against what comes
// back. Time decides much of it: points are stamped to the second and files are chosen by
// comparing their times with the last point's, so the tests wait for a new second where a run must
// get its own stamp.
TEST(BackupRun, FullIncrementalRestoreAndSizes) {
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\a.txt", Text("alpha")));
  CreateDirectoryW((p.source + u"\\docs").c_str(), nullptr);
  CreateDirectoryW((p.source + u"\\docs\\deep").c_str(), nullptr);
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\docs\\b.txt", Text("beta")));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\docs\\deep\\c.bin", RandomBytes(200000, 1)));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\gone.txt", Text("gone")));
  auto tree1 = ReadTree(p.source);
  // Files from before the second ahead of a point's are not taken again.
  NextSecond();
  // After one wait the files could lie in the second just before the stamp, which still counts as
  // recent. The second wait makes them older, and the later check that c.bin stays in the first
  // archive depends on that.
  NextSecond();
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err, nullptr, "first\r\nline")) << err;
  {
    Engine e = Open(p.file, "pw");
    // A second run within the same second, or with nothing changed.
    DWORD code = 0;
    BOOL again = e->Backup(p.source.c_str(), 0, 0, nullptr, nullptr, 3, 2, "", &code);
    // Either answer is accepted, but a refusal must be 56. The size checks below apply only then,
    // since a new point would change what they measure from.
    if (!again) {
      EXPECT_EQ(code, 56u);
    }
    ULONGLONG size = 0;
    if (!again) {
      ASSERT_TRUE(e->GetBackupSize(p.source.c_str(), &size));
      // The estimate is a fixed 100 plus the bytes of the files due, so 100 means that none are.
      EXPECT_EQ(size, 100u);
    }
    IPointList* pl = e->GetPointList(nullptr);
    ASSERT_TRUE(pl);
    BackupPoint bp;
    pl->GetAt(&bp, 0);
    // The line break given as CR LF comes back as a backslash and the letter n, which keeps the
    // note on one line.
    EXPECT_STREQ(bp.note, "first\\nline");
    e->ReleasePointList(pl);
    IResultList* none = e->GetFailureList();
    // A run without failures gives an empty list, not a null one.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->GetCount(), 0u);
    e->ReleaseFailureList(none);
    // Releasing a null list must be accepted.
    e->ReleasePointFileList(nullptr);
    if (again) {
      // Two points then; drop the second so the test goes on from one.
      auto stamps = PointStamps(e.get());
      ASSERT_EQ(stamps.size(), 2u);
      ASSERT_TRUE(e->DeletePoint(vandu::GbkToWide(stamps[1]).c_str(), nullptr, nullptr, &code));
    }
  }
  NextSecond();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\docs\\b.txt", Text("beta, edited")));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\new.txt", Text("new")));
  ASSERT_TRUE(DeleteFileW((p.source + u"\\gone.txt").c_str()));
  // The content stays the same, but the last point has no file at the new path, so the file is due
  // again.
  ASSERT_TRUE(MoveFileW((p.source + u"\\a.txt").c_str(), (p.source + u"\\docs\\a-moved.txt").c_str()));
  {
    Engine e = Open(p.file, "pw");
    ULONGLONG size = 0;
    ASSERT_TRUE(e->GetBackupSize(p.source.c_str(), &size));
    // "beta, edited" is 12 bytes, "new" 3 and the moved "alpha" 5, which makes 120 with the fixed
    // 100. The deleted gone.txt adds nothing.
    EXPECT_EQ(size, 100u + 12 + 3 + 5) << "edited, new and moved files";
  }
  auto tree2 = ReadTree(p.source);
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;

  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 2u);
  IPointFileList* files = e->GetPointFileList(vandu::GbkToWide(stamps[1]).c_str(), nullptr);
  ASSERT_TRUE(files);
  // Maps each listed name to the stamp of the archive that holds its content.
  std::map<std::u16string, std::string> owner;
  for (DWORD i = 0; i < files->GetCount(); ++i) {
    PointFileRecord r;
    files->GetAt(&r, i);
    owner[r.name] = vandu::WideToGbk(r.stamp);
  }
  e->ReleasePointFileList(files);
  EXPECT_EQ(owner[u"docs\\deep\\c.bin"], stamps[0]) << "unchanged file stays in the first archive";
  EXPECT_EQ(owner[u"docs\\b.txt"], stamps[1]);
  EXPECT_EQ(owner[u"docs\\a-moved.txt"], stamps[1]);
  // No archive holds a folder's content, so its stamp is fourteen zeros. Its name ends in a
  // backslash.
  EXPECT_EQ(owner[u"docs\\"], "00000000000000");
  // count looks without inserting, whereas the [] used above would add the missing name.
  EXPECT_FALSE(owner.count(u"gone.txt"));

  for (int i = 0; i < 2; ++i) {
    std::u16string out = NewFolder();
    ASSERT_TRUE(Restore(p, stamps[i], out, &err)) << err;
    EXPECT_EQ(CompareTrees(i == 0 ? tree1 : tree2, ReadTree(out)), "") << "point " << i;
  }
  ULONGLONG rs = 0, ds = 0, xs = 0;
  std::u16string s2 = vandu::GbkToWide(stamps[1]);
  ASSERT_TRUE(e->GetRestoreSize(s2.c_str(), &rs));
  ASSERT_TRUE(e->GetDeleteSize(s2.c_str(), &ds));
  ULONGLONG partial = 0;
  ASSERT_TRUE(e->GetExtractSize(s2.c_str(), u"docs\\b.tx", &partial));
  EXPECT_EQ(partial, 100u) << "the beginning of a file's name sizes nothing";
  ASSERT_TRUE(e->GetExtractSize(s2.c_str(), u"docs\\deep\\", &xs));
  // The whole point holds the files of docs\deep and more, so its restore size must be the larger
  // one.
  EXPECT_GT(rs, xs);
  EXPECT_GT(xs, 100u + 190000) << "random data stays near its size";
  EXPECT_GT(ds, 100u);
  // The second archive holds about 20 bytes of content. Had c.bin been stored again, its 200000
  // random bytes would push the size far beyond 1000.
  EXPECT_LT(ds, 1000u) << "the second point holds only small files";

  // A named sub-folder and the project-and-time one.
  std::u16string dest = NewFolder();
  DWORD code = 0;
  // FALSE with an empty name makes the engine name the sub-folder after the project and the
  // point's time.
  ASSERT_TRUE(e->RestorePoint(dest.c_str(), vandu::GbkToWide(stamps[0]).c_str(), nullptr, nullptr, FALSE, &code, u""));
  std::string t = stamps[0];
  // A stamp of 19990101000000 would give "Box_1999-01-01 00_00_00".
  std::string sub = "Box_" + t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(8, 2) + "_" +
                    t.substr(10, 2) + "_" + t.substr(12, 2);
  EXPECT_TRUE(Exists(dest + u"\\" + vandu::GbkToWide(sub) + u"\\docs\\b.txt")) << sub;
  ASSERT_TRUE(e->RestorePoint(dest.c_str(), s2.c_str(), nullptr, nullptr, FALSE, &code, u"named"));
  EXPECT_EQ(ReadFileBytes(dest + u"\\named\\docs\\b.txt"), Text("beta, edited"));

  // Extraction of a folder and of a single file.
  std::u16string x = NewFolder();
  // Extracting a folder keeps its path below the target, so the files land under docs. One call
  // has to draw on both archives, as c.bin is in the first and b.txt in the second.
  ASSERT_TRUE(e->ExtractFiles(s2.c_str(), u"docs\\", x.c_str(), nullptr, nullptr, &code)) << code;
  EXPECT_EQ(ReadFileBytes(x + u"\\docs\\deep\\c.bin"), RandomBytes(200000, 1)) << "from the first archive";
  EXPECT_EQ(ReadFileBytes(x + u"\\docs\\b.txt"), Text("beta, edited"));
  std::u16string y = NewFolder();
  // A single file lands directly in the target under its bare name, without docs\deep.
  ASSERT_TRUE(e->ExtractFiles(s2.c_str(), u"docs\\deep\\c.bin", y.c_str(), nullptr, nullptr, &code));
  EXPECT_EQ(ReadFileBytes(y + u"\\c.bin"), RandomBytes(200000, 1));

  struct Bad {
    const char16_t* stamp;
    const char16_t* name;
    DWORD code;
  } bad[] = {{u"19990101000000", u"docs\\", 103},
             {s2.c_str(), u"nothing-here", 106},
             {s2.c_str(), u"docs\\b.tx", 106},  // only the beginning of a file's name
             {s2.c_str(), u"docs", 106}};       // a folder is named with its backslash
  // 103 says that no point has the stamp, 106 that the point exists but has no such name. A file
  // must be named in full and a folder with its backslash.
  for (const Bad& b : bad) {
    EXPECT_FALSE(e->ExtractFiles(b.stamp, b.name, y.c_str(), nullptr, nullptr, &code));
    EXPECT_EQ(code, b.code);
  }
  EXPECT_FALSE(e->RestorePoint(y.c_str(), u"19990101000000", nullptr, nullptr, TRUE, &code, u""));
  EXPECT_EQ(code, 103u);
}

// The run must succeed and leave a point, but one that lists neither the folder nor its file and
// restores to an empty tree.
TEST(BackupRun, SystemVolumeInformationIsNeverBackedUp) {
  Project p = MakeProject();
  CreateDirectoryW((p.source + u"\\System Volume Information").c_str(), nullptr);
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\System Volume Information\\tracking.log", Text("x")));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 1u);
  IPointFileList* files = e->GetPointFileList(vandu::GbkToWide(stamps[0]).c_str(), nullptr);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->GetCount(), 0u);
  e->ReleasePointFileList(files);
  std::u16string out = NewFolder();
  ASSERT_TRUE(Restore(p, stamps[0], out));
  EXPECT_TRUE(ReadTree(out).empty());
}

// A change made in the second of a point's stamp, while its run went on,
// is taken by the next point; so is one whose time a FAT drive rounds down
// to the second before. Older times choose only files the point lacks.
TEST(BackupRun, ChangesFromThePointsSecondOnAreTakenNext) {
  // Each row gives a file's time relative to the start of the stamp's second, whether the first
  // point holds the file, and whether the next run must take it. before.txt and fresh-before.txt
  // share one offset and differ only in known, which alone decides between them.
  struct Case {
    const char16_t* name;
    int offsetMs;  // file times from the start of the stamp's second
    bool known;    // in the first point
    bool chosen;
  } cases[] = {
      {u"same-second.txt", 500, true, true},     {u"stamp.txt", 0, true, true},
      {u"rounded.txt", -1000, true, true},       {u"before.txt", -2500, true, false},
      {u"fresh-before.txt", -2500, false, true},
  };
  Project p = MakeProject("", 1);
  for (const Case& c : cases) {
    if (c.known) {
      ASSERT_TRUE(WriteFileBytes(p.source + u"\\" + c.name, Text("old")));
    }
  }
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "", &err)) << err;
  Engine e = Open(p.file, "");
  std::string stamp = PointStamps(e.get()).at(0);
  // The stamp's digits are local time as year, month, day, hour, minute and second. They are
  // converted to UTC below because file times are kept in UTC.
  SYSTEMTIME st{};
  st.wYear = WORD(std::stoi(stamp.substr(0, 4)));
  st.wMonth = WORD(std::stoi(stamp.substr(4, 2)));
  st.wDay = WORD(std::stoi(stamp.substr(6, 2)));
  st.wHour = WORD(std::stoi(stamp.substr(8, 2)));
  st.wMinute = WORD(std::stoi(stamp.substr(10, 2)));
  st.wSecond = WORD(std::stoi(stamp.substr(12, 2)));
  FILETIME local, utc;
  SystemTimeToFileTime(&st, &local);
  LocalFileTimeToFileTime(&local, &utc);
  uint64_t want = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFileBytes(p.source + u"\\" + c.name, Text("NEW")));
    // FILETIME counts units of 100 ns, so a millisecond is 10000 of them: -2500 ms becomes
    // -25000000. The negative product wraps when added to the unsigned value, which gives the
    // right earlier time.
    const uint64_t t = (uint64_t(utc.dwHighDateTime) << 32 | utc.dwLowDateTime) + int64_t(c.offsetMs) * 10000;
    const FILETIME ft{DWORD(t), DWORD(t >> 32)};
    HANDLE h = CreateFileW((p.source + u"\\" + c.name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Set after the content is written, because writing would move the time to the present.
    SetFileTime(h, &ft, &ft, &ft);
    CloseHandle(h);
    // "NEW" is 3 bytes and four of the five cases are chosen, so want ends at 12 and the estimate
    // must be 112.
    if (c.chosen) want += 3;
  }
  ULONGLONG size = 0;
  ASSERT_TRUE(e->GetBackupSize(p.source.c_str(), &size));
  EXPECT_EQ(size, 100u + want) << "the estimate follows the same rule";
  NextSecond();
  ASSERT_TRUE(e->Backup(p.source.c_str(), 0, 0, nullptr, nullptr, 3, 2, "", &err)) << err;
  auto stamps = PointStamps(e.get());
  std::u16string out = NewFolder();
  ASSERT_TRUE(Restore(p, stamps.at(1), out, &err, ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(vandu::WideToUtf8(c.name));
    // before.txt holds "NEW" in the source too, but its time is too old to be chosen, so the
    // second point still gives back "old".
    EXPECT_EQ(ReadFileBytes(out + u"\\" + c.name), Text(c.chosen ? "NEW" : "old"));
  }
}

// The project is bound to key item 7 as well as the password. With item 8 the right password is
// not enough, and the open fails with 202 rather than the 201 of a wrong password.
TEST(BackupRun, KeyItemProtection) {
  FakeKeyItem key(7), other(8);
  Project p = MakeProject("pw", 4, &key);
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\k.txt", Text("keyed")));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err, &key)) << err;
  EXPECT_FALSE(Open(p.file, "pw", &other, &err));
  EXPECT_EQ(err, 202u);
  Engine e = Open(p.file, "pw", &key);
  ASSERT_TRUE(e);
  std::u16string out = NewFolder();
  std::u16string s = vandu::GbkToWide(PointStamps(e.get()).at(0));
  // Restored through the open engine, because the Restore helper opens the project without a key
  // item.
  ASSERT_TRUE(e->RestorePoint(out.c_str(), s.c_str(), nullptr, nullptr, TRUE, &err, u"")) << err;
  EXPECT_EQ(ReadFileBytes(out + u"\\k.txt"), Text("keyed"));
}

TEST(BackupRun, UnreadableAndUnstorableFilesAreReported) {
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\ok.txt", Text("ok")));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\locked.txt", Text("locked")));
  // A name the archive cannot hold: 259 units are the limit of an entry.
  std::u16string deep = p.source + u"\\" + std::u16string(120, u'd');
  CreateDirectoryW(deep.c_str(), nullptr);
  // Even relative to the source this is 120 + 1 + 140 = 261 units, over the limit of 259.
  std::u16string longName = deep + u"\\" + std::u16string(140, u'n');
  // The host may refuse to create so long a path. The checks on it are then skipped.
  bool haveLong = WriteFileBytes(longName, Text("long"));
  // Held open without sharing: the run cannot read it.
  HANDLE hold = CreateFileW((p.source + u"\\locked.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  // Kept open instead of using RunBackup, whose engine is gone on return, because the failure list
  // is read from the engine that did the run.
  Engine e = Open(p.file, "pw");
  DWORD err = 0;
  // A file that cannot be stored does not fail the run: it answers TRUE and names the file in the
  // failure list.
  BOOL ok = e->Backup(p.source.c_str(), 0, 0, nullptr, nullptr, 3, 2, "", &err);
  CloseHandle(hold);
  ASSERT_TRUE(ok) << err;
  auto failed = FailurePaths(e.get());
  EXPECT_NE(std::find(failed.begin(), failed.end(), p.source + u"\\locked.txt"), failed.end());
  if (haveLong) {
    EXPECT_NE(std::find(failed.begin(), failed.end(), longName), failed.end());
  }
  std::string stamp = PointStamps(e.get()).at(0);
  IPointFileList* files = e->GetPointFileList(vandu::GbkToWide(stamp).c_str(), nullptr);
  ASSERT_TRUE(files);
  for (DWORD i = 0; i < files->GetCount(); ++i) {
    PointFileRecord r;
    files->GetAt(&r, i);
    // A skipped file must stay out of the point's list as well, since a restore would look for
    // content that no archive has.
    EXPECT_NE(std::u16string(r.name), u"locked.txt");
    EXPECT_EQ(std::u16string(r.name).find(u"nnnn"), std::u16string::npos);
  }
  e->ReleasePointFileList(files);
  std::u16string out = NewFolder();
  EXPECT_TRUE(Restore(p, stamp, out, &err)) << "every listed file restores, " << err;
  EXPECT_EQ(ReadFileBytes(out + u"\\ok.txt"), Text("ok"));
}

TEST(BackupRun, FilesAppearingDuringARunAreLeftForTheNext) {
  Project p = MakeProject();
  for (int i = 0; i < 8; ++i) {
    // Eight files of 524288 random bytes, 4 MiB in all, keep the run busy long enough for the
    // writer to add files meanwhile.
    ASSERT_TRUE(WriteFileBytes(p.source + u"\\big" + char16_t(u'0' + i) + u".bin", RandomBytes(1 << 19, i)));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::thread writer([&] {
    while (!stop) {
      std::u16string n = p.source + u"\\late" + vandu::Utf8ToWide(std::to_string(made)) + u".txt";
      // made goes up only after a successful write, so a name that failed is tried again and the
      // count matches the files made.
      if (WriteFileBytes(n, Text("late"))) ++made;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  DWORD err = 0;
  // The result is kept and asserted only after the join. A failed ASSERT here would leave the test
  // with the thread still joinable, and its destructor would end the program.
  BOOL ok = RunBackup(p, "pw", &err);
  stop = true;
  writer.join();
  ASSERT_TRUE(ok) << err;
  ASSERT_GT(made.load(), 0);
  NextSecond();
  // The writer has stopped, so this run sees a still source and must take every late file the
  // first one left out.
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << "every file the last point lists is in its archive, " << err;
  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 2u);
  std::u16string out = NewFolder();
  ASSERT_TRUE(Restore(p, stamps[1], out, &err)) << err;
  EXPECT_EQ(CompareTrees(ReadTree(p.source), ReadTree(out)), "");
}

TEST(BackupRun, TreeLargerThanOneStoreBatchIsStoredAndListedWhole) {
  // More files than the engine hands the archive at once, across folders.
  Project p = MakeProject();
  constexpr int kFiles = 4100;
  for (int d = 0; d < 3; ++d) CreateDirectoryW((p.source + u"\\d" + char16_t(u'0' + d)).c_str(), nullptr);
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    // Each file holds its own number, so content stored under the wrong name would show in the
    // comparison. File 7 is d1\f7 and holds "7".
    ASSERT_TRUE(
        WriteFileBytes(p.source + u"\\d" + char16_t(u'0' + i % 3) + u"\\f" + vandu::Utf8ToWide(n), Text(n.c_str())));
  }
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  Engine e = Open(p.file, "pw");
  ASSERT_TRUE(e);
  const std::string stamp = PointStamps(e.get()).at(0);
  IPointFileList* files = e->GetPointFileList(vandu::GbkToWide(stamp).c_str(), nullptr);
  ASSERT_TRUE(files);
  DWORD listed = 0;
  for (DWORD i = 0; i < files->GetCount(); ++i) {
    PointFileRecord r;
    files->GetAt(&r, i);
    if (std::u16string(r.stamp, 14) != u"00000000000000") ++listed;  // a file, not a folder
  }
  e->ReleasePointFileList(files);
  // The three folders are listed too, but their zero stamps keep them out of the count, so it must
  // be exactly 4100.
  EXPECT_EQ(listed, DWORD(kFiles));
  std::u16string out = NewFolder();
  ASSERT_TRUE(Restore(p, stamp, out, &err)) << err;
  EXPECT_EQ(CompareTrees(ReadTree(p.source), ReadTree(out)), "");
}
