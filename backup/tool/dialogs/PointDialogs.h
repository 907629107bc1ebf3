// The dialogs that lead to a restore and manage a project's points: the
// backup chooser (a point or one of several projects), the restore
// preparation and the point manager with its deletion and extraction jobs.
#pragma once
#include <vector>

#include "BackupRun.h"
#include "ProjectPoints.h"
#include "SplitterDialog.h"

// The folder a restore of a point makes by default: the project's name, "_"
// and the point's time with "_" for every ":".
std::u16string RestoreFolderName(const ProjectInfo& project, const std::u16string& time);
// The restore dialog for point `index` (oldest first), started at once;
// TRUE when the restore succeeded. `replaceAgreed`: the user chose to
// restore the box itself, its files are replaced without a question.
BOOL RunRestoreBox(const ProjectInfo& project, DWORD index, const PointEntry& point, const std::u16string& destination,
                   const std::u16string& folder, BOOL replaceAgreed = FALSE);

class CBackupChooserDlg : public CDialog {
 public:
  enum : DWORD { MODE_PROJECT = 11, MODE_POINT = 12 };
  explicit CBackupChooserDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;

  // Mode 11: an index into `entries` (whose times are project paths), both
  // ways. Mode 12: given as an index into `entries` (oldest first), answered
  // as a row counted from the newest point.
  DWORD selectedRow = 0;
  DWORD mode = MODE_POINT;
  std::vector<PointEntry> entries;

 protected:
  void OnListClick(NMHDR* nm, LRESULT* result);
  // A row selected from the keyboard is taken as a clicked one is.
  void OnItemChanged(NMHDR* nm, LRESULT* result);
  void OnDestroy();
  CListCtrl list_;
  CImageList images_;
  bool filled_ = false;
  DECLARE_MESSAGE_MAP()
};

class CRestorePrepDlg : public CDialog {
 public:
  explicit CRestorePrepDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  void OnOK() override;
  // After an OK the restore runs in the restore dialog.
  INT_PTR DoModal() override;

  ProjectInfo project;
  std::vector<PointEntry> points;
  DWORD manualIndex = 0, lastIndex = 0, selectedIndex = 0;
  std::u16string location, lastTime, chosenTime;
  // The restore dialog's fields, set by OK.
  std::u16string restoreDestination, restoreFolder;
  BOOL restoreSucceeded = FALSE;

 protected:
  void OnRadioLast();
  void OnRadioManual();
  void OnChoose();
  void OnBrowse();
  void FillFolderName();
  void ShowFields();
  DECLARE_MESSAGE_MAP()
};

DWORD DeletePointWorker(void* job);
DWORD ExtractPointFilesWorker(void* job);

class CPointManagerDlg : public CSplitterDialog {
 public:
  explicit CPointManagerDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;

  ProjectInfo project;
  std::vector<PointEntry> points;
  std::vector<FileEntry> files;
  std::vector<FolderEntry> folderItems;
  std::vector<DWORD> checkedPoints;
  std::u16string currentFolder;
  BOOL fileSelected = FALSE;
  DWORD selectedPoint = 0;
  DWORD selectedFileRow = 0;
  int threshold = 1;

  // The points list and the file list (tests read them).
  CListCtrl& PointList() { return points_; }
  CListCtrl& FileList() { return files_; }
  // Extraction with the destination the folder browser would give.
  void ExtractTo(const std::u16string& folder);

 protected:
  void OnDelete();
  void OnExtract();
  void OnApply();
  void OnThresholdCheck();
  void OnPointClick(NMHDR* nm, LRESULT* result);
  void OnFileClick(NMHDR* nm, LRESULT* result);
  // Rows selected from the keyboard count as clicked ones: a point's files
  // are shown once its selection has settled, a file row is the one taken.
  void OnPointChanged(NMHDR* nm, LRESULT* result);
  void OnFileChanged(NMHDR* nm, LRESULT* result);
  LRESULT OnPointSettled(WPARAM, LPARAM);
  void SelectPoint(int row);
  void TakeFileSelection();
  int ItemOfRow(int row) const;
  void OnFileDoubleClick(NMHDR* nm, LRESULT* result);
  void OnSize(UINT type, int cx, int cy);
  void OnDestroy();
  HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT kind);
  void OnCancel() override { EndDialog(IDCANCEL); }
  void OnOK() override { OnApply(); }
  BOOL LoadPoints();
  void FillPoints();
  void ShowFolder();
  void EnableThreshold(BOOL on);
  void PlaceExit();
  CListCtrl points_, files_;
  CImageList images_;
  int folderIcon_ = 0, okIcon_ = 0, brokenIcon_ = 0;
  int shownPoint_ = -1;  // the point whose files the file list shows
  DECLARE_MESSAGE_MAP()
};
