// File dialogs: the path of one file, typed or pasted, checked as the
// flags ask (the file must exist; overwriting is confirmed).
#include "afxfiledlg.h"

#include "path_window.h"

#include <cstring>

#include <win32/codepage.h>
#include <win32/files.h>

namespace {

BOOL Run(LPOPENFILENAMEA ofn, bool open) {
  if (!ofn || !ofn->lpstrFile || !ofn->nMaxFile) return FALSE;
  DWORD flags = ofn->Flags;
  CString defExt = ofn->lpstrDefExt ? ofn->lpstrDefExt : "";
  vandu::PathWindowSpec spec;
  spec.owner = ofn->hwndOwner ? CWnd::FromHandle(ofn->hwndOwner) : nullptr;
  spec.className = open ? "OpenFileName" : "SaveFileName";
  spec.title = ofn->lpstrTitle ? ofn->lpstrTitle : vandu::Utf8ToGbk(open ? "打开" : "另存为");
  spec.okText = vandu::Utf8ToGbk(open ? "打开" : "保存");
  spec.editId = kFileDialogPathEditId;
  spec.initial = ofn->lpstrFile;
  spec.width = 460;
  spec.accept = [&](HWND window, CString& p) {
    int slash = p.ReverseFind('\\');
    if (!defExt.IsEmpty() && p.Mid(slash + 1).Find('.') < 0) p += "." + defExt;
    DWORD a = GetFileAttributesA(p);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return false;
    bool exists = a != INVALID_FILE_ATTRIBUTES;
    if (open) return exists;
    CString folder = slash > 0 ? p.Left(slash) : CString();
    DWORD fa = folder.IsEmpty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(folder.GetLength() == 2 ? folder + "\\" : folder);
    if (fa == INVALID_FILE_ATTRIBUTES || !(fa & FILE_ATTRIBUTE_DIRECTORY)) return false;
    if (exists && (flags & OFN_OVERWRITEPROMPT)) {
      CString q = p + vandu::Utf8ToGbk(" 已存在。\n要替换它吗?").c_str();
      return ::MessageBoxA(window, q, vandu::Utf8ToGbk("确认另存为").c_str(), MB_YESNO | MB_ICONWARNING) == IDYES;
    }
    return true;
  };
  CString chosen;
  if (!vandu::RunPathWindow(spec, &chosen) || static_cast<DWORD>(chosen.GetLength()) >= ofn->nMaxFile) return FALSE;
  std::memcpy(ofn->lpstrFile, static_cast<LPCSTR>(chosen), chosen.GetLength() + 1);
  if (ofn->lpstrFileTitle && ofn->nMaxFileTitle) {
    CString leaf = chosen.Mid(chosen.ReverseFind('\\') + 1);
    lstrcpynA(ofn->lpstrFileTitle, leaf, static_cast<int>(ofn->nMaxFileTitle));
  }
  return TRUE;
}

}  // namespace

BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn) { return Run(ofn, true); }
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn) { return Run(ofn, false); }

CFileDialog::CFileDialog(BOOL open, LPCSTR defExt, LPCSTR fileName, DWORD flags, LPCSTR filter, CWnd* parent)
    : open_(open), defExt_(defExt ? defExt : ""), filter_(filter ? filter : "") {
  if (fileName) lstrcpynA(file_, fileName, MAX_PATH);
  m_ofn.lStructSize = sizeof m_ofn;
  m_ofn.hwndOwner = parent ? parent->m_hWnd : nullptr;
  m_ofn.lpstrFile = file_;
  m_ofn.nMaxFile = MAX_PATH;
  m_ofn.Flags = flags | (open ? OFN_FILEMUSTEXIST : 0);
  m_ofn.lpstrDefExt = defExt_.IsEmpty() ? nullptr : static_cast<LPCSTR>(defExt_);
}

INT_PTR CFileDialog::DoModal() {
  BOOL ok = open_ ? GetOpenFileNameA(&m_ofn) : GetSaveFileNameA(&m_ofn);
  if (!ok) return IDCANCEL;
  path_ = m_ofn.lpstrFile;
  return IDOK;
}

CString CFileDialog::GetFileName() const { return path_.Mid(path_.ReverseFind('\\') + 1); }

CString CFileDialog::GetFileTitle() const {
  CString n = GetFileName();
  int dot = n.ReverseFind('.');
  return dot > 0 ? n.Left(dot) : n;
}
