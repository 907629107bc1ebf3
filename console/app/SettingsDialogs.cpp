// The settings sheet with its general and advanced pages, and the safe box's properties dialog.
#include "SettingsDialogs.h"

#include <cstring>

#include "ConsoleDialogs.h"
#include "ConsoleFiles.h"
#include "ConsoleShared.h"
#include "VanduFileDialog.h"
#include "nimbra.h"

// ---- CKeyRegistration ----

void CKeyRegistration::Register(HWND window) {
  if (!registry_ || window_) return;
  window_ = window;
  registry_->RegisterWindow(window);
}

void CKeyRegistration::Unregister() {
  if (registry_ && window_) registry_->UnregisterWindow(window_);
  window_ = nullptr;
}

// ---- pages ----

BEGIN_MESSAGE_MAP(CSettingsPage, CPropertyPage)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

BOOL CSettingsPage::OnInitDialog() {
  CPropertyPage::OnInitDialog();
  fixer_.ApplyFontScale(AfxGetResourceHandle(), this, TemplateId(), 96);
  return TRUE;
}

void CSettingsPage::OnDestroy() {
  fixer_.Restore();
  CPropertyPage::OnDestroy();
}

BEGIN_MESSAGE_MAP(CSettingsGeneralPage, CSettingsPage)
  ON_BN_CLICKED(IDC_GENERAL_BACKUP, OnBackupIdentity)
  ON_BN_CLICKED(IDC_GENERAL_PASSWORD, OnSetPassword)
END_MESSAGE_MAP()

CSettingsGeneralPage::CSettingsGeneralPage(IRemoteService* service)
    : CSettingsPage(IDD_SETTINGS_GENERAL), service_(service) {
  BOOL exit = FALSE;
  m_closeChoice = ReadCloseChoice(&exit) ? (exit ? 1 : 0) : 2;
}

BOOL CSettingsGeneralPage::OnInitDialog() {
  m_info.Empty();
  DWORD major = 0, minor = 0;
  if (service_ && service_->GetVersion(&major, &minor)) m_info.Format(LoadText(IDS_VERSION_TEXT), major, minor);
  CSettingsPage::OnInitDialog();  // data exchange fills the controls
  return TRUE;
}

void CSettingsGeneralPage::DoDataExchange(CDataExchange* dx) {
  DDX_Text(dx, IDC_GENERAL_INFO, m_info);
  DDX_Radio(dx, IDC_CLOSE_MINIMISE, m_closeChoice);
}

void CSettingsGeneralPage::OnBackupIdentity() { BackupIdentityInfo(service_, this, m_hide); }

void CSettingsGeneralPage::OnSetPassword() {
  if (!service_ || !service_->HaveActiveKey()) return;
  CPasswordSetDlg dialog(service_, this);
  dialog.DoModal();
}

void CSettingsGeneralPage::Apply() {
  if (m_hWnd) UpdateData(TRUE);
  if (m_closeChoice == 2)
    ForgetCloseChoice();
  else if (m_closeChoice == 0 || m_closeChoice == 1)
    RememberCloseChoice(m_closeChoice == 1);
}

CSettingsAdvancedPage::CSettingsAdvancedPage(IRemoteService* service)
    : CSettingsPage(IDD_SETTINGS_ADVANCED), service_(service) {}

BOOL CSettingsAdvancedPage::OnInitDialog() {
  CSettingsPage::OnInitDialog();
  DWORD length = 0;
  if (service_ && service_->Query_Capability(m_settings, sizeof m_settings, &length)) {
    m_network = (m_settings[4] & 1) ? 1 : 0;
    m_algorithm = 1;
    for (int id : {IDC_ALGO_128, IDC_ALGO_256})
      if (CWnd* c = GetDlgItem(id)) c->EnableWindow(FALSE);
    m_read = true;
  }
  CheckDlgButton(IDC_NET_OFF, m_network == 0 ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(IDC_NET_KEEP, m_network == 1 ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(IDC_ALGO_128, m_algorithm == 0 ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(IDC_ALGO_256, m_algorithm == 1 ? BST_CHECKED : BST_UNCHECKED);
  return TRUE;
}

void CSettingsAdvancedPage::Apply() {
  if (!m_read) return;
  if (m_hWnd) {
    m_network = IsDlgButtonChecked(IDC_NET_KEEP) == BST_CHECKED  ? 1
                : IsDlgButtonChecked(IDC_NET_OFF) == BST_CHECKED ? 0
                                                                 : -1;
    m_algorithm = IsDlgButtonChecked(IDC_ALGO_256) == BST_CHECKED   ? 1
                  : IsDlgButtonChecked(IDC_ALGO_128) == BST_CHECKED ? 0
                                                                    : -1;
  }
  m_settings[3] = m_algorithm == 1 ? 1 : 4;
  m_settings[4] = static_cast<BYTE>((m_settings[4] & ~1u) | (m_network != 0 ? 1u : 0u));
  if (!service_->Set_Capability(m_settings, sizeof m_settings))
    ShowStringMessage(this, IDS_UPDATE_FAILED, IDS_WARNING, MB_ICONEXCLAMATION);
}

// ---- CSettingsDlg ----

BEGIN_MESSAGE_MAP(CSettingsDlg, CSmallDialog)
  ON_NOTIFY(TCN_SELCHANGE, IDC_SETTINGS_TAB, OnTabChanged)
  ON_MESSAGE(WM_NOTIFY_KEY_LEFT, OnKeyLeft)
END_MESSAGE_MAP()

CSettingsDlg::CSettingsDlg(IRemoteService* service, CWnd* parent)
    : CSmallDialog(IDD_SETTINGS, parent),
      service_(service),
      registration_(service),
      general_(service),
      advanced_(service) {}

BOOL CSettingsDlg::OnInitDialog() {
  CSmallDialog::OnInitDialog();
  CenterWindow(m_pParentWnd);
  tab_.SubclassDlgItem(IDC_SETTINGS_TAB, this);
  CRect client;
  tab_.GetClientRect(&client);
  const int w = client.Width(), h = client.Height();
  general_.Create(IDD_SETTINGS_GENERAL, this);
  advanced_.Create(IDD_SETTINGS_ADVANCED, this);
  // The pages sit at (10, 30) of the sheet, sized from the tab's client area.
  general_.SetWindowPos(nullptr, 10, 30, w - 30, h - 50, SWP_NOZORDER);
  advanced_.SetWindowPos(nullptr, 10, 30, w - 20, h - 40, SWP_NOZORDER);
  general_.ShowWindow(SW_HIDE);
  advanced_.ShowWindow(SW_HIDE);
  registration_.Register(m_hWnd);
  table_.push_back({&general_, 0, LoadText(IDS_TAB_GENERAL)});
  if (service_ && service_->IsNetPluginInstalled()) table_.push_back({&advanced_, 1, LoadText(IDS_TAB_ADVANCED)});
  for (size_t n = 0; n < table_.size(); ++n) tab_.InsertItem(static_cast<int>(n), table_[n].title);
  tab_.SetCurSel(0);
  table_[0].page->ShowWindow(SW_SHOW);
  return TRUE;
}

void CSettingsDlg::OnTabChanged(NMHDR*, LRESULT* result) {
  for (const PageEntry& e : table_) e.page->ShowWindow(SW_HIDE);
  const int n = tab_.GetCurSel();
  if (n >= 0 && n < static_cast<int>(table_.size())) table_[static_cast<size_t>(n)].page->ShowWindow(SW_SHOW);
  *result = 0;
}

void CSettingsDlg::OnOK() {
  if (service_ && service_->IsNetPluginInstalled()) advanced_.Apply();
  registration_.Unregister();
  general_.Apply();
  EndDialog(IDOK);
}

void CSettingsDlg::OnCancel() {
  registration_.Unregister();
  EndDialog(IDCANCEL);
}

LRESULT CSettingsDlg::OnKeyLeft(WPARAM, LPARAM) {
  OnCancel();
  return 0;
}

// ---- CBoxPropertiesDlg ----

BEGIN_MESSAGE_MAP(CBoxPropertiesDlg, CDialog)
  ON_BN_CLICKED(IDC_PROP_FIXED, OnFixedClicked)
  ON_WM_ERASEBKGND()
  ON_MESSAGE(WM_NOTIFY_KEY_LEFT, OnKeyLeft)
END_MESSAGE_MAP()

CBoxPropertiesDlg::CBoxPropertiesDlg(IRemoteService* service, CWnd* parent)
    : CDialog(IDD_BOX_PROPERTIES, parent), registration_(service) {}

CString CBoxPropertiesDlg::CapacityText(uint64_t bytes) {
  const uint64_t mib = (bytes + 1048575) / 1048576;
  CString s;
  s.Format("%.3f GB", static_cast<double>(mib) / 1024.0);
  return s;
}

BOOL CBoxPropertiesDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  CenterWindow(m_pParentWnd);
  registration_.Register(m_hWnd);
  m_name = CString(std::string(m_box.szName, strnlen(m_box.szName, sizeof m_box.szName)).c_str());
  m_capacity = CapacityText(m_box.nSize);
  if (m_box.szImagePath[0])
    m_location.Format("%c:", m_box.szImagePath[0]);
  else
    m_location = "...";
  m_state = LoadText(m_box.bMounted == 1 ? IDS_MOUNTED : IDS_NOT_MOUNTED);
  const char current = m_box.nDrive >= 'A' && m_box.nDrive <= 'Z' ? m_box.nDrive : 0;
  letters_.SubclassDlgItem(IDC_PROP_LETTER, this);
  FillLetterCombo(&letters_, current);
  m_fixed = m_box.nFixedDrive >= 'A' && m_box.nFixedDrive <= 'Z' ? 1 : 0;
  m_letterText.Format("%c", current);
  auto* name = static_cast<CEdit*>(GetDlgItem(IDC_PROP_NAME));
  name->SetLimitText(11);
  SetDlgItemText(IDC_PROP_NAME, m_name);
  SetDlgItemText(IDC_PROP_CAPACITY, m_capacity);
  SetDlgItemText(IDC_PROP_LOCATION, m_location);
  SetDlgItemText(IDC_PROP_STATE, m_state);
  CheckDlgButton(IDC_PROP_FIXED, m_fixed ? BST_CHECKED : BST_UNCHECKED);
  letters_.EnableWindow(m_fixed);
  name_.SubclassDlgItem(IDC_PROP_NAME, this);
  picture_.LoadBitmap(IDB_PROPERTIES_PICTURE);
  return TRUE;
}

void CBoxPropertiesDlg::OnFixedClicked() { letters_.EnableWindow(IsDlgButtonChecked(IDC_PROP_FIXED) == BST_CHECKED); }

void CBoxPropertiesDlg::OnOK() {
  const int sel = letters_.GetCurSel();
  if (sel >= 0) letters_.GetLBText(sel, m_letterText);
  GetDlgItemText(IDC_PROP_NAME, m_name);
  m_fixed = IsDlgButtonChecked(IDC_PROP_FIXED) == BST_CHECKED ? 1 : 0;
  registration_.Unregister();
  EndDialog(IDOK);
}

void CBoxPropertiesDlg::OnCancel() {
  registration_.Unregister();
  EndDialog(IDCANCEL);
}

LRESULT CBoxPropertiesDlg::OnKeyLeft(WPARAM, LPARAM) {
  OnCancel();
  return 0;
}

BOOL CBoxPropertiesDlg::OnEraseBkgnd(CDC* dc) {
  Default();
  // The picture over the face, at the top left corner of its place holder.
  CWnd* place = GetDlgItem(IDC_PROP_PICTURE);
  if (!place || !picture_.m_hObject || !dc) return TRUE;
  CRect r;
  place->GetWindowRect(&r);
  ScreenToClient(&r);
  CDC memory;
  memory.CreateCompatibleDC(dc);
  CBitmap* old = memory.SelectObject(&picture_);
  dc->TransparentBlt(r.left, r.top, 96, 96, &memory, 0, 0, 96, 96, RGB(255, 0, 0));
  memory.SelectObject(old);
  return TRUE;
}
