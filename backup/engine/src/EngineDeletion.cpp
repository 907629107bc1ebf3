// Backup engine: deleting a point, its files carried to the next one.
#include "Engine.h"

namespace backup::engine {

// A snapshot record's stamp names the point whose archive holds the file, so later points can
// depend on this one. Files the next snapshot takes from here are first copied into the next
// point's archive, then the later snapshots are restamped, the list is rewritten and the folder
// removed last. A failure before the list rewrite leaves the point listed.
BOOL BackupEngine::DeletePoint(LPCWSTR stampArg, BackupCancel cancel, ULONGLONG* progress, DWORD* error) {
  Scope scope(this);
  if (!stampArg || !archive_) return FALSE;
  Step(progress, 10);
  snapshot_.clear();
  if (!LoadPointList()) {
    SetError(error, BACKUP_ERR_POINT_LIST);
    return FALSE;
  }
  std::string d = A(stampArg);
  // The size of the list stands for "not found"; if a stamp occurs twice, the last match wins.
  size_t di = points_.size();
  for (size_t i = 0; i < points_.size(); ++i)
    if (points_[i].stamp == d) di = i;
  if (di == points_.size()) {
    SetError(error, BACKUP_ERR_NO_POINT);
    return FALSE;
  }
  if (di + 1 < points_.size()) {
    PointLine& next = points_[di + 1];
    std::vector<SnapRecord> deleted;
    if (!LoadPointSnapshot(next.stamp, &snapshot_) || !LoadPointSnapshot(d, &deleted)) return FALSE;
    Step(progress, 10);
    std::vector<SnapRecord> carry;
    // With points 1, 2 and 3 and 2 being deleted, snapshot 3's records stamped 2 are carried,
    // while those stamped 1 stay in archive 1.
    for (const SnapRecord& r : snapshot_)
      if (A(r.stamp) == d) carry.push_back(r);
    Step(progress, 20);
    uint64_t volumes = 0;
    if (!CarryFilesToNextPoint(carry, next.stamp, d, cancel, progress, &volumes)) return FALSE;
    if (Cancelled(cancel)) return FALSE;
    // This changes only the list in memory; RewritePointList stores it. CheckPoint later expects
    // that many volumes on the disk.
    next.volumeCount = volumes;
    Step(progress, 10);
    // Runs after the carried files are committed, so that no snapshot names the next archive
    // before it holds them.
    if (!RestampLaterSnapshots(di + 1, d)) return FALSE;
    Step(progress, 10);
  }
  // Must be worked out before the erase, which shortens the list and shifts the later indexes.
  const bool last = di + 1 == points_.size();
  // The list is rewritten before the folder goes, so that a failed rewrite
  // leaves the point listed with everything it needs.
  points_.erase(points_.begin() + long(di));
  if (!RewritePointList()) return FALSE;
  Step(progress, 30);
  bool removed = DeletePointFolder(d);
  snapshot_.clear();
  points_.clear();
  Step(progress, 10);
  if (!removed && last) {
    SetError(error, BACKUP_ERR_DELETE_POINT);
    return FALSE;
  }
  return TRUE;
}

// Counts only the files held by this point itself, each with its stored and original size, plus a
// fixed 100: one file of 40 stored and 100 original gives 240.
BOOL BackupEngine::GetDeleteSize(LPCWSTR stampArg, ULONGLONG* size) {
  Scope scope(this);
  if (!size || !stampArg) return FALSE;
  std::string s = A(stampArg);
  std::vector<SnapRecord> records;
  if (!LoadPointSnapshot(s, &records)) return FALSE;
  uint64_t sum = 0;
  for (const SnapRecord& r : records)
    if (A(r.stamp) == s) sum += r.storedSize + r.originalSize;
  *size = sum + 100;
  return TRUE;
}

bool BackupEngine::CarryFilesToNextPoint(const std::vector<SnapRecord>& carry, const std::string& next,
                                         const std::string& d, BackupCancel cancel, ULONGLONG* progress,
                                         uint64_t* volumes) {
  std::u16string work;
  if (!GetWorkFolder(&work)) return false;
  ArchiveHolder src, dst;
  if (!src.a || !dst.a) return false;
  if (!src.a->Open(BackupArchive(d).c_str(), password_.c_str(), provider_, nullptr)) return false;
  src.a->SortEntries();
  if (!dst.a->Open(BackupArchive(next).c_str(), password_.c_str(), provider_, nullptr)) return false;
  std::vector<std::u16string> done;
  // Takes out the entries added so far and returns false, so a caller can return its result
  // directly.
  auto rollback = [&] {
    for (const std::u16string& n : done) dst.a->DeleteEntry(n.c_str(), FALSE, 0);
    dst.a->Commit();
    return false;
  };
  for (const SnapRecord& r : carry) {
    if (Cancelled(cancel)) return rollback();
    DWORD code = 0;
    bool ok = src.a->ExtractEntry(r.name.c_str(), work.c_str(), progress, cancel, FALSE, &code, FALSE);
    // "docs\a.txt" becomes "a.txt" in the work folder. Without a backslash, npos + 1 wraps to 0
    // and the whole name is kept.
    std::u16string local = work + u"\\" + r.name.substr(r.name.find_last_of(u'\\') + 1);
    std::u16string dir = DirOf(r.name);
    FailureRecord fr;
    ok = ok && dst.a->AddFile(local.c_str(), progress, cancel, &fr, dir.c_str());
    DeleteFolderTree(work, work, true);
    if (!ok) return rollback();
    done.push_back(r.name);
  }
  ULONGLONG count = 0;
  if (!dst.a->Commit() || !dst.a->GetLastVolumeNumber(&count)) return rollback();
  *volumes = count;
  return true;
}

// Reuses snapshot_ as a buffer, so its earlier contents are lost.
bool BackupEngine::RestampLaterSnapshots(size_t from, const std::string& d) {
  std::u16string wd = W(d);
  std::u16string wn = W(points_[from].stamp);
  for (size_t i = from; i < points_.size(); ++i) {
    if (!LoadPointSnapshot(points_[i].stamp, &snapshot_)) return false;
    bool changed = false;
    for (SnapRecord& r : snapshot_)
      if (r.stamp == wd) {
        r.stamp = wn;
        changed = true;
      }
    // A snapshot without the deleted stamp needs no new archive.
    if (!changed) continue;
    Bytes bytes = EncodeSnapshot(snapshot_);
    if (!ReplaceEntry(PointFolder(points_[i].stamp) + u"\\snap.vkb", u"snap.txt", bytes.data(), bytes.size()))
      return false;
  }
  return true;
}
}  // namespace backup::engine
