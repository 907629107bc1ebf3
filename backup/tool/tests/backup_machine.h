// Helpers of the backup tool's machine tests: the program started on a
// test display, trees of files compared, projects opened, backed up and
// restored through the engine.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "ClientHelpers.h"
#include "NamedEvent.h"
#include "ServiceMachine.h"
#include "ToolCore.h"
#include "vandu/testing/machine_client.h"
#include "win32/service.h"
#include "vandu/ui_session.h"
#include "vandu/testing/wait.h"

namespace bktest {

inline std::string Utf8(const std::u16string& s) { return vandu::WideToUtf8(s); }
// The program started as the console starts it, on the session's display.
inline pid_t Start(const vandu::ui::XSession& x, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return x.Start(argv);
}
// The program's exit code; a program still running after `timeoutMs`
// (left on a window the test did not expect) is killed and answers -1.
inline int WaitExit(pid_t pid, int timeoutMs = 60000) {
  int st = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct FileState {
  DWORD attributes;
  std::string data;
  FILETIME written;
};
// The files below root by relative path (folders end in '\').
inline void Walk(const std::string& root, const std::string& rel, std::map<std::string, FileState>* out) {
  WIN32_FIND_DATAA d;
  HANDLE h = FindFirstFileA((root + rel + "*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::string name = d.cFileName;
    if (name == "." || name == ".." || (rel.empty() && name == "vandu_backup_reserve")) continue;
    const bool dir = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    FileState s{d.dwFileAttributes & 0x17, dir ? "" : ReadFileAt(root + rel + name),
                dir ? FILETIME{} : d.ftLastWriteTime};
    (*out)[rel + name + (dir ? "\\" : "")] = s;
    if (dir) Walk(root, rel + name + "\\", out);
  } while (FindNextFileA(h, &d));
  FindClose(h);
}
inline std::map<std::string, FileState> Tree(const std::string& root) {
  std::map<std::string, FileState> out;
  Walk(root, "", &out);
  return out;
}
inline void ExpectSameTree(const std::map<std::string, FileState>& want, const std::map<std::string, FileState>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (const auto& [name, w] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(w.attributes, it->second.attributes) << name;
    EXPECT_TRUE(w.data == it->second.data) << name;
    if (name.back() != '\\') {
      // FAT keeps write times to two seconds.
      const uint64_t a = (uint64_t(w.written.dwHighDateTime) << 32) | w.written.dwLowDateTime;
      const uint64_t b = (uint64_t(it->second.written.dwHighDateTime) << 32) | it->second.written.dwLowDateTime;
      EXPECT_LE(a > b ? a - b : b - a, 20000000u) << name;
    }
  }
}

using vandu::test::NextSecond;

struct EngineRef {
  IBC* e = CreateIBC();
  ~EngineRef() {
    if (e) e->Release();
  }
};

// Opens the project through a provider of its own, as every tool operation does.
inline bool Open(EngineRef* engine, KeyProviderRef* key, const std::u16string& project, const char* password, BYTE type,
                 DWORD* error) {
  if (!key->Acquire(type)) return false;
  BYTE got = 0;
  char guid[100] = {}, description[100] = {};
  char16_t source[100] = {};
  return engine->e->OpenProject(project.c_str(), password, key->get(), &got, guid, 100, source, 100, description, 100,
                                error);
}

// The notes of the project's points, oldest first (empty when it does not open).
inline std::vector<std::u16string> PointNotes(const std::u16string& project, BYTE type, const char* password = "") {
  KeyProviderRef key;
  EngineRef engine;
  DWORD error = 0;
  std::vector<std::u16string> notes;
  if (!Open(&engine, &key, project, password, type, &error)) return notes;
  if (IPointList* points = engine.e->GetPointList(nullptr)) {
    for (DWORD i = 0; i < points->GetCount(); ++i) {
      BackupPoint p{};
      points->GetAt(&p, i);
      notes.push_back(FromAnsi(p.note ? p.note : ""));
    }
    engine.e->ReleasePointList(points);
  }
  return notes;
}

// Restores point `index` (oldest first; -1 the newest) into into\folder.
inline bool RestorePointAt(const std::u16string& project, const char* password, BYTE type, int index,
                           const std::u16string& into, const std::u16string& folder, DWORD* error) {
  KeyProviderRef key;
  EngineRef engine;
  if (!Open(&engine, &key, project, password, type, error)) return false;
  IPointList* points = engine.e->GetPointList(nullptr);
  if (!points || !points->GetCount()) return false;
  const DWORD at = index < 0 ? points->GetCount() - 1 : static_cast<DWORD>(index);
  BackupPoint p{};
  const bool found = at < points->GetCount();
  if (found) points->GetAt(&p, at);
  engine.e->ReleasePointList(points);
  if (!found) return false;
  std::u16string stamp(p.stamp, p.stamp + 14);
  volatile LONG stop = 0;
  ULONGLONG counter = 0;
  return engine.e->RestorePoint(into.c_str(), stamp.c_str(), &stop, &counter, FALSE, error, folder.c_str());
}

inline bool RestoreLast(const std::u16string& project, const char* password, BYTE type, const std::u16string& into,
                        const std::u16string& folder, DWORD* error) {
  return RestorePointAt(project, password, type, -1, into, folder, error);
}

// Creates the only box of the key on C: and waits until it is open; its
// drive letter, or 0.
inline char CreateOpenBox(IRemoteService* console, Inbox* in, HWND main, HWND dialog, const char* name) {
  in->Clear();
  if (!console->CreateDisk(16, name, 'C', dialog)) return 0;
  if (!in->WaitFor([&](const Inbox& i) {
        return i.Count(dialog, WM_FORMAT_THREAD_END) && i.Count(main, WM_NOTIFY_DISK_MOUNTED);
      }))
    return 0;
  const std::vector<DISK_ENTRY> boxes = Boxes(console);
  if (boxes.size() != 1) return 0;
  const char letter = boxes[0].nDrive;
  return svctest::WaitUntil([&] { return DrivePresent(letter); }, 30000) ? letter : 0;
}

// Stops the service (the client hears it go), frees the client's windows
// and connection, and removes the machine.
inline void StopServiceAndTearDown(svctest::ServiceMachine* m, Inbox* in, HWND main, HWND dialog,
                                   IServiceConnection* connection) {
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(m->service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(in->WaitFor(main, WM_NOTIFY_SERVICE_LOST));
  connection->Release();
  DestroyWindow(main);
  DestroyWindow(dialog);
  EXPECT_TRUE(svctest::WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 60000));
  m->TearDown();
}

}  // namespace bktest
