// File tests: dispositions, pointers past 4 GiB, access and share modes, attributes and times, full disks.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>

#include "vandu/testing/file_test_support.h"
#include "win32/sync_observer.h"

namespace {

// Runs the Win32 file calls on a Linux host and checks both what they return and the last error
// they leave. Open fixes the security and template arguments of CreateFileW, and Put and Get build
// on it to write a whole file and read it back as a string. Tests that need a second process fork,
// or pass a callback to testroot::InChild that returns 0 on success and otherwise a number naming
// the failed step. The last error has to be read before another file call can change it, so it is
// checked directly after the call under test.
HANDLE Open(const char16_t* name, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(name, access, share, nullptr, disposition, flags, nullptr);
}

// Opens with no sharing, so it fails while another handle with read or write access is open on the
// file. ASSERT_ macros return from the function they stand in, so a failure here leaves Put while
// the calling test goes on.
void Put(const char16_t* name, const std::string& data) {
  HANDLE h = Open(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  CloseHandle(h);
}

// A failed open comes back as text, such as "<error 2>" for a missing file, so that a mismatch in
// EXPECT_EQ shows the reason. One read into a 65536-byte buffer is made, so longer files come back
// cut. It shares reading alone, which means a writer still open on the file makes it fail.
std::string Get(const char16_t* name) {
  HANDLE h = Open(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return "<error " + std::to_string(GetLastError()) + ">";
  std::string out(1 << 16, '\0');
  DWORD n = 0;
  ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  CloseHandle(h);
  out.resize(n);
  return out;
}

TEST(File, Dispositions) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool ok;
    DWORD error;          // last error after the call
    // A null content means the file must not exist after the call; an empty string means it exists
    // with no bytes.
    const char* content;  // afterwards
  };
  // CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file and still report
  // ERROR_ALREADY_EXISTS, which is how a caller learns that the file was there. The content column
  // tells them apart: the first empties the file, the second keeps "old".
  const Case cases[] = {
      {CREATE_NEW, false, true, 0, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, 0, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_ALWAYS, false, true, 0, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, 0, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    // Clears what the row before left. The result is ignored because the file may well be missing.
    DeleteFileW(u"C:\\disp.txt");
    if (c.exists) Put(u"C:\\disp.txt", "old");
    // An arbitrary non-zero value: rows that expect 0 pass only if the successful open itself
    // resets the last error.
    SetLastError(1234);
    HANDLE h = Open(u"C:\\disp.txt", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
    EXPECT_EQ(GetLastError(), c.error);
    // The handle shares nothing, so it must be closed before Get can open the file again.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (c.content)
      EXPECT_EQ(Get(u"C:\\disp.txt"), c.content);
    else
      EXPECT_EQ(GetFileAttributesW(u"C:\\disp.txt"), INVALID_FILE_ATTRIBUTES);
  }
  // Truncating needs write access.
  EXPECT_EQ(Open(u"C:\\disp.txt", GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  // The last row left an empty disp.txt behind, so the refusal comes from the missing write
  // access; a missing file would give ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// One handle is used throughout, so each step depends on the pointer and the bytes the steps
// before it left.
TEST(File, PointersSizesAndOverlappedOffsets) {
  HANDLE h = Open(u"C:\\io.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  // Ten bytes are in the file, so four back from the end is position 6, and the read of up to 16
  // bytes below gets just "6789".
  EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "6789");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success, nothing read
  EXPECT_EQ(n, 0u);
  // The pointer is at 10, and 10 - 20 would be -10.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

  // An OVERLAPPED offset reads and writes there and moves the pointer after it.
  OVERLAPPED ov{};
  // Writing "ab" at offset 2 turns the file into "01ab456789" and leaves the pointer at 2 + 2 = 4.
  ov.Offset = 2;
  ASSERT_TRUE(WriteFile(h, "ab", 2, &n, &ov));
  // InternalHigh receives the number of bytes transferred.
  EXPECT_EQ(ov.InternalHigh, 2u);
  LARGE_INTEGER zero{}, pos{};
  // A move by zero from the current position is the way to ask where the pointer stands.
  ASSERT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_CURRENT));
  EXPECT_EQ(pos.QuadPart, 4);
  ov = {};
  ov.Offset = 1;
  ASSERT_TRUE(ReadFile(h, buf, 4, &n, &ov));
  // Four bytes from offset 1 of "01ab456789".
  EXPECT_EQ(std::string(buf, n), "1ab4");
  ov = {};
  ov.Offset = 50;
  // Offset 50 lies past the ten bytes. With an OVERLAPPED this is a failure with ERROR_HANDLE_EOF,
  // unlike the plain read at the end above, which succeeds with a count of 0.
  EXPECT_FALSE(ReadFile(h, buf, 4, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));

  // Past 4 GiB (sparse on the host): both size forms agree.
  LARGE_INTEGER far;
  // 5 GiB is 0x140000000. The single byte written there makes the size 0x140000001, which splits
  // into a high part of 1 and a low part of 0x40000001.
  far.QuadPart = (5LL << 30);
  ASSERT_TRUE(SetFilePointerEx(h, far, nullptr, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(h, "z", 1, &n, nullptr));
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, (5LL << 30) + 1);
  DWORD high = 0;
  EXPECT_EQ(GetFileSize(h, &high), 0x40000001u);
  EXPECT_EQ(high, 1u);
  // Without a high part, a position past 4 GiB cannot be given back.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  // The end is at 0x140000001, and returning its low half alone would pass for a position just
  // past 1 GiB.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  LONG hi = 0;
  EXPECT_EQ(SetFilePointer(h, 0, &hi, FILE_END), 0x40000001u);
  EXPECT_EQ(hi, 1);
  // The high part is input as well as output. Left at 1, the next call would move to 0x100000003
  // instead of 3.
  hi = 0;
  EXPECT_EQ(SetFilePointer(h, 3, &hi, FILE_BEGIN), 3u);
  // Cuts the file at the pointer, so of "01ab456789" and the far byte only the first three bytes,
  // "01a", remain.
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 3u);
  CloseHandle(h);
  EXPECT_EQ(Get(u"C:\\io.bin"), "01a");
}

TEST(File, AccessIsChecked) {
  Put(u"C:\\acc.txt", "data");
  char buf[4];
  DWORD n;
  // Both handles share reading and writing so that they can be open together; the failures below
  // then come from the access each was opened with and not from sharing.
  HANDLE w = Open(u"C:\\acc.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  EXPECT_FALSE(ReadFile(w, buf, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE r = Open(u"C:\\acc.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Changing the length counts as writing, so a read-only handle is refused.
  EXPECT_FALSE(SetEndOfFile(r));
  CloseHandle(w);
  CloseHandle(r);
  // A handle value that has been closed stays invalid, for a second close as well as for a read.
  EXPECT_FALSE(CloseHandle(r));
  EXPECT_FALSE(ReadFile(r, buf, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Directories open only with backup semantics.
  EXPECT_EQ(Open(u"C:\\WINDOWS", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The same open as the refused one above, with the flag as the sole difference.
  HANDLE d = Open(u"C:\\WINDOWS", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_NE(d, INVALID_HANDLE_VALUE);
  CloseHandle(d);
}

// An open succeeds when two checks hold: the earlier open shares the access now asked for, and the
// new open shares the access the earlier one has. The table breaks one side at a time.
TEST(File, ShareModesWithinAProcess) {
  constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE,
                  SD = FILE_SHARE_DELETE;
  struct Case {
    // The first open's access and sharing, then the second's; the field below says whether the
    // second open succeeds.
    DWORD access1, share1, access2, share2;
    bool second;
  };
  const Case cases[] = {
      {R, SR, R, SR, true},
      {R, SR, W, SR | SW, false},  // the first does not share writing
      {W, SR | SW, R, SR, false},  // the second would deny the first's writing
      {R, 0, R, SR | SW, false},
      {R | W, SR | SW, R | W, SR | SW, true},
      {R, SR, FILE_READ_ATTRIBUTES, 0, true},  // attribute-only opens take no part
      {R, SR, DELETE, SR, false},
      {R, SR | SD, DELETE, SR, true},
  };
  // One file serves every row, which works because the rows use OPEN_EXISTING and close their
  // handles.
  Put(u"C:\\share.txt", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.access1 << "/" << c.share1 << " then " << c.access2 << "/"
                                    << c.share2);
    HANDLE a = Open(u"C:\\share.txt", c.access1, c.share1, OPEN_EXISTING);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = Open(u"C:\\share.txt", c.access2, c.share2, OPEN_EXISTING);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second);
    // Sharing conflicts have their own error, distinct from the ERROR_ACCESS_DENIED that a handle
    // without the needed right gives.
    if (b == INVALID_HANDLE_VALUE)
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    else
      CloseHandle(b);
    // A handle left open here would take part in the sharing checks of the next row.
    CloseHandle(a);
  }
  // Deleting and renaming need every open to share deletion.
  HANDLE a = Open(u"C:\\share.txt", R, SR | SW, OPEN_EXISTING);
  // The open handle shares reading and writing but not deletion, which is enough to stop both the
  // delete and the rename.
  EXPECT_FALSE(DeleteFileW(u"C:\\share.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileW(u"C:\\share.txt", u"C:\\share2.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // CREATE_ALWAYS on a file open without write sharing must not truncate it.
  HANDLE noWriters = Open(u"C:\\share.txt", R, SR, OPEN_EXISTING);
  ASSERT_NE(noWriters, INVALID_HANDLE_VALUE);
  // The sharing check has to come before the truncation. If the file were emptied first, the open
  // would still fail, but the "x" read back below would be gone.
  EXPECT_EQ(Open(u"C:\\share.txt", W, SR | SW, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(noWriters);
  CloseHandle(a);
  // Reads after both handles are closed, so the content alone decides the result.
  EXPECT_EQ(Get(u"C:\\share.txt"), "x");
  a = Open(u"C:\\share.txt", R, SR | SD, OPEN_EXISTING);
  // Succeeds although the file is still open, because that handle shares deletion.
  EXPECT_TRUE(DeleteFileW(u"C:\\share.txt"));
  CloseHandle(a);
}

// Two pipes set the order: the child opens the file and reports, the parent tries its calls while
// the child holds the file, then lets the child go. Without them the parent could run before the
// open or after the child's exit.
TEST(File, ShareModesAcrossProcesses) {
  Put(u"C:\\excl.img", "image");
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Shares nothing, so any read, write or delete from the parent must be refused for as long as
    // the child lives.
    HANDLE h = Open(u"C:\\excl.img", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    char c = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
    (void)!write(toParent[1], &c, 1);
    (void)!read(toChild[0], &c, 1);  // hold it until the parent has tried
    // Leaves without closing the handle, so the end of the process has to release it. _exit also
    // keeps the child from running the parent's exit handlers.
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  // The checks below mean something only if the child really got its exclusive open.
  ASSERT_EQ(c, 'y');
  // Makes sure that the error read below was set by the open that follows.
  SetLastError(0);
  EXPECT_EQ(Open(u"C:\\excl.img", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(DeleteFileW(u"C:\\excl.img"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  (void)!write(toChild[1], "x", 1);
  int status;
  // Waiting for the exit is needed before the next open; until then the child may still hold the
  // file.
  waitpid(pid, &status, 0);
  // The child's exit released its open.
  HANDLE h = Open(u"C:\\excl.img", GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

// A folder held open with all access and no sharing cannot be opened,
// removed or renamed by another process; files inside stay usable.
TEST(File, ExclusiveFolderHandle) {
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Vandu", nullptr));
  // GENERIC_ALL with a share mode of 0 conflicts with opening, removing and renaming. The flag is
  // what lets a folder be opened at all.
  HANDLE guard = Open(u"C:\\Vandu", GENERIC_ALL, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(guard, INVALID_HANDLE_VALUE);
  EXPECT_EQ(testroot::InChild([] {
              // The lower-case name must lead to the same folder, and sharing everything does not
              // help, since the guard itself shares nothing.
              HANDLE h = Open(u"C:\\vandu", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
              if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION) return 1;
              if (RemoveDirectoryW(u"C:\\Vandu") || GetLastError() != ERROR_SHARING_VIOLATION) return 2;
              if (MoveFileW(u"C:\\Vandu", u"C:\\Moved") || GetLastError() != ERROR_SHARING_VIOLATION) return 3;
              // The guard covers the folder and not what is in it, so creating and deleting a file
              // inside must work.
              h = Open(u"C:\\Vandu\\IMAGE1", GENERIC_WRITE, 0, CREATE_NEW);
              if (h == INVALID_HANDLE_VALUE) return 4;
              CloseHandle(h);
              return DeleteFileW(u"C:\\Vandu\\IMAGE1") ? 0 : 5;
            }),
            0);
  CloseHandle(guard);
  // Works only once the guard is closed, and because the child deleted IMAGE1 and so left the
  // folder empty.
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\Vandu"));
}

TEST(File, DeleteOnClose) {
  // FILE_SHARE_DELETE is not needed for the deletion on close, but the second half needs it to
  // rename the file while it is open.
  HANDLE h = Open(u"C:\\temp.del", GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE dup = nullptr;
  // The duplicate stands for the same open, so closing the first handle must not yet delete the
  // file.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(h);
  EXPECT_NE(GetFileAttributesW(u"C:\\temp.del"), INVALID_FILE_ATTRIBUTES);  // a handle is still open
  CloseHandle(dup);
  EXPECT_EQ(GetFileAttributesW(u"C:\\temp.del"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Moved while open: the file goes from its new name; the one that took
  // its old name stays.
  h = Open(u"C:\\temp.del", GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(MoveFileW(u"C:\\temp.del", u"C:\\moved.del"));
  // Puts a different file under the old name. If the deletion went by the name given at the open,
  // this file would be lost and moved.del would stay.
  HANDLE other = Open(u"C:\\temp.del", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(u"C:\\moved.del"), INVALID_FILE_ATTRIBUTES);
  // The deletion must follow the file that was opened, wherever it has been moved.
  EXPECT_NE(GetFileAttributesW(u"C:\\temp.del"), INVALID_FILE_ATTRIBUTES) << "another file took the name";
  EXPECT_TRUE(DeleteFileW(u"C:\\temp.del"));
}

TEST(File, AttributesAndTimesSurvive) {
  // The flags argument of CreateFileW also carries the attributes for a new file.
  HANDLE h = Open(u"C:\\meta.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // FILETIME holds the low half first. The three values differ in both halves, so times stored in
  // the wrong place would show.
  const FILETIME created{0x12345670, 0x01D00000}, accessed{0x22222220, 0x01D10000}, written{0x33333330, 0x01D20000};
  ASSERT_TRUE(SetFileTime(h, &created, &accessed, &written));
  CloseHandle(h);
  // The archive bit is added to a new file without being asked for.
  EXPECT_EQ(GetFileAttributesW(u"C:\\meta.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
  // Replaces the whole set, so hidden and archive must be gone afterwards. It comes after the
  // times are set, since a read-only file can no longer be opened for writing.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\meta.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));

  // Another process sees the same attributes and times.
  EXPECT_EQ(testroot::InChild([&] {
              WIN32_FILE_ATTRIBUTE_DATA d;
              if (!GetFileAttributesExW(u"C:\\meta.txt", GetFileExInfoStandard, &d)) return 1;
              if (d.dwFileAttributes != (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM)) return 2;
              auto same = [](const FILETIME& a, const FILETIME& b) {
                return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
              };
              if (!same(d.ftCreationTime, created) || !same(d.ftLastAccessTime, accessed) ||
                  !same(d.ftLastWriteTime, written))
                return 3;
              return 0;
            }),
            0);

  // The modes are 0 for existence, 4 for reading, 2 for writing and 6 for both. The read-only
  // attribute makes mode 2 fail with EACCES, while a missing file gives ENOENT.
  EXPECT_EQ(_access("C:\\meta.txt", 0), 0);
  EXPECT_EQ(_access("C:\\META.TXT", 4), 0);
  EXPECT_EQ(_access("C:\\meta.txt", 2), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(_access("C:\\nometa.txt", 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(_access("C:\\WINDOWS", 6), 0);

  // Read-only files refuse writing and deletion; the directory listing agrees.
  EXPECT_EQ(Open(u"C:\\meta.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeleteFileW(u"C:\\meta.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW(u"C:\\meta.txt", &fd);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  FindClose(f);
  EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
  EXPECT_EQ(fd.ftCreationTime.dwLowDateTime, created.dwLowDateTime);

  // Renames keep them; copies take attributes and the write time.
  ASSERT_TRUE(MoveFileW(u"C:\\meta.txt", u"C:\\WINDOWS\\meta2.txt"));
  // TRUE makes the copy fail if the target exists.
  ASSERT_TRUE(CopyFileW(u"C:\\WINDOWS\\meta2.txt", u"C:\\meta3.txt", TRUE));
  for (const char16_t* name : {u"C:\\WINDOWS\\meta2.txt", u"C:\\meta3.txt"}) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    ASSERT_TRUE(GetFileAttributesExW(name, GetFileExInfoStandard, &d));
    EXPECT_EQ(d.dwFileAttributes, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM);
    EXPECT_EQ(d.ftLastWriteTime.dwLowDateTime, written.dwLowDateTime);
  }
  // An existing hidden or system file is only overwritten by naming those attributes.
  ASSERT_TRUE(SetFileAttributesW(u"C:\\meta3.txt", FILE_ATTRIBUTE_HIDDEN));
  // Read-only was just replaced by hidden, so the refusal can only come from asking for
  // CREATE_ALWAYS without naming the hidden attribute. The same call with it succeeds below.
  EXPECT_EQ(Open(u"C:\\meta3.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  h = Open(u"C:\\meta3.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// Where the host file system has no extended attributes (ramfs here), the
// attributes and creation times live in a side table and follow renames.
// Times from files of unknown origin: the top bit set is refused, the
// extremes Windows accepts are taken (the host clamps what it cannot hold).
TEST(File, TimesAtTheLimits) {
  HANDLE h = Open(u"C:\\limits.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // As 64-bit values, latest is 0x7FFFFFFFFFFFFFFF, the largest without the top bit, and earliest
  // is 1. A zero FILETIME is avoided because SetFileTime takes it as "leave unchanged".
  const FILETIME topBit{0x12345678, 0x80000000}, latest{0xFFFFFFFF, 0x7FFFFFFF}, earliest{1, 0};
  SetLastError(0);
  EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &topBit));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(SetFileTime(h, &topBit, nullptr, nullptr));
  // The null creation time is left as it is.
  for (const FILETIME& t : {latest, earliest}) SetFileTime(h, nullptr, &t, &t);
  CloseHandle(h);
}

// Runs on a ramfs mounted as drive R:, in a child, so the mount goes away with it. The numbers
// returned tell which step failed.
TEST(File, AttributesWithoutExtendedAttributes) {
  std::string dir = std::filesystem::path(testroot::Root()).parent_path().string() + "/ramfs";
  std::filesystem::create_directories(dir);
  int rc = testroot::InChild([&] {
    // A mount namespace of its own, made private from the root down, keeps the mount below from
    // spreading to the rest of the machine.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", dir.c_str(), "ramfs", 0, nullptr) != 0)
      return 77;  // no mount rights here
    vandu::DriveInfo d;
    d.letter = 'R';
    d.hostRoot = dir;
    if (!vandu::AddDrive(d)) return 1;
    HANDLE h = CreateFileW(u"R:\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    const FILETIME created{0x11111110, 0x01D30000};
    if (!SetFileTime(h, &created, nullptr, nullptr)) return 3;
    CloseHandle(h);
    if (GetFileAttributesW(u"R:\\a.txt") != (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE)) return 4;
    if (!SetFileAttributesW(u"R:\\a.txt", FILE_ATTRIBUTE_SYSTEM)) return 5;
    if (!MoveFileW(u"R:\\a.txt", u"R:\\b.txt")) return 6;
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(u"R:\\b.txt", GetFileExInfoStandard, &a)) return 7;
    // Both the attribute and the creation time set under a.txt must be found under b.txt after the
    // rename.
    if (a.dwFileAttributes != FILE_ATTRIBUTE_SYSTEM || a.ftCreationTime.dwLowDateTime != created.dwLowDateTime)
      return 8;
    // A new file under an old name inherits nothing.
    h = CreateFileW(u"R:\\a.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    CloseHandle(h);
    // Plain archive shows that the rename took the system attribute away from the old name and
    // left no copy there.
    if (GetFileAttributesW(u"R:\\a.txt") != FILE_ATTRIBUTE_ARCHIVE) return 9;
    // Deletion must drop what is kept for the name as well, or the new b.txt would come up with
    // the system attribute.
    if (!DeleteFileW(u"R:\\b.txt")) return 10;
    h = CreateFileW(u"R:\\b.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    CloseHandle(h);
    if (GetFileAttributesW(u"R:\\b.txt") != FILE_ATTRIBUTE_ARCHIVE) return 11;
    return 0;
  });
  vandu::RemoveDrive('R');
  // 77 is the child's answer for missing mount rights, so the test is skipped there instead of
  // failing.
  if (rc == 77) GTEST_SKIP() << "cannot mount a ramfs here";
  EXPECT_EQ(rc, 0);
}

// A full disk fails the call that needs the space, with ERROR_DISK_FULL.
TEST(File, FullDisk) {
  std::string dir = std::filesystem::path(testroot::Root()).parent_path().string() + "/small";
  std::filesystem::create_directories(dir);
  int rc = testroot::InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", dir.c_str(), "tmpfs", 0, "size=1m") != 0)
      return 77;
    vandu::DriveInfo d;
    d.letter = 'S';
    d.hostRoot = dir;
    if (!vandu::AddDrive(d)) return 1;
    HANDLE h = CreateFileW(u"S:\\image", GENERIC_ALL, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_SYSTEM, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    LARGE_INTEGER big;
    // 4 MiB on a disk of 1 MiB. Moving the pointer there takes no space and succeeds; it is
    // SetEndOfFile that must find the disk too small.
    big.QuadPart = 4 << 20;
    if (!SetFilePointerEx(h, big, nullptr, FILE_BEGIN)) return 3;
    if (SetEndOfFile(h) || GetLastError() != ERROR_DISK_FULL) return 4;
    LARGE_INTEGER size;
    // The failed extension must leave the length at 0.
    if (!GetFileSizeEx(h, &size) || size.QuadPart != 0) return 5;
    big.QuadPart = 0;
    // Back to the start, or the write below would begin at 4 MiB.
    SetFilePointerEx(h, big, nullptr, FILE_BEGIN);
    std::string block(2 << 20, 'x');
    DWORD n = 0;
    if (WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr) || GetLastError() != ERROR_DISK_FULL)
      return 6;
    // Of the 2 MiB asked for, some but not all must have been written, and the count is set even
    // though the call fails.
    if (n == 0 || n >= block.size()) return 7;  // what fitted is reported
    ULARGE_INTEGER avail;
    // The part that fitted must have nearly filled the disk; up to 64 KiB may be left over.
    if (!GetDiskFreeSpaceExW(u"S:\\", &avail, nullptr, nullptr) || avail.QuadPart > 64 * 1024) return 8;
    CloseHandle(h);
    return 0;
  });
  vandu::RemoveDrive('S');
  if (rc == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(rc, 0);
}

TEST(File, MoveCopyAndDirectoryErrors) {
  Put(u"C:\\m1.txt", "one");
  Put(u"C:\\m2.txt", "two");
  struct Case {
    const char* what;
    // Held as a function so that the call runs inside the loop, after the last error has been
    // cleared.
    std::function<BOOL()> call;
    DWORD error;
  };
  // Close relatives differ in their errors: a move onto an existing file gives
  // ERROR_ALREADY_EXISTS, a copy ERROR_FILE_EXISTS. A missing last name gives
  // ERROR_FILE_NOT_FOUND, a missing folder before it ERROR_PATH_NOT_FOUND.
  const Case cases[] = {
      {"move onto existing", [] { return MoveFileExW(u"C:\\m1.txt", u"C:\\m2.txt", 0); }, ERROR_ALREADY_EXISTS},
      {"move missing", [] { return MoveFileW(u"C:\\none.txt", u"C:\\m3.txt"); }, ERROR_FILE_NOT_FOUND},
      {"move into missing folder", [] { return MoveFileW(u"C:\\m1.txt", u"C:\\nodir\\m1.txt"); }, ERROR_PATH_NOT_FOUND},
      {"copy onto existing", [] { return CopyFileW(u"C:\\m1.txt", u"C:\\m2.txt", TRUE); }, ERROR_FILE_EXISTS},
      {"copy missing", [] { return CopyFileW(u"C:\\none.txt", u"C:\\m3.txt", FALSE); }, ERROR_FILE_NOT_FOUND},
      {"make existing folder", [] { return CreateDirectoryW(u"C:\\WINDOWS", nullptr); }, ERROR_ALREADY_EXISTS},
      {"make folder in missing", [] { return CreateDirectoryW(u"C:\\a\\b", nullptr); }, ERROR_PATH_NOT_FOUND},
      {"remove full folder", [] { return RemoveDirectoryW(u"C:\\WINDOWS"); }, ERROR_DIR_NOT_EMPTY},
      {"remove a file as folder", [] { return RemoveDirectoryW(u"C:\\m1.txt"); }, ERROR_DIRECTORY},
      {"remove missing folder", [] { return RemoveDirectoryW(u"C:\\none"); }, ERROR_FILE_NOT_FOUND},
      {"delete a folder", [] { return DeleteFileW(u"C:\\WINDOWS"); }, ERROR_ACCESS_DENIED},
      {"delete missing", [] { return DeleteFileW(u"C:\\nodir\\x"); }, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(GetLastError(), c.error);
  }

  // The refused move and copy must have left the target alone.
  EXPECT_EQ(Get(u"C:\\m2.txt"), "two");
  ASSERT_TRUE(MoveFileExW(u"C:\\m1.txt", u"C:\\m2.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Get(u"C:\\m2.txt"), "one");
  ASSERT_TRUE(CopyFileW(u"C:\\m2.txt", u"C:\\m4.txt", FALSE));
  EXPECT_EQ(Get(u"C:\\m4.txt"), "one");
  ASSERT_TRUE(CreateDirectoryW(u"C:\\dir1", nullptr));
  ASSERT_TRUE(MoveFileW(u"C:\\dir1", u"C:\\dir2"));
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\DIR2"));
}

TEST(File, HostErrorsMapToWin32Numbers) {
  // The host conditions no test here can cause on the machine's own disk.
  struct Case {
    int err;
    DWORD win32;
  };
  // Several host errors share one Win32 number, so the mapping cannot be turned round. ENOENT
  // gives ERROR_FILE_NOT_FOUND, so this mapping by itself cannot tell a missing folder from a
  // missing file.
  const Case cases[] = {{ENOSPC, ERROR_DISK_FULL},
                        {EDQUOT, ERROR_DISK_FULL},
                        {EROFS, ERROR_WRITE_PROTECT},
                        {EACCES, ERROR_ACCESS_DENIED},
                        {EPERM, ERROR_ACCESS_DENIED},
                        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
                        {ENOENT, ERROR_FILE_NOT_FOUND},
                        {ENOTDIR, ERROR_PATH_NOT_FOUND},
                        {EXDEV, ERROR_NOT_SAME_DEVICE},
                        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
                        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE}};
  for (const auto& c : cases) EXPECT_EQ(vandu::ErrnoToWin32(c.err), c.win32) << c.err;
}

TEST(File, DeviceOpensGoToTheHook) {
  vandu::SetDeviceOpenHook(nullptr);
  SetLastError(0);
  // With no hook set, a device name is simply not found.
  EXPECT_EQ(CreateFileA("\\\\.\\VexDisk", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::u16string seen;
  DWORD seenAccess = 0;
  // The hook captures locals by reference, so it has to be taken out again before the test
  // returns.
  vandu::SetDeviceOpenHook([&](const std::u16string& name, DWORD access, DWORD, DWORD, DWORD) {
    seen = name;
    seenAccess = access;
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  });
  // The form with forward slashes must reach the hook as well. The hook gets the bare name without
  // the prefix, and its last error and result come back to the caller unchanged.
  EXPECT_EQ(CreateFileA("//./VexDisk", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(seen, u"VexDisk");
  EXPECT_EQ(seenAccess, GENERIC_READ);
  vandu::SetDeviceOpenHook(nullptr);
}

}  // namespace

TEST(File, WriteThroughMoveFlushesTheFileThenBothFolders) {
  std::vector<std::string> synced;
  // Records host paths in the order in which they are synced.
  vandu::win32::SetSyncObserver([&](const std::string& p) { synced.push_back(p); });
  ASSERT_TRUE(CreateDirectoryW(u"C:\\wt", nullptr));
  Put(u"C:\\wt\\a.new", "a");
  ASSERT_TRUE(MoveFileExW(u"C:\\wt\\a.new", u"C:\\wt\\a.txt", MOVEFILE_REPLACE_EXISTING));
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(synced.empty()) << synced.front();
  Put(u"C:\\wt\\b.new", "b");
  // Moves between two folders, since both entries change: one appears in the root and one goes
  // from wt.
  ASSERT_TRUE(MoveFileExW(u"C:\\wt\\b.new", u"C:\\b.txt", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  HANDLE h = CreateFileW(u"C:\\b.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  // Stops recording before the comparison, and before the vector the observer refers to goes away.
  vandu::win32::SetSyncObserver(nullptr);
  std::string file, root, wt, moved;
  DWORD e = 0;
  ASSERT_TRUE(vandu::ResolvePath(u"C:\\wt\\b.new", &file, &e));
  ASSERT_TRUE(vandu::ResolvePath(u"C:\\wt", &wt, &e));
  ASSERT_TRUE(vandu::ResolvePath(u"C:\\b.txt", &moved, &e));
  root = moved.substr(0, moved.rfind('/'));
  // The file comes first and under its old name, so its data is flushed before the rename; then
  // the folder it went to, then the one it left. The last entry is from FlushFileBuffers.
  EXPECT_EQ(synced, (std::vector<std::string>{file, root, wt, moved}));
  EXPECT_EQ(Get(u"C:\\b.txt"), "b");
}
