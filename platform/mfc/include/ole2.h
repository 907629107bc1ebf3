// OLE drag and drop: a source hands a data object to DoDragDrop, which runs
// the drag until its drop source says drop or cancel; windows registered with
// RegisterDragDrop hear the drag through their drop target. Between programs
// the drag goes through the desktop's drag and drop: CF_HDROP travels as a
// list of file URLs, CF_TEXT as plain text, registered formats by their name.
#pragma once
#include "afxwin.h"
#include "shlobj.h"

typedef DWORD DROPEFFECT;
#define DROPEFFECT_NONE 0
#define DROPEFFECT_COPY 1
#define DROPEFFECT_MOVE 2
#define DROPEFFECT_LINK 4

#define DRAGDROP_S_DROP ((HRESULT)0x00040100L)
#define DRAGDROP_S_CANCEL ((HRESULT)0x00040101L)
#define DRAGDROP_S_USEDEFAULTCURSORS ((HRESULT)0x00040102L)
#define DRAGDROP_E_NOTREGISTERED ((HRESULT)0x80040100L)
#define DRAGDROP_E_ALREADYREGISTERED ((HRESULT)0x80040101L)
#define DRAGDROP_E_INVALIDHWND ((HRESULT)0x80040102L)

#define DATADIR_GET 1
#define DATADIR_SET 2

typedef struct _POINTL {
  LONG x;
  LONG y;
} POINTL;

struct IEnumFORMATETC : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, FORMATETC* out, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumFORMATETC** out) = 0;
};

struct IDropSource : IUnknown {
  // Asked whenever the keys or buttons change (MK_* bits of `keys`):
  // S_OK goes on, DRAGDROP_S_DROP drops, DRAGDROP_S_CANCEL ends the drag.
  virtual HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escapePressed, DWORD keys) = 0;
  // The effect the target under the pointer would take.
  virtual HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD effect) = 0;
};

struct IDropTarget : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD keys, POINTL pt, DWORD* effect) = 0;
  virtual HRESULT STDMETHODCALLTYPE DragOver(DWORD keys, POINTL pt, DWORD* effect) = 0;
  virtual HRESULT STDMETHODCALLTYPE DragLeave() = 0;
  virtual HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD keys, POINTL pt, DWORD* effect) = 0;
};

extern "C" const IID IID_IEnumFORMATETC;
extern "C" const IID IID_IDropSource;
extern "C" const IID IID_IDropTarget;

HRESULT OleInitialize(void* reserved);
void OleUninitialize();
// Runs the drag with the mouse button held down now; answers DRAGDROP_S_DROP
// with the effect the target took, or DRAGDROP_S_CANCEL (effect none).
HRESULT DoDragDrop(IDataObject* data, IDropSource* source, DWORD okEffects, DWORD* effect);
// The target (referenced until revoked or the window goes) hears drags over
// the window.
HRESULT RegisterDragDrop(HWND hwnd, IDropTarget* target);
HRESULT RevokeDragDrop(HWND hwnd);
