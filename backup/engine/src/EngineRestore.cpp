// Backup engine: restoring a point and extracting files from it.
#include "Engine.h"

namespace backup::engine {

BOOL BackupEngine::RestorePoint(LPCWSTR destination, LPCWSTR stampArg, BackupCancel cancel, ULONGLONG* progress,
                                BOOL intoDestination, DWORD* error, LPCWSTR subFolder) {
  Scope scope(this);
  if (!destination || !stampArg || !archive_) return FALSE;
  Step(progress, 5);
  size_t chosen = 0;
  if (!CommonStart(stampArg, &chosen, error)) return FALSE;
  std::u16string dest = StripSlashes(destination);
  std::u16string target = dest;
  if (!intoDestination) {
    if (subFolder && *subFolder) {
      target = dest + u"\\" + subFolder;
    } else {
      SYSTEMTIME t;
      ParseStamp(stamp_, &t);
      char when[40];
      std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d_%02d_%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                    t.wSecond);
      target = dest + u"\\" + projectName_ + u"_" + W(when);
    }
    if (target.size() >= kMaxPath) {
      SetError(error, BACKUP_ERR_STRING);
      return FALSE;
    }
  }
  WrittenFiles written(target);
  if (!intoDestination && !IsFolder(target) && !CreateDirectoryW(target.c_str(), nullptr)) {
    SetError(error, BACKUP_ERR_RESTORE_FOLDER);
    return FALSE;
  }
  SortByStamp(snapshot_);
  archive_->Close();
  if (!archive_->Open(BackupArchive(stamp_).c_str(), password_.c_str(), provider_, error)) return FALSE;
  archive_->SortEntries();
  IEntryList* entries = archive_->GetEntryList();
  if (!entries) {
    archive_->Close();
    return FALSE;
  }
  Step(progress, 80);
  bool failed = false;
  bool diskFull = false;
  auto extracted = [&](BOOL ok, DWORD code) {
    if (ok) return true;
    failed = true;
    if (code == mrv::ARCHIVE_ERR_DISK_FULL) diskFull = true;
    return !diskFull;
  };
  bool cancelled = false;
  DWORD count = entries->GetCount();
  auto nameAt = [&](DWORD i, ArchiveEntry* e) {
    entries->GetAt(e, i);
    return EntryName(*e);
  };
  // The top-level files and folders go out one by one, each folder with
  // everything below it.
  std::set<std::u16string> topFolders;
  for (DWORD i = 0; i < count && !diskFull; ++i) {
    if (Cancelled(cancel)) {
      cancelled = true;
      break;
    }
    ArchiveEntry e;
    std::u16string name = nameAt(i, &e);
    if (StartsWithSvi(name)) continue;
    size_t slash = name.find(u'\\');
    bool folder = e.attributes & FILE_ATTRIBUTE_DIRECTORY;
    if (slash != std::u16string::npos && !(folder && slash == name.size() - 1)) continue;
    if (folder && !name.empty() && name.back() == u'\\') name.pop_back();
    if (!folder && e.pieceState != 1 && e.pieceState != 2) continue;
    DWORD code = 0;
    BOOL ok = folder ? archive_->Extract(name.c_str(), target.c_str(), progress, cancel, FALSE, &code, FALSE)
                     : archive_->ExtractEntry(name.c_str(), target.c_str(), progress, cancel, FALSE, &code, FALSE);
    if (folder) {
      topFolders.insert(name);
      written.Folder(target + u"\\" + name);
    } else {
      written.File(target + u"\\" + name);
    }
    extracted(ok, code);
  }
  for (DWORD i = 0; i < count && !cancelled && !topFolders.empty(); ++i) {
    ArchiveEntry e;
    std::u16string name = nameAt(i, &e);
    size_t slash = name.find(u'\\');
    if (slash == std::u16string::npos || !topFolders.count(name.substr(0, slash)) || StartsWithSvi(name)) continue;
    if (e.attributes & FILE_ATTRIBUTE_DIRECTORY)
      written.Folder(target + u"\\" + StripSlashes(name));
    else if (e.pieceState == 1 || e.pieceState == 2)
      written.File(target + u"\\" + name);
  }
  archive_->ReleaseList(entries);
  if (cancelled) {
    archive_->Close();
    return FALSE;
  }
  std::vector<FailureRecord> collected;
  std::string opened = stamp_;
  if (!diskFull && chosen > 0) {
    for (const SnapRecord& r : snapshot_) {
      if (Cancelled(cancel)) {
        cancelled = true;
        break;
      }
      if (StartsWithSvi(r.name) || r.IsFolder()) continue;
      std::string recStamp = A(r.stamp);
      if (recStamp == stamp_ || recStamp == kZeroStamp) continue;
      if (recStamp != opened) {
        Harvest(&collected);
        if (!OpenPointArchive(recStamp, error)) {
          SetError(error, BACKUP_ERR_OPEN_ARCHIVE);
          return FALSE;
        }
        opened = recStamp;
      }
      std::u16string dir = DirOf(r.name);
      std::u16string folder = dir.empty() ? target : target + u"\\" + dir;
      DWORD code = 0;
      written.File(target + u"\\" + r.name);
      if (!extracted(archive_->ExtractEntry(r.name.c_str(), folder.c_str(), progress, cancel, FALSE, &code, FALSE),
                     code))
        break;
    }
  }
  Step(progress, 15);
  Harvest(&collected);
  archive_->Close();
  if (cancelled) return FALSE;
  // Done only once everything written is on the disk.
  if (!written.Flush(&collected)) failed = true;
  failures_.insert(failures_.end(), collected.begin(), collected.end());
  if (diskFull) {
    SetError(error, mrv::ARCHIVE_ERR_DISK_FULL);
    return FALSE;
  }
  return failed || !collected.empty() ? FALSE : TRUE;
}

// A name chooses the files below it when it is a folder's (it ends with a
// backslash, or is empty for the whole point), else the one file so named:
// "abc" is not the beginning of "abcd.txt".
static bool Chosen(const std::u16string& record, const std::u16string& name) {
  if (name.empty() || name.back() == u'\\') return record.compare(0, name.size(), name) == 0;
  return record == name;
}

BOOL BackupEngine::ExtractFiles(LPCWSTR stampArg, LPCWSTR nameArg, LPCWSTR destination, BackupCancel cancel,
                                ULONGLONG* progress, DWORD* error) {
  Scope scope(this);
  if (!stampArg || !nameArg || !destination || !archive_) return FALSE;
  Step(progress, 10);
  size_t chosen = 0;
  if (!CommonStart(stampArg, &chosen, error)) return FALSE;
  std::u16string name = nameArg;
  std::u16string dest = StripSlashes(destination);
  std::vector<SnapRecord> selection;
  bool isFolder = false;
  for (const SnapRecord& r : snapshot_) {
    if (r.IsFolder()) {
      if (r.name == name) isFolder = true;
      continue;
    }
    if (Chosen(r.name, name) && !StartsWithSvi(r.name)) selection.push_back(r);
  }
  Step(progress, 20);
  if (selection.empty() && !isFolder) {
    SetError(error, BACKUP_ERR_BAD_NAME);
    return FALSE;
  }
  std::u16string folderName = isFolder ? name.substr(0, name.size() - 1) : u"";
  std::u16string lastComponent = folderName.substr(folderName.find_last_of(u'\\') + 1);
  bool failed = false;
  bool diskFull = false;
  std::vector<FailureRecord> collected;
  WrittenFiles written(dest);
  archive_->Close();
  if (isFolder) {
    if (!archive_->Open(BackupArchive(stamp_).c_str(), password_.c_str(), provider_, error)) return FALSE;
    DWORD code = 0;
    if (!archive_->Extract(folderName.c_str(), dest.c_str(), progress, cancel, FALSE, &code, FALSE)) {
      failed = true;
      diskFull = code == mrv::ARCHIVE_ERR_DISK_FULL;
    }
    // What the extraction wrote: the folder's entries below the destination.
    if (IEntryList* list = archive_->GetEntryList()) {
      const size_t cut = folderName.size() - lastComponent.size();
      for (DWORD i = 0; i < list->GetCount(); ++i) {
        ArchiveEntry e;
        list->GetAt(&e, i);
        std::u16string n = EntryName(e);
        if (n.compare(0, folderName.size(), folderName) != 0 ||
            (n.size() > folderName.size() && n[folderName.size()] != u'\\'))
          continue;
        if (e.attributes & FILE_ATTRIBUTE_DIRECTORY)
          written.Folder(StripSlashes(dest + u"\\" + n.substr(cut)));
        else if (e.pieceState == 1 || e.pieceState == 2)
          written.File(dest + u"\\" + n.substr(cut));
      }
      archive_->ReleaseList(list);
    }
    Harvest(&collected);
    archive_->Close();
  }
  SortByStamp(selection);
  Step(progress, 30);
  std::string opened;
  for (const SnapRecord& r : selection) {
    if (diskFull) break;
    if (Cancelled(cancel)) {
      archive_->Close();
      return FALSE;
    }
    std::string recStamp = A(r.stamp);
    if (isFolder && recStamp == stamp_) continue;
    if (recStamp != opened) {
      Harvest(&collected);
      if (!OpenPointArchive(recStamp, error)) return FALSE;
      opened = recStamp;
    }
    std::u16string folder = dest;
    if (isFolder) {
      folder += u"\\" + lastComponent;
      std::u16string below = DirOf(r.name.substr(name.size()));
      if (!below.empty()) folder += u"\\" + below;
    }
    if (folder.size() >= kMaxTreePath) {
      SetError(error, BACKUP_ERR_STRING);
      archive_->Close();
      return FALSE;
    }
    written.File(folder + u"\\" + r.name.substr(r.name.find_last_of(u'\\') + 1));
    Step(progress, 20);
    DWORD code = 0;
    if (!archive_->ExtractEntry(r.name.c_str(), folder.c_str(), progress, cancel, FALSE, &code, FALSE)) {
      failed = true;
      if (code == mrv::ARCHIVE_ERR_DISK_FULL) diskFull = true;
    }
  }
  Harvest(&collected);
  archive_->Close();
  Step(progress, 20);
  if (!written.Flush(&collected)) failed = true;
  failures_.insert(failures_.end(), collected.begin(), collected.end());
  if (diskFull) {
    SetError(error, mrv::ARCHIVE_ERR_DISK_FULL);
    return FALSE;
  }
  return failed || !collected.empty() ? FALSE : TRUE;
}

bool BackupEngine::CommonStart(LPCWSTR stampArg, size_t* chosen, DWORD* error) {
  if (IResultList* pending = archive_->GetFailureList()) archive_->ReleaseList(pending);
  failures_.clear();
  points_.clear();
  snapshot_.clear();
  if (!LoadPointList()) {
    SetError(error, BACKUP_ERR_POINT_LIST);
    return false;
  }
  std::string s = A(stampArg);
  size_t i = 0;
  while (i < points_.size() && points_[i].stamp != s) ++i;
  if (i == points_.size()) {
    SetError(error, BACKUP_ERR_NO_POINT);
    return false;
  }
  points_.resize(i + 1);
  *chosen = i;
  stamp_ = s;
  if (!LoadPointSnapshot(s, &snapshot_)) {
    SetError(error, BACKUP_ERR_POINT_SNAPSHOT);
    return false;
  }
  return true;
}

bool BackupEngine::OpenPointArchive(const std::string& stamp, DWORD* error) {
  archive_->Close();
  if (!archive_->Open(BackupArchive(stamp).c_str(), password_.c_str(), provider_, error)) return false;
  archive_->SortEntries();
  return true;
}

BOOL BackupEngine::SnapshotSize(LPCWSTR stamp, LPCWSTR prefix, ULONGLONG* size) {
  Scope scope(this);
  if (!size || !stamp) return FALSE;
  std::vector<SnapRecord> records;
  if (!LoadPointSnapshot(A(stamp), &records)) return FALSE;
  std::u16string p = prefix ? prefix : u"";
  uint64_t sum = 0;
  for (const SnapRecord& r : records)
    if (!prefix || Chosen(r.name, p)) sum += r.storedSize;
  *size = sum + 100;
  return TRUE;
}
}  // namespace backup::engine
