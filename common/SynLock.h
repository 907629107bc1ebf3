// The lock of the user-mode code: mutual exclusion made of an auto-reset
// event. Not re-entrant (a second Lock on the same thread waits for ever);
// Unlock may come from any thread.
#pragma once
#include "win32/sync.h"

class SynLock {
 public:
  SynLock();
  virtual ~SynLock();
  SynLock(const SynLock&) = delete;
  SynLock& operator=(const SynLock&) = delete;

  // Waits without time-out until the lock is free and takes it. FALSE when
  // the lock has no event (it could not be created) or the wait failed: the
  // caller is then not excluded from anyone and must not go on as if it were.
  BOOL Lock();
  // Frees the lock, letting one waiting caller pass.
  void Unlock();

 private:
  HANDLE m_hEvent;
};
