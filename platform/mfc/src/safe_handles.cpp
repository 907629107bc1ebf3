// The handle getters that programs call through null pointers and expect a
// null handle from. A member call through a null pointer is outside the
// language, so both this file and every user of the library are compiled
// with -fno-delete-null-pointer-checks (see the CMakeLists): the compilers
// then keep the tests below and the callers' own tests of the pointer after
// the call, instead of assuming `this` is never null.
#include "afxwin.h"

HWND CWnd::GetSafeHwnd() const {
  const CWnd* self = this;
  return self ? self->m_hWnd : nullptr;
}

HGDIOBJ CGdiObject::GetSafeHandle() const {
  const CGdiObject* self = this;
  return self ? self->m_hObject : nullptr;
}

HDC CDC::GetSafeHdc() const {
  const CDC* self = this;
  return self ? self->m_hDC : nullptr;
}
