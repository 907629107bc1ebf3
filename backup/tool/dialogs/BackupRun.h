// Engine work in a worker thread under a modal progress dialog, the result
// prompt that closes itself, and the backup-data dialog that runs a backup.
#pragma once
#include "BackupDialogs.h"

#define WM_JOB_FINISHED 1135

struct BackupJob {
  volatile LONG stop = 0;
  HANDLE mutex = nullptr;
  HWND progressWindow = nullptr;  // set by the progress dialog before it lets the worker go
  volatile ULONGLONG counter = 0;
  volatile ULONGLONG total = 1;
  // A backup.
  LONG splitSize = 0;
  DWORD pointCount = 0;
  std::u16string sourceDrive, note;
  ProjectInfo project;
  DWORD error = 0;  // the engine's last error code
  // A restore.
  BOOL intoDestination = FALSE;
  DWORD pointIndex = 0;
  std::u16string destination, folderName;
  // A deletion: the points' indices in row order (oldest first). An
  // extraction: pointIndex, the name prefix inside the point, destination.
  std::vector<DWORD> deletePoints;
  std::u16string namePrefix;
};

class CBackupProgressDlg : public CDialog {
 public:
  CBackupProgressDlg(BackupJob* job, const std::u16string& baseText);
  BOOL OnInitDialog() override;
  BOOL PreTranslateMessage(MSG* msg) override;
  void OnCancel() override;
  int Percent() const;

 protected:
  void OnTimer(UINT_PTR id);
  LRESULT OnJobFinished(WPARAM wParam, LPARAM lParam);
  BackupJob* job_;
  std::u16string base_;
  int step_ = 1;
  DECLARE_MESSAGE_MAP()
};

class CResultPromptDlg : public CDialog {
 public:
  CResultPromptDlg(const std::u16string& text, int kind);
  BOOL OnInitDialog() override;
  int countdown = 5;

 protected:
  void OnTimer(UINT_PTR id);
  std::u16string text_;
  int kind_;
  DECLARE_MESSAGE_MAP()
};

enum JobOutcome { JOB_NOT_STARTED, JOB_FAILED, JOB_SUCCEEDED };
// Runs `worker` on the job under the modal progress dialog with the base
// text; succeeded only when the dialog ended with OK and the worker set
// `stop`. Returns once the worker has let the job go.
JobOutcome RunJob(CWnd* runDialog, BackupJob* job, DWORD (*worker)(void*), const std::u16string& baseText,
                  BOOL hideRunDialog);
// The frame of every engine worker: waits until the progress dialog exists,
// opens the project in an engine object of its own (with a key provider of
// its own for types 2 and 4), runs `work`, releases both and reports to the
// progress dialog.
DWORD RunEngineWorker(BackupJob* job, BOOL (*work)(IBC*, BackupJob*, DWORD*));
// Sets the work size; FALSE (and the counter past it) when cancelled meanwhile.
BOOL BeginJobWork(BackupJob* job, ULONGLONG size);
void JobSucceeded(BackupJob* job);

// Runs `worker` on the job under the progress dialog and shows the result
// prompt; TRUE when the job succeeded. The job is not touched by the worker
// once this returns.
BOOL RunBackupJob(CWnd* runDialog, BackupJob* job, DWORD (*worker)(void*), UINT baseText, UINT successText,
                  UINT failureText);

DWORD BackupWorker(void* job);

// The message that names why a backup into `projectFolder` failed, from its
// failure records: a full disk (IDS_DESTINATION_FULL, as a restore says),
// no access or no such folder at the destination; 0 when none tells.
UINT DestinationFault(IResultList* failures, const std::u16string& projectFolder);

class CBackupDataDlg : public CDialog {
 public:
  explicit CBackupDataDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  BOOL PreTranslateMessage(MSG* msg) override;
  void OnOK() override;

  ProjectInfo project;
  DWORD startAtOnce = 0;
  DWORD driveGiven = 0;
  LONG splitSizeMB = 0;
  std::u16string drive, destination, note, projectName, protectionText;
  DWORD pointCount = 0;  // after the run
  BOOL succeeded = FALSE;

 protected:
  void OnBrowseBox();
  DECLARE_MESSAGE_MAP()
};

DWORD RestoreWorker(void* job);

class CRestoreBoxDlg : public CDialog {
 public:
  explicit CRestoreBoxDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  BOOL PreTranslateMessage(MSG* msg) override;
  void OnOK() override;

  ProjectInfo project;
  DWORD pointIndex = 0;  // in the engine's list, oldest first
  DWORD startAtOnce = 0;
  // The user already chose to restore the box itself ("-R"): no question
  // before its files are replaced.
  BOOL replaceAgreed = FALSE;
  std::u16string destination, pointTime, pointNote, projectName, folderName;
  BOOL succeeded = FALSE;

 protected:
  void OnBrowse();
  DECLARE_MESSAGE_MAP()
};
