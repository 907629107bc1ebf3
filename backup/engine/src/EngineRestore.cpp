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
  bool failed = false;
  bool diskFull = false;
  DWORD report = 0;  // the code a failure without a full disk reports
  std::vector<FailureRecord> collected;
  // A file that cannot come back is recorded, and the rest go on.
  auto lose = [&](const SnapRecord& r, DWORD why, DWORD code) {
    collected.push_back(LostRecord(target + u"\\" + r.name, why));
    failed = true;
    if (!report) report = code;
  };
  auto extracted = [&](BOOL ok, DWORD code) {
    if (ok) return true;
    failed = true;
    if (code == mrv::ARCHIVE_ERR_DISK_FULL) diskFull = true;
    return !diskFull;
  };
  // The files this point's own archive holds for it, by the snapshot.
  std::unordered_set<std::u16string> own;
  for (const SnapRecord& r : snapshot_)
    if (!r.IsFolder() && !StartsWithSvi(r.name) && A(r.stamp) == stamp_) own.insert(r.name);
  archive_->Close();
  const bool opened = archive_->Open(BackupArchive(stamp_).c_str(), password_.c_str(), provider_, nullptr);
  // The project file opened with the same password and key: an archive of
  // it that does not open (missing, cut short, damaged, which the archive
  // library may tell as a wrong password) loses the files it holds.
  if (!opened) {
    const DWORD why = ArchiveLoss(BackupArchive(stamp_));
    for (const SnapRecord& r : snapshot_)
      if (own.count(r.name)) lose(r, why, BACKUP_ERR_OPEN_ARCHIVE);
  }
  IEntryList* entries = nullptr;
  if (opened) {
    archive_->SortEntries();
    entries = archive_->GetEntryList();
    if (!entries) {
      archive_->Close();
      return FALSE;
    }
  }
  Step(progress, 80);
  bool cancelled = false;
  DWORD count = entries ? entries->GetCount() : 0;
  auto nameAt = [&](DWORD i, ArchiveEntry* e) {
    entries->GetAt(e, i);
    return EntryName(*e);
  };
  // The archive holds just the files the snapshot names for it, or else it
  // is damaged (its names garbled, say) or holds files the point does not
  // list: then only the files the snapshot names come out, one by one, and
  // those the archive lacks are recorded.
  std::unordered_set<std::u16string> held;
  bool exact = true;
  for (DWORD i = 0; i < count; ++i) {
    ArchiveEntry e;
    std::u16string name = nameAt(i, &e);
    if ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) || (e.pieceState != 1 && e.pieceState != 2) || StartsWithSvi(name))
      continue;
    if (!own.count(name)) exact = false;
    held.insert(std::move(name));
  }
  if (held.size() != own.size()) exact = false;
  std::set<std::u16string> topFolders;
  for (DWORD i = 0; exact && i < count && !diskFull; ++i) {
    if (Cancelled(cancel)) {
      cancelled = true;
      break;
    }
    // The top-level files and folders go out one by one, each folder with
    // everything below it.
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
  if (entries) archive_->ReleaseList(entries);
  if (!exact) {
    for (const SnapRecord& r : snapshot_) {
      if (diskFull) break;
      if (Cancelled(cancel)) {
        cancelled = true;
        break;
      }
      if (StartsWithSvi(r.name)) continue;
      if (r.IsFolder()) {
        const std::u16string folder = target + u"\\" + StripSlashes(r.name);
        if (MakeFolders(folder)) written.Folder(folder);
        continue;
      }
      if (!own.count(r.name)) continue;
      if (!opened) continue;  // recorded above
      if (!held.count(r.name)) {
        lose(r, ERROR_FILE_CORRUPT, mrv::ARCHIVE_ERR_DAMAGED);
        continue;
      }
      const std::u16string dir = DirOf(r.name);
      const std::u16string folder = dir.empty() ? target : target + u"\\" + dir;
      DWORD code = 0;
      written.File(target + u"\\" + r.name);
      if (!MakeFolders(folder)) {
        lose(r, GetLastError(), 0);
        continue;
      }
      extracted(archive_->ExtractEntry(r.name.c_str(), folder.c_str(), progress, cancel, FALSE, &code, FALSE), code);
    }
  }
  if (cancelled) {
    archive_->Close();
    return FALSE;
  }
  // The files the earlier points' archives hold for this one.
  std::string openedStamp = stamp_;
  bool openedOk = opened;
  EntryIndex names;
  if (!diskFull && chosen > 0) {
    for (const SnapRecord& r : snapshot_) {
      if (Cancelled(cancel)) {
        cancelled = true;
        break;
      }
      if (StartsWithSvi(r.name) || r.IsFolder()) continue;
      std::string recStamp = A(r.stamp);
      if (recStamp == stamp_ || recStamp == kZeroStamp) continue;
      if (recStamp != openedStamp) {
        Harvest(&collected);
        openedStamp = recStamp;
        openedOk = OpenPointArchive(recStamp, nullptr) && ReadEntries(archive_, &names);
      }
      if (!openedOk) {
        lose(r, ArchiveLoss(BackupArchive(recStamp)), BACKUP_ERR_OPEN_ARCHIVE);
        continue;
      }
      if (!names.count(r.name)) {
        lose(r, ERROR_FILE_CORRUPT, BACKUP_ERR_OPEN_ARCHIVE);
        continue;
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
  if (!failed && collected.empty()) return TRUE;
  if (report) SetError(error, report);
  return FALSE;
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
  DWORD report = 0;  // the code a failure without a full disk reports
  std::vector<FailureRecord> collected;
  WrittenFiles written(dest);
  // Where a selected file goes.
  auto folderOf = [&](const SnapRecord& r) {
    std::u16string folder = dest;
    if (isFolder) {
      folder += u"\\" + lastComponent;
      std::u16string below = DirOf(r.name.substr(name.size()));
      if (!below.empty()) folder += u"\\" + below;
    }
    return folder;
  };
  auto lose = [&](const SnapRecord& r, DWORD why, DWORD code) {
    collected.push_back(LostRecord(folderOf(r) + u"\\" + r.name.substr(r.name.find_last_of(u'\\') + 1), why));
    failed = true;
    if (!report) report = code;
  };
  archive_->Close();
  // A folder comes out of the point's own archive whole when that archive
  // holds just the files the snapshot names for it below the folder;
  // otherwise its files come out one by one like the others.
  bool folderWhole = false;
  if (isFolder) {
    if (!archive_->Open(BackupArchive(stamp_).c_str(), password_.c_str(), provider_, nullptr)) {
      // its files are recorded below, as those of any archive that does not open
    } else if (IEntryList* list = archive_->GetEntryList()) {
      std::unordered_set<std::u16string> own, held;
      for (const SnapRecord& r : selection)
        if (A(r.stamp) == stamp_) own.insert(r.name);
      auto below = [&](const std::u16string& n) {
        return n.compare(0, folderName.size(), folderName) == 0 &&
               (n.size() == folderName.size() || n[folderName.size()] == u'\\');
      };
      for (DWORD i = 0; i < list->GetCount(); ++i) {
        ArchiveEntry e;
        list->GetAt(&e, i);
        std::u16string n = EntryName(e);
        if (below(n) && !(e.attributes & FILE_ATTRIBUTE_DIRECTORY) && (e.pieceState == 1 || e.pieceState == 2))
          held.insert(n);
      }
      folderWhole = held == own;
      if (folderWhole) {
        DWORD code = 0;
        if (!archive_->Extract(folderName.c_str(), dest.c_str(), progress, cancel, FALSE, &code, FALSE)) {
          failed = true;
          diskFull = code == mrv::ARCHIVE_ERR_DISK_FULL;
        }
        // What the extraction wrote: the folder's entries below the destination.
        const size_t cut = folderName.size() - lastComponent.size();
        for (DWORD i = 0; i < list->GetCount(); ++i) {
          ArchiveEntry e;
          list->GetAt(&e, i);
          std::u16string n = EntryName(e);
          if (!below(n)) continue;
          if (e.attributes & FILE_ATTRIBUTE_DIRECTORY)
            written.Folder(StripSlashes(dest + u"\\" + n.substr(cut)));
          else if (e.pieceState == 1 || e.pieceState == 2)
            written.File(dest + u"\\" + n.substr(cut));
        }
      }
      archive_->ReleaseList(list);
    }
    if (!folderWhole) {
      // The folder and those below it, as the snapshot lists them.
      for (const SnapRecord& r : snapshot_) {
        if (!r.IsFolder() || r.name.compare(0, name.size(), name) != 0) continue;
        const std::u16string folder = StripSlashes(dest + u"\\" + lastComponent + u"\\" + r.name.substr(name.size()));
        if (MakeFolders(folder)) written.Folder(folder);
      }
    }
    Harvest(&collected);
    archive_->Close();
  }
  SortByStamp(selection);
  Step(progress, 30);
  std::string opened;
  bool openedOk = false;
  EntryIndex names;
  for (const SnapRecord& r : selection) {
    if (diskFull) break;
    if (Cancelled(cancel)) {
      archive_->Close();
      return FALSE;
    }
    std::string recStamp = A(r.stamp);
    if (folderWhole && recStamp == stamp_) continue;
    if (recStamp != opened) {
      Harvest(&collected);
      opened = recStamp;
      openedOk = OpenPointArchive(recStamp, nullptr) && ReadEntries(archive_, &names);
    }
    if (!openedOk) {
      lose(r, ArchiveLoss(BackupArchive(recStamp)), BACKUP_ERR_OPEN_ARCHIVE);
      continue;
    }
    if (!names.count(r.name)) {
      lose(r, ERROR_FILE_CORRUPT, mrv::ARCHIVE_ERR_DAMAGED);
      continue;
    }
    const std::u16string folder = folderOf(r);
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
  if (!failed && collected.empty()) return TRUE;
  if (report) SetError(error, report);
  return FALSE;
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
