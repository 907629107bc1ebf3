// The registry database's file layer: SQLite's own over the host-file seam's faults.
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "win32/hostfile.h"
#include "win32/sync_observer.h"

namespace vandu::detail {
namespace {

namespace hf = vandu::hostfile;

// Wraps SQLite's default VFS so that injected host-file faults can surface as SQLite errors.
// RegistryVfs finds the real VFS, keeps it in g_real and registers g_vfs once; nothing else here
// may run before g_real is set. SQLite then calls Open, which places a ShimFile in front of the
// real file object and hands SQLite kMethods. The file methods cast back to that ShimFile, and
// those that check for faults do so before they forward to the real file. Sync also reports each
// successful sync under the database's path.
sqlite3_vfs* g_real = nullptr;

// base must stay the first member, because SQLite's sqlite3_file pointer is cast straight to
// ShimFile. The real VFS's file object is not a member: it occupies the bytes right after this
// struct, which szOsFile reserves. realMethods is set only once the real open has supplied
// methods.
struct ShimFile {
  sqlite3_file base;
  const sqlite3_io_methods* realMethods;
  char file[512];  // its own path
  char path[512];  // the database's, for its journals too
  sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

ShimFile* Of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }

// The database a journal, WAL or shared-memory file belongs to.
void StorePath(char (&out)[512], const char* name) {
  // A null name becomes an empty path. At most one suffix is cut, and only when something is left
  // before it: "/r/reg.db-wal" gives "/r/reg.db", while a bare "-wal" stays whole.
  std::string p = name ? name : "";
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    size_t n = std::strlen(suffix);
    if (p.size() > n && p.compare(p.size() - n, n, suffix) == 0) {
      p.resize(p.size() - n);
      break;
    }
  }
  // Longer paths are cut to 511 characters and still terminated.
  std::snprintf(out, sizeof out, "%s", p.c_str());
}

// What a fault under the file's own path or its database's injects.
int Met(ShimFile* s, hf::Op op, size_t size = 0, size_t* shortBy = nullptr) {
  // Zero means no fault; callers treat anything else as an errno value and turn it into their own
  // SQLite code.
  return hf::InjectedFor(op, s->file, s->path, size, shortBy);
}

// Closes only the real file. The ShimFile lies in memory that SQLite owns, so there is nothing to
// free.
int Close(sqlite3_file* f) {
  ShimFile* s = Of(f);
  int rc = s->realMethods->xClose(s->Real());
  return rc;
}

int Read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  ShimFile* s = Of(f);
  if (Met(s, hf::Op::kRead)) return SQLITE_IOERR_READ;
  return s->realMethods->xRead(s->Real(), buf, amt, off);
}

int Write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  ShimFile* s = Of(f);
  size_t shortBy = 0;
  int e = 0;
  // The size is queried only while faults are active, so ordinary writes don't pay for an extra
  // call.
  if (hf::FaultsActive()) {
    sqlite3_int64 size = 0;
    // With a 4096-byte file, 4096 bytes at offset 4096 grow it and count as kWrite; the same bytes
    // at offset 0 count as kOverwrite. An unreadable size counts as growth. The real xFileSize is
    // asked directly, so a kStat fault isn't met here.
    const bool grows = s->realMethods->xFileSize(s->Real(), &size) != SQLITE_OK || off + amt > size;
    e = Met(s, grows ? hf::Op::kWrite : hf::Op::kOverwrite, static_cast<size_t>(amt), &shortBy);
  }
  if (e) return e == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  if (shortBy) {  // what a host write that came short leaves: its first part
    // With amt 4096 and shortBy 1000, the first 3096 bytes reach the file. The caller gets
    // SQLITE_FULL whatever this write returns. shortBy must not exceed amt.
    s->realMethods->xWrite(s->Real(), buf, amt - static_cast<int>(shortBy), off);
    return SQLITE_FULL;
  }
  return s->realMethods->xWrite(s->Real(), buf, amt, off);
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  ShimFile* s = Of(f);
  // Truncation is matched as kOverwrite, like a write inside the current size.
  if (Met(s, hf::Op::kOverwrite)) return SQLITE_IOERR_TRUNCATE;
  return s->realMethods->xTruncate(s->Real(), size);
}

int Sync(sqlite3_file* f, int flags) {
  ShimFile* s = Of(f);
  if (Met(s, hf::Op::kSync)) return SQLITE_IOERR_FSYNC;
  int rc = s->realMethods->xSync(s->Real(), flags);
  // The observer hears only of syncs the real file completed, never of injected or real failures.
  if (rc == SQLITE_OK) vandu::win32::NoteSynced(s->path);  // the database's path, for its journals too
  return rc;
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  ShimFile* s = Of(f);
  if (Met(s, hf::Op::kStat)) return SQLITE_IOERR_FSTAT;
  return s->realMethods->xFileSize(s->Real(), size);
}

// Locking, control and device queries go straight to the real file, with no fault check.
int Lock(sqlite3_file* f, int l) { return Of(f)->realMethods->xLock(Of(f)->Real(), l); }
int Unlock(sqlite3_file* f, int l) { return Of(f)->realMethods->xUnlock(Of(f)->Real(), l); }
int CheckReserved(sqlite3_file* f, int* out) { return Of(f)->realMethods->xCheckReservedLock(Of(f)->Real(), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Of(f)->realMethods->xFileControl(Of(f)->Real(), op, arg); }
int SectorSize(sqlite3_file* f) { return Of(f)->realMethods->xSectorSize(Of(f)->Real()); }
int DeviceCharacteristics(sqlite3_file* f) { return Of(f)->realMethods->xDeviceCharacteristics(Of(f)->Real()); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return Of(f)->realMethods->xShmMap(Of(f)->Real(), region, size, extend, p);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Of(f)->realMethods->xShmLock(Of(f)->Real(), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Of(f)->realMethods->xShmBarrier(Of(f)->Real()); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Of(f)->realMethods->xShmUnmap(Of(f)->Real(), deleteFlag); }
int Fetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** pp) {
  *pp = nullptr;  // reads go through xRead, where faults are met
  (void)f, (void)off, (void)amt;
  // A null page with SQLITE_OK means that no mapping is available, not that the call failed.
  return SQLITE_OK;
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  (void)f, (void)off, (void)p;
  return SQLITE_OK;
}

// SQLite looks at the shared-memory entries from version 2 and at Fetch and Unfetch from version
// 3. The entries are positional and must keep the struct's order. One table serves every file,
// since per-file state is in ShimFile.
const sqlite3_io_methods kMethods = {3,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReserved,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     Fetch,
                                     Unfetch};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  ShimFile* s = Of(f);
  // SQLite calls xClose after a failed open if pMethods is set. It must be null before the early
  // return below, or Close would run with realMethods unset.
  s->base.pMethods = nullptr;
  std::snprintf(s->file, sizeof s->file, "%s", name ? name : "");
  StorePath(s->path, name);
  if (int e = Met(s, (flags & SQLITE_OPEN_CREATE) ? hf::Op::kCreate : hf::Op::kOpen))
    return e == ENOSPC ? SQLITE_FULL : SQLITE_CANTOPEN;
  // The name goes on as the original pointer, because SQLite keeps URI parameters alongside it.
  int rc = g_real->xOpen(g_real, name, s->Real(), flags, outFlags);
  // This tests the methods and not rc: a real open can fail yet leave methods set, and SQLite must
  // then still reach the real xClose through Close.
  if (s->Real()->pMethods) {
    s->realMethods = s->Real()->pMethods;
    s->base.pMethods = &kMethods;
  }
  return rc;
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) {
  char store[512];
  StorePath(store, name);
  // The fault is looked up under the file's own name and its database's, and nothing is removed
  // when one is met.
  if (hf::InjectedFor(hf::Op::kRemove, name, store)) return SQLITE_IOERR_DELETE;
  return g_real->xDelete(g_real, name, syncDir);
}
// The forwards from here on pass g_real instead of the shim's pointer, since the real VFS may read
// its own fields through it.
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* msg) { g_real->xDlError(g_real, n, msg); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* t) { return g_real->xCurrentTime(g_real, t); }
int LastError(sqlite3_vfs*, int n, char* msg) { return g_real->xGetLastError(g_real, n, msg); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return g_real->xCurrentTimeInt64(g_real, t); }

// SQLite keeps a pointer to a registered VFS, not a copy, so this needs static storage.
sqlite3_vfs g_vfs;

}  // namespace

// The name of the registry's file layer, registered on first use; null
// (SQLite's default) when it cannot be.
const char* RegistryVfs() {
  static std::once_flag once;
  static const char* name = nullptr;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    // CurrentTimeInt64 forwards to a member that exists only from version 2. A failure here is
    // final: call_once doesn't run again and later calls keep returning null.
    if (!g_real || g_real->iVersion < 2) return;
    g_vfs = {};
    g_vfs.iVersion = 2;
    // SQLite allocates this many bytes per file: the ShimFile, then the real VFS's object that
    // Real() points to.
    g_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "vandu-registry";
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = LastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // The zero leaves the default VFS in place, so a connection gets this layer only by naming it.
    if (sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK) name = g_vfs.zName;
  });
  return name;
}

}  // namespace vandu::detail
