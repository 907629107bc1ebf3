// The file dialog that closes when the key leaves, and the key identity backup saved through it.
#include "VanduFileDialog.h"

#include <cstring>

#include "ConsoleControls.h"
#include "ConsoleFiles.h"
#include "ConsoleShared.h"
#include "NoticeDialogs.h"
#include "nimbra.h"

CVanduFileDialog::CVanduFileDialog(IRemoteService* service, BOOL open, LPCSTR defaultExt, LPCSTR fileName, DWORD flags,
                                   LPCSTR filter, CWnd* parent)
    : CFileDialog(open, defaultExt, fileName, flags, filter, parent),
      registry_(service ? service->GetRegistry() : nullptr) {}

void CVanduFileDialog::OnInitDone() {
  if (registry_) registry_->RegisterWindow(m_hWnd);
}

LRESULT CVanduFileDialog::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NOTIFY_KEY_LEFT) {
    if (CWnd* frame = GetParent()) ::SendMessageA(frame->m_hWnd, WM_CLOSE, 0, 0);
    return 0;
  }
  if (msg == WM_DESTROY && registry_) registry_->UnregisterWindow(m_hWnd);
  return CFileDialog::WindowProc(msg, wParam, lParam);
}

void BackupIdentityInfo(IRemoteService* service, CWnd* parent, const std::function<void()>& hide) {
  char documents[MAX_PATH] = {};
  SHGetSpecialFolderPathA(nullptr, documents, CSIDL_PERSONAL, FALSE);
  size_t n = std::strlen(documents);
  if (EndsWithBackslash(documents)) documents[n - 1] = 0;
  const CString initial = CString(documents) + "\\" + LoadText(IDS_BACKUP_FILE_NAME);
  if (!service || !service->IsLoggedOn()) return;
  CVanduFileDialog save(service, FALSE, "key", initial, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                        "Usb Key Files (*.key)|*.key||", parent);
  const CString title = LoadText(IDS_BACKUP_TITLE);
  save.m_ofn.lpstrTitle = title;
  save.m_ofn.lpstrInitialDir = documents;
  if (save.DoModal() != IDOK) return;
  if (!service->HaveActiveKey()) {
    if (hide) hide();
    return;
  }
  for (;;) {
    DWORD major = 0, minor = 0;
    if (!service->GetVersion(&major, &minor)) return;
    char phrase[64] = {};
    if (major < 2) {
      std::strncpy(phrase, DefaultBackupPassPhrase().c_str(), sizeof phrase - 1);
    } else {
      CIdentityBackupDlg ask(service, parent);
      if (ask.DoModal() != IDOK) return;
      std::memcpy(phrase, ask.m_output, sizeof phrase);
      SecureWipe(ask.m_output, sizeof ask.m_output);
    }
    BYTE record[280] = {};
    DWORD length = 0;
    const BOOL ok = service->Backup(phrase, record, sizeof record, &length);
    SecureWipe(phrase, sizeof phrase);
    if (ok) {
      const BOOL written =
          WriteIdentityBackup(save.GetPathName(), record, length < sizeof record ? length : sizeof record);
      SecureWipe(record, sizeof record);
      // Where the backup went is said, and so is a backup that is not on
      // the disk.
      const CString text = save.GetPathName() + "\n" + LoadText(written ? IDS_BACKUP_WRITTEN : IDS_BACKUP_NOT_WRITTEN);
      ShowKeyAwareMessageBox(service->GetRegistry(), parent ? parent->m_hWnd : nullptr, text,
                             LoadText(written ? IDS_BACKUP_TITLE : IDS_WARNING),
                             MB_OK | (written ? MB_ICONINFORMATION : MB_ICONHAND));
      return;
    }
    if (ShowStringMessage(parent, IDS_BACKUP_FAILED, IDS_BACKUP_FAILED_TITLE, MB_RETRYCANCEL | MB_ICONHAND) != IDRETRY)
      return;
  }
}
