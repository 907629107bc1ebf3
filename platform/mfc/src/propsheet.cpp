// Property sheets and wizards over CDialog: the sheet makes its own
// template (tab control, pages' place, buttons) from the largest page, opens
// pages as child dialogs when they are first shown, and drives them with
// PSN_* notifications.
#include "afxdlgs.h"

#include <algorithm>

namespace {

// Texts of the sheet's buttons, as the system shows them.
constexpr char kOk[] = "确定", kCancel[] = "取消", kApply[] = "应用(&A)";
constexpr char kBack[] = "< 上一步(&B)", kNext[] = "下一步(&N) >", kFinish[] = "完成";
// These are dialog units, not pixels: they go into the template's items, and Activate has to
// convert kMargin with MapDialogRect before it places a wizard page.
constexpr short kMargin = 7, kButtonW = 50, kButtonH = 14, kGap = 4, kTabRow = 14;

// A control names its class either by ordinal (0x80 is the predefined Button class) or, with
// ordinal 0, by `cls`. The child and visible styles are added here, so callers pass just what
// differs.
vandu::DialogItemTemplate Item(WORD ordinal, const char* cls, DWORD style, int id, const char* text, int x, int y,
                               int cx, int cy) {
  vandu::DialogItemTemplate it;
  it.style = style | WS_CHILD | WS_VISIBLE;
  it.id = static_cast<DWORD>(id);
  it.classOrdinal = ordinal;
  it.className = cls ? cls : "";
  it.text = text ? text : "";
  it.x = static_cast<short>(x);
  it.y = static_cast<short>(y);
  it.cx = static_cast<short>(cx);
  it.cy = static_cast<short>(cy);
  return it;
}

}  // namespace

// ---- CPropertyPage ----

CPropertyPage::CPropertyPage(UINT templateId, UINT captionId) : CDialog(templateId, nullptr), captionId_(captionId) {}

BOOL CPropertyPage::OnSetActive() { return TRUE; }
// The data exchange runs whenever the page is about to lose activation, so a field that fails
// validation returns FALSE and keeps the page in front.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }
BOOL CPropertyPage::OnApply() {
  OnOK();
  return TRUE;
}
void CPropertyPage::OnReset() { OnCancel(); }
BOOL CPropertyPage::OnQueryCancel() { return TRUE; }
// 0 moves to the neighbouring page, -1 stays, and another value is the template id of the page to
// go to; Step reads the result this way.
LRESULT CPropertyPage::OnWizardBack() { return 0; }
LRESULT CPropertyPage::OnWizardNext() { return 0; }
BOOL CPropertyPage::OnWizardFinish() { return TRUE; }

// Tries the string resource first, then the caption in the page's own template, which is UTF-8 and
// has to become GBK, and ends with an empty string.
CString CPropertyPage::GetCaption() const {
  if (captionId_) {
    CString s;
    if (s.LoadString(captionId_)) return s;
  }
  vandu::DialogTemplate t;
  if (vandu::LoadDialogTemplate(AfxGetResourceHandle(), TemplateId(), &t)) return vandu::Utf8ToGbk(t.caption).c_str();
  return CString();
}

// The page identifies itself by its window handle, which the sheet's DefWindowProc looks up among
// its pages. Without a sheet window the call does nothing and no mark is kept.
void CPropertyPage::SetModified(BOOL changed) {
  if (sheet_ && sheet_->m_hWnd)
    sheet_->SendMessage(changed ? PSM_CHANGED : PSM_UNCHANGED, reinterpret_cast<WPARAM>(m_hWnd), 0);
}

BOOL CPropertyPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* nm = reinterpret_cast<NMHDR*>(lParam);
  // Only notifications sent by the sheet carry PSN_* codes; those from the page's own controls
  // must go on to CDialog.
  if (!nm || !sheet_ || nm->hwndFrom != sheet_->m_hWnd) return CDialog::OnNotify(wParam, lParam, result);
  switch (nm->code) {
    case PSN_SETACTIVE: *result = OnSetActive() ? 0 : -1; return TRUE;
    // The sense turns round here: a nonzero result means refusal, so a handler's TRUE becomes 0,
    // which the sheet's KillActive takes as consent.
    case PSN_KILLACTIVE: *result = OnKillActive() ? FALSE : TRUE; return TRUE;
    case PSN_APPLY: *result = OnApply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE; return TRUE;
    case PSN_RESET:
      OnReset();
      *result = 0;
      return TRUE;
    case PSN_QUERYCANCEL: *result = OnQueryCancel() ? FALSE : TRUE; return TRUE;
    case PSN_WIZBACK: *result = OnWizardBack(); return TRUE;
    case PSN_WIZNEXT: *result = OnWizardNext(); return TRUE;
    case PSN_WIZFINISH: *result = OnWizardFinish() ? FALSE : TRUE; return TRUE;
  }
  return CDialog::OnNotify(wParam, lParam, result);
}

BOOL CPropertyPage::PreTranslateMessage(MSG*) {
  // Enter and Escape belong to the sheet's buttons.
  return FALSE;
}

// ---- CPropertySheet ----

CPropertySheet::CPropertySheet(LPCSTR caption, CWnd* parent, UINT selectPage)
    : CDialog(0, parent), caption_(caption ? caption : ""), start_(selectPage) {}

CPropertySheet::CPropertySheet(UINT captionId, CWnd* parent, UINT selectPage) : CDialog(0, parent), start_(selectPage) {
  caption_.LoadString(captionId);
}

// pages_ and modified_ run in parallel, and the same index is the tab's index, so the three must
// change together. The sheet keeps the bare pointer and does not delete the page, which must stay
// alive while it is listed.
void CPropertySheet::AddPage(CPropertyPage* page) {
  if (!page) return;
  page->sheet_ = this;
  pages_.push_back(page);
  modified_.push_back(false);
  if (m_hWnd && !wizard_ && tab_.m_hWnd) tab_.InsertItem(tab_.GetItemCount(), page->GetCaption());
}

void CPropertySheet::RemovePage(CPropertyPage* page) {
  auto it = std::find(pages_.begin(), pages_.end(), page);
  if (it == pages_.end()) return;
  const int n = static_cast<int>(it - pages_.begin());
  if (page->m_hWnd) page->DestroyWindow();
  page->sheet_ = nullptr;
  pages_.erase(it);
  modified_.erase(modified_.begin() + n);
  if (tab_.m_hWnd) tab_.DeleteItem(n);
  if (active_ == n) {
    // active_ must be cleared before Activate, which hides pages_[active_]: after removing the
    // last of 3 pages, index 2 would lie past the end of the vector.
    active_ = -1;
    if (!pages_.empty()) Activate(std::min<int>(n, GetPageCount() - 1), 1);
  } else if (active_ > n) {
    // The pages behind the removed one moved down by one; with page 2 active and page 0 removed,
    // the same page is now number 1.
    --active_;
  }
}

void CPropertySheet::BuildTemplate() {
  // Starting from an empty template keeps a second DoModal from adding its controls to those of
  // the first.
  template_ = vandu::DialogTemplate();
  auto& t = template_;
  int cx = 0, cy = 0;
  for (CPropertyPage* p : pages_) {
    vandu::DialogTemplate pt;
    // A page whose template cannot be loaded only drops out of the measuring; it stays in pages_
    // and keeps its tab.
    if (!vandu::LoadDialogTemplate(AfxGetResourceHandle(), p->TemplateId(), &pt)) continue;
    // The first page that sets a font gives it to the sheet. Dialog units depend on the font, so
    // page sizes measured in them fit the sheet only if both use the same one.
    if (t.face.empty() && (pt.style & DS_SETFONT)) {
      t.face = pt.face;
      t.pointSize = pt.pointSize;
      t.weight = pt.weight;
    }
    cx = std::max<int>(cx, pt.cx);
    cy = std::max<int>(cy, pt.cy);
  }
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | (t.face.empty() ? 0 : DS_SETFONT);
  t.caption = vandu::GbkToUtf8(static_cast<LPCSTR>(caption_));
  int buttonsY;
  if (wizard_) {
    buttonsY = kMargin + cy + kMargin;
    t.cx = static_cast<short>(cx + 2 * kMargin);
  } else {
    t.items.push_back(
        Item(0, "SysTabControl32", WS_TABSTOP, AFX_IDC_TAB_CONTROL, "", kMargin, kMargin, cx + 4, cy + kTabRow + 4));
    buttonsY = kMargin + cy + kTabRow + 4 + kMargin;
    t.cx = static_cast<short>(cx + 4 + 2 * kMargin);
  }
  t.cy = static_cast<short>(buttonsY + kButtonH + kMargin);
  struct B {
    int id;
    const char* text;
    DWORD style;
  };
  std::vector<B> buttons;
  if (wizard_)
    buttons = {{ID_WIZBACK, kBack, 0},
               {ID_WIZNEXT, kNext, BS_DEFPUSHBUTTON},
               {ID_WIZFINISH, kFinish, 0},
               {IDCANCEL, kCancel, 0}};
  else
    buttons = {{IDOK, kOk, BS_DEFPUSHBUTTON}, {IDCANCEL, kCancel, 0}, {ID_APPLY_NOW, kApply, WS_DISABLED}};
  // Right-aligned; in a wizard Finish takes Next's place.
  const int shown = static_cast<int>(buttons.size()) - (wizard_ ? 1 : 0);
  // For a 200 by 150 page in a tabbed sheet t.cx is 218, so x starts at 218 - 7 - 150 - 8 = 53;
  // the buttons stand at 53, 107 and 161, and the last ends at 211, one margin from the edge.
  int x = t.cx - kMargin - shown * kButtonW - (shown - 1) * kGap;
  for (const B& b : buttons) {
    // Finish steps back onto Next and does not advance x. With t.cx 214, Back is at 49, Next and
    // Finish both at 103, and Cancel at 157.
    const int at = b.id == ID_WIZFINISH ? x - kButtonW - kGap : x;
    t.items.push_back(Item(0x80, nullptr, b.style | WS_TABSTOP, b.id, b.text, at, buttonsY, kButtonW, kButtonH));
    if (b.id != ID_WIZFINISH) x += kButtonW + kGap;
  }
  inMemory_ = true;
}

INT_PTR CPropertySheet::DoModal() {
  BuildTemplate();
  const INT_PTR r = CDialog::DoModal();
  // The page objects outlive the run but their windows do not, so a later DoModal opens them
  // afresh in the new sheet window.
  for (CPropertyPage* p : pages_)
    if (p->m_hWnd) p->DestroyWindow();
  active_ = -1;
  return r;
}

BOOL CPropertySheet::OnInitDialog() {
  CDialog::OnInitDialog();
  // The tabs must exist before Activate, which takes the page's place from the tab control and
  // selects the tab.
  if (!wizard_) {
    tab_.SubclassDlgItem(AFX_IDC_TAB_CONTROL, this);
    for (CPropertyPage* p : pages_) tab_.InsertItem(tab_.GetItemCount(), p->GetCaption());
  }
  CenterWindow(m_pParentWnd);
  if (!pages_.empty()) Activate(std::min<int>(static_cast<int>(start_), GetPageCount() - 1), 1);
  // SetWizardButtons only stores its flags while there is no window, so they are put on the real
  // buttons here, after the first page has had its chance to change them.
  if (wizard_) SetWizardButtons(wizardButtons_);
  return TRUE;
}

LRESULT CPropertySheet::SendToPage(int n, UINT code, LPARAM lParam) {
  CPropertyPage* p = pages_[static_cast<size_t>(n)];
  // A page that was never shown has no window and answers 0, which callers read as consent: it
  // cannot block Apply, and it gets no PSN_RESET.
  if (!p->m_hWnd) return 0;
  PSHNOTIFY nm{{m_hWnd, 0, code}, lParam};
  return ::SendMessageA(p->m_hWnd, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&nm));
}

int CPropertySheet::IndexOfTemplate(UINT templateId) const {
  for (size_t n = 0; n < pages_.size(); ++n)
    if (pages_[n]->TemplateId() == templateId) return static_cast<int>(n);
  return -1;
}

// Shows page n (opening it the first time); a page that refuses its
// activation passes it on in `direction`.
bool CPropertySheet::Activate(int n, int direction) {
  // The guard allows one round more than there are pages, so two pages that redirect to each other
  // end in false instead of looping. On false, active_ and the page on view are unchanged.
  for (int guard = 0; n >= 0 && n < GetPageCount() && guard <= GetPageCount(); ++guard) {
    CPropertyPage* p = pages_[static_cast<size_t>(n)];
    if (!p->m_hWnd) {
      if (!p->Create(p->TemplateId(), this)) return false;
      CRect place;
      if (wizard_) {
        place = CRect(kMargin, kMargin, 0, 0);
        MapDialogRect(&place);
      } else {
        tab_.GetWindowRect(&place);
        ScreenToClient(&place);
        tab_.AdjustRect(FALSE, &place);
      }
      // Only the position is set; the page keeps the size its template gave it. It is then hidden,
      // because it may still refuse activation.
      p->SetWindowPos(nullptr, place.left, place.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
      p->ShowWindow(SW_HIDE);
    }
    const LRESULT r = SendToPage(n, PSN_SETACTIVE);
    if (r == -1) {
      n += direction;
      continue;
    }
    // Any other nonzero answer names a page by template id. An unknown id, or the page's own, is
    // ignored and page n is shown.
    if (r != 0) {
      const int to = IndexOfTemplate(static_cast<UINT>(r));
      if (to >= 0 && to != n) {
        n = to;
        continue;
      }
    }
    // The old page is hidden only once the new one has accepted, so a refused change never leaves
    // the sheet blank.
    if (active_ >= 0 && active_ != n) pages_[static_cast<size_t>(active_)]->ShowWindow(SW_HIDE);
    active_ = n;
    p->ShowWindow(SW_SHOW);
    if (tab_.m_hWnd && tab_.GetCurSel() != n) tab_.SetCurSel(n);
    return true;
  }
  return false;
}

bool CPropertySheet::KillActive() { return active_ < 0 || SendToPage(active_, PSN_KILLACTIVE) == 0; }

BOOL CPropertySheet::SetActivePage(int n) {
  if (n < 0 || n >= GetPageCount()) return FALSE;
  // Before the window exists the call just picks the page OnInitDialog will open first.
  if (!m_hWnd) {
    start_ = static_cast<UINT>(n);
    return TRUE;
  }
  if (n == active_) return TRUE;
  if (!KillActive()) return FALSE;
  // The direction follows the move, so a refusing page is passed over the same way: going from 3
  // to 1, a refusal by 1 tries 0.
  return Activate(n, n > active_ ? 1 : -1) ? TRUE : FALSE;
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* page) {
  auto it = std::find(pages_.begin(), pages_.end(), page);
  return it == pages_.end() ? FALSE : SetActivePage(static_cast<int>(it - pages_.begin()));
}

void CPropertySheet::SetWizardButtons(DWORD flags) {
  wizardButtons_ = flags;
  if (!m_hWnd) return;
  // Next and Finish share one place, so exactly one of them is shown. PSWIZB_DISABLEDFINISH alone
  // shows Finish greyed.
  const bool finish = (flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
  if (CWnd* b = GetDlgItem(ID_WIZBACK)) b->EnableWindow((flags & PSWIZB_BACK) != 0);
  if (CWnd* b = GetDlgItem(ID_WIZNEXT)) {
    b->EnableWindow((flags & PSWIZB_NEXT) != 0);
    b->ShowWindow(finish ? SW_HIDE : SW_SHOW);
  }
  if (CWnd* b = GetDlgItem(ID_WIZFINISH)) {
    b->EnableWindow((flags & PSWIZB_FINISH) != 0);
    b->ShowWindow(finish ? SW_SHOW : SW_HIDE);
  }
}

// The active page is validated first, then each opened page gets PSN_APPLY in order until one
// refuses. Pages before the refusing one have already applied and are asked again next time.
BOOL CPropertySheet::Apply(BOOL closing) {
  if (!KillActive()) return FALSE;
  for (int n = 0; n < GetPageCount(); ++n) {
    const LRESULT r = SendToPage(n, PSN_APPLY, closing);
    if (r == PSNRET_NOERROR) continue;
    // PSNRET_INVALID brings the refusing page to the front; PSNRET_INVALID_NOCHANGEPAGE leaves the
    // user where he is.
    if (r == PSNRET_INVALID && n != active_) Activate(n, 1);
    return FALSE;
  }
  std::fill(modified_.begin(), modified_.end(), false);
  UpdateApply();
  return TRUE;
}

void CPropertySheet::UpdateApply() {
  // A wizard has no Apply button, so the lookup gives null there.
  if (CWnd* b = GetDlgItem(ID_APPLY_NOW))
    b->EnableWindow(std::find(modified_.begin(), modified_.end(), true) != modified_.end());
}

void CPropertySheet::Step(int direction) {
  if (active_ < 0) return;
  const LRESULT r = SendToPage(active_, direction > 0 ? PSN_WIZNEXT : PSN_WIZBACK);
  if (r == -1) return;
  int to = active_ + direction;
  if (r != 0) to = IndexOfTemplate(static_cast<UINT>(r));
  if (to < 0 || to >= GetPageCount()) return;
  // Validation comes last, after the page has agreed and the target is known to exist. An unknown
  // template id became -1 and has already returned.
  if (!KillActive()) return;
  Activate(to, direction);
}

void CPropertySheet::OnOK() {
  if (wizard_) return;
  if (Apply(TRUE)) EndDialog(IDOK);
}

void CPropertySheet::OnCancel() {
  // Only the active page can veto the cancel; after that every opened page is reset.
  if (active_ >= 0 && SendToPage(active_, PSN_QUERYCANCEL) != 0) return;
  for (int n = 0; n < GetPageCount(); ++n) SendToPage(n, PSN_RESET);
  EndDialog(IDCANCEL);
}

BOOL CPropertySheet::OnCommand(WPARAM wParam, LPARAM lParam) {
  const WORD id = LOWORD(wParam);
  if (HIWORD(wParam) == BN_CLICKED) {
    switch (id) {
      case ID_APPLY_NOW: Apply(FALSE); return TRUE;
      case ID_WIZBACK: Step(-1); return TRUE;
      case ID_WIZNEXT: Step(1); return TRUE;
      case ID_WIZFINISH:
        if (active_ >= 0 && SendToPage(active_, PSN_WIZFINISH) != 0) return TRUE;
        EndDialog(ID_WIZFINISH);
        return TRUE;
    }
  }
  return CDialog::OnCommand(wParam, lParam);
}

BOOL CPropertySheet::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* nm = reinterpret_cast<NMHDR*>(lParam);
  if (nm && tab_.m_hWnd && nm->hwndFrom == tab_.m_hWnd) {
    // The old page is asked before the tab changes, and a TRUE result holds the tab where it is.
    // TCN_SELCHANGE follows only an allowed change, so it need not ask again.
    if (nm->code == TCN_SELCHANGING) {
      *result = KillActive() ? FALSE : TRUE;
      return TRUE;
    }
    if (nm->code == TCN_SELCHANGE) {
      const int n = tab_.GetCurSel();
      // No page accepted, so the tab goes back to the page still on view.
      if (!Activate(n, 1) && active_ >= 0) tab_.SetCurSel(active_);
      *result = 0;
      return TRUE;
    }
  }
  return CDialog::OnNotify(wParam, lParam, result);
}

LRESULT CPropertySheet::DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == PSM_CHANGED || msg == PSM_UNCHANGED) {
    for (size_t n = 0; n < pages_.size(); ++n)
      if (pages_[n]->m_hWnd == reinterpret_cast<HWND>(wParam)) modified_[n] = msg == PSM_CHANGED;
    UpdateApply();
    return 0;
  }
  if (msg == PSM_SETWIZBUTTONS) {
    SetWizardButtons(static_cast<DWORD>(lParam));
    return 0;
  }
  if (msg == PSM_SETCURSEL) return SetActivePage(static_cast<int>(wParam));
  return CDialog::DefWindowProc(msg, wParam, lParam);
}

BOOL CPropertySheet::PreTranslateMessage(MSG* msg) {
  if (wizard_ && msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
    HWND focus = msg->hwnd;
    if (focus != m_hWnd && !IsChild(CWnd::FromHandle(focus))) return FALSE;
    // Enter presses whichever of the two is visible and enabled. The click is posted, so it runs
    // after the key message is done; the key is swallowed even when neither button can be pressed.
    for (int id : {ID_WIZFINISH, ID_WIZNEXT}) {
      CWnd* b = GetDlgItem(id);
      if (b && b->IsWindowVisible() && b->IsWindowEnabled()) {
        PostMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
        break;
      }
    }
    return TRUE;
  }
  return CDialog::PreTranslateMessage(msg);
}
