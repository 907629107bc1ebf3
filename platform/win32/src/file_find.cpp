// FindFirstFile / FindNextFile / FindClose.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "win32/folder_scan.h"
#include "win32/hostfile.h"
#include "win32/kobject.h"
#include "file_object.h"

using namespace vandu;
using namespace vandu::detail;

namespace {

struct Entry {
  Entry(std::u16string n, std::string h, const struct stat& s = {}, bool l = false)
      : name(std::move(n)), host(std::move(h)), st(s), link(l) {}
  std::u16string name;
  std::string host;
  struct stat st;
  bool link = false;  // a symbolic link (st describes its target)
  // Where its attributes are read: a folder and a name in it (no folder:
  // by host path), or read already.
  std::shared_ptr<const HostFd> metaDir;
  std::string metaName;
  bool haveMeta = false;
  FileMeta meta;
};

class FindObject : public KObject {
 public:
  const char* TypeName() const override { return "Find"; }
  std::vector<Entry> entries;
  size_t next = 0;
  std::mutex mutex;
};

// Windows wildcard match without regard to case ('*', '?').
bool Match(std::u16string_view pat, std::u16string_view name) {
  size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == u'?' || FoldUpper(pat[p]) == FoldUpper(name[n]))) {
      ++p, ++n;
    } else if (p < pat.size() && pat[p] == u'*') {
      star = p++;
      mark = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  // A trailing ".*" also matches names without an extension.
  while (p < pat.size() && (pat[p] == u'*' || (pat[p] == u'.' && p + 1 < pat.size() && pat[p + 1] == u'*'))) ++p;
  return p == pat.size();
}

bool WinMatch(std::u16string_view pat, std::u16string_view name) {
  if (pat.size() > 1 && pat.back() == u'.' && pat[pat.size() - 2] != u'.') {
    if (name.find(u'.') != std::u16string_view::npos) return false;
    return Match(pat.substr(0, pat.size() - 1), name);
  }
  return Match(pat, name);
}

bool IsLink(const std::string& host) {
  struct stat st;
  return lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

FileMeta MetaOf(const Entry& e) {
  if (e.haveMeta) return e.meta;
  return ReadMetaAt(e.metaDir ? e.metaDir->get() : -1, e.metaName, e.host);
}

template <class Data, class Conv>
void Fill(const Entry& e, Data* d, Conv conv) {
  std::memset(d, 0, sizeof *d);
  const FileMeta meta = MetaOf(e);
  d->dwFileAttributes = AttributesOf(meta, e.st, nullptr);
  if (e.link) d->dwFileAttributes = (d->dwFileAttributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_REPARSE_POINT;
  uint64_t c, a, w;
  TimesOf(meta, e.st, &c, &a, &w);
  d->ftCreationTime = Ft(c);
  d->ftLastAccessTime = Ft(a);
  d->ftLastWriteTime = Ft(w);
  uint64_t size = S_ISDIR(e.st.st_mode) ? 0 : uint64_t(e.st.st_size);
  d->nFileSizeHigh = DWORD(size >> 32);
  d->nFileSizeLow = DWORD(size);
  auto name = conv(e.name);
  size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
  std::copy(name.begin(), name.begin() + n, d->cFileName);
}

// The entries a search for `pattern` finds, in listing order; an error code
// when it finds none.
DWORD Gather(LPCWSTR pattern, std::vector<Entry>& out) {
  if (!pattern) return ERROR_INVALID_PARAMETER;
  Resolved r;
  if (DWORD e = Resolve(pattern, r, true)) return e;
  if (!r.parentExists) return ERROR_PATH_NOT_FOUND;
  if (r.isRoot) return ERROR_FILE_NOT_FOUND;
  std::u16string pat = r.lastName;
  bool wild = pat.find_first_of(u"*?") != std::u16string::npos;
  std::string dir = r.host.substr(0, r.host.rfind('/'));
  if (!wild) {
    if (!r.exists) return ERROR_FILE_NOT_FOUND;
    Entry e{Utf8ToWide(r.host.substr(r.host.rfind('/') + 1)), r.host, r.st, r.link};
    e.meta = ReadMeta(r);
    e.haveMeta = true;
    out.push_back(std::move(e));
  } else {
    struct stat dst;
    if (fstat(r.dirFd, &dst) != 0 || !S_ISDIR(dst.st_mode)) return ERROR_PATH_NOT_FOUND;
    // The folder stays open for the entries' attributes, read as they are asked for.
    std::shared_ptr<const HostFd> dirFd = r.ownDir ? std::make_shared<const HostFd>(std::move(r.ownDir))
                                                   : std::shared_ptr<const HostFd>(r.root, &r.root->fd);
    if (pat == u"*.*") pat.resize(1);  // "*.*" matches every name
    // A drive's root has no "." and ".." entries; other folders do.
    bool driveRoot = std::count(r.full.begin(), r.full.end(), u'\\') == 1;
    std::vector<Entry> found;
    // Looked up beside the listing, not by the whole path again.
    std::vector<hostfile::Entry> names;
    if (int err = hostfile::List(dirFd->get(), &names)) return ErrnoToWin32(err);
    {
      for (const hostfile::Entry& de : names) {
        std::u16string wname = Utf8ToWide(de.name);
        if (!WinMatch(pat, wname)) continue;
        Entry e{std::move(wname), dir + "/" + de.name, {}};
        e.metaDir = dirFd;
        e.metaName = de.name;
        if (hostfile::StatAt(dirFd->get(), de.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(e.st.st_mode)) {
          // Shown as what it leads to; a link off the drive or to nothing
          // is no entry.
          auto target = std::make_shared<HostFd>();
          if (!LinkTarget(*r.root, e.host, target.get(), &e.metaName, &e.st)) continue;
          e.link = true;
          e.metaDir = std::move(target);
        }
        found.push_back(std::move(e));
      }
    }
    // Each name is folded once, not at every comparison.
    std::vector<std::pair<std::u16string, size_t>> order(found.size());
    for (size_t i = 0; i < found.size(); ++i) order[i] = {FoldUpper(found[i].name), i};
    std::sort(order.begin(), order.end());
    if (!driveRoot) {
      struct stat pst;
      std::string parent = dir.substr(0, dir.rfind('/'));
      auto dot = [&](std::u16string name, const std::string& host, const struct stat& st, const char* at) {
        Entry e(std::move(name), host, st, IsLink(host));
        e.metaDir = dirFd;  // read beside the listing too
        e.metaName = at;
        out.push_back(std::move(e));
      };
      if (Match(pat, u".")) dot(u".", dir, dst, ".");
      if (Match(pat, u"..") && stat(parent.c_str(), &pst) == 0) dot(u"..", parent, pst, "..");
    }
    for (const auto& [key, i] : order) out.push_back(std::move(found[i]));
    if (out.empty()) return ERROR_FILE_NOT_FOUND;
  }
  return 0;
}

HANDLE First(LPCWSTR pattern, std::vector<Entry>& out) {
  if (DWORD e = Gather(pattern, out)) return SetLastError(e), INVALID_HANDLE_VALUE;
  auto obj = std::make_shared<FindObject>();
  obj->entries = std::move(out);
  obj->next = 1;
  out = {obj->entries.front()};
  SetLastError(0);
  return InsertHandle(obj);
}

template <class Data, class Conv>
BOOL Next(HANDLE h, Data* data, Conv conv) {
  auto f = LookupHandleAs<FindObject>(h);
  if (!f || !data) return SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE), FALSE;
  std::lock_guard<std::mutex> lock(f->mutex);
  if (f->next >= f->entries.size()) return SetLastError(ERROR_NO_MORE_FILES), FALSE;
  Fill(f->entries[f->next++], data, conv);
  return TRUE;
}

auto ToWide = [](const std::u16string& s) { return s; };
auto ToGbk = [](const std::u16string& s) { return WideToGbk(s); };

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (!data) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  std::vector<Entry> first;
  HANDLE h = First(pattern, first);
  if (h != INVALID_HANDLE_VALUE) Fill(first.front(), data, ToWide);
  return h;
}

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  if (!data) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  WideArg w(pattern);
  std::vector<Entry> first;
  HANDLE h = First(w.isNull ? nullptr : w.value.c_str(), first);
  if (h != INVALID_HANDLE_VALUE) Fill(first.front(), data, ToGbk);
  return h;
}

BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) { return Next(h, data, ToWide); }
BOOL FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) { return Next(h, data, ToGbk); }

bool vandu::ListFolder(std::u16string_view folder, const std::function<bool(const FolderEntry&)>& wantMeta,
                       std::vector<FolderEntry>* out) {
  // What Gather does for "folder\\*", without its per-entry records: each
  // entry's status and attributes go straight into its FolderEntry, read
  // through the folder's descriptor, and "." and ".." are never made.
  out->clear();
  std::u16string pattern(folder);
  pattern += u"\\*";
  Resolved r;
  if (DWORD e = Resolve(pattern, r, true)) return SetLastError(e), false;
  if (!r.parentExists) return SetLastError(ERROR_PATH_NOT_FOUND), false;
  if (r.isRoot) return SetLastError(0), true;
  struct stat dst;
  if (fstat(r.dirFd, &dst) != 0 || !S_ISDIR(dst.st_mode)) return SetLastError(ERROR_PATH_NOT_FOUND), false;
  std::vector<hostfile::Entry> names;
  if (int err = hostfile::List(r.dirFd, &names)) return SetLastError(ErrnoToWin32(err)), false;
  // Where the change time does not follow the attributes and creation time,
  // every entry is told changed at the moment of the listing.
  const bool changeKnown = !names.empty() && ChangeTimeCoversMeta(r.dirFd);
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  auto ns = [](const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  const std::string dir = r.host.substr(0, r.host.rfind('/'));
  std::vector<FolderEntry> found;
  found.reserve(names.size());
  for (const hostfile::Entry& de : names) {
    struct stat st;
    if (hostfile::StatAt(r.dirFd, de.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link is shown as what it leads to; one off the drive or to nothing
    // is no entry.
    HostFd target;
    std::string targetName;
    const bool link = S_ISLNK(st.st_mode);
    if (link && !LinkTarget(*r.root, dir + "/" + de.name, &target, &targetName, &st)) continue;
    FolderEntry& f = found.emplace_back();
    f.name = Utf8ToWide(de.name);
    f.folder = S_ISDIR(st.st_mode);
    f.size = f.folder ? 0 : uint64_t(st.st_size);
    f.lastWrite = Ft(UnixNsToFiletime(ns(st.st_mtim)));
    f.lastAccess = Ft(UnixNsToFiletime(ns(st.st_atim)));
    f.change = Ft(UnixNsToFiletime(ns(changeKnown && !link ? st.st_ctim : now)));
    f.creation = f.lastWrite;
    FileMeta meta;
    if (wantMeta && wantMeta(f)) {
      meta = link ? ReadMetaAt(target.get(), targetName, dir + "/" + de.name)
                  : ReadMetaAt(r.dirFd, de.name, dir + "/" + de.name);
      f.hasMeta = true;
      uint64_t c, a, w;
      TimesOf(meta, st, &c, &a, &w);
      f.creation = Ft(c);
    }
    f.attributes = AttributesOf(meta, st, nullptr);
    if (link) f.attributes = (f.attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_REPARSE_POINT;
  }
  // FindFirstFileW's order: by the folded names, each folded once, into one
  // pool; equal ones keep the listing's order.
  std::u16string folded;
  std::vector<std::pair<uint32_t, uint32_t>> at(found.size());  // (offset, length) in `folded`
  for (size_t i = 0; i < found.size(); ++i) {
    at[i] = {uint32_t(folded.size()), uint32_t(found[i].name.size())};
    for (char16_t c : found[i].name) folded.push_back(FoldUpper(c));
  }
  std::vector<uint32_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
  auto key = [&](uint32_t i) { return std::u16string_view(folded.data() + at[i].first, at[i].second); };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = key(a).compare(key(b));
    return c < 0 || (c == 0 && a < b);
  });
  out->reserve(found.size());
  for (uint32_t i : order) out->push_back(std::move(found[i]));
  SetLastError(0);
  return true;
}

BOOL FindClose(HANDLE h) {
  if (!LookupHandleAs<FindObject>(h)) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  RemoveHandle(h);
  return TRUE;
}
