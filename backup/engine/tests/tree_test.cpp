// A box-like tree through three points: every point restores to the tree as
// it was, as checked by diff and by attributes and times.
#include <gtest/gtest.h>

#include <win32/codepage.h>
#include <win32/files.h>

#include "support.h"

using namespace bktest;

namespace {

constexpr char kGuid[] = "{6B1E0C8F-2A3D-4E5F-8091-A2B3C4D5E6F7}";

std::u16string U(const std::string& utf8) { return vandu::Utf8ToWide(utf8); }

void MakeBoxTree(const std::u16string& root) {
  ASSERT_TRUE(WriteFileBytes(root + u"\\empty.txt", {}));
  for (int k = 1; k <= 4; ++k)
    ASSERT_TRUE(WriteFileBytes(root + u"\\block" + char16_t(u'0' + k) + u".bin", RandomBytes(4096 * k, k)));
  ASSERT_TRUE(WriteFileBytes(root + u"\\readonly.txt", {'r', 'o'}));
  SetFileAttributesW((root + u"\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(WriteFileBytes(root + u"\\hidden.txt", {'h'}));
  SetFileAttributesW((root + u"\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  std::u16string cn = root + U("\\中文文件夹");
  CreateDirectoryW(cn.c_str(), nullptr);
  ASSERT_TRUE(WriteFileBytes(cn + U("\\报告 2009.txt"), RandomBytes(3000, 9)));
  ASSERT_TRUE(WriteFileBytes(cn + U("\\照片.jpg"), RandomBytes(70000, 10)));
  std::u16string deep = root;
  for (int i = 0; i < 14; ++i) {
    deep += u"\\level" + std::u16string(1, char16_t(u'a' + i)) + u"_folder";
    CreateDirectoryW(deep.c_str(), nullptr);
  }
  ASSERT_TRUE(WriteFileBytes(deep + u"\\bottom.txt", {'b'}));
  CreateDirectoryW((root + u"\\emptydir").c_str(), nullptr);
  CreateDirectoryW((root + u"\\System Volume Information").c_str(), nullptr);
  ASSERT_TRUE(WriteFileBytes(root + u"\\System Volume Information\\tracking.log", {'x'}));
}

std::map<std::u16string, FileState> WithoutSvi(std::map<std::u16string, FileState> t) {
  for (auto it = t.begin(); it != t.end();)
    it = it->first.rfind(u"System Volume Information", 0) == 0 ? t.erase(it) : std::next(it);
  return t;
}

void ExpectRestores(IBC* e, const std::string& stamp, const std::u16string& source,
                    const std::map<std::u16string, FileState>& want, const std::string& label) {
  std::u16string out = NewFolder();
  DWORD err = 0;
  ASSERT_TRUE(e->RestorePoint(out.c_str(), vandu::GbkToWide(stamp).c_str(), nullptr, nullptr, TRUE, &err, u""))
      << label << " " << err;
  EXPECT_EQ(CompareTrees(want, ReadTree(out)), "") << label;
  (void)source;
}

}  // namespace

TEST(BoxTree, ThreePointsRestoreDeleteBreakAndRepassword) {
  std::u16string source = NewFolder();
  MakeBoxTree(source);
  std::u16string folder = NewFolder() + u"\\Safe";
  std::u16string file = folder + u"\\Safe.ibp";
  DWORD err = 0;
  ASSERT_TRUE(NewEngine()->CreateProject(folder.c_str(), "box", kGuid, source.c_str(), "secret", nullptr, 3, &err));

  std::vector<std::map<std::u16string, FileState>> trees;
  std::vector<std::string> hostCopies;
  auto point = [&] {
    trees.push_back(WithoutSvi(ReadTree(source)));
    std::string copy = "/tmp/bktree-" + std::to_string(getpid()) + "-" + std::to_string(trees.size());
    bktest::Run("rm -rf '" + copy + "' && cp -a '" + HostPath(source) + "' '" + copy + "' && rm -rf '" + copy +
                "/System Volume Information'");
    hostCopies.push_back(copy);
    Engine e = Open(file, "secret");
    ASSERT_TRUE(e);
    DWORD code = 0;
    ULONGLONG progress = 0;
    ASSERT_TRUE(e->Backup(source.c_str(), 0, 0, nullptr, &progress, 3, 2, "", &code)) << code;
    EXPECT_GE(progress, 100u);
    IResultList* f = e->GetFailureList();
    EXPECT_EQ(f->GetCount(), 0u);
    e->ReleaseFailureList(f);
    NextSecond();
  };
  point();
  // Edited, added, deleted and renamed files, then a second round.
  ASSERT_TRUE(WriteFileBytes(source + u"\\block2.bin", RandomBytes(4096 * 2, 99)));
  ASSERT_TRUE(WriteFileBytes(source + U("\\中文文件夹\\新文件.txt"), RandomBytes(500, 11)));
  ASSERT_TRUE(DeleteFileW((source + u"\\block3.bin").c_str()));
  ASSERT_TRUE(MoveFileW((source + U("\\中文文件夹\\照片.jpg")).c_str(), (source + U("\\照片-改名.jpg")).c_str()));
  point();
  ASSERT_TRUE(WriteFileBytes(source + u"\\empty.txt", {'n', 'o', 'w'}));
  ASSERT_TRUE(DeleteFileW((source + U("\\中文文件夹\\新文件.txt")).c_str()));
  ASSERT_TRUE(WriteFileBytes(source + u"\\emptydir\\later.bin", RandomBytes(8192, 12)));
  point();

  Engine e = Open(file, "secret");
  ASSERT_TRUE(e);
  auto stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ExpectRestores(e.get(), stamps[i], source, trees[i], "point " + std::to_string(i));
    std::u16string out = NewFolder();
    ASSERT_TRUE(e->RestorePoint(out.c_str(), vandu::GbkToWide(stamps[i]).c_str(), nullptr, nullptr, TRUE, &err, u""));
    std::string diff;
    EXPECT_EQ(bktest::Run("diff -r '" + hostCopies[i] + "' '" + HostPath(out) + "' 2>&1", &diff), 0) << diff;
  }

  // Deleting the first point keeps the others as they were.
  ASSERT_TRUE(e->DeletePoint(vandu::GbkToWide(stamps[0]).c_str(), nullptr, nullptr, &err)) << err;
  ASSERT_EQ(PointStamps(e.get()), std::vector<std::string>(stamps.begin() + 1, stamps.end()));
  for (size_t i = 1; i < 3; ++i)
    ExpectRestores(e.get(), stamps[i], source, trees[i], "after delete " + std::to_string(i));

  // Changing the password: the old one no longer opens, the new one restores.
  ASSERT_TRUE(e->ChangePassword("secret", "fresh", nullptr, 3, &err)) << err;
  e.reset();
  EXPECT_FALSE(Open(file, "secret", nullptr, &err));
  EXPECT_EQ(err, 201u);
  e = Open(file, "fresh");
  ASSERT_TRUE(e);
  ExpectRestores(e.get(), stamps[2], source, trees[2], "new password");

  // A lost snapshot breaks its point and every later one.
  ASSERT_TRUE(DeleteFileW((folder + u"\\" + vandu::GbkToWide(stamps[1] + kGuid) + u"\\snap.vkb").c_str()));
  IBrokenPointList* broken = e->GetBrokenPoints();
  ASSERT_TRUE(broken);
  ASSERT_EQ(broken->GetCount(), 2u);
  EXPECT_EQ(broken->GetAt(0), 0u);
  EXPECT_EQ(broken->GetAt(1), 1u);
  e->ReleaseBrokenPoints(broken);
  for (auto& c : hostCopies) bktest::Run("rm -rf '" + c + "'");
}
