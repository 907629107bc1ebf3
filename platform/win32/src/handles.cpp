// The process's handle table, the per-thread last error, CloseHandle, DuplicateHandle and KObject defaults.
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "win32/kobject.h"
#include "win32/base.h"

namespace {

thread_local DWORD t_lastError = 0;

// Handle values run 0x100, 0x104, 0x108 and so on. A closed handle's value is not given out again,
// so a stale handle fails its lookup instead of reaching a newer object.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, vandu::KObjectPtr> map;
  uintptr_t next = 0x100;
};

HandleTable& Table() {
  static HandleTable* t = new HandleTable;  // outlives static destructors
  return *t;
}

// Not an entry in the table, so CloseHandle on it fails with ERROR_INVALID_HANDLE.
constexpr uintptr_t kPseudoProcess = static_cast<uintptr_t>(-1);

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(kPseudoProcess); }

// Taking the entry out first means that of two threads closing the same handle only one gets the
// object. OnHandleClosed runs after the table's mutex is released and once per closed handle, even
// while duplicates remain.
BOOL CloseHandle(HANDLE h) {
  vandu::KObjectPtr obj = vandu::RemoveHandle(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  obj->OnHandleClosed();
  return TRUE;
}

// Works within this process only: both process arguments must be the pseudo handle. The access and
// inheritance arguments are ignored.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target, DWORD, BOOL,
                     DWORD options) {
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() || !target) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  vandu::KObjectPtr obj = vandu::LookupHandle(source);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *target = vandu::InsertHandle(obj);
  // The new handle is already in the table here, so the object keeps an entry throughout.
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  return TRUE;
}

namespace vandu {

// This and the defaults below answer for object kinds that do not override the operation.
BOOL KObject::Read(void*, DWORD, DWORD*, OVERLAPPED*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
BOOL KObject::Write(const void*, DWORD, DWORD*, OVERLAPPED*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
BOOL KObject::IoControl(DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
BOOL KObject::CancelIo() {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
BOOL KObject::Flush() {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
BOOL KObject::Seek(LONGLONG, DWORD, LONGLONG*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// A null object gives a null handle and leaves the last error alone.
HANDLE InsertHandle(KObjectPtr object) {
  if (!object) return nullptr;
  HandleTable& t = Table();
  std::lock_guard lock(t.mutex);
  uintptr_t value = t.next;
  t.next += 4;
  t.map.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

// Returns a copy of the table's pointer, made under the lock; an unknown handle gives null, and
// setting the last error is left to the caller.
KObjectPtr LookupHandle(HANDLE h) {
  HandleTable& t = Table();
  std::lock_guard lock(t.mutex);
  auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
  return it == t.map.end() ? nullptr : it->second;
}

// The pointer is moved out to the caller, so if dropping it destroys the object, that happens
// outside the table's lock.
KObjectPtr RemoveHandle(HANDLE h) {
  HandleTable& t = Table();
  std::lock_guard lock(t.mutex);
  auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.map.end()) return nullptr;
  KObjectPtr obj = std::move(it->second);
  t.map.erase(it);
  return obj;
}

}  // namespace vandu
