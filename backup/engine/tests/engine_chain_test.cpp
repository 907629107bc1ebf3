// Backup engine: a chain of incremental points over each kind of change,
// every point restored to the tree it was made from.
#include <gtest/gtest.h>

#include <map>

#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/time.h>

#include "engine_fixture.h"

using namespace bktest;

namespace {

// A FILETIME counts 100-nanosecond ticks, 10,000,000 to the second, in two 32-bit halves. They are
// joined into one 64-bit number before the sum so that a carry reaches the high half; 86400
// seconds adds 864,000,000,000 ticks. A negative count wraps in the unsigned sum and still
// subtracts.
FILETIME Now(int64_t plusSeconds = 0) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t t = (uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) + uint64_t(plusSeconds * 10000000);
  return FILETIME{DWORD(t), DWORD(t >> 32)};
}

// A null pointer leaves that time as it is, so a caller can move the creation or the write time
// alone. The last access time is passed as null in either case.
bool SetTimes(const std::u16string& path, const FILETIME* creation, const FILETIME* written) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = SetFileTime(h, creation, nullptr, written);
  CloseHandle(h);
  return ok;
}

// Name -> stamp of the archive that holds it, for the point's files.
std::map<std::u16string, std::string> Owners(IBC* e, const std::string& stamp) {
  std::map<std::u16string, std::string> owner;
  IPointFileList* files = e->GetPointFileList(vandu::GbkToWide(stamp).c_str(), nullptr);
  // A list that cannot be had gives an empty map, which then fails the size checks in the tests.
  if (!files) return owner;
  for (DWORD i = 0; i < files->GetCount(); ++i) {
    PointFileRecord r;
    files->GetAt(&r, i);
    // Keyed by name, so a name listed twice would count once in the map's size.
    owner[r.name] = vandu::WideToGbk(r.stamp);
  }
  e->ReleasePointFileList(files);
  return owner;
}

// The tree as it stands, recorded; then a point taken of it.
testing::AssertionResult TakePoint(const Project& p, std::vector<std::map<std::u16string, FileState>>* trees) {
  // Read before the run, so trees[i] is what restoring the i-th point must give back. The result
  // is returned, not asserted here, so that ASSERT_TRUE in the caller ends the whole test.
  trees->push_back(ReadTree(p.source));
  SettleBeforePoint();
  DWORD err = 0;
  if (!RunBackup(p, "pw", &err)) return testing::AssertionFailure() << "backup failed: " << err;
  return testing::AssertionSuccess();
}

}  // namespace

TEST(IncrementalChain, EachChangeIsStoredAndEveryPointRestoresItsTree) {
  Project p = MakeProject();
  auto at = [&](const char16_t* n) { return p.source + u"\\" + n; };
  ASSERT_TRUE(CreateDirectoryW(at(u"sub").c_str(), nullptr));
  // Each file holds its own relative path as text, so no two have the same bytes and a mix-up
  // between files shows when trees are compared.
  for (const char16_t* n : {u"same.txt", u"edited.txt", u"renamed.txt", u"deleted.txt", u"touched.txt", u"born.txt",
                            u"sub\\ahead.txt", u"sub\\later.txt", u"hidden.txt", u"sub\\shown.txt"})
    ASSERT_TRUE(WriteFileBytes(at(n), Text(vandu::WideToUtf8(n).c_str())));
  // Set before the first point, so that the third point can see these attributes being taken away.
  ASSERT_TRUE(SetFileAttributesW(at(u"sub\\shown.txt").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  // A creation time ahead of the clock, set before the first point.
  const FILETIME tomorrow = Now(86400);
  // This file is left alone from here on. It has no row in the table of expected owners, but it
  // counts in the total of names and in each tree comparison.
  ASSERT_TRUE(SetTimes(at(u"sub\\ahead.txt"), &tomorrow, nullptr));
  std::vector<std::map<std::u16string, FileState>> trees;
  ASSERT_TRUE(TakePoint(p, &trees));

  // For the second point each file gets one kind of change, so a wrong owner later tells which
  // kind was missed.
  ASSERT_TRUE(WriteFileBytes(at(u"edited.txt"), Text("edited once")));
  // A move keeps bytes and times. The old name has to leave the list and the new one has to be
  // owned by the second point, as if the file were new.
  ASSERT_TRUE(MoveFileW(at(u"renamed.txt").c_str(), at(u"sub\\renamed-now.txt").c_str()));
  ASSERT_TRUE(DeleteFileW(at(u"deleted.txt").c_str()));
  const FILETIME now = Now();
  ASSERT_TRUE(SetTimes(at(u"touched.txt"), nullptr, &now)) << "write time only, same bytes";
  ASSERT_TRUE(SetTimes(at(u"born.txt"), &now, nullptr)) << "creation time only";
  ASSERT_TRUE(SetFileAttributesW(at(u"hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY))
      << "attributes only";
  ASSERT_TRUE(TakePoint(p, &trees));

  // edited.txt changes for the second time, so its owner must move on to the third point, while
  // the restore of the second point must still give "edited once".
  ASSERT_TRUE(WriteFileBytes(at(u"edited.txt"), Text("edited twice")));
  ASSERT_TRUE(WriteFileBytes(at(u"sub\\later.txt"), Text("later, changed")));
  ASSERT_TRUE(WriteFileBytes(at(u"sub\\new.txt"), Text("new")));
  ASSERT_TRUE(SetFileAttributesW(at(u"sub\\shown.txt").c_str(), FILE_ATTRIBUTE_NORMAL)) << "attributes only";
  ASSERT_TRUE(TakePoint(p, &trees));

  Engine e = Open(p.file, "pw");
  ASSERT_TRUE(e);
  const std::vector<std::string> stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 3u);
  // Owners are checked for the last point alone, whose files are spread over the archives of all
  // three.
  auto owner = Owners(e.get(), stamps[2]);
  // Values 0 to 2 index the stamps, oldest first. The -2 of the folder stands for the all-zero
  // stamp a folder is listed with.
  struct Want {
    const char16_t* name;
    int point;  // whose archive holds the file at the last point; -1: not listed
  } wants[] = {
      {u"same.txt", 0},     {u"edited.txt", 2},  {u"renamed.txt", -1},   {u"sub\\renamed-now.txt", 1},
      {u"deleted.txt", -1}, {u"touched.txt", 1}, {u"born.txt", 1},       {u"sub\\later.txt", 2},
      {u"sub\\new.txt", 2}, {u"hidden.txt", 1},  {u"sub\\shown.txt", 2}, {u"sub\\", -2},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(vandu::WideToUtf8(w.name));
    if (w.point == -1) {
      EXPECT_FALSE(owner.count(w.name));
    } else {
      // This must stop the test on a missing name: the lookup below would insert it and so change
      // the size checked after the loop.
      ASSERT_TRUE(owner.count(w.name));
      EXPECT_EQ(owner[w.name], w.point < 0 ? std::string("00000000000000") : stamps[size_t(w.point)]);
    }
  }
  EXPECT_EQ(owner.size(), 11u) << "ten files and one folder";
  // Restoring the last point draws on every archive: same.txt from the first, touched.txt from the
  // second, edited.txt from the third.
  for (size_t i = 0; i < stamps.size(); ++i) {
    std::u16string out = NewFolder();
    DWORD err = 0;
    ASSERT_TRUE(Restore(p, stamps[i], out, &err)) << err;
    EXPECT_EQ(CompareTrees(trees[i], ReadTree(out)), "") << "point " << i;
  }
}

// A walk of more items than one chunk of what it read: the run lets each
// chunk go behind the files it stored, and keeps what it read of the files
// its second pass looks at (an attributes-only change far behind the last
// file stored). Each point restores with every file's own times.
TEST(IncrementalChain, WalkLongerThanItsChunksRestoresEveryFile) {
  Project p = MakeProject();
  // 3 folders of 3000 files make 9000 files, or 9003 listed items with the folders.
  constexpr int kFolders = 3, kPer = 3000;
  auto name = [](int d, int f) {
    return u"d" + vandu::Utf8ToWide(std::to_string(d)) + u"\\f" + vandu::Utf8ToWide(std::to_string(f)) + u".txt";
  };
  for (int d = 0; d < kFolders; ++d) {
    // The folder's digit is built from one character here but from a number in name(), so the two
    // agree for at most ten folders.
    ASSERT_TRUE(CreateDirectoryW((p.source + u"\\d" + char16_t(u'0' + d)).c_str(), nullptr));
    // The content is a running number, 0 to 8999, so each file differs from the others: file 5 of
    // folder 1 holds "3005".
    for (int f = 0; f < kPer; ++f)
      ASSERT_TRUE(WriteFileBytes(p.source + u"\\" + name(d, f), Text(std::to_string(d * kPer + f).c_str())));
  }
  std::vector<std::map<std::u16string, FileState>> trees;
  ASSERT_TRUE(TakePoint(p, &trees));

  ASSERT_TRUE(SetFileAttributesW((p.source + u"\\" + name(0, 5)).c_str(), FILE_ATTRIBUTE_HIDDEN))
      << "attributes only, in the first chunk";
  ASSERT_TRUE(SetFileAttributesW((p.source + u"\\" + name(1, 2000)).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\" + name(0, 10), Text("changed early")));
  ASSERT_TRUE(WriteFileBytes(p.source + u"\\" + name(kFolders - 1, kPer - 1), Text("changed last")));
  ASSERT_TRUE(TakePoint(p, &trees));

  Engine e = Open(p.file, "pw");
  ASSERT_TRUE(e);
  const std::vector<std::string> stamps = PointStamps(e.get());
  ASSERT_EQ(stamps.size(), 2u);
  auto owner = Owners(e.get(), stamps[1]);
  // Checked before the lookups below, which would insert any name that is missing. A name inserted
  // that way has an empty stamp and fails its comparison.
  EXPECT_EQ(owner.size(), size_t(kFolders * kPer + kFolders));
  for (const std::u16string& n : {name(0, 5), name(1, 2000), name(0, 10), name(kFolders - 1, kPer - 1)})
    EXPECT_EQ(owner[n], stamps[1]) << vandu::WideToUtf8(n);
  // The neighbour of a changed file must stay with the first point, which shows that the change at
  // 2000 did not spill over to it.
  EXPECT_EQ(owner[name(1, 1999)], stamps[0]);
  for (size_t i = 0; i < stamps.size(); ++i) {
    std::u16string out = NewFolder();
    DWORD err = 0;
    ASSERT_TRUE(Restore(p, stamps[i], out, &err)) << err;
    EXPECT_EQ(CompareTrees(trees[i], ReadTree(out)), "") << "point " << i;
  }
}
