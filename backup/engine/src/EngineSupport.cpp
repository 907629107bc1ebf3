// The backup engine's shared helpers: Win32 file calls, workers, threaded tree listing, result lists.
#include "EngineSupport.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <win32/memory.h>

namespace backup::engine {

std::u16string W(const std::string& gbk) { return vandu::GbkToWide(gbk); }

std::string A(const std::u16string& wide) { return vandu::WideToGbk(wide); }

void Step(ULONGLONG* progress, uint64_t n) {
  if (progress) *progress += n;
}

// The flag is polled through the pointer, so whoever holds it can raise it while a job runs; a
// null pointer means the job cannot be cancelled.
bool Cancelled(BackupCancel cancel) { return cancel && *cancel != 0; }

void SetError(DWORD* error, DWORD code) {
  if (error) *error = code;
}

bool IsSvi(const std::u16string& name) {
  return vandu::EqualNoCase(name, kSvi) || vandu::EqualNoCase(name, kWorkFolder);
}

// Compares the prefix only, so longer names that begin with `kSvi`, such as paths below that
// folder, match too. `std::size` counts the terminating zero, hence the - 1.
bool StartsWithSvi(const std::u16string& name) {
  return name.size() >= std::size(kSvi) - 1 && vandu::EqualNoCase(name.substr(0, std::size(kSvi) - 1), kSvi);
}

// "D:\a\\" becomes "D:\a" and "D:\" becomes "D:", ready for callers that append a backslash and a
// name. A lone slash is kept.
std::u16string StripSlashes(std::u16string s) {
  while (s.size() > 1 && (s.back() == u'\\' || s.back() == u'/')) s.pop_back();
  return s;
}

// "a\b\c.txt" gives "a\b"; a name without a backslash gives an empty string, which callers take as
// the top folder.
std::u16string DirOf(std::u16string_view rel) {
  size_t i = rel.find_last_of(u'\\');
  return i == std::u16string_view::npos ? std::u16string() : std::u16string(rel.substr(0, i));
}

// Looks the name up in its folder without opening the file, so a file that another process holds
// unshared still counts as there.
bool Exists(const std::u16string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(path.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}

bool IsFolder(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would pass
  // as a folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool WriteLocal(const std::u16string& path, const void* data, size_t size) {
  // CREATE_ALWAYS is refused on an existing read-only, hidden or system file, so the attributes
  // are cleared first. The result is ignored because the file may not exist yet.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  // An empty write succeeds without touching `data`. `done` is compared with the uncut `size`, so
  // a size that does not fit a DWORD counts as a failure.
  bool ok = size == 0 || (WriteFile(h, data, DWORD(size), &done, nullptr) && done == size);
  CloseHandle(h);
  if (!ok) DeleteFileW(path.c_str());
  return ok;
}

// A file of exactly `limit` bytes is accepted. On failure `out` keeps what was read so far, so
// callers must go by the result.
bool ReadLocal(const std::u16string& path, Bytes* out, size_t limit) {
  out->clear();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint8_t buf[65536];
  DWORD got = 0;
  bool ok = true;
  while (true) {
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      ok = false;
      break;
    }
    // A successful read of zero bytes is the end of the file.
    if (got == 0) break;
    out->insert(out->end(), buf, buf + got);
    if (out->size() > limit) {
      ok = false;
      break;
    }
  }
  CloseHandle(h);
  return ok;
}

bool RemoveFile(const std::u16string& path) {
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(path.c_str());
}

bool FlushFolder(const std::u16string& folder) {
  // A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS, and FlushFileBuffers needs write
  // access. An empty name stands for the current folder.
  HANDLE h = CreateFileW(folder.empty() ? u"." : folder.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = FlushFileBuffers(h);
  CloseHandle(h);
  return ok;
}

// Flushing needs a handle with write access, which a read-only file refuses. Such a file loses the
// attribute for the length of the flush and gets it back afterwards.
bool FlushFile(const std::u16string& path, DWORD* error) {
  auto open = [&] {
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  };
  HANDLE h = open();
  // The attributes to put back; INVALID_FILE_ATTRIBUTES means that nothing was changed.
  DWORD readOnly = INVALID_FILE_ATTRIBUTES;
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    DWORD a = GetFileAttributesW(path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) {
      DWORD writable = a & ~DWORD(FILE_ATTRIBUTE_READONLY);
      // When read-only was the only attribute, the mask leaves 0, and FILE_ATTRIBUTE_NORMAL is
      // what stands for no attributes.
      if (SetFileAttributesW(path.c_str(), writable ? writable : FILE_ATTRIBUTE_NORMAL)) {
        readOnly = a;
        h = open();
      }
    }
  }
  bool ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
  // Taken before CloseHandle and SetFileAttributesW, which can replace the thread's last error.
  DWORD why = ok ? 0 : GetLastError();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // The attributes go back even after a failed flush, but a failure here is reported only if the
  // flush worked, so that the first error is kept.
  if (readOnly != INVALID_FILE_ATTRIBUTES && !SetFileAttributesW(path.c_str(), readOnly) && ok) {
    ok = false;
    why = GetLastError();
  }
  if (error) *error = why;
  return ok;
}

namespace {

// Starts `work` on a thread of its own, or does it here when no thread can
// be made.
template <class Work>
void RunBeside(std::vector<std::thread>* threads, Work work) {
  try {
    // The thread gets its own copy of `work`, but whatever that holds by reference must live until
    // the caller has joined the thread.
    threads->emplace_back(work);
  } catch (const std::system_error&) {
    // This runs to its end before the caller goes on, so the caller must not hold a lock that
    // `work` takes.
    work();
  }
}

}  // namespace

namespace {

// Lists folders of a tree on several threads; each folder's listing names
// the listings of its sub-folders, so that the tree is put together in the
// order a walk on one thread makes.
class FolderWalk {
 public:
  // Walkers at most: each one more made the status queries dearer in
  // processor time (measured: 2, 3, 4 and 8 cost 0.31, 0.32, 0.33 and 0.35 s
  // of a 40,000-file run) for less and less time saved.
  static constexpr size_t kWalkers = 4;

  // The root is listing 0 with an empty `rel`, queued before any walker starts. `wanted` is kept
  // by reference and must outlive the walk.
  FolderWalk(const std::u16string& source, const MetaWanted& wanted) : wanted_(wanted) {
    listings_.push_back({source, u"", {}, {}, {}, {}, false});
    queue_.push_back(0);
  }

  bool Run(Tree* out) {
    std::vector<std::thread> others;
    // hardware_concurrency may return 0, which the clamp turns into 1. The calling thread is one
    // of the `n` walkers, so n - 1 are started.
    const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kWalkers);
    // If a thread cannot be made, Work runs here and does the whole remaining walk; walkers that
    // come later find nothing queued and return.
    for (size_t i = 1; i < n; ++i) RunBeside(&others, [this] { Work(); });
    Work();
    for (std::thread& t : others) t.join();
    // Only an unreadable root fails the walk. A sub-folder that cannot be listed stays in the tree
    // with nothing below it.
    if (listings_[0].failed) return false;
    size_t total = out->items.size(), names = out->names.size();
    for (const Listing& l : listings_) {
      total += l.items.size();
      names += l.names.size();
    }
    out->items.reserve(total);
    out->ReserveStats(total);
    out->names.reserve(names);
    // The walkers are joined, so the listings can be read without the lock from here on. Items at
    // the top get parent -1.
    Emit(0, -1, out);
    return true;
  }

 private:
  // A folder's items, their paths in the listing's own pool of names.
  struct Listing {
    std::u16string path, rel;
    std::vector<TreeItem> items;
    std::vector<TreeStat> stats;
    std::u16string names;
    std::vector<size_t> below;  // per item: 1 + the index of its folder's listing, 0 for a file
    bool failed;
  };

  // `lock_` guards `listings_`, `queue_` and `active_`. It is let go only while a folder is being
  // read, when the listing belongs to the walker that took it off the queue.
  void Work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      // An empty queue is not the end while another walker is busy, since its folder may still add
      // sub-folders. The walk is over when nothing is queued and `active_` is 0.
      changed_.wait(hold, [&] { return !queue_.empty() || active_ == 0; });
      if (queue_.empty()) {
        changed_.notify_all();
        return;
      }
      Listing& l = listings_[queue_.front()];  // a deque keeps its elements in place
      queue_.pop_front();
      // Counted before the lock is let go; otherwise a waiting walker could see an empty queue
      // with nobody active and leave too early.
      ++active_;
      hold.unlock();
      List(l);
      hold.lock();
      size_t added = 0;
      for (size_t k = 0; k < l.items.size(); ++k) {
        if (!l.items[k].folder) continue;
        const std::u16string rel(l.names, l.items[k].relAt, l.items[k].relLength);
        // The item's name is what follows the listing's own `rel`: with `rel` "a" and the item
        // "a\b", substr(2) gives "b", which is added to the folder's path on disk.
        listings_.push_back(
            {l.path + u"\\" + rel.substr(l.rel.empty() ? 0 : l.rel.size() + 1), rel, {}, {}, {}, {}, false});
        // After the push the size is the new index + 1, the form `below` keeps so that 0 can mean
        // a file.
        l.below[k] = listings_.size();
        queue_.push_back(listings_.size() - 1);
        ++added;
      }
      --active_;
      // One waiting walker woken for each listing queued beyond the one this
      // walker takes next; all of them once the walk is over.
      if (queue_.empty() && active_ == 0)
        changed_.notify_all();
      else
        for (size_t k = 1; k < added; ++k) changed_.notify_one();
    }
  }

  // One read of the folder; a folder's own attributes and creation time are
  // always read, a file's only when `wanted_` asks for them.
  void List(Listing& l) {
    std::vector<vandu::FolderEntry> entries;
    auto want = [this](const vandu::FolderEntry& e) { return e.folder || !wanted_ || wanted_(e); };
    // An empty `wanted_` asks for every file's data.
    if (!vandu::ListFolder(l.path, want, &entries)) {
      l.failed = true;
      return;
    }
    l.items.reserve(entries.size());
    l.stats.reserve(entries.size());
    // Adds up the characters of all relative paths, separators included, so that the pool is
    // allocated once.
    size_t names = 0;
    for (const vandu::FolderEntry& e : entries) names += (l.rel.empty() ? 0 : l.rel.size() + 1) + e.name.size();
    l.names.reserve(names);
    for (const vandu::FolderEntry& e : entries) {
      // Left out at the top of the tree only. As no item is made for it, Work queues no listing
      // and nothing below it is walked.
      if (e.folder && l.rel.empty() && IsSvi(e.name)) continue;
      TreeItem item;
      // An offset into this listing's own pool; Emit shifts it when the pool joins the tree's.
      item.relAt = uint32_t(l.names.size());
      if (!l.rel.empty()) l.names.append(l.rel).append(1, u'\\');
      l.names.append(e.name);
      item.relLength = uint32_t(l.names.size() - item.relAt);
      item.folder = e.folder;
      item.meta = e.hasMeta;
      l.items.push_back(item);
      TreeStat stat;
      stat.creation = e.creation;
      stat.lastAccess = e.lastAccess;
      stat.lastWrite = e.lastWrite;
      stat.attributes = e.attributes;
      // The 64-bit size is split in halves: 5 GiB, 0x140000000, gives low 0x40000000 and high 1.
      stat.sizeLow = DWORD(e.size);
      stat.sizeHigh = DWORD(e.size >> 32);
      l.stats.push_back(stat);
    }
    l.below.assign(l.items.size(), 0);
  }

  // Each listing is let go once it is in `out`.
  void Emit(size_t at, int parent, Tree* out) {
    Listing& l = listings_[at];
    // Must be taken before the append: if the tree's pool holds 100 characters, an item at 12 in
    // the listing ends up at 112.
    const uint32_t base = uint32_t(out->names.size());
    out->names.append(l.names);
    for (size_t k = 0; k < l.items.size(); ++k) {
      out->items.push_back(l.items[k]);
      out->PushStat(l.stats[k]);
      out->items.back().parent = parent;
      out->items.back().relAt += base;
      // The item just pushed is the parent of everything the recursive call adds, so its index is
      // taken before that call.
      if (l.below[k]) Emit(l.below[k] - 1, int(out->items.size() - 1), out);
    }
    // Counted before the swaps, which leave the capacities empty. Swapping with a temporary frees
    // the memory, where clear() would keep it.
    freed_ += l.items.capacity() * sizeof(TreeItem) + l.stats.capacity() * sizeof(TreeStat) +
              l.names.capacity() * sizeof(char16_t) + l.below.capacity() * sizeof(size_t);
    std::vector<TreeItem>().swap(l.items);
    std::vector<TreeStat>().swap(l.stats);
    std::u16string().swap(l.names);
    std::vector<size_t>().swap(l.below);
    // The listings were made in the heaps of the walk's threads, which the
    // tree does not take from: their pages go back as the tree grows, not
    // once it is whole (at 40,000 files both held 2.5 MiB at once).
    if (freed_ >= kReleaseEvery) {
      vandu::ReleaseFreeMemory();
      freed_ = 0;
    }
  }

  static constexpr size_t kReleaseEvery = 512 << 10;
  size_t freed_ = 0;  // bytes of listings let go since pages were last given back

  const MetaWanted& wanted_;
  std::deque<Listing> listings_;
  std::deque<size_t> queue_;  // listings still to make
  size_t active_ = 0;         // listings being made
  std::mutex lock_;
  std::condition_variable changed_;
};

}  // namespace

WIN32_FIND_DATAW TreeStat::FindData(std::u16string_view rel) const {
  WIN32_FIND_DATAW fd;
  std::memset(&fd, 0, sizeof fd);
  fd.dwFileAttributes = attributes;
  fd.ftCreationTime = creation;
  fd.ftLastAccessTime = lastAccess;
  fd.ftLastWriteTime = lastWrite;
  // Without a backslash npos + 1 wraps to 0, so the whole of `rel` is the name.
  const size_t at = rel.find_last_of(u'\\') + 1;
  // One element is held back so that the zero set by memset ends a name that had to be cut.
  const size_t n = std::min(rel.size() - at, std::size(fd.cFileName) - 1);
  std::copy_n(rel.data() + at, n, fd.cFileName);
  return fd;
}

WIN32_FILE_ATTRIBUTE_DATA TreeStat::AttributeData() const {
  WIN32_FILE_ATTRIBUTE_DATA d;
  std::memset(&d, 0, sizeof d);
  d.dwFileAttributes = attributes;
  d.ftCreationTime = creation;
  d.ftLastAccessTime = lastAccess;
  d.ftLastWriteTime = lastWrite;
  d.nFileSizeHigh = sizeHigh;
  d.nFileSizeLow = sizeLow;
  return d;
}

bool WalkTree(const std::u16string& source, Tree* out, const MetaWanted& wanted) {
  bool walked;
  {
    // The inner scope destroys the walk, and with it the last of its memory, before free pages are
    // given back.
    FolderWalk walk(source, wanted);
    walked = walk.Run(out);
  }
  // What the walk's threads freed is given back before the files are stored.
  vandu::ReleaseFreeMemory();
  // A folder that exists but cannot be listed still counts as walked, with nothing added to `out`.
  return walked || IsFolder(source);
}

// Uses a thread for every item but the first, which the calling thread flushes, so it is meant for
// short lists. Indexes run through the files and then the folders: with two files, i = 2 is
// folders[0].
bool FlushTogether(const std::vector<std::u16string>& files, const std::vector<std::u16string>& folders) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> others;
  const size_t n = files.size() + folders.size();
  auto flush = [&](size_t i) {
    if (!(i < files.size() ? FlushFile(files[i], nullptr) : FlushFolder(folders[i - files.size()]))) ok = false;
  };
  for (size_t i = 1; i < n; ++i) RunBeside(&others, [&flush, i] { flush(i); });
  if (n) flush(0);
  for (std::thread& t : others) t.join();
  return ok;
}

bool CopyFileDurably(const std::u16string& from, const std::u16string& to) {
  // Overwrites an existing target. The folder is flushed as well because the new file's entry is
  // kept there.
  return CopyFileW(from.c_str(), to.c_str(), FALSE) && FlushTogether({to}, {DirOf(to)});
}

// Overwrites the file's present length with zeros and then deletes it. The deletion is tried even
// if the overwriting failed, and the result tells of the deletion alone.
bool ShredFile(const std::u16string& path) {
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  // OPEN_EXISTING keeps the file's length and space; CREATE_ALWAYS would cut it to nothing before
  // the zeros were written.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size)) {
      static const char zeros[65536] = {};
      for (LONGLONG left = size.QuadPart; left > 0;) {
        // The last piece is shorter: 70000 bytes go out as 65536 and 4464.
        DWORD n = static_cast<DWORD>(std::min<LONGLONG>(left, sizeof zeros)), done = 0;
        if (!WriteFile(h, zeros, n, &done, nullptr) || done == 0) break;
        left -= done;
      }
      // Without this the zeros might still be in the cache when the file is deleted, and not reach
      // the disk.
      FlushFileBuffers(h);
    }
    CloseHandle(h);
  }
  return DeleteFileW(path.c_str());
}

void Shredder::Shred(const std::u16string& path, std::shared_future<bool> after) {
  // An earlier job on the same path is finished first, so that two threads do not work on one
  // file.
  Wait(path);
  auto shred = [path, after] {
    // Only the end of `after` is awaited, not its value: the file is shredded even if the future
    // holds false. A future without a state means there is nothing to wait for.
    if (after.valid()) after.wait();
    ShredFile(path);
  };
  try {
    jobs_.push_back({path, std::thread(shred)});
  } catch (const std::system_error&) {
    // Without a thread the caller itself waits for `after`, so the caller must not be the one that
    // has to fulfil it.
    shred();
  }
}

void Shredder::Wait(const std::u16string& path) {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->path != path) {
      ++it;
      continue;
    }
    // The join must come before the erase, as destroying a thread that is still joinable ends the
    // process.
    it->thread.join();
    it = jobs_.erase(it);
  }
}

void Shredder::WaitAll() {
  for (Job& j : jobs_) j.thread.join();
  jobs_.clear();
}

// `keep` is emptied but not removed itself. Failures below are not passed up directly; they show
// when RemoveDirectoryW refuses a folder that is not empty.
bool DeleteFolderTree(const std::u16string& folder, const std::u16string& keep, bool shred) {
  // An empty name would turn into the pattern "\*", the root of the current drive.
  if (folder.empty() || folder.size() >= kMaxPath) return false;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((folder + u"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::u16string n = fd.cFileName;
      if (n == u"." || n == u"..") continue;
      std::u16string child = folder + u"\\" + n;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        DeleteFolderTree(child, keep, shred);
      else if (shred)
        ShredFile(child);
      else
        RemoveFile(child);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  if (folder == keep) return true;
  SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
  return RemoveDirectoryW(folder.c_str());
}

namespace {

// The folder holding `path`; a drive's root keeps its backslash.
std::u16string ParentOf(const std::u16string& path) {
  std::u16string d = DirOf(path);
  // "D:\x" has the parent "D:", which Windows reads as the current folder on that drive; "D:\" is
  // its root.
  if (d.size() == 2 && d[1] == u':') d += u'\\';
  return d;
}

bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

FailureRecord UnwritableRecord(const std::u16string& path, DWORD error) {
  FailureRecord r = UnreadableRecord(path, error);
  r.kind = mrv::kFailureExtract;
  // Cleared first so that no tail of the earlier message remains if the new one is shorter.
  std::memset(r.message, 0, sizeof r.message);
  std::string msg = vandu::Utf8ToGbk("文件无法写入");
  std::memcpy(r.message, msg.data(), std::min(msg.size(), sizeof r.message - 1));
  return r;
}

}  // namespace

// Must be built before the extraction creates anything, since it records which folders are
// missing. With only D:\a present, D:\a\b\c records D:\a\b\c and D:\a\b.
WrittenFiles::WrittenFiles(const std::u16string& destination) {
  // The destination and those of its parents that do not exist yet are made
  // by the extraction.
  for (std::u16string p = destination; !p.empty() && !IsFolder(p); p = DirOf(p)) folders_.push_back(p);
}

// Flushes the files first, on several threads, then each folder involved, on this one. Failures
// are appended to `failures`, and true means that none was added.
bool WrittenFiles::Flush(std::vector<FailureRecord>* failures) {
  std::mutex lock;
  bool ok = true;
  auto fail = [&](const std::u16string& path, DWORD why) {
    std::lock_guard<std::mutex> hold(lock);
    ok = false;
    failures->push_back(UnwritableRecord(path, why));
  };
  // Files in parallel: their flushes share the file system's journal commits.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each index to one thread, so no file is flushed twice or left out.
    for (size_t i; (i = next++) < files_.size();) {
      DWORD why = 0;
      // The callers list a file whether or not its extraction succeeded, so one that is not there
      // is no failure of the flush.
      if (!FlushFile(files_[i], &why) && !Missing(why)) fail(files_[i], why);
    }
  };
  // One thread for every 8 files, up to 8, this one included: 30 files give 3, so two are started;
  // below 16 files this thread works alone.
  const size_t threads = std::min<size_t>(files_.size() / 8, 8);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) RunBeside(&pool, work);
  work();
  for (std::thread& t : pool) t.join();
  // A set, so that a folder shared by many files is flushed once. Parents are added because a new
  // folder's own entry is kept in them.
  std::set<std::u16string> folders;
  for (const std::u16string& f : files_) folders.insert(ParentOf(f));
  for (const std::u16string& f : folders_) {
    folders.insert(f);
    folders.insert(ParentOf(f));
  }
  for (const std::u16string& f : folders) {
    if (f.empty() || FlushFolder(f)) continue;
    DWORD why = GetLastError();
    if (!Missing(why)) fail(f, why);
  }
  return ok;
}

ChangedSince::ChangedSince(const SYSTEMTIME& local) {
  // Local times from the second before the stamp's on, in UTC with the
  // zone's present offset, as FileTimeToLocalFileTime applies it.
  constexpr uint64_t kSecond = 10000000, kSlack = kSecond;
  FILETIME l, u;
  if (!SystemTimeToFileTime(&local, &l)) return;
  // FILETIME counts units of 100 ns, 10000000 to the second. The division drops the fraction and
  // the slack takes one second more: 10:20:30.400 gives 10:20:29.000.
  const uint64_t second = (uint64_t(l.dwHighDateTime) << 32 | l.dwLowDateTime) / kSecond * kSecond;
  // The values are unsigned, so a time within the first second is held at 0 and does not wrap.
  const uint64_t next = second > kSlack ? second - kSlack : 0;
  l.dwLowDateTime = DWORD(next);
  l.dwHighDateTime = DWORD(next >> 32);
  if (!LocalFileTimeToFileTime(&l, &u)) return;
  from_ = uint64_t(u.dwHighDateTime) << 32 | u.dwLowDateTime;
}

// ERROR_FILE_NOT_FOUND selects the message for a missing backup file; every other code gets the
// one for a damaged file.
FailureRecord LostRecord(const std::u16string& path, DWORD error) {
  FailureRecord r = UnreadableRecord(path, error);
  r.kind = mrv::kFailureExtract;
  std::memset(r.message, 0, sizeof r.message);
  const std::string msg = vandu::Utf8ToGbk(error == ERROR_FILE_NOT_FOUND ? "找不到备份文件。" : "备份文件已损坏。");
  std::memcpy(r.message, msg.data(), std::min(msg.size(), sizeof r.message - 1));
  return r;
}

// Meant for an archive that has just failed to open: a set that is there counts as damaged,
// otherwise as missing.
DWORD ArchiveLoss(const std::u16string& set) { return Exists(set) ? ERROR_FILE_CORRUPT : ERROR_FILE_NOT_FOUND; }

bool MakeFolders(const std::u16string& path) {
  if (IsFolder(path)) return true;
  const size_t slash = path.find_last_of(u'\\');
  // Parents are made first. For "D:\a\b" the backslash is at 4, so "D:\a" is made; there it is at
  // 2, which ends the recursion before the drive's root.
  if (slash != std::u16string::npos && slash > 2 && !MakeFolders(path.substr(0, slash))) return false;
  // Creation also fails if someone else has just made the folder, so a second look decides.
  return CreateDirectoryW(path.c_str(), nullptr) || IsFolder(path);
}

// These errors concern the disk as a whole and not the one file, so going on to the next file
// would not help.
bool IsFatalAddFailure(const FailureRecord& r) {
  return r.error == ERROR_DISK_FULL || r.error == ERROR_HANDLE_DISK_FULL || r.error == ERROR_WRITE_PROTECT;
}

FailureRecord UnreadableRecord(const std::u16string& path, DWORD error) {
  FailureRecord r;
  std::memset(&r, 0, sizeof r);
  size_t n = std::min(path.size(), std::size(r.path) - 1);
  // `n` counts UTF-16 units, two bytes each. A path that is too long is cut, and the zeroed record
  // supplies the terminator.
  std::memcpy(r.path, path.data(), n * 2);
  r.kind = kFailureAdd;
  r.error = error;
  std::string msg = vandu::Utf8ToGbk("文件无法读取");
  std::memcpy(r.message, msg.data(), std::min(msg.size(), sizeof r.message - 1));
  return r;
}

bool StampLess(const SnapRecord& a, const SnapRecord& b) { return a.stamp < b.stamp; }

// Groups records by stamp so that a restore opens each archive once for its run of files; the
// stable sort keeps the snapshot's order within a stamp.
void SortByStamp(std::vector<SnapRecord>& v) { std::stable_sort(v.begin(), v.end(), StampLess); }

// Names asked in the list's own order are found at `next_` with one comparison. Others go through
// an index sorted by name, built when first needed; -1 means not found.
int NameLookup::Find(std::u16string_view name) {
  const size_t count = Count();
  while (next_ < count && Folder(next_)) ++next_;
  if (next_ < count && Name(next_) == name) return int(next_++);
  // The index is rebuilt only when the count changes, so names must not be altered in place
  // between calls.
  if (sorted_.size() != count) {
    sorted_.resize(count);
    for (size_t i = 0; i < sorted_.size(); ++i) sorted_[i] = uint32_t(i);
    std::sort(sorted_.begin(), sorted_.end(), [&](uint32_t a, uint32_t b) { return Name(a) < Name(b); });
  }
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                             [&](uint32_t i, std::u16string_view n) { return Name(i) < n; });
  if (it == sorted_.end() || Name(*it) != name) return -1;
  // The cursor moves behind the match, so that a run of names in order from here is quick again.
  next_ = *it + 1;
  return int(*it);
}

bool SnapshotRecords::Decode(const Bytes& data) {
  clear();
  if (data.size() >= kSnapHeaderSize) {
    // Every record takes at least its header and a terminator; what is left
    // of the bytes is names.
    uint32_t count = 0;
    // The count is stored at offset 12, lowest byte first: 10 01 00 00 in hex is 0x110, or 272.
    for (int i = 0; i < 4; ++i) count |= uint32_t(data[12 + i]) << (8 * i);
    // Limits the count to what the data can hold, so that a damaged header cannot cause a huge
    // reservation. It also keeps the subtraction below from wrapping.
    const size_t records = std::min<size_t>(count, (data.size() - kSnapHeaderSize) / (kRecordHeaderSize + 2));
    records_.reserve(records);
    names_.reserve((data.size() - kSnapHeaderSize - records * (kRecordHeaderSize + 2)) / 2);
  }
  return DecodeSnapshot(data, [this](const SnapRecordRef& r) {
    size_t s = stamps_.size();
    // Records come in runs of one stamp: the last one is asked first.
    if (s && stamps_.back() == r.stamp)
      s -= 1;
    else
      for (s = 0; s < stamps_.size() && stamps_[s] != r.stamp; ++s) {}
    // A stamp not seen before gets the next index; records keep that index and not a copy of the
    // text.
    if (s == stamps_.size()) stamps_.emplace_back(r.stamp);
    // The name's start is the pool's size before the append, so these two lines must stay in this
    // order.
    records_.push_back({r.originalSize, r.storedSize, uint32_t(names_.size()), uint32_t(r.name.size()), uint32_t(s)});
    names_.append(r.name);
  });
}

void SnapshotRecords::clear() {
  std::u16string().swap(names_);
  std::vector<std::u16string>().swap(stamps_);
  std::vector<Record>().swap(records_);
}

std::u16string EntryName(const ArchiveEntry& e) {
  const WCHAR* name = e.name;
  // `nameLength` sets the length, not a terminator, and is limited to the array so that a bad
  // value cannot read past it.
  return std::u16string(name, std::min<size_t>(e.nameLength, std::size(e.name)));
}

bool ReadEntries(IMrvArchive* archive, EntryIndex* out) {
  // Callers reuse one index for archive after archive, so the previous one's names must go first.
  out->clear();
  // The lambda captures nothing, so that it can be passed as a plain function pointer; the index
  // reaches it through `context`. If a name occurs twice, the later entry's sizes stay.
  auto add = [](void* context, LPCWSTR name, DWORD length, DWORD, ULONGLONG original, ULONGLONG stored) -> BOOL {
    (*static_cast<EntryIndex*>(context))[std::u16string(name, length)] = {original, stored};
    return TRUE;
  };
  return MrvArchiveVisitEntries(archive, add, out);
}

}  // namespace backup::engine
