// The console's main window: connecting, the box list and its commands, tray, notifications, logon.
#include "ConsoleDlg.h"
#include "ServiceCall.h"

#include <cstdio>
#include <cstring>

#include "AutoRunList.h"
#include "ConsoleFiles.h"
#include "CornerNotifier.h"
#include "FileHide.h"
#include "NoticeDialogs.h"
#include "RegionTables.h"
#include "SettingsDialogs.h"
#include "SoftKeyLogon.h"
#include "VanduFileDialog.h"
#include "NamedEvent.h"
#include "RemoteServiceStub.h"
#include "Secret.h"
#include "crypto/rand_pool.h"
#include "nimbra.h"

#define TIMER_TOPMOST 5

namespace {

constexpr DWORD kDelays[11] = {1, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000};
constexpr char kUsersKey[] = "SOFTWARE\\Morvane\\Nimbra\\users";

// The controls bound to skin buttons, in the order of buttons_.
constexpr int kSkinned[16] = {IDC_STOP_BUTTON,
                              IDC_AUTORUN_BUTTON,
                              IDC_PROPERTIES_BUTTON,
                              IDC_ABOUT_BUTTON,
                              IDC_HELP_BUTTON,
                              IDC_HIDE_BUTTON,
                              IDC_STATUS_LABEL,
                              IDC_DETAIL_STATE,
                              IDC_DETAIL_LOCATION,
                              IDC_DETAIL_SIZE,
                              IDC_DETAIL_NAME,
                              IDC_DETAIL_LETTER,
                              IDOK,
                              IDC_DELETE_BUTTON,
                              IDC_SETTINGS_BUTTON,
                              IDC_BACKUP_BUTTON};

std::string Name(const DISK_ENTRY& e) { return std::string(e.szName, strnlen(e.szName, sizeof e.szName)); }

CString LocationText(const DISK_ENTRY& e) {
  CString s;
  if (e.szImagePath[0]) s.Format("%c:", e.szImagePath[0]);
  return s;
}

// The pictures of a menu's items, by command.
void SetMenuPictures(CMenu* menu, std::initializer_list<std::pair<UINT, UINT>> pictures) {
  if (!menu) return;
  for (const auto& [command, bitmap] : pictures) {
    HBITMAP picture = LoadBitmapA(AfxGetResourceHandle(), MAKEINTRESOURCEA(bitmap));
    if (picture) SetMenuItemBitmaps(menu->m_hMenu, command, MF_BYCOMMAND, picture, picture);
  }
}

}  // namespace

BEGIN_MESSAGE_MAP(CConsoleDlg, CBitmapDialog)
  ON_MESSAGE(WM_SYSCOMMAND, OnSysCommand)
  ON_WM_TIMER()
  ON_WM_NCHITTEST()
  ON_WM_DESTROY()
  ON_WM_CTLCOLOR()
  ON_MESSAGE(WM_DEVICECHANGE, OnDeviceChange)
  ON_MESSAGE(WM_QUERYENDSESSION, OnQueryEndSession)
  ON_MESSAGE(WM_NOTIFY_DISK_MOUNTED, OnDiskMounted)
  ON_MESSAGE(WM_NOTIFY_DISK_ALL_MOUNTED, OnMountedAll)
  ON_MESSAGE(WM_NOTIFY_DISK_ALL_UNMOUNTED, OnUnmountedAll)
  ON_MESSAGE(WM_NOTIFY_DISK_UNMOUNTED, OnDiskUnmounted)
  ON_MESSAGE(WM_NOTIFY_SERVICE_LOST, OnServiceLost)
  ON_MESSAGE(WM_NOTIFY_MOUNT_FAILED, OnShowOrMountFailed)
  ON_MESSAGE(WM_NOTIFY_PRE_KEY_ARRIVED, OnPreKeyArrived)
  ON_MESSAGE(WM_NOTIFY_KEY_LEFT, OnKeyLeft)
  ON_MESSAGE(WM_NOTIFY_KEY_ARRIVED, OnKeyArrivedMessage)
  ON_MESSAGE(WM_TRAY_NOTIFY, OnTrayNotify)
  ON_MESSAGE(WM_SERVICE_CONNECTED, OnServiceConnected)
  ON_MESSAGE(WM_TRAY_MENU_UPDATE, OnTrayMenuUpdate)
  ON_COMMAND(IDOK, OnAddBox)
  ON_COMMAND(ID_SET_PASSWORD, OnSetPassword)
  ON_COMMAND(ID_BACKUP_IDENTITY, OnBackupIdentity)
  ON_COMMAND(ID_TRAY_OPEN, OnOpenWindow)
  ON_COMMAND(ID_TRAY_EJECT, OnEject)
  ON_COMMAND(ID_LIST_BACKUP, OnBackupBox)
  ON_COMMAND(IDC_BACKUP_BUTTON, OnBackupBox)
  ON_COMMAND(ID_LIST_RESTORE, OnRestoreBox)
  ON_COMMAND(ID_TRAY_UNMOUNT_ALL, OnUnmountAll)
  ON_COMMAND(ID_TRAY_MOUNT_ALL, OnMountAll)
  ON_COMMAND(IDC_HIDE_BUTTON, OnHide)
  ON_COMMAND(IDC_AUTORUN_BUTTON, OnAutorun)
  ON_COMMAND(IDC_DELETE_BUTTON, OnDeleteBox)
  ON_COMMAND(IDC_STOP_BUTTON, OnCloseButton)
  ON_COMMAND(IDC_SETTINGS_BUTTON, OnSettings)
  ON_COMMAND(IDC_PROPERTIES_BUTTON, OnProperties)
  ON_COMMAND(IDC_ABOUT_BUTTON, OnAbout)
  ON_COMMAND(ID_APP_ABOUT, OnAboutMenu)
  ON_COMMAND(IDC_HELP_BUTTON, OnHelp)
  ON_COMMAND(ID_TRAY_HELP, OnHelp)
  ON_NOTIFY(NM_CLICK, IDC_BOX_LIST, OnListClick)
  ON_NOTIFY(NM_KILLFOCUS, IDC_BOX_LIST, OnListClick)
  ON_NOTIFY(NM_DBLCLK, IDC_BOX_LIST, OnListDoubleClick)
  ON_NOTIFY(NM_RCLICK, IDC_BOX_LIST, OnListRightClick)
  ON_NOTIFY(LVN_ITEMCHANGED, IDC_BOX_LIST, OnListChanged)
  ON_NOTIFY(LVN_BEGINLABELEDIT, IDC_BOX_LIST, OnBeginLabelEdit)
  ON_NOTIFY(LVN_ENDLABELEDIT, IDC_BOX_LIST, OnEndLabelEdit)
END_MESSAGE_MAP()

CConsoleDlg::CConsoleDlg(BOOL backgroundConnect, BOOL logonMode)
    : CBitmapDialog(IDD_CONSOLE, nullptr), background_(backgroundConnect), logonMode_(logonMode) {
  connection_ = CreateRemoteServiceStub();
  if (connection_) {
    service_ = connection_->GetRemoteService();
    registry_ = connection_->GetStub();
  }
  connector_.done = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  connector_.connection = connection_;
}

CConsoleDlg::~CConsoleDlg() {
  connector_.stop = true;
  if (connector_.done) {
    WaitForSingleObject(connector_.done, INFINITE);
    CloseHandle(connector_.done);
  }
  tray_.RemoveIcon();
  if (connection_) connection_->Release();
  boxes_.RemoveAll();
}

BOOL CConsoleDlg::OnInitDialog() {
  CBitmapDialog::OnInitDialog();
  connector_.window = m_hWnd;
  const CString aboutItem = LoadText(IDS_ABOUT_MENU);
  if (HMENU system = GetSystemMenu(m_hWnd, FALSE); system && !aboutItem.IsEmpty()) {
    AppendMenuA(system, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(system, MF_STRING, ID_ABOUT_SYSMENU, aboutItem);
  }
  icon_ = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDI_CONSOLE));
  SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(icon_));
  SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(icon_));
  HANDLE shower = CreateThread(nullptr, 0, &CConsoleDlg::ShowWindowThreadProc, m_hWnd, 0, nullptr);
  if (shower) CloseHandle(shower);
  keyboardHost_.Create(IDD_KEYBOARD_HOST, this);
  keyboardHost_.ShowWindow(SW_HIDE);
  if (!service_) return FALSE;

  SetWindowText(LoadText(IDS_CONSOLE_TITLE));
  list_.SubclassDlgItem(IDC_BOX_LIST, this);
  SetBackground(IDB_CONSOLE_FACE, BACKGROUND_TILE);
  for (int i = 0; i < 16; ++i) {
    buttons_[i].SubclassDlgItem(kSkinned[i], this);
    buttons_[i].ApplyLabelStyle();
  }
  buttons_[6].SetColor(3, RGB(255, 255, 0));  // the status label
  buttons_[6].ShowWindow(SW_HIDE);
  for (int id : {IDC_BOX_TEXT, IDC_HIDDEN_CONTROL})
    if (CWnd* c = GetDlgItem(id)) c->ShowWindow(SW_HIDE);
  const struct {
    int id;
    UINT text;
  } tips[] = {{IDC_HELP_BUTTON, IDS_TIP_HELP},         {IDC_ABOUT_BUTTON, IDS_TIP_ABOUT},
              {IDC_STOP_BUTTON, IDS_TIP_STOP},         {IDC_HIDE_BUTTON, IDS_TIP_HIDE},
              {IDC_SETTINGS_BUTTON, IDS_TIP_SETTINGS}, {IDC_PROPERTIES_BUTTON, IDS_TIP_PROPERTIES},
              {IDC_AUTORUN_BUTTON, IDS_TIP_AUTORUN}};
  for (auto& t : tips)
    for (int i = 0; i < 16; ++i)
      if (kSkinned[i] == t.id) buttons_[i].SetTooltip(LoadText(t.text));
  for (int i = 0; i < 16; ++i)
    if (kSkinned[i] == IDC_ABOUT_BUTTON || kSkinned[i] == IDC_HIDE_BUTTON || kSkinned[i] == IDC_DELETE_BUTTON ||
        kSkinned[i] == IDC_SETTINGS_BUTTON)
      buttons_[i].SetStockCursor(IDC_HAND);
  const UINT columns[5] = {IDS_COLUMN_BOX, 0, 0, 0, 0};
  const char* headings[5] = {nullptr, "卷标(Nimbra盘名称)", "Nimbra盘容量(M)", "Nimbra盘状态", "实际位置"};
  const int widths[5] = {60, 120, 100, 100, 100};
  for (int c = 0; c < 5; ++c) {
    CString heading = columns[c] ? LoadText(columns[c]) : CString(headings[c]);
    list_.InsertColumn(c, heading, LVCFMT_CENTER, widths[c]);
  }
  list_.SetExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
  list_.SetTextColor(RGB(255, 255, 255));  // names read light on the dark face

  HideDrives(service_, this, &hideFailures_);
  HideToTray();
  images_.Create(100, 100, ILC_COLOR32 | ILC_MASK, 2, 1);
  CBitmap boxes;
  if (boxes.LoadBitmap(IDB_BOXES)) images_.Add(&boxes, RGB(0, 0, 0));
  list_.SetImageList(&images_, LVSIL_NORMAL);
  rows_.Create(1, 20, ILC_COLOR32, 1, 1);
  list_.SetImageList(&rows_, LVSIL_SMALL);
  SetWindowRegionFromTable(this, regions::kConsole.data(), regions::kConsole.size());
  CenterWindow();
  registry_->RegisterWindow(m_hWnd);
  HideToTray();
  FirstConnection();
  rand_pool_init();

  trayIcon_ = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDI_TRAY));
  trayIcon2_ = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDI_TRAY_2));
  tray_.Create(this, WM_TRAY_NOTIFY, LoadText(IDS_TRAY_TIP), trayIcon_, IDR_TRAY_MENU);
  tray_.SetMenuDefaultItem(0, TRUE);
  tray_.SetMenuUpdateMessage(WM_TRAY_MENU_UPDATE);
  tray_.SetIconList({trayIcon2_, trayIcon_});
  if (background_) {
    HideToTray();
  } else if (service_->HaveActiveKey()) {
    OnNotifyKeyArrived();
  } else {
    HideToTray();
  }
  return TRUE;
}

// ---- start-up: connecting ----

BOOL CConsoleDlg::ConnectToServiceNow() {
  if (!connection_) return FALSE;
  if (!connection_->IsConnected() && !connection_->Connect(0x7F000001, SERVICE_PORT)) return FALSE;
  return connection_->StartNotifications(m_hWnd);
}

void CConsoleDlg::FirstConnection() {
  if (background_) {
    StartConnector();
    return;
  }
  control_.Open();
  for (DWORD delay : kDelays) {
    Sleep(delay);
    if (ConnectToServiceNow()) return;
    BOOL running = FALSE;
    if (!control_.IsOpen()) {
      control_.Open();
    } else if (control_.QueryRunning("VanduService", &running) && !running) {
      control_.StartIfStopped("VanduService");
      Sleep(10);
    }
  }
  EndDialog(IDCANCEL);
  ExitProcess(0);
}

void CConsoleDlg::StartConnector() {
  connector_.stop = false;
  ResetEvent(connector_.done);
  HANDLE t = CreateThread(nullptr, 0, &CConsoleDlg::ServiceConnectThreadProc, &connector_, 0, nullptr);
  if (t)
    CloseHandle(t);
  else
    SetEvent(connector_.done);
}

DWORD WINAPI CConsoleDlg::ServiceConnectThreadProc(LPVOID p) {
  auto* c = static_cast<ServiceConnector*>(p);
  CServiceControl control;
  while (!c->stop && c->connection) {
    if (c->connection->Connect(0x7F000001, SERVICE_PORT)) {
      ::PostMessageA(c->window, c->message, 0, 0);
      break;
    }
    if (!control.IsOpen()) control.Open();
    BOOL running = FALSE;
    if (!control.QueryRunning("VanduService", &running) || running) {
      // Not installed yet, or running and not listening yet: asked again
      // shortly, without keeping a processor busy until then.
      Sleep(100);
      continue;
    }
    control.StartIfStopped("VanduService");
    Sleep(1000);
  }
  SetEvent(c->done);
  return 0;
}

LRESULT CConsoleDlg::OnServiceConnected(WPARAM, LPARAM) {
  bool connected = false;
  for (DWORD delay : kDelays) {
    Sleep(delay);
    if ((connected = ConnectToServiceNow())) break;
  }
  if (!connected) ExitProcess(0);
  if (service_->HaveActiveKey())
    OnNotifyKeyArrived();
  else
    HideToTray();
  return 0;
}

DWORD WINAPI CConsoleDlg::ShowWindowThreadProc(LPVOID window) {
  HANDLE event = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "Local\\MV_VANDU_UI_EVENT");
  if (!event) return 0;
  for (;;) {
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) break;
    ResetEvent(event);
    if (!IsWindow(static_cast<HWND>(window))) break;
    ::SendMessageA(static_cast<HWND>(window), WM_SHOW_CONSOLE, 0, 0);
  }
  CloseHandle(event);
  return 0;
}

LRESULT CConsoleDlg::OnShowOrMountFailed(WPARAM record, LPARAM) {
  if (record) {
    // A box whose letter was taken: may it open on another one?
    auto* r = reinterpret_cast<MOUNT_FAILED_RECORD*>(record);
    auto* b = reinterpret_cast<BYTE*>(r);
    if (b[6] == 1) {
      b[30] = 0;
      b[290] = 0;
      CString text;
      text.Format(LoadText(IDS_MOUNT_OTHER_LETTER), reinterpret_cast<const char*>(b + 7), static_cast<char>(b[5]));
      if (ShowKeyAwareMessageBox(registry_, m_hWnd, text, LoadText(IDS_WARNING), MB_YESNO | MB_ICONEXCLAMATION) ==
          IDYES) {
        MOUNT_RESULT result{};
        CallOffUiThread(
            this, [&] { return service_->MountDriveByImagePath(reinterpret_cast<const char*>(b + 31), &result); });
      }
    }
    delete r;
    return 0;
  }
  if (!service_) return 0;
  if (service_->HaveActiveKey() && service_->IsLoggedOn()) {
    ShowWithAnimation(FALSE);
    return 0;
  }
  ShowStringMessage(this, service_->HaveActiveKey() ? IDS_REINSERT : IDS_NO_KEY, IDS_WARNING, MB_ICONHAND);
  return 0;
}

// ---- the logon ----

void CConsoleDlg::OnNotifyKeyArrived() {
  boxes_.RemoveAll();
  list_.DeleteAllItems();
  if (!logonMode_) ShowWithAnimation(TRUE);
  SetTimer(TIMER_TOPMOST, 5000);
  if (reentry_) return;
  reentry_ = TRUE;
  refused_ = FALSE;
  BOOL ok = LogonWithKey();
  reentry_ = FALSE;
  if (!ok) {
    tray_.StopAnimation();
    HideCornerNotifier();
    HideToTray();
    // Hidden, the console is reached through its icon until a key comes.
    refused_ = TRUE;
    tray_.ShowIcon();
  }
}

LRESULT CConsoleDlg::OnKeyArrivedMessage(WPARAM, LPARAM) {
  OnNotifyKeyArrived();
  return 0;
}

BOOL CConsoleDlg::LogonWithKey() {
  if (!service_->HaveActiveKey()) return FALSE;
  if (!service_->IsInitialize()) {
    ShowStringMessage(this, IDS_NOT_INITIALISED, IDS_WARNING, MB_OK);
    return FALSE;
  }
  const BOOL flashDisk = service_->HasFlashDisk();
  const std::string fallback = DefaultKeyPassword();
  char password[64] = {};
  BOOL silentOk = FALSE;
  DWORD dropped = 0;
  if (!logonMode_) {
    std::strncpy(password, fallback.c_str(), sizeof password - 1);
    silentOk = TryPassword(password, 1, TRUE, FALSE) != 0;
    if (!silentOk && KeyUnusable()) {
      SecureWipe(password, sizeof password);
      service_->RemoveKey(&dropped);
      return FALSE;
    }
  }
  SecureWipe(password, sizeof password);
  std::strncpy(password, fallback.c_str(), sizeof password - 1);
  if (logonMode_) {
    // No password source is installed: only a key that another program
    // logged on goes on.
    if (!service_->IsLogonKey()) {
      SecureWipe(password, sizeof password);
      return FALSE;
    }
    service_->SetLoggedOn(TRUE);
  } else {
    int budget = 3;
    if (flashDisk) {
      CLogonChoiceDlg choice(service_, this);
      choice.m_passwordWanted = !silentOk;
      if (choice.DoModal() != IDOK) {
        service_->RemoveKey(&dropped);
        return FALSE;
      }
      SecureWipe(password, sizeof password);
      std::strncpy(password, choice.m_password, 63);
      budget = 2;
    }
    if (!silentOk && !TryPassword(password, budget, FALSE, FALSE)) {
      SecureWipe(password, sizeof password);
      service_->RemoveKey(&dropped);
      return FALSE;
    }
  }
  SecureWipe(password, sizeof password);
  CallOffUiThread(this, [&] { return service_->LoadDiskListInfo(); });
  RegisterKeyIdentity();
  if (logonMode_) {
    boxes_.RemoveAll();
    RefreshList(TRUE);
  } else {
    MountAllAfterLogon();
  }
  tray_.ShowIcon();
  return TRUE;
}

int CConsoleDlg::TryPassword(char* buffer, int budget, BOOL silent, BOOL testOnly) {
  if (!service_->HaveActiveKey()) return 0;
  vandu::Secret normalStorage(12);  // wiped on every return
  char* normal = normalStorage.chars();
  NormalizePassword(buffer, normal);
  for (int attempt = 0;;) {
    BOOL ok =
        CallOffUiThread(this, [&] { return testOnly ? service_->Test_Key_Password(normal) : service_->Login(normal); });
    if (ok) return 1;
    if (silent || KeyUnusable()) break;
    if (attempt >= budget) {
      ShowStringMessage(this, IDS_THREE_WRONG, IDS_WARNING, MB_ICONHAND);
      break;
    }
    ++attempt;
    CPasswordInputDlg dialog(service_, this);
    dialog.m_title = LoadText(IDS_NIMBRA_PASSWORD);
    dialog.m_passwordStyle = TRUE;
    // A soft key names its account: several may log on in turn.
    char account[64];
    if (SoftKeyLogon::AccountInForce(account, sizeof account)) dialog.m_account = account;
    if (dialog.DoModal(attempt >= 2 ? 1 : 0) != IDOK) break;
    SecureWipe(buffer, 9);
    std::strncpy(buffer, dialog.m_password, 9);
    buffer[9] = 0;
    NormalizePassword(buffer, normal);
  }
  return 0;
}

// A logon that failed because the key's device cannot be reached (no
// plug-in drives it) rather than for its password: said once, not counted
// as a wrong password.
BOOL CConsoleDlg::KeyUnusable() {
  if (!service_->HaveActiveKey() || service_->IsInitialize()) return FALSE;
  ShowStringMessage(this, IDS_BACKUP_FAILED_TITLE, IDS_WARNING, MB_ICONHAND);
  return TRUE;
}

void CConsoleDlg::RegisterKeyIdentity() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kUsersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  char identity[128] = {};
  DWORD length = 0;
  if (!CallOffUiThread(this, [&] { return service_->Query_Identity(identity, sizeof identity, &length); })) {
    RegCloseKey(key);
    return;
  }
  for (DWORD i = 0;; ++i) {
    char name[256] = {};
    DWORD nameLength = sizeof name, type = 0;
    if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (type == REG_SZ && lstrcmpiA(name, identity) == 0) {
      RegCloseKey(key);
      return;
    }
  }
  RegSetValueExA(key, identity, 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
  RegCloseKey(key);
  HideToTray();
  CFirstUseDlg firstUse(service_, this);
  firstUse.DoModal();
  if (service_->HaveActiveKey()) ShowWithAnimation(FALSE);
}

BOOL CConsoleDlg::MountAllAfterLogon() {
  MountResultList results;
  // Every box's header is opened: the window's thread goes on meanwhile.
  CallOffUiThread(this, [&] { return service_->MountDriversByIdentify2(&results); });
  for (int i = 0; i < results.GetCount(); ++i) {
    const MOUNT_RESULT* r = results.GetAt(i);
    if (r->state != 1) continue;
    char name[25] = {};
    std::memcpy(name, r->name, sizeof r->name);
    AskMountWithAutoLetter(r->index, name, r->fixedDrive);
  }
  results.RemoveAll();
  return TRUE;
}

void CConsoleDlg::AskMountWithAutoLetter(DWORD index, const char* name, char letter) {
  CString text;
  text.Format(LoadText(IDS_MOUNT_OTHER_LETTER), name, letter);
  if (ShowKeyAwareMessageBox(registry_, m_hWnd, text, LoadText(IDS_WARNING), MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
    return;
  MOUNT_RESULT result{};
  CallOffUiThread(this, [&] { return service_->MountDriveByIndex(index, 1, &result); });
}

LRESULT CConsoleDlg::OnKeyLeft(WPARAM, LPARAM) {
  buttons_[6].SetText("");
  buttons_[6].ShowWindow(SW_HIDE);
  boxes_.RemoveAll();
  list_.DeleteAllItems();
  RefreshDetails();
  HideToTray();
  tray_.StopAnimation();
  HideCornerNotifier();
  if (!refused_) tray_.HideIcon();
  return 0;
}

void CConsoleDlg::EjectCurrentKey() {
  if (!service_ || !service_->HaveActiveKey()) return;
  DWORD result = 1;
  if (CallOffUiThread(this, [&] { return service_->Eject_Key(&result); }) && result == 0) HideToTray();
}

// ---- notifications ----

LRESULT CConsoleDlg::OnMountedAll(WPARAM wParam, LPARAM length) {
  auto* buffer = reinterpret_cast<NotifyBuffer*>(wParam);
  const BYTE* data = buffer ? buffer->GetData() : nullptr;
  const int count = data ? static_cast<int>(length / sizeof(DISK_ENTRY)) : 0;
  boxes_.RemoveAll();
  list_.DeleteAllItems();
  for (int i = 0; i < count; ++i) {
    DISK_ENTRY e;
    std::memcpy(&e, data + i * sizeof(DISK_ENTRY), sizeof e);
    boxes_.Add(e);
  }
  // A full notification holds only the first boxes of a longer list; the
  // paged list request gives them all.
  if (count >= static_cast<int>(MAX_PAYLOAD_SIZE / sizeof(DISK_ENTRY)) && service_) {
    DiskEntryList all;
    if (CallOffUiThread(this, [&] { return service_->GetDisksList(&all); }) && all.GetCount() > count) {
      boxes_.RemoveAll();
      for (const DISK_ENTRY& e : all.Items()) boxes_.Add(e);
    }
  }
  DWORD mask = 0;
  for (const DISK_ENTRY& e : boxes_.Items())
    if (e.nDrive >= 'A' && e.nDrive <= 'Z') mask |= 1u << (e.nDrive - 'A');
  RefreshList(FALSE);
  if (mask) BroadcastVolumeChange(DBT_DEVICEARRIVAL, 0, mask);
  if (buffer) buffer->Release();
  return 0;
}

LRESULT CConsoleDlg::OnDiskMounted(WPARAM letter, LPARAM announce) {
  RefreshList(TRUE);
  const char up = static_cast<char>(std::toupper(static_cast<int>(letter)));
  if (announce && up >= 'A' && up <= 'Z') BroadcastVolumeChange(DBT_DEVICEARRIVAL, up - 'A', 0);
  if (up >= 'A' && up <= 'Z') RunAutoRunPrograms(up);
  return 0;
}

LRESULT CConsoleDlg::OnDiskUnmounted(WPARAM letter, LPARAM) {
  RefreshList(TRUE);
  const char up = static_cast<char>(std::toupper(static_cast<int>(letter)));
  if (up >= 'A' && up <= 'Z') BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, up - 'A', 0);
  return 0;
}

LRESULT CConsoleDlg::OnUnmountedAll(WPARAM, LPARAM) {
  boxes_.RemoveAll();
  CallOffUiThread(this, [&] { return service_->LoadDiskListInfo(); });
  RefreshList(TRUE);
  return 0;
}

LRESULT CConsoleDlg::OnServiceLost(WPARAM, LPARAM) {
  DWORD mask = 0, open = 0;
  for (const DISK_ENTRY& e : boxes_.Items()) {
    if (e.nDrive < 'A' || e.nDrive > 'Z') continue;
    mask |= 1u << (e.nDrive - 'A');
    if (e.bMounted == 1) open |= 1u << (e.nDrive - 'A');
  }
  // A stop closes every box first; a service that went without one left
  // them open on their letters, and the user is told before the console goes.
  if (open & GetLogicalDrives())
    ShowStringMessage(nullptr, IDS_SERVICE_LOST, IDS_WARNING, MB_ICONEXCLAMATION | MB_TOPMOST);
  if (mask) BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, 0, mask);
  tray_.RemoveIcon();
  ExitProcess(0);
  return 0;
}

LRESULT CConsoleDlg::OnDeviceChange(WPARAM event, LPARAM data) {
  auto* v = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(data);
  if (service_ && v && v->dbcv_devicetype == DBT_DEVTYP_VOLUME) {
    if (event == DBT_DEVICEARRIVAL)
      service_->NativeDriveMounted(v->dbcv_unitmask);
    else if (event == DBT_DEVICEREMOVECOMPLETE)
      service_->NativeDriveDismounted(v->dbcv_unitmask);
  }
  return 0;
}

LRESULT CConsoleDlg::OnQueryEndSession(WPARAM, LPARAM) {
  if (service_ && service_->HaveActiveKey()) service_->UnMountAll();
  if (connection_) connection_->Stop(1000);
  return TRUE;
}

void CConsoleDlg::OnTimer(UINT_PTR id) {
  KillTimer(id);
  if (id == TIMER_TOPMOST) ::SetWindowPos(m_hWnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  if (id == TIMER_HIDE_DRIVES) HideDrives(service_, this, &hideFailures_);
}

LRESULT CConsoleDlg::OnNcHitTest(CPoint p) {
  LRESULT hit = CBitmapDialog::OnNcHitTest(p);
  return hit == HTCLIENT ? HTCAPTION : hit;
}

LRESULT CConsoleDlg::OnSysCommand(WPARAM id, LPARAM) {
  if ((id & 0xFFF0) == ID_ABOUT_SYSMENU) {
    OnAbout();
    return 0;
  }
  return Default();
}

LRESULT CConsoleDlg::OnTrayNotify(WPARAM wParam, LPARAM lParam) { return tray_.OnTrayNotification(wParam, lParam); }

LRESULT CConsoleDlg::OnTrayMenuUpdate(WPARAM, LPARAM) {
  CMenu* menu = tray_.Menu();
  if (!menu) return 0;
  bool anyMounted = false, anyClosed = false;
  for (const DISK_ENTRY& e : boxes_.Items()) (e.bMounted == 1 ? anyMounted : anyClosed) = true;
  const BOOL visible = IsWindowVisible();
  auto enable = [&](UINT id, bool on) { menu->EnableMenuItem(id, MF_BYCOMMAND | (on ? MF_ENABLED : MF_GRAYED)); };
  enable(ID_TRAY_MOUNT_ALL, anyClosed);
  enable(ID_TRAY_UNMOUNT_ALL, anyMounted);
  enable(ID_APP_ABOUT, true);
  enable(ID_TRAY_HELP, true);
  enable(ID_TRAY_EJECT, true);
  enable(ID_TRAY_OPEN, !visible);
  enable(IDC_HIDE_BUTTON, visible);
  SetMenuPictures(menu, {{ID_TRAY_MOUNT_ALL, IDB_MENU_MOUNT_ALL},
                         {ID_TRAY_UNMOUNT_ALL, IDB_MENU_UNMOUNT_ALL},
                         {ID_APP_ABOUT, IDB_MENU_ABOUT},
                         {ID_TRAY_HELP, IDB_MENU_HELP},
                         {ID_TRAY_EJECT, IDB_MENU_EJECT},
                         {ID_TRAY_OPEN, IDB_MENU_OPEN},
                         {IDC_HIDE_BUTTON, IDB_MENU_HIDE}});
  return 0;
}

BOOL CConsoleDlg::PreTranslateMessage(MSG* msg) {
  tray_.SetMenuDefaultItem(IsWindowVisible() ? 1 : 0, TRUE);
  UpdateCommands();
  return CBitmapDialog::PreTranslateMessage(msg);
}

// ---- showing and hiding ----

void CConsoleDlg::ShowWithAnimation(BOOL topmost) {
  ++showCount_;
  RECT tray{}, window{};
  if (GetTrayIconAreaRect(&tray)) {
    GetWindowRect(&window);
    DrawAnimatedRects(m_hWnd, IDANI_CAPTION, &tray, &window);
  }
  tray_.StopAnimation();
  HideCornerNotifier();
  ShowWindow(SW_SHOW);
  ShowWindow(SW_RESTORE);
  CenterWindow();
  SetForegroundWindow(m_hWnd);
  ::SetWindowPos(m_hWnd, topmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  tray_.SetMenuDefaultItem(1, TRUE);
}

void CConsoleDlg::HideToTray() {
  RECT tray{}, window{};
  if (showCount_ > 0 && GetTrayIconAreaRect(&tray)) {
    GetWindowRect(&window);
    DrawAnimatedRects(m_hWnd, IDANI_CAPTION, &window, &tray);
  }
  ShowWindow(SW_HIDE);
  tray_.SetMenuDefaultItem(0, TRUE);
}

void CConsoleDlg::HideWithNotice() {
  HideToTray();
  tray_.Animate(200, 15);
  ShowCornerNotice();
}

// ---- the list ----

int CConsoleDlg::Selected() const { return list_.m_hWnd ? list_.GetNextItem(-1, LVNI_SELECTED) : -1; }

void CConsoleDlg::RefreshList(BOOL reload) {
  if (reload && service_) {
    DiskEntryList fresh;
    if (CallOffUiThread(this, [&] { return service_->GetDisksList(&fresh); })) {
      boxes_.RemoveAll();
      for (const DISK_ENTRY& e : fresh.Items()) boxes_.Add(e);
    }
  }
  const int selected = Selected();
  list_.DeleteAllItems();
  for (int i = 0; i < boxes_.GetCount(); ++i) {
    DISK_ENTRY* e = boxes_.GetAt(i);
    e->szImagePath[sizeof e->szImagePath - 1] = 0;
    const std::string name = Name(*e);
    list_.InsertItem(i, name.c_str(), 0);
    list_.SetItemText(i, 1, name.c_str());
    list_.SetItemText(i, 2, BoxSizeText(e->nSize));
    list_.SetItemText(i, 3, LoadText(e->bMounted == 1 ? IDS_MOUNTED : IDS_NOT_MOUNTED));
    list_.SetItemText(i, 4, LocationText(*e));
  }
  if (selected >= 0 && selected < boxes_.GetCount())
    list_.SetItemState(selected, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  RefreshDetails();
}

void CConsoleDlg::RefreshDetails() {
  const int sel = Selected();
  CWnd* labels[5] = {GetDlgItem(IDC_DETAIL_NAME), GetDlgItem(IDC_DETAIL_SIZE), GetDlgItem(IDC_DETAIL_LETTER),
                     GetDlgItem(IDC_DETAIL_LOCATION), GetDlgItem(IDC_DETAIL_STATE)};
  auto set = [&](int i, const CString& text) {
    for (int b = 0; b < 16; ++b)
      if (labels[i] && buttons_[b].m_hWnd == labels[i]->m_hWnd) buttons_[b].SetText(text);
  };
  if (sel < 0 || sel >= boxes_.GetCount()) {
    for (int i = 0; i < 5; ++i) set(i, "");
  } else {
    const DISK_ENTRY& e = *boxes_.GetAt(sel);
    set(0, Name(e).c_str());
    set(1, BoxSizeText(e.nSize));
    CString letter("...");
    if (e.bMounted == 1 && e.nDrive >= 'A' && e.nDrive <= 'Z') letter.Format("%c", e.nDrive);
    set(2, letter);
    if (e.szImagePath[0]) set(3, LocationText(e));
    set(4, LoadText(e.bMounted == 1 ? IDS_MOUNTED : IDS_NOT_MOUNTED));
  }
  for (int i = 0; i < list_.GetItemCount(); ++i) {
    LVITEM it{};
    it.mask = LVIF_IMAGE;
    it.iItem = i;
    list_.GetItem(&it);
    const int want = i == sel ? 1 : 0;
    if (it.iImage != want) {
      it.iImage = want;
      list_.SetItem(&it);
    }
  }
}

void CConsoleDlg::UpdateCommands() {
  if (!service_ || !m_hWnd) return;
  const BOOL logged = service_->IsLoggedOn();
  const bool selected = Selected() >= 0;
  const BOOL tool = BackupToolExists();
  auto enable = [&](int id, bool on) {
    if (CWnd* c = GetDlgItem(id); c && (c->IsWindowEnabled() != 0) != on) c->EnableWindow(on);
  };
  enable(IDOK, logged);
  enable(IDC_SETTINGS_BUTTON, logged);
  enable(IDC_DELETE_BUTTON, logged && selected);
  enable(IDC_PROPERTIES_BUTTON, logged && selected);
  enable(IDC_BACKUP_BUTTON, tool && selected && logged);
}

BOOL CConsoleDlg::BackupToolExists() {
  return GetFileAttributesA(GetProgramDirectory() + "VanduBackup.exe") != INVALID_FILE_ATTRIBUTES;
}

void CConsoleDlg::StartBackupTool(BOOL backup) {
  const int sel = Selected();
  if (sel < 0 || sel >= boxes_.GetCount()) return;
  const DISK_ENTRY& e = *boxes_.GetAt(sel);
  if (e.bMounted != 1) return;
  CString line;
  line.Format("\"%sVanduBackup.exe\" %s %c", static_cast<LPCSTR>(GetProgramDirectory()), backup ? "-B" : "-R",
              e.nDrive);
  if (backup) line += CString(" \"") + Name(e).c_str() + "\" ";
  WinExec(line, SW_SHOWNORMAL);
}

void CConsoleDlg::OnListClick(NMHDR*, LRESULT* result) {
  GetDlgItem(IDC_DELETE_BUTTON)->EnableWindow(Selected() >= 0);
  *result = 0;
}

void CConsoleDlg::OnListDoubleClick(NMHDR*, LRESULT* result) {
  *result = 0;
  const int sel = Selected();
  if (sel < 0 || sel >= boxes_.GetCount()) return;
  const DISK_ENTRY& e = *boxes_.GetAt(sel);
  if (e.bMounted == 1 && e.nDrive >= 'A' && e.nDrive <= 'Z') {
    HCURSOR old = ::SetCursor(LoadCursorA(nullptr, IDC_WAIT));
    char root[] = "?:\\";
    root[0] = e.nDrive;
    ShellExecuteA(m_hWnd, "open", root, nullptr, nullptr, SW_SHOWNORMAL);
    ::SetCursor(old);
  } else {
    ShowStringMessage(this, IDS_CANNOT_OPEN, IDS_WARNING, MB_OK);
  }
}

void CConsoleDlg::OnListRightClick(NMHDR*, LRESULT* result) {
  *result = 0;
  if (Selected() < 0 || !BackupToolExists()) return;
  CMenu menu;
  if (!menu.LoadMenu(IDR_LIST_MENU)) return;
  SetMenuPictures(menu.GetSubMenu(0), {{IDC_PROPERTIES_BUTTON, IDB_MENU_PROPERTIES},
                                       {ID_LIST_BACKUP, IDB_MENU_BACKUP},
                                       {ID_LIST_RESTORE, IDB_MENU_RESTORE},
                                       {IDC_DELETE_BUTTON, IDB_MENU_DELETE}});
  POINT p;
  GetCursorPos(&p);
  menu.GetSubMenu(0)->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, p.x, p.y, this);
}

void CConsoleDlg::OnListChanged(NMHDR*, LRESULT* result) {
  RefreshDetails();
  *result = 0;
}

// Where `box`, listed at `was` when a dialog opened, stands in the service's
// list now: notifications handled while the dialog ran (a storage drive
// leaving, another client's deletion) may have moved it, and the service
// takes boxes by position. The window's list follows a moved list. -1 when
// the box is no longer listed or the list cannot be read.
int CConsoleDlg::CurrentIndexOf(const DISK_ENTRY& box, int was) {
  DiskEntryList fresh;
  if (!service_ || !CallOffUiThread(this, [&] { return service_->GetDisksList(&fresh); })) return -1;
  const std::string path(box.szImagePath, strnlen(box.szImagePath, sizeof box.szImagePath));
  int at = -1;
  for (int i = 0; i < fresh.GetCount() && at < 0; ++i) {
    const DISK_ENTRY* e = fresh.GetAt(i);
    if (lstrcmpiA(std::string(e->szImagePath, strnlen(e->szImagePath, sizeof e->szImagePath)).c_str(), path.c_str()) ==
        0)
      at = i;
  }
  if (at != was) {
    boxes_.RemoveAll();
    for (const DISK_ENTRY& e : fresh.Items()) boxes_.Add(e);
    RefreshList(FALSE);
    for (int i = 0; i < list_.GetItemCount(); ++i) list_.SetItemState(i, 0, LVIS_SELECTED | LVIS_FOCUSED);
    if (at >= 0) list_.SetItemState(at, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    RefreshDetails();
  }
  return at;
}

BOOL CConsoleDlg::RenameBox(int index, const CString& name) {
  if (name.IsEmpty() || !IsAllowedNameText(name) || name.GetLength() > 11) return FALSE;
  if (index < 0 || index >= boxes_.GetCount()) return FALSE;
  if (!CallOffUiThread(this, [&] { return service_->SetVDiskVolumeLabel(static_cast<DWORD>(index), name); }))
    return FALSE;
  DISK_ENTRY* e = boxes_.GetAt(index);
  std::strncpy(e->szName, name, 24);
  e->szName[23] = 0;
  if (e->bMounted == 1 && e->nDrive >= 'A' && e->nDrive <= 'Z') {
    char root[] = "?:\\";
    root[0] = e->nDrive;
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHA, root, nullptr);
  }
  return TRUE;
}

// A name takes at most eleven bytes, as in the other name edits.
void CConsoleDlg::OnBeginLabelEdit(NMHDR*, LRESULT* result) {
  if (CEdit* edit = list_.GetEditControl()) edit->SetLimitText(11);
  *result = 0;
}

void CConsoleDlg::OnEndLabelEdit(NMHDR* hdr, LRESULT* result) {
  auto* info = reinterpret_cast<NMLVDISPINFO*>(hdr);
  *result = info->item.pszText && RenameBox(info->item.iItem, info->item.pszText) ? TRUE : FALSE;
  if (*result) RefreshDetails();
}

HBRUSH CConsoleDlg::OnCtlColor(CDC* dc, CWnd* wnd, UINT kind) {
  HBRUSH brush = CBitmapDialog::OnCtlColor(dc, wnd, kind);
  if (kind == CTLCOLOR_STATIC) dc->SetTextColor(RGB(255, 255, 255));  // captions over the dark face
  return brush;
}

// ---- commands ----

void CConsoleDlg::OnOK() {}

void CConsoleDlg::OnAddBox() {
  if (!service_->HaveActiveKey()) {
    ShowStringMessage(this, IDS_NO_KEY, IDS_WARNING, MB_ICONHAND);
    return;
  }
  modal_ = TRUE;
  CCreateBoxDlg create(service_, &boxes_, this);
  if (create.DoModal() == IDOK) {
    CCreateProgressDlg progress(service_, &boxes_, this);
    progress.m_fixedFlag = create.m_fixedFlag;
    progress.m_fixedLetter = create.m_fixedLetter;
    progress.Run(create.m_hostDrive, create.m_name, static_cast<DWORD>(create.m_capacity * 1024));
  }
  modal_ = FALSE;
  RefreshList(TRUE);
}

void CConsoleDlg::OnSetPassword() {
  if (!service_->IsLoggedOn()) return;
  modal_ = TRUE;
  CPasswordSetDlg dialog(service_, this);
  dialog.DoModal();
  modal_ = FALSE;
}

void CConsoleDlg::OnUnmountAll() {
  CallOffUiThread(this, [&] { return service_->UnMountAll(); });
  RefreshList(TRUE);
}

void CConsoleDlg::OnMountAll() {
  if (service_) MountAllAfterLogon();
}

void CConsoleDlg::OnAutorun() {
  bool anyMounted = false;
  for (const DISK_ENTRY& e : boxes_.Items()) anyMounted = anyMounted || e.bMounted == 1;
  if (!anyMounted)
    ShowStringMessage(this, IDS_CREATE_BOX_FIRST, IDS_WARNING, MB_ICONEXCLAMATION);
  else
    ShowAutorunManager();
}

void CConsoleDlg::OnCloseButton() {
  BOOL exit = FALSE;
  if (!ReadCloseChoice(&exit)) {
    CClosePromptDlg prompt(registry_, this);
    if (prompt.DoModal() != IDOK) return;
    exit = prompt.m_result == 1;
  }
  if (exit)
    EjectCurrentKey();
  else
    HideWithNotice();
}

void CConsoleDlg::OnSettings() {
  if (!service_ || !service_->HaveActiveKey()) return;
  modal_ = TRUE;
  CSettingsDlg settings(service_, this);
  settings.General().m_hide = [this] { HideToTray(); };
  settings.DoModal();
  modal_ = FALSE;
}

void CConsoleDlg::OnProperties() {
  const int sel = Selected();
  if (sel < 0 || sel >= boxes_.GetCount()) return;
  const DISK_ENTRY box = *boxes_.GetAt(sel);
  CBoxPropertiesDlg properties(service_, this);
  properties.m_box = box;
  modal_ = TRUE;
  const INT_PTR r = properties.DoModal();
  modal_ = FALSE;
  if (r != IDOK) return;
  const int at = CurrentIndexOf(box, sel);
  if (at < 0) return;
  const bool hadFixed = box.nFixedDrive >= 'A' && box.nFixedDrive <= 'Z';
  const char letter = properties.m_letterText.IsEmpty() ? 0 : properties.m_letterText[0];
  bool changed = false;
  if (!properties.m_fixed && hadFixed &&
      CallOffUiThread(this, [&] { return service_->SetVDiskMountDrive(static_cast<DWORD>(at), 0); })) {
    boxes_.GetAt(at)->nFixedDrive = 0;
    changed = true;
  }
  if (properties.m_fixed && (letter != box.nFixedDrive || !hadFixed) &&
      CallOffUiThread(this, [&] { return service_->SetVDiskMountDrive(static_cast<DWORD>(at), letter); })) {
    boxes_.GetAt(at)->nDrive = letter;
    boxes_.GetAt(at)->nFixedDrive = letter;
    changed = true;
  }
  const std::string name(box.szName, strnlen(box.szName, sizeof box.szName));
  if (lstrcmpiA(properties.m_name, name.c_str()) != 0 && RenameBox(at, properties.m_name)) changed = true;
  if (changed) RefreshList(TRUE);
}

void CConsoleDlg::OnAbout() {
  modal_ = TRUE;
  CAboutDlg about(service_, this);
  about.DoModal();
  modal_ = FALSE;
}

void CConsoleDlg::OnAboutMenu() {
  if (!modal_) OnAbout();
}

void CConsoleDlg::OnHelp() { ShowConsoleHelp(m_hWnd); }

void CConsoleDlg::BackupIdentityInfo() {
  modal_ = TRUE;
  ::BackupIdentityInfo(service_, this, [this] { HideToTray(); });
  modal_ = FALSE;
}

void CConsoleDlg::OnDestroy() {
  if (registry_ && m_hWnd) registry_->UnregisterWindow(m_hWnd);
  tray_.RemoveIcon();
  CBitmapDialog::OnDestroy();
}
