// MrvArchiveWin: the archive viewer. Started with "-e" and paths it packs
// them into one new archive; with "-d" and an archive it extracts it into a
// chosen folder; both without a main window.
#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/module.h>
#include <win32/process.h>

#include <string>
#include <vector>

#include "DragFolders.h"
#include "MrvArchiveWin.h"
#include "ViewerApp.h"
#include "ViewerArchive.h"
#include "ViewerDialogs.h"
#include "ViewerJobs.h"
#include "afxcmdline.h"
#include "afxwin.h"

namespace {

class CMrvArchiveWinApp : public CWinApp {
 public:
  CMrvArchiveWinApp() : CWinApp("MrvArchiveWin") {}
  BOOL InitInstance() override;

 private:
  void CompressJob();
  void ExtractJob(const std::string& archive);

  std::vector<std::string> paths_;
  std::vector<std::string> stored_;  // the paths that went in whole
  CViewerArchive archive_;
  OperationBlock op_;
};

std::vector<std::string> Arguments() {
  std::u16string line = vandu::Utf8ToWide(vandu::GbkToUtf8(GetCommandLineA()));
  std::vector<std::string> out;
  for (const auto& a : vandu::SplitCommandLine(line)) out.push_back(vandu::WideToGbk(a));
  if (!out.empty()) out.erase(out.begin());  // the program itself
  return out;
}

bool Is(const std::string& a, const char* option) { return lstrcmpiA(a.c_str(), option) == 0; }

BOOL CMrvArchiveWinApp::InitInstance() {
  if (HMODULE res = LoadLibraryA("MrvArchiveWinRes.dll")) AfxSetResourceHandle(res);
  SetRegistryKey("Local AppWizard-Generated Applications");
  LoadStdProfileSettings(4);
  AddDocTemplate(MakeViewerDocTemplate());
  CCommandLineInfo shellCommand;  // parsed as the framework does; not used
  AfxParseCommandLine(shellCommand);
  archive_.SetPrompt(ArchivePrompt(nullptr));
  std::vector<std::string> args = Arguments();
  if (args.size() >= 2) {
    if (Is(args[0], "-e")) {
      paths_.assign(args.begin() + 1, args.end());
      CompressJob();
    } else if (Is(args[0], "-d")) {
      ExtractJob(args[1]);
    }
    return FALSE;
  }
  return RunViewerWindow(args.empty() ? std::string() : args[0]) ? TRUE : FALSE;
}

void CMrvArchiveWinApp::CompressJob() {
  const std::string& first = paths_.front();
  size_t slash = first.rfind('\\');
  CNewArchiveDlg dlg;
  dlg.m_folder = slash == std::string::npos ? "" : first.substr(0, slash).c_str();
  dlg.m_fileName = (first.substr(slash == std::string::npos ? 0 : slash + 1) + ".vk").c_str();
  if (dlg.DoModal() != IDOK) return;
  CPasswordTwiceDlg pw(IDS_SET_PASSWORD);
  if (pw.DoModal() != IDOK) return;
  uint32_t compression = dlg.m_compression == 1 ? 1 : 3, crypt = dlg.m_encryption == 1 ? 1 : 2;
  CString name = dlg.m_fileName;
  if (name.Right(3) != ".vk") name += ".vk";
  std::string path = (dlg.m_folder + "\\" + name).Std();
  DWORD err = 0;
  bool created = archive_.Create(path.c_str(), compression, crypt, pw.m_password, &err);
  pw.m_password = CString('\0', pw.m_password.GetLength());
  if (!created) {
    MessageBoxA(nullptr, Text(CreateErrorText(err)), Text(IDS_APP_TITLE), MB_ICONERROR);
    return;
  }
  op_.Reset(Text(IDS_SIZING));
  const bool ran = RunWithProgress(
      op_, [this] { AddSourcesJob(archive_, op_, paths_, std::string(), false, false, &stored_); }, false, nullptr,
      IDS_APP_TITLE);
  archive_.Close();
  if (!ran) {
    DeleteFileA(path.c_str());  // nothing was packed: no archive, no choice about the sources
    return;
  }
  if (op_.Cancelled()) {
    DeleteFileA(path.c_str());
    MessageBoxA(nullptr, op_.Status(), Text(IDS_APP_TITLE), MB_OK);
    return;
  }
  // Only sources that are whole in the archive may be removed.
  if (!stored_.empty()) KeepOrRemoveSources(stored_, nullptr);
}

void CMrvArchiveWinApp::ExtractJob(const std::string& path) {
  CPasswordDlg pw(IDS_ENTER_PASSWORD);
  if (pw.DoModal() != IDOK) return;
  DWORD err = 0;
  bool opened = archive_.Open(path.c_str(), pw.m_password, &err);
  pw.m_password = CString('\0', pw.m_password.GetLength());
  if (!opened) {
    MessageBoxA(nullptr, Text(OpenErrorText(err)), Text(IDS_APP_TITLE), MB_ICONERROR);
    return;
  }
  std::string dest;
  if (!ChooseFolder(nullptr, &dest)) {
    archive_.Close();
    return;
  }
  op_.Reset(Text(IDS_SIZING));
  op_.path = dest;
  std::vector<std::string> roots;
  for (size_t i : archive_.Children("")) roots.push_back(archive_.Entries()[i].name);
  RunWithProgress(
      op_, [this, &roots] { ExtractEntriesJob(archive_, op_, roots); }, true, nullptr, IDS_APP_TITLE);
  archive_.Close();
}

}  // namespace

int main() {
  vandu::KeepMemoryPrivate();
  vandu::EnsureGuiApplication();
  ClearDragLeftovers();
  CMrvArchiveWinApp app;
  if (app.InitInstance()) return app.Run();
  return app.ExitInstance();
}
