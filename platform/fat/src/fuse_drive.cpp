// The FUSE front end: serves a FAT volume of the engine at a drive folder of the host.
#define FUSE_USE_VERSION 312
#include "fat/fuse_drive.h"

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
#include <linux/fuse.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vandu::fat {

namespace {

// Buffers that requests are read into from the FUSE device, kept for the
// next requests. A write's buffer goes on to the volume with its bytes in
// place (the volume sends them to its device behind the call), the thread
// that read it takes another, and it comes back once the bytes are on the
// device. Buffers are mapped memory: pages of a buffer that never held them
// (the tail of one that took only 128 KiB writes) take none.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static constexpr size_t kMaxWrite = 1 << 20;  // the largest write request (max_write)
  // A request with its headers, and the zeros the volume puts after a
  // write up to its last sector's end.
  static constexpr size_t kSize = kMaxWrite + 8192;
  // As many as the volume has behind its writes (16 MiB of 128 KiB writes)
  // and the readers hold.
  static constexpr size_t kKeep = 160;

  std::shared_ptr<uint8_t> Take() {
    void* b = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        b = free_.back();
        free_.pop_back();
      }
    }
    if (!b && (b = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) == MAP_FAILED)
      return nullptr;
    return {static_cast<uint8_t*>(b), [pool = shared_from_this()](uint8_t* p) { pool->Give(p); }};
  }
  ~BufferPool() {
    for (void* b : free_) ::munmap(b, kSize);
  }

 private:
  void Give(void* b) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kKeep) return free_.push_back(b);
    }
    ::munmap(b, kSize);
  }
  std::mutex mu_;
  std::vector<void*> free_;
};

// The buffer a serving thread reads its current request into; a write
// that takes it over for the volume sets `taken`.
struct Receiving {
  std::shared_ptr<uint8_t>* buffer = nullptr;
  bool taken = false;
};
thread_local Receiving t_receiving;

}  // namespace

struct FuseDrive::State {
  std::shared_ptr<Volume> vol;
  std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
  std::string folder;
  struct fuse* fuse = nullptr;
  std::thread loop;
  std::atomic<bool> locked{false};
  std::atomic<bool> loopEnded{false};
  // Folder handles opened and not yet released: a release the kernel sends
  // after a close (it does not wait for it) is let in before a stop.
  std::atomic<int> openDirs{0};
  bool stopped = false;
};

namespace {

constexpr const char* kAttrXattr = "user.vandu.attributes";
constexpr const char* kCreationXattr = "user.vandu.creation";
constexpr int64_t kEpochDiff = 116444736000000000LL;  // 1601 -> 1970 in 100 ns
constexpr uint8_t kDosBits = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;

FuseDrive::State* Me() { return static_cast<FuseDrive::State*>(fuse_get_context()->private_data); }
Volume& Vol() { return *Me()->vol; }
Node* NodeOf(struct fuse_file_info* fi) { return reinterpret_cast<Node*>(fi->fh); }

struct timespec Ts(int64_t ns) {
  return {time_t(ns / 1000000000), long(ns % 1000000000)};
}

void Fill(const FileInfo& i, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  if (i.directory()) {
    st->st_mode = S_IFDIR | 0700;
    st->st_nlink = 2;
  } else {
    st->st_mode =
        S_IFREG | ((i.attributes & kAttrReadOnly) ? 0500 : 0700);  // FAT has no execute right: every file may run
    st->st_nlink = 1;
  }
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_size = off_t(i.size);
  st->st_blocks = blkcnt_t((i.size + 511) / 512);
  st->st_blksize = 65536;
  st->st_mtim = Ts(i.lastWrite);
  st->st_atim = Ts(i.lastAccess ? i.lastAccess : i.lastWrite);
  st->st_ctim = Ts(i.lastWrite);
}

int64_t NsOf(const struct timespec& t) {
  if (t.tv_nsec == UTIME_OMIT) return -1;
  if (t.tv_nsec == UTIME_NOW) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
  }
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // Requests as large as the kernel takes, several reads ahead in flight.
  // No write-back cache in the kernel: a write must fail at once when the
  // volume is full, not at some later flush. Requests are not spliced: a
  // whole one does not fit a pipe of the size any user may have (1 MiB),
  // and smaller requests cost more than the copy a splice saves.
  conn->max_write = BufferPool::kMaxWrite;
  conn->max_read = 1 << 20;
  conn->max_readahead = 1 << 20;
  conn->max_background = 64;
  conn->congestion_threshold = 48;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  conn->want &= ~FUSE_CAP_SPLICE_READ;
  conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
  // Every listing carries its entries' attributes (as a lookup's reply),
  // not only its first part: a copy that lists a folder then needs no
  // lookup of each of its files.
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  cfg->hard_remove = 1;   // no hidden renames of open removed files
  cfg->kernel_cache = 1;  // every change comes through this mount
  cfg->use_ino = 0;
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  FileInfo i;
  int r = fi ? Vol().StatNode(NodeOf(fi), &i) : Vol().Stat(path, &i);
  if (!r) Fill(i, st);
  return r;
}

// A listing is taken once per open folder, at its start, and handed out
// from there in the pieces the kernel asks for, each entry at its own
// offset: entries of a listing the kernel reads with their attributes
// (readdirplus) then carry them, where the library leaves out those of a
// listing filled in one go. Those attributes are looked up again as each
// piece goes out, as fresh as a lookup's reply (a file written since the
// listing was taken must not look shorter to the kernel).
struct DirHandle {
  std::vector<FileInfo> list;
  bool taken = false;
};

int OpenDir(const char*, struct fuse_file_info* fi) {
  auto* h = new (std::nothrow) DirHandle;
  if (!h) return -ENOMEM;
  fi->fh = reinterpret_cast<uint64_t>(h);
  Me()->openDirs++;
  return 0;
}

int ReleaseDir(const char*, struct fuse_file_info* fi) {
  delete reinterpret_cast<DirHandle*>(fi->fh);
  Me()->openDirs--;
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info* fi,
            enum fuse_readdir_flags flags) {
  auto* h = reinterpret_cast<DirHandle*>(fi->fh);
  if (off == 0 || !h->taken) {
    h->taken = false;
    if (int r = Vol().List(path, &h->list)) return r;
    h->taken = true;
  }
  const bool plus = flags & FUSE_READDIR_PLUS;
  const std::string folder = std::strcmp(path, "/") == 0 ? "" : path;
  for (size_t i = size_t(std::max<off_t>(off, 0)); i < h->list.size() + 2; ++i) {
    if (i < 2) {
      if (fill(buf, i ? ".." : ".", nullptr, off_t(i + 1), fuse_fill_dir_flags(0))) break;
      continue;
    }
    FileInfo now;
    const FileInfo& e = h->list[i - 2];
    const bool fresh = plus && Vol().Stat(folder + "/" + e.name, &now) == 0;
    struct stat st;
    Fill(fresh ? now : e, &st);
    if (fill(buf, e.name.c_str(), &st, off_t(i + 1), fresh ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags(0))) break;
  }
  return 0;
}

int OpenCommon(const char* path, struct fuse_file_info* fi, bool create) {
  if (Me()->locked) return -EACCES;
  Node* n;
  int r = Vol().Open(path, create, create && (fi->flags & O_EXCL), &n);
  if (r) return r;
  FileInfo i;
  Vol().StatNode(n, &i);
  if ((fi->flags & O_ACCMODE) != O_RDONLY && (i.attributes & kAttrReadOnly) && !create) {
    Vol().Close(n);
    return -EACCES;
  }
  if ((fi->flags & O_TRUNC) && i.size) {
    if ((r = Vol().Resize(n, 0))) {
      Vol().Close(n);
      return r;
    }
  }
  // O_DIRECT goes straight to the volume both ways. Left to the kernel, a
  // direct read the volume ends short (the file was just cut) goes on from
  // the page cache up to the size the kernel still holds: pages it reads
  // there meanwhile come back empty and are handed out as zeros.
  if (fi->flags & O_DIRECT) fi->direct_io = 1;
  // On a device that reads only in the calling thread (an image file) every
  // open goes straight to the volume too: a read then comes as one request
  // the size of the caller's, filled from the image under the host's own
  // read-ahead, and a write skips the kernel's copy into pages of its own;
  // large reads took half the time, writes a quarter less. No open of such
  // a drive keeps pages but shared mappings, which the kernel keeps in step
  // with these transfers (DIRECT_IO_ALLOW_MMAP, below). An open box's
  // device reads ahead in the background, and its writes were slower so
  // (measured): it keeps the page cache.
  if (!Vol().ReadsAhead()) fi->direct_io = 1;
  // An open for writing only goes straight to the volume on every drive:
  // its writes skip the kernel's copy into pages of the drive, the largest
  // part of a large write's call (a box written 6% faster; writes then
  // wait on the box's device behind them instead). Such an open cannot be
  // mapped, and the kernel drops the pages other opens hold where it writes.
  if ((fi->flags & O_ACCMODE) == O_WRONLY) fi->direct_io = 1;
  fi->fh = reinterpret_cast<uint64_t>(n);
  return 0;
}

int Create(const char* path, mode_t, struct fuse_file_info* fi) { return OpenCommon(path, fi, true); }
int Open(const char* path, struct fuse_file_info* fi) { return OpenCommon(path, fi, false); }

int Release(const char*, struct fuse_file_info* fi) {
  Vol().Close(NodeOf(fi));
  return 0;
}

// The reply goes out of the buffer the volume fills (or read ahead), which
// the library frees.
int ReadBuf(const char*, struct fuse_bufvec** bufp, size_t size, off_t off, struct fuse_file_info* fi) {
  void* mem = nullptr;
  const ssize_t got = Vol().ReadBuffer(NodeOf(fi), uint64_t(off), size, &mem);
  if (got < 0) return int(got);
  auto* v = static_cast<struct fuse_bufvec*>(std::malloc(sizeof(struct fuse_bufvec)));
  if (!v) return std::free(mem), -ENOMEM;
  *v = FUSE_BUFVEC_INIT(size_t(got));
  v->buf[0].mem = mem;
  *bufp = v;
  return 0;
}

// Where the volume sends writes on behind the call, the buffer the request
// was read into goes with its bytes; else they are written from where they
// are. A request read elsewhere is copied.
int WriteBuf(const char*, struct fuse_bufvec* in, off_t off, struct fuse_file_info* fi) {
  const size_t size = fuse_buf_size(in);
  if (in->count == 1 && !(in->buf[0].flags & FUSE_BUF_IS_FD)) {
    const uint8_t* bytes = static_cast<const uint8_t*>(in->buf[0].mem) + in->off;
    if (!Vol().WritesBehind()) return int(Vol().Write(NodeOf(fi), uint64_t(off), bytes, size));
    std::shared_ptr<uint8_t>* buffer = t_receiving.buffer;
    const uint8_t* at = buffer && *buffer ? buffer->get() : nullptr;
    if (at && bytes >= at && bytes + (size + 511) / 512 * 512 <= at + BufferPool::kSize) {
      t_receiving.taken = true;
      std::shared_ptr<uint8_t> owner(*buffer, const_cast<uint8_t*>(bytes));
      return int(Vol().Write(NodeOf(fi), uint64_t(off), bytes, size, std::move(owner)));
    }
  }
  const size_t padded = std::max<size_t>(512, (size + 511) / 512 * 512);
  std::shared_ptr<uint8_t> buf(static_cast<uint8_t*>(std::malloc(padded)), std::free);
  if (!buf) return -ENOMEM;
  struct fuse_bufvec to = FUSE_BUFVEC_INIT(size);
  to.buf[0].mem = buf.get();
  const ssize_t got = fuse_buf_copy(&to, in, FUSE_BUF_NO_SPLICE);
  if (got < 0) return int(got);
  if (size_t(got) != size) return -EIO;
  const uint8_t* bytes = buf.get();
  return int(Vol().Write(NodeOf(fi), uint64_t(off), bytes, size, std::move(buf)));
}

int Fsync(const char*, int, struct fuse_file_info* fi) { return fi ? Vol().Flush(NodeOf(fi)) : Vol().Flush(); }

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (size < 0) return -EINVAL;
  return fi ? Vol().Resize(NodeOf(fi), uint64_t(size)) : Vol().Truncate(path, uint64_t(size));
}

int Mkdir(const char* path, mode_t) { return Vol().MakeDirectory(path); }
int Rmdir(const char* path) { return Vol().RemoveDirectory(path); }
int Unlink(const char* path) { return Vol().Remove(path); }

int Rename(const char* from, const char* to, unsigned int flags) {
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  if (flags & RENAME_NOREPLACE) {
    FileInfo a, b;
    if (Vol().Stat(to, &b) == 0 && !(Vol().Stat(from, &a) == 0 && strcasecmp(from, to) == 0)) return -EEXIST;
  }
  return Vol().Rename(from, to);
}

int Utimens(const char* path, const struct timespec tv[2], struct fuse_file_info*) {
  return Vol().SetTimes(path, -1, NsOf(tv[0]), NsOf(tv[1]));
}

int Chmod(const char* path, mode_t mode, struct fuse_file_info*) {
  FileInfo i;
  int r = Vol().Stat(path, &i);
  if (r || i.directory()) return r;
  uint8_t a = (i.attributes & kDosBits & ~kAttrReadOnly) | ((mode & 0222) ? 0 : kAttrReadOnly);
  return Vol().SetAttributes(path, a);
}

int Chown(const char*, uid_t, gid_t, struct fuse_file_info*) { return 0; }

int StatFs(const char*, struct statvfs* st) {
  SpaceInfo s = Vol().Space();
  std::memset(st, 0, sizeof *st);
  st->f_bsize = s.clusterBytes;
  st->f_frsize = s.clusterBytes;
  st->f_blocks = s.totalClusters;
  st->f_bfree = s.freeClusters;
  st->f_bavail = s.freeClusters;
  st->f_namemax = 255;
  return 0;
}

int GetXattr(const char* path, const char* name, char* value, size_t size) {
  // The kernel asks for security.capability before the first write to a
  // file: names the drive never holds are answered without a walk of the
  // path (the kernel asks only about files it has found).
  if (std::strcmp(name, kAttrXattr) != 0 && std::strcmp(name, kCreationXattr) != 0) return -ENODATA;
  FileInfo i;
  int r = Vol().Stat(path, &i);
  if (r) return r;
  uint8_t buf[8];
  size_t n;
  if (std::strcmp(name, kAttrXattr) == 0) {
    uint32_t a = i.attributes & kDosBits;
    for (int k = 0; k < 4; ++k) buf[k] = uint8_t(a >> (8 * k));
    n = 4;
  } else if (std::strcmp(name, kCreationXattr) == 0 && i.creation) {
    uint64_t ft = uint64_t(i.creation / 100 + kEpochDiff);
    for (int k = 0; k < 8; ++k) buf[k] = uint8_t(ft >> (8 * k));
    n = 8;
  } else {
    return -ENODATA;
  }
  if (size == 0) return int(n);
  if (size < n) return -ERANGE;
  std::memcpy(value, buf, n);
  return int(n);
}

int SetXattr(const char* path, const char* name, const char* value, size_t size, int) {
  const auto* v = reinterpret_cast<const uint8_t*>(value);
  if (std::strcmp(name, kAttrXattr) == 0) {
    if (size != 4) return -EINVAL;
    return Vol().SetAttributes(path, v[0] & kDosBits);
  }
  if (std::strcmp(name, kCreationXattr) == 0) {
    if (size != 8) return -EINVAL;
    uint64_t ft = 0;
    for (int k = 7; k >= 0; --k) ft = ft << 8 | v[k];
    return Vol().SetTimes(path, (int64_t(ft) - kEpochDiff) * 100, -1, -1);
  }
  return -ENOTSUP;
}

int ListXattr(const char* path, char* list, size_t size) {
  FileInfo i;
  int r = Vol().Stat(path, &i);
  if (r) return r;
  std::string names = std::string(kAttrXattr) + '\0';
  if (i.creation) names += std::string(kCreationXattr) + '\0';
  if (size == 0) return int(names.size());
  if (size < names.size()) return -ERANGE;
  std::memcpy(list, names.data(), names.size());
  return int(names.size());
}

int RemoveXattr(const char*, const char*) { return -ENOTSUP; }

// The session's reads and writes of the FUSE device. Through them the INIT
// reply takes over the clearing of privileges on write (HANDLE_KILLPRIV_V2,
// which libfuse 3.14 cannot ask for): files here carry no set-user-ID bits
// and no capabilities, so there is nothing to clear, and the kernel then
// asks for security.capability once per file until its attributes are
// next refreshed instead of before every write. INIT is read and answered
// by one worker, so the thread keeps what the kernel offered.
struct PendingInit {
  uint64_t unique = 0;
  bool killprivV2 = false;
  bool directMmap = false;  // FUSE_DIRECT_IO_ALLOW_MMAP offered (flags2)
};
constexpr uint32_t kDirectIoAllowMmap2 = 1u << (36 - 32);  // FUSE_DIRECT_IO_ALLOW_MMAP, a bit of flags2
thread_local PendingInit t_init;

ssize_t DeviceRead(int fd, void* buf, size_t size, void*) {
  if (t_receiving.buffer && *t_receiving.buffer && buf == t_receiving.buffer->get())
    size = std::min(size, BufferPool::kSize);
  const ssize_t n = ::read(fd, buf, size);
  if (n >= ssize_t(sizeof(fuse_in_header) + offsetof(fuse_init_in, flags) + sizeof(uint32_t))) {
    fuse_in_header h;
    std::memcpy(&h, buf, sizeof h);
    if (h.opcode == FUSE_INIT) {
      uint32_t offered;
      std::memcpy(&offered, static_cast<const char*>(buf) + sizeof h + offsetof(fuse_init_in, flags), sizeof offered);
      uint32_t offered2 = 0;
      if ((offered & FUSE_INIT_EXT) && n >= ssize_t(sizeof h + offsetof(fuse_init_in, flags2) + sizeof(uint32_t)))
        std::memcpy(&offered2, static_cast<const char*>(buf) + sizeof h + offsetof(fuse_init_in, flags2),
                    sizeof offered2);
      t_init = {h.unique, (offered & FUSE_HANDLE_KILLPRIV_V2) != 0, (offered2 & kDirectIoAllowMmap2) != 0};
    }
  }
  return n;
}

ssize_t DeviceWritev(int fd, struct iovec* iov, int count, void*) {
  if (t_init.unique && count >= 2 && iov[0].iov_len >= sizeof(fuse_out_header)) {
    fuse_out_header h;
    std::memcpy(&h, iov[0].iov_base, sizeof h);
    if (h.unique == t_init.unique) {
      char* flags = static_cast<char*>(iov[1].iov_base) + offsetof(fuse_init_out, flags);
      if (h.error == 0 && t_init.killprivV2 && iov[1].iov_len >= offsetof(fuse_init_out, flags) + sizeof(uint32_t)) {
        uint32_t f;
        std::memcpy(&f, flags, sizeof f);
        f |= FUSE_HANDLE_KILLPRIV_V2;
        std::memcpy(flags, &f, sizeof f);
      }
      // Shared mappings of files opened for direct I/O, kept coherent with
      // their transfers by the kernel.
      char* flags2 = static_cast<char*>(iov[1].iov_base) + offsetof(fuse_init_out, flags2);
      if (h.error == 0 && t_init.directMmap && iov[1].iov_len >= offsetof(fuse_init_out, flags2) + sizeof(uint32_t)) {
        uint32_t f, f2;
        std::memcpy(&f, flags, sizeof f);
        std::memcpy(&f2, flags2, sizeof f2);
        f |= FUSE_INIT_EXT;
        f2 |= kDirectIoAllowMmap2;
        std::memcpy(flags, &f, sizeof f);
        std::memcpy(flags2, &f2, sizeof f2);
      }
      t_init = {};
    }
  }
  return ::writev(fd, iov, count);
}

// The kernel reads ahead of a FUSE file at most what the mount's backing
// device allows, 128 KiB unless raised; where the machine lets us (root),
// larger reads from the page cache come as larger requests.
void RaiseReadAhead(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return;
  const std::string knob =
      "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
  if (FILE* f = std::fopen(knob.c_str(), "w")) {
    std::fputs("4096", f);
    std::fclose(f);
  }
}

// The threads serving the session: requests are read into buffers of the
// pool, a buffer a write took over replaced by another. Signals a process
// ends on go to other threads. A thread reads nothing once the session has
// ended (a request read then is dropped unanswered): the first to see the
// end ends, and the others are cancelled in their reads, the one place a
// thread may be cancelled (as the library's own loop does).
constexpr int kServers = 8;

struct Servers {
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
};

void Serve(struct fuse_session* se, BufferPool* pool, Servers* all) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::shared_ptr<uint8_t> buffer;
  struct fuse_buf fb = {};
  // A buffer the library allocated (none from the pool) is freed after each
  // request, and when the thread is cancelled.
  struct Own {
    struct fuse_buf& fb;
    std::shared_ptr<uint8_t>& buffer;
    void Free() {
      if (!buffer) std::free(fb.mem);
      fb.mem = nullptr;
    }
    ~Own() {
      Free();
      t_receiving = {};
    }
  } own{fb, buffer};
  t_receiving.buffer = &buffer;
  while (!fuse_session_exited(se)) {
    if (!buffer) buffer = pool->Take();
    fb = {};
    fb.mem = buffer.get();
    fb.size = buffer ? BufferPool::kSize : 0;
    t_receiving.taken = false;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    const int res = fuse_session_receive_buf(se, &fb);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    if (res == -EINTR || res == -EAGAIN || res == -ENOMEM) {
      own.Free();
      if (res == -ENOMEM) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (res <= 0) {
      if (res < 0) fuse_session_exit(se);
      break;
    }
    fuse_session_process_buf(se, &fb);
    own.Free();
    if (t_receiving.taken) buffer.reset();
  }
  std::lock_guard<std::mutex> lock(all->mu);
  all->ended++;
  all->cv.notify_all();
}

// Serves the session until it ends.
void Loop(struct fuse_session* se, BufferPool* pool) {
  Servers all;
  std::vector<std::thread> servers;
  for (int i = 0; i < kServers; ++i) {
    try {
      servers.emplace_back(Serve, se, pool, &all);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (servers.empty()) return fuse_session_exit(se);  // no thread to serve it
  {
    std::unique_lock<std::mutex> lock(all.mu);
    all.cv.wait(lock, [&] { return all.ended > 0; });
  }
  for (std::thread& t : servers) pthread_cancel(t.native_handle());
  for (std::thread& t : servers) t.join();
}

struct fuse_operations MakeOps() {
  struct fuse_operations ops {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.opendir = OpenDir;
  ops.readdir = ReadDir;
  ops.releasedir = ReleaseDir;
  ops.create = Create;
  ops.open = Open;
  ops.release = Release;
  ops.read_buf = ReadBuf;
  ops.write_buf = WriteBuf;
  ops.fsync = Fsync;
  ops.truncate = Truncate;
  ops.mkdir = Mkdir;
  ops.rmdir = Rmdir;
  ops.unlink = Unlink;
  ops.rename = Rename;
  ops.utimens = Utimens;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.statfs = StatFs;
  ops.getxattr = GetXattr;
  ops.setxattr = SetXattr;
  ops.listxattr = ListXattr;
  ops.removexattr = RemoveXattr;
  return ops;
}

}  // namespace

FuseDrive::FuseDrive(std::unique_ptr<State> s) : s_(std::move(s)) {}

FuseDrive::~FuseDrive() { Stop(); }

Volume& FuseDrive::volume() { return *s_->vol; }
const std::string& FuseDrive::folder() const { return s_->folder; }
void FuseDrive::SetLocked(bool locked) { s_->locked = locked; }

std::unique_ptr<FuseDrive> FuseDrive::Start(std::shared_ptr<Volume> volume, const std::string& folder, int* error) {
  static const struct fuse_operations ops = MakeOps();
  auto s = std::make_unique<State>();
  s->vol = std::move(volume);
  s->folder = folder;
  std::string opts = "fsname=vandu-fat,subtype=vfat,max_read=1048576";
  // An open box is its owner's alone: the kernel lets no other Linux user
  // in. VANDU_FUSE_ALLOW_OTHER=1 opens the mount to others, with the kernel
  // checking the owner-only modes above.
  if (const char* other = std::getenv("VANDU_FUSE_ALLOW_OTHER"); other && std::strcmp(other, "1") == 0)
    opts += ",allow_other,default_permissions";
  const char* argv[] = {"vandu-fat", "-o", opts.c_str()};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  s->fuse = fuse_new(&args, &ops, sizeof ops, s.get());
  fuse_opt_free_args(&args);
  if (!s->fuse) return *error = -EINVAL, nullptr;
  if (fuse_mount(s->fuse, folder.c_str()) != 0) {
    fuse_destroy(s->fuse);
    return *error = -EIO, nullptr;
  }
  struct fuse* f = s->fuse;
  State* st = s.get();
  static const struct fuse_custom_io io = {DeviceWritev, DeviceRead, nullptr, nullptr};
  struct fuse_session* se = fuse_get_session(f);
  if (fuse_session_custom_io(se, &io, fuse_session_fd(se)) != 0) {
    fuse_unmount(f);
    fuse_destroy(f);
    return *error = -EIO, nullptr;
  }
  s->loop = std::thread([se, st] {
    Loop(se, st->pool.get());
    st->loopEnded = true;
  });
  RaiseReadAhead(folder);  // served by the loop now
  *error = 0;
  return std::unique_ptr<FuseDrive>(new FuseDrive(std::move(s)));
}

int FuseDrive::Stop() {
  if (s_->stopped) return 0;
  s_->stopped = true;
  // The loop ends first, while its session descriptor is still open: a
  // worker notices the exit flag only after its next request, so requests
  // are made (lookups of a name that is never cached) until the loop has
  // cancelled and joined its workers. Unmounting first would close the
  // descriptor under workers still reading it, and they would go on reading
  // whatever file got that number next.
  // The last request may reach the kernel after the workers are gone; it
  // fails once the descriptor closes, so the requests come from a thread of
  // their own.
  // Folders closed just before are released first (for a second at most:
  // one still open stays the library's).
  for (int i = 0; i < 100 && s_->openDirs > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fuse_exit(s_->fuse);
  State* st = s_.get();
  std::thread poke([st] {
    for (unsigned n = 0; !st->loopEnded; ++n) {
      struct stat info;
      ::stat((st->folder + "/.vandu-stop-" + std::to_string(n)).c_str(), &info);
      if (!st->loopEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Requests reach the loop only through the mount; should it be gone from
  // the folder (detached from outside) and the loop not end within ten
  // seconds, the unmount ends the connection instead: a stop never hangs.
  bool unmounted = false;
  for (int i = 0; i < 1000 && !s_->loopEnded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!s_->loopEnded) {
    fuse_unmount(s_->fuse);
    unmounted = true;
  }
  if (s_->loop.joinable()) s_->loop.join();
  s_->loopEnded = true;  // also when the loop never ran
  if (!unmounted) fuse_unmount(s_->fuse);
  poke.join();
  fuse_destroy(s_->fuse);
  s_->fuse = nullptr;
  return s_->vol->Flush(true);
}

}  // namespace vandu::fat
