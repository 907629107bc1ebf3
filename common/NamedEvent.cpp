// CNamedEvent and the helpers that create, test, set and wait on open-to-all named events.
#include "NamedEvent.h"

#include <cstdio>
#include <cstring>

#include "win32/sync.h"

namespace {

void FullName(char* out, size_t size, LPCSTR name, BOOL global) {
  std::snprintf(out, size, "%s%s", global ? "Global\\" : "Local\\", name ? name : "");
}

}  // namespace

HANDLE CreateNamedEvent(BOOL manualReset, BOOL initialState, LPCSTR fullName) {
  // Every system this runs on is of the NT family: always the NULL DACL.
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &sd, FALSE};
  return CreateEventA(&sa, manualReset, initialState, fullName);
}

CNamedEvent::CNamedEvent(LPCSTR name, BOOL global) : m_global(global ? 1 : 0) {
  std::snprintf(m_name, sizeof m_name, "%s", name ? name : "");
  char full[160];
  FullName(full, sizeof full, m_name, global);
  SetLastError(ERROR_SUCCESS);
  m_handle = CreateNamedEvent(TRUE, FALSE, full);
  DWORD e = GetLastError();
  m_existed = (e == ERROR_ALREADY_EXISTS || e == ERROR_ACCESS_DENIED) ? 1 : 0;
}

CNamedEvent::~CNamedEvent() { Close(); }

void CNamedEvent::Set() {
  if (m_handle) SetEvent(m_handle);
}

void CNamedEvent::Reset() {
  if (m_handle) ResetEvent(m_handle);
}

void CNamedEvent::Close() {
  if (m_handle) CloseHandle(m_handle);
  m_handle = nullptr;
}

DWORD CNamedEvent::Wait(DWORD timeoutMs) {
  if (!m_handle) return static_cast<DWORD>(-1);
  return WaitForSingleObject(m_handle, timeoutMs);
}

BOOL CNamedEvent::IsSignalled() { return m_handle && WaitForSingleObject(m_handle, 0) == WAIT_OBJECT_0; }

BOOL IsNamedEventExist(LPCSTR name, BOOL global) {
  char full[160];
  FullName(full, sizeof full, name, global);
  HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, full);
  if (h) {
    CloseHandle(h);
    return TRUE;
  }
  return GetLastError() == ERROR_ACCESS_DENIED;
}

BOOL WaitNamedEvent(LPCSTR name, BOOL global) {
  char full[160];
  FullName(full, sizeof full, name, global);
  HANDLE h = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, full);
  if (!h) return FALSE;
  BOOL signalled = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return signalled;
}

BOOL SetNamedEvent(LPCSTR name, BOOL global) {
  char full[160];
  FullName(full, sizeof full, name, global);
  HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, full);
  if (!h) return FALSE;
  SetEvent(h);
  CloseHandle(h);
  return TRUE;
}
