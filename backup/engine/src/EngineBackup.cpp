// Backup engine: full and incremental backup runs.
#include "Engine.h"

#include <functional>
#include <future>

namespace backup::engine {

BOOL BackupEngine::Backup(LPCWSTR sourceArg, DWORD, DWORD, BackupCancel cancel, ULONGLONG* progress, DWORD compression,
                          DWORD cryptMode, LPCSTR note, DWORD* error) {
  Scope scope(this);
  ResetRun();
  if (!sourceArg || !archive_) return FALSE;
  // A run that fails for its destination says why (a full disk, no access,
  // no folder) among its failures.
  auto fail = [&](DWORD code) {
    SetError(error, code);
    if (!Cancelled(cancel)) NoteDestinationFault();
    return FALSE;
  };
  std::u16string source = StripSlashes(sourceArg);
  NoteSource(source);
  SYSTEMTIME now;
  GetLocalTime(&now);
  stamp_ = MakeStamp(now);
  // The copy reaches the disk with the point's folder, before the point
  // list names the point; until then the project file is the one it copies.
  const std::u16string old = projectFile_ + u".old";
  if (!CopyFileW(projectFile_.c_str(), old.c_str(), FALSE)) {
    return fail(BACKUP_ERR_COPY_PROJECT_FILE);
  }
  Bytes stored;
  bool haveSource = false;
  if (!LoadPointList(&stored, &haveSource)) {
    return fail(BACKUP_ERR_POINT_LIST);
  }
  for (const PointLine& p : points_)
    if (p.stamp == stamp_) {
      return fail(BACKUP_ERR_STAMP_USED);
    }
  std::u16string folder = PointFolder(stamp_);
  if (Exists(folder)) DeleteFolderTree(folder, u"");  // left by a run that never recorded its point
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    return fail(BACKUP_ERR_POINT_FILES);
  }
  const std::u16string storedSource(reinterpret_cast<const char16_t*>(stored.data()), stored.size() / 2);
  const bool sourceChanges = !haveSource || storedSource != std::u16string(sourceArg);
  if (!sourceChanges) listCopy_ = projectFile_ + u".bak";
  std::string noteText = EscapeNote(note ? note : "");
  bool incremental = !points_.empty();
  bool ok = incremental ? RunIncrementalBackup(source, folder, noteText, compression, cryptMode, cancel, progress)
                        : RunFullBackup(source, folder, noteText, compression, cryptMode, cancel, progress);
  // The walk and the last point's records served the run's snapshot, which
  // is stored (or given up) by now.
  tree_.clear();
  std::vector<EntrySizes>().swap(storedInRun_);
  std::vector<uint32_t>().swap(added_);
  addedFirst_ = 0;
  previous_.clear();
  std::vector<DWORD>().swap(previousAttributes_);
  if (!ok) {
    archive_->Close();
    DeleteFolderTree(folder, u"");
    return fail(incremental ? BACKUP_ERR_INCREMENTAL_BACKUP : BACKUP_ERR_FULL_BACKUP);
  }
  // The point is recorded and complete from here on: later failures are
  // reported but keep its folder, so that it stays restorable.
  if (!haveSource) {
    return fail(BACKUP_ERR_READ_SOURCE);
  }
  if (sourceChanges) {
    std::u16string s = sourceArg;
    if (!ReplaceEntry(projectFile_, u"backupsource.txt", s.data(), s.size() * 2)) {
      return fail(BACKUP_ERR_WRITE_SOURCE);
    }
  }
  if (!listCopied_ && !CopyFileDurably(projectFile_, projectFile_ + u".bak")) {
    return fail(BACKUP_ERR_POINT_FILES);
  }
  return TRUE;
}

BOOL BackupEngine::GetBackupSize(LPCWSTR sourceArg, ULONGLONG* size) {
  Scope scope(this);
  if (!size || !sourceArg) return FALSE;
  *size = 0;
  points_.clear();
  snapshot_.clear();
  if (!LoadPointList()) return FALSE;
  std::u16string source = StripSlashes(sourceArg);
  uint64_t sum = 0;
  if (!points_.empty()) {
    if (!LoadPointSnapshot(points_.back().stamp, &snapshot_)) return FALSE;
    SYSTEMTIME last;
    if (!ParseStamp(points_.back().stamp, &last)) return FALSE;
    NameLookup lookup(snapshot_);
    if (!ChangedFilesSize(source, u"", ChangedSince(last), &lookup, &sum)) return FALSE;
  } else {
    sum = archive_ ? archive_->GetDiskFolderSize(source.c_str(), nullptr) : 0;
  }
  *size = sum + 100;
  return TRUE;
}

bool BackupEngine::SourceExists(const std::u16string& source) {
  if (source.size() < 4) {
    char16_t letter = source.empty() ? 0 : char16_t(vandu::FoldUpper(source[0]));
    return letter >= u'A' && letter <= u'Z' && (GetLogicalDrives() >> (letter - u'A') & 1);
  }
  return IsFolder(source);
}

bool BackupEngine::CreateBackupArchive(const std::u16string& folder, DWORD compression, DWORD cryptMode) {
  archive_->Close();
  return archive_->CreateVolumeSet((folder + u"\\backup" + W(stamp_) + u".vkb").c_str(), compression, cryptMode, type_,
                                   password_.c_str(), provider_, kBackupSplit, 0, 0);
}

bool BackupEngine::AbsorbAddFailure(const FailureRecord& r) {
  if (r.kind == kFailureNone) return false;
  failures_.push_back(r);  // a fatal one tells why the run ends
  return !IsFatalAddFailure(r);
}

void BackupEngine::NoteDestinationFault() {
  for (const FailureRecord& r : failures_)
    if (IsFatalAddFailure(r)) return;
  // The project's folder is asked as a writer finds it: there, and taking
  // a file of some size to the disk.
  DWORD why = 0;
  if (!IsFolder(projectFolder_)) {
    why = ERROR_PATH_NOT_FOUND;
  } else {
    const std::u16string probe = projectFolder_ + u"\\~probe.tmp";
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      why = GetLastError();
    } else {
      static const char zeros[65536] = {};
      DWORD done = 0;
      if (!WriteFile(h, zeros, sizeof zeros, &done, nullptr) || done != sizeof zeros || !FlushFileBuffers(h))
        why = GetLastError();
      CloseHandle(h);
      DeleteFileW(probe.c_str());
    }
  }
  if (why != ERROR_PATH_NOT_FOUND && why != ERROR_FILE_NOT_FOUND && why != ERROR_ACCESS_DENIED &&
      why != ERROR_WRITE_PROTECT && why != ERROR_DISK_FULL && why != ERROR_HANDLE_DISK_FULL)
    return;
  FailureRecord r = UnreadableRecord(projectFolder_, why);
  std::memset(r.message, 0, sizeof r.message);
  const char* text = why == ERROR_DISK_FULL || why == ERROR_HANDLE_DISK_FULL    ? "磁盘空间不足。"
                     : why == ERROR_ACCESS_DENIED || why == ERROR_WRITE_PROTECT ? "拒绝访问。"
                                                                                : "找不到路径。";
  const std::string msg = vandu::Utf8ToGbk(text);
  std::memcpy(r.message, msg.data(), std::min(msg.size(), sizeof r.message - 1));
  failures_.push_back(r);
}

bool BackupEngine::RunFullBackup(const std::u16string& source, const std::u16string& folder, const std::string& note,
                                 DWORD compression, DWORD cryptMode, BackupCancel cancel, ULONGLONG* progress) {
  // As an incremental run in which every file changed: one walk serves the
  // archive and the snapshot, and one pipeline reads and compresses every
  // file. The walk reads each file's attributes and times, which the
  // archive takes without looking the file up again.
  Step(progress, 2);
  if (!SourceExists(source)) return false;
  tree_.clear();
  if (!WalkTree(source, &tree_)) return false;
  for (TreeItem& item : tree_.items) item.changed = !item.folder;
  if (Cancelled(cancel)) return false;
  uint64_t volumes = 0;
  std::shared_future<bool> archived, stored;
  std::promise<bool> noChain;  // no earlier point to check
  noChain.set_value(true);
  if (!WriteIncrementalArchive(source, folder, compression, cryptMode, cancel, progress, noChain.get_future().share(),
                               &volumes, &archived))
    return false;
  Step(progress, 10);
  if (!WriteSnapshot(source, folder, cancel, &stored)) return false;
  Step(progress, 60);
  if (!AppendPoint(note, volumes, {archived, stored})) return false;
  Step(progress, 28);
  return true;
}

bool BackupEngine::RunIncrementalBackup(const std::u16string& source, const std::u16string& folder,
                                        const std::string& note, DWORD compression, DWORD cryptMode,
                                        BackupCancel cancel, ULONGLONG* progress) {
  const PointLine last = points_.back();
  // One walk of the source serves the changed files, the folder entries
  // and the snapshot. The last point's snapshot is read beside it (or
  // after it, when no thread can be made); the check of the archives that
  // snapshot names goes on while this run's changed files are stored, and
  // tells the attributes they hold each file with: a file whose attributes
  // alone changed is stored after them. The point is named only once the
  // check has passed.
  tree_.clear();
  SYSTEMTIME lastTime;
  if (!ParseStamp(last.stamp, &lastTime)) return false;
  const ChangedSince since(lastTime);
  std::future<bool> loaded = std::async(std::launch::async | std::launch::deferred,
                                        [this, &last] { return LoadPointSnapshot(last.stamp, &previous_); });
  auto mayHaveChanged = [&since](const vandu::FolderEntry& e) { return since.MayHaveChanged(e); };
  const bool walked = SourceExists(source) && WalkTree(source, &tree_, mayHaveChanged);
  if (!loaded.get()) return false;
  // The load's thread freed the snapshot's bytes as read from its set.
  vandu::ReleaseFreeMemory();
  Step(progress, 5);
  // previous_ is only read from here on, by the check and by this thread.
  std::shared_future<bool> chained =
      std::async(std::launch::async | std::launch::deferred, [this] { return CheckSnapshotChain(); }).share();
  Step(progress, 20);
  if (Cancelled(cancel) || !walked) return false;
  Step(progress, 10);
  NameLookup lookup(previous_);
  for (size_t i = 0; i < tree_.size(); ++i) {
    TreeItem& item = tree_[i];
    if (item.folder) continue;
    item.previous = lookup.Find(tree_.Rel(item));
    item.changed = since(tree_.Stat(i).lastWrite) || since(tree_.Stat(i).creation) || item.previous < 0;
  }
  Step(progress, 10);
  // The archive and the snapshot reach the disk side by side, and beside
  // the copy of the project file and the new point list, which replaces
  // the old one only once all of them are there. Leaving early waits for
  // the flushes under way (the last reference to each waits for it).
  uint64_t volumes = 0;
  std::shared_future<bool> archived, stored;
  if (!WriteIncrementalArchive(source, folder, compression, cryptMode, cancel, progress, chained, &volumes, &archived))
    return false;
  Step(progress, 15);
  if (!WriteSnapshot(source, folder, cancel, &stored)) return false;
  Step(progress, 30);
  if (!AppendPoint(note, volumes, {archived, stored})) return false;
  Step(progress, 10);
  return true;
}

bool BackupEngine::CheckSnapshotChain() {
  // The names each archive must hold, in snapshot order, which as a rule
  // is the order the archive lists them in: one pass over its records
  // follows the names, and only names it did not meet so are looked for in
  // a second pass. The archives are read side by side.
  struct Wanted {
    const SnapshotRecords* previous;
    std::vector<uint32_t> records;  // in previous_, each a name
    std::vector<DWORD>* attributes;
    size_t met = 0;  // records[0..met) were met in order
    std::u16string_view name(size_t k) const { return previous->name(records[k]); }
  };
  previousAttributes_.assign(previous_.size(), 0);
  const std::u16string zero = W(kZeroStamp);
  std::map<std::u16string, Wanted> wanted;
  Wanted* group = nullptr;
  std::u16string_view groupStamp;
  for (size_t i = 0; i < previous_.size(); ++i) {
    if (previous_.IsFolder(i) || previous_.stamp(i) == zero) continue;
    if (!group || groupStamp != previous_.stamp(i)) {
      groupStamp = previous_.stamp(i);
      group = &wanted[std::u16string(groupStamp)];
      group->previous = &previous_;
      group->attributes = &previousAttributes_;
    }
    group->records.push_back(uint32_t(i));
  }
  std::vector<std::pair<const std::u16string, Wanted>*> jobs;
  for (auto& w : wanted) jobs.push_back(&w);
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  // Each archive is read for the visit alone, to its end (a directory
  // damaged anywhere fails the check, as its opening would), and its
  // directory is never held.
  auto holds = [&](IMrvArchive* a, const std::u16string& set, Wanted& w) {
    auto visit = [&](MrvEntryVisit f, void* context) {
      return MrvArchiveVisitSet(a, set.c_str(), password_.c_str(), provider_, f, context, nullptr);
    };
    // Each record holds its own slot of the attributes: the threads never
    // write the same one.
    auto inOrder = [](void* context, LPCWSTR name, DWORD length, DWORD attributes, ULONGLONG, ULONGLONG) -> BOOL {
      auto* w = static_cast<Wanted*>(context);
      if (w->met < w->records.size() && w->name(w->met) == std::u16string_view(name, length))
        (*w->attributes)[w->records[w->met++]] = attributes;
      return TRUE;
    };
    if (w.records.empty()) return true;
    if (!visit(inOrder, &w)) return false;
    if (w.met == w.records.size()) return true;
    struct Rest {
      std::unordered_map<std::u16string_view, size_t> records;
      std::vector<DWORD>* attributes;
    } rest{{}, w.attributes};
    for (size_t k = w.met; k < w.records.size(); ++k) rest.records.emplace(w.name(k), w.records[k]);
    auto seen = [](void* context, LPCWSTR name, DWORD length, DWORD attributes, ULONGLONG, ULONGLONG) -> BOOL {
      auto* r = static_cast<Rest*>(context);
      auto it = r->records.find(std::u16string_view(name, length));
      if (it != r->records.end()) {
        (*r->attributes)[it->second] = attributes;
        r->records.erase(it);
      }
      return TRUE;
    };
    return visit(seen, &rest) && rest.records.empty();
  };
  auto work = [&] {
    ArchiveHolder h;
    for (size_t i; ok && (i = next++) < jobs.size();)
      if (!h.a || !holds(h.a, BackupArchive(A(jobs[i]->first)), jobs[i]->second)) ok = false;
  };
  std::vector<std::thread> others;
  const size_t threads = std::min<size_t>(jobs.size(), std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8));
  for (size_t t = 1; t < threads; ++t) {
    try {
      others.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : others) t.join();
  return ok;
}

bool BackupEngine::ChangedFilesSize(const std::u16string& folder, const std::u16string& rel, const ChangedSince& since,
                                    NameLookup* last, uint64_t* sum) {
  std::vector<vandu::FolderEntry> entries;
  auto want = [&since](const vandu::FolderEntry& e) { return !e.folder && since.MayHaveChanged(e); };
  if (!vandu::ListFolder(folder, want, &entries)) return IsFolder(folder);
  for (const vandu::FolderEntry& e : entries) {
    std::u16string childRel = rel.empty() ? e.name : rel + u"\\" + e.name;
    if (e.folder) {
      if (!ChangedFilesSize(folder + u"\\" + e.name, childRel, since, last, sum)) return false;
      continue;
    }
    if (since(e.creation) || since(e.lastWrite) || last->Find(childRel) < 0) *sum += e.size;
  }
  return true;
}

bool BackupEngine::AddTreeFolders(const std::u16string& source) {
  const size_t top = tree_.size();
  std::vector<std::vector<size_t>> children(top + 1);
  for (size_t i = 0; i < top; ++i)
    if (tree_[i].folder) children[tree_[i].parent < 0 ? top : size_t(tree_[i].parent)].push_back(i);
  // A folder whose entry cannot be added ends its parent's entries.
  std::function<bool(size_t)> add = [&](size_t node) {
    for (size_t i : children[node]) {
      const TreeItem& item = tree_[i];
      if (!item.folder) continue;
      const std::u16string full = tree_.Path(source, i);
      const std::u16string parentRel = DirOf(tree_.Rel(i));
      if (!archive_->AddFolderEntry(full.c_str(), tree_.Stat(i).FindData(tree_.Rel(i)), parentRel.c_str()))
        return node != top;
      add(i);
    }
    return true;
  };
  return add(top);
}

bool BackupEngine::WriteIncrementalArchive(const std::u16string& source, const std::u16string& folder,
                                           DWORD compression, DWORD cryptMode, BackupCancel cancel, ULONGLONG* progress,
                                           const std::shared_future<bool>& chained, uint64_t* volumes,
                                           std::shared_future<bool>* committed) {
  if (!CreateBackupArchive(folder, compression, cryptMode)) return false;
  if (!AddTreeFolders(source)) return false;
  // The tree items stored, in the order they went in.
  std::vector<uint32_t>& added = added_;
  added.clear();
  addedFirst_ = 0;
  struct Run {
    BackupEngine* e;
    BackupCancel cancel;
    std::vector<uint32_t>* added;
    const uint32_t* batch = nullptr;  // tree items of the batch being stored
  } run{this, cancel, &added};
  auto done = [](void* context, size_t i, BOOL stored, const FailureRecord* record) -> BOOL {
    auto* r = static_cast<Run*>(context);
    if (stored) r->added->push_back(r->batch[i]);
    return (stored || r->e->AbsorbAddFailure(*record)) && !Cancelled(r->cancel);
  };
  // The chosen files go in walk order; those behind the one being stored
  // are read and compressed meanwhile.
  // Files go in batches, so that the paths and the pipeline's jobs are held
  // for one batch at a time, not for the whole tree (at 4,096 a batch's
  // held 2 MiB).
  constexpr size_t kBatch = 2048;
  // A file whose attributes the walk read is not looked up again. `stat`
  // tells what the walk read of chosen[k].
  auto store = [&](const std::vector<uint32_t>& chosen, auto&& stat, bool releaseBehind) {
    std::vector<std::u16string> paths, dirs;
    std::vector<WIN32_FILE_ATTRIBUTE_DATA> known;
    std::vector<MrvAddItem> items;
    for (size_t from = 0; from < chosen.size(); from += kBatch) {
      const size_t n = std::min(kBatch, chosen.size() - from);
      paths.clear();
      dirs.clear();
      known.clear();
      for (size_t k = from; k < from + n; ++k) {
        paths.push_back(tree_.Path(source, chosen[k]));
        dirs.push_back(DirOf(tree_.Rel(chosen[k])));
        known.push_back(stat(k).AttributeData());
      }
      items.resize(n);
      for (size_t i = 0; i < n; ++i)
        items[i] = {paths[i].c_str(), dirs[i].c_str(), tree_[chosen[from + i]].meta ? &known[i] : nullptr};
      // The batch holds its own copy, and goes in walk order: every item up
      // to its last is a folder (its entry is in), stored before, in the
      // batch, or kept aside for the next pass; after the last batch, all.
      if (releaseBehind && from + n == chosen.size())
        tree_.ReleaseStats();
      else if (releaseBehind)
        tree_.ReleaseStatsBefore(size_t(chosen[from + n - 1]) + 1);
      run.batch = chosen.data() + from;
      if (Cancelled(cancel) || !MrvArchiveAddFiles(archive_, items.data(), n, progress, cancel, done, &run))
        return false;
    }
    return !Cancelled(cancel);
  };
  // The lists of items are made to their size (at 40,000 files a doubled
  // list of positions held 0.5 MiB).
  std::vector<uint32_t> chosen;
  chosen.reserve(
      size_t(std::count_if(tree_.items.begin(), tree_.items.end(), [](const TreeItem& t) { return t.changed; })));
  for (size_t i = 0; i < tree_.size(); ++i)
    if (tree_[i].changed) chosen.push_back(uint32_t(i));
  // The files the second pass looks at keep what the walk read of them;
  // the rest of it goes as the first pass stores its files (a full run
  // has none to keep).
  std::vector<uint32_t> unchanged;
  std::vector<TreeStat> unchangedStats;
  for (size_t i = 0; i < tree_.size(); ++i) {
    const TreeItem& item = tree_[i];
    if (item.folder || item.changed || !item.meta) continue;
    unchanged.push_back(uint32_t(i));
    unchangedStats.push_back(tree_.Stat(i));
  }
  added.reserve(chosen.size());
  if (!store(
          chosen, [&](size_t k) -> const TreeStat& { return tree_.Stat(chosen[k]); }, true))
    return false;
  tree_.ReleaseStats();
  addedFirst_ = added.size();
  // Then those whose kept attributes alone differ from what the last
  // point's archives hold (without its attributes read, a file has not
  // changed at all since before the point: its change time says so).
  if (!chained.get()) return false;
  std::vector<uint32_t>().swap(chosen);
  std::vector<TreeStat> chosenStats;
  for (size_t k = 0; k < unchanged.size(); ++k) {
    TreeItem& item = tree_[unchanged[k]];
    if ((unchangedStats[k].attributes & kKeptAttributes) ==
        (previousAttributes_[size_t(item.previous)] & kKeptAttributes))
      continue;
    item.changed = true;
    chosen.push_back(unchanged[k]);
    chosenStats.push_back(unchangedStats[k]);
  }
  std::vector<uint32_t>().swap(unchanged);
  std::vector<TreeStat>().swap(unchangedStats);
  if (!chosen.empty() && !store(
                             chosen, [&](size_t k) -> const TreeStat& { return chosenStats[k]; }, false))
    return false;
  ULONGLONG count = 0;
  if (!archive_->GetLastVolumeNumber(&count)) return false;
  *volumes = count;
  if (!MatchStored(added)) return false;
  *committed = std::async(std::launch::async | std::launch::deferred, [this] {
                 const bool ok = archive_->Commit();
                 archive_->Close();
                 return ok;
               }).share();
  return true;
}

bool BackupEngine::MatchStored(const std::vector<uint32_t>& added) {
  // The archive lists its files in the order they went in: one pass pairs
  // each record with its tree item, and only records met out of that order
  // are looked up by name afterwards.
  struct Match {
    Tree& tree;
    const std::vector<uint32_t>& added;
    std::vector<EntrySizes>& sizes;
    size_t next = 0;
    EntryIndex rest;
  } m{tree_, added, storedInRun_, 0, {}};
  storedInRun_.assign(added.size(), EntrySizes{});
  auto visit = [](void* context, LPCWSTR name, DWORD length, DWORD attributes, ULONGLONG original,
                  ULONGLONG stored) -> BOOL {
    auto* m = static_cast<Match*>(context);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return TRUE;
    const std::u16string_view n(name, length);
    if (m->next < m->added.size() && m->tree.Rel(m->added[m->next]) == n) {
      const size_t k = m->next++;
      m->sizes[k] = {original, stored};
      m->tree[m->added[k]].inRun = true;
    } else {
      m->rest[std::u16string(n)] = {original, stored};
    }
    return TRUE;
  };
  if (!MrvArchiveVisitEntries(archive_, visit, &m)) return false;
  for (size_t k = m.next; k < added.size() && !m.rest.empty(); ++k) {
    auto it = m.rest.find(std::u16string(tree_.Rel(added[k])));
    if (it == m.rest.end()) continue;
    storedInRun_[k] = it->second;
    tree_[added[k]].inRun = true;
  }
  // Each pass stored its items in walk order; should one not, both are
  // put in that order together.
  auto ascending = [&](size_t from, size_t to) {
    return std::is_sorted(added_.begin() + std::ptrdiff_t(from), added_.begin() + std::ptrdiff_t(to));
  };
  if (addedFirst_ > added_.size() || !ascending(0, addedFirst_) || !ascending(addedFirst_, added_.size())) {
    std::vector<uint32_t> order(added_.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = uint32_t(k);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return added_[a] < added_[b]; });
    std::vector<uint32_t> items(order.size());
    std::vector<EntrySizes> sizes(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      items[k] = added_[order[k]];
      sizes[k] = storedInRun_[order[k]];
    }
    added_.swap(items);
    storedInRun_.swap(sizes);
    addedFirst_ = added_.size();
  }
  return true;
}

const EntrySizes* BackupEngine::StoredSizes(size_t item) const {
  for (auto [from, to] : {std::pair{size_t(0), addedFirst_}, std::pair{addedFirst_, added_.size()}}) {
    auto b = added_.begin() + std::ptrdiff_t(from), e = added_.begin() + std::ptrdiff_t(to);
    auto it = std::lower_bound(b, e, uint32_t(item));
    if (it != e && *it == item) return &storedInRun_[size_t(it - added_.begin())];
  }
  return nullptr;
}

bool BackupEngine::WriteSnapshot(const std::u16string& source, const std::u16string& folder, BackupCancel cancel,
                                 std::shared_future<bool>* stored) {
  snapshot_.clear();
  std::set<std::u16string> failed;
  for (const FailureRecord& f : failures_) failed.insert(std::u16string(f.path));
  return WriteIncrementalSnapshot(source, folder, cancel, failed, stored);
}

bool BackupEngine::WriteIncrementalSnapshot(const std::u16string& source, const std::u16string& folder,
                                            BackupCancel cancel, const std::set<std::u16string>& failed,
                                            std::shared_future<bool>* stored) {
  // The walk's view: a changed file counts once this run's archive holds
  // it; the others are unchanged since the last point and keep its record.
  // The records are encoded straight from the walk and the last snapshot
  // as the snapshot's set takes them in, never held whole; the walk is let
  // go once the snapshot is stored.
  auto list = std::make_shared<SnapshotSource>();
  list->positions = tree_.size();
  list->record = [this, source, failed, stamp = W(stamp_), zero = W(kZeroStamp)](size_t i, SnapRecordRef* r) {
    const TreeItem& item = tree_[i];
    *r = SnapRecordRef();
    r->name = tree_.Rel(item);
    if (item.folder) {
      r->stamp = zero;
      r->folder = true;
      return true;
    }
    if (!failed.empty() && failed.count(tree_.Path(source, i))) return false;
    if (item.changed) {
      const EntrySizes* sizes = item.inRun ? StoredSizes(i) : nullptr;
      if (!sizes) return false;
      r->stamp = stamp;
      r->originalSize = sizes->original;
      r->storedSize = sizes->stored;
    } else {
      const size_t p = size_t(item.previous);
      r->stamp = previous_.stamp(p);
      r->originalSize = previous_.originalSize(p);
      r->storedSize = previous_.storedSize(p);
    }
    return true;
  };
  return StoreSnapshot(folder, cancel, stored, nullptr, list);
}
}  // namespace backup::engine
