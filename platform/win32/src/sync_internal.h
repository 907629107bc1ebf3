// Internals shared by the wait, thread and named-object sources.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win32/waitable.h"
#include "win32/sync.h"

namespace vandu {

class MutexObject;
class ThreadObject;

// Per-thread wait state; every field is guarded by WaitLock().
struct ThreadState {
  DWORD tid = 0;
  std::condition_variable cv;
  std::deque<std::pair<PAPCFUNC, ULONG_PTR>> apcs;
  std::vector<std::weak_ptr<MutexObject>> owned;
  bool gone = false;
  bool ownedRemoteMutex = false;
  DWORD exitCode = 0;
  std::weak_ptr<ThreadObject> thread;
  // Result of the host wait in flight.
  bool remoteDone = false;
  DWORD remoteStatus = 0;  // a WAIT_* value, or WAIT_FAILED with remoteError
  DWORD remoteError = 0;
};

ThreadState* CurrentThreadState();
std::shared_ptr<ThreadState> CurrentThreadStateShared();

class ThreadObject : public NotificationObject {
 public:
  const char* TypeName() const override { return "Thread"; }
  std::shared_ptr<ThreadState> state;  // set once the thread runs
  DWORD exitCode = STILL_ACTIVE;       // under WaitLock()
  DWORD tid = 0;
  bool suspended = false;  // under WaitLock()
};

// A named object held by the machine host; this process holds one host
// handle per local handle.
class RemoteObject : public WaitableObject {
 public:
  RemoteObject(uint64_t id, char type, uint64_t generation) : id(id), type(type), generation(generation) {}
  ~RemoteObject() override;
  const char* TypeName() const override;
  bool SignaledFor(DWORD) const override { return false; }
  bool Acquire(DWORD, ThreadState*) override { return false; }
  const uint64_t id;
  const char type;            // 'E' event, 'M' mutex, 'S' semaphore, 'F' mapping
  const uint64_t generation;  // the host connection the id belongs to
  int memfd = -1;             // mappings: the shared memory
  uint64_t size = 0;
  DWORD access = 0;  // the rights the host gave this handle
};

// Named objects through the host. Return null with the last error set.
struct CreateParams {
  char type = 'E';
  bool openOnly = false;
  uint8_t daclMode = 0;           // 0 the creator's default, 1 a NULL DACL, 2 `dacl`
  std::string dacl;               // the ACL's bytes
  DWORD access = 0;               // open-only calls: rights asked for
  uint32_t flags = 0;             // event: 1 manual reset, 2 initially set; mutex: 1 owned
  LONG initial = 0, maximum = 0;  // semaphore
  uint64_t size = 0;              // mapping
};
// The protection the attributes ask for (into p); false for an invalid ACL.
bool TakeSecurity(LPSECURITY_ATTRIBUTES sa, CreateParams* p);
std::shared_ptr<RemoteObject> RemoteCreate(const std::string& nameUtf8, const CreateParams& p, bool* existed);
// SetEvent (1), ResetEvent (2), ReleaseMutex (3), ReleaseSemaphore (4, count).
bool RemoteSignal(const RemoteObject& o, uint32_t what, LONG count, LONG* previous);

// Starts a host wait for thread t; its result lands in t->remote* (under
// WaitLock(), with t->cv notified). Zero with the last error when the host
// cannot be reached.
uint32_t RemoteBeginWait(ThreadState* t, const std::vector<std::shared_ptr<RemoteObject>>& objs, bool all,
                         bool tryOnly);
// A wait on named objects only, done on the calling thread: the WAIT_*
// result with indices into objs, or WAIT_FAILED with the last error.
DWORD RemoteWaitSync(const std::vector<std::shared_ptr<RemoteObject>>& objs, bool all, DWORD ms);
// Ends a host wait; when it was satisfied first its result is in t->remote*.
void RemoteCancelWait(uint32_t seq);
// Tells the host the calling thread ended (its named mutexes are abandoned).
void RemoteThreadGone(DWORD tid);

// Text conversions for object names.
std::string NameFromAnsi(const char* s);
std::string NameFromWide(const char16_t* s);

}  // namespace vandu

namespace vandu::hostcall {
struct Reply;
// A call whose reply may not come before the deadline (false then; *seq
// names the request, 0 when it was not sent). AwaitLate takes the late reply.
bool CallUntil(uint64_t generation, uint32_t op, std::string_view body, Reply* reply,
               std::chrono::steady_clock::time_point deadline, uint32_t* seq);
void AwaitLate(uint32_t seq, Reply* reply);
}  // namespace vandu::hostcall
