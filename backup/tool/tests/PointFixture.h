// Test helpers of the restore and point dialogs: a source tree with
// attributes and write times, a project with several points made through the
// engine, and trees compared file by file.
#pragma once
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <win32/files.h>
#include <win32/time.h>

#include "ToolCore.h"
#include "test_support.h"
#include "vandu/testing/wait.h"

namespace pointtest {

struct FileState {
  DWORD attributes;
  mrvtest::Bytes data;
  FILETIME written;
};
using Tree = std::map<std::u16string, FileState>;

inline void Walk(const std::u16string& root, const std::u16string& rel, Tree* out) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW((root + rel + u"*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::u16string name = d.cFileName;
    if (name == u"." || name == u".." || (rel.empty() && name == u"vandu_backup_reserve")) continue;
    const bool dir = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    FileState s{d.dwFileAttributes & 0x17, dir ? mrvtest::Bytes{} : mrvtest::ReadFileBytes(root + rel + name),
                dir ? FILETIME{} : d.ftLastWriteTime};
    (*out)[rel + name + (dir ? u"\\" : u"")] = s;
    if (dir) Walk(root, rel + name + u"\\", out);
  } while (FindNextFileW(h, &d));
  FindClose(h);
}
// Everything below root ("X:\dir\"), by relative path.
inline Tree TreeOf(const std::u16string& root) {
  Tree out;
  Walk(root, u"", &out);
  return out;
}
inline ULONGLONG Ticks(const FILETIME& f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; }
// Same names, bytes, attributes and write times (to two seconds).
inline std::string Difference(const Tree& want, const Tree& got) {
  for (const auto& [name, w] : want) {
    auto it = got.find(name);
    std::string n = ToAnsi(name);
    if (it == got.end()) return "missing " + n;
    if (w.attributes != it->second.attributes) return "attributes of " + n;
    if (w.data != it->second.data) return "bytes of " + n;
    const ULONGLONG a = Ticks(w.written), b = Ticks(it->second.written);
    if (name.back() != u'\\' && (a > b ? a - b : b - a) > 20000000u) return "write time of " + n;
  }
  for (const auto& kv : got)
    if (!want.count(kv.first)) return "extra " + ToAnsi(kv.first);
  return "";
}
// The part of a tree below a folder ("docs\").
inline Tree Below(const Tree& t, const std::u16string& folder) {
  Tree out;
  for (const auto& [name, s] : t)
    if (name.size() > folder.size() && name.compare(0, folder.size(), folder) == 0) out[name.substr(folder.size())] = s;
  return out;
}

using vandu::test::NextSecond;

inline void SetWritten(const std::u16string& path, int daysAgo) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULONGLONG t = Ticks(now) - ULONGLONG(daysAgo) * 864000000000ull;
  FILETIME f{DWORD(t), DWORD(t >> 32)};
  SetFileTime(h, nullptr, nullptr, &f);
  CloseHandle(h);
}

// A project "<parent>\<name>\<name>.ibp" of `source` with one point per
// state: `changes[i]` changes the source before point i. Answers the tree
// of each point.
struct ProjectMaker {
  std::u16string source, project;
  std::vector<Tree> states;
  bool Make(const std::u16string& parent, const std::u16string& name, BYTE type, const char* password,
            const std::vector<void (*)(const std::u16string&)>& changes) {
    IBC* engine = CreateIBC();
    DWORD error = 0;
    const std::u16string folder = parent + u"\\" + name;
    bool ok = engine->CreateProject(folder.c_str(), "desc", "{6A3C1E2B-0000-4000-8000-00000000B0C5}", source.c_str(),
                                    password, nullptr, type, &error);
    engine->Release();
    if (!ok) return false;
    project = folder + u"\\" + name + u".ibp";
    for (size_t i = 0; i < changes.size(); ++i) {
      changes[i](source);
      // The change is older than the second before the point's stamp: the
      // next point takes only what changes after.
      NextSecond();
      NextSecond();
      IBC* e = CreateIBC();
      BYTE got = type;
      char guid[100] = {}, description[100] = {};
      char16_t src[100] = {};
      volatile LONG stop = 0;
      ULONGLONG counter = 0;
      const std::string note = "note " + std::to_string(i + 1);
      ok = e->OpenProject(project.c_str(), password, nullptr, &got, guid, 100, src, 100, description, 100, &error) &&
           e->Backup(source.c_str(), 0, 0, &stop, &counter, 3, 2, note.c_str(), &error);
      e->Release();
      if (!ok) return false;
      states.push_back(TreeOf(source + u"\\"));
      NextSecond();
    }
    return true;
  }
};

// The source's first state: a folder with a Chinese name, attributes and old write times.
inline void FirstState(const std::u16string& src) {
  CreateDirectoryW(src.c_str(), nullptr);
  CreateDirectoryW((src + u"\\docs").c_str(), nullptr);
  CreateDirectoryW((src + u"\\docs\\深层").c_str(), nullptr);
  mrvtest::WriteFileBytes(src + u"\\docs\\说明.txt", {'a', 'b', '\n'});
  mrvtest::WriteFileBytes(src + u"\\docs\\深层\\data.bin", mrvtest::RandomBytes(90000, 3));
  mrvtest::WriteFileBytes(src + u"\\top.txt", {'t', 'o', 'p'});
  mrvtest::WriteFileBytes(src + u"\\abcd.txt", {'x'});
  SetWritten(src + u"\\docs\\说明.txt", 30);
  SetWritten(src + u"\\top.txt", 3);
  SetFileAttributesW((src + u"\\top.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
}
inline void SecondState(const std::u16string& src) {
  mrvtest::WriteFileBytes(src + u"\\docs\\新.txt", {'n', 'e', 'w'});
  mrvtest::WriteFileBytes(src + u"\\docs\\深层\\data.bin", mrvtest::RandomBytes(50000, 4));
}
inline void ThirdState(const std::u16string& src) {
  SetFileAttributesW((src + u"\\top.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW((src + u"\\top.txt").c_str());
  mrvtest::WriteFileBytes(src + u"\\docs\\说明.txt", {'c', 'h', 'a', 'n', 'g', 'e', 'd'});
  SetFileAttributesW((src + u"\\docs\\说明.txt").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
}

// The project's point stamps, oldest first.
inline std::vector<std::string> Stamps(const std::u16string& project, const char* password = "") {
  std::vector<std::string> out;
  IBC* e = CreateIBC();
  BYTE type = 0;
  char guid[100] = {}, description[100] = {};
  char16_t src[100] = {};
  DWORD error = 0;
  if (e->OpenProject(project.c_str(), password, nullptr, &type, guid, 100, src, 100, description, 100, &error))
    if (IPointList* list = e->GetPointList(nullptr)) {
      for (DWORD i = 0; i < list->GetCount(); ++i) {
        BackupPoint p{};
        list->GetAt(&p, i);
        out.emplace_back(p.stamp, 14);
      }
      e->ReleasePointList(list);
    }
  e->Release();
  return out;
}

// Restores the point with the stamp into <into>\<folder>; the engine's error otherwise.
inline DWORD RestoreStamp(const std::u16string& project, const std::string& stamp, const std::u16string& into,
                          const std::u16string& folder, const char* password = "") {
  IBC* e = CreateIBC();
  BYTE type = 0;
  char guid[100] = {}, description[100] = {};
  char16_t src[100] = {};
  DWORD error = 0;
  volatile LONG stop = 0;
  ULONGLONG counter = 0;
  const std::u16string s(stamp.begin(), stamp.end());
  bool ok = e->OpenProject(project.c_str(), password, nullptr, &type, guid, 100, src, 100, description, 100, &error) &&
            e->RestorePoint(into.c_str(), s.c_str(), &stop, &counter, FALSE, &error, folder.c_str());
  e->Release();
  return ok ? 0 : (error ? error : 1);
}

}  // namespace pointtest
