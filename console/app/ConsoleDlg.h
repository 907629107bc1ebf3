// The console's main window: the key's safe boxes, the tray icon, the
// service's notifications, the logon when a key arrives.
#pragma once
#include <atomic>
#include <thread>

#include "BitmapDialog.h"
#include "ConsoleControls.h"
#include "ConsoleDialogs.h"
#include "ConsoleShared.h"
#include "RemoteService.h"
#include "ServiceControl.h"
#include "afxtray.h"

// Declares the console's main dialog, the window message numbers it works with and the record it
// lends to a background connector thread. The dialog keeps the connection, the service pointers,
// the box list and the tray icon as members for its handlers and logon steps to share. Menu and
// button commands enter through void handlers, several of which only forward to a public step such
// as EjectCurrentKey or HideWithNotice. News from the service, the devices and the tray comes in
// through handlers that return an LRESULT.
enum ConsoleMessage : UINT {
  // WM_USER is 1024, so these numbers fall in the range a window may define for its own use; two
  // messages for one window must not share a number.
  WM_SHOW_CONSOLE = 1130,
  WM_TRAY_NOTIFY = 1137,
  WM_SERVICE_CONNECTED = 1148,
  WM_TRAY_MENU_UPDATE = 1152,
};

// What the background connector thread works with.
struct ServiceConnector {
  HWND window = nullptr;
  // Atomic, so one thread can set it while another polls it without a lock.
  std::atomic<bool> stop{false};
  HANDLE done = nullptr;  // manual reset, signalled while no thread runs
  UINT message = WM_SERVICE_CONNECTED;
  IServiceConnection* connection = nullptr;
};

class CConsoleDlg : public CBitmapDialog {
 public:
  // `backgroundConnect`: "-b"; `logonMode`: "VanduLogon" existed at start.
  CConsoleDlg(BOOL backgroundConnect, BOOL logonMode);
  ~CConsoleDlg() override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  // Replaces the dialog default, which would end the dialog, so Escape does not close the window.
  void OnCancel() override {}
  BOOL PreTranslateMessage(MSG* msg) override;

  // Null until a connection has filled service_, so callers have to test it.
  IRemoteService* Service() const { return service_; }
  // A live reference, not a copy: the records sit in a vector, so a pointer from GetAt is lost
  // when an Add makes the vector grow or when RemoveAll runs.
  DiskEntryList& Boxes() { return boxes_; }
  CSystemTray& Tray() { return tray_; }
  BOOL ConnectToServiceNow();

  // Steps of the logon flow.
  void OnNotifyKeyArrived();
  BOOL LogonWithKey();
  int TryPassword(char* buffer, int budget, BOOL silent, BOOL testOnly);
  BOOL KeyUnusable();
  void RegisterKeyIdentity();
  BOOL MountAllAfterLogon();
  void AskMountWithAutoLetter(DWORD index, const char* name, char letter);
  void EjectCurrentKey();
  void BackupIdentityInfo();

  void RefreshList(BOOL reload);
  void ShowWithAnimation(BOOL topmost);
  void HideToTray();
  void HideWithNotice();

 protected:
  afx_msg LRESULT OnSysCommand(WPARAM id, LPARAM lParam);
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg LRESULT OnNcHitTest(CPoint p);
  afx_msg LRESULT OnDeviceChange(WPARAM event, LPARAM data);
  afx_msg LRESULT OnQueryEndSession(WPARAM, LPARAM);
  afx_msg LRESULT OnDiskMounted(WPARAM letter, LPARAM announce);
  afx_msg LRESULT OnMountedAll(WPARAM buffer, LPARAM length);
  afx_msg LRESULT OnUnmountedAll(WPARAM, LPARAM);
  afx_msg LRESULT OnDiskUnmounted(WPARAM letter, LPARAM);
  afx_msg LRESULT OnServiceLost(WPARAM, LPARAM);
  afx_msg LRESULT OnShowOrMountFailed(WPARAM record, LPARAM);
  afx_msg LRESULT OnPreKeyArrived(WPARAM, LPARAM) { return 0; }
  afx_msg LRESULT OnKeyLeft(WPARAM, LPARAM);
  afx_msg LRESULT OnKeyArrivedMessage(WPARAM, LPARAM);
  afx_msg LRESULT OnTrayNotify(WPARAM, LPARAM);
  afx_msg LRESULT OnServiceConnected(WPARAM, LPARAM);
  afx_msg LRESULT OnTrayMenuUpdate(WPARAM, LPARAM);
  afx_msg void OnAddBox();
  afx_msg void OnSetPassword();
  afx_msg void OnBackupIdentity() { BackupIdentityInfo(); }
  afx_msg void OnOpenWindow() { ShowWithAnimation(FALSE); }
  afx_msg void OnEject() { EjectCurrentKey(); }
  // Backup and restore share one starter; the flag is its `backup` parameter, TRUE here and FALSE
  // for the restore command.
  afx_msg void OnBackupBox() { StartBackupTool(TRUE); }
  afx_msg void OnRestoreBox() { StartBackupTool(FALSE); }
  afx_msg void OnUnmountAll();
  afx_msg void OnMountAll();
  afx_msg void OnHide() { HideWithNotice(); }
  afx_msg void OnAutorun();
  afx_msg void OnDeleteBox();  // ConsoleBoxTools.cpp
  void ShowAutorunManager();   // ConsoleBoxTools.cpp
  void ShowCornerNotice();     // ConsoleBoxTools.cpp
  afx_msg void OnCloseButton();
  // The settings, properties, About and help commands.
  afx_msg void OnSettings();
  afx_msg void OnProperties();
  afx_msg void OnAbout();
  afx_msg void OnAboutMenu();
  afx_msg void OnHelp();
  afx_msg void OnListClick(NMHDR*, LRESULT* result);
  afx_msg void OnListDoubleClick(NMHDR*, LRESULT* result);
  afx_msg void OnListRightClick(NMHDR*, LRESULT* result);
  afx_msg void OnListChanged(NMHDR*, LRESULT* result);
  afx_msg void OnBeginLabelEdit(NMHDR*, LRESULT* result);
  afx_msg void OnEndLabelEdit(NMHDR* hdr, LRESULT* result);
  afx_msg void OnDestroy();
  afx_msg HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT kind);
  DECLARE_MESSAGE_MAP()

 private:
  int Selected() const;
  void RefreshDetails();
  void UpdateCommands();
  BOOL BackupToolExists();
  void StartBackupTool(BOOL backup);
  BOOL RenameBox(int index, const CString& name);
  int CurrentIndexOf(const DISK_ENTRY& box, int was);
  void StartConnector();
  void FirstConnection();
  // Static because a thread's start routine has no `this`; the object to work on comes in through
  // the LPVOID.
  static DWORD WINAPI ShowWindowThreadProc(LPVOID window);
  static DWORD WINAPI ServiceConnectThreadProc(LPVOID connector);

  IServiceConnection* connection_ = nullptr;
  IRemoteService* service_ = nullptr;
  IRemoteServiceStub* registry_ = nullptr;
  DiskEntryList boxes_;
  CBoxListCtrl list_;
  CImageList images_, rows_;
  CSkinButton buttons_[16];
  CSystemTray tray_;
  CServiceControl control_;
  // Held by value, so a thread working on it has to end before the dialog is destroyed; `done`
  // tells when it has.
  ServiceConnector connector_;
  HICON icon_ = nullptr, trayIcon_ = nullptr, trayIcon2_ = nullptr;
  BOOL background_ = FALSE, logonMode_ = FALSE;
  BOOL reentry_ = FALSE, modal_ = FALSE;
  // The last logon was refused: the tray icon stays after the key is dropped.
  BOOL refused_ = FALSE;
  int showCount_ = 0;
  int hideFailures_ = 0;
  CKeyboardHostDlg keyboardHost_;
};
