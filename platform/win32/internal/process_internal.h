// Process handle objects, shared by the process and service sources.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win32/waitable.h"
#include "win32/base.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace vandu {

// A child process started here. Signalled once the child has ended and was
// reaped; the exit code is then final.
class ProcessObject : public NotificationObject {
 public:
  explicit ProcessObject(pid_t pid);
  const char* TypeName() const override;

  pid_t Pid() const { return pid_; }
  // Reaps the child once it has ended (waited for without reaping first),
  // under the lock Terminate takes: its number is never signalled once free.
  void Reap();
  bool WaitEnded(DWORD timeoutMs);
  bool Ended();
  DWORD ExitCode();
  bool Terminate(DWORD code);
  void SetThread(const std::shared_ptr<class ProcessThreadObject>& thread) {
    std::lock_guard lock(mutex_);
    thread_ = thread;
  }

 private:
  void SignalEnded();

  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool terminated_ = false;
  DWORD terminateCode_ = 0;
  DWORD exitCode_ = 0;
  std::weak_ptr<class ProcessThreadObject> thread_;
};

// The handle of a child's main thread: signalled with the process.
class ProcessThreadObject : public NotificationObject {
 public:
  const char* TypeName() const override;
  std::shared_ptr<ProcessObject> process;
};

std::shared_ptr<ProcessObject> LookupProcess(HANDLE h);

// CreateProcessW's start with an environment block's entries (nullptr:
// inherit) and options a caller adds.
bool SpawnWith(std::u16string_view applicationName, std::u16string_view commandLine, const std::u16string* currentDir,
               const std::vector<std::string>* block, const SpawnOptions& options, PROCESS_INFORMATION* pi);
std::vector<std::string> EnvironmentBlockEntries(LPVOID block, bool unicode);

}  // namespace vandu
