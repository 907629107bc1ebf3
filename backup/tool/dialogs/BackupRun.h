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

// Runs `worker` on the job under the progress dialog and shows the result
// prompt; TRUE when the job succeeded. The job is not touched by the worker
// once this returns.
BOOL RunBackupJob(CWnd* runDialog, BackupJob* job, DWORD (*worker)(void*), UINT baseText, UINT successText,
                  UINT failureText);

DWORD BackupWorker(void* job);

// Opens the backup-point manager for a copy of the project; set by the
// program that has one. A backup whose project now holds more points than
// its threshold file allows calls it.
extern void (*OpenPointManagerHook)(const ProjectInfo& project);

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
  std::u16string destination, pointTime, pointNote, projectName, folderName;
  BOOL succeeded = FALSE;

 protected:
  void OnBrowse();
  DECLARE_MESSAGE_MAP()
};
