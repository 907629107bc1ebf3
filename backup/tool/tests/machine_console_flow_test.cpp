// The console's backup flow as a person runs it, under Xvfb with the real
// service: "-B" for an open box without a record asks for a new project
// (its folder chosen in the folder browser with clicks, password
// protection typed), creates it and backs the box up at once; the second
// "-B" confirms the project, chosen again through the file dialog, asks its
// password (a wrong one refused, the right one taken) with the run's note,
// and adds a point. Both points restore equal, file by file.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <shlobj.h>
#include <string>
#include <vector>

#include "BackupRun.h"
#include "NamedEvent.h"
#include "OpenProject.h"
#include "ServiceMachine.h"
#include "SoftKeyLogon.h"
#include "ToolCore.h"
#include "VanduBackup.h"
#include "backup_machine.h"
#include "vandu/testing/machine_client.h"
#include "vandu/ui_session.h"
#include "win32/service.h"

namespace {

using namespace bktest;
using svctest::WaitUntil;
using vandu::ui::UiWindow;
using vandu::ui::XSession;

constexpr char kAccount[] = "flow-user";
constexpr char kIdentity[] = "SOFTKEY-FLOW-0001";
constexpr char kPassword[] = "flow1234";

// Types into a control after a click has given it the focus (password
// edits publish no text).
void TypeInto(const XSession& x, const UiWindow& w, const std::string& text, bool secret = false) {
  ASSERT_TRUE(x.ClickToFocus(w)) << w.ctrlId;
  x.Type(text);
  if (secret) return;
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& v) { return v.hwnd == w.hwnd && v.text == text; }))
      << "typed into " << w.ctrlId;
}

// Chooses a file in the file dialog as a person does: its folder typed
// into the name field and entered, then the file's name typed and entered
// (a first Enter may only take the name field's completion).
bool ChooseInFileDialog(const XSession& x, const UiWindow& dialog, const std::string& windowsPathUtf8,
                        const std::string& step) {
  auto name = x.WaitControl(dialog, 0x0480);
  if (!name || !x.ClickToFocus(*name)) return false;
  x.Key("ctrl+a");
  x.Type(windowsPathUtf8);
  x.Screenshot(step);
  for (int i = 0; i < 3; ++i) {
    x.Key("Return");
    if (x.WaitGone([&](const UiWindow& w) { return w.hwnd == dialog.hwnd; }, 3000)) return true;
  }
  x.Screenshot(step + "_stayed");
  return false;
}

// Clicks a button that closes its window, again when a click was lost.
bool ClickClosing(const XSession& x, const UiWindow& button) {
  for (int i = 0; i < 3; ++i) {
    x.Click(button);
    if (x.WaitGone([&](const UiWindow& w) { return w.hwnd == button.top; }, 3000)) return true;
  }
  return false;
}

// The password dialog answered with a wrong password (its message closed)
// and then the right one; `shownId` shows `shown` each time.
void AnswerPasswords(const XSession& x, const char* wrong, const char* right, int shownId, const std::string& shown,
                     const std::string& step) {
  for (const char* typed : {wrong, right}) {
    auto ask = x.WaitTop("请输入口令");
    ASSERT_TRUE(ask) << "no password dialog";
    auto field = x.WaitControl(ask->hwnd, shownId);
    auto password = x.WaitControl(ask->hwnd, IDC_PASSWORD);
    ASSERT_TRUE(field && password);
    EXPECT_EQ(field->text, shown);
    TypeInto(x, *password, typed, true);
    x.Screenshot(step + "_" + typed);
    auto ok = x.WaitControl(ask->hwnd, IDOK);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ClickClosing(x, *ok));
    if (std::string(typed) == right) return;
    auto box = x.WaitFor([](const UiWindow& w) { return w.className == "#32770" && w.parent == 0; });
    ASSERT_TRUE(box) << "no message for the wrong password";
    auto text = x.WaitFor([&](const UiWindow& w) { return w.parent == box->hwnd && w.className == "Static"; });
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "密码不正确，请重新输入!");
    x.Screenshot(step + "_refused");
    auto boxOk =
        x.WaitFor([&](const UiWindow& w) { return w.parent == box->hwnd && w.className == "Button" && w.visible; });
    ASSERT_TRUE(boxOk);
    x.Click(*boxOk);
    ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == box->hwnd; }));
  }
}

std::optional<UiWindow> Row(const XSession& x, uint32_t top, const std::string& text) {
  // A row's text is its cells joined by tabs; this compares the first.
  return x.WaitFor([&](const UiWindow& w) {
    return w.className == "#listitem" && w.top == top && w.text.substr(0, w.text.find('\t')) == text;
  });
}

// The progress of a run, when it lasts long enough to be seen; the wait ends
// at the result prompt too (it closes itself after a few seconds).
void ShotProgress(const XSession& x, const std::string& step) {
  auto w = x.WaitFor(
      [](const UiWindow& v) {
        return v.visible && ((v.parent == 0 && v.text == "Vandu工作进度") || v.ctrlId == IDC_PROMPT_TEXT);
      },
      30000);
  if (w && w->ctrlId != IDC_PROMPT_TEXT) x.Screenshot(step);
}

// The result prompt of a run: its text, closed with its button.
std::string ClosePrompt(const XSession& x, const std::string& step) {
  auto text = x.WaitFor([](const UiWindow& w) { return w.ctrlId == IDC_PROMPT_TEXT && w.visible; }, 90000);
  if (!text) return "no prompt";
  auto prompt = x.WaitFor([&](const UiWindow& w) { return w.hwnd == text->top; });
  auto ok = x.WaitControl(prompt->hwnd, IDOK);
  if (!prompt || !ok) return "no prompt controls";
  x.Screenshot(step);
  x.Click(*ok);
  return text->text;
}

// A machine with the service, a soft-key account logged on through a
// connection of two message windows, and the box FlowBox open on `letter`;
// the service is stopped and the machine torn down however the test ends.
class BackupConsoleFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    StartWithSoftKeyAccount(&m, kAccount, kIdentity, kPassword);
    if (HasFatalFailure()) return;
    ASSERT_NE(BackupInit(), 0);
    main = MessageWindow();
    dialog = MessageWindow();
    inbox.emplace(main);
    ConnectClient(main, {dialog}, &connection);
    if (HasFatalFailure()) return;
    console = connection->GetRemoteService();
    ASSERT_TRUE(logon.HandOver(kAccount, kPassword));
    ASSERT_TRUE(inbox->WaitFor(dialog, WM_NOTIFY_KEY_ARRIVED));
    ASSERT_TRUE(console->Login(kPassword));
    letter = CreateOpenBox(console, &*inbox, main, dialog, "FlowBox");
    ASSERT_NE(letter, 0) << "the box did not open";
    root = std::string(1, letter) + ":\\";
  }
  void TearDown() override {
    if (connection) StopServiceAndTearDown(&m, &*inbox, main, dialog, connection);
  }

  svctest::ServiceMachine m;
  HWND main = nullptr, dialog = nullptr;
  std::optional<Inbox> inbox;
  IServiceConnection* connection = nullptr;
  IRemoteService* console = nullptr;
  SoftKeyLogon logon;
  char letter = 0;
  std::string root;
};

TEST_F(BackupConsoleFlow, NewProjectThenConfirmedProjectWithItsPassword) {
  ASSERT_TRUE(CreateDirectoryA((root + "docs").c_str(), nullptr));
  ASSERT_TRUE(WriteFileAt(root + "docs\\" + Ansi(u"说明.txt"), Ansi(u"保险箱里的文件")));
  std::string big(150 * 1024, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 513) & 0xFF);
  ASSERT_TRUE(WriteFileAt(root + "big.bin", big));
  ASSERT_TRUE(WriteFileAt(root + "gone.txt", "to be deleted"));
  ASSERT_TRUE(CreateDirectoryA("C:\\bk", nullptr));
  const auto first = Tree(root);
  const std::string program = m.build + "/bin/VanduBackup";
  const std::u16string project = u"C:\\bk\\FlowBox(备份)\\FlowBox(备份).ibp";

  {
    // A box without a record: the new-backup dialog first, without "上一步".
    XSession x("backup_tool_console_flow_new");
    ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
    const pid_t pid = Start(x, program, {"-B", std::string(1, letter), "FlowBox"});
    auto top = x.WaitTop("创建新备份");
    ASSERT_TRUE(top) << "the new-backup dialog never showed";
    auto name = x.WaitControl(top->hwnd, IDC_BACKUP_NAME);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text, "FlowBox(备份)");
    auto previous = x.WaitControl(top->hwnd, IDC_PREVIOUS, 1000);
    EXPECT_TRUE(!previous || !previous->visible);
    x.Screenshot("new_backup");
    // The destination chosen in the folder browser: C: opened, bk clicked.
    auto browse = x.WaitControl(top->hwnd, IDC_BROWSE_DESTINATION);
    ASSERT_TRUE(browse);
    x.Click(*browse);
    auto browser = x.WaitTop("浏览文件夹");
    ASSERT_TRUE(browser) << "no folder browser";
    auto drive = Row(x, browser->hwnd, "C:\\");
    ASSERT_TRUE(drive);
    x.Screenshot("browser_drives");
    x.DoubleClick(*drive);
    auto bk = Row(x, browser->hwnd, "bk");
    ASSERT_TRUE(bk) << "C: not opened";
    x.Click(*bk);
    ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) {
      return w.top == browser->hwnd && w.ctrlId == kBrowsePathEditId && w.text == "C:\\bk";
    }));
    x.Screenshot("browser_bk_selected");
    auto ok = x.WaitControl(browser->hwnd, IDOK);
    ASSERT_TRUE(ok);
    x.Click(*ok);
    ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) {
      return w.top == top->hwnd && w.ctrlId == IDC_DESTINATION && w.text == "C:\\bk";
    })) << "the destination did not take the chosen folder";
    // Password protection, typed twice; a note.
    auto radio = x.WaitControl(top->hwnd, IDC_RADIO_USE_PASSWORD);
    ASSERT_TRUE(radio);
    x.Click(*radio);
    auto password =
        x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.ctrlId == IDC_PASSWORD && w.enabled; });
    auto confirm = x.WaitControl(top->hwnd, IDC_CONFIRM);
    auto note = x.WaitControl(top->hwnd, IDC_NOTE);
    ASSERT_TRUE(password && confirm && note);
    TypeInto(x, *password, "pw12", true);
    TypeInto(x, *confirm, "pw12", true);
    TypeInto(x, *note, "first 第一次");
    x.Screenshot("new_backup_filled");
    auto create = x.WaitControl(top->hwnd, IDC_CREATE);
    ASSERT_TRUE(create);
    x.Click(*create);
    // The backup starts at once: progress, then the prompt.
    ShotProgress(x, "first_progress");
    EXPECT_EQ(ClosePrompt(x, "first_result"), "数据备份完成!");
    EXPECT_EQ(WaitExit(pid), 0);
  }
  ASSERT_EQ(PointNotes(project, 3, "pw12"), std::vector<std::u16string>{u"first 第一次"});
  CLastBackupRecord record;
  std::u16string guid, recorded;
  ASSERT_TRUE(record.ReadLastBackupRecord(std::u16string{static_cast<char16_t>(letter), u':'}, &guid, &recorded));
  EXPECT_EQ(recorded, project);

  // Changed, added and deleted.
  for (int i = 0; i < 3; ++i) NextSecond();
  ASSERT_TRUE(WriteFileAt(root + "big.bin", big.substr(0, 4000) + "changed"));
  ASSERT_TRUE(WriteFileAt(root + "docs\\new.txt", "added"));
  ASSERT_TRUE(DeleteFileA((root + "gone.txt").c_str()));
  const auto second = Tree(root);

  {
    // The record names the project: the select-action dialog; the project
    // chosen again through the file dialog; its password asked.
    XSession x("backup_tool_console_flow_confirm");
    ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
    const pid_t pid = Start(x, program, {"-B", std::string(1, letter), "FlowBox"});
    auto top = x.WaitTop("选择操作");
    ASSERT_TRUE(top) << "the select-action dialog never showed";
    auto path = x.WaitControl(top->hwnd, IDC_PROJECT_PATH);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->text, "C:\\bk\\FlowBox(备份)\\FlowBox(备份).ibp");
    x.Screenshot("select_action");
    auto browse = x.WaitControl(top->hwnd, IDC_BROWSE);
    ASSERT_TRUE(browse);
    std::vector<uint32_t> before;
    for (const UiWindow& w : x.Windows()) before.push_back(w.hwnd);
    x.Click(*browse);
    // The file dialog's frame: a new window of the program over the dialog.
    auto files = x.WaitFor([&](const UiWindow& w) {
      return w.pid == pid && w.visible && w.top == w.hwnd && w.text == "打开" &&
             std::find(before.begin(), before.end(), w.hwnd) == before.end();
    });
    ASSERT_TRUE(files) << "no file dialog";
    x.Screenshot("file_dialog");
    ASSERT_TRUE(ChooseInFileDialog(x, *files, Utf8(project), "file_typed")) << "the file dialog stayed";
    ASSERT_TRUE(x.WaitFor(
        [&](const UiWindow& w) { return w.top == top->hwnd && w.ctrlId == IDC_ACTION_TEXT && w.text == "备份到："; }));
    auto note = x.WaitControl(top->hwnd, IDC_NOTE);
    ASSERT_TRUE(note);
    TypeInto(x, *note, "second 第二次");
    x.Screenshot("project_chosen");
    auto start = x.WaitControl(top->hwnd, IDOK);
    ASSERT_TRUE(start);
    x.Click(*start);
    // A wrong password: the message, then the dialog again.
    AnswerPasswords(x, "bad", "pw12", IDC_NOTE, "second 第二次", "password");
    if (HasFatalFailure()) return;
    ShotProgress(x, "second_progress");
    EXPECT_EQ(ClosePrompt(x, "second_result"), "数据备份完成!");
    EXPECT_EQ(WaitExit(pid), 0);
  }

  // Two points, both restorable, each equal to the box as it was.
  EXPECT_EQ(PointNotes(project, 3, "pw12"), (std::vector<std::u16string>{u"first 第一次", u"second 第二次"}));
  OpenedProject opened;
  ASSERT_TRUE(OpenBackupProject(project, ASK_PASSWORD, u"pw12", &opened));
  ASSERT_EQ(opened.points.size(), 2u);
  EXPECT_EQ(opened.points[0].restorable, 1u);
  EXPECT_EQ(opened.points[1].restorable, 1u);
  DWORD error = 0;
  ASSERT_TRUE(RestorePointAt(project, "pw12", 3, 0, u"C:\\", u"r_first", &error)) << error;
  ExpectSameTree(first, Tree("C:\\r_first\\"));
  ASSERT_TRUE(RestorePointAt(project, "pw12", 3, 1, u"C:\\", u"r_second", &error)) << error;
  ExpectSameTree(second, Tree("C:\\r_second\\"));

  // "-R" for the box without its record: the project file chosen in the file
  // dialog, its password asked (wrong, then right), a point chosen and
  // restored into a new folder on the box.
  const std::u16string drive = {static_cast<char16_t>(letter), u':'};
  for (const char* f : {"backup.id", "backup.path"}) {
    const std::string file = root + "vandu_backup_reserve\\" + f;
    SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(DeleteFileA(file.c_str())) << f;
  }
  SetFileAttributesA((root + "vandu_backup_reserve").c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(RemoveDirectoryA((root + "vandu_backup_reserve").c_str()));
  {
    XSession x("backup_tool_console_flow_restore");
    ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
    const pid_t pid = Start(x, program, {"-R", std::string(1, letter)});
    auto files =
        x.WaitFor([&](const UiWindow& w) { return w.pid == pid && w.visible && w.top == w.hwnd && w.text == "打开"; });
    if (!files) x.Screenshot("no_file_dialog");
    ASSERT_TRUE(files) << "no file dialog; the program's exit " << WaitExit(pid, 0);
    x.Screenshot("file_dialog");
    ASSERT_TRUE(ChooseInFileDialog(x, *files, Utf8(project), "file_typed")) << "the file dialog stayed";
    AnswerPasswords(x, "pw13", "pw12", IDC_PROJECT_PATH, "C:\\bk\\FlowBox(备份)\\FlowBox(备份).ibp",
                    "restore_password");
    if (HasFatalFailure()) return;
    // The point chooser lists the newest point first; the older one is
    // clicked and taken.
    auto chooser = x.WaitTop("选择备份点");
    ASSERT_TRUE(chooser) << "no point chooser";
    auto newest = Row(x, chooser->hwnd, Ansi(opened.points[1].time));
    auto older = Row(x, chooser->hwnd, Ansi(opened.points[0].time));
    ASSERT_TRUE(newest && older);
    EXPECT_EQ(newest->ctrlId, 0x10000);
    EXPECT_EQ(older->ctrlId, 0x10001);
    EXPECT_NE(newest->text.find("second 第二次"), std::string::npos) << newest->text;
    x.Click(*older);
    x.Screenshot("restore_point_chosen");
    auto take = x.WaitControl(chooser->hwnd, IDOK);
    ASSERT_TRUE(take);
    ASSERT_TRUE(ClickClosing(x, *take));
    ShotProgress(x, "restore_progress");
    EXPECT_EQ(ClosePrompt(x, "restore_result"), "数据恢复完成!");
    EXPECT_EQ(WaitExit(pid), 0);
  }
  std::string folder = Ansi(u"FlowBox(备份)_") + Ansi(opened.points[0].time);
  for (char& c : folder)
    if (c == ':') c = '_';
  ExpectSameTree(first, Tree(root + folder + "\\"));

  // "-B" whose record names a project that is gone: the select-action dialog
  // without a path; "创建新备份" and "上一步" lead back to it; "退出" ends.
  ASSERT_TRUE(record.WriteLastBackupRecord(drive, u"{GONE}", u"C:\\bk\\gone\\gone.ibp"));
  {
    XSession x("backup_tool_console_flow_lost");
    ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
    const pid_t pid = Start(x, program, {"-B", std::string(1, letter), "FlowBox"});
    auto top = x.WaitTop("选择操作");
    ASSERT_TRUE(top);
    auto hint = x.WaitControl(top->hwnd, IDC_ACTION_TEXT);
    auto path = x.WaitControl(top->hwnd, IDC_PROJECT_PATH);
    ASSERT_TRUE(hint && path);
    EXPECT_EQ(hint->text, "未找到您上次备份的路径，请您手动选择一个备份。");
    EXPECT_EQ(path->text, "");
    x.Screenshot("lost_select_action");
    auto createNew = x.WaitControl(top->hwnd, IDC_CREATE_NEW);
    ASSERT_TRUE(createNew);
    x.Click(*createNew);
    auto create = x.WaitTop("创建新备份");
    ASSERT_TRUE(create);
    auto previous =
        x.WaitFor([&](const UiWindow& w) { return w.top == create->hwnd && w.ctrlId == IDC_PREVIOUS && w.visible; });
    ASSERT_TRUE(previous) << "no 上一步 on a later pass";
    x.Screenshot("lost_new_backup");
    x.Click(*previous);
    auto again = x.WaitFor([&](const UiWindow& w) { return w.parent == 0 && w.text == "选择操作" && w.visible; });
    ASSERT_TRUE(again) << "not back at the select-action dialog";
    auto quit = x.WaitControl(again->hwnd, IDCANCEL);
    ASSERT_TRUE(quit);
    x.Screenshot("lost_back");
    x.Click(*quit);
    EXPECT_EQ(WaitExit(pid), 0);
  }
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA("C:\\bk\\*", &found);
  int projects = 0;
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if (found.cFileName[0] != '.') ++projects;
    } while (FindNextFileA(h, &found));
    FindClose(h);
  }
  EXPECT_EQ(projects, 1) << "nothing new was made";
}

// A backup onto a destination whose disk is full: the tool names the cause
// as a restore does, lists what failed, reports the failure, and the box it
// backed up stays open with its files; the project keeps its points.
TEST_F(BackupConsoleFlow, AFullDestinationSaysSo) {
  ASSERT_TRUE(WriteFileAt(root + Ansi(u"说明.txt"), Ansi(u"保险箱里的文件")));
  std::string big(600 * 1024, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 13 + i / 511) & 0xFF);
  ASSERT_TRUE(WriteFileAt(root + "big.bin", big));
  const auto tree = Tree(root);
  // The destination: a second box, the project made on it, then filled.
  inbox->Clear();
  ASSERT_TRUE(console->CreateDisk(16, "Dest", 'C', dialog));
  ASSERT_TRUE(inbox->WaitFor(
      [&](const Inbox& i) { return i.Count(dialog, WM_FORMAT_THREAD_END) && i.Count(main, WM_NOTIFY_DISK_MOUNTED); }));
  char dest = 0;
  for (const DISK_ENTRY& e : Boxes(console))
    if (e.nDrive != letter && e.bMounted == 1) dest = e.nDrive;
  ASSERT_NE(dest, 0) << "the destination box did not open";
  ASSERT_TRUE(WaitUntil([&] { return DrivePresent(dest); }, 30000));
  const std::string destRoot = std::string(1, dest) + ":\\";
  const std::u16string folder = FromAnsi(destRoot) + u"Full";
  const std::u16string project = folder + u"\\Full.ibp";
  const char guid[] = "{6A0C9F2E-4B1D-4E3A-9C7B-2D5E8F1A3B4C}";
  {
    EngineRef engine;
    DWORD error = 0;
    ASSERT_TRUE(
        engine.e->CreateProject(folder.c_str(), "", guid, FromAnsi(root.substr(0, 2)).c_str(), "", nullptr, 1, &error))
        << error;
  }
  CLastBackupRecord record;
  ASSERT_TRUE(record.WriteLastBackupRecord(FromAnsi(root.substr(0, 2)), FromAnsi(guid), project));
  {
    const std::string fill = destRoot + "fill.bin";
    HANDLE h = CreateFileA(fill.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string chunk(1 << 20, 'f');
    DWORD done = 0;
    for (size_t n = chunk.size(); n >= 512; n /= 2)
      while (WriteFile(h, chunk.data(), DWORD(n), &done, nullptr) && done == n) {}
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL)) << "the destination is full";
    FlushFileBuffers(h);
    CloseHandle(h);
  }

  XSession x("backup_tool_console_flow_full");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  const pid_t pid = Start(x, m.build + "/bin/VanduBackup", {"-B", std::string(1, letter), "FlowBox"});
  auto top = x.WaitTop("选择操作");
  ASSERT_TRUE(top) << "the select-action dialog never showed";
  auto path = x.WaitControl(top->hwnd, IDC_PROJECT_PATH);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->text, Utf8(project));
  x.Screenshot("full_select_action");
  auto start = x.WaitControl(top->hwnd, IDOK);
  ASSERT_TRUE(start);
  x.Click(*start);
  // The cause, in a message of its own (or whatever came instead).
  auto text = x.WaitFor(
      [&](const UiWindow& w) {
        return w.pid == pid && w.visible && w.className == "Static" &&
               (w.text == "保存的目的路径空间不足，请确定!" || w.text == "数据备份失败!" || w.text == "错误列表");
      },
      90000);
  x.Screenshot("full_cause");
  ASSERT_TRUE(text) << "no message";
  ASSERT_EQ(text->text, "保存的目的路径空间不足，请确定!");
  auto box = x.WaitFor([&](const UiWindow& w) { return w.hwnd == text->parent; });
  ASSERT_TRUE(box);
  auto boxOk =
      x.WaitFor([&](const UiWindow& w) { return w.parent == box->hwnd && w.className == "Button" && w.visible; });
  ASSERT_TRUE(boxOk);
  // The box's record may outlive it: what follows is waited for instead.
  std::optional<UiWindow> list;
  for (int i = 0; i < 3 && !list; ++i) {
    x.Click(*boxOk);
    list = x.WaitFor([](const UiWindow& w) { return w.parent == 0 && w.visible && w.text == "错误列表"; }, 5000);
  }
  ASSERT_TRUE(list) << "no error list";
  auto rows = x.WaitFor([&](const UiWindow& w) {
    return w.className == "#listitem" && w.top == list->hwnd && w.text.find(Utf8(folder)) != std::string::npos;
  });
  EXPECT_TRUE(rows) << "the error list does not name the destination";
  x.Screenshot("full_error_list");
  auto close = x.WaitControl(list->hwnd, IDCANCEL);
  ASSERT_TRUE(close);
  ASSERT_TRUE(ClickClosing(x, *close));
  EXPECT_EQ(ClosePrompt(x, "full_result"), "数据备份失败!");
  EXPECT_EQ(WaitExit(pid), 0);

  // The box is as it was, open; the project has no point.
  EXPECT_TRUE(DrivePresent(letter));
  ExpectSameTree(tree, Tree(root));
  bool listed = false;
  for (const DISK_ENTRY& e : Boxes(console))
    if (e.nDrive == letter) listed = e.bMounted == 1;
  EXPECT_TRUE(listed) << "the box is no longer listed open";
  {
    KeyProviderRef key;
    EngineRef engine;
    DWORD error = 0;
    ASSERT_TRUE(Open(&engine, &key, project, "", 1, &error)) << "the project still opens, " << error;
    IPointList* points = engine.e->GetPointList(nullptr);
    ASSERT_TRUE(points);
    EXPECT_EQ(points->GetCount(), 0u);
    engine.e->ReleasePointList(points);
  }
}

}  // namespace
