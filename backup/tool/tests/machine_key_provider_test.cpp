// Key-protected backups through the real service: the soft key handed over
// and logged on, a box of the service opened, projects of protection types 2
// and 4 created, backed up (full, then incremental after files changed,
// added and deleted) and restored into new folders, compared file by file;
// the protection changed; the messages when the key is absent or not logged
// on (no connection kept open then, nor after a backup or restore run), and
// when the key leaves in the middle.
#include <gtest/gtest.h>
#include <afxwin.h>
#include <afxdlg.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "NamedEvent.h"
#include "ServiceMachine.h"
#include "win32/service.h"
#include "SoftKeyLogon.h"
#include "BackupRun.h"
#include "ProjectPoints.h"
#include "ToolCore.h"
#include "vandu/gui_test.h"
#include "vandu/ui_session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include "VanduBackup.h"
#include "backup_machine.h"
#include "vandu/testing/machine_client.h"

namespace {

using namespace bktest;

using svctest::WaitUntil;
using vandu::ui::UiWindow;
using vandu::ui::XSession;

constexpr char kAccount[] = "backup-user";
constexpr char kIdentity[] = "SOFTKEY-BACKUP-0001";
constexpr char kPassword[] = "back1234";

// The messages the tool showed, in order.
struct Messages {
  std::mutex lock;
  std::vector<std::string> texts;
  Messages() {
    vandu::MessageBoxHook() = [this](HWND, const std::string& text, const std::string&, UINT) {
      std::lock_guard<std::mutex> g(lock);
      texts.push_back(text);
      return IDOK;
    };
  }
  ~Messages() { vandu::MessageBoxHook() = nullptr; }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(lock);
    return std::exchange(texts, {});
  }
};

std::vector<std::string> One(UINT id) { return {Utf8(ToolString(id))}; }

// The threads of this process: every service connection of the tool has a
// receive thread of its own while it is open.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name != "Thread (pooled)" ? 1 : 0;
  }
  return n;
}

bool BackupOnce(const std::u16string& project, const char* password, BYTE type, const std::u16string& drive,
                DWORD* error) {
  KeyProviderRef key;
  EngineRef engine;
  if (!Open(&engine, &key, project, password, type, error)) return false;
  volatile LONG stop = 0;
  ULONGLONG counter = 0;
  return engine.e->Backup(drive.c_str(), 0, 0, &stop, &counter, 3, 2, "note", error);
}

// Notes the progress dialog as any window is shown, so that one open for
// less than the watch's period is seen too.
class ProgressShown : public QObject {
 public:
  explicit ProgressShown(bool* seen) : seen_(seen) { QCoreApplication::instance()->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Show && CDialog::FindOpen(IDD_PROGRESS)) *seen_ = true;
    return false;
  }

 private:
  bool* seen_;
};

// The backup-data dialog run as the console flow runs it (at once), the
// progress and result dialogs watched and the prompt closed.
struct DialogRun {
  std::vector<std::string> prompts;
  bool progressSeen = false;
  template <class Dialog>
  bool Watch(Dialog* dlg) {
    ProgressShown shown(&progressSeen);
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (CDialog::FindOpen(IDD_PROGRESS)) progressSeen = true;
      if (CDialog* prompt = CDialog::FindOpen(IDD_RESULT_PROMPT)) {
        CString text;
        prompt->GetDlgItemText(IDC_PROMPT_TEXT, text);
        prompts.push_back(vandu::GbkToUtf8(text.Std()));
        prompt->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
      }
    });
    watch.start(20);
    dlg->DoModal();
    return dlg->succeeded;
  }
  std::u16string driveUsed;  // the backup-data dialog's drive after the run
  bool Run(const ProjectInfo& project, const std::u16string& drive, const std::u16string& note) {
    CBackupDataDlg dlg;
    dlg.project = project;
    dlg.drive = drive;
    dlg.driveGiven = 1;
    dlg.note = note;
    dlg.startAtOnce = 1;
    const bool ok = Watch(&dlg);
    driveUsed = dlg.drive;
    return ok;
  }
  bool Restore(const ProjectInfo& project, DWORD pointIndex, const std::u16string& into, const std::u16string& folder) {
    CRestoreBoxDlg dlg;
    dlg.project = project;
    dlg.pointIndex = pointIndex;
    dlg.destination = into;
    dlg.folderName = folder;
    dlg.startAtOnce = 1;
    return Watch(&dlg);
  }
};

TEST(BackupKeyProvider, KeyProtectedProjectsThroughTheRealService) {
  svctest::ServiceMachine m;
  StartWithSoftKeyAccount(&m, kAccount, kIdentity, kPassword);
  if (HasFatalFailure()) return;
  ASSERT_NE(BackupInit(), 0);
  Messages messages;

  // No key yet: the tool asks for one and keeps no connection.
  IRemoteService* remote = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        messages.Take();
        return !CheckServiceReady(&remote) && messages.Take().empty() == false;
      },
      60000));
  const size_t threads = ThreadCount();
  EXPECT_FALSE(CheckServiceReady(&remote));
  EXPECT_EQ(remote, nullptr);
  EXPECT_EQ(messages.Take(), One(IDS_INSERT_KEY));
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; }, 10000)) << "the refused connection is closed";

  HWND main = MessageWindow(), dialog = MessageWindow();
  Inbox in(main);
  IServiceConnection* connection = nullptr;
  ConnectClient(main, {dialog}, &connection);
  if (HasFatalFailure()) return;
  IRemoteService* console = connection->GetRemoteService();
  SoftKeyLogon logon;
  ASSERT_TRUE(logon.HandOver(kAccount, kPassword));
  ASSERT_TRUE(in.WaitFor(dialog, WM_NOTIFY_KEY_ARRIVED));
  // Present but not logged on.
  const size_t withConsole = ThreadCount();
  EXPECT_FALSE(CheckServiceReady(&remote));
  EXPECT_EQ(messages.Take(), One(IDS_LOGON_FIRST));
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= withConsole; }, 10000)) << "the refused connection is closed";
  ASSERT_TRUE(console->Login(kPassword));
  ASSERT_TRUE(CheckServiceReady(&remote));
  ASSERT_NE(remote, nullptr);
  remote->Release();
  EXPECT_TRUE(messages.Take().empty());

  // A box with files in it.
  const char letter = CreateOpenBox(console, &in, main, dialog, "BackBox");
  ASSERT_NE(letter, 0) << "the box did not open";
  const std::string root = std::string(1, letter) + ":\\";
  const std::u16string drive = {static_cast<char16_t>(letter), u':'};
  std::string big(200 * 1024, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + i / 977) & 0xFF);
  ASSERT_TRUE(CreateDirectoryA((root + "docs").c_str(), nullptr)) << letter << " " << GetLastError();
  ASSERT_TRUE(WriteFileAt(root + "docs\\" + Ansi(u"说明.txt"), Ansi(u"保险箱里的文件")));
  ASSERT_TRUE(WriteFileAt(root + "big.bin", big));
  ASSERT_TRUE(WriteFileAt(root + "gone.txt", "to be deleted"));
  ASSERT_TRUE(SetFileAttributesA((root + "gone.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  const auto first = Tree(root);

  struct Kind {
    BYTE type;
    const char* password;
    const char16_t* name;
  } kinds[] = {{2, "", u"KeyOnly"}, {4, "pw4", u"KeyAndPassword"}};
  ASSERT_TRUE(CreateDirectoryA("C:\\bk", nullptr));
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.type);
    const std::u16string folder = std::u16string(u"C:\\bk\\") + k.name;
    const std::u16string project = folder + u"\\" + k.name + u".ibp";
    {
      KeyProviderRef key;
      ASSERT_TRUE(key.Acquire(k.type));
      EngineRef engine;
      DWORD error = 0;
      ASSERT_TRUE(
          engine.e->CreateProject(folder.c_str(), "desc", "{G}", drive.c_str(), k.password, key.get(), k.type, &error))
          << error;
    }
    DWORD error = 0;
    ASSERT_TRUE(BackupOnce(project, k.password, k.type, drive, &error)) << error;
    ASSERT_TRUE(RestoreLast(project, k.password, k.type, u"C:\\", std::u16string(k.name) + u"_full", &error)) << error;
    ExpectSameTree(first, Tree(std::string("C:\\") + Utf8(k.name) + "_full\\"));
  }

  // Changed, added and deleted; the incremental run restores the new state.
  // Points are stamped to the second and FAT keeps write times to two
  // seconds: a change within two seconds of a point is not seen by the next
  // incremental run (the engine compares times only).
  for (int i = 0; i < 3; ++i) NextSecond();
  ASSERT_TRUE(WriteFileAt(root + "big.bin", big.substr(0, 5000) + "changed"));
  ASSERT_TRUE(WriteFileAt(root + "docs\\new.txt", "added"));
  SetFileAttributesA((root + "gone.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(DeleteFileA((root + "gone.txt").c_str()));
  const auto second = Tree(root);
  vandu::EnsureGuiApplication();
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.type);
    const std::u16string project = std::u16string(u"C:\\bk\\") + k.name + u"\\" + k.name + u".ibp";
    DWORD error = 0;
    if (k.type == 2) {
      // Through the tool's backup dialog, its worker and progress.
      ProjectInfo info;
      info.path = project;
      info.name = k.name;
      info.protectionType = k.type;
      std::strcpy(info.guid, "{G}");
      // The drive given in lower case is shown and used upper-cased.
      std::u16string lower = drive;
      lower[0] = static_cast<char16_t>(lower[0] + 32);
      DialogRun run;
      ASSERT_TRUE(run.Run(info, lower, u"第二次"));
      EXPECT_EQ(run.driveUsed, drive);
      // A run leaves no service connection open behind it (the first dialogs
      // started the threads the user interface keeps).
      const size_t afterBackup = ThreadCount();
      EXPECT_TRUE(run.progressSeen);
      EXPECT_EQ(run.prompts, One(IDS_BACKUP_DONE));
      CLastBackupRecord record;
      EXPECT_TRUE(record.RecordNamesProject(drive, u"{G}")) << "the box names the project that backs it up";
      // The newer point through the restore dialog into a new folder.
      DialogRun restore;
      ASSERT_TRUE(restore.Restore(info, 1, u"C:\\", u"KeyOnly_incr"));
      EXPECT_TRUE(restore.progressSeen);
      EXPECT_EQ(restore.prompts, One(IDS_RESTORE_DONE));
      EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= afterBackup; }, 10000))
          << ThreadCount() << " threads after the restore, " << afterBackup << " before";
    } else {
      ASSERT_TRUE(BackupOnce(project, k.password, k.type, drive, &error)) << error;
      ASSERT_TRUE(RestoreLast(project, k.password, k.type, u"C:\\", std::u16string(k.name) + u"_incr", &error))
          << error;
    }
    ExpectSameTree(second, Tree(std::string("C:\\") + Utf8(k.name) + "_incr\\"));
  }

  // Type 4 re-protected with a password only: it opens without the key item,
  // and the old password is refused.
  {
    const std::u16string project = u"C:\\bk\\KeyAndPassword\\KeyAndPassword.ibp";
    KeyProviderRef key;
    EngineRef engine;
    DWORD error = 0;
    ASSERT_TRUE(Open(&engine, &key, project, "pw4", 4, &error)) << error;
    ASSERT_TRUE(engine.e->ChangePassword("pw4", "new3", key.get(), 3, &error)) << error;
    EngineRef again;
    KeyProviderRef none;
    EXPECT_FALSE(Open(&again, &none, project, "pw4", 3, &error));
    EXPECT_EQ(error, mrv::ARCHIVE_ERR_BAD_PASSWORD);
    EngineRef third;
    EXPECT_TRUE(Open(&third, &none, project, "new3", 3, &error)) << error;
  }
  EXPECT_TRUE(messages.Take().empty());

  // The same through the command line, as the console starts the tool: "-B"
  // backs the box up into the project its record names, "-R" restores the
  // newest point into the box; each run ends by itself.
  {
    for (int i = 0; i < 3; ++i) NextSecond();
    const std::string program = m.build + "/bin/VanduBackup";
    ASSERT_TRUE(WriteFileAt(root + "docs\\third.txt", "third run"));
    {
      // As a person: the select-action dialog names the project the box's
      // record gives; a note typed, "开始备份" clicked, the progress shown,
      // the result prompt closed.
      ASSERT_TRUE(WriteThresholdFile(u"C:\\bk\\KeyOnly\\KeyOnly.ibp", 2));
      XSession x("backup_tool_console_flow");
      ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
      const pid_t pid = Start(x, program, {"-B", std::string(1, letter), "BackBox"});
      auto top = x.WaitTop("选择操作");
      ASSERT_TRUE(top) << "the select-action dialog never showed";
      auto path = x.WaitControl(top->hwnd, IDC_PROJECT_PATH);
      auto noteEdit = x.WaitControl(top->hwnd, IDC_NOTE);
      auto start = x.WaitControl(top->hwnd, IDOK);
      ASSERT_TRUE(path && noteEdit && start);
      EXPECT_EQ(path->text, "C:\\bk\\KeyOnly\\KeyOnly.ibp");
      EXPECT_EQ(start->text, "开始备份");
      x.Screenshot("select_action");
      ASSERT_TRUE(x.ClickToFocus(*noteEdit));
      x.Type("third note 第三次");
      ASSERT_TRUE(
          x.WaitFor([&](const UiWindow& w) { return w.hwnd == noteEdit->hwnd && w.text == "third note 第三次"; }));
      x.Screenshot("note_typed");
      x.Click(*start);
      // The progress shows only while the run lasts; the wait ends at the
      // result prompt too (it closes itself after a few seconds).
      auto progress = x.WaitFor(
          [](const UiWindow& v) {
            return v.visible && ((v.parent == 0 && v.text == "Vandu工作进度") || v.ctrlId == IDC_PROMPT_TEXT);
          },
          30000);
      if (progress && progress->ctrlId != IDC_PROMPT_TEXT) x.Screenshot("progress");
      auto prompt = x.WaitTop("提示", 60000);
      ASSERT_TRUE(prompt) << "no result prompt";
      auto promptText = x.WaitControl(prompt->hwnd, IDC_PROMPT_TEXT);
      ASSERT_TRUE(promptText);
      EXPECT_EQ(promptText->text, "数据备份完成!");
      x.Screenshot("result");
      auto ok = x.WaitControl(prompt->hwnd, IDOK);
      ASSERT_TRUE(ok);
      x.Click(*ok);
      // Three points now, more than the project's threshold of 2: the point
      // manager is offered.
      auto manager =
          x.WaitFor([](const UiWindow& w) { return w.top == w.hwnd && w.visible && w.text == "备份点管理"; });
      ASSERT_TRUE(manager) << "the point manager was not offered";
      auto pointList = x.WaitControl(manager->hwnd, IDC_POINT_LIST);
      ASSERT_TRUE(pointList);
      ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) {
        return w.parent == pointList->hwnd && w.text.find("(最后一次备份)third note 第三次") != std::string::npos;
      })) << "the new point is not listed";
      x.Screenshot("point_manager_offered");
      x.Click(*x.WaitControl(manager->hwnd, IDCANCEL));
      EXPECT_EQ(WaitExit(pid), 0);
    }
    const std::vector<std::u16string> notes = PointNotes(u"C:\\bk\\KeyOnly\\KeyOnly.ibp", 2);
    ASSERT_EQ(notes.size(), 3u) << "the run from the console's command line added a point";
    EXPECT_EQ(notes[2], u"third note 第三次");
    const auto third = Tree(root);
    ASSERT_TRUE(DeleteFileA((root + "docs\\third.txt").c_str()));
    {
      // "-R": the points listed newest first with the newest chosen; OK
      // restores it into the box itself.
      XSession x("backup_tool_console_restore");
      ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
      const pid_t pid = Start(x, program, {"-R", std::string(1, static_cast<char>(letter + 32))});
      auto chooser = x.WaitTop("选择备份点");
      ASSERT_TRUE(chooser) << "the point chooser never showed";
      auto newest = x.WaitFor([&](const UiWindow& w) {
        return w.top == chooser->hwnd && w.className == "#listitem" && w.ctrlId == 0x10000;
      });
      ASSERT_TRUE(newest);
      EXPECT_TRUE(newest->focused) << "the newest point is preselected";
      EXPECT_NE(newest->text.find("(最后一次备份)third note 第三次"), std::string::npos) << newest->text;
      x.Screenshot("point_chooser");
      x.Click(*x.WaitControl(chooser->hwnd, IDOK));
      auto prompt = x.WaitTop("提示", 60000);
      ASSERT_TRUE(prompt) << "no result prompt";
      auto promptText = x.WaitControl(prompt->hwnd, IDC_PROMPT_TEXT);
      ASSERT_TRUE(promptText);
      EXPECT_EQ(promptText->text, "数据恢复完成!");
      x.Screenshot("restored");
      x.Click(*x.WaitControl(prompt->hwnd, IDOK));
      EXPECT_EQ(WaitExit(pid), 0);
    }
    EXPECT_EQ(ReadFileAt(root + "docs\\third.txt"), "third run") << "restored into the box itself";
  }
  EXPECT_TRUE(messages.Take().empty());

  // A provider taken while the key was there, the key gone before the run:
  // the project does not open; afterwards the tool asks for the key.
  ASSERT_TRUE(console->UnMountAll());
  {
    KeyProviderRef key;
    ASSERT_TRUE(key.Acquire(2));
    in.Clear();
    ASSERT_TRUE(logon.End());
    ASSERT_TRUE(in.WaitFor(dialog, WM_NOTIFY_KEY_LEFT));
    ASSERT_TRUE(WaitUntil([&] { return !console->HaveActiveKey(); }, 30000));
    EngineRef engine;
    BYTE got = 0;
    char guid[100] = {}, description[100] = {};
    char16_t source[100] = {};
    DWORD error = 0;
    EXPECT_FALSE(engine.e->OpenProject(u"C:\\bk\\KeyOnly\\KeyOnly.ibp", "", key.get(), &got, guid, 100, source, 100,
                                       description, 100, &error));
  }
  {
    KeyProviderRef key;
    EXPECT_FALSE(key.Acquire(4));
    EXPECT_EQ(messages.Take(), One(IDS_INSERT_KEY));
  }
  // The key back and logged on: the project opens with its three points.
  in.Clear();
  ASSERT_TRUE(logon.HandOver(kAccount, kPassword));
  ASSERT_TRUE(in.WaitFor(dialog, WM_NOTIFY_KEY_ARRIVED, 30));
  ASSERT_TRUE(console->Login(kPassword));
  EXPECT_EQ(PointNotes(u"C:\\bk\\KeyOnly\\KeyOnly.ibp", 2).size(), 3u) << "no point from the failed open";
  StopServiceAndTearDown(&m, &in, main, dialog, connection);
}

}  // namespace
