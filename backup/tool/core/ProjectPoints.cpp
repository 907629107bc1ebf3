// A project's points and one point's files as the dialogs list them; the point-count threshold file.
#include "ProjectPoints.h"

#include <win32/files.h>

#include <cstring>

// Loads a project's points, or the files of one point, through a short-lived engine object, and
// reads and writes the threshold number kept beside the project. The two Load functions open the
// project through OpenEngine, copy the engine's lists into plain entries and give the lists back
// before the engine goes. FolderItems then works on such a copied file list alone and needs no
// engine. The threshold functions are separate and touch only their own small file.
std::u16string PointTimeText(const char* stamp) {
  const std::string s(stamp, strnlen(stamp, 14));
  if (s.size() < 14) return FromAnsi(s);
  return FromAnsi(s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(8, 2) + ":" +
                  s.substr(10, 2) + ":" + s.substr(12, 2));
}

namespace {

// An engine object with the project open in it, released with its provider.
struct OpenEngine {
  KeyProviderRef key;
  IBC* engine = nullptr;
  // This body runs before the member `key` is destroyed, so the engine is gone before the service
  // reference its provider uses is released.
  ~OpenEngine() {
    if (engine) engine->Release();
  }
  // `*project` is changed only after the engine has opened it, so a failed open leaves it as it
  // was. `*error` stays 0 when the failure comes before OpenProject, as with a missing service.
  LoadResult Open(ProjectInfo* project, DWORD* error) {
    *error = 0;
    engine = CreateIBC();
    if (!engine) return LOAD_OPEN_FAILED;
    // For types 1 and 3 this succeeds without a provider, and key.get() then passes null to the
    // engine.
    if (!key.Acquire(project->protectionType)) return LOAD_NO_SERVICE;
    BYTE type = project->protectionType;
    char guid[100] = {}, description[100] = {};
    char16_t source[100] = {};
    if (!engine->OpenProject(project->path.c_str(), ToAnsi(project->password).c_str(), key.get(), &type, guid, 100,
                             source, 100, description, 100, error))
      return LOAD_OPEN_FAILED;
    project->protectionType = type;
    std::memcpy(project->guid, guid, sizeof guid);
    // The project's field is longer than the local buffer, so it is cleared first; otherwise the
    // tail of an older text could remain. The GUID fields are equally long and need no clearing.
    std::memset(project->description, 0, sizeof project->description);
    std::memcpy(project->description, description, sizeof description);
    std::memset(project->source, 0, sizeof project->source);
    std::memcpy(project->source, source, sizeof source);
    return LOAD_OK;
  }
};

}  // namespace

BOOL ReadPointEntries(IBC* engine, std::vector<PointEntry>* points) {
  IPointList* list = engine->GetPointList(nullptr);
  IBrokenPointList* broken = list ? engine->GetBrokenPoints() : nullptr;
  BOOL ok = FALSE;
  if (list && broken) {
    // Cleared only once both lists are there, so FALSE leaves the caller's old entries alone.
    points->clear();
    for (DWORD i = 0; i < list->GetCount(); ++i) {
      BackupPoint p{};
      list->GetAt(&p, i);
      PointEntry e;
      e.time = PointTimeText(p.stamp);
      e.note = FromAnsi(p.note ? p.note : "");
      // The broken list holds indexes into the point list, so each one is compared with the
      // position `i`.
      for (DWORD b = 0; b < broken->GetCount(); ++b)
        if (broken->GetAt(b) == i) e.restorable = 0;
      points->push_back(e);
    }
    ok = TRUE;
  }
  if (broken) engine->ReleaseBrokenPoints(broken);
  if (list) engine->ReleasePointList(list);
  return ok;
}

LoadResult LoadProjectPoints(ProjectInfo* project, std::vector<PointEntry>* points, DWORD* error) {
  OpenEngine open;
  if (LoadResult r = open.Open(project, error); r != LOAD_OK) return r;
  return ReadPointEntries(open.engine, points) ? LOAD_OK : LOAD_LIST_FAILED;
}

LoadResult LoadPointFiles(const ProjectInfo& project, DWORD index, std::vector<FileEntry>* files, DWORD* error) {
  // Open refills the project it is given, so it works on a copy and the caller's project stays
  // unchanged.
  ProjectInfo copy = project;
  OpenEngine open;
  if (LoadResult r = open.Open(&copy, error); r != LOAD_OK) return r;
  IPointList* list = open.engine->GetPointList(nullptr);
  if (!list) return LOAD_LIST_FAILED;
  // Stands for both an index past the end and a missing file list; a point without files is still
  // LOAD_OK, with `files` empty.
  LoadResult result = LOAD_LIST_FAILED;
  if (index < list->GetCount()) {
    BackupPoint p{};
    list->GetAt(&p, index);
    // The stamp may fill its array without a terminator, so its length is bounded.
    const std::u16string stamp = FromAnsi(std::string(p.stamp, strnlen(p.stamp, sizeof p.stamp)));
    if (IPointFileList* fileList = open.engine->GetPointFileList(stamp.c_str(), nullptr)) {
      files->clear();
      for (DWORD i = 0; i < fileList->GetCount(); ++i) {
        PointFileRecord r{};
        fileList->GetAt(&r, i);
        files->push_back(
            FileEntry{r.name ? std::u16string(r.name) : std::u16string(), FromAnsi(std::to_string(r.storedSize))});
      }
      open.engine->ReleasePointFileList(fileList);
      result = LOAD_OK;
    }
  }
  open.engine->ReleasePointList(list);
  return result;
}

// Picks the direct children by name prefix. For "Docs\", the entry "Docs\" itself is skipped,
// "Docs\a.txt" and "Docs\Sub\" are kept, and "Docs\Sub\b.txt" is dropped as deeper. A subfolder
// shows up only if it has an entry of its own.
std::vector<FolderEntry> FolderItems(const std::vector<FileEntry>& files, const std::u16string& folder) {
  std::vector<FolderEntry> out;
  for (const FileEntry& f : files) {
    if (f.name == folder || f.name.compare(0, folder.size(), folder) != 0) continue;
    std::u16string rest = f.name.substr(folder.size());
    // A leading backslash is stepped over, or "\Docs\" at the top would be taken for something
    // deeper.
    const size_t slash = rest.find(u'\\', rest.size() > 1 && rest[0] == u'\\' ? 1 : 0);
    // A backslash that ends the name only marks a folder; one before the end means another level.
    if (slash != std::u16string::npos && slash + 1 != rest.size()) continue;  // deeper down
    FolderEntry e;
    e.relativeName = rest;
    e.folder = !rest.empty() && rest.back() == u'\\';
    e.displayName = e.folder ? rest.substr(0, rest.size() - 1) : rest;
    if (!e.displayName.empty() && e.displayName[0] == u'\\') e.displayName.erase(0, 1);
    if (!e.folder) e.sizeText = f.sizeText;
    out.push_back(e);
  }
  return out;
}

std::u16string ThresholdFilePath(const std::u16string& projectFile) {
  const size_t slash = projectFile.find_last_of(u'\\');
  return (slash == std::u16string::npos ? std::u16string() : projectFile.substr(0, slash + 1)) + u"DelNumInfo.ini";
}

// Reads at most three characters: "250" gives 250 and "-12" gives -12. A file that opens but
// starts with no digit gives 0 and TRUE.
BOOL ReadThresholdFile(const std::u16string& projectFile, int* value) {
  HANDLE h = CreateFileW(ThresholdFilePath(projectFile).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  BYTE buffer[6] = {};
  DWORD got = 0;
  const BOOL ok = ReadFile(h, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(h);
  if (!ok) return FALSE;
  // A decimal integer as the digits run (an optional sign first).
  int n = 0, sign = 1;
  for (DWORD i = 0; i < got / 2; ++i) {
    const char16_t c = static_cast<char16_t>(buffer[i * 2] | buffer[i * 2 + 1] << 8);
    if (i == 0 && c == u'-') {
      sign = -1;
      continue;
    }
    if (c < u'0' || c > u'9') break;
    n = n * 10 + (c - u'0');
  }
  *value = sign * n;
  return TRUE;
}

BOOL WriteThresholdFile(const std::u16string& projectFile, int value) {
  // Three digits fill the 6-byte buffer exactly; a fourth would run past it.
  if (value < 0 || value > 999) return FALSE;
  const std::string digits = std::to_string(value);
  BYTE buffer[6] = {};
  // The high bytes and unused places stay zero, so 12 is stored as 31 00 32 00 00 00.
  for (size_t i = 0; i < digits.size(); ++i) buffer[i * 2] = static_cast<BYTE>(digits[i]);
  HANDLE h = CreateFileW(ThresholdFilePath(projectFile).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  DWORD done = 0;
  const BOOL ok = WriteFile(h, buffer, sizeof buffer, &done, nullptr) && done == sizeof buffer && FlushFileBuffers(h);
  CloseHandle(h);
  return ok;
}
