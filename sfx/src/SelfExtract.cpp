// ExtractAllFromSelf: the archive behind the program checked whole, then extracted entry by entry.
#include "SelfExtract.h"

#include <win32/base.h>
#include <win32/errors.h>
#include <win32/files.h>

#include "SingleArchive.h"

namespace {

bool Cancelled(const volatile LONG* cancel) { return cancel && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0; }

bool IsFolder(const std::string& p) {
  DWORD a = GetFileAttributesA(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// True when the path or one of its parents exists as something else than a folder.
bool PartIsFile(const std::string& p) {
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '\\') continue;
    std::string part = p.substr(0, i);
    if (part.size() < 3 && part.size() >= 2 && part[1] == ':') continue;  // "C:"
    DWORD a = GetFileAttributesA(part.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return true;
  }
  return false;
}

bool MakeFolder(const std::string& p) { return mrv::MakeDirectoryPath(p) && IsFolder(p); }

}  // namespace

bool ExtractAllFromSelf(const char* ownPath, const char* destination, const char* password, uint64_t* done,
                        const volatile LONG* cancel, int* code, const SfxReplacePrompt& replace) {
  *code = kSfxOk;
  std::string dest = destination;
  if (!dest.empty() && dest.back() == '\\') dest.pop_back();
  if (Cancelled(cancel)) {
    *code = kSfxCancelled;
    return false;
  }
  // The archive is read and checked before the destination is made, so a
  // wrong password or a damaged archive leaves no trace.
  mrv::SingleArchive archive;
  DWORD err = 0;
  if (!archive.OpenReadOnly(ownPath, password, &err)) {
    *code = err == mrv::kErrWrongArchivePassword ? kSfxWrongPassword
            : err == ERROR_FILE_CORRUPT          ? kSfxDamaged
                                                 : kSfxNoArchive;
    return false;
  }
  for (const auto& e : archive.Entries()) {
    if (!mrv::SafeArchiveName(e.name)) {
      *code = kSfxDamaged;
      return false;
    }
  }
  if (!MakeFolder(dest)) {
    *code = PartIsFile(dest) ? kSfxDestIsFile : kSfxNoFolder;
    return false;
  }
  const auto& entries = archive.Entries();
  // An entry that could not be placed is passed over; the run goes on, but
  // it does not end as a success.
  bool missed = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (Cancelled(cancel)) {
      *code = kSfxCancelled;
      return false;
    }
    const mrv::SingleEntry& e = entries[i];
    std::string path = dest + "\\" + e.name;
    size_t slash = path.rfind('\\');
    if (path.size() >= MAX_PATH || !MakeFolder(path.substr(0, slash))) {
      missed = true;
      continue;
    }
    if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) {
      missed = !MakeFolder(path) || missed;
      continue;
    }
    if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES && !(replace && replace(path))) continue;
    DWORD why = 0;
    if (archive.ExtractFile(i, path.c_str(), done, cancel, &why)) continue;
    if (Cancelled(cancel)) {
      *code = kSfxCancelled;
      return false;
    }
    if (why == ERROR_FILE_CORRUPT) {
      *code = kSfxBadData;
      return false;
    }
    if (why == ERROR_NOT_SUPPORTED) return false;  // an unknown compression method
    missed = true;                                 // a file that cannot be created is passed over
  }
  if (missed) *code = kSfxIncomplete;
  return !missed;
}
