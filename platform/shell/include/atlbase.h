// The small part of an active-template library that in-process servers use:
// a module with its object map and lock count, registry scripts run from the
// module's "REGISTRY" resources, and objects that can be aggregated.
#pragma once
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "objbase.h"

namespace vandu::atl {

// The module handle of the loaded module that holds `anchor`.
HMODULE ModuleOfAddress(const void* anchor);

// Deletes a registry key with all its subkeys.
LONG DeleteKeyTree(HKEY parent, const std::u16string& subKey);

using Replacements = std::vector<std::pair<std::u16string, std::u16string>>;
// Runs the registry script `id` (type "REGISTRY") of `module`: registration
// writes its keys and values (ForceRemove keys are deleted first),
// unregistration deletes every key not marked NoRemove with its subkeys.
// %NAME% in the script is replaced from `vars`; %MODULE% is the module's path.
HRESULT UpdateRegistryFromResource(HMODULE module, UINT id, bool registering, const Replacements& vars = {});
// The same for a script given as text (UTF-8).
HRESULT UpdateRegistryFromText(const std::string& script, bool registering, const Replacements& vars);

using CreatorFn = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);
struct ObjectEntry {
  const CLSID* clsid;
  CreatorFn creator;
  UINT registryId;  // 0: none
};

class CComModule {
 public:
  void Init(const ObjectEntry* map, size_t count, HMODULE module) {
    map_ = map;
    count_ = count;
    module_ = module;
  }
  void Term() { map_ = nullptr; }
  LONG Lock() { return ++locks_; }
  LONG Unlock() { return --locks_; }
  LONG GetLockCount() const { return locks_; }
  HMODULE Module() const { return module_; }
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** out);
  HRESULT RegisterServer();
  HRESULT UnregisterServer();

 private:
  const ObjectEntry* map_ = nullptr;
  size_t count_ = 0;
  HMODULE module_ = nullptr;
  std::atomic<LONG> locks_{0};
};

// An object of class T (which implements its interfaces and answers
// `void* GetInterface(REFIID)` for them) that may stand alone or be the inner
// part of an aggregate: its interfaces' IUnknown goes to the controlling
// object, its own IUnknown counts its references.
template <class T>
class CComPolyObject final : public T {
 public:
  static HRESULT Create(CComModule* module, IUnknown* outer, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer && !IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    auto* o = new (std::nothrow) CComPolyObject(module, outer);
    if (!o) return E_OUTOFMEMORY;
    HRESULT hr = o->inner_.QueryInterface(iid, out);
    o->inner_.Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override { return outer_->QueryInterface(iid, out); }
  ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }

 private:
  struct Inner : IUnknown {
    CComPolyObject* self = nullptr;
    std::atomic<ULONG> refs{1};
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
      if (!out) return E_POINTER;
      *out = IsEqualIID(iid, IID_IUnknown) ? static_cast<IUnknown*>(this) : self->T::GetInterface(iid);
      if (!*out) return E_NOINTERFACE;
      static_cast<IUnknown*>(*out)->AddRef();
      return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override {
      ULONG n = --refs;
      if (n == 0) delete self;
      return n;
    }
  };
  CComPolyObject(CComModule* module, IUnknown* outer) : module_(module) {
    inner_.self = this;
    outer_ = outer ? outer : &inner_;
    module_->Lock();
  }
  ~CComPolyObject() { module_->Unlock(); }
  CComModule* module_;
  Inner inner_;
  IUnknown* outer_;
};

}  // namespace vandu::atl
