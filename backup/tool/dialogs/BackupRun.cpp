// The progress dialog of an engine job, the self-closing result prompt and the backup-data dialog.
#include "BackupRun.h"

#include <win32/process.h>
#include <win32/sync.h>

#include "ErrorList.h"
#include "PointDialogs.h"
#include "SelectBox.h"
#include "VanduBackup.h"

// ---- progress ----

BEGIN_MESSAGE_MAP(CBackupProgressDlg, CDialog)
  ON_WM_TIMER()
  ON_MESSAGE(WM_JOB_FINISHED, OnJobFinished)
END_MESSAGE_MAP()

CBackupProgressDlg::CBackupProgressDlg(BackupJob* job, const std::u16string& baseText)
    : CDialog(IDD_PROGRESS), job_(job), base_(baseText) {}

// Runs backups and restores on a worker thread while a modal dialog shows progress, then reports
// the result in a prompt that closes itself. RunJob creates the job's mutex already owned, and the
// progress dialog releases it once its window is ready, which lets the worker begin. The two
// threads share the BackupJob: the worker moves counter and total, and either side may set stop.
// The worker posts WM_JOB_FINISHED and then gives up the mutex, and RunJob waits for that and for
// the thread before it returns. The backup and restore dialogs collect the input and start these
// jobs.
int CBackupProgressDlg::Percent() const {
  // A total of zero counts as 1 to avoid dividing by zero. The arithmetic is in double, so
  // multiplying a large counter by 100 can't overflow: 50 of 200 gives 25. A counter past the
  // total can give more than 100, which OnTimer clamps.
  const ULONGLONG total = job_->total ? job_->total : 1;
  return static_cast<int>(static_cast<double>(job_->counter) * 100.0 / static_cast<double>(total));
}

BOOL CBackupProgressDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(ToAnsi(ToolString(IDS_PROGRESS_CAPTION)).c_str());
  static_cast<CProgressCtrl*>(GetDlgItem(IDC_PROGRESS_BAR))->SetRange32(0, 100);
  step_ = 1;
  SetItemText(this, IDC_PROGRESS_TEXT, base_);
  // Called directly so that the text and bar are right at once rather than after the first second.
  OnTimer(1);
  SetTimer(1, 1000);
  // The window handle must be stored before the mutex is released: the worker reads it to post its
  // result, and RunJob takes a null handle to mean that the dialog never came up. The release
  // works because DoModal runs on the thread that created the mutex as its owner.
  job_->progressWindow = m_hWnd;
  ReleaseMutex(job_->mutex);
  return TRUE;
}

// Keeps Esc, Enter and Space from closing the dialog or pressing its focused button, so a stray
// key can't cancel a running job.
BOOL CBackupProgressDlg::PreTranslateMessage(MSG* msg) {
  if (msg->message == WM_KEYDOWN && (msg->wParam == VK_ESCAPE || msg->wParam == VK_RETURN || msg->wParam == VK_SPACE))
    return TRUE;
  return CDialog::PreTranslateMessage(msg);
}

void CBackupProgressDlg::OnTimer(UINT_PTR id) {
  if (id != 1) return;
  static const char16_t* kDots[] = {u"", u".", u"..", u"..."};
  SetItemText(this, IDC_PROGRESS_TEXT, base_ + kDots[(step_ - 1) % 4]);
  // Steps run 1, 2, 3, 4 and back to 1, as 4 % 4 + 1 is 1; the text thus shows zero to three dots
  // in turn.
  step_ = step_ % 4 + 1;
  const int percent = Percent();
  static_cast<CProgressCtrl*>(GetDlgItem(IDC_PROGRESS_BAR))->SetPos(percent > 100 ? 100 : percent);
  // JobSucceeded leaves the counter one past the total and stop at 1. A total of 101 then has a
  // counter of 102, which gives 100 percent. This lets the timer close the dialog even before the
  // posted message is handled.
  if (percent >= 100 && job_->counter > job_->total && job_->stop == 1) {
    KillTimer(1);
    EndDialog(IDOK);
  }
}

// A wParam of 1 is the worker's success. Anything else goes the way of a cancel, so RunJob sees
// IDCANCEL and reports failure.
LRESULT CBackupProgressDlg::OnJobFinished(WPARAM wParam, LPARAM) {
  KillTimer(1);
  if (wParam == 1)
    EndDialog(IDOK);
  else
    OnCancel();
  return 0;
}

// Only raises the flag whose address the engine was given; the worker may still be busy when the
// dialog closes, and RunJob waits for it.
void CBackupProgressDlg::OnCancel() {
  job_->stop = 1;
  EndDialog(IDCANCEL);
}

// ---- result prompt ----

BEGIN_MESSAGE_MAP(CResultPromptDlg, CDialog)
  ON_WM_TIMER()
END_MESSAGE_MAP()

CResultPromptDlg::CResultPromptDlg(const std::u16string& text, int kind)
    : CDialog(IDD_RESULT_PROMPT), text_(text), kind_(kind) {}

BOOL CResultPromptDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetItemText(this, IDC_PROMPT_TEXT, text_);
  if (CWnd* icon = GetDlgItem(IDC_PROMPT_ICON))
    icon->SendMessage(STM_SETICON,
                      reinterpret_cast<WPARAM>(LoadIconA(nullptr, kind_ == 1 ? IDI_WARNING : IDI_INFORMATION)));
  SetTimer(2, 1000);
  return TRUE;
}

void CResultPromptDlg::OnTimer(UINT_PTR id) {
  if (id != 2) return;
  // The label shows one less than the count. From a count of 3 the ticks show 2, 1 and 0, and the
  // fourth tick closes the prompt.
  if (countdown == 0) {
    KillTimer(2);
    EndDialog(IDOK);
    return;
  }
  SetItemText(this, IDOK, ToolString(IDS_OK) + u"(" + FromAnsi(std::to_string(countdown - 1)) + u")");
  --countdown;
}

// ---- the job protocol ----

namespace {
// CreateThread passes a single pointer, so the function and its job travel together in a heap
// block that StartWorker deletes once the worker returns.
struct WorkerStart {
  DWORD (*worker)(void*);
  BackupJob* job;
};
DWORD WINAPI StartWorker(LPVOID p) {
  auto* s = static_cast<WorkerStart*>(p);
  DWORD r = s->worker(s->job);
  delete s;
  return r;
}
}  // namespace

// Blocks until the worker has ended, so the caller may keep the job on its stack. The run dialog
// is hidden on request and is not shown again here.
JobOutcome RunJob(CWnd* runDialog, BackupJob* job, DWORD (*worker)(void*), const std::u16string& baseText,
                  BOOL hideRunDialog) {
  job->stop = 0;
  job->counter = 0;
  // A total of 1 with a counter of 0 shows 0 percent until the worker knows the real size.
  job->total = 1;
  job->progressWindow = nullptr;
  // TRUE makes this thread the owner from the start, so the worker blocks on its first wait until
  // the progress dialog lets it go.
  job->mutex = CreateMutexW(nullptr, TRUE, nullptr);
  if (!job->mutex) return JOB_NOT_STARTED;
  if (runDialog && hideRunDialog) runDialog->ShowWindow(SW_HIDE);
  HANDLE thread = CreateThread(nullptr, 0, StartWorker, new WorkerStart{worker, job}, 0, nullptr);
  if (!thread) {
    CloseHandle(job->mutex);
    job->mutex = nullptr;
    return JOB_NOT_STARTED;
  }
  CBackupProgressDlg progress(job, baseText);
  const INT_PTR shown = progress.DoModal();
  if (job->progressWindow == nullptr) {
    // The dialog never came up to let the worker go: it is let go here and
    // stops at once.
    job->stop = 1;
    ReleaseMutex(job->mutex);
  }
  // Both sides set stop, so it proves nothing alone: success sets it through JobSucceeded and
  // cancelling sets it too. IDOK tells the two apart.
  const BOOL ok = shown == IDOK && job->stop == 1;
  // The worker's end: it releases the mutex last.
  WaitForSingleObject(job->mutex, INFINITE);
  ReleaseMutex(job->mutex);
  CloseHandle(job->mutex);
  job->mutex = nullptr;
  // The mutex is free slightly before the thread is gone, as StartWorker still has its block to
  // delete; the second wait covers that gap.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return ok ? JOB_SUCCEEDED : JOB_FAILED;
}

// A job that could not be started gets the failure text too, since anything but JOB_SUCCEEDED
// counts as a failure.
BOOL RunBackupJob(CWnd* runDialog, BackupJob* job, DWORD (*worker)(void*), UINT baseText, UINT successText,
                  UINT failureText) {
  const JobOutcome outcome = RunJob(runDialog, job, worker, ToolString(baseText), TRUE);
  const BOOL ok = outcome == JOB_SUCCEEDED;
  CResultPromptDlg(ToolString(ok ? successText : failureText), ok ? 2 : 1).DoModal();
  return ok;
}

// The frame shared by backup and restore: wait for the dialog, acquire the key, open the project,
// and hand the open engine to work. If a step fails, ok stays FALSE and the rest is skipped, but
// the message and the mutex release below still happen, without which RunJob would wait forever.
DWORD RunEngineWorker(BackupJob* job, BOOL (*work)(IBC*, BackupJob*, DWORD*)) {
  WaitForSingleObject(job->mutex, INFINITE);
  BOOL ok = FALSE;
  {
    // The inner block ends the key holder's life before the other thread is told that the job is
    // over.
    KeyProviderRef key;
    IBC* engine = CreateIBC();
    if (engine && key.Acquire(job->project.protectionType)) {
      BYTE type = 0;
      char guid[100] = {}, description[260] = {};
      char16_t source[260] = {};
      DWORD error = 0;
      if (engine->OpenProject(job->project.path.c_str(), ToAnsi(job->project.password).c_str(), key.get(), &type, guid,
                              100, source, 100, description, 100, &error))
        ok = work(engine, job, &error);
      job->error = error;
    }
    if (engine) engine->Release();
  }
  // Posting doesn't wait for the dialog, so the worker can go on to release the mutex even while
  // the other thread is busy.
  if (job->progressWindow) PostMessageA(job->progressWindow, WM_JOB_FINISHED, ok ? 1 : 0, 0);
  ReleaseMutex(job->mutex);
  return ok ? 0 : 1;
}

// The extra 1 keeps the bar below 100 until success is declared: a size of 99 makes the total 100,
// so a counter of 99 shows 99 percent. FALSE means the job was cancelled while the size was being
// found, and the caller must not start.
BOOL BeginJobWork(BackupJob* job, ULONGLONG size) {
  job->total = size + 1;
  if (job->stop != 1) return TRUE;
  job->counter = job->total + 1;
  return FALSE;
}

// To be called only when the engine has finished, because stop is also the flag that cancels it.
void JobSucceeded(BackupJob* job) {
  job->counter = job->total + 1;
  job->stop = 1;
}

// The first failure that qualifies decides the message, and 0 means that none did or that there is
// no list. A full disk counts whatever the path.
UINT DestinationFault(IResultList* failures, const std::u16string& projectFolder) {
  for (DWORD i = 0; failures && i < failures->GetCount(); ++i) {
    FailureRecord r;
    failures->GetAt(&r, i);
    if (r.error == ERROR_DISK_FULL || r.error == ERROR_HANDLE_DISK_FULL) return IDS_DESTINATION_FULL;
    // Other faults count where they are the destination's own: a source
    // file may be unreadable too.
    const std::u16string path(r.path);
    // The character after the prefix must be a separator: "D:\Work" covers "D:\Work\a" but not
    // "D:\Work2\a". An empty folder matches nothing.
    const bool destination = !projectFolder.empty() && path.compare(0, projectFolder.size(), projectFolder) == 0 &&
                             (path.size() == projectFolder.size() || path[projectFolder.size()] == u'\\');
    if (!destination) continue;
    if (r.error == ERROR_ACCESS_DENIED || r.error == ERROR_WRITE_PROTECT) return IDS_DESTINATION_DENIED;
    if (r.error == ERROR_PATH_NOT_FOUND || r.error == ERROR_FILE_NOT_FOUND || r.error == ERROR_INVALID_DRIVE)
      return IDS_DESTINATION_MISSING;
  }
  return 0;
}

namespace {

BOOL BackupWork(IBC* engine, BackupJob* job, DWORD* error) {
  ULONGLONG size = 0;
  if (!engine->GetBackupSize(job->sourceDrive.c_str(), &size) || !BeginJobWork(job, size)) return FALSE;
  const LONGLONG split = job->splitSize;  // sign-extended
  if (!engine->Backup(job->sourceDrive.c_str(), static_cast<DWORD>(split), static_cast<DWORD>(split >> 32), &job->stop,
                      const_cast<ULONGLONG*>(&job->counter), 3, 2, ToAnsi(job->note).c_str(), error)) {
    // As a restore does: the cause first, then the files that failed.
    if (job->stop == 1) return FALSE;  // cancelled
    if (IResultList* failures = engine->GetFailureList()) {
      const std::u16string& path = job->project.path;
      const size_t slash = path.find_last_of(u'\\');
      if (const UINT fault = DestinationFault(failures, slash == std::u16string::npos ? u"" : path.substr(0, slash)))
        ToolMessage(fault, MB_ICONHAND);
      ShowFailures(failures);
      engine->ReleaseFailureList(failures);
    }
    return FALSE;
  }
  // A backup that succeeds may still have files to report, so the list is shown here too; having
  // no list counts as failure.
  IResultList* failures = engine->GetFailureList();
  if (!failures) return FALSE;
  ShowFailures(failures);
  BOOL ok = FALSE;
  if (IPointList* points = engine->GetPointList(nullptr)) {
    // The new number of points goes back through the job, and CBackupDataDlg compares it with the
    // folder's threshold.
    job->pointCount = points->GetCount();
    JobSucceeded(job);
    ok = TRUE;
    engine->ReleasePointList(points);
  }
  engine->ReleaseFailureList(failures);
  return ok;
}

BOOL RestoreWork(IBC* engine, BackupJob* job, DWORD* error) {
  IPointList* points = engine->GetPointList(nullptr);
  if (!points) return FALSE;
  BOOL ok = FALSE;
  // The index was chosen before this list was read, so it is checked against the present count.
  if (job->pointIndex < points->GetCount()) {
    BackupPoint point{};
    points->GetAt(&point, job->pointIndex);
    // strnlen bounds the read to the array, so a stamp that fills it without a terminating zero is
    // still handled.
    const std::u16string stamp = FromAnsi(std::string(point.stamp, strnlen(point.stamp, sizeof point.stamp)));
    ULONGLONG size = 0;
    if (engine->GetRestoreSize(stamp.c_str(), &size) && BeginJobWork(job, size)) {
      if (engine->RestorePoint(job->destination.c_str(), stamp.c_str(), &job->stop,
                               const_cast<ULONGLONG*>(&job->counter), job->intoDestination, error,
                               job->folderName.c_str())) {
        JobSucceeded(job);
        ok = TRUE;
      } else {
        // The cause is named before the list of failed files, as the backup does. A cancel made
        // before the restore began skips this branch, because BeginJobWork returned FALSE.
        if (*error == mrv::ARCHIVE_ERR_DISK_FULL) ToolMessage(IDS_DESTINATION_FULL, MB_ICONHAND);
        if (IResultList* failures = engine->GetFailureList()) {
          ShowFailures(failures);
          engine->ReleaseFailureList(failures);
        }
      }
    }
  }
  engine->ReleasePointList(points);
  return ok;
}

}  // namespace

DWORD BackupWorker(void* job) { return RunEngineWorker(static_cast<BackupJob*>(job), BackupWork); }
DWORD RestoreWorker(void* job) { return RunEngineWorker(static_cast<BackupJob*>(job), RestoreWork); }

// ---- backup data ----

BEGIN_MESSAGE_MAP(CBackupDataDlg, CDialog)
  ON_BN_CLICKED(IDC_BROWSE, OnBrowseBox)
END_MESSAGE_MAP()

CBackupDataDlg::CBackupDataDlg(CWnd* parent) : CDialog(IDD_BACKUP_DATA, parent) {}

BOOL CBackupDataDlg::PreTranslateMessage(MSG* msg) { return SwallowEscape(msg) || CDialog::PreTranslateMessage(msg); }

BOOL CBackupDataDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  static_cast<CEdit*>(GetDlgItem(IDC_NOTE))->SetLimitText(96);
  switch (project.protectionType) {
    case 1: protectionText = ToolString(IDS_TYPE_NONE); break;
    case 2: protectionText = ToolString(IDS_TYPE_KEY); break;
    case 3: protectionText = ToolString(IDS_TYPE_PASSWORD); break;
    case 4: protectionText = ToolString(IDS_TYPE_KEY_PASSWORD); break;
    default: protectionText = u"error"; break;
  }
  projectName = project.name;
  if (!driveGiven) drive = project.source;
  // Lower-case letters lie 32 above upper-case ones: 'e' is 101 and becomes 69, 'E'.
  if (!drive.empty() && drive[0] >= u'a' && drive[0] <= u'z') drive[0] = static_cast<char16_t>(drive[0] - 32);
  // The range test comes first so that IsSafeBoxDrive gets an index from 0 to 25; 'E' gives 4. A
  // drive that fails is cleared, and OnOK then asks for one.
  if (!drive.empty() && (drive[0] < u'A' || drive[0] > u'Z' || !IsSafeBoxDrive(drive[0] - u'A'))) drive.clear();
  const size_t slash = project.path.find_last_of(u'\\');
  destination = slash == std::u16string::npos ? std::u16string() : project.path.substr(0, slash);
  if (IsOnDrive(destination, drive)) drive.clear();
  SetItemText(this, IDC_PROJECT_NAME, projectName);
  SetItemText(this, IDC_PROJECT_FOLDER, destination);
  SetItemText(this, IDC_DRIVE, drive);
  SetItemText(this, IDC_NOTE, note);
  SetItemText(this, IDC_PROTECTION_TEXT, protectionText);
  // Posted rather than sent, so OnOK runs from the dialog's message loop after initialisation has
  // returned.
  if (startAtOnce) ::PostMessageA(m_hWnd, WM_COMMAND, IDOK, 0);
  return TRUE;
}

void CBackupDataDlg::OnBrowseBox() {
  CSelectBoxDlg select(this);
  if (select.DoModal() != IDOK) return;
  drive = select.selectedDrive;
  if (IsOnDrive(destination, drive)) {
    ToolMessage(IDS_CUT_TO_SOURCE, MB_ICONEXCLAMATION, IDS_PROMPT);
    // The field keeps its former drive. OnOK reads the drive from there, so the refused choice is
    // dropped.
    return;
  }
  SetItemText(this, IDC_DRIVE, drive);
}

void CBackupDataDlg::OnOK() {
  drive = ItemText(this, IDC_DRIVE);
  note = ItemText(this, IDC_NOTE);
  if (drive.empty()) {
    ToolMessage(IDS_CHOOSE_BOX, MB_ICONEXCLAMATION, IDS_PROMPT);
    return;
  }
  const std::u16string guid = FromAnsi(project.guid);
  CLastBackupRecord record;
  // The record is written only when the box doesn't name this project yet. Of the write failures a
  // full disk alone stops the backup; after the others it goes on.
  if (!record.RecordNamesProject(drive, guid) && !record.WriteLastBackupRecord(drive, guid, project.path) &&
      GetLastError() == ERROR_DISK_FULL) {
    ToolMessage(IDS_OPEN_FAILED, MB_ICONHAND);
    return;
  }
  BackupJob job;
  // Megabytes to bytes in unsigned arithmetic: 100 gives 104857600.
  job.splitSize = static_cast<LONG>(static_cast<uint32_t>(splitSizeMB) * 1048576u);
  job.sourceDrive = drive;
  job.note = note;
  job.project = project;
  succeeded = RunBackupJob(this, &job, BackupWorker, IDS_BACKING_UP, IDS_BACKUP_DONE, IDS_BACKUP_FAILED);
  pointCount = job.pointCount;
  // More points than the folder's threshold: the point manager is offered.
  if (PointsOverThreshold(project.path, pointCount)) {
    CPointManagerDlg manager;
    manager.project = project;
    manager.DoModal();
  }
  // The dialog ends with IDOK after a failed backup as well; succeeded carries the real result.
  EndDialog(IDOK);
}

// ---- restore ----

BEGIN_MESSAGE_MAP(CRestoreBoxDlg, CDialog)
  ON_BN_CLICKED(IDC_BROWSE, OnBrowse)
END_MESSAGE_MAP()

CRestoreBoxDlg::CRestoreBoxDlg(CWnd* parent) : CDialog(IDD_RESTORE_BOX, parent) {}

BOOL CRestoreBoxDlg::PreTranslateMessage(MSG* msg) { return SwallowEscape(msg) || CDialog::PreTranslateMessage(msg); }

BOOL CRestoreBoxDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  static_cast<CEdit*>(GetDlgItem(IDC_FOLDER_NAME))->SetLimitText(128);
  projectName = project.name;
  SetItemText(this, IDC_PROJECT_NAME, projectName);
  SetItemText(this, IDC_POINT_TIME, pointTime);
  SetItemText(this, IDC_POINT_NOTE, pointNote);
  SetItemText(this, IDC_DESTINATION, destination);
  SetItemText(this, IDC_FOLDER_NAME, folderName);
  if (startAtOnce) ::PostMessageA(m_hWnd, WM_COMMAND, IDOK, 0);
  return TRUE;
}

void CRestoreBoxDlg::OnBrowse() {
  std::u16string folder;
  if (!BrowseFolder(this, IDS_RESTORE_WHERE, &folder)) return;
  destination = folder;
  SetItemText(this, IDC_DESTINATION, destination);
}

// Checks the fields, settles whether the restore goes back into its own box, and then runs the
// job. The refusals return with the dialog still open; once a job has run the dialog closes, and
// succeeded tells how it went.
void CRestoreBoxDlg::OnOK() {
  folderName = ItemText(this, IDC_FOLDER_NAME);
  destination = ItemText(this, IDC_DESTINATION);
  if (destination.empty()) {
    ToolMessage(IDS_RESTORE_WHERE, MB_ICONEXCLAMATION, IDS_PROMPT);
    return;
  }
  // The new folder is one name inside the destination, never a path that
  // leads out of it.
  if (!folderName.empty() && !IsPlainFolderName(folderName)) {
    ToolMessage(IDS_BAD_FOLDER_NAME, MB_ICONEXCLAMATION, IDS_PROMPT);
    return;
  }
  std::u16string base = destination;
  // Without the trailing backslash "D:\" and "Old" join as "D:\Old", and the record lookup below
  // gets "D:".
  if (!base.empty() && base.back() == u'\\') base.pop_back();
  const std::u16string target = base + u"\\" + folderName;
  if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    const std::string text = ToAnsi(ToolString(IDS_SAME_NAME_EXISTS) + u"\n" + target);
    ::MessageBoxA(nullptr, text.c_str(), ToAnsi(ToolString(IDS_PROMPT)).c_str(), MB_ICONEXCLAMATION);
    return;
  }
  // A destination whose own record names this project is the box it came
  // from: the engine restores into it rather than into the new folder, and
  // replaces the box's files only when the user agreed.
  CLastBackupRecord record;
  const BOOL into = record.RecordNamesProject(base, FromAnsi(project.guid));
  // The question is skipped when the caller already has the user's consent; any answer but Yes
  // leaves the dialog open with nothing changed.
  if (into && !replaceAgreed && ToolMessage(IDS_REPLACE_BOX_FILES, MB_YESNO | MB_ICONQUESTION, IDS_PROMPT) != IDYES)
    return;
  BackupJob job;
  job.project = project;
  job.pointIndex = pointIndex;
  job.destination = destination;
  job.folderName = folderName;
  job.intoDestination = into;
  succeeded = RunBackupJob(this, &job, RestoreWorker, IDS_RESTORING, IDS_RESTORE_DONE, IDS_RESTORE_FAILED);
  EndDialog(IDOK);
}
