// ListFolder: the entries and data FindFirstFileW gives, with attributes and
// creation times read only where asked for.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <string>
#include <vector>

#include "vandu/testing/file_test_support.h"
#include "win32/folder_scan.h"

namespace {

// Checks that ListFolder gives the same entries as FindFirstFileW, and that it reads attributes
// and creation times where its callback asks for them. The folder is filled through Put and
// searched once, then listed twice, with the callback answering yes and then no, and compared
// entry by entry. Later steps add a link on the host and try an empty folder, a missing one and a
// plain file.
void Put(const std::u16string& name, const std::string& data) {
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, data.data(), DWORD(data.size()), &n, nullptr));
  CloseHandle(h);
}

// Joins the two halves into one 64-bit number so that times can be compared by size.
uint64_t U(const FILETIME& f) { return uint64_t(f.dwHighDateTime) << 32 | f.dwLowDateTime; }

}  // namespace

TEST(FolderScan, AgreesWithTheDirectorySearch) {
  const std::u16string dir = u"C:\\scan";
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((dir + u"\\Sub").c_str(), nullptr));
  Put(dir + u"\\b.txt", "bee");
  Put(dir + u"\\A.txt", "a");
  Put(dir + u"\\\u4e2d.dat", std::string(5000, 'x'));
  ASSERT_TRUE(SetFileAttributesW((dir + u"\\b.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  HANDLE h = CreateFileW((dir + u"\\A.txt").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const FILETIME created{0x12345678, 0x01d00000};
  ASSERT_TRUE(SetFileTime(h, &created, nullptr, nullptr));
  CloseHandle(h);

  std::vector<WIN32_FIND_DATAW> found;
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW((dir + u"\\*.*").c_str(), &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  do {
    // ListFolder does not give these two, so they are left out of the comparison.
    if (std::u16string(fd.cFileName) != u"." && std::u16string(fd.cFileName) != u"..") found.push_back(fd);
  } while (FindNextFileW(f, &fd));
  FindClose(f);
  // Sub, b.txt, A.txt and the file with the non-ASCII name.
  ASSERT_EQ(found.size(), 4u);

  for (bool meta : {true, false}) {
    SCOPED_TRACE(meta ? "with attributes" : "status only");
    std::vector<vandu::FolderEntry> listed;
    size_t asked = 0;
    ASSERT_TRUE(vandu::ListFolder(
        dir,
        [&](const vandu::FolderEntry& e) {
          ++asked;
          // The callback can decide by the change time, so it must be set before the callback is
          // asked.
          EXPECT_NE(U(e.change), 0u) << "asked with the status filled in";
          return meta;
        },
        &listed));
    EXPECT_EQ(asked, found.size());
    ASSERT_EQ(listed.size(), found.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      const vandu::FolderEntry& e = listed[i];
      const WIN32_FIND_DATAW& d = found[i];
      EXPECT_EQ(e.name, std::u16string(d.cFileName)) << "same names in the same order";
      EXPECT_EQ(e.folder, (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
      EXPECT_EQ(e.size, uint64_t(d.nFileSizeHigh) << 32 | d.nFileSizeLow);
      EXPECT_EQ(U(e.lastWrite), U(d.ftLastWriteTime));
      EXPECT_GE(U(e.change), U(e.lastWrite));
      EXPECT_EQ(e.hasMeta, meta);
      if (meta) {
        EXPECT_EQ(e.attributes, d.dwFileAttributes);
        EXPECT_EQ(U(e.creation), U(d.ftCreationTime));
      } else {
        EXPECT_EQ(e.attributes & FILE_ATTRIBUTE_DIRECTORY, d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        // Without the extra read the creation time falls back to the last write. A.txt shows the
        // difference, as its creation time was set apart above.
        EXPECT_EQ(U(e.creation), U(e.lastWrite));
      }
    }
  }

  // A link's change time is not kept for what it leads to: it is told
  // changed now, while the file it leads to keeps its own change time.
  std::string host;
  DWORD error = 0;
  ASSERT_TRUE(vandu::ResolvePath(dir, &host, &error));
  ASSERT_EQ(symlink("A.txt", (host + "/link.txt").c_str()), 0);
  FILETIME before;
  // Taken after A.txt was last touched, so its change time lies before this and the link's does
  // not.
  GetSystemTimeAsFileTime(&before);
  std::vector<vandu::FolderEntry> withLink;
  ASSERT_TRUE(vandu::ListFolder(dir, {}, &withLink));
  size_t seen = 0;
  for (const vandu::FolderEntry& e : withLink) {
    if (e.name == u"link.txt") {
      ++seen;
      EXPECT_GE(U(e.change), U(before));
    }
    if (e.name == u"A.txt") {
      ++seen;
      EXPECT_LT(U(e.change), U(before));
    }
  }
  // Guards against the loop passing because one of the names never came up.
  EXPECT_EQ(seen, 2u);

  std::vector<vandu::FolderEntry> none;
  EXPECT_TRUE(vandu::ListFolder(dir + u"\\Sub", {}, &none));
  EXPECT_TRUE(none.empty()) << "an empty folder";
  EXPECT_FALSE(vandu::ListFolder(dir + u"\\missing", {}, &none));
  // The folder itself is missing, yet the error is the one for a path.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(vandu::ListFolder(dir + u"\\b.txt", {}, &none)) << "a file is no folder";
}
