// Dragging entries out of the viewer: format enumerator, file-list data object, extracting drop source.
#include "ViewerDrag.h"

#include <win32/clipboard.h>
#include <win32/files.h>

#include <cstring>
#include <new>

#include "DragFolders.h"
#include "shell_drop.h"

namespace {
template <class I>
HRESULT Answer(I* self, REFIID iid, const IID& own, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, own)) {
    *out = self;
    self->AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
}  // namespace

// ---- format enumerator ----

CFormatEnumerator::CFormatEnumerator(std::vector<FORMATETC> formats, ULONG position)
    : formats_(std::move(formats)), position_(position) {}
HRESULT CFormatEnumerator::QueryInterface(REFIID iid, void** out) { return Answer(this, iid, IID_IEnumFORMATETC, out); }
ULONG CFormatEnumerator::AddRef() { return static_cast<ULONG>(++refs_); }
ULONG CFormatEnumerator::Release() {
  LONG n = --refs_;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

HRESULT CFormatEnumerator::Next(ULONG count, FORMATETC* out, ULONG* fetched) {
  if (count == 0 || !out) return E_INVALIDARG;
  ULONG n = 0;
  while (n < count && position_ < formats_.size()) out[n++] = formats_[position_++];
  if (fetched) *fetched = n;
  return n == count ? S_OK : S_FALSE;
}

HRESULT CFormatEnumerator::Skip(ULONG count) {
  position_ += count;
  if (position_ > formats_.size()) {
    position_ = static_cast<ULONG>(formats_.size());
    return S_FALSE;
  }
  return S_OK;
}

HRESULT CFormatEnumerator::Reset() {
  position_ = 0;
  return S_OK;
}

HRESULT CFormatEnumerator::Clone(IEnumFORMATETC** out) {
  if (!out) return E_INVALIDARG;
  *out = new (std::nothrow) CFormatEnumerator(formats_, position_);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// ---- data object ----

CArchiveDataObject::CArchiveDataObject(HGLOBAL files)
    : format_{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
      archiveFormat_(RegisterClipboardFormatA("MrvArchive")),
      files_(files) {}
CArchiveDataObject::~CArchiveDataObject() {
  if (files_) GlobalFree(files_);
}
HRESULT CArchiveDataObject::QueryInterface(REFIID iid, void** out) { return Answer(this, iid, IID_IDataObject, out); }
ULONG CArchiveDataObject::AddRef() { return static_cast<ULONG>(++refs_); }
ULONG CArchiveDataObject::Release() {
  LONG n = --refs_;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

HRESULT CArchiveDataObject::QueryGetData(FORMATETC* f) {
  if (f && (f->tymed & TYMED_HGLOBAL) && f->cfFormat == CF_HDROP && f->dwAspect == DVASPECT_CONTENT) return S_OK;
  return DV_E_FORMATETC;
}

// A fresh copy of the file list for every caller.
HRESULT CArchiveDataObject::GetData(FORMATETC* f, STGMEDIUM* medium) {
  if (!medium) return E_INVALIDARG;
  HRESULT q = QueryGetData(f);
  if (q != S_OK) return q;
  SIZE_T n = GlobalSize(files_);
  HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, n);
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(GlobalLock(copy), GlobalLock(files_), n);
  GlobalUnlock(files_);
  GlobalUnlock(copy);
  medium->tymed = TYMED_HGLOBAL;
  medium->hGlobal = copy;
  medium->pUnkForRelease = nullptr;
  return S_OK;
}

HRESULT CArchiveDataObject::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_UNEXPECTED; }

HRESULT CArchiveDataObject::GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) {
  if (out) out->ptd = nullptr;
  return E_NOTIMPL;
}

HRESULT CArchiveDataObject::SetData(FORMATETC* f, STGMEDIUM* medium, BOOL release) {
  if (!f || !medium || f->cfFormat != archiveFormat_ || f->dwAspect != DVASPECT_CONTENT ||
      !(f->tymed & TYMED_HGLOBAL) || medium->tymed != TYMED_HGLOBAL || !medium->hGlobal)
    return E_NOTIMPL;
  SIZE_T n = GlobalSize(medium->hGlobal) / sizeof(char16_t);
  const auto* w = static_cast<const char16_t*>(GlobalLock(medium->hGlobal));
  if (!w) return E_NOTIMPL;
  size_t len = 0;
  while (len < n && w[len]) ++len;
  text_.assign(w, len);
  GlobalUnlock(medium->hGlobal);
  if (release) ReleaseStgMedium(medium);
  return S_OK;
}

HRESULT CArchiveDataObject::EnumFormatEtc(DWORD direction, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (direction != DATADIR_GET) return E_NOTIMPL;
  auto* e = new (std::nothrow) CFormatEnumerator({format_});
  if (!e) return E_OUTOFMEMORY;
  *out = static_cast<IEnumFORMATETC*>(e);
  return S_OK;
}

HRESULT CArchiveDataObject::DAdvise(FORMATETC*, DWORD, void*, DWORD*) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT CArchiveDataObject::DUnadvise(DWORD) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT CArchiveDataObject::EnumDAdvise(void** out) {
  if (out) *out = nullptr;
  return OLE_E_ADVISENOTSUPPORTED;
}

// ---- drop source ----

CArchiveDropSource::CArchiveDropSource(std::string tempPath, std::function<bool(const std::string&)> extract)
    : temp_(std::move(tempPath)), extract_(std::move(extract)) {}
HRESULT CArchiveDropSource::QueryInterface(REFIID iid, void** out) { return Answer(this, iid, IID_IDropSource, out); }
ULONG CArchiveDropSource::AddRef() { return static_cast<ULONG>(++refs_); }
ULONG CArchiveDropSource::Release() {
  LONG n = --refs_;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

HRESULT CArchiveDropSource::GiveFeedback(DWORD effect) {
  effect_ = effect;
  return DRAGDROP_S_USEDEFAULTCURSORS;
}

// The entries are extracted when the button is released over a target that
// takes them; the target then copies real files.
HRESULT CArchiveDropSource::QueryContinueDrag(BOOL escapePressed, DWORD keys) {
  if (escapePressed) return DRAGDROP_S_CANCEL;
  if (keys & MK_LBUTTON) return S_OK;
  if (effect_ == DROPEFFECT_NONE) return DRAGDROP_S_CANCEL;
  HCURSOR old = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  bool ran = extract_ && extract_(temp_);
  SetCursor(old);
  return ran ? DRAGDROP_S_DROP : DRAGDROP_S_CANCEL;
}

std::string DragTempFolder() {
  const std::string dir = DragProcessFolder();
  char file[MAX_PATH] = {};
  if (dir.empty() || !GetTempFileNameA(dir.c_str(), "mrv", 0, file)) return {};
  DeleteFileA(file);
  return file;
}

HGLOBAL DragFileList(const std::string& folder, const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  for (const auto& n : names)
    if (n != "..") paths.push_back(folder + "\\" + n);
  if (paths.empty()) return nullptr;
  return vandu::MakeDrop(paths);
}
