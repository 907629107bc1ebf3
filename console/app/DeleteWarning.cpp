// The warning dialog before a safe box is deleted, and the test whether an open box holds files.
#include "DeleteWarning.h"

#include "ConsoleShared.h"
#include "nimbra_boxtools.h"
#include "windows.h"

BEGIN_MESSAGE_MAP(CDeleteWarningDlg, CPngSkinDialog)
  ON_WM_CLOSE()
  ON_WM_DESTROY()
  ON_MESSAGE(WM_NOTIFY_KEY_LEFT, OnKeyLeft)
END_MESSAGE_MAP()

namespace {

struct ButtonSpec {
  UINT bitmap;
  int x, y;
  int result;
};
// A to E.
constexpr ButtonSpec kButtons[5] = {{IDB_DELETE_FORCE, 15, 138, IDOK},
                                    {IDB_DELETE_GO_ON, 138, 138, IDOK},
                                    {IDB_DELETE_CANCEL, 205, 138, IDCANCEL},
                                    {IDB_DELETE_FORCE_YES, 138, 138, IDOK},
                                    {IDB_DELETE_FORCE_NO, 205, 138, IDCANCEL}};

}  // namespace

CDeleteWarningDlg::CDeleteWarningDlg(IRemoteServiceStub* registry, CWnd* parent)
    : CPngSkinDialog(IDD_DELETE_WARNING, parent), registry_(registry) {}

BOOL CDeleteWarningDlg::OnInitDialog() {
  CPngSkinDialog::OnInitDialog();
  SetWindowPos(nullptr, 0, 0, 280, 166, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  LoadSkinBitmap(IDB_DELETE_FACE);
  SetCloseImages(IDB_DELETE_CLOSE, RGB(0, 0, 0));
  SetRoundCorners(true, 6);
  SetDragByFace(true);
  SetCloseButtonSize(16);
  HWND self = m_hWnd;
  CloseButton().SetClick([self](CSkinImageButton*) { ::PostMessageA(self, WM_CLOSE, 0, 0); });

  text_.SetRect(8, 40, 8 + 260, 40 + 90);
  text_.SetTextColor(RGB(0, 0, 0));
  text_.SetFont(100, 0, LoadText(IDS_DELETE_FONT));
  const int mode = m_mode >= 1 && m_mode <= 3 ? m_mode : 1;
  CString text;
  text_.SetTransparent(false);
  if (mode == 1) {
    text.Format(LoadText(IDS_DELETE_WARNING_1), m_letter);
    text_.SetBkColor(RGB(243, 243, 243));
    text_.SetLineSpacing(10);
    text_.SetMargins(15, 12);
  } else {
    text = LoadText(mode == 2 ? IDS_DELETE_WARNING_2 : IDS_DELETE_WARNING_3);
    text_.SetBkColor(RGB(212, 212, 212));
    text_.SetLineSpacing(10);
    text_.SetMargins(10, 8);
  }
  text_.SetText(text);
  FitText(mode == 1 ? 15 : 10, mode == 1 ? 12 : 8);
  AddElement(&text_);

  static const int kShown[4][2] = {{0, 0}, {1, 2}, {2, 0}, {3, 4}};  // B, C / C, A / D, E
  for (int i : kShown[mode]) {
    const ButtonSpec& b = kButtons[i];
    CBitmap strip;
    auto list = std::make_unique<CImageList>();
    if (strip.LoadBitmap(b.bitmap) && list->Create(60, 23, ILC_COLOR24 | ILC_MASK, 3, 1))
      list->Add(&strip, RGB(0, 0, 0));
    buttons_[i].SetImageList(std::move(list));
    CRect r(0, 0, 60, 23);
    r.OffsetRect(b.x, b.y);
    buttons_[i].SetRect(r);
    const int result = b.result;
    buttons_[i].SetClick([this, result](CSkinImageButton*) { Finish(result); });
    AddElement(&buttons_[i]);
  }
  LoadTitleImage(AfxGetResourceHandle(), 2, "PNG_IMAGE", IDP_DELETE_TITLE, 0);
  if (registry_) {
    registry_->RegisterWindow(m_hWnd);
    registered_ = true;
  }
  CenterWindow();
  return TRUE;
}

// The spacing suits a font whose line is 14 pixels high; with a taller font
// the lines come closer, then start higher, until the last one stays in the
// box above the buttons.
void CDeleteWarningDlg::FitText(int hMargin, int vMargin) {
  auto over = [this] {
    const auto& lines = text_.LineRects();
    return !lines.empty() && lines.back().bottom > text_.Rect().bottom;
  };
  for (int spacing = 10; over() && spacing > 2;) text_.SetLineSpacing(--spacing);
  while (over() && vMargin > 0) text_.SetMargins(hMargin, --vMargin);
}

void CDeleteWarningDlg::Finish(int result) {
  if (registered_ && registry_) registry_->UnregisterWindow(m_hWnd);
  registered_ = false;
  EndDialog(result);
}

LRESULT CDeleteWarningDlg::OnKeyLeft(WPARAM, LPARAM) {
  Finish(IDCANCEL);
  return 0;
}

void CDeleteWarningDlg::OnDestroy() {
  if (registered_ && registry_) registry_->UnregisterWindow(m_hWnd);
  registered_ = false;
  CPngSkinDialog::OnDestroy();
}

BOOL IsBoxEmpty(char letter) {
  char pattern[] = "?:\\*.*";
  pattern[0] = letter;
  WIN32_FIND_DATAA data{};
  HANDLE find = FindFirstFileA(pattern, &data);
  if (find == INVALID_HANDLE_VALUE) return TRUE;
  BOOL empty = TRUE;
  do {
    const char* n = data.cFileName;
    if (lstrcmpA(n, ".") == 0 || lstrcmpA(n, "..") == 0) continue;
    if (lstrcmpiA(n, "System Volume Information") == 0 || lstrcmpiA(n, "Recycled") == 0 ||
        lstrcmpiA(n, "vandu_backup_reserve") == 0)
      continue;
    empty = FALSE;
    break;
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return empty;
}
