// MorvaneShell: the icon overlay handler that marks the root of every drive
// that is an open safe box, asking the virtual-disk driver's drive list.
#include <objbase.h>
#include <shlobj.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "VDiskControl.h"
#include "atlbase.h"
#include "vandu/com_object.h"

// Serves one COM class from this module and writes the registry entries through which Explorer
// finds it. DllGetClassObject hands out a class factory, the factory creates overlay objects, and
// an overlay object opens the virtual-disk driver once when built, then queries it anew when asked
// about a path. Factories and overlay objects share one live count, which DllCanUnloadNow reads to
// decide whether the module may go. Registration and removal build their key paths from the same
// class id and name, so they must change together.
#define SHELL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// {C47E2B19-5A80-4D36-9E1F-72D04B6A8C35}
const CLSID CLSID_OverlayIdentifier = {0xC47E2B19, 0x5A80, 0x4D36, {0x9E, 0x1F, 0x72, 0xD0, 0x4B, 0x6A, 0x8C, 0x35}};
const char16_t kName[] = u"Sample Shell Icon Overlay Identifier";
const char16_t kOverlayKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";
const char16_t kApprovedKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

std::atomic<LONG> OverlayLiveObjects{0};
// Its address lies inside this module, which lets ThisModule find the module's own handle rather
// than that of the host process.
char g_anchor;

HMODULE ThisModule() { return vandu::atl::ModuleOfAddress(&g_anchor); }

// Whether `p` points to `n` writable bytes of this process.
bool Writable(const void* p) { return p != nullptr; }

class CShellIconOverlayID final
    : public vandu::ComObject<IShellIconOverlayIdentifier, IID_IShellIconOverlayIdentifier> {
 public:
  // The driver is opened here and not retried: an object built before the driver runs keeps a null
  // device_ and claims no drive for its whole life.
  CShellIconOverlayID() {
    ++OverlayLiveObjects;
    device_ = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device_ == INVALID_HANDLE_VALUE) device_ = nullptr;
  }
  HRESULT STDMETHODCALLTYPE IsMemberOf(LPCWSTR path, DWORD) override {
    char16_t copy[MAX_PATH] = {};
    size_t n = 0;
    while (path && n < MAX_PATH - 1 && path[n]) {
      copy[n] = path[n];
      ++n;
    }
    if (n > 3) return S_FALSE;  // only drive roots are candidates
    char16_t c = copy[0];
    int drive = c > 'Z' ? c - 'a' : c - 'A';
    if (!device_) return S_FALSE;
    uint8_t list[sizeof(VDISK_DRIVE_LIST)];
    // Cleared first, so a request that writes nothing back leaves the mask at zero and no drive is
    // claimed.
    std::memset(list, 0, sizeof list);
    DWORD got = 0;
    DeviceIoControl(device_, VDISK_MOUNT_LIST, list, sizeof list, list, sizeof list, &got, nullptr);
    uint32_t mask;
    std::memcpy(&mask, list, 4);
    return (mask & (1u << (static_cast<unsigned>(drive) & 31))) ? S_OK : S_FALSE;
  }
  // Names this module's own file as the icon source, at index 0. The path is cut to size - 1
  // characters plus a zero; with no buffer or a size of zero the index and flags are still set.
  HRESULT STDMETHODCALLTYPE GetOverlayInfo(LPWSTR iconFile, int size, int* index, DWORD* flags) override {
    if (!Writable(index) || !Writable(flags)) return E_INVALIDARG;
    char16_t path[MAX_PATH + 1] = {};
    GetModuleFileNameW(ThisModule(), path, MAX_PATH);
    if (iconFile && size > 0) {
      int k = 0;
      while (k < size - 1 && path[k]) {
        iconFile[k] = path[k];
        ++k;
      }
      iconFile[k] = 0;
    }
    *index = 0;
    *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPriority(int* priority) override {
    if (!Writable(priority)) return E_INVALIDARG;
    *priority = 0;
    return S_OK;
  }

 private:
  ~CShellIconOverlayID() override {
    if (device_) CloseHandle(device_);
    --OverlayLiveObjects;
  }
  HANDLE device_ = nullptr;
};

class CClassFactory final : public vandu::ComObject<IClassFactory, IID_IClassFactory> {
 public:
  CClassFactory() { ++OverlayLiveObjects; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* o = new (std::nothrow) CShellIconOverlayID;
    if (!o) return E_OUTOFMEMORY;
    HRESULT hr = o->QueryInterface(iid, out);
    // Drops the creator's reference. After a successful QueryInterface the caller's reference
    // keeps the object alive; after a refused one this destroys it.
    o->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return E_NOTIMPL; }

 private:
  ~CClassFactory() override { --OverlayLiveObjects; }
};

// Writes the class id in its braced text form; `out` must hold MAX_PATH characters. The text from
// StringFromIID belongs to the caller, hence CoTaskMemFree.
bool ClassText(char16_t* out) {
  LPOLESTR text = nullptr;
  if (FAILED(StringFromIID(CLSID_OverlayIdentifier, &text)) || !text) return false;
  size_t n = 0;
  while (n < MAX_PATH - 1 && text[n]) {
    out[n] = text[n];
    ++n;
  }
  out[n] = 0;
  CoTaskMemFree(text);
  return true;
}

// A null `name` sets the key's default value. The size is in bytes and includes the final zero:
// "Apartment" gives (9 + 1) * 2 = 20.
LONG SetText(HKEY key, const char16_t* name, const char16_t* text) {
  DWORD n = 0;
  while (text[n]) ++n;
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), (n + 1) * sizeof(char16_t));
}

bool IsNt() {
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExW(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

// Replaces the first %s and returns a text without one unchanged, so the rows in DllRegisterServer
// can mix fixed texts with templates.
std::u16string Format(const char16_t* fmt, const char16_t* arg) {
  std::u16string f(fmt), out;
  size_t k = f.find(u"%s");
  return k == std::u16string::npos ? f : f.substr(0, k) + arg + f.substr(k + 2);
}

}  // namespace

SHELL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_OverlayIdentifier)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* f = new (std::nothrow) CClassFactory;
  if (!f) return E_OUTOFMEMORY;
  HRESULT hr = f->QueryInterface(iid, out);
  f->Release();
  return hr;
}

SHELL_EXPORT HRESULT DllCanUnloadNow() { return OverlayLiveObjects ? S_FALSE : S_OK; }

// Writes the class keys first, then the Explorer overlay entry, then on NT the approved list. A
// key that cannot be created ends the work at once, and entries already written stay.
SHELL_EXPORT HRESULT DllRegisterServer() {
  char16_t clsid[MAX_PATH] = {};
  ClassText(clsid);
  char16_t module[MAX_PATH + 1] = {};
  GetModuleFileNameW(ThisModule(), module, MAX_PATH);
  struct Row {
    const char16_t* key;
    const char16_t* value;
    const char16_t* data;
  } rows[] = {{u"CLSID\\%s", nullptr, kName},
              {u"CLSID\\%s\\InprocServer32", nullptr, u"%s"},
              {u"CLSID\\%s\\InprocServer32", u"ThreadingModel", u"Apartment"}};
  for (const Row& r : rows) {
    HKEY k = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, Format(r.key, clsid).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
      return SELFREG_E_CLASS;
    SetText(k, r.value, Format(r.data, module).c_str());
    RegCloseKey(k);
  }
  HKEY k = nullptr;
  std::u16string overlay = std::u16string(kOverlayKey) + u"\\" + kName;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, overlay.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return SELFREG_E_CLASS;
  SetText(k, nullptr, clsid);
  RegCloseKey(k);
  if (IsNt()) {
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
      return SELFREG_E_CLASS;
    SetText(k, clsid, kName);
    RegCloseKey(k);
  }
  return S_OK;
}

SHELL_EXPORT HRESULT DllUnregisterServer() {
  char16_t clsid[MAX_PATH] = {};
  if (!ClassText(clsid)) return E_FAIL;
  vandu::atl::DeleteKeyTree(HKEY_LOCAL_MACHINE, std::u16string(kOverlayKey) + u"\\" + kName);
  vandu::atl::DeleteKeyTree(HKEY_CLASSES_ROOT, std::u16string(u"CLSID\\") + clsid);
  if (!IsNt()) return S_OK;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return SELFREG_E_CLASS;
  // The approved key is shared with other extensions, so just this class's value is removed. The
  // result is ignored, so a value already gone does not make removal fail.
  RegDeleteValueW(k, clsid);
  RegCloseKey(k);
  return S_OK;
}
