// COM basics: interfaces, class factories, in-process servers found through
// HKEY_CLASSES_ROOT\CLSID, GUID texts and the task allocator.
#pragma once
#include <windows.h>

typedef char16_t OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef ULONG (*LPFNCANUNLOADNOW)();

#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT
#define STDAPI_(t) extern "C" t

#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define MAKE_HRESULT(sev, fac, code) \
  ((HRESULT)(((unsigned long)(sev) << 31) | ((unsigned long)(fac) << 16) | ((unsigned long)(code))))
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
#define FACILITY_NULL 0

#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define SELFREG_E_CLASS ((HRESULT)0x80040201L)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)
#define CO_E_DLLNOTFOUND ((HRESULT)0x8004015FL)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_ALL 0x17
#define COINIT_APARTMENTTHREADED 0x2

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
#define IsEqualIID IsEqualGUID
#define IsEqualCLSID IsEqualGUID

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

extern "C" const IID IID_IUnknown;
extern "C" const IID IID_IClassFactory;

typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID, REFIID, void**);

HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();
// The class object of an in-process server: HKCR\CLSID\{...}\InprocServer32
// names its module, which is loaded and asked through DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* server, REFIID iid, void** out);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);
// Frees the servers whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
void* CoTaskMemAlloc(SIZE_T bytes);
void CoTaskMemFree(void* block);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, from the task allocator.
HRESULT StringFromIID(REFIID iid, LPOLESTR* out);
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out);
// Writes the braced text (39 characters with the zero); 0 when it does not fit.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size);
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out);
// A new random GUID (RFC 4122 version 4).
HRESULT CoCreateGuid(GUID* out);
#define IIDFromString CLSIDFromString
