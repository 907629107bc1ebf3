// The viewer's jobs: the drive's size limit, adding with missing sources,
// extracting a folder and the self-extracting writer's outcomes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <win32/files.h>

#include "MrvArchiveWin.h"
#include "vandu/testing/tree_fixture.h"
#include "ViewerJobs.h"

using namespace viewertest;

namespace {

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::MessageBoxHook() = [this](HWND, const std::string& text, const std::string&, UINT) {
      boxes.push_back(text);
      return IDOK;
    };
    dir = vandu::WideToGbk(mrvtest::NewFolder());
  }
  void TearDown() override { vandu::MessageBoxHook() = nullptr; }
  static std::string Utf8(UINT id) { return vandu::GbkToUtf8(Text(id).Std()); }
  std::vector<std::string> boxes;
  std::string dir;
};

TEST_F(JobsTest, SizeLimitFollowsTheDrivesFileSystem) {
  vandu::DriveInfo fat;
  fat.letter = 'F';
  fat.hostRoot = Host(dir);
  fat.fsName = "FAT32";
  ASSERT_TRUE(vandu::AddDrive(fat));
  EXPECT_EQ(GetMaxArchiveSize("F:\\a.vk"), 0xFFFFFFFFull);
  EXPECT_EQ(GetMaxArchiveSize("C:\\a.vk"), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(GetMaxArchiveSize("\\\\server\\share\\a.vk"), 0u);
  EXPECT_EQ(GetMaxArchiveSize("Q:\\a.vk"), 0u);

  CViewerArchive a;
  DWORD err = 0;
  ASSERT_TRUE(a.Create("F:\\big.vk", 3, 2, "p", &err)) << err;
  uint64_t size = 0;
  ASSERT_TRUE(a.GetArchiveSize(&size));
  EXPECT_EQ(CheckSizeLimit(a, 1000), SizeLimit::kAllowed);
  EXPECT_EQ(CheckSizeLimit(a, 0xFFFFFFFFull - size), SizeLimit::kTooLarge);
  // A 5 GB source (sparse) is refused before anything is written.
  Put("F:\\huge.bin", {});
  std::filesystem::resize_file(Host(dir) + "/huge.bin", 5ull << 30);
  OperationBlock op;
  op.Reset(Text(IDS_SIZING));
  EXPECT_FALSE(AddSourcesJob(a, op, {"F:\\huge.bin"}, "", true, true));
  EXPECT_EQ(boxes, std::vector<std::string>{Utf8(IDS_TOO_LARGE)});
  EXPECT_TRUE(a.Entries().empty());
  uint64_t after = 0;
  ASSERT_TRUE(a.GetArchiveSize(&after));
  EXPECT_EQ(after, size);
  a.Close();
  vandu::RemoveDrive('F');
}

TEST_F(JobsTest, AddingReportsMissingSourcesAndExtractingTakesTheCurrentFolder) {
  std::string tree = MakeTree(dir);
  CViewerArchive a;
  DWORD err = 0;
  ASSERT_TRUE(a.Create((dir + "\\j.vk").c_str(), 3, 2, "p", &err));
  OperationBlock op;
  op.Reset(Text(IDS_SIZING));
  std::string missing = dir + "\\gone.txt";
  ASSERT_TRUE(AddSourcesJob(a, op, {tree, missing}, "", true, true));
  EXPECT_EQ(op.Status(), Text(IDS_COMPRESSED));
  EXPECT_EQ(op.current, op.total);
  EXPECT_EQ(boxes, std::vector<std::string>{vandu::GbkToUtf8(missing) + Utf8(IDS_MISSING_OR_LONG)});

  a.ChangeFolder(Gbk("资料"));
  op.Reset(Text(IDS_SIZING));
  op.path = dir + "\\out";
  ExtractEntriesJob(a, op, {".."});
  EXPECT_EQ(op.Status(), Text(IDS_EXTRACTED));
  EXPECT_TRUE(Snapshot(Host(op.path + "\\" + Gbk("资料"))) == Snapshot(Host(tree)));

  op.Reset(Text(IDS_SFX_BUILDING));
  SfxBuildJob(a, op, dir + "\\no-stub", dir + "\\j.exe");
  EXPECT_EQ(op.Status(), Text(IDS_CREATE_ERROR));
  Put(dir + "\\stub", mrvtest::RandomBytes(100, 1));
  op.Reset(Text(IDS_SFX_BUILDING));
  op.cancel = 1;
  SfxBuildJob(a, op, dir + "\\stub", dir + "\\j.exe");
  EXPECT_EQ(op.Status(), Text(IDS_CANCELLED));
  EXPECT_FALSE(mrvtest::Exists(Wide(dir + "\\j.exe")));
  op.Reset(Text(IDS_SFX_BUILDING));
  SfxBuildJob(a, op, dir + "\\stub", dir + "\\j.exe");
  EXPECT_EQ(op.Status(), Text(IDS_SFX_DONE));
}

// The keep-or-remove choice may remove only what the archive holds whole:
// a replacement declined, an item skipped inside a folder or a missing path
// leave their sources out of it.
TEST_F(JobsTest, OnlySourcesStoredWholeAreOfferedForRemoval) {
  std::string tree = MakeTree(dir);
  for (const char* sub : {"/a", "/b", "/crowded"}) std::filesystem::create_directories(Host(dir) + sub);
  ASSERT_TRUE(Put(dir + "\\a\\same.txt", mrvtest::RandomBytes(50, 1)));
  ASSERT_TRUE(Put(dir + "\\b\\same.txt", mrvtest::RandomBytes(60, 2)));
  std::string crowded = dir + "\\crowded";
  ASSERT_TRUE(Put(crowded + "\\ok.txt", mrvtest::RandomBytes(10, 3)));
  // A name that makes its path too long to be added.
  std::ofstream(Host(crowded) + "/" + std::string(250, 'n')) << "left out";
  CViewerArchive a;  // no prompt: a replacement is declined
  DWORD err = 0;
  ASSERT_TRUE(a.Create((dir + "\\s.vk").c_str(), 3, 2, "p", &err));
  OperationBlock op;
  op.Reset(Text(IDS_SIZING));
  std::vector<std::string> stored{"stale"};
  const std::string first = dir + "\\a\\same.txt", second = dir + "\\b\\same.txt", gone = dir + "\\gone.txt";
  ASSERT_TRUE(AddSourcesJob(a, op, {tree, first, second, crowded, gone}, "", true, true, &stored));
  EXPECT_EQ(stored, (std::vector<std::string>{tree, first}));
  // The second same.txt stayed out: the entry is the first one's.
  int index = -1;
  for (size_t i = 0; i < a.Entries().size(); ++i)
    if (a.Entries()[i].name == "same.txt") index = static_cast<int>(i);
  ASSERT_GE(index, 0);
  EXPECT_EQ(a.Entries()[size_t(index)].originalSize, 50u);

  // Replaced with Yes: the first same.txt is no longer in the archive.
  CViewerArchive r;
  r.SetPrompt([](ArchiveAsk, const std::string&) { return true; });
  ASSERT_TRUE(r.Create((dir + "\\r.vk").c_str(), 3, 2, "p", &err));
  op.Reset(Text(IDS_SIZING));
  ASSERT_TRUE(AddSourcesJob(r, op, {first, second}, "", true, true, &stored));
  EXPECT_EQ(stored, std::vector<std::string>{second});
}

}  // namespace
