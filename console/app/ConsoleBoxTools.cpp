// The main window's box tools: deleting a box after its warnings, the
// autorun manager and the programs a box starts, the corner notifier.
#include <cstring>

#include "AutoRunDialogs.h"
#include "ConsoleDlg.h"
#include "CornerNotifier.h"
#include "DeleteWarning.h"
#include "RemoteServiceStub.h"
#include "ServiceCall.h"
#include "nimbra.h"

void CConsoleDlg::OnDeleteBox() {
  const int sel = Selected();
  if (sel < 0 || sel >= boxes_.GetCount()) return;
  if (CWnd* b = GetDlgItem(IDC_DELETE_BUTTON)) b->EnableWindow(TRUE);
  const DISK_ENTRY box = *boxes_.GetAt(sel);
  modal_ = TRUE;
  auto ask = [this](int mode, char letter) {
    CDeleteWarningDlg warning(registry_, this);
    warning.m_mode = mode;
    warning.m_letter = letter;
    return warning.DoModal() == IDOK;
  };
  bool go = ask(1, box.nDrive);
  if (go && !IsBoxEmpty(box.nDrive)) go = ask(2, box.nDrive) && ask(3, box.nDrive);
  modal_ = FALSE;
  if (!go) return;
  // The service deletes by position: the box's position now, not the one it
  // had when the warnings opened.
  const int at = CurrentIndexOf(box, sel);
  if (at < 0) return;
  HCURSOR old = ::SetCursor(LoadCursorA(nullptr, IDC_APPSTARTING));
  if (CallOffUiThread(this, [&] { return service_->DeleteDisk(static_cast<DWORD>(at)); })) {
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(box.nDrive)));
    if (box.bMounted == 1 && up >= 'A' && up <= 'Z') {
      BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, up - 'A', 0);
    } else {
      boxes_.RemoveAt(at);
      RefreshList(TRUE);
    }
  }
  ::SetCursor(old);
}

void CConsoleDlg::ShowAutorunManager() {
  modal_ = TRUE;
  CAutoRunManagerDlg manager(service_, &boxes_, this);
  manager.DoModal();
  modal_ = FALSE;
}

void CConsoleDlg::ShowCornerNotice() {
  CCornerNotifier* n = CreateCornerNotifier();
  if (!n) n = CurrentCornerNotifier();
  if (n) n->Show("", 500, 10000, 500);
}
