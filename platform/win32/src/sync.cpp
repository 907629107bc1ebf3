// Unnamed events, mutexes and semaphores, the wait functions, APCs and Sleep.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "win32/waitable.h"
#include "sync_internal.h"
#include "win32/sync.h"

namespace vandu {

// Implements Win32 synchronization: unnamed objects live in this process under this one lock,
// while named ones are RemoteObjects driven through the Remote calls. WaitImpl tests SignaledFor
// and calls Acquire without releasing the lock between them, so no other thread can take the
// object in the gap. If nothing is ready, it registers the thread as a waiter and sleeps on the
// thread's condition variable until a state change calls WakeWaiters. A ThreadState is created on
// a thread's first use, and ThreadHolder's destructor abandons the thread's mutexes and then
// signals its thread object.
std::mutex& WaitLock() {
  static std::mutex* m = new std::mutex;  // outlives thread and static destructors
  return *m;
}

void WaitableObject::AddWaiter(ThreadState* t) { waiters_.push_back(t); }
// Erases one entry only. A thread that lists the same object twice in an "any" wait is added twice
// and removed twice, so the calls balance.
void WaitableObject::RemoveWaiter(ThreadState* t) {
  auto it = std::find(waiters_.begin(), waiters_.end(), t);
  if (it != waiters_.end()) waiters_.erase(it);
}
// The lock must be held. All waiters are woken and each checks again for itself, so when an
// auto-reset event is set, one takes it and the rest go back to sleep.
void WaitableObject::WakeWaiters() {
  for (ThreadState* t : waiters_) t->cv.notify_one();
}

// Takes WaitLock itself, and that mutex isn't recursive, so the caller must not hold it.
void NotificationObject::SetSignaled() {
  std::lock_guard g(WaitLock());
  signaled_ = true;
  WakeWaiters();
}
bool NotificationObject::IsSignaled() {
  std::lock_guard g(WaitLock());
  return signaled_;
}

// SignaledFor and Acquire expect the lock to be held, while Set takes it. Acquire's result tells
// whether the object had been abandoned, which can't happen to an event.
class EventObject : public WaitableObject {
 public:
  EventObject(bool manual, bool set) : manual_(manual), set_(set) {}
  const char* TypeName() const override { return "Event"; }
  bool SignaledFor(DWORD) const override { return set_; }
  bool Acquire(DWORD, ThreadState*) override {
    // An auto-reset event is cleared by the first thread that acquires it; a manual one stays set
    // until Set(false).
    if (!manual_) set_ = false;
    return false;
  }
  void Set(bool on) {
    std::lock_guard g(WaitLock());
    set_ = on;
    if (on) WakeWaiters();
  }

 private:
  const bool manual_;
  bool set_;
};

// A recursive mutex: the owner may acquire it again and must release it as many times. An owner of
// 0 means free, so thread ids must not be 0.
class MutexObject : public WaitableObject {
 public:
  const char* TypeName() const override { return "Mutex"; }
  bool SignaledFor(DWORD tid) const override { return owner_ == 0 || owner_ == tid; }
  bool Acquire(DWORD tid, ThreadState* t) override {
    if (count_++ == 0) {
      owner_ = tid;
      // Recorded on the first acquisition only, not on recursive ones. shared_from_this needs a
      // shared_ptr to exist already, which CreateMutexImpl ensures with make_shared before it
      // calls Acquire.
      t->owned.push_back(std::static_pointer_cast<MutexObject>(shared_from_this()));
    }
    // Abandonment is reported once, to the next acquirer, and then forgotten.
    bool was = abandoned_;
    abandoned_ = false;
    return was;
  }
  bool Release(DWORD tid) {
    std::lock_guard g(WaitLock());
    if (owner_ != tid || count_ == 0) return false;
    if (--count_ == 0) {
      owner_ = 0;
      WakeWaiters();
    }
    return true;
  }
  // The owning thread ended (lock held).
  void Abandon(DWORD tid) {
    // Release doesn't remove the mutex from the thread's owned list, so entries can be repeated or
    // out of date. This test skips a mutex the thread no longer holds.
    if (owner_ != tid) return;
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    WakeWaiters();
  }

 private:
  DWORD owner_ = 0;
  DWORD count_ = 0;
  bool abandoned_ = false;
};

class SemaphoreObject : public WaitableObject {
 public:
  SemaphoreObject(LONG count, LONG max) : count_(count), max_(max) {}
  const char* TypeName() const override { return "Semaphore"; }
  bool SignaledFor(DWORD) const override { return count_ > 0; }
  bool Acquire(DWORD, ThreadState*) override {
    --count_;
    return false;
  }
  bool Release(LONG n, LONG* previous) {
    std::lock_guard g(WaitLock());
    // Comparing with the room left avoids overflowing the sum. With a maximum of 10 and a count of
    // 8, releasing 2 succeeds and releasing 3 fails with the count unchanged.
    if (n <= 0 || n > max_ - count_) return false;
    if (previous) *previous = count_;
    count_ += n;
    WakeWaiters();
    return true;
  }

 private:
  LONG count_;
  const LONG max_;
};

namespace {

// Set once this thread's holder is destroyed; plain data, so it stays
// readable while later destructors run.
thread_local bool t_holderGone = false;

// Owns the thread's state and does the cleanup at thread end.
struct ThreadHolder {
  std::shared_ptr<ThreadState> state;
  ~ThreadHolder() {
    t_holderGone = true;
    if (!state) return;
    bool remoteMutex;
    std::shared_ptr<ThreadObject> obj;
    {
      std::lock_guard g(WaitLock());
      state->gone = true;
      state->apcs.clear();
      for (auto& w : state->owned)
        if (auto m = w.lock()) m->Abandon(state->tid);
      state->owned.clear();
      remoteMutex = state->ownedRemoteMutex;
      obj = state->thread.lock();
      if (obj) obj->exitCode = state->exitCode;
    }
    // The last two steps run without the lock, because SetSignaled takes it. The signal comes
    // last, so a thread waiting for this one to end finds the exit code stored and the local
    // mutexes already abandoned.
    if (remoteMutex) RemoteThreadGone(state->tid);
    if (obj) obj->SetSignaled();
  }
};

thread_local ThreadHolder t_holder;

// Read once and then fixed for the process. "0.5" halves sleeps; text that isn't wholly a number,
// or is negative, gives 1.0. SleepEx applies it, while the timeouts in WaitImpl are not scaled.
double SleepScale() {
  static const double scale = [] {
    const char* s = std::getenv("VANDU_SLEEP_SCALE");
    if (!s || !*s) return 1.0;
    char* end = nullptr;
    double v = std::strtod(s, &end);
    return (end && *end == 0 && v >= 0) ? v : 1.0;
  }();
  return scale;
}

// Runs the queued APCs of t (lock held on entry and exit).
void RunApcs(ThreadState* t, std::unique_lock<std::mutex>& g) {
  while (!t->apcs.empty()) {
    auto apc = t->apcs.front();
    // Removed before it runs, since the lock is dropped for the call. The callback may itself wait
    // or sleep, and a nested alertable wait must not run the same entry again.
    t->apcs.pop_front();
    g.unlock();
    apc.first(apc.second);
    g.lock();
  }
}

DWORD Fail(DWORD error) {
  SetLastError(error);
  return WAIT_FAILED;
}

DWORD WaitImpl(DWORD count, const HANDLE* handles, bool all, DWORD ms, bool alertable) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) return Fail(ERROR_INVALID_PARAMETER);
  // These references keep the objects alive during the wait even if another thread closes the
  // handles.
  std::vector<std::shared_ptr<WaitableObject>> objs(count);
  // Positions in the caller's array, needed because the result must name the caller's index.
  std::vector<DWORD> local, remote;
  std::vector<std::shared_ptr<RemoteObject>> remoteObjs;
  for (DWORD i = 0; i < count; ++i) {
    objs[i] = LookupHandleAs<WaitableObject>(handles[i]);
    if (!objs[i]) return Fail(ERROR_INVALID_HANDLE);
    if (auto r = std::dynamic_pointer_cast<RemoteObject>(objs[i])) {
      if (r->type == 'F') return Fail(ERROR_INVALID_HANDLE);
      remote.push_back(i);
      remoteObjs.push_back(r);
    } else {
      local.push_back(i);
    }
  }
  if (all) {
    // Objects are compared, not handle values, so two handles to one object count as duplicates.
    // Without this, a semaphore with count 1 listed twice would pass the check and then be taken
    // down to -1.
    for (DWORD i = 0; i < count; ++i)
      for (DWORD j = i + 1; j < count; ++j)
        if (objs[i] == objs[j]) return Fail(ERROR_INVALID_PARAMETER);
    // Local objects are taken under WaitLock and named ones through the Remote calls, so a mixed
    // set can't be taken in one step.
    if (!local.empty() && !remote.empty()) return Fail(ERROR_NOT_SUPPORTED);
  }

  ThreadState* t = CurrentThreadState();
  const DWORD tid = t->tid;
  if (local.empty() && !alertable) {
    // Named objects only: the host does the whole wait, on this thread.
    DWORD st = RemoteWaitSync(remoteObjs, all, ms);
    if (st != WAIT_FAILED && st != WAIT_TIMEOUT)
      for (auto& r : remoteObjs)
        if (r->type == 'M') {
          std::lock_guard g(WaitLock());
          t->ownedRemoteMutex = true;
        }
    return st;
  }
  const bool infinite = ms == INFINITE;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite ? 0 : ms);

  std::unique_lock g(WaitLock());
  // Sequence number of the pending remote wait, 0 when there is none. remoteAsked stops a second
  // request until a cancel in favour of a local object clears it.
  uint32_t inflight = 0;
  bool remoteAsked = false;
  // Clears any result left from an earlier wait, which would otherwise be taken for this one's.
  t->remoteDone = false;

  // Drops the lock during the call, so the remote answer can still arrive. Callers must check
  // remoteDone afterwards, because that answer may mean an object has been taken for this thread.
  auto cancel = [&] {
    uint32_t seq = inflight;
    inflight = 0;
    g.unlock();
    RemoteCancelWait(seq);
    g.lock();
  };
  // Translates a remote status to the caller's numbering. If the handles are local, remote, local,
  // remote, then remote holds 1 and 3, and a status of WAIT_OBJECT_0 + 1 becomes WAIT_OBJECT_0 +
  // 3.
  auto remoteResult = [&]() -> DWORD {
    t->remoteDone = false;
    DWORD st = t->remoteStatus;
    if (st == WAIT_FAILED) return Fail(t->remoteError);
    // Must come before the range test below, since WAIT_TIMEOUT is greater than WAIT_ABANDONED_0.
    if (st == WAIT_TIMEOUT) return WAIT_TIMEOUT;
    DWORD base = st >= WAIT_ABANDONED_0 ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
    DWORD k = st - base;
    if (k >= remote.size()) return Fail(ERROR_INTERNAL_ERROR);
    // A named mutex this thread now owns is abandoned if the thread ends with it.
    for (DWORD i : remote)
      if (static_cast<RemoteObject*>(objs[i].get())->type == 'M') t->ownedRemoteMutex = true;
    if (all) return base + k;  // every object is remote
    return base + remote[k];
  };

  for (;;) {
    // Queued APCs go ahead of signalled local objects. If a remote result came in first, that
    // result is returned and the APCs stay queued.
    if (alertable && !t->apcs.empty()) {
      if (inflight) cancel();
      if (t->remoteDone) return remoteResult();
      RunApcs(t, g);
      return WAIT_IO_COMPLETION;
    }
    if (inflight && t->remoteDone) {
      inflight = 0;
      return remoteResult();
    }
    if (remote.empty() || !all) {
      // Local part: lowest signalled index for "any", every one for "all".
      std::optional<DWORD> hit;
      if (all) {
        bool ok = true;
        for (DWORD i : local) ok = ok && objs[i]->SignaledFor(tid);
        if (ok && !local.empty()) hit = 0;
      } else {
        for (DWORD i : local)
          if (objs[i]->SignaledFor(tid)) {
            hit = i;
            break;
          }
      }
      if (hit) {
        // The remote wait must be called off before a local object is taken, or one call could
        // consume two objects. The hit found above is out of date by then, so the loop starts
        // over.
        if (inflight) {
          cancel();
          if (t->remoteDone) return remoteResult();
          remoteAsked = false;
          continue;  // the lock was dropped: check again
        }
        if (all) {
          std::optional<DWORD> abandoned;
          // Acquire stands left of && so that it runs for each object even after an abandoned one
          // is found. The index reported is that of the first abandoned object.
          for (DWORD i : local)
            if (objs[i]->Acquire(tid, t) && !abandoned) abandoned = i;
          return abandoned ? WAIT_ABANDONED_0 + *abandoned : WAIT_OBJECT_0;
        }
        return (objs[*hit]->Acquire(tid, t) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + *hit;
      }
    }
    // Reached only when no local object is ready. The lock is released for the request, so the
    // loop checks the local objects again before sleeping.
    if (!remote.empty() && !inflight && !remoteAsked) {
      remoteAsked = true;
      g.unlock();
      uint32_t seq = RemoteBeginWait(t, remoteObjs, all, ms == 0);
      g.lock();
      if (!seq) return WAIT_FAILED;
      inflight = seq;
      continue;
    }
    // With a zero timeout the deadline has already passed, so without this the remote try would be
    // cancelled before its answer came.
    bool tryOnly = ms == 0 && inflight;  // the host answers a try at once
    if (!tryOnly && !infinite && std::chrono::steady_clock::now() >= deadline) {
      if (inflight) {
        cancel();
        if (t->remoteDone) return remoteResult();
      }
      return WAIT_TIMEOUT;
    }
    // The lock has been held since the objects were checked and the wait releases it atomically,
    // so a signal can't slip in between unseen. A wake-up proves nothing by itself; the loop tests
    // again.
    for (DWORD i : local) objs[i]->AddWaiter(t);
    if (infinite || tryOnly)
      t->cv.wait(g);
    else
      t->cv.wait_until(g, deadline);
    for (DWORD i : local) objs[i]->RemoveWaiter(t);
  }
}

}  // namespace

ThreadState* CurrentThreadState() { return CurrentThreadStateShared().get(); }

std::shared_ptr<ThreadState> CurrentThreadStateShared() {
  if (t_holderGone) {
    // Static destructors run on the main thread after its thread-locals are
    // destroyed, and may still wait: they get a state of their own, kept
    // for the rest of the process.
    thread_local std::shared_ptr<ThreadState>* late = nullptr;
    if (!late) {
      late = new std::shared_ptr<ThreadState>(std::make_shared<ThreadState>());
      (*late)->tid = ::GetCurrentThreadId();
    }
    return *late;
  }
  // The state is made on demand, so a thread gets one however it was started.
  if (!t_holder.state) {
    auto s = std::make_shared<ThreadState>();
    s->tid = ::GetCurrentThreadId();
    t_holder.state = std::move(s);
  }
  return t_holder.state;
}

}  // namespace vandu

using vandu::LookupHandleAs;

namespace {

HANDLE Named(const std::string& name, const vandu::CreateParams& p) {
  bool existed = false;
  auto obj = vandu::RemoteCreate(name, p, &existed);
  if (!obj) return nullptr;
  HANDLE h = vandu::InsertHandle(obj);
  // Set last, because a valid handle with ERROR_ALREADY_EXISTS is how the caller learns that the
  // object was there before. CreateMutexImpl relies on it too.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE CreateEventImpl(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, const std::string& name) {
  if (!name.empty()) {
    vandu::CreateParams p;
    p.type = 'E';
    if (!vandu::TakeSecurity(sa, &p)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    // Bit 0 is manual reset and bit 1 the initial state, so a manual event that starts set sends
    // 3.
    p.flags = (manual ? 1u : 0u) | (initial ? 2u : 0u);
    return Named(name, p);
  }
  SetLastError(ERROR_SUCCESS);
  return vandu::InsertHandle(std::make_shared<vandu::EventObject>(manual, initial));
}

HANDLE CreateMutexImpl(LPSECURITY_ATTRIBUTES sa, BOOL owner, const std::string& name) {
  if (!name.empty()) {
    vandu::CreateParams p;
    p.type = 'M';
    if (!vandu::TakeSecurity(sa, &p)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    p.flags = owner ? 1u : 0u;
    HANDLE h = Named(name, p);
    // Asking for ownership has effect only when the mutex is new; for an existing one the caller
    // must still wait.
    if (h && owner && GetLastError() != ERROR_ALREADY_EXISTS) {
      std::lock_guard g(vandu::WaitLock());
      vandu::CurrentThreadState()->ownedRemoteMutex = true;
    }
    return h;
  }
  auto m = std::make_shared<vandu::MutexObject>();
  if (owner) {
    std::lock_guard g(vandu::WaitLock());
    vandu::ThreadState* t = vandu::CurrentThreadState();
    // Acquired before the handle exists, so no other thread can take it first.
    m->Acquire(t->tid, t);
  }
  SetLastError(ERROR_SUCCESS);
  return vandu::InsertHandle(m);
}

HANDLE CreateSemaphoreImpl(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, const std::string& name) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!name.empty()) {
    vandu::CreateParams p;
    p.type = 'S';
    if (!vandu::TakeSecurity(sa, &p)) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    p.initial = initial;
    p.maximum = maximum;
    return Named(name, p);
  }
  SetLastError(ERROR_SUCCESS);
  return vandu::InsertHandle(std::make_shared<vandu::SemaphoreObject>(initial, maximum));
}

HANDLE OpenImpl(char type, DWORD access, const std::string& name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  vandu::CreateParams p;
  p.type = type;
  p.openOnly = true;
  p.access = access;
  bool existed = false;
  auto obj = vandu::RemoteCreate(name, p, &existed);
  if (!obj) return nullptr;
  SetLastError(ERROR_SUCCESS);
  return vandu::InsertHandle(obj);
}

// Null becomes the empty string, which the Create functions treat as unnamed and OpenImpl refuses.
std::string A(LPCSTR s) { return s ? vandu::NameFromAnsi(s) : std::string(); }
std::string W(LPCWSTR s) { return s ? vandu::NameFromWide(s) : std::string(); }

BOOL Bad(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  // The upper limit is there because the length is stored in a 16-bit field.
  if (!acl || length < sizeof(ACL) || length > 0xFFFF || revision != ACL_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *acl = ACL{static_cast<BYTE>(revision), 0, static_cast<WORD>(length), 0, 0};
  return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision) {
  if (!sd || revision != SECURITY_DESCRIPTOR_REVISION) return Bad(ERROR_INVALID_PARAMETER);
  std::memset(sd, 0, sizeof *sd);
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL dacl, BOOL defaulted) {
  if (!sd || sd->Revision != SECURITY_DESCRIPTOR_REVISION) return Bad(ERROR_INVALID_PARAMETER);
  // Old bits are cleared first so that a repeated call replaces the earlier setting. A present but
  // null dacl keeps the present flag, which in Windows means access for everyone, unlike having no
  // dacl.
  sd->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
  if (present) sd->Control |= SE_DACL_PRESENT | (defaulted ? SE_DACL_DEFAULTED : 0);
  sd->Dacl = present ? dacl : nullptr;
  return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL m, BOOL i, LPCSTR n) { return CreateEventImpl(sa, m, i, A(n)); }
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL m, BOOL i, LPCWSTR n) { return CreateEventImpl(sa, m, i, W(n)); }
HANDLE OpenEventA(DWORD access, BOOL, LPCSTR n) { return OpenImpl('E', access, A(n)); }
HANDLE OpenEventW(DWORD access, BOOL, LPCWSTR n) { return OpenImpl('E', access, W(n)); }
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL o, LPCSTR n) { return CreateMutexImpl(sa, o, A(n)); }
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL o, LPCWSTR n) { return CreateMutexImpl(sa, o, W(n)); }
HANDLE OpenMutexA(DWORD access, BOOL, LPCSTR n) { return OpenImpl('M', access, A(n)); }
HANDLE OpenMutexW(DWORD access, BOOL, LPCWSTR n) { return OpenImpl('M', access, W(n)); }
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG i, LONG m, LPCSTR n) {
  return CreateSemaphoreImpl(sa, i, m, A(n));
}
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG i, LONG m, LPCWSTR n) {
  return CreateSemaphoreImpl(sa, i, m, W(n));
}
HANDLE OpenSemaphoreA(DWORD access, BOOL, LPCSTR n) { return OpenImpl('S', access, A(n)); }
HANDLE OpenSemaphoreW(DWORD access, BOOL, LPCWSTR n) { return OpenImpl('S', access, W(n)); }

namespace {

BOOL SetOrReset(HANDLE h, bool on) {
  // A handle that finds no object gives a null pointer; both casts then fail and the call ends as
  // an invalid handle.
  auto obj = vandu::LookupHandle(h);
  if (auto e = std::dynamic_pointer_cast<vandu::EventObject>(obj)) {
    e->Set(on);
    return TRUE;
  }
  if (auto r = std::dynamic_pointer_cast<vandu::RemoteObject>(obj); r && r->type == 'E')
    return vandu::RemoteSignal(*r, on ? 1 : 2, 0, nullptr);
  return Bad(ERROR_INVALID_HANDLE);
}

}  // namespace

BOOL SetEvent(HANDLE h) { return SetOrReset(h, true); }
BOOL ResetEvent(HANDLE h) { return SetOrReset(h, false); }

BOOL ReleaseMutex(HANDLE h) {
  auto obj = vandu::LookupHandle(h);
  if (auto m = std::dynamic_pointer_cast<vandu::MutexObject>(obj))
    return m->Release(GetCurrentThreadId()) ? TRUE : Bad(ERROR_NOT_OWNER);
  if (auto r = std::dynamic_pointer_cast<vandu::RemoteObject>(obj); r && r->type == 'M')
    return vandu::RemoteSignal(*r, 3, 0, nullptr);
  return Bad(ERROR_INVALID_HANDLE);
}

BOOL ReleaseSemaphore(HANDLE h, LONG n, LPLONG previous) {
  auto obj = vandu::LookupHandle(h);
  // A count of 0 or less is a bad parameter; any other refusal means the maximum would be
  // exceeded.
  if (auto s = std::dynamic_pointer_cast<vandu::SemaphoreObject>(obj))
    return s->Release(n, previous) ? TRUE : Bad(n <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
  if (auto r = std::dynamic_pointer_cast<vandu::RemoteObject>(obj); r && r->type == 'S')
    return vandu::RemoteSignal(*r, 4, n, previous);
  return Bad(ERROR_INVALID_HANDLE);
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return vandu::WaitImpl(1, &h, false, ms, false); }
DWORD WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL alertable) { return vandu::WaitImpl(1, &h, false, ms, alertable); }
DWORD WaitForMultipleObjects(DWORD n, const HANDLE* hs, BOOL all, DWORD ms) {
  return vandu::WaitImpl(n, hs, all, ms, false);
}
DWORD WaitForMultipleObjectsEx(DWORD n, const HANDLE* hs, BOOL all, DWORD ms, BOOL alertable) {
  return vandu::WaitImpl(n, hs, all, ms, alertable);
}

DWORD SleepEx(DWORD ms, BOOL alertable) {
  double scale = vandu::SleepScale();
  if (!alertable) {
    if (ms == INFINITE) {
      // pause returns after a signal handler has run, hence the loop.
      for (;;) pause();
    }
    double ns = static_cast<double>(ms) * 1e6 * scale;
    // A sleep of 0 ms, or one scaled to nothing, only gives up the processor.
    if (ns < 1) {
      sched_yield();
      return 0;
    }
    // Splits into seconds and the rest: 1500 ms at scale 1 gives 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(ns / 1e9), static_cast<long>(std::fmod(ns, 1e9))};
    // When a signal interrupts it, nanosleep writes the remaining time back to ts, so the loop
    // sleeps only what is left.
    while (nanosleep(&ts, &ts) != 0) {}
    return 0;
  }
  vandu::ThreadState* t = vandu::CurrentThreadState();
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(ms) * 1e6 * scale));
  std::unique_lock g(vandu::WaitLock());
  for (;;) {
    // Checked before sleeping, so APCs queued earlier run at once, even for 0 ms. Other wake-ups
    // lead back here and the wait goes on to the same deadline.
    if (!t->apcs.empty()) {
      vandu::RunApcs(t, g);
      return WAIT_IO_COMPLETION;
    }
    if (ms == INFINITE) {
      t->cv.wait(g);
    } else if (t->cv.wait_until(g, deadline) == std::cv_status::timeout && t->apcs.empty()) {
      return 0;
    }
  }
}

void Sleep(DWORD ms) { SleepEx(ms, FALSE); }
