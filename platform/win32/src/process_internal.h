// Process handle objects, shared by the process and service sources.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "win32/base.h"

namespace vandu {

// A child process started here. Signalled once the child has ended and was
// reaped; the exit code is then final.
class ProcessObject : public KObject {
 public:
  explicit ProcessObject(pid_t pid);
  const char* TypeName() const override;

  pid_t Pid() const { return pid_; }
  void Reaped(int waitStatus);
  bool WaitEnded(DWORD timeoutMs);
  bool Ended();
  DWORD ExitCode();
  bool Terminate(DWORD code);

 private:
  void SignalEnded() {}

  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool terminated_ = false;
  DWORD terminateCode_ = 0;
  DWORD exitCode_ = 0;
};

// The handle of a child's main thread: ends with the process.
class ProcessThreadObject : public KObject {
 public:
  const char* TypeName() const override;
  std::shared_ptr<ProcessObject> process;
};

std::shared_ptr<ProcessObject> LookupProcess(HANDLE h);

}  // namespace vandu
