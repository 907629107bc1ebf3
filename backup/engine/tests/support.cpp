// The engine tests' support: tree reads and comparison, a small drive, engine objects, point stamps.
#include "support.h"

#include <crypto/aes.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/time.h>

namespace bktest {
namespace {

struct EngineSetup {
  EngineSetup() { BackupInit(); }
} engineSetup;

void Walk(const std::u16string& root, const std::u16string& rel, std::map<std::u16string, FileState>* out) {
  WIN32_FIND_DATAW fd;
  std::u16string base = rel.empty() ? root : root + u"\\" + rel;
  HANDLE h = FindFirstFileW((base + u"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::u16string n = fd.cFileName;
    if (n == u"." || n == u"..") continue;
    std::u16string r = rel.empty() ? n : rel + u"\\" + n;
    FileState s;
    s.attributes = fd.dwFileAttributes &
                   (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY);
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      (*out)[r + u"\\"] = s;
      Walk(root, r, out);
    } else {
      s.data = ReadFileBytes(root + u"\\" + r);
      s.created = fd.ftCreationTime;
      s.written = fd.ftLastWriteTime;
      (*out)[r] = s;
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
  uint64_t x = uint64_t(a.dwHighDateTime) << 32 | a.dwLowDateTime;
  uint64_t y = uint64_t(b.dwHighDateTime) << 32 | b.dwLowDateTime;
  return x / 10000000 == y / 10000000;  // to the second
}

}  // namespace

SmallDrive::SmallDrive(char letter, const char* size) : letter_(letter), host_(HostPath(NewFolder())) {
  if (Run("mount -t tmpfs -o size=" + std::string(size) + " bktest '" + host_ + "' 2>/dev/null") != 0) return;
  vandu::DriveInfo d;
  d.letter = letter;
  d.hostRoot = host_;
  ok_ = vandu::AddDrive(d);
}

SmallDrive::~SmallDrive() {
  if (ok_) vandu::RemoveDrive(letter_);
  Run("umount -l '" + host_ + "' 2>/dev/null");
}

std::map<std::u16string, FileState> ReadTree(const std::u16string& root) {
  std::map<std::u16string, FileState> out;
  Walk(root, u"", &out);
  return out;
}

std::string CompareTrees(const std::map<std::u16string, FileState>& want,
                         const std::map<std::u16string, FileState>& got) {
  for (auto& [name, s] : want) {
    std::string n = vandu::WideToUtf8(name);
    auto it = got.find(name);
    if (it == got.end()) return "missing " + n;
    if (it->second.attributes != s.attributes) return "attributes of " + n;
    if (it->second.data != s.data) return "content of " + n;
    if (!(s.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      if (!SameTime(it->second.written, s.written)) return "write time of " + n;
      if (!SameTime(it->second.created, s.created)) return "creation time of " + n;
    }
  }
  for (auto& [name, s] : got)
    if (!want.count(name)) return "extra " + vandu::WideToUtf8(name);
  return "";
}

Engine NewEngine() { return Engine(CreateIBC()); }

Engine Open(const std::u16string& projectFile, const char* password, IDataKeyProvider* key, DWORD* error) {
  Engine e = NewEngine();
  BYTE type = 0;
  DWORD err = 0;
  char guid[40], desc[256];
  WCHAR source[261];
  BOOL ok = e->OpenProject(projectFile.c_str(), password, key, &type, guid, sizeof guid, source, 261, desc, sizeof desc,
                           &err);
  if (error) *error = err;
  return ok ? std::move(e) : Engine();
}

std::vector<std::string> PointStamps(IBC* engine) {
  std::vector<std::string> out;
  IPointList* list = engine->GetPointList(nullptr);
  if (!list) return out;
  for (DWORD i = 0; i < list->GetCount(); ++i) {
    BackupPoint p;
    list->GetAt(&p, i);
    out.push_back(p.stamp);
  }
  engine->ReleasePointList(list);
  return out;
}

std::string Text(IBC* engine, DWORD code) {
  char buf[128];
  engine->GetErrorText(code, buf, sizeof buf);
  return vandu::GbkToUtf8(buf);
}

}  // namespace bktest
