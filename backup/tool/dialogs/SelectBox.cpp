// The dialog that picks an open safe box (its label and drive letter) as a backup's source.
#include "SelectBox.h"

#include "BackupDialogs.h"
#include "VanduBackup.h"

BEGIN_MESSAGE_MAP(CSelectBoxDlg, CDialog)
  ON_NOTIFY(NM_CLICK, IDC_BOX_LIST, OnItemClick)
END_MESSAGE_MAP()

CSelectBoxDlg::CSelectBoxDlg(CWnd* parent) : CDialog(IDD_SELECT_BOX, parent) {}

BOOL CSelectBoxDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  prompt = ToolString(IDS_SELECT_BOX_PROMPT);
  list_.SubclassDlgItem(IDC_BOX_LIST, this);
  images_.Create(16, 16, ILC_COLOR24 | ILC_MASK, 1, 1);
  images_.Add(LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDI_BOX_SMALL)));
  list_.SetImageList(&images_, LVSIL_SMALL);
  GetDlgItem(IDOK)->EnableWindow(FALSE);
  int added = 0;
  for (int d = 0; d < 26; ++d) {
    if (!isSafeBox(d)) continue;
    const std::string drive = std::string(1, static_cast<char>('A' + d)) + ":";
    char label[MAX_PATH + 1] = {};
    std::string text = drive;
    // A label that can be read names the box; the drive letter follows it.
    if (GetVolumeInformationA((drive + "\\").c_str(), label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0) &&
        label[0])
      text = std::string(label) + " (" + drive + ")";
    list_.InsertItem(added++, text.c_str(), 0);
  }
  if (!added) prompt = ToolString(IDS_NO_BOX);
  SetItemText(this, IDC_SELECT_BOX_PROMPT, prompt);
  return TRUE;
}

void CSelectBoxDlg::OnItemClick(NMHDR*, LRESULT* result) {
  *result = 0;
  const int item = list_.GetNextItem(-1, LVNI_SELECTED);
  if (item < 0) return;
  const std::u16string text = FromAnsi(list_.GetItemText(item, 0).Std());
  // "E:" alone, or the two letters before the closing parenthesis.
  selectedDrive = text.size() <= 2 ? text : text.substr(text.size() - 3, 2);
  GetDlgItem(IDOK)->EnableWindow(TRUE);
}
