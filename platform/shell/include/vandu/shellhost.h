// What the shell does with extensions, for the machine's file views and for
// tests: icon overlay handlers asked for every item shown, context-menu
// handlers built into a menu for the selected items and invoked.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "shlobj.h"
#include "vandu/com_object.h"

namespace vandu::shell {

// A data object that carries `paths` as a CF_HDROP list (UTF-16).
IDataObject* CreateHDropDataObject(const std::vector<std::u16string>& paths);
// The CF_HDROP block (UTF-16) of `paths` in global memory; null without memory.
HGLOBAL MakeWideDropList(const std::vector<std::u16string>& paths);

// The parts of a data object that only hands data out: reference counting,
// IUnknown and IDataObject, no setting, no advise sinks, no enumeration.
class ReadOnlyDataObject : public ComObject<IDataObject, IID_IDataObject> {
 public:
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    if (out) out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, void** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, void*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(void** out) override {
    if (out) *out = nullptr;
    return OLE_E_ADVISENOTSUPPORTED;
  }
};

struct Overlay {
  std::u16string iconFile;
  int iconIndex = 0;
  int priority = 100;
};

// The overlay handlers registered under the Explorer key
// ShellIconOverlayIdentifiers of HKLM, loaded through COM.
class OverlayHandlers {
 public:
  OverlayHandlers();
  ~OverlayHandlers();
  size_t Count() const { return handlers_.size(); }
  // The overlay of the highest-priority handler that claims the item, or
  // null when none does.
  const Overlay* OverlayOf(const std::u16string& path, DWORD attributes = 0) const;

 private:
  struct Handler {
    IShellIconOverlayIdentifier* object;
    Overlay overlay;
  };
  std::vector<Handler> handlers_;
};

// The context-menu handlers of the selected items (HKCR\*\shellex for files,
// HKCR\Directory and Folder for folders, HKCR\Drive for drive roots), each
// initialised with the selection and asked to fill `menu`.
class ContextMenu {
 public:
  ContextMenu(const std::vector<std::u16string>& paths, HMENU menu, UINT firstId = 1, UINT flags = CMF_NORMAL);
  ~ContextMenu();
  size_t HandlerCount() const { return handlers_.size(); }
  // Runs the command with this menu id; false when no handler owns it.
  bool Invoke(UINT id, HWND owner = nullptr);

 private:
  struct Handler {
    IContextMenu* menu;
    UINT first;
    UINT count;
  };
  std::vector<Handler> handlers_;
};

}  // namespace vandu::shell
