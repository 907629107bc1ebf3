// The restore manager as a person uses it, on its own X display with real
// clicks and typing: a project of three points opened from its file, the
// point manager listing the points, the middle one ticked and deleted (gone
// from the project on disk, the others still restoring as they were), a
// folder of a point extracted, a chosen point restored into a new folder
// through the restore preparation; then the console's "-R" start choosing
// between two copies of the project with the backup chooser. Everything
// restored is compared with the source at its point: bytes, attributes and
// write times.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <win32/codepage.h>
#include <win32/process.h>
#include <win32/sync.h>

#include "PointFixture.h"
#include "VanduBackup.h"
#include "vandu/ui_session.h"

namespace {

using namespace pointtest;
using vandu::ui::UiWindow;
using vandu::ui::XSession;

const char* kProgram = "C:\\Program Files\\Vandu\\VanduBackup.exe";

struct Program {
  PROCESS_INFORMATION pi{};
  bool Start(const XSession& x, const std::string& argsGbk) {
    x.ExportEnv();
    std::string line = "\"" + std::string(kProgram) + "\" " + argsGbk;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    return CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  }
  int Wait(DWORD ms = 30000) {
    if (!pi.hProcess) return -1;
    if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 9);
      WaitForSingleObject(pi.hProcess, 5000);
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    pi = {};
    return int(code);
  }
  ~Program() { Wait(1000); }
};

// The rows of a list view, top to bottom.
std::vector<UiWindow> Rows(const XSession& x, uint32_t list) {
  std::vector<UiWindow> out;
  for (const UiWindow& w : x.Windows())
    if (w.parent == list && w.className == "#listitem") out.push_back(w);
  std::sort(out.begin(), out.end(), [](const UiWindow& a, const UiWindow& b) { return a.y < b.y; });
  return out;
}
bool WaitRows(const XSession& x, uint32_t list, size_t n) {
  return x.WaitFor([&](const UiWindow&) { return Rows(x, list).size() == n; }, 20000).has_value();
}
// A dialog by its caption, owned or not.
std::optional<UiWindow> Dialog(const XSession& x, const std::string& title, int timeoutMs = 20000) {
  return x.WaitFor([&](const UiWindow& w) { return w.top == w.hwnd && w.visible && w.text == title; }, timeoutMs);
}
// A visible button of the window by its text.
std::optional<UiWindow> ButtonOf(const XSession& x, uint32_t top, const std::string& text) {
  return x.WaitFor(
      [&](const UiWindow& w) { return w.top == top && w.className == "Button" && w.visible && w.text == text; });
}
// A message box with its text; answered with the button of the id.
bool Answer(const XSession& x, const std::string& text, int button, const std::string& step) {
  auto body =
      x.WaitFor([&](const UiWindow& w) { return w.className == "Static" && w.text == text && w.visible; }, 60000);
  if (!body) return false;
  x.Screenshot(step);
  auto b = x.WaitFor([&](const UiWindow& w) {
    return w.parent == body->parent && w.className == "Button" && w.ctrlId == button && w.visible;
  });
  if (!b) return false;
  x.Click(*b);
  return x.WaitGone([&](const UiWindow& w) { return w.hwnd == body->hwnd; });
}
// Types a folder into the folder browser and takes it.
bool Browse(const XSession& x, const std::string& folderUtf8, const std::string& step) {
  auto browse = Dialog(x, "浏览文件夹");
  if (!browse) return false;
  auto path = x.WaitControl(browse->hwnd, 0x3744);
  if (!path || !x.ClickToFocus(*path)) return false;
  x.Key("ctrl+a");
  x.Type(folderUtf8);
  if (!x.WaitFor([&](const UiWindow& w) { return w.hwnd == path->hwnd && w.text == folderUtf8; })) return false;
  x.Screenshot(step);
  x.Click(*x.WaitControl(browse->hwnd, 1));
  return x.WaitGone([&](const UiWindow& w) { return w.hwnd == browse->hwnd; });
}
// The result prompt's text, the prompt closed.
std::string ResultPrompt(const XSession& x, const std::string& step) {
  std::optional<UiWindow> text;
  x.WaitFor(
      [&](const UiWindow&) {
        const std::vector<UiWindow> all = x.Windows();
        for (const UiWindow& w : all)
          if (w.ctrlId == IDC_PROMPT_TEXT && w.visible && w.className == "Static")
            for (const UiWindow& t : all)
              if (t.hwnd == w.top && t.text == "提示") text = w;
        return text.has_value();
      },
      60000);
  if (!text) return "";
  x.Screenshot(step);
  x.Click(*x.WaitControl(text->top, IDOK));
  x.WaitGone([&](const UiWindow& w) { return w.hwnd == text->top; });
  return text->text;
}

TEST(BackupToolManager, PointsDeletedExtractedAndRestoredWithRealInput) {
  ASSERT_NE(BackupInit(), 0);
  // The backed-up box is drive E:, the project on C:.
  vandu::DriveInfo e;
  e.letter = 'E';
  e.hostRoot = mrvtest::HostPath(mrvtest::NewFolder());
  ASSERT_TRUE(vandu::AddDrive(e));
  ProjectMaker m;
  m.source = u"E:";
  ASSERT_TRUE(CreateDirectoryW(u"C:\\bk", nullptr));
  ASSERT_TRUE(m.Make(u"C:\\bk", u"Box", 1, "", {FirstState, SecondState, ThirdState}));
  ASSERT_EQ(m.project, u"C:\\bk\\Box\\Box.ibp");
  const std::vector<std::string> stamps = Stamps(m.project);
  ASSERT_EQ(stamps.size(), 3u);
  for (const char16_t* f : {u"C:\\extract", u"C:\\restore"}) ASSERT_TRUE(CreateDirectoryW(f, nullptr));

  XSession x("backup_tool_manager");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  Program p;
  ASSERT_TRUE(p.Start(x, "C:\\bk\\Box\\Box.ibp"));
  auto manager = Dialog(x, "恢复保险箱管理");
  ASSERT_TRUE(manager) << "the restore manager never showed";
  auto shownPath = x.WaitControl(manager->hwnd, IDC_PROJECT_PATH);
  ASSERT_TRUE(shownPath);
  EXPECT_EQ(shownPath->text, "C:\\bk\\Box\\Box.ibp");
  x.Screenshot("manager_opened");

  // The point manager lists the three points.
  auto manage = ButtonOf(x, manager->hwnd, "管理备份点");
  ASSERT_TRUE(manage && manage->enabled);
  x.Click(*manage);
  auto points = Dialog(x, "备份点管理");
  ASSERT_TRUE(points) << "the point manager never showed";
  auto list = x.WaitControl(points->hwnd, IDC_POINT_LIST);
  ASSERT_TRUE(list);
  ASSERT_TRUE(WaitRows(x, list->hwnd, 3));
  std::vector<UiWindow> rows = Rows(x, list->hwnd);
  EXPECT_EQ(rows[0].text.substr(0, 6), "[ ] 1\t");
  EXPECT_NE(rows[0].text.find("(首次备份)note 1"), std::string::npos) << rows[0].text;
  EXPECT_NE(rows[2].text.find("(最后一次备份)note 3"), std::string::npos) << rows[2].text;
  x.Screenshot("points_listed");

  // The middle point ticked and deleted.
  x.ClickAt(rows[1].x + 9, rows[1].y + rows[1].h / 2);
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == rows[1].hwnd && w.text.rfind("[x] 2", 0) == 0; }))
      << "the box did not tick";
  x.Screenshot("middle_ticked");
  x.Click(*x.WaitControl(points->hwnd, IDC_DELETE_POINTS));
  ASSERT_TRUE(Answer(x, "确定删除这些备份点?", IDYES, "delete_asked"));
  ASSERT_TRUE(WaitRows(x, list->hwnd, 2)) << "the list was not read again";
  x.Screenshot("middle_deleted");
  EXPECT_EQ(Stamps(m.project), (std::vector<std::string>{stamps[0], stamps[2]}));
  EXPECT_EQ(
      GetFileAttributesW((u"C:\\bk\\Box\\" + FromAnsi(stamps[1]) + u"{6A3C1E2B-0000-4000-8000-00000000B0C5}").c_str()),
      INVALID_FILE_ATTRIBUTES)
      << "the point's folder is gone";

  // The folder docs of the newest point extracted.
  rows = Rows(x, list->hwnd);
  x.ClickAt(rows[1].x + 120, rows[1].y + rows[1].h / 2);
  auto files = x.WaitControl(points->hwnd, IDC_FILE_LIST);
  ASSERT_TRUE(files);
  auto docs = x.WaitFor([&](const UiWindow& w) { return w.parent == files->hwnd && w.text.rfind("docs\t", 0) == 0; });
  ASSERT_TRUE(docs) << "the point's files are not shown";
  EXPECT_FALSE(x.WaitFor(
      [&](const UiWindow& w) { return w.parent == files->hwnd && (w.text == ".." || w.text.rfind("..\t", 0) == 0); },
      500))
      << "\"..\" listed at the point's root";
  x.Click(*docs);
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == docs->hwnd && w.focused; }));
  x.Screenshot("docs_selected");
  x.Click(*x.WaitControl(points->hwnd, IDC_EXTRACT));
  ASSERT_TRUE(Browse(x, "C:\\extract", "extract_where"));
  ASSERT_TRUE(Answer(x, "解压文件成功!", IDOK, "extracted"));
  x.Click(*x.WaitControl(points->hwnd, IDCANCEL));
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == points->hwnd; }));
  EXPECT_EQ(Difference(Below(m.states[2], u"docs\\"), TreeOf(u"C:\\extract\\docs\\")), "");

  // The first point restored into a new folder through the preparation.
  x.Click(*ButtonOf(x, manager->hwnd, "恢复保险箱"));
  auto prep = Dialog(x, "恢复准备");
  ASSERT_TRUE(prep);
  x.Screenshot("preparation");
  x.Click(*x.WaitControl(prep->hwnd, IDC_RADIO_MANUAL));
  x.Click(*x.WaitControl(prep->hwnd, IDC_CHOOSE_POINT));
  auto chooser = Dialog(x, "选择备份点");
  ASSERT_TRUE(chooser);
  auto chooserList = x.WaitControl(chooser->hwnd, IDC_CHOOSER_LIST);
  ASSERT_TRUE(chooserList && WaitRows(x, chooserList->hwnd, 2));
  rows = Rows(x, chooserList->hwnd);
  EXPECT_TRUE(rows[0].focused) << "the newest preselected";
  x.Click(rows[1]);
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == rows[1].hwnd && w.focused; }));
  x.Screenshot("oldest_chosen");
  x.Click(*x.WaitControl(chooser->hwnd, IDOK));
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == chooser->hwnd; }));
  x.Click(*x.WaitControl(prep->hwnd, IDC_BROWSE_LOCATION));
  ASSERT_TRUE(Browse(x, "C:\\restore", "restore_where"));
  auto name = x.WaitControl(prep->hwnd, IDC_BACKUP_NAME);
  ASSERT_TRUE(name);
  const std::string folder = name->text;
  EXPECT_EQ(folder.substr(0, 4), "Box_");
  EXPECT_EQ(folder.size(), 23u);
  x.Screenshot("preparation_filled");
  x.Click(*x.WaitControl(prep->hwnd, IDOK));
  EXPECT_EQ(ResultPrompt(x, "restored"), "数据恢复完成!");
  EXPECT_EQ(Difference(m.states[0], TreeOf(u"C:\\restore\\" + FromAnsi(vandu::Utf8ToGbk(folder)) + u"\\")), "");
  // The last point still restores as it was.
  ASSERT_EQ(RestoreStamp(m.project, stamps[2], u"C:\\restore", u"last"), 0u);
  EXPECT_EQ(Difference(m.states[2], TreeOf(u"C:\\restore\\last\\")), "");

  x.Click(*ButtonOf(x, manager->hwnd, "退出程序"));
  EXPECT_EQ(p.Wait(), 0);

  // "-R E": the box's record names the project, found at the same path on
  // C: and on D:; the chooser offers both with the recorded one chosen, D:
  // is taken, then the newest point, restored into the box itself.
  vandu::DriveInfo d;
  d.letter = 'D';
  d.hostRoot = mrvtest::HostPath(mrvtest::NewFolder());
  ASSERT_TRUE(vandu::AddDrive(d));
  std::filesystem::copy(mrvtest::HostPath(u"C:\\bk"), d.hostRoot + "/bk", std::filesystem::copy_options::recursive);
  CLastBackupRecord record;
  ASSERT_TRUE(record.WriteLastBackupRecord(u"E:", u"{6A3C1E2B-0000-4000-8000-00000000B0C5}", m.project));
  ASSERT_TRUE(DeleteFileW(u"E:\\docs\\新.txt"));
  ASSERT_TRUE(SetFileAttributesW(u"E:\\docs\\说明.txt", FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(mrvtest::WriteFileBytes(u"E:\\docs\\说明.txt", {'l', 'o', 's', 't'}));
  Program r;
  ASSERT_TRUE(r.Start(x, "-R E"));
  auto found = Dialog(x, "请选择一个备份");
  ASSERT_TRUE(found) << "the backup chooser never showed";
  auto foundList = x.WaitControl(found->hwnd, IDC_CHOOSER_LIST);
  ASSERT_TRUE(foundList && WaitRows(x, foundList->hwnd, 2));
  rows = Rows(x, foundList->hwnd);
  EXPECT_EQ(rows[0].text, "C:\\bk\\Box\\Box.ibp");
  EXPECT_EQ(rows[1].text, "D:\\bk\\Box\\Box.ibp");
  EXPECT_TRUE(rows[0].focused) << "the recorded project preselected";
  x.Click(rows[1]);
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == rows[1].hwnd && w.focused; }));
  x.Screenshot("project_chosen");
  x.Click(*x.WaitControl(found->hwnd, IDOK));
  auto pointChooser = Dialog(x, "选择备份点");
  ASSERT_TRUE(pointChooser);
  x.Screenshot("point_chooser");
  x.Click(*x.WaitControl(pointChooser->hwnd, IDOK));
  EXPECT_EQ(ResultPrompt(x, "box_restored"), "数据恢复完成!");
  EXPECT_EQ(r.Wait(), 0);
  EXPECT_EQ(mrvtest::ReadFileBytes(u"E:\\docs\\新.txt"), (mrvtest::Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(mrvtest::ReadFileBytes(u"E:\\docs\\说明.txt"), (mrvtest::Bytes{'c', 'h', 'a', 'n', 'g', 'e', 'd'}));

  // The first point deleted too: the sole point left is the first and the last.
  Program again;
  ASSERT_TRUE(again.Start(x, "C:\\bk\\Box\\Box.ibp"));
  manager = Dialog(x, "恢复保险箱管理");
  ASSERT_TRUE(manager);
  x.Click(*ButtonOf(x, manager->hwnd, "管理备份点"));
  points = Dialog(x, "备份点管理");
  ASSERT_TRUE(points);
  list = x.WaitControl(points->hwnd, IDC_POINT_LIST);
  ASSERT_TRUE(list && WaitRows(x, list->hwnd, 2));
  rows = Rows(x, list->hwnd);
  x.ClickAt(rows[0].x + 9, rows[0].y + rows[0].h / 2);
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == rows[0].hwnd && w.text.rfind("[x] 1", 0) == 0; }));
  x.Click(*x.WaitControl(points->hwnd, IDC_DELETE_POINTS));
  ASSERT_TRUE(Answer(x, "删除首次备份点可能会消耗您较长的时间!\n您确定删除吗？", IDYES, "first_delete_asked"));
  ASSERT_TRUE(WaitRows(x, list->hwnd, 1));
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.parent == list->hwnd && w.text.find("(首次备份)(最后一次备份)note 3") != std::string::npos;
  })) << Rows(x, list->hwnd)[0].text;
  x.Screenshot("sole_point");
  x.Click(*x.WaitControl(points->hwnd, IDCANCEL));
  x.Click(*ButtonOf(x, manager->hwnd, "退出程序"));
  EXPECT_EQ(again.Wait(), 0);
  vandu::RemoveDrive('D');
  vandu::RemoveDrive('E');
}

// A folder of the very box the backup came from is not the box: the point
// goes into a new folder there and the box's files stay; a folder name that
// would climb out is refused; the box's own root replaces its files only
// after the user agreed.
TEST(BackupToolManager, RestoreOnTheSourceBoxNeverReplacesFilesUnasked) {
  ASSERT_NE(BackupInit(), 0);
  vandu::DriveInfo e;
  e.letter = 'F';
  e.hostRoot = mrvtest::HostPath(mrvtest::NewFolder());
  ASSERT_TRUE(vandu::AddDrive(e));
  ProjectMaker m;
  m.source = u"F:";
  ASSERT_TRUE(CreateDirectoryW(u"C:\\own", nullptr));
  ASSERT_TRUE(m.Make(u"C:\\own", u"Own", 1, "", {FirstState}));
  CLastBackupRecord record;
  ASSERT_TRUE(record.WriteLastBackupRecord(u"F:", u"{6A3C1E2B-0000-4000-8000-00000000B0C5}", m.project));
  ASSERT_TRUE(mrvtest::WriteFileBytes(u"F:\\docs\\说明.txt", {'m', 'i', 'n', 'e'}));
  const mrvtest::Bytes mine{'m', 'i', 'n', 'e'};

  XSession x("backup_tool_restore_on_box");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  Program p;
  ASSERT_TRUE(p.Start(x, "C:\\own\\Own\\Own.ibp"));
  auto manager = Dialog(x, "恢复保险箱管理");
  ASSERT_TRUE(manager) << "the restore manager never showed";
  auto prepare = [&](const std::string& where, const std::string& step) -> std::optional<UiWindow> {
    x.Click(*ButtonOf(x, manager->hwnd, "恢复保险箱"));
    auto prep = Dialog(x, "恢复准备");
    if (!prep) return prep;
    x.Click(*x.WaitControl(prep->hwnd, IDC_BROWSE_LOCATION));
    if (!Browse(x, where, step)) return std::nullopt;
    return prep;
  };
  auto name = [&](const UiWindow& prep, const std::string& text) {
    auto edit = x.WaitControl(prep.hwnd, IDC_BACKUP_NAME);
    if (!edit || !x.ClickToFocus(*edit)) return false;
    x.Key("ctrl+a");
    x.Type(text);
    return x.WaitFor([&](const UiWindow& w) { return w.hwnd == edit->hwnd && w.text == text; }).has_value();
  };

  // Into F:\docs, a folder of the source box: refused names first.
  auto prep = prepare("F:\\docs", "box_folder_chosen");
  ASSERT_TRUE(prep);
  for (const char* bad : {"..", "..\\..\\out", "a/b", "x:y"}) {
    ASSERT_TRUE(name(*prep, bad)) << bad;
    x.Click(*x.WaitControl(prep->hwnd, IDOK));
    ASSERT_TRUE(Answer(x, vandu::GbkToUtf8(ToAnsi(ToolString(IDS_BAD_FOLDER_NAME))), IDOK, "bad_name_refused")) << bad;
  }
  EXPECT_EQ(GetFileAttributesW(u"F:\\out"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(u"C:\\out"), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(name(*prep, "back"));
  x.Click(*x.WaitControl(prep->hwnd, IDOK));
  EXPECT_EQ(ResultPrompt(x, "restored_into_box_folder"), "数据恢复完成!");
  EXPECT_EQ(Difference(m.states[0], TreeOf(u"F:\\docs\\back\\")), "");
  EXPECT_EQ(mrvtest::ReadFileBytes(u"F:\\docs\\说明.txt"), mine) << "a file of the box was replaced";

  // The box's own root: asked first; No leaves every file as it was.
  prep = prepare("F:\\", "box_root_chosen");
  ASSERT_TRUE(prep);
  ASSERT_TRUE(name(*prep, "again"));
  x.Click(*x.WaitControl(prep->hwnd, IDOK));
  ASSERT_TRUE(Answer(x, vandu::GbkToUtf8(ToAnsi(ToolString(IDS_REPLACE_BOX_FILES))), IDNO, "replace_asked"));
  auto restore = Dialog(x, "恢复保险箱");
  ASSERT_TRUE(restore) << "the restore dialog stays after No";
  x.Screenshot("replace_declined");
  x.Click(*x.WaitControl(restore->hwnd, IDCANCEL));
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == restore->hwnd; }));
  EXPECT_EQ(mrvtest::ReadFileBytes(u"F:\\docs\\说明.txt"), mine);
  EXPECT_EQ(GetFileAttributesW(u"F:\\again"), INVALID_FILE_ATTRIBUTES);

  x.Click(*ButtonOf(x, manager->hwnd, "退出程序"));
  EXPECT_EQ(p.Wait(), 0);
  vandu::RemoveDrive('F');
}

// One instance at a time: a second start, whatever its options, shows 59484
// and ends, and the first goes on alone. Options are matched exactly: "-b"
// is none and opens the restore manager; "-B" for a drive that is no open
// safe box ends without a window.
TEST(BackupToolManager, SecondStartIsRefusedAndOptionsAreExact) {
  XSession x("backup_tool_single_instance");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  const auto topWindowsOf = [&](int pid) {
    std::vector<UiWindow> out;
    for (const UiWindow& w : x.Windows())
      if (w.pid == pid && w.top == w.hwnd && w.visible) out.push_back(w);
    return out;
  };
  Program first;
  ASSERT_TRUE(first.Start(x, ""));
  auto manager = Dialog(x, "恢复保险箱管理");
  ASSERT_TRUE(manager) << "the restore manager never showed";
  for (const char* args : {"", "-R E", "-B E \"Box\"", "C:\\bk\\Box\\Box.ibp"}) {
    Program second;
    ASSERT_TRUE(second.Start(x, args)) << args;
    auto body = x.WaitFor(
        [&](const UiWindow& w) { return w.className == "Static" && w.text == "您已经启动了本程序!" && w.visible; });
    ASSERT_TRUE(body) << "no message for a second start with '" << args << "'";
    ASSERT_NE(body->pid, manager->pid) << "the message comes from the second start";
    const std::vector<UiWindow> shown = topWindowsOf(body->pid);
    ASSERT_EQ(shown.size(), 1u) << "the second start shows its message and nothing else";
    EXPECT_EQ(shown[0].hwnd, body->top);
    x.Screenshot(std::string("second_start_refused") + (args[0] ? "_with_options" : ""));
    x.Click(*x.WaitControl(body->top, IDOK));
    EXPECT_EQ(second.Wait(20000), 0) << "the second start ends after its message";
  }
  // The first is untouched: its window alone, no project opened by the others.
  auto label = x.WaitControl(manager->hwnd, IDC_NO_PROJECT_LABEL);
  ASSERT_TRUE(label);
  EXPECT_TRUE(label->visible);
  x.Click(*ButtonOf(x, manager->hwnd, "退出程序"));
  EXPECT_EQ(first.Wait(), 0);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == manager->hwnd; }));

  Program lower;
  ASSERT_TRUE(lower.Start(x, "-b E \"Box\""));
  auto opened = Dialog(x, "恢复保险箱管理");
  ASSERT_TRUE(opened) << "\"-b\" is no option: the restore manager opens";
  x.Screenshot("lower_case_option_opens_the_manager");
  x.Click(*ButtonOf(x, opened->hwnd, "退出程序"));
  EXPECT_EQ(lower.Wait(), 0);

  // No safe box at Q: (no dialog could be answered here, so a window would
  // keep the program running past the wait).
  Program notABox;
  ASSERT_TRUE(notABox.Start(x, "-B Q \"Box\""));
  EXPECT_EQ(notABox.Wait(20000), 0) << "\"-B\" for a drive that is no open safe box ends by itself";
}

}  // namespace
