// In-process COM servers: class objects found through HKCR\CLSID, the
// modules that serve them kept until they agree to unload.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "objbase.h"
#include "shlobj.h"

extern "C" {
// Turns a class id into a live object: the id is printed as text, the registry gives the module
// path stored under that text, the module is loaded or found again, and its DllGetClassObject
// supplies the factory that makes the object. Loaded modules sit in one process-wide list behind
// one mutex, which both lookup and unloading take. A module leaves the list when
// CoFreeUnusedLibraries asks it and it agrees. GUID texts in both directions, task memory and the
// release of storage media complete the set.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IContextMenu = {0x000214E4, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IShellIconOverlayIdentifier = {
    0x0C6C4200, 0xC589, 0x11D0, {0x99, 0x9A, 0x00, 0xC0, 0x4F, 0xD6, 0x55, 0xE1}};
}

namespace {

struct Server {
  std::u16string path;
  HMODULE module;
};

// The mutex and the list are allocated once and never deleted, so code that runs during process
// exit can still use them.
std::mutex& Mu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<Server>& Servers() {
  static std::vector<Server>* s = new std::vector<Server>;
  return *s;
}

// Ignores case for a to z; other letters must match exactly.
bool SameText(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= 'a' && a[i] <= 'z' ? char16_t(a[i] - 32) : a[i];
    char16_t y = b[i] >= 'a' && b[i] <= 'z' ? char16_t(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The module that HKCR\CLSID\{clsid}\InprocServer32 names, loaded once.
HMODULE ServerModule(REFCLSID clsid, HRESULT* error) {
  char16_t text[40];
  StringFromGUID2(clsid, text, 40);
  std::u16string key = u"SOFTWARE\\Classes\\CLSID\\" + std::u16string(text) + u"\\InprocServer32";
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
    *error = REGDB_E_CLASSNOTREG;
    return nullptr;
  }
  char16_t path[MAX_PATH + 1] = {};
  // The last character is held back from the size, so the zeroed array still ends the text when
  // the value is stored without a terminator.
  DWORD type = 0, size = sizeof(path) - sizeof(char16_t);
  LONG r = RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
  RegCloseKey(k);
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || !path[0]) {
    *error = REGDB_E_CLASSNOTREG;
    return nullptr;
  }
  std::u16string p(path);
  // The lock spans both search and load, so two threads asking for the same path cannot both add
  // it.
  std::lock_guard<std::mutex> g(Mu());
  for (auto& s : Servers())
    if (SameText(s.path, p)) return s.module;
  HMODULE m = LoadLibraryW(p.c_str());
  if (!m) {
    *error = CO_E_DLLNOTFOUND;
    return nullptr;
  }
  Servers().push_back({p, m});
  return m;
}

int Hex(char16_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

HRESULT CoInitialize(void*) { return S_OK; }
HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize() { CoFreeUnusedLibraries(); }

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  HRESULT error = S_OK;
  HMODULE m = ServerModule(clsid, &error);
  if (!m) return error;
  auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(m, "DllGetClassObject"));
  if (!get) return CO_E_ERRORINDLL;
  return get(clsid, iid, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, out);
  // The factory is released whatever CreateInstance returned; a created object carries its own
  // reference.
  factory->Release();
  return hr;
}

void CoFreeUnusedLibraries() {
  std::lock_guard<std::mutex> g(Mu());
  auto& all = Servers();
  for (size_t i = 0; i < all.size();) {
    auto can = reinterpret_cast<HRESULT (*)()>(GetProcAddress(all[i].module, "DllCanUnloadNow"));
    // A module without the export stays loaded. After an erase the next entry slides into slot i,
    // so i advances only when nothing was removed.
    if (can && can() == S_OK) {
      FreeLibrary(all[i].module);
      all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void* CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }
void CoTaskMemFree(void* block) { std::free(block); }

int StringFromGUID2(REFGUID g, LPOLESTR buffer, int size) {
  // 38 visible characters and the terminator make 39, which is also the count returned.
  if (!buffer || size < 39) return 0;
  char a[40];
  std::snprintf(a, sizeof a, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  for (int i = 0; i < 39; ++i) buffer[i] = static_cast<char16_t>(a[i]);
  return 39;
}

// The text comes from CoTaskMemAlloc, so the caller gives it back through CoTaskMemFree.
HRESULT StringFromIID(REFIID iid, LPOLESTR* out) {
  if (!out) return E_INVALIDARG;
  *out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!*out) return E_OUTOFMEMORY;
  StringFromGUID2(iid, *out, 39);
  return S_OK;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out) { return StringFromIID(clsid, out); }

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* out) {
  if (!text || !out) return E_INVALIDARG;
  // {8-4-4-4-12}
  static const int groups[] = {8, 4, 4, 4, 12};
  if (text[0] != '{') return E_INVALIDARG;
  uint8_t bytes[16];
  int b = 0, at = 1;
  for (int gi = 0; gi < 5; ++gi) {
    for (int k = 0; k < groups[gi]; k += 2) {
      // The terminator is not a hex digit, so a text that ends early fails here and nothing past
      // its end is read; the second digit is looked at only after the first has passed.
      int hi = Hex(text[at]), lo = hi < 0 ? -1 : Hex(text[at + 1]);
      if (hi < 0 || lo < 0) return E_INVALIDARG;
      bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
      at += 2;
    }
    if (gi < 4 && text[at++] != '-') return E_INVALIDARG;
  }
  if (text[at] != '}' || text[at + 1] != 0) return E_INVALIDARG;
  // out is written only once the whole text has passed. The text has the high byte first:
  // "8B15D7E3" gives the bytes 8B, 15, D7, E3 and Data1 0x8B15D7E3.
  out->Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  out->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  out->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(out->Data4, bytes + 8, 8);
  return S_OK;
}

void ReleaseStgMedium(STGMEDIUM* m) {
  if (!m) return;
  // A medium with an owner is let go through that owner, and its hGlobal is not freed here.
  if (m->pUnkForRelease) {
    m->pUnkForRelease->Release();
  } else if (m->tymed == TYMED_HGLOBAL && m->hGlobal) {
    GlobalFree(m->hGlobal);
  }
  // The cleared fields turn a second call on the same medium into a no-op.
  m->tymed = TYMED_NULL;
  m->hGlobal = nullptr;
  m->pUnkForRelease = nullptr;
}
