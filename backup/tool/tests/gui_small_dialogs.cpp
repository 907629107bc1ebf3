// The tool's small dialogs and controls, offscreen: the filtering name edit
// (typed and pasted text, double-byte characters), the clipboard's text,
// the choice of a safe box, the error list (shown from a worker thread,
// copied to the clipboard) and the About box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <string>
#include <thread>

#include <win32/clipboard.h>
#include <win32/global.h>
#include <win32/machine.h>

#include "About.h"
#include "BackupDialogs.h"
#include "BackupRun.h"
#include "ErrorList.h"
#include "SelectBox.h"
#include "VanduBackup.h"
#include "vandu/gui_input.h"
#include "vandu/gui_test.h"
#include "vandu/testing/fresh_machine.h"

namespace {

// Each dialog here runs in its real modal loop. A zero-delay timer is queued before DoModal, fires
// once that loop runs, finds the dialog by its resource id, drives its controls and closes it, and
// what it recorded is checked afterwards. The error list raised by a worker is polled for instead,
// as its opening moment is not known. The clipboard is state shared by the tests, so they set it
// before reading or pasting. The failure-to-message mapping at the end needs no window and runs
// without the fixture.
vandu::test::FreshMachine machine("backup-small-dialogs");

class SmallDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    // Message boxes are recorded and answered with IDOK at once, so none can block a test, and a
    // test can assert that none came up.
    vandu::MessageBoxHook() = [this](HWND, const std::string& text, const std::string&, UINT) {
      shown.push_back(text);
      return IDOK;
    };
  }
  // The hook captures this fixture, so it must be gone before the fixture is destroyed.
  void TearDown() override { vandu::MessageBoxHook() = nullptr; }
  std::vector<std::string> shown;
};

// Empty text leaves the clipboard without any CF_TEXT, which is a different state from holding an
// empty string.
void SetClipboardAnsi(const std::string& text) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  if (!text.empty()) {
    // SetClipboardData needs a movable block; the extra byte holds the terminator that CF_TEXT
    // requires.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    std::memcpy(GlobalLock(h), text.c_str(), text.size() + 1);
    GlobalUnlock(h);
    // The clipboard owns the block from here on, so it is not freed.
    SetClipboardData(CF_TEXT, h);
  }
  CloseClipboard();
}

// Returns a marker text when the clipboard cannot be opened, so that a comparison fails with its
// reason visible, and an empty string when there is no Unicode text.
std::u16string ClipboardWide() {
  std::u16string out;
  if (!OpenClipboard(nullptr)) return u"(not closed)";
  if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
    out = static_cast<const char16_t*>(GlobalLock(h));
    GlobalUnlock(h);
  }
  CloseClipboard();
  return out;
}

// Four bytes take three characters and the terminator, so "abcdef" arrives as "abc". Reopening the
// clipboard after both calls checks that the failing path closes it as well as the successful one.
TEST_F(SmallDialogs, ClipboardTextIsCutToTheBufferAndTheClipboardClosed) {
  SetClipboardAnsi("");
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_FALSE(GetClipboardText(buffer, sizeof buffer, nullptr));
  ASSERT_TRUE(OpenClipboard(nullptr)) << "left open";
  CloseClipboard();
  SetClipboardAnsi("abcdef");
  EXPECT_TRUE(GetClipboardText(buffer, sizeof buffer, nullptr));
  EXPECT_STREQ(buffer, "abc");
  ASSERT_TRUE(OpenClipboard(nullptr)) << "left open";
  CloseClipboard();
}

// Key events with their text, as the keyboard delivers them.
void TypeText(QWidget* w, const QString& text) {
  for (QChar c : text) {
    // An ASCII letter gets the key code of its capital, 'a' giving 0x41; other characters have no
    // key code and travel only in the event's text.
    const int key =
        c.unicode() < 0x80 ? static_cast<int>(QChar(c).toUpper().unicode()) : static_cast<int>(Qt::Key_unknown);
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
    // sendEvent delivers before it returns, so the edit's contents can be checked straight after
    // typing.
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &release);
  }
}

TEST_F(SmallDialogs, NameEditDropsForbiddenCharactersAndRefusesBadPastes) {
  CCreateBackupDlg dlg;
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_CREATE_BACKUP);
    ASSERT_NE(d, nullptr);
    CWnd* edit = d->GetDlgItem(IDC_BACKUP_NAME);
    edit->SetFocus();
    // Typed: the hyphen is dropped, underscore and blank kept; a character
    // whose second byte is a backslash in the code page stays whole.
    TypeText(edit->Widget(), QString::fromUtf8("a-b_ 保乗."));
    // Of "a-b_ 保乗." both the hyphen and the full stop are gone.
    EXPECT_EQ(ItemText(d, IDC_BACKUP_NAME), u"ab_ 保乗");
    // 亅 ends in 0x7C, a bar in ASCII; a bar after it is still dropped.
    TypeText(edit->Widget(), QString::fromUtf8("亅|"));
    EXPECT_EQ(ItemText(d, IDC_BACKUP_NAME), u"ab_ 保乗亅");
    // Takes the 亅 out again, so that the paste checks start from a known name.
    SetItemText(d, IDC_BACKUP_NAME, u"ab_ 保乗");
    // Pasted: all or nothing.
    static_cast<CEdit*>(edit)->SetSel(-1, -1);
    // One forbidden dot refuses the whole paste: the name stays as it was and does not gain "xy".
    SetClipboardAnsi("x.y");
    edit->SendMessage(WM_PASTE);
    EXPECT_EQ(ItemText(d, IDC_BACKUP_NAME), u"ab_ 保乗");
    // CF_TEXT holds code page bytes, hence the conversion. The accepted text goes in at the end
    // with its leading blank.
    SetClipboardAnsi(ToAnsi(u" 文件 z"));
    edit->SendMessage(WM_PASTE);
    EXPECT_EQ(ItemText(d, IDC_BACKUP_NAME), u"ab_ 保乗 文件 z");
    EXPECT_TRUE(shown.empty()) << "a refused paste is silent";
    d->GetDlgItem(IDC_CANCEL_CREATE)->SendMessage(BM_CLICK);
  });
  dlg.DoModal();
}

// Drives count from 0 for A:, so 4 is E: and 6 is G:.
BOOL BoxesEAndG(int drive) { return drive == 4 || drive == 6; }
BOOL NoBoxes(int) { return FALSE; }

// E: is added with a volume label and is listed as "Docs (E:)"; G: is only reported by the
// callback, with no label set, and is listed by its letter alone.
TEST_F(SmallDialogs, SelectBoxListsOpenBoxesWithTheirLabels) {
  char dir[] = "/tmp/vandu-selectbox-XXXXXX";
  // mkdtemp writes the final name over the X's, so the array must be writable.
  ASSERT_TRUE(mkdtemp(dir));
  vandu::DriveInfo e;
  e.letter = 'E';
  e.hostRoot = dir;
  ASSERT_TRUE(vandu::AddDrive(e));
  ASSERT_TRUE(SetVolumeLabelA("E:\\", "Docs"));
  CSelectBoxDlg dlg;
  dlg.isSafeBox = BoxesEAndG;
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_SELECT_BOX);
    ASSERT_NE(d, nullptr);
    auto* list = static_cast<CListCtrl*>(d->GetDlgItem(IDC_BOX_LIST));
    ASSERT_EQ(list->GetItemCount(), 2);
    EXPECT_EQ(list->GetItemText(0, 0), "Docs (E:)");
    EXPECT_EQ(list->GetItemText(1, 0), "G:");
    EXPECT_EQ(ItemText(d, IDC_SELECT_BOX_PROMPT), ToolString(IDS_SELECT_BOX_PROMPT));
    // OK stays disabled until a row is selected.
    EXPECT_FALSE(d->GetDlgItem(IDOK)->IsWindowEnabled());
    CRect r;
    ASSERT_TRUE(list->GetItemRect(0, &r, LVIR_BOUNDS));
    // Clicks 8 pixels inside the first row at half its height. The selection stores the bare
    // drive, "E:", without the label.
    vandu::test::SystemClick(list, r.left + 8, r.CenterPoint().y);
    EXPECT_EQ(dlg.selectedDrive, u"E:");
    EXPECT_TRUE(d->GetDlgItem(IDOK)->IsWindowEnabled());
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(dlg.selectedDrive, u"E:");
  // The drive is detached before the folder behind it is deleted.
  vandu::RemoveDrive('E');
  std::system((std::string("rm -rf ") + dir).c_str());

  CSelectBoxDlg none;
  none.isSafeBox = NoBoxes;
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_SELECT_BOX);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(static_cast<CListCtrl*>(d->GetDlgItem(IDC_BOX_LIST))->GetItemCount(), 0);
    EXPECT_EQ(ItemText(d, IDC_SELECT_BOX_PROMPT), ToolString(IDS_NO_BOX));
    d->EndDialog(IDCANCEL);
  });
  EXPECT_EQ(none.DoModal(), IDCANCEL);
}

// The engine's failure list as the worker hands it over.
class Failures : public IResultList {
 public:
  DWORD GetCount() override { return 3; }
  void GetAt(FailureRecord* out, DWORD index) override {
    *out = FailureRecord{};
    // Indexes 0 to 2 give 文件1 to 文件3. The copies below write no terminator; the zeroed record
    // supplies it.
    const std::u16string path = u"E:\\文件" + std::u16string(1, static_cast<char16_t>(u'1' + index));
    std::copy(path.begin(), path.end(), out->path);
    const std::string message = ToAnsi(u"拒绝访问。");
    std::copy(message.begin(), message.end(), out->message);
  }
};

TEST_F(SmallDialogs, ErrorListFromAWorkerCountsAndCopiesItsLines) {
  Failures failures;
  std::u16string status;
  std::string shownCount;
  bool columnFills = false;
  int rows = 0;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    CDialog* d = CDialog::FindOpen(IDD_ERROR_LIST);
    if (!d) return;
    // Stopped before the clicks, so that the checks run only once.
    watch.stop();
    auto* list = static_cast<CListCtrl*>(d->GetDlgItem(IDC_ERROR_LIST));
    rows = list->GetItemCount();
    status = static_cast<CErrorListDlg*>(d)->StatusText();
    const CStatusBar* bar = static_cast<CErrorListDlg*>(d)->StatusBar();
    ASSERT_TRUE(bar && bar->IsWindowVisible());
    shownCount = vandu::GbkToUtf8(bar->GetPaneText(0).Std());
    CRect client;
    list->GetClientRect(&client);
    // Allows the column to be up to 4 pixels narrower than the list.
    columnFills = list->GetColumnWidth(0) >= client.Width() - 4;
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);  // copy; the list stays
    EXPECT_EQ(CDialog::FindOpen(IDD_ERROR_LIST), d);
    d->GetDlgItem(IDCANCEL)->SendMessage(BM_CLICK);
  });
  watch.start(20);
  QEventLoop loop;
  std::thread worker([&] {
    ShowFailures(&failures);
    // The loop belongs to the main thread, so the worker queues the quit there instead of calling
    // it directly.
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  });
  // This thread has to process events while the worker runs, since the timer that closes the
  // dialog fires here.
  loop.exec();
  worker.join();
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(status, u"错误总数:3");
  EXPECT_EQ(shownCount, "错误总数:3") << "the status bar shows the count";
  EXPECT_TRUE(columnFills) << "the column is as wide as the list";
  EXPECT_EQ(ClipboardWide(), u"E:\\文件1 : 拒绝访问。\r\nE:\\文件2 : 拒绝访问。\r\nE:\\文件3 : 拒绝访问。\r\n");
}

TEST_F(SmallDialogs, ErrorListLineLongerThanTheListIsNotCut) {
  CErrorListDlg dlg;
  // 171 characters and a line break. In the code page the 160 长 take two bytes each, so the text
  // measured below is 336 bytes long.
  const std::u16string longLine = u"E:\\" + std::u16string(160, u'长') + u" : 拒绝访问。\r\n";
  dlg.lines = {u"E:\\a : x\r\n", longLine};
  int column = 0, textWidth = 0, listWidth = 0;
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_ERROR_LIST);
    ASSERT_NE(d, nullptr);
    auto* list = static_cast<CListCtrl*>(d->GetDlgItem(IDC_ERROR_LIST));
    column = list->GetColumnWidth(0);
    CClientDC dc(list);
    // Without the list's own font the width would be measured in the context's default one.
    dc.SelectObject(list->GetFont());
    // Leaves out the closing line break, which takes no part in the visible width.
    const std::string shown = ToAnsi(longLine.substr(0, longLine.size() - 2));
    textWidth = dc.GetTextExtent(shown.c_str(), static_cast<int>(shown.size())).cx;
    CRect r;
    list->GetClientRect(&r);
    listWidth = r.Width();
    d->GetDlgItem(IDCANCEL)->SendMessage(BM_CLICK);
  });
  dlg.DoModal();
  EXPECT_GE(column, textWidth) << "the column cuts the line";
  EXPECT_GT(listWidth, 500) << "the window grows with the line " << column << " " << textWidth;
}

// The result prompt shows the warning icon for a failure and the
// information icon for a success.
TEST_F(SmallDialogs, ResultPromptShowsTheIconOfItsKind) {
  for (int kind : {1, 2}) {
    CResultPromptDlg prompt(u"完成", kind);
    HICON shown = nullptr;
    QTimer::singleShot(0, [&] {
      CDialog* d = CDialog::FindOpen(IDD_RESULT_PROMPT);
      ASSERT_NE(d, nullptr);
      shown = reinterpret_cast<HICON>(d->GetDlgItem(IDC_PROMPT_ICON)->SendMessage(STM_GETICON));
      d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    });
    prompt.DoModal();
    // Loading a system icon again gives the same shared handle, so comparing handles is enough.
    // Kind 1 is the failure, kind 2 the success.
    EXPECT_EQ(shown, LoadIconA(nullptr, kind == 1 ? IDI_WARNING : IDI_INFORMATION)) << kind;
  }
  // If both icons had one handle, the loop above could not tell the kinds apart.
  EXPECT_NE(LoadIconA(nullptr, IDI_WARNING), LoadIconA(nullptr, IDI_INFORMATION));
}

TEST_F(SmallDialogs, AboutShowsTheLinkAndHelpPassesOnAllButContextRequests) {
  CBackupAboutDlg dlg;
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_ABOUT);
    ASSERT_NE(d, nullptr);
    CString caption;
    d->GetWindowText(caption);
    EXPECT_EQ(vandu::GbkToUtf8(caption.Std()), "关于 Nimbra保险箱恢复工具");
    // Equal handles show that the link member is attached to the dialog's own control.
    EXPECT_EQ(dlg.link.m_hWnd, d->GetDlgItem(IDC_ABOUT_LINK)->m_hWnd);
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_FALSE(OpenToolHelp(0, HELP_CONTEXT));
  EXPECT_TRUE(OpenToolHelp(0, 3));
}

// The message a failed backup shows follows its records: a full disk
// wherever it was met; no access or no folder only at the destination (a
// source file may be unreadable or gone too).
TEST(BackupFailure, TheDestinationsFaultIsNamed) {
  class Records final : public IResultList {
   public:
    std::vector<FailureRecord> items;
    DWORD GetCount() override { return DWORD(items.size()); }
    void GetAt(FailureRecord* out, DWORD index) override { *out = items.at(index); }
  };
  auto record = [](const std::u16string& path, DWORD error) {
    FailureRecord r{};
    // The path is copied without a terminator and relies on the zeroed record, so it must be
    // shorter than the field.
    std::copy(path.begin(), path.end(), r.path);
    r.kind = 1;
    r.error = error;
    return r;
  };
  const std::u16string dest = u"E:\\bk\\Box";
  // A message of 0 means that no fault of the destination was found. E:\bk\Boxes\x begins with the
  // text of E:\bk\Box but lies outside it, so a bare prefix comparison would wrongly blame the
  // destination; Box.ibp.old follows a backslash and does count. In the second case the full disk
  // is found although an unrelated denied file comes first.
  struct Case {
    std::vector<std::pair<std::u16string, DWORD>> records;
    UINT message;
  } cases[] = {
      {{{u"D:\\big.bin", ERROR_DISK_FULL}}, IDS_DESTINATION_FULL},
      {{{u"D:\\locked.txt", ERROR_ACCESS_DENIED}, {dest, ERROR_HANDLE_DISK_FULL}}, IDS_DESTINATION_FULL},
      {{{dest, ERROR_ACCESS_DENIED}}, IDS_DESTINATION_DENIED},
      {{{dest + u"\\Box.ibp.old", ERROR_WRITE_PROTECT}}, IDS_DESTINATION_DENIED},
      {{{dest, ERROR_PATH_NOT_FOUND}}, IDS_DESTINATION_MISSING},
      {{{u"D:\\locked.txt", ERROR_ACCESS_DENIED}, {u"D:\\gone.txt", ERROR_FILE_NOT_FOUND}}, 0},
      {{{u"E:\\bk\\Boxes\\x", ERROR_ACCESS_DENIED}}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    Records list;
    for (const auto& [path, error] : c.records) list.items.push_back(record(path, error));
    EXPECT_EQ(DestinationFault(&list, dest), c.message) << list.items.size();
  }
}

}  // namespace
