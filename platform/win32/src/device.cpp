// Device handles: one connection to the machine host's device server per
// open handle, a reader thread that delivers completions into the callers'
// buffers and OVERLAPPED records. Large requests move their data through
// buffers shared with the host.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "win32/kobject.h"
#include "device_wire.h"
#include "win32/base.h"
#include "win32/device.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/sync.h"
#include "win32/setupapi.h"

namespace vandu {

DWORD NtStatusToWin32Error(LONG status) {
  switch (static_cast<uint32_t>(status)) {
    case 0x00000000: return ERROR_SUCCESS;
    case 0x00000103: return ERROR_IO_PENDING;
    case 0x00000102: return ERROR_TIMEOUT;
    case 0x80000005: return ERROR_MORE_DATA;
    case 0x80000006: return ERROR_NO_MORE_FILES;
    case 0x8000000A: return ERROR_HANDLES_CLOSED;
    case 0x80000011: return ERROR_BUSY;
    case 0x8000001A: return ERROR_NO_MORE_ITEMS;
    case 0xC0000001: return ERROR_GEN_FAILURE;
    case 0xC0000002: return ERROR_INVALID_FUNCTION;
    case 0xC0000008: return ERROR_INVALID_HANDLE;
    case 0xC000000D: return ERROR_INVALID_PARAMETER;
    case 0xC000000E: return ERROR_FILE_NOT_FOUND;
    case 0xC000000F: return ERROR_FILE_NOT_FOUND;
    case 0xC0000010: return ERROR_INVALID_FUNCTION;
    case 0xC0000011: return ERROR_HANDLE_EOF;
    case 0xC0000013: return ERROR_NOT_READY;
    case 0xC0000022: return ERROR_ACCESS_DENIED;
    case 0xC0000023: return ERROR_INSUFFICIENT_BUFFER;
    case 0xC0000033: return ERROR_INVALID_NAME;
    case 0xC0000034: return ERROR_FILE_NOT_FOUND;
    case 0xC0000035: return ERROR_ALREADY_EXISTS;
    case 0xC000003A: return ERROR_PATH_NOT_FOUND;
    case 0xC0000043: return ERROR_SHARING_VIOLATION;
    case 0xC000007F: return ERROR_DISK_FULL;
    case 0xC000009A: return ERROR_NO_SYSTEM_RESOURCES;
    case 0xC00000A2: return ERROR_WRITE_PROTECT;
    case 0xC00000A3: return ERROR_NOT_READY;
    case 0xC00000B5: return ERROR_SEM_TIMEOUT;
    case 0xC00000BB: return ERROR_NOT_SUPPORTED;
    case 0xC00000C0: return ERROR_DEV_NOT_EXIST;
    case 0xC00000D9: return ERROR_NO_DATA;
    case 0xC0000120: return ERROR_OPERATION_ABORTED;
    case 0xC0000183: return ERROR_IO_DEVICE;
    case 0xC0000184: return ERROR_BAD_COMMAND;
    case 0xC0000185: return ERROR_IO_DEVICE;
    case 0xC000020B: return ERROR_NETNAME_DELETED;
    case 0xC000020C: return ERROR_NETNAME_DELETED;
    case 0xC000020D: return ERROR_NETNAME_DELETED;
    case 0xC0000236: return ERROR_CONNECTION_REFUSED;
    case 0xC0000241: return ERROR_CONNECTION_ABORTED;
    default: return ERROR_MR_MID_NOT_FOUND;
  }
}

namespace {

constexpr LONG kPending = 0x103;
constexpr LONG kCancelled = static_cast<LONG>(0xC0000120);

uint64_t ThreadKey() {
  static thread_local char tag;
  return reinterpret_cast<uintptr_t>(&tag);
}

// A large write of a disk sent as several requests back to back, so that
// the copies here overlap the host's work on the pieces before. It ends
// when every piece has: it fails with the first piece that failed (no bytes
// for an error), else it reports the bytes up to the first piece that came
// short, as one request would.
struct Group {
  OVERLAPPED* ov = nullptr;
  std::vector<uint32_t> lengths;
  std::vector<std::pair<LONG, uint64_t>> results;  // status and bytes of each piece
  size_t left = 0;                                 // pieces not yet completed
  bool done = false;
  LONG status = 0;
  uint64_t information = 0;

  void Aggregate() {
    status = 0;
    information = 0;
    bool ended = false;  // a piece came short: what follows does not count
    for (size_t i = 0; i < results.size(); ++i) {
      const auto [st, n] = results[i];
      if (st < 0) {
        status = st;
        if (static_cast<ULONG>(st) >= 0xC0000000u) information = 0;
        return;
      }
      if (ended) continue;
      if (st != 0 && status == 0) status = st;
      information += std::min<uint64_t>(n, lengths[i]);
      ended = n < lengths[i];
    }
  }
};

// One request waiting for its completion.
struct Pending {
  void* output = nullptr;
  uint32_t outLength = 0;
  OVERLAPPED* ov = nullptr;
  int slot = -1;  // shared buffer the data goes through
  // Output byte ranges copied from the slot before the completion.
  std::vector<std::pair<uint32_t, uint32_t>> copied;
  // Synchronous callers wait here.
  bool done = false;
  LONG status = 0;
  uint64_t information = 0;
  // A piece of a larger request: it reports there.
  std::shared_ptr<Group> group;
  uint32_t piece = 0;
  // A thread waits for this request alone: the thread that reads its
  // completion leaves the copy out of its shared buffer to that one (and
  // goes on with the others' completions).
  bool claimed = false;
  bool arrived = false;  // its completion is here, its data still in the slot
  LONG arrivedStatus = 0;
  uint64_t arrivedInformation = 0;
  uint32_t arrivedTake = 0;

  bool Overlapped() const { return ov || (group && group->ov); }
};

// The connection of one handle. Completions are read by whichever thread
// waits for one (no hop through another thread on the common path); a
// helper thread reads only for overlapped requests that nobody waits for
// in GetOverlappedResult, so that their events still get set.
struct Channel : std::enable_shared_from_this<Channel> {
  // A buffer shared with the host. Its mapping stays put while it is busy.
  struct Slot {
    char* base = nullptr;
    size_t size = 0;
    bool busy = false;
  };
  int fd = -1;
  uint64_t diskLength = 0;                  // of a whole disk or volume; 0: requests are not split
  std::unique_ptr<devwire::Reader> reader;  // used by the owner of the read side
  std::mutex writeMutex;
  std::mutex mutex;                 // everything below
  std::condition_variable changed;  // completions and the read side's release
  std::condition_variable helperWake;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending;
  uint64_t nextId = 1;
  bool broken = false;
  bool closed = false;   // the handle was closed
  bool reading = false;  // a thread owns the socket's read side
  int waiters = 0;       // threads waiting in WaitUntil
  int overlapped = 0;    // overlapped requests not yet completed
  bool helper = false;
  bool helperGrace = false;  // the helper waits to see whether a caller comes
  std::array<Slot, devwire::kMaxBuffers> slots;

  ~Channel() {
    if (fd >= 0) ::close(fd);
    for (Slot& s : slots)
      if (s.base) ::munmap(s.base, s.size);
  }

  // A free shared buffer of at least `need` bytes, made and sent to the
  // host when there is none; -1 when none can be had (the data then goes
  // through the socket).
  int AcquireSlot(size_t need) {
    int target = -1;
    {
      std::lock_guard lock(mutex);
      if (broken) return -1;
      for (int i = 0; i < static_cast<int>(slots.size()); ++i) {
        const Slot& s = slots[i];
        if (!s.busy && s.size >= need && (target < 0 || s.size < slots[target].size)) target = i;
      }
      if (target >= 0) {
        slots[target].busy = true;
        return target;
      }
      // Replace the smallest free one (unused ones have size 0).
      for (int i = 0; i < static_cast<int>(slots.size()); ++i)
        if (!slots[i].busy && (target < 0 || slots[i].size < slots[target].size)) target = i;
      if (target < 0) return -1;
      slots[target].busy = true;
    }
    size_t size = 65536;
    while (size < need) size *= 2;
    char* base = nullptr;
    int mfd = ::memfd_create("vandu-device-io", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    bool ok = mfd >= 0 && ::ftruncate(mfd, static_cast<off_t>(size)) == 0 &&
              ::fcntl(mfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
    if (ok) {
      void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
      ok = m != MAP_FAILED;
      if (ok) base = static_cast<char*>(m);
    }
    if (ok) {
      devwire::Request q{};
      q.op = devwire::kMapBuffer;
      q.code = static_cast<uint32_t>(target);
      q.offset = static_cast<int64_t>(size);
      iovec iov{&q, sizeof q};
      ok = SendRecord(&iov, 1, mfd);
    }
    if (mfd >= 0) ::close(mfd);
    std::lock_guard lock(mutex);
    Slot& s = slots[target];
    if (s.base) ::munmap(s.base, s.size);  // the host dropped its old mapping for the new one
    s.base = nullptr;
    s.size = 0;
    if (!ok) {
      if (base) ::munmap(base, size);
      s.busy = false;
      return -1;
    }
    s.base = base;
    s.size = size;
    return target;
  }

  // Under `mutex`.
  void ReleaseSlot(const std::shared_ptr<Pending>& p) {
    if (p->slot < 0) return;
    slots[p->slot].busy = false;
    p->slot = -1;
  }

  // Under `mutex`.
  void Complete(const std::shared_ptr<Pending>& p, LONG status, uint64_t info) {
    ReleaseSlot(p);
    if (p->Overlapped()) overlapped--;
    if (Group* g = p->group.get()) {
      g->results[p->piece] = {status, info};
      EndPieces(*g, 1);
    } else {
      Finish(p->ov, p->done, p->status, p->information, status, info);
    }
    if (waiters > 0) changed.notify_all();
  }

  // Under `mutex`: `n` pieces of `g` ended; the last delivers the result.
  static void EndPieces(Group& g, size_t n) {
    g.left -= n;
    if (g.left) return;
    g.Aggregate();
    Finish(g.ov, g.done, g.status, g.information, g.status, g.information);
  }

  // Under `mutex`. Delivers a result to an OVERLAPPED or to a waiting caller.
  static void Finish(OVERLAPPED* ov, bool& done, LONG& status, uint64_t& information, LONG st, uint64_t info) {
    if (ov) {
      HANDLE event = ov->hEvent;
      ov->InternalHigh = static_cast<ULONG_PTR>(info);
      __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(st)), __ATOMIC_RELEASE);
      if (event) SetEvent(event);
    } else {
      status = st;
      information = info;
      done = true;
    }
  }

  // Reads and delivers one completion; the caller owns the read side.
  // False when the host closed the connection (everything left fails).
  bool ReadOne() {
    devwire::Completion c;
    bool ok, progress;
    do {
      ok = reader->Read(&c, sizeof c);
      progress = ok && (c.flags & devwire::kProgress);
      if (progress) ok = TakeProgress(c);
    } while (ok && progress);
    std::shared_ptr<Pending> p;
    bool handOver = false;
    if (ok) {
      std::lock_guard lock(mutex);
      auto it = pending.find(c.id);
      if (it != pending.end()) {
        p = it->second;
        pending.erase(it);
        handOver = p->claimed && p->slot >= 0 && c.shared && p->outLength;  // data to copy out
      }
    }
    const Slot* s = p && p->slot >= 0 ? &slots[p->slot] : nullptr;
    uint32_t take = 0, fromSocket = 0;
    if (ok && s) {
      take = static_cast<uint32_t>(std::min<size_t>({c.shared, p->outLength, s->size}));
      if (!handOver) CopyOut(*p, *s, take);
    } else if (ok && p) {
      take = fromSocket = std::min(c.size, p->outLength);
      if (take) ok = reader->Read(p->output, take);
    }
    if (ok) ok = reader->Read(nullptr, c.size - fromSocket);
    std::unique_lock lock(mutex);
    if (p && ok && handOver && p->claimed) {
      p->arrivedStatus = c.status;
      p->arrivedInformation = take ? take : c.information;
      p->arrivedTake = take;
      p->arrived = true;
      changed.notify_all();
    } else if (p) {
      if (ok && handOver) {  // its waiter left meanwhile
        lock.unlock();
        CopyOut(*p, *s, take);
        lock.lock();
      }
      Complete(p, ok ? c.status : kCancelled, take ? take : c.information);
    }
    if (!ok) {
      broken = true;
      auto left = std::move(pending);
      pending.clear();
      for (auto& [id, q] : left) Complete(q, kCancelled, 0);
      helperWake.notify_all();
    }
    return ok;
  }

  // Final bytes of a read in flight: copied now, not again at its end.
  bool TakeProgress(const devwire::Completion& c) {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(c.id);
      if (it != pending.end()) p = it->second;
    }
    // The slot stays busy (and mapped) until Complete releases it.
    if (p && p->slot >= 0 && c.shared) {
      const Slot& s = slots[p->slot];
      const size_t room = std::min<size_t>(p->outLength, s.size);
      if (c.information < room && c.shared <= room - c.information) {
        const auto at = static_cast<uint32_t>(c.information);
        devwire::CopyData(static_cast<char*>(p->output) + at, s.base + at, c.shared);
        p->copied.push_back({at, c.shared});
      }
    }
    return reader->Read(nullptr, c.size);
  }

  // Copies the first `take` bytes of the slot to the caller, but for what
  // progress reports brought already.
  static void CopyOut(Pending& p, const Slot& s, uint32_t take) {
    auto* out = static_cast<char*>(p.output);
    std::sort(p.copied.begin(), p.copied.end());
    uint32_t at = 0;
    for (auto [from, n] : p.copied) {
      if (from >= take) break;
      if (from > at) devwire::CopyData(out + at, s.base + at, from - at);
      at = std::max(at, from + n);
    }
    if (at < take) devwire::CopyData(out + at, s.base + at, take - at);
  }

  // Waits until `done()` holds, reading completions meanwhile when nobody
  // else does; copies out and completes `mine` (claimed by this thread) when
  // its completion was left to it. Called with `lock` held.
  template <class Pred>
  void WaitUntil(std::unique_lock<std::mutex>& lock, Pred done, const std::shared_ptr<Pending>& mine = nullptr) {
    waiters++;  // a helper in its grace wait sees this when the wait ends
    while (!done()) {
      if (mine && mine->arrived) {
        TakeArrived(lock, mine);
      } else if (!reading && !broken) {
        reading = true;
        lock.unlock();
        ReadOne();
        lock.lock();
        reading = false;
        if (waiters > 1) changed.notify_all();  // another waiter may take the read side
      } else {
        changed.wait(lock);
      }
    }
    if (mine && mine->claimed) {  // ended otherwise (two requests given one OVERLAPPED)
      mine->claimed = false;
      if (mine->arrived) TakeArrived(lock, mine);
    }
    if (--waiters == 0 && overlapped > 0 && !helperGrace) helperWake.notify_all();
  }

  // Copies out and completes a claimed request whose completion is here.
  void TakeArrived(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Pending>& p) {
    p->arrived = false;
    lock.unlock();
    CopyOut(*p, slots[p->slot], p->arrivedTake);  // the slot stays busy (and mapped) until Complete
    lock.lock();
    Complete(p, p->arrivedStatus, p->arrivedInformation);
  }

  void Helper() {
    std::unique_lock lock(mutex);
    for (;;) {
      helperWake.wait(
          lock, [&] { return broken || (closed && overlapped == 0) || (overlapped > 0 && !reading && waiters == 0); });
      if (broken || (closed && overlapped == 0)) break;
      // Leave the read side to a caller that comes to wait for its request.
      helperGrace = true;
      bool taken = helperWake.wait_for(lock, std::chrono::milliseconds(2),
                                       [&] { return broken || overlapped == 0 || reading || waiters > 0; });
      helperGrace = false;
      if (taken) continue;
      reading = true;
      lock.unlock();
      ReadOne();
      lock.lock();
      reading = false;
      if (waiters > 0) changed.notify_all();
    }
    helper = false;
  }

  // Sends one whole record (with descriptor `passFd` when not -1).
  bool SendRecord(iovec* iov, size_t count, int passFd = -1) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    devwire::FdControl control;
    devwire::AttachFd(m, control, passFd);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += iov[i].iov_len;
    std::lock_guard lock(writeMutex);
    size_t done = 0;
    while (done < total) {
      ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
      m.msg_control = nullptr;  // the descriptor went with the first part
      m.msg_controllen = 0;
      // Advance the iovecs past what went.
      size_t skip = static_cast<size_t>(r);
      while (m.msg_iovlen && skip >= m.msg_iov->iov_len) {
        skip -= m.msg_iov->iov_len;
        m.msg_iov++;
        m.msg_iovlen--;
      }
      if (m.msg_iovlen) {
        m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + skip;
        m.msg_iov->iov_len -= skip;
      }
    }
    return true;
  }

  // Sends one request; registers `p` (when given) under a new id first.
  bool Send(devwire::Request q, const void* payload, const std::shared_ptr<Pending>& p) {
    {
      std::lock_guard lock(mutex);
      if (broken) return false;
      q.id = nextId++;
      if (p) pending[q.id] = p;
      if (p && p->Overlapped()) {
        overlapped++;
        if (!helper) {
          helper = true;
          std::thread([self = shared_from_this()] { self->Helper(); }).detach();
        }
        if (waiters == 0 && !reading && !helperGrace) helperWake.notify_all();
      }
    }
    iovec iov[2] = {{&q, sizeof q}, {const_cast<void*>(payload), q.size}};
    if (SendRecord(iov, q.size ? 2 : 1)) return true;
    std::lock_guard lock(mutex);
    auto it = pending.find(q.id);
    if (it != pending.end()) {
      if (it->second->Overlapped()) overlapped--;
      ReleaseSlot(it->second);
      pending.erase(it);
    }
    return false;
  }
};

class DeviceHandle : public KObject {
 public:
  DeviceHandle(std::shared_ptr<Channel> c, bool overlapped) : channel_(std::move(c)), overlapped_(overlapped) {}
  const char* TypeName() const override { return "Device"; }

  BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                 OVERLAPPED* ov) override {
    return Finished(Issue(devwire::kIoctl, code, in, in ? inSize : 0, out, out ? outSize : 0, 0, returned, ov),
                    returned, ov);
  }
  // Reads and writes start at the handle's position, or at the OVERLAPPED's
  // offset when one is given. On a handle opened without
  // FILE_FLAG_OVERLAPPED they end before returning and move the position by
  // the bytes transferred; on an overlapped one a request given an
  // OVERLAPPED may stay pending.
  BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
    const int64_t at = ov ? Offset(ov) : position_.load();
    DWORD n = 0;
    BOOL ok = Finished(Issue(devwire::kRead, 0, nullptr, 0, buffer, size, at, &n, ov), &n, ov);
    return Moved(ok, at, n, done, ov);
  }
  BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
    const int64_t at = ov ? Offset(ov) : position_.load();
    DWORD n = 0;
    BOOL ok = Finished(WriteData(buffer, size, at, &n, ov), &n, ov);
    return Moved(ok, at, n, done, ov);
  }
  BOOL Seek(LONGLONG distance, DWORD method, LONGLONG* newPosition) override {
    // A device's end is the driver's to tell, through its own requests.
    if (method != FILE_BEGIN && method != FILE_CURRENT) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    LONGLONG base = method == FILE_CURRENT ? position_.load() : 0, pos = 0;
    if (__builtin_add_overflow(base, distance, &pos) || pos < 0) {
      SetLastError(ERROR_NEGATIVE_SEEK);
      return FALSE;
    }
    position_ = pos;
    if (newPosition) *newPosition = pos;
    return TRUE;
  }
  BOOL Flush() override { return Issue(devwire::kFlush, 0, nullptr, 0, nullptr, 0, 0, nullptr, nullptr); }
  BOOL CancelIo() override {
    devwire::Request q{};
    q.op = devwire::kCancel;
    q.owner = ThreadKey();
    channel_->Send(q, nullptr, nullptr);  // the cancelled requests complete themselves
    return TRUE;
  }
  void OnHandleClosed() override {
    ::shutdown(channel_->fd, SHUT_WR);
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
    channel_->helperWake.notify_all();
  }

  // Waits for an overlapped request of this handle (claiming it, when it is
  // still in flight, so that this thread copies its data out itself).
  void Wait(OVERLAPPED* ov) {
    std::unique_lock lock(channel_->mutex);
    std::shared_ptr<Pending> mine;
    for (auto& [id, p] : channel_->pending)
      if (p->ov == ov && !p->claimed) {
        mine = p;
        mine->claimed = true;
        break;
      }
    channel_->WaitUntil(
        lock, [&] { return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) != kPending; }, mine);
  }

 private:
  // A request given an OVERLAPPED on a handle opened without
  // FILE_FLAG_OVERLAPPED is waited for here, its result as the OVERLAPPED has it.
  BOOL Finished(BOOL ok, DWORD* returned, OVERLAPPED* ov) {
    if (!ov || overlapped_ || ok || GetLastError() != ERROR_IO_PENDING) return ok;
    Wait(ov);
    return Outcome(ov, returned);
  }

  // The handle's position after a read or write that started at `at`; an
  // overlapped handle's position stays where it is for one with an OVERLAPPED.
  BOOL Moved(BOOL ok, int64_t at, DWORD n, DWORD* done, OVERLAPPED* ov) {
    const bool pending = !ok && GetLastError() == ERROR_IO_PENDING;
    if (!pending && !(ov && overlapped_)) position_ = at + n;
    if (done) *done = n;
    return ok;
  }

  static int64_t Offset(const OVERLAPPED* ov) {
    return ov ? static_cast<int64_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset) : 0;
  }

  // A large write inside a disk goes as pieces sent back to back, so that
  // copying one into its shared buffer overlaps the host's work on those
  // before; only while nothing else of the handle is in flight, which keeps
  // the shared buffers for concurrent callers. Reads stay whole: the host
  // reports what is final of them as it comes, and the copies overlap anyway.
  static constexpr uint32_t kPiece = 512u << 10;

  BOOL WriteData(const void* buffer, DWORD size, int64_t offset, DWORD* returned, OVERLAPPED* ov) {
    bool alone;
    {
      std::lock_guard lock(channel_->mutex);
      alone = channel_->pending.empty();
    }
    // Whole sectors inside the disk only: what the disk refuses it refuses whole.
    if (!alone || size < 2 * kPiece || size > devwire::kMaxPayload || offset < 0 || offset % 512 || size % 512 ||
        static_cast<uint64_t>(offset) + size > channel_->diskLength)
      return Issue(devwire::kWrite, 0, buffer, size, nullptr, 0, offset, returned, ov);
    auto g = std::make_shared<Group>();
    g->ov = ov;
    for (uint32_t at = 0; at < size; at += kPiece) g->lengths.push_back(std::min(kPiece, size - at));
    const size_t count = g->lengths.size();
    g->results.assign(count, {kCancelled, 0});
    g->left = count;
    MarkPending(ov);
    size_t sent = 0;
    for (uint32_t at = 0; sent < count; at += g->lengths[sent++]) {
      auto p = std::make_shared<Pending>();
      p->group = g;
      p->piece = static_cast<uint32_t>(sent);
      devwire::Request q{};
      q.op = devwire::kWrite;
      q.owner = ThreadKey();
      q.offset = offset + at;
      if (!Send(q, static_cast<const char*>(buffer) + at, g->lengths[sent], 0, p)) break;
    }
    if (sent < count) {
      if (sent == 0) {
        if (ov) ov->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(kCancelled));
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
      }
      // The connection broke: the pieces not sent fail, the others come back.
      std::lock_guard lock(channel_->mutex);
      channel_->EndPieces(*g, count - sent);
    }
    return Await(*g, returned, ov);
  }

  // After a request went: pending for an overlapped caller, else its
  // result (`r` is its Pending or Group).
  template <class R>
  BOOL Await(R& r, DWORD* returned, OVERLAPPED* ov, const std::shared_ptr<Pending>& mine = nullptr) {
    if (ov) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    {
      std::unique_lock lock(channel_->mutex);
      channel_->WaitUntil(
          lock, [&] { return r.done; }, mine);
    }
    if (returned) *returned = static_cast<DWORD>(r.information);
    return Result(r.status);
  }

  static void MarkPending(OVERLAPPED* ov) {
    if (!ov) return;
    ov->InternalHigh = 0;
    __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(kPending), __ATOMIC_RELEASE);
    if (ov->hEvent) ResetEvent(ov->hEvent);
  }

  // Sends `q` for `p` with its input in a shared buffer large enough for the
  // input and the output when one is free, else in the message; false, the
  // buffer released, when the connection has broken.
  bool Send(devwire::Request& q, const void* in, DWORD inSize, DWORD outSize, const std::shared_ptr<Pending>& p) {
    q.size = inSize;
    if (std::max(inSize, outSize) >= devwire::kSharedMin) {
      p->slot = channel_->AcquireSlot(std::max(inSize, outSize));
      if (p->slot >= 0) {
        if (inSize) devwire::CopyData(channel_->slots[p->slot].base, in, inSize);
        q.buffer = static_cast<uint32_t>(p->slot) + 1;
        q.inLength = inSize;
        q.size = 0;
        in = nullptr;
      }
    }
    if (channel_->Send(q, in, p)) return true;
    std::lock_guard lock(channel_->mutex);
    channel_->ReleaseSlot(p);
    return false;
  }

  BOOL Issue(uint32_t op, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, int64_t offset,
             DWORD* returned, OVERLAPPED* ov) {
    if (inSize > devwire::kMaxPayload || outSize > devwire::kMaxPayload) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto p = std::make_shared<Pending>();
    p->output = out;
    p->outLength = outSize;
    p->ov = ov;
    p->claimed = !ov;  // this thread waits for it
    devwire::Request q{};
    q.op = op;
    q.owner = ThreadKey();
    q.code = code;
    q.outLength = outSize;
    q.offset = offset;
    MarkPending(ov);
    if (!Send(q, in, inSize, outSize, p)) {
      if (ov) ov->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(kCancelled));
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    return Await(*p, returned, ov, p);
  }

 public:
  static BOOL Result(LONG status) {
    if (status == 0) return TRUE;
    SetLastError(NtStatusToWin32Error(status));
    // Success codes other than 0 still succeed.
    return status > 0 ? TRUE : FALSE;
  }

  // The result of a request that has ended, as its OVERLAPPED has it.
  static BOOL Outcome(const OVERLAPPED* ov, DWORD* transferred) {
    if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
    return Result(static_cast<LONG>(static_cast<ULONG>(ov->Internal)));
  }

 private:
  std::shared_ptr<Channel> channel_;
  const bool overlapped_;  // opened with FILE_FLAG_OVERLAPPED
  std::atomic<LONGLONG> position_{0};
};

HANDLE OpenDevice(const std::u16string& name, DWORD access, DWORD share, DWORD, DWORD flags) {
  std::u16string path = name.starts_with(u'\\') ? name : u"\\??\\" + name;
  if (name.empty() || path.size() * 2 > devwire::kMaxPayload) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int dir = ::open(MachineRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dir, devwire::SocketName().c_str());
  bool ok = fd >= 0 && dir >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (dir >= 0) ::close(dir);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);  // no host serving devices
    return INVALID_HANDLE_VALUE;
  }
  auto channel = std::make_shared<Channel>();
  channel->fd = fd;
  channel->reader = std::make_unique<devwire::Reader>(fd);
  devwire::Request q{};
  q.op = devwire::kOpen;
  q.size = static_cast<uint32_t>(path.size() * 2);
  q.code = access;
  q.outLength = share;
  devwire::Completion c{};
  auto p = std::make_shared<Pending>();
  if (!channel->Send(q, path.data(), p) || !channel->reader->Read(&c, sizeof c) ||
      !channel->reader->Read(nullptr, c.size)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  channel->pending.clear();
  channel->diskLength = c.information;
  if (c.status != 0) {
    SetLastError(NtStatusToWin32Error(c.status));
    return INVALID_HANDLE_VALUE;
  }
  return InsertHandle(std::make_shared<DeviceHandle>(channel, (flags & FILE_FLAG_OVERLAPPED) != 0));
}

}  // namespace

// The caller's data buffer is in this process: the request goes to the
// device as IOCTL_SCSI_PASS_THROUGH with the data after the header and the
// sense area, and the results come back to where the caller wants them.
BOOL ScsiPassThroughDirect(KObject& obj, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                           LPOVERLAPPED ov) {
  SCSI_PASS_THROUGH_DIRECT d;
  if (!in || !out || inSize < sizeof d || outSize < sizeof d) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memcpy(&d, in, sizeof d);
  if (d.Length != sizeof d ||
      (d.SenseInfoLength &&
       (d.SenseInfoOffset < sizeof d || d.SenseInfoOffset + d.SenseInfoLength > std::min(inSize, outSize))) ||
      (d.DataTransferLength && !d.DataBuffer) || d.DataTransferLength > (16u << 20)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SCSI_PASS_THROUGH h;
  std::memcpy(&h, &d, sizeof h);
  h.Length = sizeof h;
  const size_t senseEnd = d.SenseInfoLength ? d.SenseInfoOffset + d.SenseInfoLength : 0;
  const size_t dataAt = (std::max<size_t>(sizeof h, senseEnd) + 7) & ~size_t{7};
  h.DataBufferOffset = d.DataTransferLength ? dataAt : 0;
  std::vector<char> buffer(dataAt + d.DataTransferLength);
  std::memcpy(buffer.data(), &h, sizeof h);
  if (d.DataTransferLength && d.DataIn != SCSI_IOCTL_DATA_IN)
    std::memcpy(buffer.data() + dataAt, d.DataBuffer, d.DataTransferLength);
  DWORD got = 0;
  const DWORD size = static_cast<DWORD>(buffer.size());
  BOOL ok = obj.IoControl(IOCTL_SCSI_PASS_THROUGH, buffer.data(), size, buffer.data(), size, &got, nullptr);
  if (ok) {
    std::memcpy(&h, buffer.data(), sizeof h);
    d.ScsiStatus = h.ScsiStatus;
    d.SenseInfoLength = h.SenseInfoLength;
    d.DataTransferLength = std::min(d.DataTransferLength, h.DataTransferLength);
    if (d.SenseInfoLength)
      std::memcpy(static_cast<char*>(out) + d.SenseInfoOffset, buffer.data() + d.SenseInfoOffset, d.SenseInfoLength);
    if (d.DataIn == SCSI_IOCTL_DATA_IN && d.DataTransferLength)
      std::memcpy(d.DataBuffer, buffer.data() + dataAt, d.DataTransferLength);
    std::memcpy(out, &d, sizeof d);
    got = sizeof d;
  }
  if (returned) *returned = got;
  if (ov) {  // done already: complete the OVERLAPPED as a finished request
    const DWORD error = ok ? 0 : GetLastError();
    ov->InternalHigh = got;
    __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(ok ? 0 : 0xC0000001), __ATOMIC_RELEASE);
    if (ov->hEvent) SetEvent(ov->hEvent);
    if (!ok) SetLastError(error);
  }
  return ok;
}

namespace {

// CreateFile hands "\\.\" paths to the device layer.
const bool g_hookInstalled = [] {
  SetDeviceOpenHook(OpenDevice);
  return true;
}();

}  // namespace
}  // namespace vandu

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     LPOVERLAPPED ov) {
  vandu::KObjectPtr obj = vandu::LookupHandle(device);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (code == IOCTL_SCSI_PASS_THROUGH_DIRECT)
    return vandu::ScsiPassThroughDirect(*obj, in, inSize, out, outSize, returned, ov);
  return obj->IoControl(code, in, inSize, out, outSize, returned, ov);
}

BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  if (!ov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == static_cast<ULONG_PTR>(vandu::kPending)) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (auto dev = vandu::LookupHandleAs<vandu::DeviceHandle>(h)) {
      dev->Wait(ov);
    } else if (!ov->hEvent || WaitForSingleObject(ov->hEvent, INFINITE) != WAIT_OBJECT_0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  return vandu::DeviceHandle::Outcome(ov, transferred);
}

BOOL CancelIo(HANDLE h) {
  vandu::KObjectPtr obj = vandu::LookupHandle(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return obj->CancelIo();
}
