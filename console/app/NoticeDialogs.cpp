// The identity-backup choice, the first-use wizard, the close prompt, the About box and the console's help.
#include "NoticeDialogs.h"

#include <cstring>

#include "ConsoleFiles.h"
#include "RegionTables.h"
#include "htmlhelp.h"
#include "nimbra.h"
#include "nimbra_boxtools.h"

namespace {
// Outlines of the faces (1.5 pixels per dialog unit of their templates).
inline constexpr auto kIdentityBackupFace = regions::RoundedFace<513, 361, 21>();
inline constexpr auto kFirstUseFace = regions::RoundedFace<529, 372, 21>();
inline constexpr auto kAboutFace = regions::RoundedFace<440, 361, 21>();
// The face of the close prompt's texts.
constexpr char kFace[] = "\xCB\xCE\xCC\xE5 ";  // 宋体 and one space, in GBK
}  // namespace

// ---- CIdentityBackupDlg ----

BEGIN_MESSAGE_MAP(CIdentityBackupDlg, CKeyDialog)
  ON_BN_CLICKED(IDC_IDBACKUP_NO_OWN, OnNoOwnPassword)
  ON_BN_CLICKED(IDC_IDBACKUP_OWN, OnOwnPassword)
END_MESSAGE_MAP()

CIdentityBackupDlg::CIdentityBackupDlg(IRemoteService* service, CWnd* parent)
    : CKeyDialog(IDD_IDENTITY_BACKUP, service, parent) {}

BOOL CIdentityBackupDlg::OnInitDialog() {
  CKeyDialog::OnInitDialog();
  CenterWindow(m_pParentWnd);
  confirm_.SubclassDlgItem(IDOK, this);
  cancel_.SubclassDlgItem(IDCANCEL, this);
  Skin(IDB_FACE_IDENTITY_BACKUP, kIdentityBackupFace.data(), kIdentityBackupFace.size(), {&confirm_, &cancel_});
  ShowWindow(SW_SHOW);
  SetWindowText(LoadText(IDS_BACKUP_TITLE));
  for (int id : {IDC_IDBACKUP_PASSWORD, IDC_IDBACKUP_CONFIRM}) static_cast<CEdit*>(GetDlgItem(id))->SetLimitText(8);
  std::memset(m_output, 0, sizeof m_output);
  m_choice = 1;
  CheckRadioButton(IDC_IDBACKUP_NO_OWN, IDC_IDBACKUP_OWN, IDC_IDBACKUP_OWN);
  Register();
  return TRUE;
}

void CIdentityBackupDlg::OnNoOwnPassword() {
  GetDlgItem(IDC_IDBACKUP_PASSWORD)->EnableWindow(FALSE);
  GetDlgItem(IDC_IDBACKUP_CONFIRM)->EnableWindow(FALSE);
  Invalidate();
}

void CIdentityBackupDlg::OnOwnPassword() {
  GetDlgItem(IDC_IDBACKUP_PASSWORD)->EnableWindow(TRUE);
  GetDlgItem(IDC_IDBACKUP_CONFIRM)->EnableWindow(TRUE);
  Invalidate();
}

void CIdentityBackupDlg::OnOK() {
  GetDlgItemText(IDC_IDBACKUP_PASSWORD, m_password);
  GetDlgItemText(IDC_IDBACKUP_CONFIRM, m_confirm);
  m_choice = IsDlgButtonChecked(IDC_IDBACKUP_NO_OWN) == BST_CHECKED ? 0 : 1;
  std::memset(m_output, 0, sizeof m_output);
  if (m_choice == 1) {
    if (std::strcmp(m_password, m_confirm) != 0) {
      ShowStringMessage(this, IDS_PASSWORD_MISMATCH, IDS_BACKUP_PROTECT, MB_ICONEXCLAMATION);
      return;
    }
    if (m_password.GetLength() < 2) {
      ShowStringMessage(this, IDS_PASSWORD_TOO_SHORT, IDS_BACKUP_PROTECT, MB_ICONEXCLAMATION);
      return;
    }
    char normal[12];
    NormalizePassword(m_password, normal);
    std::memcpy(m_output, normal, 9);
    SecureWipe(normal, sizeof normal);
  } else {
    std::strncpy(m_output, DefaultBackupPassPhrase().c_str(), sizeof m_output - 1);
  }
  Unregister();
  EndDialog(IDOK);
}

// ---- CFirstUseDlg ----

BEGIN_MESSAGE_MAP(CFirstUseDlg, CKeyDialog)
  ON_BN_CLICKED(IDC_FIRST_USE_CONTINUE, OnContinue)
END_MESSAGE_MAP()

CFirstUseDlg::CFirstUseDlg(IRemoteService* service, CWnd* parent) : CKeyDialog(IDD_FIRST_USE, service, parent) {}

BOOL CFirstUseDlg::OnInitDialog() {
  CKeyDialog::OnInitDialog();
  SetWindowText(LoadText(IDS_WIZARD_TITLE));
  continue_.SubclassDlgItem(IDC_FIRST_USE_CONTINUE, this);
  continue_.ApplyLabelStyle();
  SetWindowRegionFromTable(this, kFirstUseFace.data(), kFirstUseFace.size());
  step_ = 2;
  ShowStep();
  CenterWindow(m_pParentWnd);
  Register();
  return TRUE;
}

void CFirstUseDlg::ShowStep() {
  SetBackground(step_ == 2 ? IDB_FACE_FIRST_USE : IDB_FACE_FIRST_USE_2, BACKGROUND_TILE);
  if (CWnd* t = GetDlgItem(IDC_FIRST_USE_STEP_2)) t->ShowWindow(step_ == 2 ? SW_SHOW : SW_HIDE);
  if (CWnd* t = GetDlgItem(IDC_FIRST_USE_STEP_3)) t->ShowWindow(step_ == 3 ? SW_SHOW : SW_HIDE);
  Invalidate();
  continue_.Invalidate();
}

void CFirstUseDlg::OnContinue() {
  if (step_ == 2) {
    CWnd* main = m_pParentWnd;
    ShowWindow(SW_HIDE);
    if (main) main->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    ShowWindow(SW_SHOW);
    ShowWindow(SW_HIDE);
    if (main) main->SendMessage(WM_COMMAND, MAKEWPARAM(ID_SET_PASSWORD, 0), 0);
    ShowWindow(SW_SHOW);
    if (!service_ || !service_->HaveActiveKey()) {
      EndCancelled();
      return;
    }
    step_ = 3;
    ShowStep();
    return;
  }
  if (step_ == 3) {
    step_ = 4;
    Unregister();
    EndDialog(IDOK);
  }
}

// ---- CClosePromptDlg ----

BEGIN_MESSAGE_MAP(CClosePromptDlg, CPngSkinDialog)
  ON_MESSAGE(WM_NOTIFY_KEY_LEFT, OnKeyLeft)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CClosePromptDlg::CClosePromptDlg(IRemoteServiceStub* registry, CWnd* parent)
    : CPngSkinDialog(IDD_CLOSE_PROMPT, parent), registry_(registry) {}

BOOL CClosePromptDlg::OnInitDialog() {
  CPngSkinDialog::OnInitDialog();
  if (registry_) {
    registry_->RegisterWindow(m_hWnd);
    registered_ = true;
  }
  // The face is a strip stretched over the window, which is the delete
  // warnings' size.
  SetWindowPos(nullptr, 0, 0, 280, 166, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  LoadSkinBitmap(IDB_DELETE_FACE);
  CenterWindow(m_pParentWnd);
  SetCloseImages(IDB_DELETE_CLOSE, RGB(0, 0, 0));
  SetRoundCorners(true, 6);
  SetDragByFace(true);
  SetCloseButtonSize(16);

  auto text = [](CSkinText& t, int x, int y, int w, int h) {
    t.SetRect(x, y, x + w, y + h);
    t.SetLineSpacing(0);
    t.SetMargins(1, 1);
  };
  text(title_, 15, 10, 64, 20);
  title_.SetTransparent(true);
  title_.SetText(LoadText(IDS_CLOSE_PROMPT_TITLE));
  title_.SetTextColor(RGB(252, 251, 39));
  title_.SetFont(110, 700, kFace);
  text(upper_, 15, 36, 256, 1);
  upper_.SetTransparent(false);
  upper_.SetBkColor(RGB(124, 156, 201));
  text(question_, 15, 45, 256, 15);
  question_.SetTransparent(true);
  question_.SetText(LoadText(IDS_CLOSE_PROMPT_QUESTION));
  question_.SetTextColor(RGB(255, 255, 255));
  question_.SetFont(100, 400, kFace);
  minimise_.SetRect(30, 70, 30 + 228, 70 + 16);
  minimise_.SetText(LoadText(IDS_CLOSE_PROMPT_MINIMISE));
  minimise_.SetFont(100, 400, kFace);
  minimise_.SetValue(2);
  exit_.SetRect(30, 95, 30 + 228, 95 + 16);
  exit_.SetText(LoadText(IDS_CLOSE_PROMPT_EXIT));
  exit_.SetFont(100, 400, kFace);
  exit_.SetValue(1);
  text(lower_, 15, 115, 256, 1);
  lower_.SetTransparent(false);
  lower_.SetBkColor(RGB(79, 131, 187));
  noMore_.SetRect(15, 125, 15 + 90, 125 + 20);
  noMore_.SetTransparent(true);
  noMore_.SetText(LoadText(IDS_CLOSE_PROMPT_NO_MORE));
  noMore_.SetFont(100, 400, kFace);
  noMore_.SetChecked(false);
  confirm_.SetRect(200, 138, 200 + 60, 138 + 23);
  CBitmap strip;
  auto images = std::make_unique<CImageList>();
  if (strip.LoadBitmap(IDB_DELETE_GO_ON) && images->Create(60, 23, ILC_COLOR24 | ILC_MASK, 3, 1))
    images->Add(&strip, RGB(0, 0, 0));
  confirm_.SetImageList(std::move(images));
  confirm_.SetClick([this](CSkinImageButton*) { OnConfirm(); });
  for (CSkinElement* e : std::initializer_list<CSkinElement*>{&title_, &upper_, &question_, &minimise_, &exit_, &lower_,
                                                              &noMore_, &confirm_})
    AddElement(e);
  group_.Add(&minimise_);
  group_.Add(&exit_);
  group_.Select(&exit_, false);
  return TRUE;
}

void CClosePromptDlg::Unregister() {
  if (registry_ && registered_) registry_->UnregisterWindow(m_hWnd);
  registered_ = false;
}

void CClosePromptDlg::OnConfirm() {
  Unregister();
  CSkinRadio* checked = group_.GetChecked();
  const DWORD v = checked ? checked->GetValue() : 1;
  if (noMore_.IsChecked())
    RememberCloseChoice(v == 1);
  else
    ForgetCloseChoice();
  m_result = v == 1 ? 1 : 0;
  EndDialog(IDOK);
}

void CClosePromptDlg::OnCancel() {
  Unregister();
  EndDialog(IDCANCEL);
}

LRESULT CClosePromptDlg::OnKeyLeft(WPARAM, LPARAM) {
  OnCancel();
  return 0;
}

void CClosePromptDlg::OnDestroy() {
  Unregister();
  CPngSkinDialog::OnDestroy();
}

// ---- CAboutDlg ----

CAboutDlg::CAboutDlg(IRemoteService* service, CWnd* parent) : CKeyDialog(IDD_ABOUT, service, parent) {}

BOOL CAboutDlg::OnInitDialog() {
  CKeyDialog::OnInitDialog();
  SetWindowRegionFromTable(this, kAboutFace.data(), kAboutFace.size());
  SetBackground(IDB_FACE_ABOUT, BACKGROUND_TILE);
  ShowWindow(SW_HIDE);
  SetDlgItemText(IDC_ABOUT_NOTICE, LoadText(IDS_LEGAL_NOTICE));
  CenterWindow(m_pParentWnd);
  ShowWindow(SW_SHOW);
  confirm_.SubclassDlgItem(IDOK, this);
  confirm_.ApplyLabelStyle();
  UpdateData(FALSE);
  Register();
  return TRUE;
}

void CAboutDlg::OnOK() {
  Unregister();
  EndDialog(IDOK);
}

void CAboutDlg::OnCancel() { EndCancelled(); }

void ShowConsoleHelp(HWND owner) { HtmlHelpA(owner, GetProgramDirectory() + "help.CHM", HH_DISPLAY_TOPIC, 0); }
