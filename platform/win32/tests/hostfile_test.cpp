// Host faults injected under a path: what the file calls and the registry answer, and what stays written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vandu/testing/file_test_support.h"
#include "win32/hostcall.h"
#include "win32/hostfile.h"
#include "win32/machine.h"

namespace {

namespace hf = vandu::hostfile;
using hf::Fault;

struct ClearedFaults {
  ~ClearedFaults() { hf::ClearFaults(vandu::MachineRoot()); }
};

std::string HostText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Put(const std::string& win, const std::string& text) {
  HANDLE h = CreateFileA(win.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, text.data(), DWORD(text.size()), &n, nullptr));
  ASSERT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
}

// Each Win32 file call on a faulted folder, with what it answers: 0 for
// success, else the last error.
TEST(HostFaults, FileCallsUnderAFaultedFolderAnswerItsError) {
  ClearedFaults cleared;
  const std::string root = vandu::MachineRoot();
  ASSERT_TRUE(CreateDirectoryA("C:\\faulted", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\faulted\\dir", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\spared", nullptr));
  const std::string folder = testroot::Host("faulted");
  struct Case {
    Fault fault;
    DWORD create, write, overwrite, flush, open, attributes, folder, move, find, remove;
  } cases[] = {
      // A full disk still lets bytes over bytes already there.
      {Fault::kNoSpace, ERROR_DISK_FULL, ERROR_DISK_FULL, 0, 0, 0, 0, 0, 0, 0, 0},
      // A lookup meets it too: the attributes of the file and its folder fail.
      {Fault::kIo, ERROR_IO_DEVICE, ERROR_IO_DEVICE, ERROR_IO_DEVICE, ERROR_IO_DEVICE, ERROR_IO_DEVICE, ERROR_IO_DEVICE,
       ERROR_IO_DEVICE, ERROR_IO_DEVICE, ERROR_IO_DEVICE, ERROR_IO_DEVICE},
      // Half of the write goes, the rest finds the disk full.
      {Fault::kShortWrite, 0, ERROR_DISK_FULL, 0, 0, 0, 0, 0, 0, 0, 0},
      // A vanished file is gone from lookups too.
      {Fault::kVanish, ERROR_FILE_NOT_FOUND, ERROR_FILE_INVALID, ERROR_FILE_INVALID, ERROR_FILE_INVALID,
       ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_FILE_INVALID,
       ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hf::FaultName(c.fault));
    ASSERT_NO_FATAL_FAILURE(Put("C:\\faulted\\old.txt", "written before"));
    DeleteFileA("C:\\faulted\\new.txt");
    DeleteFileA("C:\\faulted\\moved.txt");
    HANDLE open = CreateFileA("C:\\faulted\\old.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    ASSERT_EQ(hf::SetFault(root, folder, c.fault, 0), 0);
    auto answer = [](BOOL ok) { return ok ? DWORD(0) : GetLastError(); };

    HANDLE made = CreateFileA("C:\\faulted\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_EQ(answer(made != INVALID_HANDLE_VALUE), c.create) << "CreateFile of a new file";
    if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
    const std::string more(10000, 'm');
    DWORD n = 0;
    EXPECT_EQ(answer(WriteFile(open, more.data(), DWORD(more.size()), &n, nullptr)), c.write) << "WriteFile";
    EXPECT_EQ(n, c.fault == Fault::kShortWrite ? more.size() / 2 : c.write ? 0 : more.size());
    OVERLAPPED at{};
    EXPECT_EQ(answer(WriteFile(open, "WRITTEN", 7, &n, &at)), c.overwrite) << "WriteFile over the old bytes";
    EXPECT_EQ(answer(FlushFileBuffers(open)), c.flush) << "FlushFileBuffers";
    HANDLE again = CreateFileA("C:\\faulted\\old.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(answer(again != INVALID_HANDLE_VALUE), c.open) << "CreateFile of the file there";
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
    EXPECT_EQ(answer(GetFileAttributesA("C:\\faulted\\old.txt") != INVALID_FILE_ATTRIBUTES), c.attributes)
        << "GetFileAttributes";
    WIN32_FILE_ATTRIBUTE_DATA data;
    EXPECT_EQ(answer(GetFileAttributesExA("C:\\faulted\\old.txt", GetFileExInfoStandard, &data)), c.attributes)
        << "GetFileAttributesEx";
    EXPECT_EQ(answer(GetFileAttributesA("C:\\faulted") != INVALID_FILE_ATTRIBUTES), c.folder)
        << "GetFileAttributes of the folder";
    CloseHandle(open);
    EXPECT_EQ(answer(MoveFileExA("C:\\faulted\\old.txt", "C:\\faulted\\moved.txt", MOVEFILE_WRITE_THROUGH)), c.move)
        << "MoveFileEx";
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFileA("C:\\faulted\\dir\\..\\*", &fd);
    EXPECT_EQ(answer(find != INVALID_HANDLE_VALUE), c.find) << "FindFirstFile";
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
    const char* present = c.move ? "C:\\faulted\\old.txt" : "C:\\faulted\\moved.txt";
    EXPECT_EQ(answer(DeleteFileA(present)), c.remove) << "DeleteFile";

    // Beside the faulted folder nothing is met.
    ASSERT_NO_FATAL_FAILURE(Put("C:\\spared\\file.txt", more));
    ASSERT_EQ(hf::ClearFaults(root), 0);
    // What was written before the fault is there (a delete that failed left it).
    if (c.remove) {
      EXPECT_EQ(HostText(testroot::Host(std::string("faulted/") + (c.move ? "old.txt" : "moved.txt"))).substr(0, 14),
                "written before");
    }
  }
}

// "after N": the first N operations under the path go, the rest fail; faults
// are seen by a process that did not set them.
TEST(HostFaults, AFaultComesAfterItsCountAndForEveryProcess) {
  ClearedFaults cleared;
  const std::string file = testroot::Host("counted.bin");
  ASSERT_NO_FATAL_FAILURE(Put("C:\\counted.bin", ""));
  ASSERT_EQ(testroot::InChild([&] { return hf::SetFault(vandu::MachineRoot(), file, Fault::kIo, 3); }), 0);
  std::vector<hf::FaultRule> rules;
  ASSERT_EQ(hf::ListFaults(vandu::MachineRoot(), &rules), 0);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].path, file);
  int fd;
  ASSERT_EQ(hf::Open(file.c_str(), O_WRONLY | O_CLOEXEC, 0, &fd), 0);  // 1
  size_t n;
  EXPECT_EQ(hf::Write(fd, "ab", 2, 0, &n), 0);  // 2
  EXPECT_EQ(hf::Sync(fd), 0);                   // 3
  EXPECT_EQ(hf::Write(fd, "cd", 2, 2, &n), EIO);
  EXPECT_EQ(hf::Sync(fd), EIO);
  ::close(fd);
  EXPECT_EQ(HostText(file), "ab");
  // A path that only starts with the same letters is another file.
  const std::string beside = file + "x";
  ASSERT_EQ(hf::Open(beside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600, &fd), 0);
  EXPECT_EQ(hf::Write(fd, "ok", 2, 0, &n), 0);
  ::close(fd);
}

// A whole-file replacement under each fault, at each of its operations:
// the file holds the old text or the new, never a piece, and no temporary stays.
TEST(HostFaults, AReplacedFileIsOldOrNewNeverTorn) {
  ClearedFaults cleared;
  const std::string dir = testroot::Host("replaced");
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/table";
  const std::string oldText(5000, 'o'), newText(7000, 'n');
  for (Fault f : {Fault::kNoSpace, Fault::kIo, Fault::kShortWrite, Fault::kVanish}) {
    for (uint32_t after = 0; after < 8; ++after) {
      SCOPED_TRACE(std::string(hf::FaultName(f)) + " after " + std::to_string(after));
      ASSERT_EQ(hf::ReplaceWhole(file, oldText), 0);
      ASSERT_EQ(hf::SetFault(vandu::MachineRoot(), dir, f, after), 0);
      const int e = hf::ReplaceWhole(file, newText);
      ASSERT_EQ(hf::ClearFaults(vandu::MachineRoot()), 0);
      const std::string now = HostText(file);
      EXPECT_TRUE(now == oldText || now == newText) << now.size() << " bytes";
      if (e == 0) {
        EXPECT_EQ(now, newText);
      }
      size_t entries = 0;
      for (auto& x : std::filesystem::directory_iterator(dir)) entries += x.path().filename() == "table" ? 0 : 1;
      EXPECT_EQ(entries, 0u) << "a temporary stayed";
    }
  }
}

// The debug log under each fault: a line that meets one is lost, the caller
// goes on, and the lines after the fault are whole, each on a line of its own.
TEST(HostFaults, TheDebugLogLosesTheLinesThatMeetAFaultAndGoesOn) {
  ClearedFaults cleared;
  const std::string log = vandu::MachinePath("debug.log");
  OutputDebugStringA("opened");
  for (Fault f : {Fault::kNoSpace, Fault::kIo, Fault::kShortWrite, Fault::kVanish}) {
    const std::string name = hf::FaultName(f);
    SCOPED_TRACE(name);
    OutputDebugStringA(("before " + name).c_str());
    ASSERT_EQ(hf::SetFault(vandu::MachineRoot(), log, f, 0), 0);
    for (int i = 0; i < 3; ++i) OutputDebugStringA(("under " + name).c_str());
    ASSERT_EQ(hf::ClearFaults(vandu::MachineRoot()), 0);
    OutputDebugStringA(("after " + name).c_str());
    std::vector<std::string> lines;
    std::istringstream in(HostText(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("before " + name));
    EXPECT_FALSE(has("under " + name)) << "a line was written under the fault";
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after " + name);
  }
  // An append takes new space wherever its descriptor stands (another
  // process's descriptor, opened before the log grew, stands behind its end).
  int fd = -1;
  ASSERT_EQ(hf::Open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0, &fd), 0);
  ASSERT_EQ(hf::SetFault(vandu::MachineRoot(), log, Fault::kNoSpace, 0), 0);
  size_t n = 0;
  EXPECT_EQ(hf::Write(fd, "appended\n", 9, -1, &n), ENOSPC);
  ::close(fd);
}

std::string RegValue() {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Faulted", 0, KEY_READ, &k) != ERROR_SUCCESS) return "no key";
  std::string v(100000, '\0');
  DWORD type = 0, size = DWORD(v.size());
  LSTATUS rc = RegQueryValueExA(k, "value", nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return "error " + std::to_string(rc);
  v.resize(size);
  return v;
}

LSTATUS SetRegValue(const std::string& v) {
  HKEY k = nullptr;
  LSTATUS rc =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Faulted", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueExA(k, "value", 0, REG_BINARY, reinterpret_cast<const BYTE*>(v.data()), DWORD(v.size()));
  RegCloseKey(k);
  return rc;
}

// The registry's database under each fault, set on the database or on its
// write-ahead file, from each of its first operations on: a change fails or
// holds, and a value reads old or new, in this process and, after the
// machine's host has been restarted, in a new one, the database whole.
TEST(HostFaults, ARegistryValueIsOldOrNewNeverTorn) {
  ClearedFaults cleared;
  const std::string db = vandu::MachinePath("registry.db");
  ASSERT_EQ(SetRegValue("start"), ERROR_SUCCESS);
  int round = 0;
  for (const std::string& faulted : {db, db + "-wal"}) {
    for (Fault f : {Fault::kNoSpace, Fault::kIo, Fault::kShortWrite, Fault::kVanish}) {
      for (uint32_t after : {0u, 1u, 2u, 4u, 7u, 12u}) {
        SCOPED_TRACE(faulted + ": " + hf::FaultName(f) + " after " + std::to_string(after));
        const std::string oldValue = RegValue();
        const std::string newValue = std::string(30000 + round, char('a' + round % 26)) + std::to_string(round);
        ++round;
        ASSERT_EQ(hf::SetFault(vandu::MachineRoot(), faulted, f, after), 0);
        const LSTATUS rc = SetRegValue(newValue);
        // A write-ahead file already long enough takes a full disk's writes in place.
        if (after == 0 && (faulted == db || f == Fault::kIo || f == Fault::kVanish)) {
          EXPECT_NE(rc, ERROR_SUCCESS) << "the change never met the fault";
        }
        ASSERT_EQ(hf::ClearFaults(vandu::MachineRoot()), 0);
        const std::string here = RegValue();
        EXPECT_TRUE(here == oldValue || here == newValue) << here.substr(0, 40);
        if (rc == ERROR_SUCCESS) {
          EXPECT_EQ(here.size(), newValue.size()) << "a change answered done was lost";
        }
        // A new process of a restarted machine reads what the files hold.
        ASSERT_EQ(testroot::InChild([] { return vandu::hostcall::StopHost() ? 0 : 1; }), 0) << "the host did not stop";
        EXPECT_EQ(testroot::InChild([&] { return vandu::hostcall::EnsureHost() && RegValue() == here ? 0 : 1; }), 0)
            << "another process reads otherwise";
      }
    }
  }
  int status = 0;
  std::string out;
  FILE* p = popen(("python3 -c \"import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("
                   "'pragma integrity_check').fetchone()[0])\" '" +
                   db + "' 2>&1")
                      .c_str(),
                  "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  status = p ? pclose(p) : -1;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
