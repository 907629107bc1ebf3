// Extraction from a self-extracting program: the whole tree, the result
// codes, and damaged programs that must write nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "SelfExtract.h"
#include "vandu/testing/tree_fixture.h"
#include "ViewerArchive.h"

using namespace viewertest;

namespace {

// Builds self-extracting programs by hand and runs ExtractAllFromSelf on them, checking the
// result, the code and the files on disk. MakeProgram packs a fixture tree into an archive and
// joins a stub, the archive and a trailer into one file; the tests extract it as it is or after
// damaging its bytes. Destinations follow the program's name without ".exe", as in the program
// itself, so each program in a folder needs its own name. Paths are byte strings in GBK, converted
// where the fixture's helpers want another form.
std::string NewDir() { return vandu::WideToGbk(mrvtest::NewFolder()); }

// <dir>\<name>.exe made of a fake stub, an archive of the fixture tree and the trailer.
std::string MakeProgram(const std::string& dir, const std::string& name, const char* password,
                        const std::vector<std::string>& extraNames = {}) {
  // The prefix keeps the source tree apart from <dir>\<name>, the folder the program extracts
  // into.
  std::string tree = MakeTree(dir + "\\src_" + name);
  Put(dir + "\\stub", mrvtest::RandomBytes(3000, 5));
  std::string vk = dir + "\\" + name + ".vk", exe = dir + "\\" + name + ".exe";
  {
    // The block ends the viewer's hold on the archive before the file is opened again or read
    // below.
    CViewerArchive a;
    DWORD err = 0;
    EXPECT_TRUE(a.Create(vk.c_str(), 3, 2, password, &err));
    EXPECT_TRUE(a.AddFolder(tree.c_str(), nullptr, nullptr));
    std::string folder = Gbk("资料");
    // An empty folder that exists in the archive alone, to show that folders without files are
    // extracted too.
    EXPECT_TRUE(a.NewFolder("only", &folder));
    EXPECT_TRUE(a.Commit());
  }
  if (!extraNames.empty()) {
    mrv::SingleArchive w;
    DWORD err = 0;
    EXPECT_TRUE(w.Open(vk.c_str(), password, &err)) << err;
    // The names go in as given, with the contents of an ordinary file, so the name is the one
    // thing wrong with such an entry.
    for (const auto& n : extraNames)
      EXPECT_TRUE(w.AddFile((tree + "\\big.txt").c_str(), n, nullptr, nullptr, &err)) << err;
    EXPECT_TRUE(w.Commit());
  }
  // Put together by hand: the viewer refuses to open an archive with bad names.
  mrvtest::Bytes stub = Get(dir + "\\stub"), program = stub, archive = Get(vk);
  program.insert(program.end(), archive.begin(), archive.end());
  // The trailer is the stub's size in four bytes, lowest first, and so the offset at which the
  // archive begins: 3000 is 0x0BB8, stored as B8 0B 00 00.
  for (int i = 0; i < 4; ++i) program.push_back(uint8_t(stub.size() >> (8 * i)));
  Put(exe, program);
  return exe;
}

TEST(SelfExtract, ExtractsTheWholeTreeBesideTheProgram) {
  std::string dir = NewDir();
  std::string exe = MakeProgram(dir, "photos", "s3cret");
  std::string dest = exe.substr(0, exe.size() - 4);
  uint64_t done = 0;
  // Starts at a value that is no result code, so the check shows that the call has set it.
  int code = -1;
  ASSERT_TRUE(ExtractAllFromSelf(exe.c_str(), dest.c_str(), "s3cret", &done, nullptr, &code, nullptr));
  EXPECT_EQ(code, kSfxOk);
  auto want = Snapshot(Host(dir + "\\src_photos"));
  // Made inside the archive and absent from the source tree, so it is added to the expected result
  // by hand.
  want["资料/only"] = "<dir>";
  EXPECT_EQ(Snapshot(Host(dest)), want);
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, Get(exe).size());  // the stub's bytes keep the bar below 100

  // A second run asks about every existing file; No keeps them.
  int asked = 0;
  // Contents of its own, so that a replaced file could be told from a kept one.
  Put(dest + "\\" + Gbk("资料\\big.txt"), {'m', 'i', 'n', 'e'});
  // The trailing backslash is dropped by the function and leads to the same folder. A declined
  // replacement is not a failure, so the run still succeeds.
  ASSERT_TRUE(ExtractAllFromSelf(exe.c_str(), (dest + "\\").c_str(), "s3cret", &done, nullptr, &code,
                                 [&](const std::string&) { return ++asked, false; }));
  // Files alone are asked about; existing folders are used without a question.
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(Get(dest + "\\" + Gbk("资料\\big.txt")), (mrvtest::Bytes{'m', 'i', 'n', 'e'}));

  // Yes for a file that cannot be replaced: the others are written, the run is not a success.
  const std::string locked = dest + "\\" + Gbk("资料\\big.txt");
  // Read-only, so the replacement fails although the prompt allows it, and the entry is passed
  // over.
  ASSERT_TRUE(SetFileAttributesA(locked.c_str(), FILE_ATTRIBUTE_READONLY));
  // The archived file is empty, so the byte put here must be gone if the run went on past the
  // locked file.
  Put(dest + "\\" + Gbk("资料\\空文件.txt"), {'x'});
  EXPECT_FALSE(ExtractAllFromSelf(exe.c_str(), dest.c_str(), "s3cret", &done, nullptr, &code,
                                  [](const std::string&) { return true; }));
  EXPECT_EQ(code, kSfxIncomplete);
  EXPECT_EQ(Get(locked), (mrvtest::Bytes{'m', 'i', 'n', 'e'}));
  EXPECT_TRUE(Get(dest + "\\" + Gbk("资料\\空文件.txt")).empty()) << "the others are replaced";
}

TEST(SelfExtract, FailuresGiveTheirCodesAndWriteNothing) {
  std::string dir = NewDir();
  std::string exe = MakeProgram(dir, "p", "right");
  mrvtest::Bytes whole = Get(exe);
  auto variant = [&](const char* name, mrvtest::Bytes bytes) {
    std::string path = dir + "\\" + name + ".exe";
    Put(path, bytes);
    return path;
  };
  // Cuts off the trailer and the end of the archive, so the last four bytes are now archive data
  // read as an offset.
  mrvtest::Bytes truncated(whole.begin(), whole.end() - 200);
  mrvtest::Bytes badTrailer = whole;
  // The third byte of the trailer turns from 00 to 55, which makes the offset 0x550BB8, or
  // 5573560, instead of 3000.
  badTrailer[badTrailer.size() - 2] ^= 0x55;
  mrvtest::Bytes zeroTrailer = whole;
  // An offset of zero points at the stub itself, where no archive begins.
  std::fill(zeroTrailer.end() - 4, zeroTrailer.end(), 0);
  struct Case {
    std::string path;
    const char* password;
    int code;
  } cases[] = {
      {exe, "wrong", kSfxWrongPassword},
      {variant("trunc", truncated), "right", kSfxNoArchive},
      {variant("trailer", badTrailer), "right", kSfxNoArchive},
      {variant("zero", zeroTrailer), "right", kSfxNoArchive},
      {MakeProgram(dir, "dots", "right", {"..\\..\\evil.txt"}), "right", kSfxDamaged},
      {MakeProgram(dir, "drive", "right", {"C:\\evil.txt"}), "right", kSfxDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string dest = c.path.substr(0, c.path.size() - 4);
    uint64_t done = 0;
    int code = -1;
    EXPECT_FALSE(ExtractAllFromSelf(c.path.c_str(), dest.c_str(), c.password, &done, nullptr, &code, nullptr));
    EXPECT_EQ(code, c.code);
    // The archive is opened and its names are checked before the destination is made, so even an
    // empty folder would be a failure here.
    EXPECT_FALSE(mrvtest::Exists(Wide(dest)));
  }
  EXPECT_FALSE(mrvtest::Exists(Wide(dir + "\\evil.txt")));
  EXPECT_FALSE(mrvtest::Exists(u"C:\\evil.txt"));

  // A file where the destination folder goes.
  Put(dir + "\\p", {'f'});
  int code = -1;
  // The password is right, so the run gets as far as making the folder and fails on the file
  // standing there.
  EXPECT_FALSE(ExtractAllFromSelf(exe.c_str(), (dir + "\\p").c_str(), "right", nullptr, nullptr, &code, nullptr));
  EXPECT_EQ(code, kSfxDestIsFile);
  // Set before the call, so the run stops before the archive is opened.
  LONG cancel = 1;
  EXPECT_FALSE(ExtractAllFromSelf(exe.c_str(), (dir + "\\c").c_str(), "right", nullptr, &cancel, &code, nullptr));
  EXPECT_EQ(code, kSfxCancelled);
}

}  // namespace
