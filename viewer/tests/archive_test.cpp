// The viewer's archive class: folders, adding and extracting trees, the
// replace questions, deletes, sizes, refused names and the self-extracting
// program's layout.
#include <gtest/gtest.h>

#include <win32/files.h>

#include <vector>

#include "vandu/testing/tree_fixture.h"
#include "ViewerArchive.h"

using namespace viewertest;

namespace {

// Runs the viewer's archive class against real files in new folders and checks both its entry list
// and what lands on the disk. Most tests fill an archive through Create, the add calls and Commit,
// then read the same path through another object, so the checks rest on the written file and not
// on the writer's memory. Replace questions go to Answers, which records them and gives the answer
// the test has set.
std::string NewDir() { return vandu::WideToGbk(mrvtest::NewFolder()); }

// The prompt keeps a pointer to this object, so an Answers must stay in place and outlive the
// archive that uses it. Changing yes later also changes the answers of a prompt already handed
// over.
struct Answers {
  std::vector<std::pair<ArchiveAsk, std::string>> asked;
  bool yes = false;
  CViewerArchive::Prompt Prompt() {
    return [this](ArchiveAsk a, const std::string& p) {
      asked.emplace_back(a, p);
      return yes;
    };
  }
};

// Gives full names, not leaves: for folder "A" an entry reads "A\BC". The order is the
// directory's, so whole lists can be compared.
std::vector<std::string> Names(const CViewerArchive& a, const std::string& folder) {
  std::vector<std::string> out;
  for (size_t i : a.Children(folder)) out.push_back(a.Entries()[i].name);
  return out;
}

TEST(ViewerArchive, FolderTreeRoundTripsInEveryModeAndBrowsesByFolders) {
  struct Mode {
    uint32_t compression, crypt;
  } modes[] = {{3, 2}, {1, 2}, {3, 1}, {1, 1}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(testing::Message() << "compression " << m.compression << " crypt " << m.crypt);
    std::string dir = NewDir();
    std::string tree = MakeTree(dir);
    std::string path = dir + "\\t.vk";
    uint64_t progress = 0;
    LONG cancel = 0;
    {
      // The writer has its own scope and is gone before the same path is opened for reading below.
      CViewerArchive a;
      DWORD err = 0;
      ASSERT_TRUE(a.Create(path.c_str(), m.compression, m.crypt, "pw12", &err)) << err;
      ASSERT_TRUE(a.AddFolder(tree.c_str(), &progress, &cancel));
      ASSERT_TRUE(a.Commit());
      int e = 0;
      // Progress counts source bytes, not stored ones, so it equals the disk size in the
      // compressing modes too.
      EXPECT_EQ(progress, CViewerArchive::GetDiskSize(tree.c_str(), nullptr, &e));
      EXPECT_EQ(e, 0);
    }
    CViewerArchive a;
    DWORD err = 0;
    ASSERT_TRUE(a.Open(path.c_str(), "pw12", &err)) << err;
    std::string top = Gbk("资料");
    EXPECT_EQ(Names(a, ""), std::vector<std::string>{top});
    EXPECT_EQ(a.ChangeFolder(top), top);
    // Each step starts from the folder the last one left: down two levels, up one, then from the
    // root again. The walk must end in top, because the sizes and extractions below use names
    // relative to it.
    EXPECT_EQ(a.ChangeFolder("deep\\a"), top + "\\deep\\a");
    EXPECT_EQ(a.ChangeFolder(".."), top + "\\deep");
    EXPECT_EQ(a.ChangeFolder("\\" + top), top);
    EXPECT_EQ(Names(a, top).size(), 4u);
    if (m.compression == 3) {
      EXPECT_LT(a.GetStoredSize("big.txt", nullptr), 30000u);
    }

    // A folder and a single file, each into its own destination.
    std::string out = NewDir();
    ASSERT_TRUE(a.Extract("..", (out + "\\all\\").c_str(), &progress, &cancel, false));  // the current folder itself
    EXPECT_EQ(Snapshot(Host(out + "\\all\\" + top)), Snapshot(Host(tree)));
    ASSERT_TRUE(a.Extract("deep", (out + "\\one").c_str(), &progress, &cancel, false));
    EXPECT_EQ(Snapshot(Host(out + "\\one\\deep")), Snapshot(Host(tree + "\\deep")));
    ASSERT_TRUE(a.Extract(Gbk("空文件.txt"), (out + "\\f").c_str(), &progress, &cancel, false));
    // An empty result alone would not prove that the empty file was written, so the read's success
    // is checked too.
    bool ok = false;
    EXPECT_TRUE(Get(out + "\\f\\" + Gbk("空文件.txt"), &ok).empty());
    EXPECT_TRUE(ok);
  }
}

TEST(ViewerArchive, WrongPasswordAndPlainArchives) {
  std::string dir = NewDir();
  std::string aes = dir + "\\a.vk", plain = dir + "\\p.vk";
  DWORD err = 0;
  {
    CViewerArchive a;
    ASSERT_TRUE(a.Create(aes.c_str(), 3, 2, "right", &err));
    CViewerArchive b;
    ASSERT_TRUE(b.Create(plain.c_str(), 3, 1, "", &err));
  }
  CViewerArchive a;
  EXPECT_FALSE(a.Open(aes.c_str(), "wrong", &err));
  EXPECT_EQ(err, 86u);
  EXPECT_FALSE(a.IsOpen());
  // An archive made with crypt mode 1 has no password to compare, so a password other than the one
  // given to Create still opens it.
  EXPECT_TRUE(a.Open(plain.c_str(), "anything", &err));
  EXPECT_FALSE(a.Create(plain.c_str(), 3, 1, "", &err));  // never overwrites
  EXPECT_EQ(err, 80u);
  // The plain archive was open in this object before the refused Create. The failure leaves the
  // object closed; it does not fall back to the earlier archive.
  EXPECT_FALSE(a.IsOpen());
  Put(dir + "\\junk.vk", mrvtest::RandomBytes(100, 1));
  EXPECT_FALSE(a.Open((dir + "\\junk.vk").c_str(), "", &err));
  EXPECT_EQ(err, 1629u);
}

TEST(ViewerArchive, ReplaceQuestionsKeepOneEntryAndCaseMakesTwo) {
  std::string dir = NewDir();
  Put(dir + "\\report.doc", mrvtest::RandomBytes(3000, 2));
  std::filesystem::create_directories(Host(dir + "\\up"));
  // The second spelling sits in its own folder, so the two source files stay apart even where disk
  // names ignore case. Both entries still meet in the archive's root, since AddFile takes only the
  // leaf of the source path.
  Put(dir + "\\up\\Report.doc", mrvtest::RandomBytes(10, 3));
  Put(dir + "\\other.txt", {'x'});
  Answers ans;
  CViewerArchive a;
  a.SetPrompt(ans.Prompt());
  DWORD err = 0;
  ASSERT_TRUE(a.Create((dir + "\\r.vk").c_str(), 3, 2, "p", &err));
  uint64_t progress = 0;
  ASSERT_TRUE(a.AddFile((dir + "\\report.doc").c_str(), &progress, nullptr));
  ASSERT_TRUE(a.AddFile((dir + "\\other.txt").c_str(), &progress, nullptr));
  ASSERT_TRUE(a.AddFile((dir + "\\up\\Report.doc").c_str(), &progress, nullptr));  // another name
  // A declined file still adds its 3000 bytes to the progress, so a total worked out beforehand is
  // reached even when the user says No.
  progress = 0;
  EXPECT_FALSE(a.AddFile((dir + "\\report.doc").c_str(), &progress, nullptr));  // No
  EXPECT_EQ(progress, 3000u);
  // Just one question so far: adding Report.doc beside report.doc raised none, because entry names
  // are compared with their case.
  ASSERT_EQ(ans.asked.size(), 1u);
  EXPECT_EQ(ans.asked[0], std::make_pair(ArchiveAsk::kReplaceEntry, std::string("report.doc")));
  EXPECT_EQ(Names(a, ""), (std::vector<std::string>{"report.doc", "other.txt", "Report.doc"}));
  ans.yes = true;
  ASSERT_TRUE(a.AddFile((dir + "\\report.doc").c_str(), &progress, nullptr));
  ASSERT_TRUE(a.Commit());
  // Replacing drops the old entry and appends the new one, so report.doc moves from the first
  // place to the last.
  EXPECT_EQ(Names(a, ""), (std::vector<std::string>{"other.txt", "Report.doc", "report.doc"}));

  // Extracting over an existing file asks too; No leaves the file alone.
  std::string out = NewDir();
  Put(out + "\\report.doc", {'o', 'l', 'd'});
  ans.yes = false;
  EXPECT_FALSE(a.Extract("report.doc", out.c_str(), nullptr, nullptr, false));
  // For a file on the disk the question carries the full output path; for an entry it carried the
  // name inside the archive.
  EXPECT_EQ(ans.asked.back(), std::make_pair(ArchiveAsk::kReplaceFile, out + "\\report.doc"));
  EXPECT_EQ(Get(out + "\\report.doc"), (mrvtest::Bytes{'o', 'l', 'd'}));
  ans.yes = true;
  EXPECT_TRUE(a.Extract("report.doc", out.c_str(), nullptr, nullptr, false));
  EXPECT_EQ(Get(out + "\\report.doc"), Get(dir + "\\report.doc"));
}

TEST(ViewerArchive, DeleteRemovesAFolderWithItsContentOnlyAndGrowsTheFileOnce) {
  std::string dir = NewDir();
  Put(dir + "\\c.txt", mrvtest::RandomBytes(500, 4));
  CViewerArchive a;
  DWORD err = 0;
  std::string path = dir + "\\d.vk";
  ASSERT_TRUE(a.Create(path.c_str(), 1, 2, "p", &err));
  std::string A = "A";
  ASSERT_TRUE(a.NewFolder("A"));
  ASSERT_TRUE(a.NewFolder("B", &A));
  // "A\BC" begins with the same characters as "A\B". Deleting B must therefore match whole levels;
  // a bare prefix test would take BC along.
  ASSERT_TRUE(a.NewFolder("BC", &A));
  EXPECT_FALSE(a.NewFolder("BC", &A));  // exists
  std::string AB = "A\\B";
  ASSERT_TRUE(a.AddFile((dir + "\\c.txt").c_str(), nullptr, nullptr, &AB));
  ASSERT_TRUE(a.Commit());
  uint64_t before = 0, after = 0;
  ASSERT_TRUE(a.GetArchiveSize(&before));
  a.ChangeFolder("A");
  // A folder's stored size is the sum of what lies below it. Here that is the one 500-byte file,
  // which compression 1 keeps at its length.
  EXPECT_EQ(a.GetStoredSize("B", nullptr), 500u);
  // The current folder is A, so ".." would name the folder being shown; deleting it is refused.
  EXPECT_FALSE(a.DeleteEntry("..", false));
  // No Commit follows, yet b below reads the new state from the disk: a delete writes the
  // directory itself. Of four entries, A and A\BC remain.
  ASSERT_TRUE(a.DeleteEntry("B", false));
  ASSERT_TRUE(a.GetArchiveSize(&after));
  {
    CViewerArchive b;
    ASSERT_TRUE(b.Open(path.c_str(), "p", &err));
    EXPECT_EQ(Names(b, "A"), std::vector<std::string>{"A\\BC"});
    EXPECT_EQ(b.Entries().size(), 2u);
  }
  // The new directory is written beside the one the header names, never
  // over it: the file grows by a directory once; the next, smaller one fits
  // in front of the old one.
  EXPECT_GT(after, before);
  ASSERT_TRUE(a.DeleteEntry("BC", false));
  uint64_t again = 0;
  ASSERT_TRUE(a.GetArchiveSize(&again));
  EXPECT_EQ(again, after);
  CViewerArchive b;
  ASSERT_TRUE(b.Open(path.c_str(), "p", &err));
  EXPECT_EQ(b.Entries().size(), 1u);
}

TEST(ViewerArchive, DiskSizesReportLongPathsAndCancel) {
  std::string dir = NewDir();
  std::string tree = MakeTree(dir);
  int e = 0;
  // The tree's three other files hold 3, 70000 and 0 bytes. Taking 70003 off the sum leaves
  // big.txt alone, which is what a path to a single file must give.
  uint64_t sum = 3 + 70000 + 0 + Get(tree + "\\big.txt").size();
  EXPECT_EQ(CViewerArchive::GetDiskSize(tree.c_str(), nullptr, &e), sum);
  EXPECT_EQ(CViewerArchive::GetDiskSize((tree + "\\big.txt").c_str(), nullptr, &e), sum - 70003);
  // A flag set before the call stops the count at once, with size 0 and error 2.
  LONG cancel = 1;
  EXPECT_EQ(CViewerArchive::GetDiskSize(tree.c_str(), &cancel, &e), 0u);
  EXPECT_EQ(e, 2);
  EXPECT_EQ(CViewerArchive::GetDiskSize((dir + "\\" + std::string(260, 'x')).c_str(), nullptr, &e), 0u);
}

// Archives whose names would leave the destination are refused as damaged.
TEST(ViewerArchive, NamesWithParentLevelsOrDrivesAreRefused) {
  // The third name goes down one level and up two, so it ends above the destination. "a\\b" holds
  // an empty level, and "D:evil" names a drive without any backslash.
  const char* bad[] = {"..\\evil.txt", "C:\\evil.txt", "a\\..\\..\\evil.txt", "\\evil.txt", "a\\\\b", "D:evil"};
  std::string dir = NewDir();
  Put(dir + "\\src.txt", {'e'});
  int n = 0;
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    std::string path = dir + "\\bad" + std::to_string(++n) + ".vk";
    {
      // The library's writer is used directly because it stores the name it is given, whereas the
      // viewer's own AddFile builds names from the source's leaf.
      mrv::SingleArchive w;
      DWORD err = 0;
      ASSERT_TRUE(w.Create(path.c_str(), 3, 2, "p", &err));
      ASSERT_TRUE(w.AddFile((dir + "\\src.txt").c_str(), name, nullptr, nullptr, &err));
      ASSERT_TRUE(w.Commit());
    }
    CViewerArchive a;
    DWORD err = 0;
    EXPECT_FALSE(a.Open(path.c_str(), "p", &err));
    EXPECT_NE(err, 0u);
    EXPECT_FALSE(a.IsOpen());
  }
}

TEST(ViewerArchive, SelfExtractingProgramIsStubArchiveAndTrailer) {
  std::string dir = NewDir();
  std::string tree = MakeTree(dir);
  mrvtest::Bytes stub = mrvtest::RandomBytes(5000, 9);
  Put(dir + "\\UnpackstubHeader", stub);
  std::string path = dir + "\\data.vk", exe = dir + "\\data.exe";
  CViewerArchive a;
  DWORD err = 0;
  ASSERT_TRUE(a.Create(path.c_str(), 3, 2, "p", &err));
  ASSERT_TRUE(a.AddFolder(tree.c_str(), nullptr, nullptr));
  ASSERT_TRUE(a.Commit());
  uint64_t cur = 0, total = 1;
  // The output path is the open archive itself; it must be refused before anything is written
  // there.
  EXPECT_FALSE(a.AppendArchiveToStub((dir + "\\UnpackstubHeader").c_str(), path.c_str(), &cur, &total, nullptr));
  EXPECT_EQ(Get(path).size() > 40, true);  // the archive was not overwritten
  LONG cancel = 1;
  cur = 0, total = 1;
  EXPECT_FALSE(a.AppendArchiveToStub((dir + "\\UnpackstubHeader").c_str(), exe.c_str(), &cur, &total, &cancel));
  EXPECT_FALSE(mrvtest::Exists(Wide(exe)));
  EXPECT_FALSE(a.AppendArchiveToStub((dir + "\\missing").c_str(), exe.c_str(), &cur, &total, nullptr));
  EXPECT_FALSE(mrvtest::Exists(Wide(exe)));
  cur = 0, total = 1;
  ASSERT_TRUE(a.AppendArchiveToStub((dir + "\\UnpackstubHeader").c_str(), exe.c_str(), &cur, &total, nullptr));
  mrvtest::Bytes out = Get(exe), vk = Get(path);
  ASSERT_EQ(out.size(), stub.size() + vk.size() + 4);
  EXPECT_EQ(cur, stub.size() + vk.size());
  // The sizes are added to the caller's starting 1, so total stays one ahead of the copied bytes.
  // With an archive of n bytes, cur ends at 5000 + n and total at 5001 + n; the four trailer bytes
  // are not counted.
  EXPECT_EQ(total, cur + 1);
  EXPECT_TRUE(std::equal(stub.begin(), stub.end(), out.begin()));
  EXPECT_TRUE(std::equal(vk.begin(), vk.end(), out.begin() + stub.size()));
  uint32_t trailer =
      out[out.size() - 4] | out[out.size() - 3] << 8 | out[out.size() - 2] << 16 | out[out.size() - 1] << 24;
  // The stub's length, 5000, is also the offset at which the archive begins in the program.
  EXPECT_EQ(trailer, stub.size());

  // An archive opened from the program is listed but never changed.
  CViewerArchive s;
  ASSERT_TRUE(s.Open(exe.c_str(), "p", &err)) << err;
  EXPECT_TRUE(s.ReadOnly());
  EXPECT_EQ(s.Entries().size(), a.Entries().size());
  EXPECT_FALSE(s.NewFolder("x"));
  cur = 0, total = 1;
  // A read-only archive cannot be the source of another program either, and the refusal leaves no
  // output file.
  EXPECT_FALSE(s.AppendArchiveToStub((dir + "\\UnpackstubHeader").c_str(), (dir + "\\again.exe").c_str(), &cur, &total,
                                     nullptr));
  EXPECT_FALSE(mrvtest::Exists(Wide(dir + "\\again.exe")));
  std::string out2 = NewDir();
  ASSERT_TRUE(s.Extract(Gbk("资料"), out2.c_str(), nullptr, nullptr, false));
  EXPECT_EQ(Snapshot(Host(out2 + "\\" + Gbk("资料"))), Snapshot(Host(tree)));
}

}  // namespace
