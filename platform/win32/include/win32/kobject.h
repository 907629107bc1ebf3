// The per-process handle table and the base of every object a HANDLE names
// (platform code: the objects behind the calls).
#pragma once
#include <memory>

#include "win32/base.h"

namespace vandu {

// Base of every object a HANDLE can name. Waitable objects, files, devices,
// mappings and the rest derive from it; a handle holds one reference.
class KObject : public std::enable_shared_from_this<KObject> {
 public:
  virtual ~KObject() = default;
  virtual const char* TypeName() const = 0;

  // I/O on handles; the defaults fail with ERROR_INVALID_HANDLE.
  virtual BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov);
  virtual BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov);
  virtual BOOL IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned, OVERLAPPED* ov);
  virtual BOOL CancelIo();
  virtual BOOL Flush();
  // Moves the handle's position (SetFilePointerEx on a handle that is not a
  // host file); the default fails with ERROR_INVALID_HANDLE.
  virtual BOOL Seek(LONGLONG distance, DWORD method, LONGLONG* newPosition);

  // Called when one handle to the object is closed (before the reference
  // is dropped). Files and devices use it for cleanup of that handle.
  virtual void OnHandleClosed() {}
};

using KObjectPtr = std::shared_ptr<KObject>;

// Handle values are never reused within a process (a stale handle fails
// with ERROR_INVALID_HANDLE rather than naming a new object).
HANDLE InsertHandle(KObjectPtr object);
KObjectPtr LookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupHandle(h));
}
// Removes the handle and returns its object (null when not a handle).
KObjectPtr RemoveHandle(HANDLE h);

}  // namespace vandu
