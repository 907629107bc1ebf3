// Backup engine: projects, their headers, error texts and error codes.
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
  ASSERT_TRUE(
      f->OpenProject(p.file.c_str(), "pw", nullptr, &type, guid, sizeof guid, source, 261, desc, sizeof desc, &err));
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
  NextSecond();  // a.txt stays with the first point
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
  for (int attempt = 0; attempt < 8 && !met; ++attempt) {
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
  EXPECT_FALSE(
      r->RestorePoint(nowhere.c_str(), last.c_str(), nullptr, nullptr, FALSE, &err, std::u16string(300, u's').c_str()));
  EXPECT_EQ(err, 105u);

  // The first point's archive is gone: the later point cannot be restored.
  ASSERT_TRUE(DeleteFileW(
      (p.folder + u"\\" + vandu::GbkToWide(stamps[0] + kGuid) + u"\\backup" + vandu::GbkToWide(stamps[0]) + u".vkb")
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
