// The viewer's command-line jobs and the self-extractor, started as a user
// starts them and driven with real input on their own X display: an archive
// packed from a folder with a password typed partly on the on-screen
// keyboard, extracted again by the viewer and by a self-extracting program,
// wrong passwords and damaged programs refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <csignal>
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <win32/process.h>
#include <win32/registry.h>
#include <win32/sync.h>

#include "vandu/testing/tree_fixture.h"
#include "DragFolders.h"
#include "ViewerArchive.h"
#include "vandu/ui_session.h"

using namespace viewertest;
using vandu::ui::UiWindow;
using vandu::ui::XSession;

namespace {

const char* kProgramFolder = "C:\\Program Files\\Vandu\\";
const char* kBoxTitle = "Nimbra加密压缩工具";

struct Program {
  PROCESS_INFORMATION pi{};
  bool Start(const XSession& x, const std::string& exe, const std::string& argsUtf8) {
    x.ExportEnv();
    std::string line = "\"" + exe + "\" " + Gbk(argsUtf8.c_str());
    STARTUPINFOA si{};
    si.cb = sizeof si;
    return CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  }
  int Wait(DWORD ms = 30000) {
    if (WaitForSingleObject(pi.hProcess, ms) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 9);
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    pi = {};
    return int(code);
  }
  ~Program() {
    if (pi.hProcess) Wait(1000);
  }
};

// The regular files under a host folder, by path below it.
std::vector<std::string> FilesUnder(const std::string& host) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(host, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path().string().substr(host.size()));
  return files;
}

bool WaitUntil(const std::function<bool()>& f, int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The machine's file view on `folder` on the session's display, ended
// with the object.
struct FileView {
  FileView(const XSession& x, const std::string& folder) {
    pid = x.Start(
        {std::string(getenv("VANDU_BUILD_DIR") ? getenv("VANDU_BUILD_DIR") : "build") + "/bin/shellview", folder});
  }
  ~FileView() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  FileView(const FileView&) = delete;
  pid_t pid = -1;
};

// Message boxes are plain toolkit windows: found by their title on the display.
std::string FindXWindow(const XSession& x, const std::string& title, int timeoutMs = XSession::kWaitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    std::string cmd = "DISPLAY=" + x.Display() + " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    if (!out.empty()) return out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return {};
}

// Answers the message box with the given title by its default button.
bool AnswerBox(const XSession& x, const std::string& title, const std::string& step) {
  std::string id = FindXWindow(x, title);
  if (id.empty()) return false;
  x.RunX({"xdotool", "mousemove", "--window", id, "40", "30"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x.Screenshot(step);
  x.Key("Return");
  return true;
}

// The keyboard popped up under a dialog of the program.
std::optional<UiWindow> Keyboard(const XSession& x, const UiWindow& dialog) {
  return x.WaitFor([&](const UiWindow& w) {
    return w.pid == dialog.pid && w.hwnd != dialog.hwnd && w.className == "#32770" && w.visible &&
           w.y >= dialog.y + dialog.h - 2 && w.w >= dialog.w - 2;
  });
}

// The space bar keeps its place at the end of the last row.
void ClickSpaceBar(const XSession& x, const UiWindow& kb) {
  int unit = kb.w * 10 / 140, row = kb.h / 4;
  int margin = int((kb.w - 14 * unit) * 0.5);
  x.ClickAt(kb.x + margin + 13 * unit + unit / 2, kb.y + 3 * row + row / 2);
}

// Types ASCII text into a focused edit and waits until the edit holds that
// many characters (a password edit shows them masked); on a loaded display
// a person whose keys did not all arrive types them again, once.
bool TypeInto(const XSession& x, const UiWindow& edit, const std::string& text) {
  auto arrived = [&] {
    return x
        .WaitFor(
            [&](const UiWindow& w) { return w.hwnd == edit.hwnd && w.pid == edit.pid && w.text.size() == text.size(); },
            5000)
        .has_value();
  };
  x.Type(text);
  if (arrived()) return true;
  x.Key("ctrl+a");
  x.Key("BackSpace");
  x.Type(text);
  return arrived();
}

// Types "pw", a space on the on-screen keyboard, then "9": the password "pw 9".
void TypePassword(const XSession& x, const UiWindow& dialog, const UiWindow& edit, int keyboardButton,
                  bool openKeyboard) {
  ASSERT_TRUE(x.ClickToFocus(edit));
  ASSERT_TRUE(TypeInto(x, edit, "pw"));
  if (openKeyboard) {
    auto button = x.WaitControl(dialog, keyboardButton);
    ASSERT_TRUE(button);
    x.Click(*button);
  }
  auto kb = Keyboard(x, dialog);
  ASSERT_TRUE(kb) << "the on-screen keyboard did not show";
  ClickSpaceBar(x, *kb);
  // The keyboard's key is done once its space is in the edit; a click on the
  // edit before that loses the focus to the key's own handling.
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == edit.hwnd && w.text == "***"; }))
      << "the on-screen space bar typed nothing";
  ASSERT_TRUE(x.ClickToFocus(edit));
  x.Key("End");
  x.Type("9");
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == edit.hwnd && w.text == "****"; }))
      << "the masked edit does not show four characters";
}

// Starts the program and answers its password dialog (edit 1000): with the
// typed text, or with "pw 9" through the on-screen keyboard when it is null.
void EnterPassword(const XSession& x, Program& p, const std::string& exe, const std::string& args, const char* typed,
                   const std::string& shot = "") {
  ASSERT_TRUE(p.Start(x, exe, args));
  auto pw = x.WaitTop("密码");
  ASSERT_TRUE(pw);
  auto edit = x.WaitControl(*pw, 1000);
  ASSERT_TRUE(edit);
  if (typed) {
    ASSERT_TRUE(x.ClickToFocus(*edit));
    x.Type(typed);
  } else {
    TypePassword(x, *pw, *edit, 1012, true);
  }
  if (!shot.empty()) x.Screenshot(shot);
  x.Click(*x.WaitControl(*pw, 1));
}

// A run that ends with the program's message box and writes nothing more.
void RunToMessage(const XSession& x, const std::string& exe, const std::string& args, const char* typed,
                  const std::string& step) {
  Program p;
  EnterPassword(x, p, exe, args, typed);
  EXPECT_TRUE(AnswerBox(x, kBoxTitle, step));
  EXPECT_EQ(p.Wait(), 0);
}

// Starts the viewer's packing job ("-e" and the paths), takes the proposed
// archive and sets the password "k" in both edits.
void StartPacking(const XSession& x, Program& p, const std::string& paths) {
  ASSERT_TRUE(p.Start(x, std::string(kProgramFolder) + "MrvArchiveWin.exe", "-e " + paths));
  auto dlg = x.WaitTop("新建加密压缩文件");
  ASSERT_TRUE(dlg);
  x.Click(*x.WaitControl(*dlg, 1));
  auto pw = x.WaitTop("密码");
  ASSERT_TRUE(pw);
  for (int id : {1015, 1001}) {
    auto e = x.WaitControl(*pw, id);
    ASSERT_TRUE(e && x.ClickToFocus(*e));
    x.Type("k");
  }
  x.Click(*x.WaitControl(*pw, 1));
}

// Starts the viewer with no archive, turns down its offer of a new one and
// finds the empty window's list; nullopt when a step does not come.
std::optional<UiWindow> OpenEmptyWindow(const XSession& x, Program& p, std::optional<UiWindow>* frame) {
  if (!p.Start(x, std::string(kProgramFolder) + "MrvArchiveWin.exe", "")) return std::nullopt;
  // Asked at once, owned by the window.
  auto offer =
      x.WaitFor([](const UiWindow& w) { return w.className == "#32770" && w.text == "新建加密压缩文件" && w.visible; });
  if (!offer) return std::nullopt;
  x.Click(*x.WaitControl(*offer, 2));
  *frame = x.WaitTop("未打开任何加密压缩文件 - Nimbra加密压缩工具");
  if (!*frame) return std::nullopt;
  const UiWindow f = **frame;
  return x.WaitFor(
      [&](const UiWindow& w) { return w.pid == f.pid && w.top == f.hwnd && w.className == "SysListView32"; });
}

class ViewerMachine : public ::testing::Test {
 protected:
  std::string work = Gbk("C:\\work");
  std::string tree, archive;
  void SetUp() override {
    tree = MakeTree(work);
    archive = tree + ".vk";
  }
};

TEST_F(ViewerMachine, PackExtractAndSelfExtractWithKeyboardPasswords) {
  XSession x("viewer_pack_extract");
  ASSERT_TRUE(x.Ok());
  std::string viewer = std::string(kProgramFolder) + "MrvArchiveWin.exe";

  // Pack: "-e" with the folder; the dialog proposes its parent and its name.
  {
    Program p;
    ASSERT_TRUE(p.Start(x, viewer, "-e \"C:\\work\\资料\""));
    auto dlg = x.WaitTop("新建加密压缩文件");
    ASSERT_TRUE(dlg);
    auto folder = x.WaitControl(*dlg, 1001), name = x.WaitControl(*dlg, 1003);
    ASSERT_TRUE(folder && name);
    EXPECT_EQ(folder->text, "C:\\work");
    EXPECT_EQ(name->text, "资料.vk");
    x.Screenshot("new_archive");
    x.Click(*x.WaitControl(*dlg, 1));

    auto pw = x.WaitTop("密码");
    ASSERT_TRUE(pw);
    auto e1 = x.WaitControl(*pw, 1015), e2 = x.WaitControl(*pw, 1001);
    ASSERT_TRUE(e1 && e2);
    TypePassword(x, *pw, *e1, 1013, true);
    // Into the second edit: its keyboard takes the first one's place.
    TypePassword(x, *pw, *e2, 1014, false);
    x.Screenshot("password_twice");
    x.Click(*x.WaitControl(*pw, 1));

    auto keep = x.WaitTop("压缩加密完毕", 30000);
    ASSERT_TRUE(keep) << "the keep-or-remove choice did not come";
    x.Screenshot("keep_or_remove");
    x.Click(*x.WaitControl(*keep, 1));
    EXPECT_EQ(p.Wait(), 0);
  }
  ASSERT_TRUE(mrvtest::Exists(Wide(archive)));
  EXPECT_TRUE(mrvtest::Exists(Wide(tree + "\\big.txt")));  // kept
  {
    CViewerArchive a;
    DWORD err = 0;
    EXPECT_FALSE(a.Open(archive.c_str(), "pw9", &err));
    ASSERT_TRUE(a.Open(archive.c_str(), "pw 9", &err)) << err;
    EXPECT_EQ(a.Children("").size(), 1u);
  }

  // Extract: "-d" (the option in capitals), a wrong password first.
  RunToMessage(x, viewer, "-D \"C:\\work\\资料.vk\"", "nope", "wrong_password");
  std::string out = Gbk("C:\\解压");
  std::filesystem::create_directories(Host(out));
  {
    Program p;
    EnterPassword(x, p, viewer, "-d \"C:\\work\\资料.vk\"", nullptr);
    auto browse = x.WaitTop("浏览文件夹");
    ASSERT_TRUE(browse);
    auto path = x.WaitControl(*browse, 0x3744);
    ASSERT_TRUE(path && x.ClickToFocus(*path));
    x.Key("ctrl+a");
    x.Type("C:\\解压");
    x.Screenshot("choose_folder");
    x.Click(*x.WaitControl(*browse, 1));
    EXPECT_TRUE(AnswerBox(x, kBoxTitle, "extracted"));
    EXPECT_EQ(p.Wait(), 0);
  }
  EXPECT_TRUE(Snapshot(Host(out + "\\" + Gbk("资料"))) == Snapshot(Host(tree)));
  // Again, into a folder made in the browser, which starts where the last
  // extraction went: 新建文件夹 makes one there and edits its name.
  {
    Program p;
    EnterPassword(x, p, viewer, "-d \"C:\\work\\资料.vk\"", nullptr);
    auto browse = x.WaitTop("浏览文件夹");
    ASSERT_TRUE(browse);
    auto path = x.WaitFor([&](const UiWindow& w) { return w.top == browse->hwnd && w.ctrlId == 0x3744; });
    ASSERT_TRUE(path);
    EXPECT_EQ(path->text, "C:\\解压");
    auto make = x.WaitControl(*browse, 0x3746);
    ASSERT_TRUE(make);
    EXPECT_EQ(make->text, "新建文件夹(&M)");
    x.Click(*make);
    const std::string made = Host(out + "\\" + Gbk("新建文件夹"));
    ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) {
      return w.top == browse->hwnd && w.className == "#listitem" && w.text == "新建文件夹";
    })) << "the new folder is not listed";
    EXPECT_TRUE(std::filesystem::is_directory(made));
    x.Screenshot("new_folder");
    x.Type("made");
    x.Key("Return");
    ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == path->hwnd && w.text == "C:\\解压\\made"; }))
        << "the renamed folder is not chosen";
    EXPECT_FALSE(std::filesystem::exists(made));
    x.Screenshot("new_folder_named");
    x.Click(*x.WaitControl(*browse, 1));
    EXPECT_TRUE(AnswerBox(x, kBoxTitle, "extracted_into_new"));
    EXPECT_EQ(p.Wait(), 0);
  }
  EXPECT_TRUE(Snapshot(Host(out + "\\made\\" + Gbk("资料"))) == Snapshot(Host(tree)));

  // A self-extracting program from the installed stub, run on its own.
  std::string exe = Gbk("C:\\out\\礼物.exe");
  std::filesystem::create_directories(Host(Gbk("C:\\out")));
  {
    CViewerArchive a;
    DWORD err = 0;
    ASSERT_TRUE(a.Open(archive.c_str(), "pw 9", &err));
    uint64_t cur = 0, total = 1;
    ASSERT_TRUE(a.AppendArchiveToStub((std::string(kProgramFolder) + "UnpackstubHeader").c_str(), exe.c_str(), &cur,
                                      &total, nullptr));
  }
  std::string dest = Gbk("C:\\out\\礼物");
  RunToMessage(x, exe, "", "wrong", "sfx_wrong_password");
  EXPECT_FALSE(mrvtest::Exists(Wide(dest)));
  {
    Program p;
    EnterPassword(x, p, exe, "", nullptr, "sfx_password");
    EXPECT_TRUE(AnswerBox(x, kBoxTitle, "sfx_done"));
    EXPECT_EQ(p.Wait(), 0);
  }
  EXPECT_TRUE(Snapshot(Host(dest + "\\" + Gbk("资料"))) == Snapshot(Host(tree)));
}

// The window: the archive given on the command line opens after its
// password; a double click goes into its folder; the toolbar's extract takes
// the ".." row, which is the current folder itself.
TEST_F(ViewerMachine, WindowOpensBrowsesExtractsTakesDroppedFilesAndWritesAProgram) {
  // A folder of its own: the tests of this program share one machine.
  tree = MakeTree(vandu::WideToGbk(mrvtest::NewFolder()));
  archive = tree + ".vk";
  {
    CViewerArchive a;
    DWORD err = 0;
    ASSERT_TRUE(a.Create(archive.c_str(), 3, 2, "pw", &err));
    ASSERT_TRUE(a.AddFolder(tree.c_str(), nullptr, nullptr));
    ASSERT_TRUE(a.Commit());
  }
  // What a viewer that died in a drag out left in the user's drag folder;
  // a second name of the file outside shows what the next start does to it.
  const std::string dragFolder = DragUserFolder();
  ASSERT_FALSE(dragFolder.empty());
  const std::string dragHost = Host(dragFolder);
  struct stat ds {};
  ASSERT_EQ(stat(dragHost.c_str(), &ds), 0);
  EXPECT_EQ(ds.st_mode & 0777, 0700u);
  const std::string left = "p424242\\mrv7.TMP\\left.txt";
  const std::string leftText(3000, 'L');
  ASSERT_TRUE(CreateDirectoryA((dragFolder + "\\p424242").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((dragFolder + "\\p424242\\mrv7.TMP").c_str(), nullptr));
  ASSERT_TRUE(Put(dragFolder + "\\" + left, mrvtest::Bytes(leftText.begin(), leftText.end())));
  const std::string leftLink = Host(tree) + ".left-link";
  std::filesystem::create_hard_link(Host(dragFolder + "\\" + left), leftLink);
  XSession x("viewer_window");
  ASSERT_TRUE(x.Ok());
  Program p;
  EnterPassword(x, p, std::string(kProgramFolder) + "MrvArchiveWin.exe", "\"" + vandu::GbkToUtf8(archive) + "\"", "pw");
  auto frame = x.WaitTop("资料.vk - Nimbra加密压缩工具");
  ASSERT_TRUE(frame);
  // Every toolbar button lies inside the window, the last with its label.
  for (int id : {57600, 57601, 32777, 32776, 32773, 32774, 32775, 32778}) {
    auto button = x.WaitControl(*frame, id);
    ASSERT_TRUE(button) << id;
    EXPECT_LE(button->x + button->w, frame->x + frame->w) << id << " is cut at the window's edge";
  }
  // The buttons' pictures (40 x 40 each, side by side) differ from each other.
  {
    std::ifstream bmp(std::string(std::getenv("VANDU_BUILD_DIR")) + "/art/toolbar_viewer.bmp", std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(bmp)), std::istreambuf_iterator<char>());
    ASSERT_GE(b.size(), 54u + 320 * 40 * 3);
    auto tile = [&](int i) {
      std::string t;
      for (int y = 0; y < 40; ++y) t += b.substr(54 + size_t(y) * 320 * 3 + size_t(i) * 40 * 3, 40 * 3);
      return t;
    };
    for (int i = 0; i < 8; ++i)
      for (int j = i + 1; j < 8; ++j) EXPECT_NE(tile(i), tile(j)) << "pictures " << i << " and " << j;
  }
  // The document named by the command line is the first recent file.
  HKEY recent = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER,
                          "Software\\Local AppWizard-Generated Applications\\MrvArchiveWin\\Recent File List", 0,
                          KEY_READ, &recent),
            ERROR_SUCCESS);
  char first[MAX_PATH] = {};
  DWORD firstSize = sizeof first;
  EXPECT_EQ(RegQueryValueExA(recent, "File1", nullptr, nullptr, reinterpret_cast<BYTE*>(first), &firstSize),
            ERROR_SUCCESS);
  RegCloseKey(recent);
  EXPECT_EQ(std::string(first), archive);
  auto list = x.WaitFor([&](const UiWindow& w) { return w.top == frame->hwnd && w.className == "SysListView32"; });
  auto extract = x.WaitControl(*frame, 32775);
  ASSERT_TRUE(list && extract);
  EXPECT_FALSE(extract->enabled);  // nothing selected
  x.Screenshot("window");
  // The status bar's Caps Lock pane follows the key; Ctrl+N, from the
  // accelerator table, offers a new archive.
  ASSERT_TRUE(x.ClickToFocus(*list));
  auto pane = [&](const char* text) {
    return x.WaitFor([&](const UiWindow& w) {
      return w.pid == frame->pid && w.top == frame->hwnd && w.ctrlId == 0xE701 && w.text == text;
    });
  };
  EXPECT_TRUE(pane("")) << "no Caps Lock pane";
  x.Key("Caps_Lock");
  EXPECT_TRUE(pane("大写")) << "the pane does not show Caps Lock on";
  x.Screenshot("caps_lock");
  x.Key("Caps_Lock");
  EXPECT_TRUE(pane(""));
  x.Key("ctrl+n");
  auto fresh = x.WaitFor([&](const UiWindow& w) {
    return w.pid == frame->pid && w.className == "#32770" && w.text == "新建加密压缩文件" && w.visible;
  });
  ASSERT_TRUE(fresh) << "Ctrl+N did not offer a new archive";
  x.Screenshot("ctrl_n");
  x.Click(*x.WaitControl(*fresh, 2));
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.pid == fresh->pid && w.hwnd == fresh->hwnd && w.visible; }));

  int firstRow = list->y + 20 + 8;
  // A double click on the folder's row goes in; a click, past the
  // double-click time, selects the ".." row under the unmoved pointer.
  x.RunX({"xdotool", "mousemove", "--sync", std::to_string(list->x + 40), std::to_string(firstRow), "click", "--repeat",
          "2", "--delay", "80", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  x.RunX({"xdotool", "click", "1"});
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == extract->hwnd && w.enabled; }))
      << "the extract button did not become enabled";
  x.Screenshot("inside_folder");
  x.Click(*extract);
  auto browse = x.WaitTop("浏览文件夹");
  ASSERT_TRUE(browse);
  auto path = x.WaitControl(*browse, 0x3744);
  ASSERT_TRUE(path && x.ClickToFocus(*path));
  std::filesystem::create_directories(Host("C:\\win_out"));
  x.Key("ctrl+a");
  x.Type("C:\\win_out");
  x.Click(*x.WaitControl(*browse, 1));
  EXPECT_TRUE(AnswerBox(x, kBoxTitle, "window_extracted"));
  EXPECT_TRUE(Snapshot(Host("C:\\win_out") + "/资料") == Snapshot(Host(tree)));

  // The machine's file view on C:\drop beside the viewer: two files dragged
  // from it onto the list go into the archive's folder.
  std::filesystem::create_directories(Host("C:\\drop"));
  mrvtest::Bytes oneBytes = mrvtest::RandomBytes(1000, 11), twoBytes = mrvtest::RandomBytes(5000, 12);
  Put("C:\\drop\\one.txt", oneBytes);
  Put("C:\\drop\\two.bin", twoBytes);
  FileView view(x, "C:\\drop");
  std::string viewId = FindXWindow(x, "C:\\\\drop");
  ASSERT_FALSE(viewId.empty()) << "the file view did not show";
  x.RunX({"xdotool", "windowmove", "--sync", viewId, "820", "100"});
  auto viewTop = x.WaitFor([](const UiWindow& w) { return w.parent == 0 && w.text == "C:\\drop" && w.x >= 800; });
  ASSERT_TRUE(viewTop);
  auto row = [&](const char* text) {
    return x.WaitFor([&](const UiWindow& w) {
      return w.pid == viewTop->pid && w.top == viewTop->hwnd && w.text == text && w.visible;
    });
  };
  auto one = row("one.txt"), two = row("two.bin");
  ASSERT_TRUE(one && two);
  x.Click(*one);
  x.RunX({"xdotool", "mousemove", "--sync", std::to_string(two->x + two->w / 2), std::to_string(two->y + two->h / 2),
          "keydown", "ctrl", "click", "1", "keyup", "ctrl"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x.Screenshot("file_view");
  x.Drag(one->x + 60, one->y + one->h / 2, list->x + list->w / 2, list->y + list->h / 2);
  // The choice is owned by the main window.
  auto keep = x.WaitFor(
      [](const UiWindow& w) { return w.className == "#32770" && w.text == "压缩加密完毕" && w.visible; }, 30000);
  ASSERT_TRUE(keep) << "the dropped files were not added";
  x.Screenshot("dropped");
  auto cancel = x.WaitFor(
      [&](const UiWindow& w) { return w.pid == keep->pid && w.parent == keep->hwnd && w.ctrlId == 2 && w.visible; });
  ASSERT_TRUE(cancel);
  x.Click(*cancel);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.pid == keep->pid && w.hwnd == keep->hwnd && w.visible; }));
  {
    CViewerArchive a;
    DWORD err = 0;
    ASSERT_TRUE(a.Open(archive.c_str(), "pw", &err));
    std::string folder = Gbk("资料");
    int one = -1, two = -1;
    for (size_t i = 0; i < a.Entries().size(); ++i) {
      if (a.Entries()[i].name == folder + "\\one.txt") one = int(i);
      if (a.Entries()[i].name == folder + "\\two.bin") two = int(i);
    }
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    EXPECT_EQ(a.Entries()[size_t(two)].originalSize, 5000u);
  }

  // Up to the root, and its folder dragged out onto the file view: the
  // entries are extracted for the drop and the view copies them.
  x.RunX({"xdotool", "mousemove", "--sync", std::to_string(list->x + 40), std::to_string(firstRow), "click", "--repeat",
          "2", "--delay", "80", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  x.RunX({"xdotool", "click", "1"});
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == extract->hwnd && w.enabled; }));
  x.Screenshot("root_selected");
  // Past the double-click time, so that the press starts a drag.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  x.Drag(list->x + 40, firstRow, viewTop->x + viewTop->w / 2, viewTop->y + viewTop->h - 60);
  std::string copied = Host("C:\\drop") + "/资料";
  auto expected = Snapshot(Host(tree));
  expected["one.txt"] = std::string(oneBytes.begin(), oneBytes.end());
  expected["two.bin"] = std::string(twoBytes.begin(), twoBytes.end());
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Snapshot(copied) != expected && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Snapshot(copied) == expected) << "the dragged folder did not arrive whole";
  ASSERT_TRUE(row("资料")) << "the file view does not show the copied folder";
  x.Screenshot("dragged_out");
  // The plain copies were made in the user's own folder, none in the
  // machine's temporary folder; the dead viewer's were wiped at the start.
  const auto plain = FilesUnder(dragHost);
  EXPECT_TRUE(std::any_of(plain.begin(), plain.end(), [](const std::string& f) { return f.ends_with("/one.txt"); }));
  std::error_code tec;
  for (const auto& e : std::filesystem::directory_iterator(Host("C:\\WINDOWS\\Temp"), tec))
    EXPECT_NE(e.path().filename().string().rfind("mrv", 0), 0u) << e.path();
  EXPECT_FALSE(std::filesystem::exists(dragHost + "/p424242"));
  std::ifstream linked(leftLink, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(linked)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(after == std::string(leftText.size(), '\0')) << "the leftover was deleted without being overwritten";

  // The toolbar's self-extracting program, under the name it suggests.
  auto sfx = x.WaitControl(*frame, 32778);
  ASSERT_TRUE(sfx);
  x.Click(*sfx);
  auto save = x.WaitTop("另存为");
  ASSERT_TRUE(save);
  auto name = x.WaitControl(*save, 0x0480);
  ASSERT_TRUE(name);
  std::string exe = archive.substr(0, archive.size() - 3) + ".exe";
  // The suggested name in the name field, the dialog in its folder (the
  // archive is listed there).
  EXPECT_EQ(name->text, vandu::GbkToUtf8(exe.substr(exe.find_last_of('\\') + 1)));
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.top == save->hwnd && w.className == "#listitem" &&
           w.text == vandu::GbkToUtf8(archive.substr(archive.find_last_of('\\') + 1));
  })) << "the save dialog does not show the archive's folder";
  x.Screenshot("save_sfx");
  x.Click(*x.WaitControl(*save, 1));
  EXPECT_TRUE(AnswerBox(x, kBoxTitle, "sfx_written"));
  mrvtest::Bytes program = Get(exe), stubBytes = Get(std::string(kProgramFolder) + "UnpackstubHeader"),
                 vk = Get(archive);
  ASSERT_EQ(program.size(), stubBytes.size() + vk.size() + 4);
  EXPECT_TRUE(std::equal(vk.begin(), vk.end(), program.begin() + stubBytes.size()));

  // The toolbar dragged by its gripper to the bottom edge docks there.
  auto bar =
      x.WaitFor([&](const UiWindow& w) { return w.pid == frame->pid && w.top == frame->hwnd && w.ctrlId == 0xE800; });
  ASSERT_TRUE(bar);
  EXPECT_LT(bar->y, frame->y + frame->h / 2);
  x.Drag(bar->x + 3, bar->y + 3, frame->x + frame->w / 2, frame->y + frame->h - 30);
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.pid == frame->pid && w.hwnd == bar->hwnd && w.y > frame->y + frame->h / 2;
  })) << "the toolbar did not dock at the bottom";
  x.Screenshot("toolbar_at_bottom");

  // File, Exit from the menu bar's keys: the program ends.
  x.ClickAt(list->x + list->w / 2, list->y + list->h / 2);
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.pid == frame->pid && (w.hwnd == frame->hwnd || w.top == frame->hwnd) && w.focused;
  })) << "the window did not take the keyboard";
  x.Key("alt+f");
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.className == "#32768" && w.pid == frame->pid && w.text.find("退出") != std::string::npos;
  })) << "the file menu did not open";
  x.Screenshot("file_menu");
  x.Key("x");
  EXPECT_EQ(p.Wait(10000), 0);
  // The plain copies made for the drag out went with the window.
  EXPECT_EQ(FilesUnder(dragHost), std::vector<std::string>{});
}

// An empty window (the new archive declined): two files dropped from the
// file view do nothing; one archive dropped asks for its password and opens.
TEST_F(ViewerMachine, ArchiveDroppedOnAnEmptyWindowOpens) {
  std::string dir = vandu::WideToGbk(mrvtest::NewFolder());
  std::string vk = dir + "\\box.vk";
  Put(dir + "\\a.txt", mrvtest::RandomBytes(300, 3));
  {
    CViewerArchive a;
    DWORD err = 0;
    ASSERT_TRUE(a.Create(vk.c_str(), 3, 2, "pw", &err));
    ASSERT_TRUE(a.AddFile((dir + "\\a.txt").c_str(), nullptr, nullptr));
    ASSERT_TRUE(a.Commit());
  }
  XSession x("viewer_drop_open");
  ASSERT_TRUE(x.Ok());
  Program p;
  std::optional<UiWindow> frame;
  auto list = OpenEmptyWindow(x, p, &frame);
  ASSERT_TRUE(list);

  FileView view(x, dir);
  auto viewTop = x.WaitFor(
      [&](const UiWindow& w) { return w.parent == 0 && w.pid != frame->pid && w.text == vandu::GbkToUtf8(dir); });
  ASSERT_TRUE(viewTop);
  std::string pattern;  // the title as a search pattern
  for (char c : viewTop->text) {
    if (c == '\\' || c == '.') pattern += '\\';
    pattern += c;
  }
  std::string viewId = FindXWindow(x, pattern);
  ASSERT_FALSE(viewId.empty());
  x.RunX({"xdotool", "windowmove", "--sync", viewId, "820", "100"});
  auto row = [&](const char* text) {
    return x.WaitFor([&](const UiWindow& w) {
      return w.pid == viewTop->pid && w.top == viewTop->hwnd && w.text == text && w.visible && w.x >= 800;
    });
  };
  auto a = row("a.txt"), box = row("box.vk");
  ASSERT_TRUE(a && box);
  // Both files: nothing happens.
  x.Click(*a);
  x.RunX({"xdotool", "mousemove", "--sync", std::to_string(box->x + box->w / 2), std::to_string(box->y + box->h / 2),
          "keydown", "ctrl", "click", "1", "keyup", "ctrl"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x.Drag(a->x + 60, a->y + a->h / 2, list->x + list->w / 2, list->y + list->h / 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(x.WaitFor([&](const UiWindow& w) { return w.pid == frame->pid && w.text == "密码" && w.visible; }, 500));
  x.Screenshot("two_dropped");
  // The archive alone: its password, then it opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  x.Click(*box);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  x.Drag(box->x + 60, box->y + box->h / 2, list->x + list->w / 2, list->y + list->h / 2);
  auto pw = x.WaitFor([&](const UiWindow& w) { return w.pid == frame->pid && w.text == "密码" && w.visible; });
  ASSERT_TRUE(pw) << "no password asked for the dropped archive";
  auto edit = x.WaitControl(*pw, 1000);
  ASSERT_TRUE(edit && x.ClickToFocus(*edit));
  ASSERT_TRUE(TypeInto(x, *edit, "pw"));
  x.Screenshot("dropped_archive_password");
  x.Click(*x.WaitControl(*pw, 1));
  EXPECT_TRUE(x.WaitTop("box - Nimbra加密压缩工具")) << "the dropped archive did not open";
  x.Screenshot("dropped_archive_open");
  x.ClickToFocus(*list);
  x.Key("alt+f");
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.className == "#32768" && w.pid == frame->pid && w.text.find("退出") != std::string::npos;
  })) << "the file menu did not open";
  x.Key("x");
  EXPECT_EQ(p.Wait(10000), 0);
}

// The machine's file view as the user knows it: the hidden storage folder
// C:\Vandu is not listed; files dragged out of the viewer land in the same
// view every time, a file of the same name is asked about before it is
// replaced; the self-extracting program made there starts on a double click.
TEST_F(ViewerMachine, FileViewTakesEveryDragAsksBeforeReplacingAndStartsAProgram) {
  const std::string dir = vandu::WideToGbk(mrvtest::NewFolder());
  const std::string src = dir + "\\src", vk = dir + "\\box.vk", drop = Gbk("C:\\拖放");
  std::filesystem::create_directories(Host(src));
  std::filesystem::create_directories(Host(drop));
  const mrvtest::Bytes oneBytes = mrvtest::RandomBytes(3000, 21), twoBytes = mrvtest::RandomBytes(700, 22);
  Put(src + "\\one.txt", oneBytes);
  Put(src + "\\two.txt", twoBytes);
  const std::string exe = drop + "\\box.exe";
  {
    CViewerArchive a;
    DWORD err = 0;
    ASSERT_TRUE(a.Create(vk.c_str(), 3, 2, "pw", &err));
    ASSERT_TRUE(a.AddFile((src + "\\one.txt").c_str(), nullptr, nullptr));
    ASSERT_TRUE(a.AddFile((src + "\\two.txt").c_str(), nullptr, nullptr));
    ASSERT_TRUE(a.Commit());
    uint64_t current = 0, total = 1;
    ASSERT_TRUE(a.AppendArchiveToStub((std::string(kProgramFolder) + "UnpackstubHeader").c_str(), exe.c_str(), &current,
                                      &total, nullptr));
  }
  // The box images' folder as the service leaves it, and a hidden file.
  std::filesystem::create_directories(Host("C:\\Vandu"));
  Put("C:\\Vandu\\IMAGE1", mrvtest::RandomBytes(512, 23));
  ASSERT_TRUE(SetFileAttributesA("C:\\Vandu", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  Put(drop + "\\hidden.txt", mrvtest::RandomBytes(10, 24));
  ASSERT_TRUE(SetFileAttributesA((drop + "\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));

  XSession x("viewer_file_view_drops");
  ASSERT_TRUE(x.Ok());
  Program p;
  EnterPassword(x, p, std::string(kProgramFolder) + "MrvArchiveWin.exe", "\"" + vandu::GbkToUtf8(vk) + "\"", "pw");
  auto frame = x.WaitTop("box.vk - Nimbra加密压缩工具");
  ASSERT_TRUE(frame);
  FileView view(x, "C:\\");
  auto viewTop = x.WaitFor([&](const UiWindow& w) { return w.parent == 0 && w.pid != frame->pid && w.text == "C:\\"; });
  ASSERT_TRUE(viewTop);
  std::string viewId = FindXWindow(x, "C:\\\\");
  ASSERT_FALSE(viewId.empty());
  x.RunX({"xdotool", "windowmove", "--sync", viewId, "820", "100"});
  viewTop =
      x.WaitFor([&](const UiWindow& w) { return w.hwnd == viewTop->hwnd && w.pid == viewTop->pid && w.x >= 800; });
  ASSERT_TRUE(viewTop);
  auto row = [&](const std::string& text, int ms = 15000) {
    return x.WaitFor(
        [&](const UiWindow& w) {
          return w.pid == viewTop->pid && w.top == viewTop->hwnd && w.parent != 0 && w.text == text && w.visible &&
                 w.x >= 800;
        },
        ms);
  };
  auto dropRow = row("拖放");
  ASSERT_TRUE(dropRow) << "the folder is not listed";
  EXPECT_FALSE(row("Vandu", 1500)) << "the hidden storage folder is listed";
  x.Screenshot("drive_c");
  x.DoubleClick(*dropRow);
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == viewTop->hwnd && w.text == "C:\\拖放"; }));
  auto exeRow = row("box.exe");
  ASSERT_TRUE(exeRow);
  EXPECT_FALSE(row("hidden.txt", 1000)) << "a hidden file is listed";

  auto list = x.WaitFor([&](const UiWindow& w) { return w.top == frame->hwnd && w.className == "SysListView32"; });
  ASSERT_TRUE(list);
  auto item = [&](const char* text) {
    return x.WaitFor([&](const UiWindow& w) {
      return w.pid == frame->pid && w.top == frame->hwnd && w.className == "#listitem" && w.visible &&
             w.text.rfind(std::string(text) + "\t", 0) == 0;
    });
  };
  auto one = item("one.txt"), two = item("two.txt");
  ASSERT_TRUE(one && two);
  const std::string oneOut = drop + "\\one.txt", twoOut = drop + "\\two.txt";
  auto dragOut = [&](const UiWindow& from) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past the double-click time
    x.Click(from);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    x.Drag(from.x + 30, from.y + from.h / 2, viewTop->x + viewTop->w / 2, viewTop->y + viewTop->h - 60);
  };
  auto arrived = [&](const std::string& path, const mrvtest::Bytes& bytes) {
    return WaitUntil([&] {
      bool ok = false;
      return Get(path, &ok) == bytes && ok;
    });
  };
  // 1. Two drags onto the same window: both land.
  dragOut(*one);
  EXPECT_TRUE(arrived(oneOut, oneBytes)) << "the first drop wrote nothing";
  ASSERT_TRUE(row("one.txt")) << "the view does not show the dropped file";
  x.Screenshot("first_drop");
  dragOut(*two);
  EXPECT_TRUE(arrived(twoOut, twoBytes)) << "the second drop on the same window wrote nothing";
  x.Screenshot("second_drop");
  // 2. Onto a file of that name: asked first; No keeps it, Yes replaces it.
  const mrvtest::Bytes changed = mrvtest::RandomBytes(50, 25);
  for (const char* answer : {"n", "y"}) {
    ASSERT_TRUE(Put(oneOut, changed));
    dragOut(*one);
    auto ask = x.WaitFor(
        [&](const UiWindow& w) {
          return w.pid == viewTop->pid && w.className == "Static" && w.visible &&
                 w.text.find("one.txt") != std::string::npos;
        },
        20000);
    ASSERT_TRUE(ask) << "dropping onto an existing file did not ask";
    x.Screenshot(std::string("replace_asked_") + answer);
    auto button = x.WaitFor([&](const UiWindow& w) {
      return w.pid == viewTop->pid && w.top == ask->top && w.className == "Button" && w.visible &&
             w.ctrlId == (*answer == 'y' ? 6 : 7);  // Yes, No
    });
    ASSERT_TRUE(button);
    x.Click(*button);
    ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.top == ask->top && w.pid == ask->pid && w.visible; }));
    if (*answer == 'y')
      EXPECT_TRUE(arrived(oneOut, oneBytes)) << "Yes did not replace the file";
    else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      EXPECT_TRUE(Get(oneOut) == changed) << "No replaced the file all the same";
    }
  }
  // 3. The self-extracting program starts on a double click, asks its
  // password and extracts beside itself.
  x.DoubleClick(*exeRow);
  auto pw = x.WaitFor([&](const UiWindow& w) { return w.parent == 0 && w.text == "密码" && w.visible; }, 20000);
  ASSERT_TRUE(pw) << "the program did not start";
  x.Screenshot("program_started");
  auto edit = x.WaitControl(*pw, 1000);
  ASSERT_TRUE(edit && x.ClickToFocus(*edit));
  ASSERT_TRUE(TypeInto(x, *edit, "pw"));
  x.Click(*x.WaitControl(*pw, 1));
  EXPECT_TRUE(AnswerBox(x, kBoxTitle, "program_done"));
  EXPECT_TRUE(arrived(drop + "\\box\\two.txt", twoBytes)) << "the program did not extract beside itself";
  x.ClickAt(list->x + list->w / 2, list->y + list->h / 2);
  x.Key("alt+F4");
  EXPECT_EQ(p.Wait(10000), 0);
}

// Two sources of the same name: the second one's question comes from the
// packing worker as a message box without an owner; Yes keeps the second.
// Open and Add file go through the system's dialog on the machine's drives:
// the archive type shown and chosen, Windows paths typed, a missing file
// said so instead of nothing happening.
TEST_F(ViewerMachine, OpenAndAddFileUseTheMachinesFileDialog) {
  std::string dir = vandu::WideToGbk(mrvtest::NewFolder());
  std::string vk = dir + "\\box.vk";
  Put(dir + "\\plain.txt", mrvtest::RandomBytes(120, 5));
  {
    CViewerArchive a;
    DWORD err = 0;
    ASSERT_TRUE(a.Create(vk.c_str(), 3, 2, "pw", &err));
    ASSERT_TRUE(a.Commit());
  }
  XSession x("viewer_file_dialogs");
  ASSERT_TRUE(x.Ok());
  Program p;
  std::optional<UiWindow> frame;
  auto list = OpenEmptyWindow(x, p, &frame);
  ASSERT_TRUE(list && x.ClickToFocus(*list));
  x.Key("ctrl+o");
  auto open = x.WaitTop("打开加密压缩文件");
  ASSERT_TRUE(open) << "no open dialog";
  auto type = x.WaitControl(*open, 0x470);
  ASSERT_TRUE(type);
  EXPECT_EQ(type->text, "Nimbra加密压缩文件(*.vk)");
  auto name = x.WaitControl(*open, 0x0480);
  ASSERT_TRUE(name && x.ClickToFocus(*name));
  // The folder typed as a Windows path is entered; only archives and
  // folders are listed there.
  x.Type(vandu::GbkToUtf8(dir));
  x.Key("Return");
  auto row = [&](const std::string& text) {
    return x.WaitFor(
        [&](const UiWindow& w) { return w.top == open->hwnd && w.className == "#listitem" && w.text == text; }, 5000);
  };
  ASSERT_TRUE(row("box.vk")) << "the typed folder is not shown";
  EXPECT_FALSE(row("plain.txt")) << "a file of another type is listed";
  x.Screenshot("open_dialog");
  x.Click(*row("box.vk"));
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == name->hwnd && w.text == "box.vk"; }))
      << "a click on the file does not name it";
  x.DoubleClick(*row("box.vk"));
  auto pw = x.WaitFor([](const UiWindow& w) { return w.className == "#32770" && w.text == "密码" && w.visible; });
  ASSERT_TRUE(pw);
  auto edit = x.WaitControl(*pw, 1000);
  ASSERT_TRUE(edit && x.ClickToFocus(*edit));
  ASSERT_TRUE(TypeInto(x, *edit, "pw"));
  x.Click(*x.WaitControl(*pw, 1));
  // Opening derives the archive's key: slow on a loaded machine. The
  // caption names the file's title, without its extension.
  auto opened = x.WaitTop("box - Nimbra加密压缩工具", 60000);
  if (!opened) x.Screenshot("open_dialog_not_opened");
  ASSERT_TRUE(opened) << "the chosen archive did not open";

  // The context menu from the keyboard, Shift+F10 and the Menu key alike,
  // just inside the list's corner.
  for (const char* keys : {"shift+F10", "Menu"}) {
    ASSERT_TRUE(x.ClickToFocus(*list));
    x.Key(keys);
    auto item = x.WaitFor(
        [](const UiWindow& w) { return w.className == "#32768" && w.text == "添加文件到压缩包" && w.visible; });
    ASSERT_TRUE(item) << keys << " opens no context menu";
    auto first = x.WaitFor(
        [](const UiWindow& w) { return w.className == "#32768" && w.text.rfind("大图标", 0) == 0 && w.visible; });
    ASSERT_TRUE(first);
    EXPECT_LT(std::abs(first->x - (list->x + 5)), 12) << keys;
    EXPECT_LT(std::abs(first->y - (list->y + 5)), 12) << keys;
    x.Screenshot(std::string("context_menu_") + (keys[0] == 's' ? "shift_f10" : "menu_key"));
    x.Key("Escape");
    ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == item->hwnd; }));
  }

  // About, from the Help menu: the program's icon and the maker's address
  // as a link.
  ASSERT_TRUE(x.ClickToFocus(*list));
  x.Key("alt+h");
  x.Key("a");
  auto about = x.WaitFor(
      [](const UiWindow& w) { return w.className == "#32770" && w.text == "关于 Nimbra加密压缩工具" && w.visible; });
  ASSERT_TRUE(about) << "no About box";
  auto link = x.WaitControl(*about, 1010);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->text, "http://www.morvane.com");
  x.Screenshot("about");
  x.Click(*x.WaitControl(*about, 1));
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == about->hwnd; }));

  // The archive is the first recent file: closed, then opened again from
  // the File menu; the list lives in the program's profile.
  HKEY recent = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER,
                          "Software\\Local AppWizard-Generated Applications\\MrvArchiveWin\\Recent File List", 0,
                          KEY_READ, &recent),
            ERROR_SUCCESS);
  char first[MAX_PATH] = {};
  DWORD firstSize = sizeof first, firstType = 0;
  EXPECT_EQ(RegQueryValueExA(recent, "File1", nullptr, &firstType, reinterpret_cast<BYTE*>(first), &firstSize),
            ERROR_SUCCESS);
  RegCloseKey(recent);
  EXPECT_EQ(std::string(first), vk);
  ASSERT_TRUE(x.ClickToFocus(*list));
  x.Key("alt+f");
  auto closeItem =
      x.WaitFor([](const UiWindow& w) { return w.className == "#32768" && w.text == "关闭(&C)" && w.visible; });
  ASSERT_TRUE(closeItem);
  x.Click(*closeItem);
  ASSERT_TRUE(x.WaitTop("未打开任何加密压缩文件 - Nimbra加密压缩工具")) << "not closed";
  ASSERT_TRUE(x.ClickToFocus(*list));
  x.Key("alt+f");
  auto again = x.WaitFor([&](const UiWindow& w) {
    return w.className == "#32768" && w.text == "&1 " + vandu::GbkToUtf8(vk) && w.visible;
  });
  ASSERT_TRUE(again) << "the archive is not among the recent files";
  x.Screenshot("recent_files");
  x.Click(*again);
  auto pwAgain = x.WaitFor([](const UiWindow& w) { return w.className == "#32770" && w.text == "密码" && w.visible; });
  ASSERT_TRUE(pwAgain);
  auto editAgain = x.WaitControl(*pwAgain, 1000);
  ASSERT_TRUE(editAgain && x.ClickToFocus(*editAgain));
  ASSERT_TRUE(TypeInto(x, *editAgain, "pw"));
  x.Click(*x.WaitControl(*pwAgain, 1));
  ASSERT_TRUE(x.WaitTop("box.vk - Nimbra加密压缩工具", 60000)) << "the recent file did not open";

  // Add file: a missing file typed with its Windows path is named in the
  // viewer's own message. The button is clicked once the reopened archive
  // has enabled it.
  ASSERT_TRUE(x.ClickToFocus(*list));
  auto add = x.WaitFor(
      [&](const UiWindow& w) { return w.top == opened->hwnd && w.ctrlId == 32773 && w.visible && w.enabled; });
  ASSERT_TRUE(add);
  x.Click(*add);
  auto addDlg = x.WaitFor([](const UiWindow& w) { return w.top == w.hwnd && w.text == "打开" && w.visible; });
  ASSERT_TRUE(addDlg);
  auto addType = x.WaitControl(*addDlg, 0x470);
  ASSERT_TRUE(addType);
  EXPECT_EQ(addType->text, "All Files(*.*)");
  auto addName = x.WaitControl(*addDlg, 0x0480);
  ASSERT_TRUE(addName && x.ClickToFocus(*addName));
  const std::string missing = dir + "\\gone.bin";
  x.Type(vandu::GbkToUtf8(missing));
  x.Screenshot("add_missing_typed");
  x.Key("Return");
  auto note = x.WaitFor([&](const UiWindow& w) {
    return w.className == "Static" && w.visible && w.text.find(vandu::GbkToUtf8(missing)) == 0 &&
           w.text.find("文件不存在或者文件名过长") != std::string::npos;
  });
  ASSERT_TRUE(note) << "a missing file is not reported";
  x.Screenshot("add_missing_reported");
  x.Key("Return");
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == note->hwnd; }));
  EXPECT_FALSE(x.WaitFor([](const UiWindow& w) { return w.top == w.hwnd && w.text == "打开" && w.visible; }, 1000))
      << "the dialog stays after its answer";
}

TEST_F(ViewerMachine, PackingTwoFilesOfOneNameAsksBeforeReplacing) {
  XSession x("viewer_same_name");
  ASSERT_TRUE(x.Ok());
  std::filesystem::create_directories(Host("C:\\a"));
  std::filesystem::create_directories(Host("C:\\b"));
  Put("C:\\a\\x.txt", {'a'});
  Put("C:\\b\\x.txt", {'b', 'b'});
  Program p;
  StartPacking(x, p, "C:\\a\\x.txt \"C:\\b\\x.txt\" C:\\a\\missing.txt");
  EXPECT_TRUE(AnswerBox(x, "提示", "replace_question"));  // Yes is the default button
  auto keep = x.WaitTop("压缩加密完毕");
  ASSERT_TRUE(keep);
  x.Click(*x.WaitControl(*keep, 2));  // Cancel: nothing happens to the sources
  EXPECT_EQ(p.Wait(), 0);
  CViewerArchive a;
  DWORD err = 0;
  ASSERT_TRUE(a.Open("C:\\a\\x.txt.vk", "k", &err)) << err;
  ASSERT_EQ(a.Entries().size(), 1u);  // the missing path added nothing
  EXPECT_EQ(a.Entries()[0].name, "x.txt");
  EXPECT_EQ(a.Entries()[0].originalSize, 2u);
  EXPECT_TRUE(mrvtest::Exists(u"C:\\a\\x.txt") && mrvtest::Exists(u"C:\\b\\x.txt"));
}

// Cancelling the packing of a large file leaves no archive behind.
TEST_F(ViewerMachine, CancelledPackingLeavesNoArchive) {
  XSession x("viewer_cancel");
  ASSERT_TRUE(x.Ok());
  std::filesystem::create_directories(Host("C:\\big"));
  Put("C:\\big\\zeros.bin", {});
  std::filesystem::resize_file(Host("C:\\big") + "/zeros.bin", 12ull << 30);  // sparse, long enough to be seen
  Program p;
  StartPacking(x, p, "C:\\big\\zeros.bin");
  auto progress = x.WaitTop("进度");
  ASSERT_TRUE(progress);
  auto cancel = x.WaitControl(*progress, 2);
  ASSERT_TRUE(cancel);
  x.Screenshot("packing");
  x.Click(*cancel);
  EXPECT_TRUE(AnswerBox(x, kBoxTitle, "cancelled"));
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_FALSE(mrvtest::Exists(u"C:\\big\\zeros.bin.vk"));
  EXPECT_TRUE(mrvtest::Exists(u"C:\\big\\zeros.bin"));
}

// Truncated programs, a bad trailer and names that climb out or name a drive:
// the failure message comes, and nothing is written beside the program.
TEST_F(ViewerMachine, DamagedArchivesAndProgramsWriteNothing) {
  XSession x("viewer_damaged");
  ASSERT_TRUE(x.Ok());
  std::string dir = Gbk("C:\\bad");
  std::filesystem::create_directories(Host(dir));
  std::string stub = std::string(kProgramFolder) + "UnpackstubHeader";
  mrvtest::Bytes stubBytes = Get(stub);
  ASSERT_FALSE(stubBytes.empty());
  auto program = [&](const std::string& vk) {
    mrvtest::Bytes p = stubBytes, a = Get(vk);
    p.insert(p.end(), a.begin(), a.end());
    for (int i = 0; i < 4; ++i) p.push_back(uint8_t(stubBytes.size() >> (8 * i)));
    return p;
  };
  auto evil = [&](const char* name, const char* entry) {
    std::string vk = dir + "\\" + name + ".vk";
    mrv::SingleArchive w;
    DWORD err = 0;
    EXPECT_TRUE(w.Create(vk.c_str(), 3, 2, "pw", &err));
    EXPECT_TRUE(w.AddFile((tree + "\\big.txt").c_str(), "ok.txt", nullptr, nullptr, &err));
    EXPECT_TRUE(w.AddFile((tree + "\\big.txt").c_str(), entry, nullptr, nullptr, &err));
    EXPECT_TRUE(w.Commit());
    return vk;
  };
  std::string dots = evil("dots", "..\\..\\escaped.txt"), drive = evil("drive", "C:\\escaped.txt");
  mrvtest::Bytes good = program(dots);
  struct Case {
    const char* name;
    mrvtest::Bytes bytes;
  } cases[] = {
      {"dots", good},
      {"drive", program(drive)},
      {"truncated", mrvtest::Bytes(good.begin(), good.end() - 300)},
      {"trailer",
       [&] {
         auto b = good;
         b[b.size() - 3] ^= 0x40;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exe = dir + "\\" + c.name + ".exe";
    Put(exe, c.bytes);
    RunToMessage(x, exe, "", "pw", std::string("sfx_") + c.name);
    EXPECT_FALSE(mrvtest::Exists(Wide(dir + "\\" + c.name)));
  }
  // The viewer refuses the same archives as damaged.
  for (const std::string& vk : {dots, drive})
    RunToMessage(x, std::string(kProgramFolder) + "MrvArchiveWin.exe", "-d \"" + vandu::GbkToUtf8(vk) + "\"", "pw",
                 "viewer_refuses");
  EXPECT_FALSE(mrvtest::Exists(u"C:\\escaped.txt"));
  EXPECT_FALSE(mrvtest::Exists(Wide(Gbk("C:\\escaped.txt"))));
  EXPECT_FALSE(std::filesystem::exists(Host("C:\\") + "/escaped.txt"));
}

}  // namespace
