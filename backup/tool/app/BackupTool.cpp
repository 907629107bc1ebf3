// VanduBackup: backs a safe box up ("-B drive name"), restores one ("-R
// drive") or opens the restore manager.
#include <afxwin.h>
#include <objbase.h>
#include <win32/errors.h>
#include <win32/module.h>
#include <win32/process.h>
#include <win32/sync.h>

#include <afxcmdline.h>
#include <afxfiledlg.h>

#include "BackupRun.h"
#include "PointDialogs.h"
#include "RestoreManager.h"
#include "VanduBackup.h"

class CBackupToolApp : public CWinApp {
 public:
  CBackupToolApp() : CWinApp("VanduBackup") {}
  BOOL InitInstance() override;
  void RunBackupFlow();
  void RunRestoreFlow();
  // Opens a project of type 1 or 2, or of type 3 or 4 with a known password.
  BOOL OpenBackupProject(const std::u16string& path, const std::u16string& password);

  BackupCommandLine commandLine;
  CLastBackupRecord record;
  ProjectInfo project;
  struct Point {
    std::u16string time, note;
    DWORD restorable;
  };
  std::vector<Point> points;
  std::u16string note;
};

namespace {
HANDLE g_instanceMutex = nullptr;

bool FileExists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
}  // namespace

BOOL CBackupToolApp::InitInstance() {
  if (HMODULE res = LoadLibraryA("VanduBackupRes.dll")) AfxSetResourceHandle(res);
  g_instanceMutex = CreateMutexW(nullptr, FALSE, u"VanduBackupProgress");
  if (g_instanceMutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(g_instanceMutex);
    g_instanceMutex = nullptr;
    ToolMessage(IDS_ALREADY_RUNNING, MB_ICONEXCLAMATION);
    return FALSE;
  }
  CoInitialize(nullptr);
  if (!BackupInit()) BackupExit();
  ParseBackupCommandLine(&commandLine);
  switch (commandLine.mode) {
    case MODE_BACKUP:
      RunBackupFlow();
      m_pMainWnd = nullptr;
      return TRUE;
    case MODE_RESTORE:
      RunRestoreFlow();
      m_pMainWnd = nullptr;
      return TRUE;
    default: {
      // The restore manager is the main window; the command line's file
      // name is the project it opens first.
      CRestoreManagerDlg manager;
      CCommandLineInfo info;
      AfxParseCommandLine(info);
      manager.startupPath = FromAnsi(info.m_strFileName.Std());
      m_pMainWnd = &manager;
      manager.DoModal();
      m_pMainWnd = nullptr;
      return TRUE;
    }
  }
}

BOOL CBackupToolApp::OpenBackupProject(const std::u16string& path, const std::u16string& password) {
  std::memset(project.description, 0, sizeof project.description);
  std::memset(project.guid, 0, sizeof project.guid);
  std::memset(project.source, 0, sizeof project.source);
  project.openFlag = 1;
  project.path = path;
  const size_t slash = path.find_last_of(u'\\');
  const std::u16string file = slash == std::u16string::npos ? path : path.substr(slash + 1);
  project.name = file.size() >= 4 ? file.substr(0, file.size() - 4) : file;
  IBC* engine = CreateIBC();
  if (!engine) return FALSE;
  char guid[261] = {};
  BYTE type = 0;
  if (!engine->ReadProjectHeader(path.c_str(), &type, guid, sizeof guid)) {
    engine->Release();
    ToolMessage(IDS_OPEN_FAILED, MB_ICONEXCLAMATION);
    return FALSE;
  }
  KeyProviderRef key;
  if (!key.Acquire(type)) {
    engine->Release();
    return FALSE;
  }
  project.protectionType = type;
  project.password = password;
  DWORD error = 0;
  BOOL ok = engine->OpenProject(path.c_str(), ToAnsi(password).c_str(), key.get(), &project.protectionType,
                                project.guid, 100, project.source, 100, project.description, 100, &error);
  if (!ok) {
    ToolMessage(error == mrv::ARCHIVE_ERR_WRONG_KEY       ? IDS_KEY_MISMATCH
                : error == mrv::ARCHIVE_ERR_BAD_PASSWORD ? IDS_WRONG_PASSWORD
                                                          : IDS_OPEN_FAILED,
                MB_ICONEXCLAMATION);
  } else if (IPointList* list = engine->GetPointList(nullptr)) {
    IBrokenPointList* broken = engine->GetBrokenPoints();
    points.clear();
    for (DWORD i = 0; i < list->GetCount(); ++i) {
      BackupPoint p{};
      list->GetAt(&p, i);
      const std::string s(p.stamp, 14);
      Point e;
      e.time = FromAnsi(s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(8, 2) + ":" +
                        s.substr(10, 2) + ":" + s.substr(12, 2));
      e.note = FromAnsi(p.note ? p.note : "");
      e.restorable = 1;
      for (DWORD b = 0; broken && b < broken->GetCount(); ++b)
        if (broken->GetAt(b) == i) e.restorable = 0;
      points.push_back(e);
    }
    if (broken) engine->ReleaseBrokenPoints(broken);
    engine->ReleasePointList(list);
  } else {
    ok = FALSE;
  }
  engine->Release();
  return ok;
}

void CBackupToolApp::RunRestoreFlow() {
  const std::u16string drive = {static_cast<char16_t>(static_cast<unsigned char>(commandLine.driveLetter)), u':'};
  std::u16string guid, path;
  std::u16string found[26];
  DWORD count = 0;
  if (record.ReadLastBackupRecord(drive, &guid, &path)) record.FindLastBackupDrive(path, guid, found, 26, &count);
  std::u16string chosen;
  if (count == 0) {
    const std::string filter = ToAnsi(ToolString(IDS_IBP_FILTER));
    CFileDialog open(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, filter.c_str());
    if (open.DoModal() != IDOK) return;
    chosen = FromAnsi(open.GetPathName().Std());
  } else if (count == 1) {
    chosen = found[0];
  } else {
    CBackupChooserDlg choose;
    choose.mode = CBackupChooserDlg::MODE_PROJECT;
    for (DWORD i = 0; i < count; ++i) {
      PointEntry e;
      e.time = found[i];
      choose.entries.push_back(e);
      if (found[i] == path) choose.selectedRow = i;
    }
    if (choose.DoModal() != IDOK || choose.selectedRow >= count) return;
    chosen = found[choose.selectedRow];
  }
  if (!OpenBackupProject(chosen, u"")) return;
  if (points.empty()) {
    ToolMessage(IDS_NOTHING_TO_RESTORE, MB_ICONEXCLAMATION);
    return;
  }
  CBackupChooserDlg choosePoint;
  choosePoint.mode = CBackupChooserDlg::MODE_POINT;
  for (const Point& p : points) choosePoint.entries.push_back(PointEntry{p.time, p.note, p.restorable});
  choosePoint.selectedRow = static_cast<DWORD>(points.size() - 1);
  if (choosePoint.DoModal() != IDOK || choosePoint.selectedRow >= points.size()) return;
  const DWORD index = static_cast<DWORD>(points.size() - 1) - choosePoint.selectedRow;
  RunRestoreBox(project, index, choosePoint.entries[index], drive, RestoreFolderName(project, points[index].time));
}

void CBackupToolApp::RunBackupFlow() {
  char letter = commandLine.driveLetter;
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  if (letter < 'A' || letter > 'Z' || !IsSafeBoxDrive(letter - 'A')) return;
  const std::u16string drive = {static_cast<char16_t>(letter), u':'};
  std::u16string guid, path, password;
  bool create = !record.ReadLastBackupRecord(drive, &guid, &path);
  if (!create && !FileExists(path)) path.clear();
  bool firstPass = true;
  for (;;) {
    if (create) {
      CCreateBackupDlg dlg;
      dlg.drive = drive;
      dlg.defaultName = commandLine.boxName + ToolString(IDS_BACKUP_SUFFIX);
      dlg.hidePrevious = firstPass ? 1 : 0;
      firstPass = false;
      if (dlg.DoModal() == IDOK) {
        note = dlg.note;
        password = dlg.password;
        if (!record.ReadLastBackupRecord(drive, &guid, &path)) return;
        break;
      }
      if (!dlg.previousChosen) return;
    }
    CSelectActionDlg select;
    select.drive = drive;
    select.path = path;
    if (select.DoModal() != IDOK) return;
    if (!select.createNew) {
      path = select.path;
      note = select.note;
      break;
    }
    create = true;
    firstPass = false;
  }
  if (!OpenBackupProject(path, password)) return;
  CBackupDataDlg run;
  run.project = project;
  run.note = note;
  run.drive = drive;
  run.driveGiven = 1;
  run.startAtOnce = 1;
  run.DoModal();
}

int main() {
  vandu::EnsureGuiApplication();
  CBackupToolApp app;
  if (!app.InitInstance()) return 0;
  if (app.m_pMainWnd) return app.Run();
  return 0;
}
