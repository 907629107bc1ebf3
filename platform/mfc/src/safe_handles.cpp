// The handle getters that programs call through null pointers and expect a
// null handle from. A member call through a null pointer is outside the
// language, so both this file and every user of the library are compiled
// with -fno-delete-null-pointer-checks (see the CMakeLists): the compilers
// then keep the tests below and the callers' own tests of the pointer after
// the call, instead of assuming `this` is never null. The getters take a
// null `this` by design, so the sanitizers do not check it here (a caller's
// sanitized call is still reported).
#include "afxwin.h"

#define NULL_THIS_ALLOWED __attribute__((no_sanitize("null")))

NULL_THIS_ALLOWED HWND CWnd::GetSafeHwnd() const {
  const CWnd* self = this;
  return self ? self->m_hWnd : nullptr;
}

NULL_THIS_ALLOWED HGDIOBJ CGdiObject::GetSafeHandle() const {
  const CGdiObject* self = this;
  return self ? self->m_hObject : nullptr;
}

NULL_THIS_ALLOWED HDC CDC::GetSafeHdc() const {
  const CDC* self = this;
  return self ? self->m_hDC : nullptr;
}
