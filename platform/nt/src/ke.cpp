// Dispatcher objects, locks, IRQL, pool, system threads and debug output.
#include <malloc.h>
#include <algorithm>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "win32/memory.h"
#include "ntddk.h"
#include "nt/iomgr.h"
#include "nt_internal.h"
#include "win32/debug.h"
#include "win32/identity.h"

namespace {

// Implements kernel waiting, locking, pool, threads and work items on top of futexes, pthreads and
// the C++ library. Dispatcher objects share one mutex and one condition variable: a signalling
// call changes the state under the mutex and wakes the waiters, and each waiter tests its own
// objects again and consumes what it acquires. Spin locks and fast mutexes bypass that and work on
// a futex word in the lock itself. IRQL, priority and the requesting process are kept per thread,
// so what one thread sets is not seen by another.
enum : LONG { kNotificationEvent = 0, kSyncEvent = 1, kMutex = 2, kSemaphore = 5, kThread = 0x106 };

// The dispatcher lock and its wake-ups live for the whole process: system
// threads may still signal while static destructors run.
std::mutex& g_dispatch = *new std::mutex;
// Since waiters for different objects sleep here together, signalling uses notify_all; notify_one
// might wake only a thread that waits for something else.
std::condition_variable& g_signalled = *new std::condition_variable;

// Only a number that is saved and restored: raising it does not stop the host from preempting the
// thread.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// Its address, not its value, identifies the thread: it differs between threads alive at the same
// time and serves as the owner mark of mutexes.
thread_local char t_threadTag;

PVOID CurrentThreadTag() { return &t_threadTag; }

// A three-state futex lock (0 free, 1 taken, 2 taken with waiters).
void FutexLock(volatile uint32_t* word) {
  auto* w = reinterpret_cast<std::atomic<uint32_t>*>(const_cast<uint32_t*>(word));
  uint32_t c = 0;
  if (w->compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
  // Spins briefly first, as a short hold is often over before a sleep in the kernel would pay off.
  for (int spin = 0; spin < 100; ++spin) {
    c = 0;
    if (w->compare_exchange_weak(c, 1, std::memory_order_acquire)) return;
    __builtin_ia32_pause();
  }
  // Marking the word 2 tells the holder to wake someone on release. An exchange that returns 0 has
  // taken the lock, and leaves it at 2 because other waiters may still sleep; at worst this costs
  // one needless wake.
  if (c != 2) c = w->exchange(2, std::memory_order_acquire);
  while (c != 0) {
    // The kernel sleeps only if the word is still 2, so a release just before the call is not
    // missed.
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    c = w->exchange(2, std::memory_order_acquire);
  }
}
bool FutexTryLock(volatile uint32_t* word) {
  auto* w = reinterpret_cast<std::atomic<uint32_t>*>(const_cast<uint32_t*>(word));
  uint32_t c = 0;
  return w->compare_exchange_strong(c, 1, std::memory_order_acquire);
}
void FutexUnlock(volatile uint32_t* word) {
  auto* w = reinterpret_cast<std::atomic<uint32_t>*>(const_cast<uint32_t*>(word));
  // Only a word of 2 needs the system call; an uncontended 1 is released without entering the
  // kernel.
  if (w->exchange(0, std::memory_order_release) == 2)
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Scale of fixed delays for tests (VANDU_SLEEP_SCALE, e.g. 0.01).
double SleepScale() {
  // Read once, at first use. A value that is unset, not a number, zero or negative gives 1.0.
  static const double scale = [] {
    const char* s = std::getenv("VANDU_SLEEP_SCALE");
    double v = s ? std::atof(s) : 1.0;
    return v > 0 ? v : 1.0;
  }();
  return scale;
}

constexpr LONGLONG kEpochDiff100ns = 116444736000000000LL;  // 1601 -> 1970

LONGLONG SystemTime100ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kEpochDiff100ns + ts.tv_sec * 10000000LL + ts.tv_nsec / 100;
}

// Deadline for a kernel timeout; false when the wait is unbounded.
bool Deadline(PLARGE_INTEGER timeout, std::chrono::steady_clock::time_point* at) {
  if (!timeout) return false;
  LONGLONG v = timeout->QuadPart;
  // Negative values are relative, in units of 100 ns: -10000000 is one second from now. Others are
  // absolute system times, and one already past, such as 0, gives a deadline of now, which makes
  // the wait a poll. The result is on the steady clock, so later changes of the system time do not
  // move it.
  LONGLONG rel100 = v < 0 ? -v : std::max<LONGLONG>(0, v - SystemTime100ns());
  *at = std::chrono::steady_clock::now() + std::chrono::nanoseconds(rel100 * 100);
  return true;
}

// Tests without consuming; the caller holds g_dispatch. A mutex also counts as signalled for its
// owner, which lets that thread take it again without blocking on itself.
bool Signalled(DISPATCHER_HEADER* h) {
  if (h->Type == kMutex) return h->SignalState > 0 || h->Owner == CurrentThreadTag();
  return h->SignalState > 0;
}

// Consumes a signal after Signalled said yes, under the same hold of g_dispatch. A synchronization
// event admits one waiter and resets, while notification events and ended threads stay signalled
// for everyone.
NTSTATUS Acquire(DISPATCHER_HEADER* h) {
  switch (h->Type) {
    case kSyncEvent: h->SignalState = 0; break;
    case kSemaphore: h->SignalState--; break;
    case kMutex:
      if (h->Owner != CurrentThreadTag()) {
        h->Owner = CurrentThreadTag();
        h->SignalState = 0;
        h->Count = 0;
      }
      // Counts nested acquisitions: a thread that waits twice must release twice before the mutex
      // is free.
      h->Count++;
      break;
    default: break;
  }
  return STATUS_SUCCESS;
}

struct ThreadObject {
  DISPATCHER_HEADER Header;  // first: the thread is waitable
  std::atomic<LONG> refs{0};
  PKSTART_ROUTINE start = nullptr;
  PVOID context = nullptr;
};

// Thrown to end a system thread from any call depth. It unwinds to ThreadMain, so a catch-all in
// between that does not rethrow would keep the thread running.
struct TerminateThread {};

void DerefThread(ThreadObject* t) {
  if (t->refs.fetch_sub(1) == 1) delete t;
}

void* ThreadMain(void* arg) {
  auto* t = static_cast<ThreadObject*>(arg);
  try {
    t->start(t->context);
  } catch (const TerminateThread&) {}
  {
    std::lock_guard lock(g_dispatch);
    // A normal return and a termination both arrive here, so waiters on the thread are released
    // either way. The thread's own reference is dropped only afterwards, which keeps the header
    // valid while it is signalled.
    t->Header.SignalState = 1;
  }
  g_signalled.notify_all();
  DerefThread(t);
  return nullptr;
}

}  // namespace

namespace vandu::nt {
void SpinAcquire(volatile uint32_t* word) { FutexLock(word); }
void SpinRelease(volatile uint32_t* word) { FutexUnlock(word); }
double DelayScale() { return SleepScale(); }
}  // namespace vandu::nt

// ---- IRQL -----------------------------------------------------------------
KIRQL KeGetCurrentIrql() { return t_irql; }
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  *oldIrql = t_irql;
  t_irql = newIrql;
}
void KeLowerIrql(KIRQL newIrql) { t_irql = newIrql; }

// ---- spin locks and fast mutexes ----------------------------------------
void KeInitializeSpinLock(PKSPIN_LOCK lock) { lock->State = 0; }
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
  FutexLock(&lock->State);
  *oldIrql = t_irql;
  // Set after the lock is taken, and restored in KeReleaseSpinLock before the lock is given up, so
  // the level is raised only while it is held.
  t_irql = DISPATCH_LEVEL;
}
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql) {
  t_irql = oldIrql;
  FutexUnlock(&lock->State);
}
// Leaves the IRQL alone, for callers already at DISPATCH_LEVEL, and pairs with
// KeReleaseSpinLockFromDpcLevel.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) { FutexLock(&lock->State); }
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { FutexUnlock(&lock->State); }

void ExInitializeFastMutex(PFAST_MUTEX m) {
  m->State = 0;
  m->Owner = nullptr;
  m->OldIrql = PASSIVE_LEVEL;
}
void ExAcquireFastMutex(PFAST_MUTEX m) {
  FutexLock(&m->State);
  m->Owner = CurrentThreadTag();
  // The old level is stored in the mutex itself, so it may be written only once the lock is held.
  m->OldIrql = t_irql;
  t_irql = APC_LEVEL;
}
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX m) {
  if (!FutexTryLock(&m->State)) return FALSE;
  m->Owner = CurrentThreadTag();
  m->OldIrql = t_irql;
  t_irql = APC_LEVEL;
  return TRUE;
}
void ExReleaseFastMutex(PFAST_MUTEX m) {
  // Read before the unlock, because the next owner overwrites OldIrql as soon as it gets in.
  t_irql = m->OldIrql;
  m->Owner = nullptr;
  FutexUnlock(&m->State);
}

// ---- events, mutexes, semaphores -----------------------------------------
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard lock(g_dispatch);
  event->Header = {type == SynchronizationEvent ? kSyncEvent : kNotificationEvent, state ? 1 : 0, nullptr, 0};
}
LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  LONG old;
  {
    std::lock_guard lock(g_dispatch);
    old = event->Header.SignalState;
    event->Header.SignalState = 1;
  }
  g_signalled.notify_all();
  return old;
}
LONG KeResetEvent(PRKEVENT event) {
  std::lock_guard lock(g_dispatch);
  LONG old = event->Header.SignalState;
  event->Header.SignalState = 0;
  return old;
}
void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }
LONG KeReadStateEvent(PRKEVENT event) {
  std::lock_guard lock(g_dispatch);
  return event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG) {
  std::lock_guard lock(g_dispatch);
  // For a mutex, SignalState is 1 when free and 0 when held, and Count is the nesting depth.
  mutex->Header = {kMutex, 1, nullptr, 0};
}
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
  LONG state;
  {
    std::lock_guard lock(g_dispatch);
    DISPATCHER_HEADER& h = mutex->Header;
    if (h.Owner != CurrentThreadTag()) return 0;  // not the owner: nothing to release
    // Only the outermost release frees the mutex; an inner one returns 0 and leaves the owner in
    // place.
    if (--h.Count == 0) {
      h.Owner = nullptr;
      h.SignalState = 1;
    }
    state = h.SignalState;
  }
  g_signalled.notify_all();
  return state;
}

void KeInitializeSemaphore(PRKSEMAPHORE sem, LONG count, LONG limit) {
  std::lock_guard lock(g_dispatch);
  // A semaphore keeps its current count in SignalState and its limit in Count.
  sem->Header = {kSemaphore, count, nullptr, limit};
}
LONG KeReleaseSemaphore(PRKSEMAPHORE sem, KPRIORITY, LONG adjustment, BOOLEAN) {
  LONG old;
  {
    std::lock_guard lock(g_dispatch);
    old = sem->Header.SignalState;
    LONG limit = sem->Header.Count;
    // The count stops at the limit: with a limit of 5, releasing 3 at a count of 4 gives 5, and
    // the call returns 4.
    sem->Header.SignalState = std::min<LONG>(limit, old + adjustment);
  }
  g_signalled.notify_all();
  return old;
}
LONG KeReadStateSemaphore(PRKSEMAPHORE sem) {
  std::lock_guard lock(g_dispatch);
  return sem->Header.SignalState;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, PVOID) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS_KERNEL) return STATUS_INVALID_PARAMETER;
  std::chrono::steady_clock::time_point at;
  bool bounded = Deadline(timeout, &at);
  std::unique_lock lock(g_dispatch);
  for (;;) {
    if (waitType == WaitAny) {
      // The lowest signalled index wins, and only that object is consumed.
      for (ULONG i = 0; i < count; ++i) {
        auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
        if (Signalled(h)) {
          Acquire(h);
          return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        }
      }
    } else {
      bool all = true;
      // All objects are tested before any is acquired, so a thread still waiting for one of them
      // does not hold the others.
      for (ULONG i = 0; i < count && all; ++i) all = Signalled(static_cast<DISPATCHER_HEADER*>(objects[i]));
      if (all) {
        for (ULONG i = 0; i < count; ++i) Acquire(static_cast<DISPATCHER_HEADER*>(objects[i]));
        return STATUS_WAIT_0;
      }
    }
    if (bounded) {
      if (g_signalled.wait_until(lock, at) == std::cv_status::timeout && std::chrono::steady_clock::now() >= at) {
        // One last look: a signal may have raced the time-out.
        bool any = false;
        for (ULONG i = 0; i < count; ++i) any |= Signalled(static_cast<DISPATCHER_HEADER*>(objects[i]));
        if (!any || waitType == WaitAll) return STATUS_TIMEOUT;
      }
    } else {
      g_signalled.wait(lock);
    }
  }
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
  PVOID objects[1] = {object};
  return KeWaitForMultipleObjects(1, objects, WaitAny, reason, mode, alertable, timeout, nullptr);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  LONGLONG v = interval ? interval->QuadPart : 0;
  LONGLONG rel100 = v < 0 ? -v : std::max<LONGLONG>(0, v - SystemTime100ns());
  // Only this delay is scaled; wait time-outs are not. An interval of -500000 is 50 ms, or 0.5 ms
  // at a scale of 0.01.
  auto ns = static_cast<long long>(static_cast<double>(rel100) * 100 * SleepScale());
  timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  // A signal handler can cut the sleep short; nanosleep then stores the remaining time in `ts`,
  // and the loop sleeps that out.
  while (nanosleep(&ts, &ts) != 0) {}
  return STATUS_SUCCESS;
}

void KeQuerySystemTime(PLARGE_INTEGER time) { time->QuadPart = SystemTime100ns(); }
ULONGLONG KeQueryInterruptTime() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic time in units of 100 ns, unaffected by clock changes: 2.5 seconds gives 25000000.
  return static_cast<ULONGLONG>(ts.tv_sec) * 10000000ULL + static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

// ---- pool -------------------------------------------------------------------
// As in the kernel's pool, a block of a page or more starts at a page: data
// copied between it and a page-aligned buffer keeps its place in the page
// (string moves of blocks a few bytes apart modulo a page are slow).
PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T size, ULONG) {
  // A request for 0 bytes still gets a block of its own, so null means only that memory ran out.
  if (size < 4096) return std::malloc(size ? size : 1);
  void* p = nullptr;
  return ::posix_memalign(&p, 4096, size) == 0 ? p : nullptr;
}
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size) { return ExAllocatePoolWithTag(type, size, 0); }
// Pool carries the requests' buffers (passwords and keys among them): a
// block is wiped before it goes back.
void ExFreePoolWithTag(PVOID p, ULONG) {
  if (!p) return;
  // The requested size is not recorded, so the whole usable block is wiped, which may be a little
  // more than was asked for.
  vandu::SecureWipe(p, malloc_usable_size(p));
  std::free(p);
}
void ExFreePool(PVOID p) { ExFreePoolWithTag(p, 0); }

// ---- system threads -------------------------------------------------------
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PVOID, PKSTART_ROUTINE start,
                              PVOID context) {
  if (!threadHandle || !start) return STATUS_INVALID_PARAMETER;
  auto* t = new (std::nothrow) ThreadObject;
  if (!t) return STATUS_INSUFFICIENT_RESOURCES;
  t->Header = {kThread, 0, nullptr, 0};
  t->start = start;
  t->context = context;
  t->refs = 2;  // the handle and the running thread
  pthread_t tid;
  if (pthread_create(&tid, nullptr, ThreadMain, t) != 0) {
    // No thread started, so nobody else holds the object and it is deleted directly, whatever its
    // count.
    delete t;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  pthread_detach(tid);
  *threadHandle = vandu::nt::InsertKernelHandle(t, vandu::nt::KernelHandleKind::Thread);
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) { throw TerminateThread{}; }

namespace {
// The process on whose behalf this thread is working, 0 for none. A thread that was never given
// one, such as a pool worker, starts with 0.
thread_local uint32_t t_requestor = 0;
thread_local std::optional<vandu::ident::Principal> t_requestorWho;
thread_local bool t_requestorEnding = false;
}  // namespace
namespace vandu::nt {
void SetRequestor(uint32_t pid, std::optional<ident::Principal> who) {
  t_requestor = pid;
  // Clearing the pid also drops the identity, so an old one cannot outlive its request.
  t_requestorWho = pid ? std::move(who) : std::nullopt;
}
void SetRequestorProcess(uint32_t pid) { SetRequestor(pid, pid ? ident::OfPid(pid) : std::nullopt); }
void SetRequestorEnding(bool ending) { t_requestorEnding = ending; }
std::optional<ident::Principal> ProcessIdentity(uint32_t pid) {
  // Answers only for the process this thread is serving now; any other pid gets no identity.
  if (pid == 0 || pid != t_requestor) return std::nullopt;
  return t_requestorWho;
}
uint32_t HostProcessId() { return static_cast<uint32_t>(getpid()); }
}  // namespace vandu::nt
HANDLE PsGetCurrentProcessId() {
  // Without a requestor the host process itself is the current process.
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(t_requestor ? t_requestor : static_cast<uint32_t>(getpid())));
}

BOOLEAN PsIsRequestorEnding() { return t_requestorEnding ? TRUE : FALSE; }

BOOLEAN KdTraceEnabled() { return std::getenv("VANDU_KDPRINT") != nullptr; }

// This is the Linux thread id, unlike KeGetCurrentThread, which returns the tag's address; the two
// are not interchangeable.
HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(gettid())); }

// ---- thread priority ------------------------------------------------------
namespace {
thread_local KPRIORITY t_priority = 8;  // normal
}
PKTHREAD KeGetCurrentThread() { return CurrentThreadTag(); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  KPRIORITY old = t_priority;
  if (thread != CurrentThreadTag() || priority < 1 || priority > 31) return old;  // only the caller's own
  // Recorded before the host is asked, so later calls report this level even if the host refuses
  // it.
  t_priority = priority;
  if (priority >= 16) {
    // The real-time levels: round-robin real-time scheduling where allowed,
    // else the best nice value the limits grant.
    sched_param p{};
    // Level 16 maps to real-time priority 1 and level 31 to 16.
    p.sched_priority = std::min(priority - 15, sched_get_priority_max(SCHED_RR));
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &p) == 0) return old;
  }
  // Level 8 is nice 0, 13 gives -5 and 4 gives 4. A real-time level that was refused ends at -10.
  const int nice = priority > 8 ? -std::min(priority - 8, 10) : std::min(8 - priority, 19);
  // Refused without the right to it: the thread keeps its nice value.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
  return old;
}

// ---- system worker threads ------------------------------------------------
namespace {

struct WorkerPool {
  std::mutex mutex;
  std::condition_variable wake;
  LIST_ENTRY queue;
  ULONG threads = 0;
  WorkerPool() {
    // The list head must be ready before the first thread starts, as Run looks at it at once.
    InitializeListHead(&queue);
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    // Between 2 and 8 threads: one processor still gets 2, sixteen get 8. Routines that block
    // occupy a thread each, so work that waits for other queued work can stall once all are taken.
    threads = std::clamp<ULONG>(cpus, 2, 8);
    for (ULONG i = 0; i < threads; ++i) std::thread([this] { Run(); }).detach();
  }
  void Run() {
    // The critical work queue's threads run above normal priority (13).
    KeSetPriorityThread(KeGetCurrentThread(), 13);
    for (;;) {
      PWORK_QUEUE_ITEM item;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !IsListEmpty(&queue); });
        // The item is unlinked before its routine runs and is not touched afterwards, so the
        // routine may free it or queue it again.
        item = CONTAINING_RECORD(RemoveHeadList(&queue), WORK_QUEUE_ITEM, List);
      }
      item->WorkerRoutine(item->Parameter);
    }
  }
};
// Lives for the whole process: work may be queued while static destructors run.
WorkerPool& Pool() {
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

}  // namespace

void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE) {
  WorkerPool& pool = Pool();
  {
    std::lock_guard lock(pool.mutex);
    // The item is linked in place, not copied, so it must stay valid, and must not be queued
    // again, until a worker has taken it.
    InsertTailList(&pool.queue, &item->List);
  }
  pool.wake.notify_one();
}

// Starts the pool if nothing has been queued yet; the number does not change after that.
ULONG ExWorkerThreadCount() { return Pool().threads; }

namespace vandu::nt {
// The caller must already hold a reference, or the object could be deleted before this one counts.
void ReferenceThread(PVOID t) { static_cast<ThreadObject*>(t)->refs++; }
void DereferenceThread(PVOID t) { DerefThread(static_cast<ThreadObject*>(t)); }
// Reads the type from the start of the object, so `p` must point to something that begins with a
// dispatcher header.
bool IsThreadObject(PVOID p) { return static_cast<DISPATCHER_HEADER*>(p)->Type == kThread; }
}  // namespace vandu::nt

// ---- debug output ------------------------------------------------------------
ULONG DbgPrint(PCSTR format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  // The return value is the full length even when the text was cut, hence the clamp below to the
  // 1023 characters that fit.
  int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n < 0) return 0;
  // One line of the machine's debug log per call.
  size_t len = std::min<size_t>(static_cast<size_t>(n), sizeof line - 1);
  while (len && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = 0;
  OutputDebugStringA(line);
  return 0;
}
