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

#include "support.h"

using namespace bktest;

namespace {

constexpr char kGuid[] = "{0D2B6E4A-1C3F-4A5B-9E8D-7F6A5B4C3D2E}";

struct Project {
  std::u16string folder, file, source;
};

// A project named after its folder, over a new source folder.
Project MakeProject(const char* password = "pw", BYTE type = 3, IDataKeyProvider* key = nullptr) {
  Project p;
  p.source = NewFolder();
  p.folder = NewFolder() + u"\\Box";
  p.file = p.folder + u"\\Box.ibp";
  Engine e = NewEngine();
  DWORD err = 0;
  EXPECT_TRUE(e->CreateProject(p.folder.c_str(), "my box", kGuid, p.source.c_str(), password, key, type, &err))
      << err;
  return p;
}

BOOL RunBackup(const Project& p, const char* password = "pw", DWORD* error = nullptr, IDataKeyProvider* key = nullptr,
               const char* note = "") {
  Engine e = Open(p.file, password, key);
  if (!e) return FALSE;
  DWORD err = 0;
  BOOL ok = e->Backup(p.source.c_str(), 0, 0, nullptr, nullptr, 3, 2, note, &err);
  if (error) *error = err;
  return ok;
}

BOOL Restore(const Project& p, const std::string& stamp, const std::u16string& dest, DWORD* error = nullptr,
             const char* password = "pw") {
  Engine e = Open(p.file, password);
  if (!e) return FALSE;
  DWORD err = 0;
  std::u16string s = vandu::GbkToWide(stamp);
  BOOL ok = e->RestorePoint(dest.c_str(), s.c_str(), nullptr, nullptr, TRUE, &err, u"");
  if (error) *error = err;
  return ok;
}

std::vector<std::u16string> FailurePaths(IBC* e) {
  std::vector<std::u16string> out;
  IResultList* l = e->GetFailureList();
  if (!l) return out;
  for (DWORD i = 0; i < l->GetCount(); ++i) {
    FailureRecord r;
    l->GetAt(&r, i);
    out.push_back(r.path);
  }
  e->ReleaseFailureList(l);
  return out;
}

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

}  // namespace

TEST(BackupProject, CreateOpenAndHeader) {
  Project p = MakeProject();
  DWORD err = 0;
  Engine e = Open(p.file, "pw", nullptr, &err);
  ASSERT_TRUE(e) << err;
  BYTE type = 0;
  char guid[40] = {};
  ASSERT_TRUE(e->ReadProjectHeader(p.file.c_str(), &type, guid, sizeof guid));
  EXPECT_EQ(type, 3);
  EXPECT_STREQ(guid, kGuid);
  EXPECT_EQ(ReadFileBytes(p.folder + u"\\ProjectInfo.DB"), Text(kGuid));
  EXPECT_TRUE(PointStamps(e.get()).empty());
  EXPECT_FALSE(e->ReadProjectHeader(p.file.c_str(), nullptr, guid, sizeof guid));
  // A missing ProjectInfo.DB leaves the GUID empty.
  DeleteFileW((p.folder + u"\\ProjectInfo.DB").c_str());
  ASSERT_TRUE(e->ReadProjectHeader(p.file.c_str(), &type, guid, sizeof guid));
  EXPECT_STREQ(guid, "");

  // What open hands back.
  Engine f = NewEngine();
  char desc[64];
  WCHAR source[261];
  ASSERT_TRUE(f->OpenProject(p.file.c_str(), "pw", nullptr, &type, guid, sizeof guid, source, 261, desc, sizeof desc,
                             &err));
  EXPECT_STREQ(desc, "my box");
  EXPECT_STREQ(guid, kGuid);
  EXPECT_EQ(std::u16string(source), p.source);
  // Nothing is left in the temporary folder.
  WCHAR temp[MAX_PATH];
  std::string host = HostPath(std::u16string(temp, GetTempPathW(MAX_PATH, temp)));
  std::string listing;
  bktest::Run("ls -A '" + host + "' 2>/dev/null", &listing);
  EXPECT_EQ(listing, "");
}

TEST(BackupProject, CreateAndOpenErrors) {
  Project p = MakeProject();
  Engine e = NewEngine();
  DWORD err = 0;
  EXPECT_FALSE(e->CreateProject(p.folder.c_str(), "", kGuid, p.source.c_str(), "pw", nullptr, 3, &err));
  EXPECT_EQ(err, 11u) << "existing folder";
  std::u16string fresh = NewFolder() + u"\\K";
  EXPECT_FALSE(e->CreateProject(fresh.c_str(), "", kGuid, p.source.c_str(), "", nullptr, 2, &err));
  EXPECT_EQ(err, 113u) << "key protection without a key item";
  EXPECT_FALSE(Exists(fresh));
  EXPECT_FALSE(e->CreateProject(u"nobackslash", "", kGuid, p.source.c_str(), "", nullptr, 1, &err));
  EXPECT_EQ(err, 105u);

  struct Case {
    std::u16string file;
    const char* password;
    DWORD code;
  } cases[] = {
      {p.folder + u"\\Nope.ibp", "pw", 21},
      {p.file, "wrong", 201},  // the archive library's code
      {p.file, "pw345678901", 105},
      {u"Box.ibp", "pw", 105},
  };
  for (const Case& c : cases) {
    DWORD code = 0;
    EXPECT_FALSE(Open(c.file, c.password, nullptr, &code));
    EXPECT_EQ(code, c.code) << c.password;
  }
}

TEST(BackupProject, PasswordsOfTenAndMoreCharacters) {
  Project p = MakeProject("0123456789xyz");
  DWORD err = 0;
  EXPECT_TRUE(Open(p.file, "0123456789", nullptr, &err)) << err;
  EXPECT_FALSE(Open(p.file, "0123456789x", nullptr, &err));
  EXPECT_EQ(err, 105u);
}

TEST(BackupProject, ErrorTexts) {
  Engine e = NewEngine();
  EXPECT_EQ(Text(e.get(), 11), "工程已存在");
  EXPECT_EQ(Text(e.get(), 54), "增量备份失败");
  EXPECT_EQ(Text(e.get(), 111), "创建打包文件失败");
  for (DWORD code : {56u, 0u, 113u, 201u}) {
    EXPECT_EQ(Text(e.get(), code), "未知错误") << code;
  }
  char small[5];
  EXPECT_FALSE(e->GetErrorText(11, small, sizeof small));
  EXPECT_EQ(vandu::GbkToUtf8(small), "工程");
  char big[32];
  EXPECT_TRUE(e->GetErrorText(11, big, sizeof big));
}

TEST(BackupRun, FullIncrementalRestoreAndSizes) {
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\a.txt", Text("alpha")));
  CreateDirectoryW((p.source + u"\\docs").c_str(), nullptr);
  CreateDirectoryW((p.source + u"\\docs\\deep").c_str(), nullptr);
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\docs\\b.txt", Text("beta")));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\docs\\deep\\c.bin", RandomBytes(200000, 1)));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\gone.txt", Text("gone")));
  auto tree1 = ReadTree(p.source);
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err, nullptr, "first\r\nline")) << err;
  {
    Engine e = Open(p.file, "pw");
    // A second run within the same second, or with nothing changed.
    DWORD code = 0;
    BOOL again = e->Backup(p.source.c_str(), 0, 0, nullptr, nullptr, 3, 2, "", &code);
    if (!again) {
      EXPECT_EQ(code, 56u);
    }
    ULONGLONG size = 0;
    if (!again) {
      ASSERT_TRUE(e->GetBackupSize(p.source.c_str(), &size));
      EXPECT_EQ(size, 100u);
    }
    IPointList* pl = e->GetPointList(nullptr);
    ASSERT_TRUE(pl);
    BackupPoint bp;
    pl->GetAt(&bp, 0);
    EXPECT_STREQ(bp.note, "first\\nline");
    e->ReleasePointList(pl);
    IResultList* none = e->GetFailureList();
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->GetCount(), 0u);
    e->ReleaseFailureList(none);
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
  ASSERT_TRUE(MoveFileW((p.source + u"\\a.txt").c_str(), (p.source + u"\\docs\\a-moved.txt").c_str()));
  {
    Engine e = Open(p.file, "pw");
    ULONGLONG size = 0;
    ASSERT_TRUE(e->GetBackupSize(p.source.c_str(), &size));
    EXPECT_EQ(size, 100u + 12 + 3 + 5) << "edited, new and moved files";
  }
  auto tree2 = ReadTree(p.source);
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;

  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 2u);
  IPointFileList* files = e->GetPointFileList(vandu::GbkToWide(stamps[1]).c_str(), nullptr);
  ASSERT_TRUE(files);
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
  EXPECT_EQ(owner[u"docs\\"], "00000000000000");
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
  ASSERT_TRUE(e->GetExtractSize(s2.c_str(), u"docs\\deep\\", &xs));
  EXPECT_GT(rs, xs);
  EXPECT_GT(xs, 100u + 190000) << "random data stays near its size";
  EXPECT_GT(ds, 100u);
  EXPECT_LT(ds, 1000u) << "the second point holds only small files";

  // A named sub-folder and the project-and-time one.
  std::u16string dest = NewFolder();
  DWORD code = 0;
  ASSERT_TRUE(e->RestorePoint(dest.c_str(), vandu::GbkToWide(stamps[0]).c_str(), nullptr, nullptr, FALSE, &code, u""));
  std::string t = stamps[0];
  std::string sub = "Box_" + t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(8, 2) +
                    "_" + t.substr(10, 2) + "_" + t.substr(12, 2);
  EXPECT_TRUE(Exists(dest + u"\\" + vandu::GbkToWide(sub) + u"\\docs\\b.txt")) << sub;
  ASSERT_TRUE(e->RestorePoint(dest.c_str(), s2.c_str(), nullptr, nullptr, FALSE, &code, u"named"));
  EXPECT_EQ(ReadFileBytes(dest + u"\\named\\docs\\b.txt"), Text("beta, edited"));

  // Extraction of a folder and of a single file.
  std::u16string x = NewFolder();
  ASSERT_TRUE(e->ExtractFiles(s2.c_str(), u"docs\\", x.c_str(), nullptr, nullptr, &code)) << code;
  EXPECT_EQ(ReadFileBytes(x + u"\\docs\\deep\\c.bin"), RandomBytes(200000, 1)) << "from the first archive";
  EXPECT_EQ(ReadFileBytes(x + u"\\docs\\b.txt"), Text("beta, edited"));
  std::u16string y = NewFolder();
  ASSERT_TRUE(e->ExtractFiles(s2.c_str(), u"docs\\deep\\c.bin", y.c_str(), nullptr, nullptr, &code));
  EXPECT_EQ(ReadFileBytes(y + u"\\c.bin"), RandomBytes(200000, 1));

  struct Bad {
    const char16_t* stamp;
    const char16_t* name;
    DWORD code;
  } bad[] = {{u"19990101000000", u"docs\\", 103}, {s2.c_str(), u"nothing-here", 106}};
  for (const Bad& b : bad) {
    EXPECT_FALSE(e->ExtractFiles(b.stamp, b.name, y.c_str(), nullptr, nullptr, &code));
    EXPECT_EQ(code, b.code);
  }
  EXPECT_FALSE(e->RestorePoint(y.c_str(), u"19990101000000", nullptr, nullptr, TRUE, &code, u""));
  EXPECT_EQ(code, 103u);
}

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

TEST(BackupRun, TimesEqualToTheLastPointChooseOnlyNewFiles) {
  Project p = MakeProject("", 1);
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\old.txt", Text("old")));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "", &err)) << err;
  Engine e = Open(p.file, "");
  std::string stamp = PointStamps(e.get()).at(0);
  // Both files get times equal to the point's stamp, to the second.
  SYSTEMTIME st{};
  st.wYear = WORD(std::stoi(stamp.substr(0, 4)));
  st.wMonth = WORD(std::stoi(stamp.substr(4, 2)));
  st.wDay = WORD(std::stoi(stamp.substr(6, 2)));
  st.wHour = WORD(std::stoi(stamp.substr(8, 2)));
  st.wMinute = WORD(std::stoi(stamp.substr(10, 2)));
  st.wSecond = WORD(std::stoi(stamp.substr(12, 2)));
  st.wMilliseconds = 500;
  FILETIME local, utc;
  SystemTimeToFileTime(&st, &local);
  LocalFileTimeToFileTime(&local, &utc);
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\old.txt", Text("OLD")));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\fresh.txt", Text("fresh")));
  for (const char16_t* n : {u"\\old.txt", u"\\fresh.txt"}) {
    HANDLE h = CreateFileW((p.source + n).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetFileTime(h, &utc, &utc, &utc);
    CloseHandle(h);
  }
  ULONGLONG size = 0;
  ASSERT_TRUE(e->GetBackupSize(p.source.c_str(), &size));
  EXPECT_EQ(size, 100u + 5);
  NextSecond();
  ASSERT_TRUE(e->Backup(p.source.c_str(), 0, 0, nullptr, nullptr, 3, 2, "", &err)) << err;
  auto stamps = PointStamps(e.get());
  std::u16string out = NewFolder();
  ASSERT_TRUE(Restore(p, stamps.at(1), out, &err, ""));
  EXPECT_EQ(ReadFileBytes(out + u"\\old.txt"), Text("old")) << "not chosen: data of the first point";
  EXPECT_EQ(ReadFileBytes(out + u"\\fresh.txt"), Text("fresh"));
}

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
  std::u16string longName = deep + u"\\" + std::u16string(140, u'n');
  bool haveLong = WriteFileBytes(longName, Text("long"));
  // Held open without sharing: the run cannot read it.
  HANDLE hold = CreateFileW((p.source + u"\\locked.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  Engine e = Open(p.file, "pw");
  DWORD err = 0;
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
    EXPECT_NE(std::u16string(r.name), u"locked.txt");
    EXPECT_EQ(std::u16string(r.name).find(u"nnnn"), std::u16string::npos);
  }
  e->ReleasePointFileList(files);
  std::u16string out = NewFolder();
  EXPECT_TRUE(Restore(p, stamp, out, &err)) << "every listed file restores, " << err;
  EXPECT_EQ(ReadFileBytes(out + u"\\ok.txt"), Text("ok"));
}

TEST(PointDeletion, CarriesFilesAndKeepsLaterPointsRestorable) {
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\one.txt", Text("one")));
  CreateDirectoryW((p.source + u"\\d").c_str(), nullptr);
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\d\\two.txt", Text("two")));
  std::vector<std::map<std::u16string, FileState>> trees;
  DWORD err = 0;
  for (int i = 0; i < 3; ++i) {
    if (i) NextSecond();
    if (i == 1) {
      ASSERT_TRUE(WriteFileBytes(p.source + u"\\one.txt", Text("one, v2")));
    }
    if (i == 2) {
      ASSERT_TRUE(WriteFileBytes(p.source + u"\\three.txt", Text("three")));
    }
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
  EXPECT_FALSE(e->DeletePoint(u"19990101000000", nullptr, nullptr, &code));
  EXPECT_EQ(code, 103u);
  ASSERT_TRUE(e->DeletePoint(vandu::GbkToWide(stamps[0]).c_str(), nullptr, nullptr, &code)) << code;
  auto left = PointStamps(e.get());
  ASSERT_EQ(left, std::vector<std::string>(stamps.begin() + 1, stamps.end()));
  EXPECT_FALSE(Exists(p.folder + u"\\" + vandu::GbkToWide(stamps[0] + kGuid)));
  for (int i = 1; i < 3; ++i) {
    std::u16string out = NewFolder();
    ASSERT_TRUE(Restore(p, stamps[i], out, &err)) << err;
    EXPECT_EQ(CompareTrees(trees[i], ReadTree(out)), "") << "point " << i;
    IPointFileList* files = e->GetPointFileList(vandu::GbkToWide(stamps[i]).c_str(), nullptr);
    ASSERT_TRUE(files);
    for (DWORD k = 0; k < files->GetCount(); ++k) {
      PointFileRecord r;
      files->GetAt(&r, k);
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
  const std::string tempHost = HostPath(std::u16string(temp, GetTempPathW(MAX_PATH, temp)));
  int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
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
  ASSERT_TRUE(DeleteFileW((p.folder + u"\\" + vandu::GbkToWide(stamps[1] + kGuid) + u"\\snap.vkb").c_str()));
  IBrokenPointList* broken = e->GetBrokenPoints();
  ASSERT_TRUE(broken);
  ASSERT_EQ(broken->GetCount(), 3u);
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(broken->GetAt(i), i + 1);
  }
  e->ReleaseBrokenPoints(broken);
  DWORD code = 0;
  std::u16string out = NewFolder();
  EXPECT_FALSE(e->RestorePoint(out.c_str(), vandu::GbkToWide(stamps[1]).c_str(), nullptr, nullptr, TRUE, &code, u""));
  EXPECT_EQ(code, 102u);
}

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
    for (size_t i = 20; i < 100; ++i) bad[i] ^= 0x5A;
    ASSERT_TRUE(WriteFileBytes(snap, bad));
    EXPECT_FALSE(e->ChangePassword("old", "new", nullptr, 3, &code));
    EXPECT_NE(code, 0u);
    EXPECT_TRUE(Open(p.file, "old")) << "the project file keeps the old password";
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
  EXPECT_EQ(err, 201u);
  Engine e = Open(p.file, "new");
  ASSERT_TRUE(e);
  auto stamps = PointStamps(e.get());
  std::u16string out = NewFolder();
  ASSERT_TRUE(Restore(p, stamps[1], out, &err, "new")) << err;
  EXPECT_EQ(ReadFileBytes(out + u"\\f.txt"), Text("f"));
}

TEST(Faults, FullDiskMidRunListsNoPoint) {
  SmallDrive small('S', "512k");
  if (!small.ok()) {
    GTEST_SKIP() << "no tmpfs mount here";
  }
  const std::string& mountPoint = small.host();
  Project p;
  p.source = NewFolder();
  p.folder = u"S:\\Box";
  p.file = p.folder + u"\\Box.ibp";
  DWORD err = 0;
  ASSERT_TRUE(NewEngine()->CreateProject(p.folder.c_str(), "", kGuid, p.source.c_str(), "pw", nullptr, 3, &err));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\small.txt", Text("small")));
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  NextSecond();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\big.bin", RandomBytes(1 << 20, 5)));
  EXPECT_FALSE(RunBackup(p, "pw", &err));
  EXPECT_EQ(err, 54u);
  EXPECT_EQ(Text(NewEngine().get(), err), "增量备份失败");
  Engine e = Open(p.file, "pw");
  ASSERT_TRUE(e) << "the project still opens";
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 1u);
  IBrokenPointList* broken = e->GetBrokenPoints();
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->GetCount(), 0u);
  e->ReleaseBrokenPoints(broken);
  std::string listing;
  bktest::Run("ls '" + mountPoint + "/Box'", &listing);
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
  EXPECT_EQ(err, 51u);
  Engine e = Open(ro.file, "pw");
  ASSERT_TRUE(e);
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 1u);
  std::u16string s = vandu::GbkToWide(stamps[0]);
  EXPECT_FALSE(e->DeletePoint(s.c_str(), nullptr, nullptr, &err));
  EXPECT_EQ(PointStamps(e.get()).size(), 1u);
  std::u16string out = NewFolder();
  ASSERT_TRUE(e->RestorePoint(out.c_str(), s.c_str(), nullptr, nullptr, TRUE, &err, u"")) << err;
  EXPECT_EQ(ReadFileBytes(out + u"\\f.txt"), Text("f"));
  vandu::RemoveDrive('R');
}

TEST(Faults, DamagedArchive) {
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\f.txt", Text("f")));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  std::u16string set = p.folder + u"\\" + vandu::GbkToWide(stamps[0] + kGuid) + u"\\backup" +
                       vandu::GbkToWide(stamps[0]) + u".vkb";
  Bytes bytes = ReadFileBytes(set);
  for (size_t i = 20; i < 100; ++i) bytes[i] ^= 0x5A;
  ASSERT_TRUE(WriteFileBytes(set, bytes));
  std::u16string out = NewFolder();
  EXPECT_FALSE(Restore(p, stamps[0], out, &err));
  EXPECT_NE(err, 0u) << "the archive library's code";
  NextSecond();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\g.txt", Text("g")));
  EXPECT_FALSE(RunBackup(p, "pw", &err));
  EXPECT_EQ(err, 54u) << "the last snapshot names files its archive no longer gives";
  EXPECT_EQ(PointStamps(e.get()), stamps);
}

namespace {

// Removes one bookkeeping entry from a project file, as damage would.
void DropProjectEntry(const Project& p, const char16_t* entry, const char* password) {
  IMrvArchive* a = create_MrvArchive();
  ASSERT_TRUE(a->Open(p.file.c_str(), password, nullptr, nullptr));
  ASSERT_TRUE(a->DeleteEntry(entry, FALSE, 0));
  ASSERT_TRUE(a->Commit());
  a->Close();
  delete_MrvArchive(a);
}

}  // namespace

TEST(ErrorCodes, DamagedProjectFile) {
  struct Case {
    const char16_t* entry;
    DWORD openCode;  // 0: the project opens
  } cases[] = {{u"guid.txt", 23}, {u"backupsource.txt", 24}, {u"projectversion.txt", 26}, {u"filelist.txt", 0}};
  for (const Case& c : cases) {
    Project p = MakeProject();
    ASSERT_TRUE(WriteFileBytes(p.source + u"\\f.txt", Text("f")));
    DWORD err = 0;
    ASSERT_TRUE(RunBackup(p, "pw", &err));
    std::string stamp;
    {
      Engine e = Open(p.file, "pw");
      stamp = PointStamps(e.get()).at(0);
    }
    DropProjectEntry(p, c.entry, "pw");
    Engine e = Open(p.file, "pw", nullptr, &err);
    if (c.openCode) {
      EXPECT_FALSE(e);
      EXPECT_EQ(err, c.openCode);
      continue;
    }
    ASSERT_TRUE(e);
    // Without its point list every operation says so and changes nothing.
    std::u16string s = vandu::GbkToWide(stamp);
    std::u16string out = NewFolder();
    DWORD code = 0;
    EXPECT_FALSE(e->Backup(p.source.c_str(), 0, 0, nullptr, nullptr, 3, 2, "", &code));
    EXPECT_EQ(code, 101u);
    EXPECT_FALSE(e->RestorePoint(out.c_str(), s.c_str(), nullptr, nullptr, TRUE, &code, u""));
    EXPECT_EQ(code, 101u);
    code = 0;
    EXPECT_FALSE(e->ExtractFiles(s.c_str(), u"f.txt", out.c_str(), nullptr, nullptr, &code));
    EXPECT_EQ(code, 101u);
    code = 0;
    EXPECT_FALSE(e->DeletePoint(s.c_str(), nullptr, nullptr, &code));
    EXPECT_EQ(code, 101u);
    code = 0;
    EXPECT_FALSE(e->ChangePassword("pw", "new", nullptr, 3, &code));
    EXPECT_EQ(code, 101u);
    EXPECT_EQ(e->GetPointList(nullptr), nullptr);
    EXPECT_EQ(e->GetBrokenPoints(), nullptr);
    EXPECT_TRUE(Exists(p.folder + u"\\" + vandu::GbkToWide(stamp + kGuid) + u"\\snap.vkb")) << "nothing deleted";
  }
}

TEST(ErrorCodes, RunsAndRestores) {
  Project p = MakeProject();
  DWORD err = 0;
  Engine e = NewEngine();
  std::u16string orphan = NewFolder() + u"\\missing\\Box";
  EXPECT_FALSE(e->CreateProject(orphan.c_str(), "", kGuid, p.source.c_str(), "pw", nullptr, 3, &err));
  EXPECT_EQ(err, 12u);

  // A missing source and a cancelled run leave no point behind.
  Project gone = p;
  gone.source = p.source + u"\\not-there";
  EXPECT_FALSE(RunBackup(gone, "pw", &err));
  EXPECT_EQ(err, 53u);
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\a.txt", Text("a")));
  {
    Engine c = Open(p.file, "pw");
    volatile LONG cancel = 1;
    EXPECT_FALSE(c->Backup(p.source.c_str(), 0, 0, &cancel, nullptr, 3, 2, "", &err));
    EXPECT_EQ(err, 53u);
    EXPECT_TRUE(PointStamps(c.get()).empty());
  }
  std::string listing;
  bktest::Run("ls '" + HostPath(p.folder) + "'", &listing);
  EXPECT_EQ(listing, "Box.ibp\nBox.ibp.old\nProjectInfo.DB\n");

  // Two runs in one second: the second reports 56.
  bool met = false;
  for (int attempt = 0; attempt < 3 && !met; ++attempt) {
    NextSecond();
    Engine r = Open(p.file, "pw");
    ASSERT_TRUE(r->Backup(p.source.c_str(), 0, 0, nullptr, nullptr, 3, 2, "", &err)) << err;
    size_t before = PointStamps(r.get()).size();
    if (!r->Backup(p.source.c_str(), 0, 0, nullptr, nullptr, 3, 2, "", &err)) {
      EXPECT_EQ(err, 56u);
      EXPECT_EQ(PointStamps(r.get()).size(), before);
      met = true;
    }
  }
  EXPECT_TRUE(met);
  NextSecond();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\b.txt", Text("b")));
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;

  Engine r = Open(p.file, "pw");
  auto stamps = PointStamps(r.get());
  ASSERT_GE(stamps.size(), 2u);
  std::u16string last = vandu::GbkToWide(stamps.back());
  std::u16string nowhere = NewFolder() + u"\\missing";
  EXPECT_FALSE(r->RestorePoint(nowhere.c_str(), last.c_str(), nullptr, nullptr, FALSE, &err, u"sub"));
  EXPECT_EQ(err, 81u);
  EXPECT_FALSE(r->RestorePoint(nowhere.c_str(), last.c_str(), nullptr, nullptr, FALSE, &err,
                               std::u16string(300, u's').c_str()));
  EXPECT_EQ(err, 105u);

  // The first point's archive is gone: the later point cannot be restored.
  ASSERT_TRUE(DeleteFileW((p.folder + u"\\" + vandu::GbkToWide(stamps[0] + kGuid) + u"\\backup" +
                           vandu::GbkToWide(stamps[0]) + u".vkb")
                              .c_str()));
  std::u16string out = NewFolder();
  EXPECT_FALSE(r->RestorePoint(out.c_str(), last.c_str(), nullptr, nullptr, TRUE, &err, u""));
  EXPECT_EQ(err, 107u);
  EXPECT_EQ(Text(r.get(), err), "打开打包文件失败");
}

TEST(ErrorCodes, FullDestinationDiskStopsTheRestore) {
  Project p = MakeProject();
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\a.txt", Text("a")));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\big.bin", RandomBytes(600000, 3)));
  DWORD err = 0;
  ASSERT_TRUE(RunBackup(p, "pw", &err));
  SmallDrive small('T', "256k");
  if (!small.ok()) {
    GTEST_SKIP() << "no tmpfs mount here";
  }
  Engine e = Open(p.file, "pw");
  std::u16string s = vandu::GbkToWide(PointStamps(e.get()).at(0));
  EXPECT_FALSE(e->RestorePoint(u"T:\\", s.c_str(), nullptr, nullptr, TRUE, &err, u""));
  EXPECT_EQ(err, 204u);
  auto failed = FailurePaths(e.get());
  EXPECT_FALSE(failed.empty());
}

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
  ASSERT_TRUE(SetFileAttributesW(snap.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(e->ChangePassword("old", "new", nullptr, 3, &err));
  SetFileAttributesW(snap.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_FALSE(Open(p.file, "new"));
  ASSERT_TRUE(Open(p.file, "old")) << "the project file is back under the old password";
  std::u16string out = NewFolder();
  ASSERT_TRUE(Restore(p, stamps[1], out, &err, "old")) << "every archive opens with the old one, " << err;
  EXPECT_EQ(ReadFileBytes(out + u"\\f.txt"), Text("f"));
}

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

TEST(BackupRun, FilesAppearingDuringARunAreLeftForTheNext) {
  Project p = MakeProject();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(WriteFileBytes(p.source + u"\\big" + char16_t(u'0' + i) + u".bin", RandomBytes(1 << 19, i)));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::thread writer([&] {
    while (!stop) {
      std::u16string n = p.source + u"\\late" + vandu::Utf8ToWide(std::to_string(made)) + u".txt";
      if (WriteFileBytes(n, Text("late"))) ++made;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  DWORD err = 0;
  BOOL ok = RunBackup(p, "pw", &err);
  stop = true;
  writer.join();
  ASSERT_TRUE(ok) << err;
  ASSERT_GT(made.load(), 0);
  NextSecond();
  ASSERT_TRUE(RunBackup(p, "pw", &err)) << "every file the last point lists is in its archive, " << err;
  Engine e = Open(p.file, "pw");
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 2u);
  std::u16string out = NewFolder();
  ASSERT_TRUE(Restore(p, stamps[1], out, &err)) << err;
  EXPECT_EQ(CompareTrees(ReadTree(p.source), ReadTree(out)), "");
}
