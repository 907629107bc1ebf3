// Mrv_ShellExt: the context-menu extension of files and folders. It offers
// compressing and encrypting the selection into an archive, decrypting one
// archive or self-extracting program, shredding, and copying to or out of an
// open safe box; the work is done by the archive viewer, the shredding tool
// and the shell's copy operation.
#include <objbase.h>
#include <shlobj.h>

#include <afxwin.h>

#include <cstring>
#include <string>
#include <vector>

#include "Mrv_ShellExt.h"
#include "atlbase.h"

// Adds compress, decrypt, shred and send-to items to the shell's menu and starts the work behind
// them. The exported entry points first call App(), which sets up the resources and the COM
// module, and the class factory then creates CMShellObj. For each object the shell calls
// Initialize to collect the paths, QueryContextMenu to build the items and record their command
// offsets, and InvokeCommand to match a chosen offset against those records. The order matters,
// because offsets depend on the selection. Which drives are open safe boxes is asked of a separate
// probe library while the menu is built.
#define SHELL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// {8B15D7E3-2C94-4A6F-B031-E6A9F47C2D80}
const CLSID CLSID_MShellObj = {0x8B15D7E3, 0x2C94, 0x4A6F, {0xB0, 0x31, 0xE6, 0xA9, 0xF4, 0x7C, 0x2D, 0x80}};

// Only its address is used: it lies inside this library, so looking up the module that holds it
// gives this library and not the host program.
char g_anchor;
// Holds the object map and the lock count. It has to be initialised through App() before a class
// object is requested or the class registered.
vandu::atl::CComModule _Module;

// The module's application: its resource library, or its own string table.
struct CMShellExtApp {
  HMODULE module = nullptr;
  // Strings are loaded from here and bitmaps from module; the two are equal when the resource
  // library is absent.
  HMODULE resources = nullptr;
  CMShellExtApp();
  // App's static is built after _Module and so destroyed before it, which leaves _Module alive for
  // this call.
  ~CMShellExtApp() { _Module.Term(); }
};

std::u16string GetModuleDirectory();

HRESULT CreateShellObj(IUnknown* outer, REFIID iid, void** out);
const vandu::atl::ObjectEntry kObjectMap[] = {{&CLSID_MShellObj, &CreateShellObj, IDR_MSHELLOBJ}};

// Built at the first call and not while the library is being loaded, because the constructor
// itself loads another library.
CMShellExtApp& App() {
  static CMShellExtApp app;
  return app;
}

CMShellExtApp::CMShellExtApp() {
  // Set first, since both the fallback for resources and _Module.Init use it.
  module = vandu::atl::ModuleOfAddress(&g_anchor);
  std::u16string res = GetModuleDirectory() + u"MShellExtRes.dll";
  resources = LoadLibraryW(res.c_str());
  if (!resources) resources = module;
  _Module.Init(kObjectMap, 1, module);
}

// Returns the folder with its trailing backslash, so a file name can be appended directly:
// C:\Vandu\Mrv_ShellExt.dll gives C:\Vandu\. A path without a backslash gives an empty string.
std::u16string GetModuleDirectory() {
  // One unit longer than the size passed below, so the zeroed last unit always ends the string.
  char16_t path[MAX_PATH + 1] = {};
  GetModuleFileNameW(vandu::atl::ModuleOfAddress(&g_anchor), path, MAX_PATH);
  std::u16string p(path);
  size_t k = p.find_last_of(u'\\');
  return k == std::u16string::npos ? std::u16string() : p.substr(0, k + 1);
}

// A string id that is not found leaves the zeroed buffer, so the result is empty; a text longer
// than 255 units is cut.
std::u16string Text(UINT id) {
  char16_t buf[256] = {};
  LoadStringW(App().resources, id, buf, 256);
  return buf;
}

// Asks for the machine's native processor, which GetSystemInfo would not tell a 32-bit process.
// The function is looked up at run time, and a system without it counts as 32-bit.
bool Is64BitWindows() {
  HMODULE k = GetModuleHandleA("kernel32.dll");
  using Fn = void (*)(LPSYSTEM_INFO);
  auto fn = k ? reinterpret_cast<Fn>(GetProcAddress(k, "GetNativeSystemInfo")) : nullptr;
  if (!fn) return false;
  SYSTEM_INFO si{};
  fn(&si);
  return si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
         si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

// Loads the probe library on first use and keeps the function for the life of the process. While
// the library cannot be loaded, every drive is reported as not being a safe box.
int BindIsSafeBox(int drive) {
  using Fn = int (*)(int);
  static Fn isSafeBox = nullptr;
  if (!isSafeBox) {
    std::u16string lib = GetModuleDirectory() + (Is64BitWindows() ? u"Boxprobe64.dll" : u"Boxprobe.dll");
    HMODULE m = LoadLibraryW(lib.c_str());
    Fn fn = m ? reinterpret_cast<Fn>(GetProcAddress(m, "IsSafeBox")) : nullptr;
    if (!fn) return 0;  // tried again at the next call
    isSafeBox = fn;
  }
  return isSafeBox(drive);
}

// Bit 0 is A:. With C:, D: and E: present and E: an open box, the mask starts as 28; true keeps 16
// (E:) and false keeps 12 (C: and D:).
DWORD SafeBoxDriveMask(bool keepSafeBoxes) {
  DWORD mask = GetLogicalDrives();
  for (int d = 0; d < 26; ++d) {
    if (!(mask & (1u << d))) continue;
    bool box = BindIsSafeBox(d) != 0;
    if (box != keepSafeBoxes) mask &= ~(1u << d);
  }
  return mask;
}

// Compares exactly, case included: "a.VK" does not end with ".vk".
bool EndsWith(const std::u16string& s, const std::u16string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// WinExec takes a narrow string, hence the conversion to GBK. It does not wait for the started
// program to finish its work.
void Run(const std::u16string& line) {
  std::string ansi = vandu::WideToGbk(line);
  WinExec(ansi.c_str(), SW_SHOW);
}

class CMShellObj : public IShellExtInit, public IContextMenu {
 public:
  CMShellObj() = default;
  // A menu does not own the bitmaps set on its items, so they are deleted here; those never loaded
  // are still null.
  virtual ~CMShellObj() {
    for (HBITMAP b : {product_, shred_, encrypt_, decrypt_})
      if (b) DeleteObject(b);
  }

  // The two interfaces are separate bases with different addresses, so each needs its own
  // static_cast. Other ids, IUnknown among them, give null.
  void* GetInterface(REFIID iid) {
    if (IsEqualIID(iid, IID_IShellExtInit)) return static_cast<IShellExtInit*>(this);
    if (IsEqualIID(iid, IID_IContextMenu)) return static_cast<IContextMenu*>(this);
    return nullptr;
  }

  HRESULT STDMETHODCALLTYPE Initialize(LPCITEMIDLIST, IDataObject* data, HKEY) override {
    // Without a data object there is no selection, and the shell is told to drop the handler.
    if (!data) return E_INVALIDARG;
    FORMATETC f = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m{};
    if (FAILED(data->GetData(&f, &m))) return E_INVALIDARG;
    auto drop = static_cast<HDROP>(GlobalLock(m.hGlobal));
    if (!drop) {
      ReleaseStgMedium(&m);
      return E_INVALIDARG;
    }
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    UINT n = DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0);
    if (n == 0) {
      GlobalUnlock(m.hGlobal);
      ReleaseStgMedium(&m);
      return E_INVALIDARG;
    }
    for (UINT i = 0; i < n; ++i) {
      char16_t path[MAX_PATH] = {};
      DragQueryFileW(drop, i, path, MAX_PATH);
      if (path[0]) paths_.emplace_back(path);
    }
    // Once the lock is held, each way out unlocks the memory before releasing the medium that owns
    // it.
    GlobalUnlock(m.hGlobal);
    ReleaseStgMedium(&m);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU menu, UINT index, UINT first, UINT, UINT flags) override {
    // A code of 0 tells the shell that no command ids were used.
    if (flags & (CMF_DEFAULTONLY | CMF_VERBSONLY)) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
    // A command left out of this menu must not match an offset from an earlier one. InvokeCommand
    // compares 16-bit values, which never equal kNone.
    shred_off_ = encrypt_off_ = decrypt_off_ = sendto_off_ = kNone;
    InsertMenuW(menu, index, MF_BYPOSITION | MF_SEPARATOR, first, nullptr);

    HMENU product = CreatePopupMenu();
    popup_ = product;
    LoadBitmaps();
    std::u16string t110 = Text(IDS_PRODUCT);
    InsertMenuW(menu, index + 1, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(product), t110.c_str());
    SetMenuItemBitmaps(menu, index + 1, MF_BYPOSITION, product_, product_);

    std::u16string t105 = Text(IDS_ENCRYPT);
    // Ids are first plus an offset, and only the offset comes back in InvokeCommand. Compress is
    // always 4. Shred is 5, or 6 when the decrypt item takes 5.
    InsertMenuW(product, 0, MF_BYPOSITION | MF_STRING, first + 4, t105.c_str());
    SetMenuItemBitmaps(product, 0, MF_BYPOSITION, encrypt_, encrypt_);
    encrypt_off_ = 4;
    UINT pos = 1, next = 5;
    // Decrypting works on one archive, so the item needs a selection of exactly one path with a
    // lower-case .vk or .exe ending.
    if (paths_.size() == 1 && (EndsWith(paths_[0], u".vk") || EndsWith(paths_[0], u".exe"))) {
      std::u16string t106 = Text(IDS_DECRYPT);
      InsertMenuW(product, pos, MF_BYPOSITION | MF_STRING, first + next, t106.c_str());
      SetMenuItemBitmaps(product, pos, MF_BYPOSITION, decrypt_, decrypt_);
      decrypt_off_ = next;
      ++pos;
      ++next;
    }
    std::u16string t103 = Text(IDS_SHRED);
    InsertMenuW(product, pos, MF_BYPOSITION | MF_STRING, first + next, t103.c_str());
    SetMenuItemBitmaps(product, pos, MF_BYPOSITION, shred_, shred_);
    shred_off_ = next;

    bool sendto = false;
    if (!paths_.empty()) {
      char16_t c = paths_[0][0];
      // Only the first path decides the direction. One that starts with no letter, such as a
      // network path, gives -1 and counts as outside a box.
      int drive = (c >= 'a' && c <= 'z') ? c - 'a' : (c >= 'A' && c <= 'Z') ? c - 'A' : -1;
      bool onBox = drive >= 0 && BindIsSafeBox(drive) != 0;
      // From a box the targets are the ordinary drives, and from anywhere else the open boxes.
      DWORD targets = onBox ? SafeBoxDriveMask(false) : SafeBoxDriveMask(true);
      if (targets) {
        HMENU sub = CreatePopupMenu();
        popup_ = sub;
        std::u16string t111 = Text(IDS_SENDTO);
        InsertMenuW(menu, index + 2, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), t111.c_str());
        // Reserves 26 offsets, one per letter, whether listed or not. With shred at 6 the base is
        // 10, so F: (5) is 15 and Z: is 35.
        sendto_off_ = shred_off_ + 4;
        sendto = true;
        for (int d = 0; d < 26; ++d) {
          if (!(targets & (1u << d))) continue;
          char16_t root[4] = {char16_t('A' + d), ':', '\\', 0};
          DWORD spc = 0, bps = 0, freeClusters = 0, total = 0;
          // Drives that cannot be queried or have no free space are not offered.
          if (!GetDiskFreeSpaceW(root, &spc, &bps, &freeClusters, &total) || freeClusters == 0) continue;
          char16_t label[MAX_PATH + 1] = {};
          GetVolumeInformationW(root, label, MAX_PATH, nullptr, nullptr, nullptr, nullptr, 0);
          std::u16string name = label;
          if (name.empty()) {
            switch (GetDriveTypeW(root)) {
              case DRIVE_REMOVABLE: name = Text(IDS_REMOVABLE); break;
              case DRIVE_FIXED: name = Text(IDS_FIXED); break;
              case DRIVE_REMOTE: name = Text(IDS_REMOTE); break;
              case DRIVE_RAMDISK: name = Text(IDS_RAMDISK); break;
              // This continue belongs to the drive loop, so an unlabelled drive of another type,
              // such as a CD-ROM, gets no item.
              default: continue;
            }
          }
          std::u16string item = name + u" (" + char16_t('A' + d) + u":)";
          AppendMenuW(sub, MF_STRING, first + sendto_off_ + static_cast<UINT>(d), item.c_str());
        }
      }
    }
    // Lies just past the send-to range: shred + 4 + 25 is the last drive and shred + 30 the
    // separator.
    UINT closing = sendto ? shred_off_ + 30 : shred_off_ + 4;
    InsertMenuW(menu, index + (sendto ? 3 : 2), MF_BYPOSITION | MF_SEPARATOR, first + closing, nullptr);
    // The shell takes the code as the span of ids used. It must exceed the highest offset, which
    // is closing: 9 gives 11, and 36 gives 38.
    return MAKE_HRESULT(SEVERITY_SUCCESS, 0, closing + 2);
  }

  HRESULT STDMETHODCALLTYPE InvokeCommand(CMINVOKECOMMANDINFO* info) override {
    // A non-zero high word means the verb is a pointer to text, which must not be read as an
    // offset.
    if (!info || HIWORD(reinterpret_cast<uintptr_t>(info->lpVerb))) return E_INVALIDARG;
    UINT off = LOWORD(reinterpret_cast<uintptr_t>(info->lpVerb));
    std::u16string dir = GetModuleDirectory();
    if (off == shred_off_) {
      std::u16string line = u"\"" + dir + u"Wipecut.exe\" -f ";
      // Each path is quoted by itself so that names with spaces stay single arguments.
      for (auto& p : paths_) line += u"\"" + p + u"\" ";
      Run(line);
      return S_OK;
    }
    if (off == encrypt_off_) {
      std::u16string line = u"\"" + dir + u"MrvArchiveWin.exe\" -e ";
      for (auto& p : paths_) line += u"\"" + p + u"\" ";
      Run(line);
      return S_OK;
    }
    if (off == decrypt_off_ && !paths_.empty()) {
      Run(u"\"" + dir + u"MrvArchiveWin.exe\" -d \"" + paths_[0] + u"\"");
      return S_OK;
    }
    // The upper end is Z:. The kNone test comes first because kNone + 25 wraps round to a small
    // number.
    if (sendto_off_ != kNone && off >= sendto_off_ && off <= sendto_off_ + 25) {
      std::u16string from;
      // The copy operation expects a list in which each path ends in a null and one more null ends
      // the list.
      for (auto& p : paths_) from += p + u'\0';
      from += u'\0';
      // Five units leave room for the second null that the target list needs too. Offset 15 with
      // base 10 gives F:\.
      char16_t to[5] = {char16_t('A' + (off - sendto_off_)), ':', '\\', 0, 0};
      SHFILEOPSTRUCTW op{};
      op.wFunc = FO_COPY;
      op.pFrom = from.c_str();
      op.pTo = to;
      SHFileOperationW(&op);
      return S_OK;
    }
    return E_INVALIDARG;
  }

  HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR command, UINT type, UINT*, LPSTR name, UINT size) override {
    if (command != 0 || type == GCS_VERBA || type == GCS_VALIDATEA) return E_INVALIDARG;
    // No operation sets a decrypt flag or a file name: the text stays empty.
    const std::u16string text = u"Encrypt File:";
    // Size 0 is refused before size - 1 is used, which would wrap round.
    if (!name || size == 0) return E_INVALIDARG;
    if (type & GCS_UNICODE) {
      // For the Unicode types the size counts characters, not bytes, and the text is cut to leave
      // room for the null.
      auto* w = reinterpret_cast<char16_t*>(name);
      size_t n = std::min<size_t>(text.size(), size - 1);
      std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), w);
      w[n] = 0;
    } else {
      std::string a = vandu::WideToGbk(text);
      size_t n = std::min<size_t>(a.size(), size - 1);
      std::memcpy(name, a.data(), n);
      name[n] = 0;
    }
    return S_OK;
  }

 private:
  static constexpr UINT kNone = 0xFFFFFFFFu;
  // Loads only what is still missing, so building the menu again reuses the handles instead of
  // leaking them.
  void LoadBitmaps() {
    HINSTANCE m = App().module;
    if (!product_) product_ = LoadBitmapA(m, MAKEINTRESOURCEA(IDB_PRODUCT));
    if (!shred_) shred_ = LoadBitmapA(m, MAKEINTRESOURCEA(IDB_SHRED));
    if (!encrypt_) encrypt_ = LoadBitmapA(m, MAKEINTRESOURCEA(IDB_ENCRYPT));
    if (!decrypt_) decrypt_ = LoadBitmapA(m, MAKEINTRESOURCEA(IDB_DECRYPT));
  }
  HMENU popup_ = nullptr;  // the pop-up made last
  HBITMAP product_ = nullptr, shred_ = nullptr, encrypt_ = nullptr, decrypt_ = nullptr;
  // Offsets from the first id of the last menu built; kNone marks a command that menu did not
  // have.
  UINT shred_off_ = kNone, encrypt_off_ = kNone, decrypt_off_ = kNone, sendto_off_ = kNone;
  // The selection in the shell's order. The first entry also chooses the send-to direction and is
  // the archive to decrypt.
  std::vector<std::u16string> paths_;
};

// With a null outer the object stands alone; otherwise it is aggregated into outer.
HRESULT CreateShellObj(IUnknown* outer, REFIID iid, void** out) {
  return vandu::atl::CComPolyObject<CMShellObj>::Create(&_Module, outer, iid, out);
}

}  // namespace

// The application object starts with the module's first use.
SHELL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  // Fills _Module, without which the class would not be found.
  App();
  return _Module.GetClassObject(clsid, iid, out);
}

// Does not call App(), so merely being asked does not load the resource library.
SHELL_EXPORT HRESULT DllCanUnloadNow() { return _Module.GetLockCount() == 0 ? S_OK : S_FALSE; }

SHELL_EXPORT HRESULT DllRegisterServer() {
  // Registration needs the object map and module handle that App() gives to _Module.
  App();
  return _Module.RegisterServer();
}

SHELL_EXPORT HRESULT DllUnregisterServer() {
  App();
  return _Module.UnregisterServer();
}
