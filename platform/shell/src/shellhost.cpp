// The shell host: overlay handlers asked per item, context-menu handlers built and invoked on a selection.
#include "vandu/shellhost.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace vandu::shell {
namespace {

// Finds shell extensions in the registry, creates them through CoCreateInstance and keeps them for
// the life of the object that loaded them. OverlayHandlers loads its set once, sorted by priority,
// and then asks it about each path. ContextMenu wraps the selected paths in an HDropData, lets the
// matching handlers add items to one menu and records the id range each one took, so Invoke can
// hand a chosen id back to its owner. The two handler classes hold one reference per kept handler
// and release it in their destructors.
class HDropData final : public ReadOnlyDataObject {
 public:
  explicit HDropData(std::vector<std::u16string> paths) : paths_(std::move(paths)) {}
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* f, STGMEDIUM* m) override {
    if (!f || !m) return E_INVALIDARG;
    if (f->cfFormat != CF_HDROP || !(f->dwAspect & DVASPECT_CONTENT)) return DV_E_FORMATETC;
    if (!(f->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
    // Each call builds a fresh block. With pUnkForRelease null, ReleaseStgMedium frees the block
    // itself, so the receiver owns it.
    HGLOBAL h = MakeWideDropList(paths_);
    if (!h) return E_OUTOFMEMORY;
    m->tymed = TYMED_HGLOBAL;
    m->hGlobal = h;
    m->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* f) override {
    return f && f->cfFormat == CF_HDROP && (f->tymed & TYMED_HGLOBAL) ? S_OK : DV_E_FORMATETC;
  }

 private:
  std::vector<std::u16string> paths_;
};

std::vector<std::u16string> SubkeyNames(HKEY root, const std::u16string& path) {
  std::vector<std::u16string> out;
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    char16_t name[MAX_PATH + 1];
    // RegEnumKeyExW overwrites n with the name's length, so the capacity is set again for each
    // subkey.
    DWORD n = MAX_PATH;
    if (RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, n);
  }
  RegCloseKey(k);
  return out;
}

bool DefaultText(HKEY root, const std::u16string& path, std::u16string* out) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  char16_t buf[MAX_PATH + 1] = {};
  DWORD type = 0, size = sizeof(buf) - sizeof(char16_t);
  LONG r = RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (r != ERROR_SUCCESS || type != REG_SZ) return false;
  *out = buf;
  return true;
}

// The class ids registered for one kind of item, in registry order.
std::vector<CLSID> HandlerClasses(const std::u16string& kind) {
  std::vector<CLSID> out;
  std::u16string base = kind + u"\\shellex\\ContextMenuHandlers";
  for (auto& name : SubkeyNames(HKEY_CLASSES_ROOT, base)) {
    std::u16string text;
    CLSID id;
    // The key's default value holds the class id; a key named by it works too.
    if (!(DefaultText(HKEY_CLASSES_ROOT, base + u"\\" + name, &text) &&
          SUCCEEDED(CLSIDFromString(text.c_str(), &id))) &&
        FAILED(CLSIDFromString(name.c_str(), &id)))
      continue;
    // A class registered under two names is taken once, at its first place.
    if (std::none_of(out.begin(), out.end(), [&](const CLSID& c) { return IsEqualCLSID(c, id); })) out.push_back(id);
  }
  return out;
}

}  // namespace

HGLOBAL MakeWideDropList(const std::vector<std::u16string>& paths) {
  // One character for the final zero, then each name with its own: names of 8 and 15 characters
  // need 1 + 9 + 16 = 26.
  size_t chars = 1;
  for (auto& p : paths) chars += p.size() + 1;
  // GHND zeroes the block, so the copying below writes no terminators and only steps over them.
  HGLOBAL h = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(char16_t));
  if (!h) return nullptr;
  auto* base = static_cast<BYTE*>(GlobalLock(h));
  DROPFILES df{};
  df.pFiles = sizeof(DROPFILES);
  df.fWide = TRUE;
  std::memcpy(base, &df, sizeof df);
  auto* w = reinterpret_cast<char16_t*>(base + sizeof df);
  for (auto& p : paths) {
    std::memcpy(w, p.data(), p.size() * sizeof(char16_t));
    w += p.size() + 1;
  }
  GlobalUnlock(h);
  return h;
}

// Null when the object cannot be allocated; otherwise the caller owes a Release.
IDataObject* CreateHDropDataObject(const std::vector<std::u16string>& paths) {
  return new (std::nothrow) HDropData(paths);
}

OverlayHandlers::OverlayHandlers() {
  const std::u16string base = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";
  for (auto& name : SubkeyNames(HKEY_LOCAL_MACHINE, base)) {
    std::u16string text;
    CLSID id;
    if (!DefaultText(HKEY_LOCAL_MACHINE, base + u"\\" + name, &text) || FAILED(CLSIDFromString(text.c_str(), &id)))
      continue;
    IShellIconOverlayIdentifier* o = nullptr;
    if (FAILED(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IShellIconOverlayIdentifier,
                                reinterpret_cast<void**>(&o))))
      continue;
    Handler h{o, {}};
    char16_t file[MAX_PATH + 1] = {};
    int index = 0;
    DWORD flags = 0;
    if (FAILED(o->GetOverlayInfo(file, MAX_PATH, &index, &flags))) {
      // The object is not in handlers_ yet, so the destructor would not release it.
      o->Release();
      continue;
    }
    // The flags say which outputs the handler filled in; the others get neutral values.
    h.overlay.iconFile = (flags & ISIOI_ICONFILE) ? file : u"";
    h.overlay.iconIndex = (flags & ISIOI_ICONINDEX) ? index : 0;
    int priority = 100;
    if (SUCCEEDED(o->GetPriority(&priority))) h.overlay.priority = std::clamp(priority, 0, 100);
    handlers_.push_back(std::move(h));
  }
  // Lower numbers come first and equal ones keep registry order, so OverlayOf can stop at the
  // first match.
  std::stable_sort(handlers_.begin(), handlers_.end(),
                   [](const Handler& a, const Handler& b) { return a.overlay.priority < b.overlay.priority; });
}

OverlayHandlers::~OverlayHandlers() {
  for (auto& h : handlers_) h.object->Release();
}

// S_FALSE is a success code too, so the answer is compared with S_OK itself. The returned pointer
// leads into handlers_ and must not outlive this object.
const Overlay* OverlayHandlers::OverlayOf(const std::u16string& path, DWORD attributes) const {
  for (auto& h : handlers_)
    if (h.object->IsMemberOf(path.c_str(), attributes) == S_OK) return &h.overlay;
  return nullptr;
}

ContextMenu::ContextMenu(const std::vector<std::u16string>& paths, HMENU menu, UINT firstId, UINT flags) {
  if (paths.empty()) return;
  // The kind of the first item chooses the handlers, as a selection does;
  // drive roots and folders also get the handlers of every folder.
  const std::u16string& p = paths.front();
  // Matches "C:" and "C:\"; a root counts as a folder even when its attributes cannot be read.
  const bool root = p.size() <= 3 && p.size() >= 2 && p[1] == ':';
  const DWORD a = GetFileAttributesW(p.c_str());
  const bool folder = root || (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY));
  std::vector<CLSID> classes = HandlerClasses(root ? u"Drive" : folder ? u"Directory" : u"*");
  if (folder)
    for (auto& c : HandlerClasses(u"Folder"))
      if (std::none_of(classes.begin(), classes.end(), [&](const CLSID& x) { return IsEqualCLSID(x, c); }))
        classes.push_back(c);
  IDataObject* data = CreateHDropDataObject(paths);
  if (!data) return;
  UINT next = firstId;
  for (auto& c : classes) {
    IShellExtInit* init = nullptr;
    if (FAILED(CoCreateInstance(c, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit, reinterpret_cast<void**>(&init))))
      continue;
    IContextMenu* cm = nullptr;
    // QueryInterface comes last, so a failure leaves no cm to release. On success cm holds its own
    // reference, so init can be released either way.
    bool ok = SUCCEEDED(init->Initialize(nullptr, data, nullptr)) &&
              SUCCEEDED(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&cm)));
    init->Release();
    if (!ok) continue;
    HRESULT hr = cm->QueryContextMenu(menu, static_cast<UINT>(GetMenuItemCount(menu)), next, 0x7FFF, flags);
    if (FAILED(hr)) {
      cm->Release();
      continue;
    }
    // On success the code part counts the ids used: with next at 100 and 3 used, this handler owns
    // 100 to 102 and the following one starts at 103.
    UINT used = HRESULT_CODE(hr);
    handlers_.push_back({cm, next, used});
    next += used;
  }
  data->Release();
}

ContextMenu::~ContextMenu() {
  for (auto& h : handlers_) h.menu->Release();
}

bool ContextMenu::Invoke(UINT id, HWND owner) {
  for (auto& h : handlers_) {
    if (id < h.first || id >= h.first + h.count) continue;
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.hwnd = owner;
    // A verb whose high word is zero is read as an offset: id 104 in a range starting at 103 is
    // sent as 1.
    info.lpVerb = reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(id - h.first));
    info.nShow = 1;
    return SUCCEEDED(h.menu->InvokeCommand(&info));
  }
  return false;
}

}  // namespace vandu::shell
