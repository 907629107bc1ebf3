// SynLock: a non-re-entrant lock made of an auto-reset event.
#include "SynLock.h"

SynLock::SynLock() : m_hEvent(CreateEventA(nullptr, FALSE, TRUE, nullptr)) {}

SynLock::~SynLock() {
  if (m_hEvent) CloseHandle(m_hEvent);
}

BOOL SynLock::Lock() {
  if (!m_hEvent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return WaitForSingleObject(m_hEvent, INFINITE) == WAIT_OBJECT_0;
}

void SynLock::Unlock() {
  if (m_hEvent) SetEvent(m_hEvent);
}
