// The console's box tools offscreen: the three delete warnings (their texts,
// buttons and results, the key leaving), and the emptiness scan of a box's
// drive.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QTimer>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>
#include <cstring>

#include "AutoRunDialogs.h"
#include "CornerNotifier.h"
#include "win32/desktop.h"
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include "DeleteWarning.h"
#include "vandu/gui_test.h"
#include "FakeRemote.h"
#include "nimbra_boxtools.h"
#include "win32/files.h"

namespace {

// Drives the box tool dialogs and the corner notifier without a user, and checks their results,
// messages and files. Steps inside a dialog are queued before DoModal blocks, run in its modal
// loop and must end it; the outcome is checked after it returns. The notifier has no modal loop,
// so its test pumps events itself. The tests share one machine root and mount folders below it as
// drives. GoogleTest owns the environment and sets it up before the first test, so the root may be
// read only inside tests.
TempMachine* g_machine = static_cast<TempMachine*>(::testing::AddGlobalTestEnvironment(new TempMachine));

// Marks the button hot as a pointer over it would, then presses with the left-button flag and
// releases without it, both at the centre.
void Click(CSkinImageButton& b) {
  const CRect r = b.Rect();
  b.SetHot(true);
  b.OnMouseDown(MK_LBUTTON, r.CenterPoint().x, r.CenterPoint().y);
  b.OnMouseUp(0, r.CenterPoint().x, r.CenterPoint().y);
}

// Each mode runs once for each button it shows, so both answers to each of the three texts are
// covered.
TEST(DeleteWarning, ModesShowTheirTextAndButtonsAndAnswer) {
  struct Case {
    int mode;
    // The order within a pair does not matter, since the check below only asks whether a button is
    // one of the two.
    int shown[2];  // buttons A..E as 0..4
    int click;     // which one is clicked
    int result;
    const char* first;  // the first line of the text, UTF-8
  } cases[] = {
      {1, {1, 2}, 1, IDOK, "警告：此功能会删除您F盘里的所有"},
      {1, {1, 2}, 2, IDCANCEL, "警告：此功能会删除您F盘里的所有"},
      {2, {2, 0}, 0, IDOK, "检测到保险箱中还有文件或者文件夹未"},
      {2, {2, 0}, 2, IDCANCEL, "检测到保险箱中还有文件或者文件夹未"},
      {3, {3, 4}, 3, IDOK, "强制删除将删除您保险箱中的所有文件"},
      {3, {3, 4}, 4, IDCANCEL, "强制删除将删除您保险箱中的所有文件"},
  };
  for (const Case& c : cases) {
    // Declared before the dialog, so it is destroyed after it and the dialog's pointer stays valid
    // throughout.
    FakeRegistry registry;
    CDeleteWarningDlg dialog(&registry, nullptr);
    dialog.m_mode = c.mode;
    dialog.m_letter = 'F';
    // Proves that the steps ran; a dialog that ended by itself with the expected result would
    // otherwise pass unchecked.
    bool checked = false;
    WhenDialogOpen(IDD_DELETE_WARNING, [&](CDialog* d) {
      auto* w = static_cast<CDeleteWarningDlg*>(d);
      CRect client;
      w->GetClientRect(&client);
      EXPECT_EQ(client.Width(), 280);
      EXPECT_EQ(client.Height(), 166);
      const CString text = w->Text().GetText();
      // Every line is whole and inside its box, above the buttons.
      const auto& lines = w->Text().LineRects();
      ASSERT_FALSE(lines.empty());
      for (const CRect& l : lines) {
        // Lines of one text share a height, so a line clipped by the box would show up as lower
        // than the first.
        EXPECT_EQ(l.Height(), lines[0].Height()) << "mode " << c.mode << ": a line is cut";
        // The limit is y = 130, which leaves the last 36 of the 166 client pixels below the text.
        EXPECT_LE(l.bottom, 40 + 90) << "mode " << c.mode << ": a line leaves the text box";
      }
      // The dialog holds GBK while the expected text is UTF-8, hence the conversion. Without a
      // newline, find returns npos and the whole text is compared. Mode 1 also shows that m_letter
      // reaches the text, as the F in its first line.
      EXPECT_EQ(vandu::GbkToUtf8(std::string(text).substr(0, std::string(text).find('\n'))), c.first);
      int added = 0;
      for (int i = 0; i < 5; ++i) {
        bool in = false;
        // All five button objects exist in every mode; the ones in use are those in the element
        // list, so they are looked up by address.
        for (CSkinElement* e : w->Elements()) in = in || e == &w->Button(i);
        const bool want = i == c.shown[0] || i == c.shown[1];
        EXPECT_EQ(in, want) << "mode " << c.mode << " button " << i;
        added += in;
      }
      EXPECT_EQ(added, 2);
      EXPECT_EQ(registry.windows.size(), 1u) << "registered while open";
      vandu::test::SaveArtifact(vandu::test::Grab(w), "console_delete_warning_" + std::to_string(c.mode));
      checked = true;
      // Comes last because it ends the dialog, and the checks above need it open and registered.
      Click(w->Button(c.click));
    });
    EXPECT_EQ(dialog.DoModal(), c.result) << "mode " << c.mode;
    EXPECT_TRUE(checked);
    EXPECT_TRUE(registry.windows.empty()) << "unregistered when it ends";
  }
  // The close button and the key leaving both cancel.
  for (bool keyLeft : {false, true}) {
    // Without a registry nothing can broadcast to this dialog, so the key-left message is posted
    // straight to its window.
    CDeleteWarningDlg dialog(nullptr, nullptr);
    WhenDialogOpen(IDD_DELETE_WARNING, [keyLeft](CDialog* d) {
      auto* w = static_cast<CDeleteWarningDlg*>(d);
      if (keyLeft)
        ::PostMessageA(w->m_hWnd, WM_NOTIFY_KEY_LEFT, 0, 0);
      else
        Click(w->CloseButton());
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  }
}

TEST(DeleteWarning, EmptinessScanOfTheBoxRoot) {
  const std::string root = g_machine->root + "/boxroot";
  std::filesystem::create_directories(root);
  // Maps R: to a host folder, so the Win32 calls below create their files and folders there.
  vandu::DriveInfo d;
  d.letter = 'R';
  d.hostRoot = root;
  d.fsName = "FAT";
  ASSERT_TRUE(vandu::AddDrive(d));
  EXPECT_TRUE(IsBoxEmpty('R')) << "nothing at all";
  ASSERT_TRUE(CreateDirectoryA("R:\\RECYCLED", nullptr));
  ASSERT_TRUE(CreateDirectoryA("R:\\vandu_backup_reserve", nullptr));
  ASSERT_TRUE(CreateDirectoryA("R:\\System Volume Information", nullptr));
  EXPECT_TRUE(IsBoxEmpty('R')) << "only the skipped names";
  HANDLE f = CreateFileA("R:\\hidden.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  CloseHandle(f);
  EXPECT_FALSE(IsBoxEmpty('R')) << "a hidden file counts";
  // Removed first, so that the folder made next is the only thing that can make the box count as
  // not empty.
  ASSERT_TRUE(DeleteFileA("R:\\hidden.txt"));
  ASSERT_TRUE(CreateDirectoryA("R:\\Vandu", nullptr));
  EXPECT_FALSE(IsBoxEmpty('R')) << "the autorun folder is content like any other";
  // An unmounted drive gives TRUE as well, so that answer alone does not prove that the box is
  // open.
  EXPECT_TRUE(IsBoxEmpty('W')) << "a drive that is not mounted";
  // The drive table outlives this test, so the letter is given back.
  vandu::RemoveDrive('R');
}

// ---- the autorun manager ----

DISK_ENTRY Box(const char* name, char letter, bool mounted) {
  DISK_ENTRY e{};
  // Copies at most one byte less than the field holds; the entry was zeroed, so even a cut name
  // ends in a zero byte.
  std::strncpy(e.szName, name, sizeof e.szName - 1);
  e.nDrive = letter;
  e.bMounted = mounted ? 1 : 0;
  return e;
}

// Each test gets a fake service, the mounted drives S: and T:, and message boxes that answer
// themselves.
class AutorunDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records the text and answers OK at once, so no message box waits for a user in the middle of
    // a test.
    vandu::MessageBoxHook() = [this](HWND, const std::string& text, const std::string&, UINT) {
      messages.push_back(text);
      return IDOK;
    };
    for (char l : {'S', 'T'}) {
      const std::string root = g_machine->root + "/box" + l;
      std::filesystem::create_directories(root);
      vandu::DriveInfo d;
      d.letter = l;
      d.hostRoot = root;
      d.fsName = "FAT";
      ASSERT_TRUE(vandu::AddDrive(d));
    }
  }
  void TearDown() override {
    // The hook captures this fixture and must be cleared before the fixture is destroyed.
    vandu::MessageBoxHook() = nullptr;
    // The lists are files on drives that both tests use; deleting them lets the next test start
    // with no list on S:.
    DeleteFileA("S:\\Vandu\\VQZ_AUTORUN.conf");
    DeleteFileA("T:\\Vandu\\VQZ_AUTORUN.conf");
  }
  // Sends the command straight to the dialog and returns when its handler is done. The button
  // itself is bypassed, so the command arrives even when the button is disabled, and a check box
  // does not toggle.
  static void Press(CDialog* d, int id) { ::SendMessageA(d->m_hWnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
  static void Set(CDialog* d, int id, const char* text) { d->SetDlgItemText(id, text); }
  std::vector<std::string> messages;
  FakeRemote remote;
};

// The last case has differing passwords but is accepted, because they are compared only when the
// program is to run as a user; user and password are then stored empty.
TEST_F(AutorunDialogs, EditorRefusesBadEntries) {
  struct Case {
    const char *path, *user, *password, *confirm;
    bool asUser;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"", "", "", "", false, "\"请选择有效的程序文件\""},
      {"S:\\a.exe", "bob", "", "", true, "不支持空口令！"},
      {"S:\\a.exe", "bob", "x1", "x2", true, "您输入的口令不匹配，请在两个文本框输入相同的口令！"},
      {"S:\\a.exe", "bob", "pw", "pw", true, nullptr},
      {"S:\\a.exe", "bob", "pw", "other", false, nullptr},
  };
  for (const Case& c : cases) {
    messages.clear();
    CAutoRunEditDlg edit(remote.GetRegistry(), nullptr);
    edit.m_root = "S:\\";
    edit.m_path = c.path;
    WhenDialogOpen(IDD_AUTORUN_EDIT, [&](CDialog* d) {
      Set(d, IDC_AUTORUN_USER, c.user);
      Set(d, IDC_AUTORUN_PASSWORD, c.password);
      Set(d, IDC_AUTORUN_CONFIRM, c.confirm);
      // CheckDlgButton changes the state without notifying the dialog, so the click is sent
      // separately to make it enable or disable the fields.
      d->CheckDlgButton(IDC_AUTORUN_AS_USER, c.asUser ? BST_CHECKED : BST_UNCHECKED);
      Press(d, IDC_AUTORUN_AS_USER);
      EXPECT_EQ(d->GetDlgItem(IDC_AUTORUN_USER)->IsWindowEnabled() != 0, c.asUser);
      Press(d, IDC_AUTORUN_OK);
      if (c.message) {
        EXPECT_NE(CDialog::FindOpen(IDD_AUTORUN_EDIT), nullptr) << "the dialog stays";
        // A refused OK leaves the dialog open; without this exit DoModal would not return.
        Press(d, IDC_AUTORUN_EXIT);
      }
    });
    const INT_PTR r = edit.DoModal();
    if (c.message) {
      EXPECT_EQ(r, IDCANCEL);
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0], c.message);
    } else {
      EXPECT_EQ(r, IDOK);
      EXPECT_TRUE(messages.empty());
      EXPECT_EQ(std::string(edit.m_user), c.asUser ? c.user : "") << "off: stored without user";
      EXPECT_EQ(std::string(edit.m_password), c.asUser ? c.password : "");
    }
  }
  // Browsing: a program on another drive leaves the path as it was.
  ASSERT_TRUE(CreateDirectoryA("S:\\tools", nullptr));
  for (const char* f : {"S:\\tools\\run.exe", "T:\\other.exe"}) {
    HANDLE h = CreateFileA(f, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  // The root is S:\, so choosing the program on T: leaves S:\old.exe in place, while the one in
  // S:\tools replaces it.
  for (const char* chosen : {"T:\\other.exe", "S:\\tools\\run.exe"}) {
    CAutoRunEditDlg edit(nullptr, nullptr);
    edit.m_root = "S:\\";
    edit.m_path = "S:\\old.exe";
    WhenDialogOpen(IDD_AUTORUN_EDIT, [&](CDialog* d) {
      // Queued before the browse command, which blocks until the file dialog ends; the timer fires
      // inside that dialog's loop and makes the choice there.
      QTimer::singleShot(50, [chosen] {
        if (CFileDialog* f = CFileDialog::Open()) f->Choose(chosen);
      });
      Press(d, IDC_AUTORUN_BROWSE);
      // Runs once control is back in the edit dialog's loop, after the file dialog has closed and
      // this callback has returned.
      QTimer::singleShot(0, [d] { Press(d, IDC_AUTORUN_OK); });
    });
    ASSERT_EQ(edit.DoModal(), IDOK);
    EXPECT_EQ(std::string(edit.m_path), chosen[0] == 'T' ? "S:\\old.exe" : chosen);
  }
}

// Three appends, a delete and an insert on the S: page check the numbering of rows; the T: page is
// left alone to show that an unchanged list is not written again.
TEST_F(AutorunDialogs, ManagerPagesRowsAndSaving) {
  DiskEntryList boxes;
  boxes.Add(Box("一号", 'S', true));
  boxes.Add(Box("closed", 'U', false));
  boxes.Add(Box("two", 'T', true));
  // T: holds a list already; S: has none.
  {
    CAutoRunList t('T');
    t.Add({"T:\\x.exe", "", ""});
    ASSERT_TRUE(t.Save());
  }
  std::string tHost;
  DWORD err = 0;
  // The standard library needs the host path, so the Windows path is resolved before the file's
  // time is read.
  ASSERT_TRUE(vandu::ResolvePath(u"T:\\Vandu\\VQZ_AUTORUN.conf", &tHost, &err));
  const auto tTime = std::filesystem::last_write_time(tHost);
  std::vector<std::string> rows;
  // Writes the rows as number=path pairs, such as "1=T:\x.exe;", so one comparison covers order,
  // numbering and paths.
  auto rowsOf = [](CAutoRunListPage* p) {
    std::string out;
    for (int i = 0; i < p->View().GetItemCount(); ++i)
      out += std::string(p->View().GetItemText(i, 0)) + "=" + std::string(p->View().GetItemText(i, 1)) + ";";
    return out;
  };
  // Counts the edit dialogs and picks the program for the next one: the appends take entries 0 to
  // 2 and the insert takes 3, which is why zero.exe is last in the array but first in the final
  // list.
  int step = 0;
  CAutoRunManagerDlg manager(&remote, &boxes, nullptr);
  // Each edit dialog that opens gets the next program and is confirmed.
  const char* programs[] = {"S:\\one.exe", "S:\\two.exe", "S:\\three.exe", "S:\\zero.exe"};
  // A repeating timer is needed because WhenDialogOpen fires once, and four edit dialogs open here
  // one after another.
  auto* editor = new QTimer;
  // Each edit dialog opens centred on the manager.
  std::vector<int> offCentre;
  QObject::connect(editor, &QTimer::timeout, [&] {
    if (CDialog* d = CDialog::FindOpen(IDD_AUTORUN_EDIT)) {
      CRect e, m;
      d->GetWindowRect(&e);
      if (CDialog* owner = CDialog::FindOpen(IDD_AUTORUN_MANAGER)) owner->GetWindowRect(&m);
      // The horizontal and vertical distances between the two centres are added; the check at the
      // end allows 8 pixels in all.
      offCentre.push_back(std::abs(e.CenterPoint().x - m.CenterPoint().x) +
                          std::abs(e.CenterPoint().y - m.CenterPoint().y));
      d->SetDlgItemText(IDC_AUTORUN_PATH, programs[step++]);
      Press(d, IDC_AUTORUN_OK);
    }
  });
  editor->start(10);
  WhenDialogOpen(IDD_AUTORUN_MANAGER, [&](CDialog* d) {
    auto* m = static_cast<CAutoRunManagerDlg*>(d);
    // Without an owner it opens in the middle of the work area.
    CRect placed, work;
    m->GetWindowRect(&placed);
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    // One pixel is allowed for halving an odd width or height.
    EXPECT_LE(std::abs(placed.CenterPoint().x - work.CenterPoint().x), 1) << placed.left;
    EXPECT_LE(std::abs(placed.CenterPoint().y - work.CenterPoint().y), 1) << placed.top;
    ASSERT_EQ(m->Tabs().PageCount(), 2) << "the open boxes, in the list's order";
    auto* s = static_cast<CAutoRunListPage*>(m->Tabs().Page(0));
    auto* t = static_cast<CAutoRunListPage*>(m->Tabs().Page(1));
    EXPECT_EQ(s->List().Letter(), 'S');
    EXPECT_EQ(t->List().Letter(), 'T');
    EXPECT_EQ(rowsOf(t), "1=T:\\x.exe;");
    EXPECT_FALSE(s->GetDlgItem(IDC_AUTORUN_INSERT)->IsWindowEnabled()) << "insert needs a selected row";
    // The command goes past the disabled button, so the handler has to refuse it as well; `step`
    // staying 0 shows that no edit dialog opened.
    Press(s, IDC_AUTORUN_INSERT);
    EXPECT_EQ(step, 0);
    // Each append blocks in its edit dialog until the timer above fills it in and confirms, so the
    // rows are complete after the loop.
    for (int i = 0; i < 3; ++i) Press(s, IDC_AUTORUN_APPEND);
    rows.push_back(rowsOf(s));
    s->View().SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
    // Whatever the appends left selected, only row 1 stays selected, so the delete takes two.exe
    // alone.
    for (int i = 0; i < 3; ++i) s->View().SetItemState(i, i == 1 ? LVIS_SELECTED : 0, LVIS_SELECTED);
    Press(s, IDC_AUTORUN_DELETE);
    rows.push_back(rowsOf(s));
    // The insert goes in front of the selected row: with row 0 selected, zero.exe becomes number 1
    // and the other two move down.
    s->View().SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    s->View().SetItemState(1, 0, LVIS_SELECTED);
    Press(s, IDC_AUTORUN_INSERT);
    rows.push_back(rowsOf(s));
    Press(m, IDC_AUTORUN_EXIT);
  });
  manager.DoModal();
  editor->stop();
  // The timer's lambda refers to locals of this test, so it must be gone before they are.
  delete editor;
  ASSERT_EQ(offCentre.size(), 4u);
  for (int off : offCentre) EXPECT_LE(off, 8) << "the edit dialog is not centred on the manager: " << off;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], "1=S:\\one.exe;2=S:\\two.exe;3=S:\\three.exe;");
  EXPECT_EQ(rows[1], "1=S:\\one.exe;2=S:\\three.exe;") << "row 3 renumbered to 2";
  EXPECT_EQ(rows[2], "1=S:\\zero.exe;2=S:\\one.exe;3=S:\\three.exe;");
  EXPECT_TRUE(remote.registry.windows.empty());
  // S: written when the manager closed; T: untouched.
  CAutoRunList back('S');
  // A new list object reads the file, so this checks what was saved and not what the closed page
  // still held.
  ASSERT_TRUE(back.Load());
  ASSERT_EQ(back.GetCount(), 3);
  EXPECT_EQ(back.GetAt(0).path, "S:\\zero.exe");
  EXPECT_EQ(back.GetAt(2).path, "S:\\three.exe");
  EXPECT_EQ(std::filesystem::last_write_time(tHost), tTime);
}

// ---- the corner notifier ----

void Pump(int ms, const std::function<bool()>& until = nullptr) {
  // Runs events until the time is up or `until` holds; an empty `until` uses the full time. It
  // does not report which of the two ended it, so callers check their condition again.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms && !(until && until())) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

TEST(CornerNotifier, SlidesOutAtTheWorkAreasCornerAgainstTheTaskbar) {
  struct Case {
    const char* taskbar;
    UINT edge;
    int side;
  } cases[] = {{"bottom:40", ABE_BOTTOM, SIDE_BOTTOM},
               {"right:50", ABE_RIGHT, SIDE_RIGHT},
               {"top:30", ABE_TOP, SIDE_TOP},
               {"left:60", ABE_LEFT, SIDE_LEFT}};
  for (const Case& c : cases) {
    setenv("VANDU_TASKBAR", c.taskbar, 1);
    APPBARDATA bar{};
    bar.cbSize = sizeof bar;
    ASSERT_TRUE(SHAppBarMessage(ABM_GETTASKBARPOS, &bar));
    EXPECT_EQ(bar.uEdge, c.edge);
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    // The work area ends where the taskbar begins.
    switch (c.edge) {
      case ABE_BOTTOM: EXPECT_EQ(work.bottom, bar.rc.top); break;
      case ABE_TOP: EXPECT_EQ(work.top, bar.rc.bottom); break;
      case ABE_LEFT: EXPECT_EQ(work.left, bar.rc.right); break;
      default: EXPECT_EQ(work.right, bar.rc.left); break;
    }
    // SideOf is given only the work area and the screen size, so the side has to follow from the
    // edge that the work area does not reach.
    EXPECT_EQ(CHoverWnd::SideOf(work, sw, sh), c.side);

    CCornerNotifier* n = CreateCornerNotifier();
    ASSERT_NE(n, nullptr);
    // The second call is refused while the first notifier exists, so each round must hide its own
    // before the next can create one.
    EXPECT_EQ(CreateCornerNotifier(), nullptr) << "one at a time";
    // The stay of 10000 ms keeps the notifier from leaving by itself while the checks below run.
    n->Show("", 300, 10000, 300);
    const CPoint start = n->StartPosition();
    const CPoint shown = n->ShownPosition();
    const int w = 220, h = 60;  // the body's picture
    // The body's corner: 2 pixels from the work area's edges, the tail's 40 between it and the taskbar.
    switch (c.side) {
      case SIDE_BOTTOM:
        // With a work area ending at x = 1024 and y = 728, the body rests at (802, 626) and starts
        // at (802, 728), so it slides up 102 pixels.
        EXPECT_EQ(shown, CPoint(work.right - 2 - w, work.bottom - (h + 40 + 2)));
        EXPECT_EQ(start, CPoint(work.right - 2 - w, work.bottom));
        break;
      case SIDE_RIGHT:
        EXPECT_EQ(shown, CPoint(work.right - (w + 40 + 2), work.bottom - 2 - h));
        EXPECT_EQ(start, CPoint(work.right, work.bottom - 2 - h));
        break;
      case SIDE_TOP:
        EXPECT_EQ(shown, CPoint(work.right - 2 - w, work.top + 2 + 40));
        // Positions name the body's upper left corner, so the top and left starts subtract its
        // size to put it wholly beyond the edge; the bottom and right starts need no such step.
        EXPECT_EQ(start, CPoint(work.right - 2 - w, work.top - h));
        break;
      default:
        EXPECT_EQ(shown, CPoint(work.left + 2 + 40, work.bottom - 2 - h));
        EXPECT_EQ(start, CPoint(work.left - w, work.bottom - 2 - h));
        break;
    }
    // Ends as soon as the slide is done; the 3000 ms are only the limit for a 300 ms slide.
    Pump(3000, [n] { return n->State() == HOVER_SHOWN; });
    ASSERT_EQ(n->State(), HOVER_SHOWN) << c.taskbar;
    EXPECT_EQ(n->Position(), shown);
    // The window holds the body and the tail, the tail on the taskbar's side.
    CRect window;
    n->GetWindowRect(&window);
    // Origin and tail position are relative to the window, so its screen corner is added before
    // they are compared with screen positions.
    const CPoint body(window.left + n->GetOrigin().x, window.top + n->GetOrigin().y);
    EXPECT_EQ(body, shown);
    const CPoint tail(window.left + n->TailPosition().x, window.top + n->TailPosition().y);
    switch (c.side) {
      // At the bottom and right the tail may begin up to 20 pixels inside the body: with a height
      // of 60, anywhere more than 40 below the body's top. At the top and left its corner must lie
      // before the body's.
      case SIDE_BOTTOM: EXPECT_GT(tail.y, body.y + h - 20); break;
      case SIDE_RIGHT: EXPECT_GT(tail.x, body.x + w - 20); break;
      case SIDE_TOP: EXPECT_LT(tail.y, body.y); break;
      default: EXPECT_LT(tail.x, body.x); break;
    }
    EXPECT_TRUE(window.right <= work.right + 40 && window.bottom <= work.bottom + 40);
    // Showing again while shown restarts the wait and does not move it.
    n->Show("", 300, 10000, 300);
    EXPECT_EQ(n->State(), HOVER_SHOWN);
    EXPECT_EQ(n->Position(), shown);
    EXPECT_EQ(n->Icon().Rect().Width(), 38);
    // Must come before the next round, whose CreateCornerNotifier would otherwise return null.
    HideCornerNotifier();
    EXPECT_EQ(CurrentCornerNotifier(), nullptr) << "the hidden notifier is gone";
    Pump(100);
  }
  // The appear time is spread over the steps: 300 ms over the 60 pixels of its height is a step each 5 ms.
  setenv("VANDU_TASKBAR", "bottom:40", 1);
  CCornerNotifier* n = CreateCornerNotifier();
  ASSERT_NE(n, nullptr);
  n->Show("", 300, 200, 300);
  EXPECT_EQ(n->AppearPeriod(), 5u);
  // Shown for 200 ms, then it slides back and goes by itself.
  Pump(5000, [] { return CurrentCornerNotifier() == nullptr; });
  EXPECT_EQ(CurrentCornerNotifier(), nullptr);
  Pump(100);
  // With no taskbar the position query fails, and the work area is as wide as the screen.
  setenv("VANDU_TASKBAR", "none", 1);
  APPBARDATA none{};
  EXPECT_FALSE(SHAppBarMessage(ABM_GETTASKBARPOS, &none));
  RECT work{};
  ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_EQ(work.right - work.left, GetSystemMetrics(SM_CXSCREEN));
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // run after this one.
  unsetenv("VANDU_TASKBAR");
}

}  // namespace
