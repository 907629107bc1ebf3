// The backup chooser, the restore preparation and the point manager with its deletion and extraction jobs.
#include "PointDialogs.h"

#include <shlobj.h>
#include <shell_fileinfo.h>
#include <win32/files.h>
#include <win32/sync.h>

#include <algorithm>

#include "BackupDialogs.h"
#include "VanduBackup.h"

namespace {

int Message(UINT id, UINT type) { return ToolMessage(id, type, IDS_PROMPT); }

bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The system's small icons copied into a list of the dialog's own, then the
// given icons; answers their indices. The system list itself stays as it is.
std::vector<int> MakeImages(CImageList* list, std::initializer_list<UINT> icons, int* folderIcon) {
  list->Create(16, 16, ILC_COLOR32 | ILC_MASK, 8, 4);
  SHFILEINFOA info{};
  CImageList* system = ImageListFromHandle(
      reinterpret_cast<HIMAGELIST>(SHGetFileInfoA("c:\\Dir", FILE_ATTRIBUTE_DIRECTORY, &info, sizeof info,
                                                  SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES)));
  if (system)
    for (int i = 0; i < system->GetImageCount(); ++i) list->Add(system->ExtractIcon(i));
  if (folderIcon) *folderIcon = system ? info.iIcon : -1;
  std::vector<int> out;
  for (UINT id : icons) out.push_back(list->Add(LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(id))));
  return out;
}

void Column(CListCtrl* list, int col, UINT textId, int width) {
  list->InsertColumn(col, ToAnsi(ToolString(textId)).c_str(), LVCFMT_LEFT, width);
}

int SelectedRow(const CListCtrl& list) { return list.GetNextItem(-1, LVNI_SELECTED); }

}  // namespace

std::u16string RestoreFolderName(const ProjectInfo& project, const std::u16string& time) {
  std::u16string t = time;
  std::replace(t.begin(), t.end(), u':', u'_');
  return project.name + u"_" + t;
}

BOOL RunRestoreBox(const ProjectInfo& project, DWORD index, const PointEntry& point, const std::u16string& destination,
                   const std::u16string& folder, BOOL replaceAgreed) {
  CRestoreBoxDlg restore;
  restore.replaceAgreed = replaceAgreed;
  restore.destination = destination;
  restore.project = project;
  restore.pointIndex = index;
  restore.pointTime = point.time;
  restore.pointNote = point.note;
  restore.folderName = folder;
  restore.startAtOnce = 1;
  restore.DoModal();
  return restore.succeeded;
}

// ---- backup chooser ----

BEGIN_MESSAGE_MAP(CBackupChooserDlg, CDialog)
  ON_NOTIFY(NM_CLICK, IDC_CHOOSER_LIST, OnListClick)
  ON_NOTIFY(LVN_ITEMCHANGED, IDC_CHOOSER_LIST, OnItemChanged)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CBackupChooserDlg::CBackupChooserDlg(CWnd* parent) : CDialog(IDD_BACKUP_CHOOSER, parent) {}

BOOL CBackupChooserDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  list_.SubclassDlgItem(IDC_CHOOSER_LIST, this);
  const std::vector<int> icons = MakeImages(&images_, {IDR_MAINFRAME, IDI_POINT_OK, IDI_POINT_BROKEN}, nullptr);
  list_.SetImageList(&images_, LVSIL_SMALL);
  const int count = static_cast<int>(entries.size());
  if (mode == MODE_PROJECT) {
    SetWindowText(ToAnsi(ToolString(IDS_CHOOSE_BACKUP)).c_str());
    Column(&list_, 0, IDS_FOUND_COLUMN, 300);
    list_.SetColumnWidth(0, LVSCW_AUTOSIZE_USEHEADER);
    for (int i = 0; i < count; ++i) list_.InsertItem(i, ToAnsi(entries[i].time).c_str(), icons[0]);
  } else {
    list_.SetExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_ONECLICKACTIVATE);
    SetWindowText(ToAnsi(ToolString(IDS_CHOOSE_POINT_TITLE)).c_str());
    Column(&list_, 0, IDS_POINT_COLUMN, 160);
    Column(&list_, 1, IDS_NOTE_COLUMN, 210);
    for (int row = 0; row < count; ++row) {
      const PointEntry& e = entries[count - 1 - row];
      list_.InsertItem(row, ToAnsi(e.time).c_str(), e.restorable ? icons[1] : icons[2]);
      list_.SetItemText(row, 1, ToAnsi(row == 0 ? ToolString(IDS_LAST_POINT) + e.note : e.note).c_str());
    }
    selectedRow = count ? static_cast<DWORD>(count - 1) - std::min<DWORD>(selectedRow, count - 1) : 0;
  }
  if (static_cast<int>(selectedRow) < count) {
    list_.SetItemState(static_cast<int>(selectedRow), LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    list_.SetFocus();
  }
  filled_ = true;
  return FALSE;
}

void CBackupChooserDlg::OnItemChanged(NMHDR* nm, LRESULT* result) {
  *result = 0;
  const auto* change = reinterpret_cast<const NMLISTVIEW*>(nm);
  if (filled_ && change->iItem >= 0 && (change->uNewState & LVIS_SELECTED) && !(change->uOldState & LVIS_SELECTED))
    selectedRow = static_cast<DWORD>(change->iItem);
}

void CBackupChooserDlg::OnListClick(NMHDR*, LRESULT* result) {
  const int row = SelectedRow(list_);
  if (row >= 0) selectedRow = static_cast<DWORD>(row);
  *result = 0;
}

void CBackupChooserDlg::OnDestroy() {
  list_.SetImageList(nullptr, LVSIL_SMALL);
  CDialog::OnDestroy();
}

// ---- restore preparation ----

BEGIN_MESSAGE_MAP(CRestorePrepDlg, CDialog)
  ON_BN_CLICKED(IDC_RADIO_LAST, OnRadioLast)
  ON_BN_CLICKED(IDC_RADIO_MANUAL, OnRadioManual)
  ON_BN_CLICKED(IDC_CHOOSE_POINT, OnChoose)
  ON_BN_CLICKED(IDC_BROWSE_LOCATION, OnBrowse)
END_MESSAGE_MAP()

CRestorePrepDlg::CRestorePrepDlg(CWnd* parent) : CDialog(IDD_RESTORE_PREP, parent) {}

BOOL CRestorePrepDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  static_cast<CButton*>(GetDlgItem(IDC_RADIO_LAST))->SetCheck(BST_CHECKED);
  GetDlgItem(IDC_CHOOSE_POINT)->EnableWindow(FALSE);
  GetDlgItem(IDC_CHOSEN_TIME)->EnableWindow(FALSE);
  static_cast<CEdit*>(GetDlgItem(IDC_BACKUP_NAME))->SetLimitText(56);
  DWORD error = 0;
  switch (LoadProjectPoints(&project, &points, &error)) {
    case LOAD_OK: break;
    case LOAD_OPEN_FAILED:
      Message(error == mrv::ARCHIVE_ERR_WRONG_KEY ? IDS_KEY_MISMATCH : IDS_OPEN_FAILED, MB_ICONEXCLAMATION);
      EndDialog(IDCANCEL);
      return TRUE;
    default:  // the readiness message was shown, or the list is unreadable
      EndDialog(IDCANCEL);
      return TRUE;
  }
  if (points.empty()) {
    Message(IDS_NOTHING_TO_RESTORE, MB_ICONEXCLAMATION);
    EndDialog(IDCANCEL);
    return TRUE;
  }
  lastIndex = manualIndex = selectedIndex = static_cast<DWORD>(points.size() - 1);
  lastTime = points[lastIndex].time;
  FillFolderName();
  ShowFields();
  return TRUE;
}

void CRestorePrepDlg::FillFolderName() {
  if (selectedIndex < points.size())
    SetItemText(this, IDC_BACKUP_NAME, RestoreFolderName(project, points[selectedIndex].time));
}

void CRestorePrepDlg::ShowFields() {
  SetItemText(this, IDC_LAST_TIME, lastTime);
  SetItemText(this, IDC_CHOSEN_TIME, chosenTime);
  SetItemText(this, IDC_PROJECT_PATH, location);
}

void CRestorePrepDlg::OnRadioLast() {
  GetDlgItem(IDC_CHOOSE_POINT)->EnableWindow(FALSE);
  GetDlgItem(IDC_CHOSEN_TIME)->EnableWindow(FALSE);
  GetDlgItem(IDC_LAST_TIME)->EnableWindow(TRUE);
  selectedIndex = lastIndex;
  FillFolderName();
}

void CRestorePrepDlg::OnRadioManual() {
  GetDlgItem(IDC_CHOOSE_POINT)->EnableWindow(TRUE);
  GetDlgItem(IDC_CHOSEN_TIME)->EnableWindow(TRUE);
  GetDlgItem(IDC_LAST_TIME)->EnableWindow(FALSE);
  selectedIndex = manualIndex;
  FillFolderName();
}

void CRestorePrepDlg::OnChoose() {
  CBackupChooserDlg chooser(this);
  chooser.mode = CBackupChooserDlg::MODE_POINT;
  chooser.entries = points;
  chooser.selectedRow = static_cast<DWORD>(points.size() - 1);
  if (chooser.DoModal() != IDOK || chooser.selectedRow >= points.size()) return;
  manualIndex = selectedIndex = static_cast<DWORD>(points.size() - 1) - chooser.selectedRow;
  chosenTime = points[selectedIndex].time;
  FillFolderName();
  ShowFields();
}

void CRestorePrepDlg::OnBrowse() {
  std::u16string folder;
  if (BrowseFolder(this, IDS_RESTORE_WHERE, &folder)) {
    location = folder;
    ShowFields();
  }
}

void CRestorePrepDlg::OnOK() {
  location = ItemText(this, IDC_PROJECT_PATH);
  const std::u16string folder = ItemText(this, IDC_BACKUP_NAME);
  const bool last = static_cast<CButton*>(GetDlgItem(IDC_RADIO_LAST))->GetCheck() == BST_CHECKED;
  if (!last && chosenTime.empty()) {
    Message(IDS_CHOOSE_POINT, MB_ICONEXCLAMATION);
    return;
  }
  if (location.empty()) {
    Message(IDS_RESTORE_WHERE, MB_ICONEXCLAMATION);
    return;
  }
  if (folder.empty()) {
    Message(IDS_NO_FOLDER_NAME, MB_ICONEXCLAMATION);
    return;
  }
  if (!IsPlainFolderName(folder)) {
    Message(IDS_BAD_FOLDER_NAME, MB_ICONEXCLAMATION);
    return;
  }
  std::u16string base = location;
  if (!base.empty() && base.back() == u'\\') base.pop_back();
  const std::u16string target = base + u"\\" + folder;
  if (Exists(target)) {
    const std::string text = ToAnsi(ToolString(IDS_SAME_NAME_EXISTS) + u"\n" + target);
    ::MessageBoxA(nullptr, text.c_str(), ToAnsi(ToolString(IDS_PROMPT)).c_str(), MB_ICONEXCLAMATION);
    return;
  }
  restoreDestination = base;
  restoreFolder = folder;
  EndDialog(IDOK);
}

INT_PTR CRestorePrepDlg::DoModal() {
  const INT_PTR r = CDialog::DoModal();
  if (r != IDOK || selectedIndex >= points.size()) return r;
  restoreSucceeded = RunRestoreBox(project, selectedIndex, points[selectedIndex], restoreDestination, restoreFolder);
  return r;
}

// ---- point manager: the jobs ----

namespace {

// The stamps of the job's points (UTF-16), in the job's order.
BOOL JobStamps(IBC* engine, const std::vector<DWORD>& indices, std::vector<std::u16string>* stamps) {
  IPointList* list = engine->GetPointList(nullptr);
  if (!list) return FALSE;
  BOOL ok = TRUE;
  for (DWORD i : indices) {
    if (i >= list->GetCount()) {
      ok = FALSE;
      break;
    }
    BackupPoint p{};
    list->GetAt(&p, i);
    stamps->push_back(FromAnsi(std::string(p.stamp, strnlen(p.stamp, sizeof p.stamp))));
  }
  engine->ReleasePointList(list);
  return ok;
}

BOOL DeleteWork(IBC* engine, BackupJob* job, DWORD* error) {
  std::vector<std::u16string> stamps;
  if (!JobStamps(engine, job->deletePoints, &stamps)) return FALSE;
  ULONGLONG sum = 0;
  for (const std::u16string& s : stamps) {
    ULONGLONG size = 0;
    if (!engine->GetDeleteSize(s.c_str(), &size)) return FALSE;
    sum += size;
  }
  if (!BeginJobWork(job, sum)) return FALSE;
  // Newest first.
  for (size_t i = stamps.size(); i-- > 0;)
    if (!engine->DeletePoint(stamps[i].c_str(), &job->stop, const_cast<ULONGLONG*>(&job->counter), error)) return FALSE;
  JobSucceeded(job);
  return TRUE;
}

BOOL ExtractWork(IBC* engine, BackupJob* job, DWORD* error) {
  std::vector<std::u16string> stamps;
  if (!JobStamps(engine, {job->pointIndex}, &stamps)) return FALSE;
  ULONGLONG size = 0;
  if (!engine->GetExtractSize(stamps[0].c_str(), job->namePrefix.c_str(), &size) || !BeginJobWork(job, size))
    return FALSE;
  if (!engine->ExtractFiles(stamps[0].c_str(), job->namePrefix.c_str(), job->destination.c_str(), &job->stop,
                            const_cast<ULONGLONG*>(&job->counter), error))
    return FALSE;
  JobSucceeded(job);
  return TRUE;
}

}  // namespace

DWORD DeletePointWorker(void* job) { return RunEngineWorker(static_cast<BackupJob*>(job), DeleteWork); }
DWORD ExtractPointFilesWorker(void* job) { return RunEngineWorker(static_cast<BackupJob*>(job), ExtractWork); }

// ---- point manager ----

namespace {
constexpr UINT kPointSettled = WM_APP + 1;

bool GainedOrLostSelection(const NMHDR* nm) {
  const auto* change = reinterpret_cast<const NMLISTVIEW*>(nm);
  return change->iItem >= 0 && ((change->uNewState ^ change->uOldState) & LVIS_SELECTED);
}
}  // namespace

BEGIN_MESSAGE_MAP(CPointManagerDlg, CSplitterDialog)
  ON_BN_CLICKED(IDC_DELETE_POINTS, OnDelete)
  ON_BN_CLICKED(IDC_EXTRACT, OnExtract)
  ON_BN_CLICKED(IDC_THRESHOLD_CHECK, OnThresholdCheck)
  ON_NOTIFY(NM_CLICK, IDC_POINT_LIST, OnPointClick)
  ON_NOTIFY(NM_CLICK, IDC_FILE_LIST, OnFileClick)
  ON_NOTIFY(NM_DBLCLK, IDC_FILE_LIST, OnFileDoubleClick)
  ON_NOTIFY(LVN_ITEMCHANGED, IDC_POINT_LIST, OnPointChanged)
  ON_NOTIFY(LVN_ITEMCHANGED, IDC_FILE_LIST, OnFileChanged)
  ON_MESSAGE(kPointSettled, OnPointSettled)
  ON_WM_SIZE()
  ON_WM_DESTROY()
  ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

CPointManagerDlg::CPointManagerDlg(CWnd* parent) : CSplitterDialog(IDD_POINT_MANAGER, parent) {}

BOOL CPointManagerDlg::OnInitDialog() {
  CSplitterDialog::OnInitDialog();
  points_.SubclassDlgItem(IDC_POINT_LIST, this);
  files_.SubclassDlgItem(IDC_FILE_LIST, this);
  auto* left = new SplitterPane{&points_, 50, 100, 0, 50, FALSE};
  auto* right = new SplitterPane{&files_, 50, 100, 0, 50, FALSE};
  SetupSplitter(left, right, 46, 40);
  const std::vector<int> icons = MakeImages(&images_, {IDI_POINT_BROKEN, IDI_POINT_OK}, &folderIcon_);
  brokenIcon_ = icons[0];
  okIcon_ = icons[1];
  points_.SetImageList(&images_, LVSIL_SMALL);
  files_.SetImageList(&images_, LVSIL_SMALL);
  points_.SetExtendedStyle(LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT | LVS_EX_ONECLICKACTIVATE);
  files_.SetExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_ONECLICKACTIVATE);
  Column(&points_, 0, IDS_COLUMN_NUMBER, 55);
  Column(&points_, 1, IDS_COLUMN_TIME, 130);
  Column(&points_, 2, IDS_NOTE_COLUMN, 200);
  Column(&files_, 0, IDS_COLUMN_NAME, 130);
  Column(&files_, 1, IDS_COLUMN_SIZE, 100);
  Column(&files_, 2, IDS_COLUMN_TYPE, 120);
  static_cast<CEdit*>(GetDlgItem(IDC_THRESHOLD))->SetLimitText(2);
  int value = 0;
  if (ReadThresholdFile(project.path, &value)) {
    static_cast<CButton*>(GetDlgItem(IDC_THRESHOLD_CHECK))->SetCheck(BST_CHECKED);
    if (value < 0 || value >= 100) {
      value = 10;
      WriteThresholdFile(project.path, value);
    }
    threshold = value;
    EnableThreshold(TRUE);
  } else {
    threshold = 1;
    EnableThreshold(FALSE);
  }
  SetItemText(this, IDC_THRESHOLD, FromAnsi(std::to_string(threshold)));
  if (LoadPoints()) FillPoints();
  if (points.empty()) GetDlgItem(IDC_DELETE_POINTS)->EnableWindow(FALSE);
  PlaceExit();
  return TRUE;
}

BOOL CPointManagerDlg::LoadPoints() {
  DWORD error = 0;
  std::vector<PointEntry> loaded;
  switch (LoadProjectPoints(&project, &loaded, &error)) {
    case LOAD_OK: points = loaded; return TRUE;
    case LOAD_NO_SERVICE: EndDialog(IDCANCEL); return FALSE;
    default: return FALSE;  // the list stays as it was
  }
}

void CPointManagerDlg::FillPoints() {
  points_.DeleteAllItems();
  const int count = static_cast<int>(points.size());
  for (int i = 0; i < count; ++i) {
    points_.InsertItem(i, std::to_string(i + 1).c_str(), points[i].restorable ? okIcon_ : brokenIcon_);
    points_.SetItemText(i, 1, ToAnsi(points[i].time).c_str());
    points_.SetItemText(i, 2, ToAnsi(points[i].note).c_str());
  }
  if (count) {
    points_.SetItemText(count - 1, 2, ToAnsi(ToolString(IDS_LAST_POINT) + points[count - 1].note).c_str());
    // A sole point is the first and the last one.
    const std::u16string first = ToolString(IDS_FIRST_POINT) + (count == 1 ? ToolString(IDS_LAST_POINT) : u"");
    points_.SetItemText(0, 2, ToAnsi(first + points[0].note).c_str());
  }
  GetDlgItem(IDC_DELETE_POINTS)->EnableWindow(count > 0);
}

void CPointManagerDlg::OnPointClick(NMHDR*, LRESULT* result) {
  *result = 0;
  SelectPoint(SelectedRow(points_));
}

// A click selects and then reports the click, which shows the point; a key
// only selects: the point is shown once the selection has settled, unless
// the click already showed it.
void CPointManagerDlg::OnPointChanged(NMHDR* nm, LRESULT* result) {
  *result = 0;
  if (GainedOrLostSelection(nm)) PostMessage(kPointSettled);
}

LRESULT CPointManagerDlg::OnPointSettled(WPARAM, LPARAM) {
  const int row = SelectedRow(points_);
  if (row >= 0 && row != shownPoint_) SelectPoint(row);
  return 0;
}

void CPointManagerDlg::SelectPoint(int row) {
  if (row < 0) {
    fileSelected = FALSE;
    files_.DeleteAllItems();
    shownPoint_ = -1;
    return;
  }
  shownPoint_ = row;
  selectedPoint = static_cast<DWORD>(row);
  currentFolder.clear();
  fileSelected = FALSE;
  DWORD error = 0;
  std::vector<FileEntry> loaded;
  const LoadResult loadedFiles = LoadPointFiles(project, selectedPoint, &loaded, &error);
  if (loadedFiles != LOAD_OK) {
    // The list never shows another point's files under this one.
    files.clear();
    folderItems.clear();
    files_.DeleteAllItems();
  }
  switch (loadedFiles) {
    case LOAD_OK: files = loaded; break;
    case LOAD_NO_SERVICE: EndDialog(IDCANCEL); return;
    case LOAD_OPEN_FAILED: Message(IDS_OPEN_FAILED, MB_ICONEXCLAMATION); return;
    case LOAD_LIST_FAILED: Message(IDS_OPERATION_FAILED, MB_ICONEXCLAMATION); return;
  }
  ShowFolder();
}

void CPointManagerDlg::ShowFolder() {
  SHFILEINFOA folderInfo{};
  SHGetFileInfoA("c:\\Dir", FILE_ATTRIBUTE_DIRECTORY, &folderInfo, sizeof folderInfo,
                 SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_TYPENAME | SHGFI_USEFILEATTRIBUTES);
  folderItems = FolderItems(files, currentFolder);
  files_.DeleteAllItems();
  // ".." only below the point's root, as a folder view lists it.
  const int up = currentFolder.empty() ? 0 : 1;
  if (up) files_.InsertItem(0, "..", folderInfo.iIcon);
  for (size_t i = 0; i < folderItems.size(); ++i) {
    const FolderEntry& e = folderItems[i];
    SHFILEINFOA info{};
    if (e.folder)
      info = folderInfo;
    else
      SHGetFileInfoA(ToAnsi(e.displayName).c_str(), FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                     SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_TYPENAME | SHGFI_USEFILEATTRIBUTES);
    const int row = files_.InsertItem(static_cast<int>(i) + up, ToAnsi(e.displayName).c_str(), info.iIcon);
    files_.SetItemText(row, 1, ToAnsi(e.sizeText).c_str());
    files_.SetItemText(row, 2, info.szTypeName);
  }
}

void CPointManagerDlg::OnFileClick(NMHDR*, LRESULT* result) {
  *result = 0;
  TakeFileSelection();
}

void CPointManagerDlg::OnFileChanged(NMHDR* nm, LRESULT* result) {
  *result = 0;
  if (GainedOrLostSelection(nm)) TakeFileSelection();
}

void CPointManagerDlg::TakeFileSelection() {
  const int row = SelectedRow(files_);
  if (row < 0) {
    fileSelected = FALSE;
    return;
  }
  selectedFileRow = static_cast<DWORD>(row);
  fileSelected = TRUE;
}

// The folder item a row of the file list shows; -1 for "..", which a
// folder below the point's root lists first.
int CPointManagerDlg::ItemOfRow(int row) const { return currentFolder.empty() ? row : row - 1; }

void CPointManagerDlg::OnFileDoubleClick(NMHDR*, LRESULT* result) {
  *result = 0;
  const int row = SelectedRow(files_);
  if (row < 0) return;
  const int item = ItemOfRow(row);
  if (item < 0) {
    const size_t cut = currentFolder.find_last_of(u'\\', currentFolder.size() - 2);
    currentFolder = cut == std::u16string::npos ? std::u16string() : currentFolder.substr(0, cut + 1);
  } else if (static_cast<size_t>(item) < folderItems.size() && folderItems[item].folder) {
    currentFolder += folderItems[item].relativeName;
  } else {
    return;
  }
  fileSelected = FALSE;
  ShowFolder();
}

void CPointManagerDlg::OnDelete() {
  checkedPoints.clear();
  for (int i = 0; i < points_.GetItemCount(); ++i)
    if (points_.GetCheck(i)) checkedPoints.push_back(static_cast<DWORD>(i));
  if (checkedPoints.empty()) {
    Message(IDS_NO_POINT_CHECKED, MB_ICONEXCLAMATION);
    return;
  }
  const UINT question = checkedPoints[0] == 0 ? IDS_CONFIRM_DELETE_FIRST : IDS_CONFIRM_DELETE;
  if (Message(question, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  files_.DeleteAllItems();
  fileSelected = FALSE;
  BackupJob job;
  job.project = project;
  job.deletePoints = checkedPoints;
  const JobOutcome outcome = RunJob(this, &job, DeletePointWorker, ToolString(IDS_DELETING), FALSE);
  if (outcome == JOB_NOT_STARTED) return;
  if (outcome != JOB_SUCCEEDED) Message(IDS_DELETE_FAILED, MB_ICONEXCLAMATION);
  shownPoint_ = -1;
  if (LoadPoints()) FillPoints();
}

void CPointManagerDlg::OnExtract() {
  if (!fileSelected) {
    Message(IDS_SELECT_FILE_FIRST, MB_ICONEXCLAMATION);
    return;
  }
  std::u16string folder;
  if (!BrowseFolder(this, IDS_RESTORE_WHERE, &folder)) return;
  ExtractTo(folder);
}

void CPointManagerDlg::ExtractTo(const std::u16string& chosen) {
  if (!fileSelected) return;
  std::u16string folder = chosen;
  while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
  if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  std::u16string prefix, item;
  const int at = ItemOfRow(static_cast<int>(selectedFileRow));
  if (at >= 0 && static_cast<size_t>(at) < folderItems.size()) {
    prefix = currentFolder + folderItems[at].relativeName;
    item = folderItems[at].displayName;
  } else if (currentFolder.empty()) {
    return;
  } else {
    // "..": the whole current folder, under its own name.
    prefix = currentFolder;
    std::u16string path = currentFolder.substr(0, currentFolder.size() - 1);
    item = path.substr(path.find_last_of(u'\\') + 1);
  }
  // The engine puts the file or folder into the folder it is given, under
  // the item's own name: that name must be free there.
  if (Exists(folder + u"\\" + item)) {
    Message(IDS_SAME_NAME_EXISTS, MB_ICONEXCLAMATION);
    return;
  }
  BackupJob job;
  job.project = project;
  job.pointIndex = selectedPoint;
  job.namePrefix = prefix;
  job.destination = folder;
  const JobOutcome outcome = RunJob(this, &job, ExtractPointFilesWorker, ToolString(IDS_EXTRACTING), FALSE);
  if (outcome == JOB_NOT_STARTED) return;
  if (outcome == JOB_SUCCEEDED)
    Message(IDS_EXTRACT_DONE, MB_ICONINFORMATION);
  else
    Message(IDS_EXTRACT_FAILED, MB_ICONEXCLAMATION);
}

void CPointManagerDlg::EnableThreshold(BOOL on) {
  for (int id : {IDC_THRESHOLD, IDC_THRESHOLD_BEFORE, IDC_THRESHOLD_AFTER, IDC_THRESHOLD_TEXT})
    GetDlgItem(id)->EnableWindow(on);
}

void CPointManagerDlg::OnThresholdCheck() {
  EnableThreshold(static_cast<CButton*>(GetDlgItem(IDC_THRESHOLD_CHECK))->GetCheck() == BST_CHECKED);
}

void CPointManagerDlg::OnApply() {
  if (static_cast<CButton*>(GetDlgItem(IDC_THRESHOLD_CHECK))->GetCheck() == BST_CHECKED) {
    const std::string text = ToAnsi(ItemText(this, IDC_THRESHOLD));
    threshold = text.empty() ? 0 : std::atoi(text.c_str());
    if (threshold <= 0 || threshold >= 100) {
      Message(IDS_THRESHOLD_RANGE, MB_ICONEXCLAMATION);
      threshold = 1;
      SetItemText(this, IDC_THRESHOLD, FromAnsi(std::to_string(threshold)));
      return;
    }
    if (WriteThresholdFile(project.path, threshold)) Message(IDS_SET_DONE, MB_ICONINFORMATION);
    return;
  }
  const std::u16string path = ThresholdFilePath(project.path);
  if (DeleteFileW(path.c_str()) || !Exists(path))
    Message(IDS_SET_DONE, MB_ICONINFORMATION);
  else
    Message(IDS_SET_FAILED, MB_ICONINFORMATION);
}

void CPointManagerDlg::PlaceExit() {
  CWnd* exit = GetDlgItem(IDCANCEL);
  if (!exit) return;
  CRect client;
  GetClientRect(&client);
  // 109 and 62 from the window's edges, with its frame and caption.
  exit->MoveWindow(client.Width() - 101, client.Height() - 31, 71, 21);
}

void CPointManagerDlg::OnSize(UINT type, int cx, int cy) {
  CSplitterDialog::OnSize(type, cx, cy);
  PlaceExit();
}

HBRUSH CPointManagerDlg::OnCtlColor(CDC* dc, CWnd* wnd, UINT kind) {
  HBRUSH brush = CSplitterDialog::OnCtlColor(dc, wnd, kind);
  // The threshold line's labels in grey while it is off.
  if (wnd && kind == CTLCOLOR_STATIC && !wnd->IsWindowEnabled()) {
    const int id = wnd->GetDlgCtrlID();
    if (id == IDC_THRESHOLD_BEFORE || id == IDC_THRESHOLD_AFTER || id == IDC_THRESHOLD_TEXT)
      dc->SetTextColor(RGB(119, 119, 119));
  }
  return brush;
}

void CPointManagerDlg::OnDestroy() {
  points_.SetImageList(nullptr, LVSIL_SMALL);
  files_.SetImageList(nullptr, LVSIL_SMALL);
  CSplitterDialog::OnDestroy();
}
