// File dialogs: the path of one file, typed or pasted, checked as the
// flags ask (the file must exist; overwriting is confirmed).
#include "afxfiledlg.h"

#include <QEventLoop>
#include <QWidget>
#include <cstring>

#include <win32/codepage.h>
#include <win32/files.h>

namespace {

class FileWindow : public CWnd {
 public:
  bool done = false, ok = false, open = true;
  DWORD flags = 0;
  CString defExt, chosen;
  QEventLoop* loop = nullptr;
  CEdit edit;
  CButton okButton, cancelButton;

  BOOL OnCommand(WPARAM wParam, LPARAM) override {
    UINT id = LOWORD(wParam);
    if (id == IDCANCEL) return Finish(false);
    if (id != IDOK) return FALSE;
    CString p;
    edit.GetWindowText(p);
    if (p.IsEmpty()) return TRUE;
    int slash = p.ReverseFind('\\');
    if (!defExt.IsEmpty() && p.Mid(slash + 1).Find('.') < 0) p += "." + defExt;
    DWORD a = GetFileAttributesA(p);
    bool exists = a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return MessageBeep(0), TRUE;
    if (open && !exists) return MessageBeep(0), TRUE;
    CString folder = slash > 0 ? p.Left(slash) : CString();
    DWORD fa = folder.IsEmpty() ? 0 : GetFileAttributesA(folder.GetLength() == 2 ? folder + "\\" : folder);
    if (!open && (fa == INVALID_FILE_ATTRIBUTES || !(fa & FILE_ATTRIBUTE_DIRECTORY))) return MessageBeep(0), TRUE;
    if (!open && exists && (flags & OFN_OVERWRITEPROMPT)) {
      CString q = p + vandu::Utf8ToGbk(" 已存在。\n要替换它吗?").c_str();
      if (::MessageBoxA(m_hWnd, q, vandu::Utf8ToGbk("确认另存为").c_str(), MB_YESNO | MB_ICONWARNING) != IDYES)
        return TRUE;
    }
    chosen = p;
    return Finish(true);
  }
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_CLOSE) return Finish(false), 0;
    return CWnd::WindowProc(msg, wParam, lParam);
  }
  BOOL Finish(bool result) {
    ok = result;
    done = true;
    if (loop) loop->quit();
    return TRUE;
  }
};

BOOL Run(LPOPENFILENAMEA ofn, bool open) {
  if (!ofn || !ofn->lpstrFile || !ofn->nMaxFile) return FALSE;
  vandu::EnsureGuiApplication();
  FileWindow w;
  w.open = open;
  w.flags = ofn->Flags;
  w.defExt = ofn->lpstrDefExt ? ofn->lpstrDefExt : "";
  CRect r(0, 0, 460, 110);
  CWnd* owner = ofn->hwndOwner ? CWnd::FromHandle(ofn->hwndOwner) : nullptr;
  if (owner) {
    CRect o;
    owner->GetWindowRect(&o);
    r.OffsetRect(o.left + 20, o.top + 20);
  } else {
    r.OffsetRect(200, 150);
  }
  std::string title = ofn->lpstrTitle ? ofn->lpstrTitle : vandu::Utf8ToGbk(open ? "打开" : "另存为");
  if (!w.CreateEx(0, open ? "OpenFileName" : "SaveFileName", title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU, r,
                  nullptr, 0))
    return FALSE;
  w.edit.Create(WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, CRect(10, 20, 450, 44), &w, kFileDialogPathEditId);
  w.okButton.Create(vandu::Utf8ToGbk(open ? "打开" : "保存").c_str(), WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                    CRect(260, 66, 350, 94), &w, IDOK);
  w.cancelButton.Create(vandu::Utf8ToGbk("取消").c_str(), WS_VISIBLE | WS_TABSTOP, CRect(360, 66, 450, 94), &w,
                        IDCANCEL);
  w.edit.SetWindowText(ofn->lpstrFile);
  w.Widget()->setWindowModality(Qt::ApplicationModal);
  w.ShowWindow(SW_SHOW);
  w.edit.SetFocus();
  QEventLoop loop;
  w.loop = &loop;
  if (!w.done) loop.exec();
  w.loop = nullptr;
  bool ok = w.ok && static_cast<DWORD>(w.chosen.GetLength()) < ofn->nMaxFile;
  CString chosen = w.chosen;
  w.DestroyWindow();
  if (!ok) return FALSE;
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
