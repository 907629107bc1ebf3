// The viewer's dialogs offscreen: the file-name edit's filter, the new-archive
// and twice-password checks, the progress dialog waiting for its worker, and
// the keep-or-remove choice with its confirmations.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <thread>

#include <win32/files.h>

#include "MrvArchiveWin.h"
#include "ViewerDialogs.h"
#include "vandu/gui_test.h"
#include "vandu/testing/fresh_machine.h"

namespace {

vandu::test::FreshMachine machine("viewer-dlg");

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    app.SetRegistryKey("Local AppWizard-Generated Applications");
    vandu::MessageBoxHook() = [this](HWND, const std::string& text, const std::string&, UINT) {
      boxes.push_back(text);
      return answer;
    };
  }
  void TearDown() override { vandu::MessageBoxHook() = nullptr; }
  // Runs `act` on the open dialog of the template once it shows.
  static void When(UINT templateId, std::function<void(CDialog*)> act, int delayMs = 30) {
    QTimer::singleShot(delayMs, [=] {
      if (CDialog* d = CDialog::FindOpen(templateId))
        act(d);
      else
        When(templateId, act, delayMs);
    });
  }
  static void Press(CWnd* w, int key, Qt::KeyboardModifiers mods, const QString& text) {
    QKeyEvent down(QEvent::KeyPress, key, mods, text), up(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(w->Widget(), &down);
    QApplication::sendEvent(w->Widget(), &up);
  }
  static std::string Utf8(UINT id) { return vandu::GbkToUtf8(Text(id).Std()); }
  CWinApp app{"MrvArchiveWin"};
  std::vector<std::string> boxes;
  int answer = IDOK;
};

TEST_F(DialogTest, FileNameEditRefusesForbiddenCharactersTypedOrPasted) {
  CNewArchiveDlg dlg;
  dlg.m_fileName = "data.vk";  // the program's own text passes
  When(CNewArchiveDlg::kTemplate, [&](CDialog* d) {
    auto* e = static_cast<CEdit*>(d->GetDlgItem(1003));
    CString s;
    d->GetDlgItemText(1003, s);
    EXPECT_EQ(s.Std(), "data.vk");
    // Typed over a selection that holds a dot: the typed dot is dropped all
    // the same.
    e->SetSel(4, 7);
    Press(e, 0, Qt::NoModifier, ".");
    d->GetDlgItemText(1003, s);
    EXPECT_EQ(s.Std(), "data.vk");
    d->SetDlgItemText(1003, "");
    for (QChar c : QString("a.b*c d")) Press(e, 0, Qt::NoModifier, QString(c));
    d->GetDlgItemText(1003, s);
    EXPECT_EQ(s.Std(), "abc d");
    QApplication::clipboard()->setText("x.y");
    Press(e, Qt::Key_V, Qt::ControlModifier, "");
    d->GetDlgItemText(1003, s);
    EXPECT_EQ(s.Std(), "abc d");
    QApplication::clipboard()->setText("xy");
    Press(e, Qt::Key_V, Qt::ControlModifier, "");
    d->GetDlgItemText(1003, s);
    EXPECT_EQ(s.Std(), "abc dxy");
    // A paste that does not come from a key (the edit's menu) is judged alike.
    QApplication::clipboard()->setText("p;q");
    e->SendMessage(WM_PASTE);
    d->GetDlgItemText(1003, s);
    EXPECT_EQ(s.Std(), "abc dxy");
    // A double-byte character whose second byte is a backslash is no
    // backslash.
    const std::string jo = "\x81\x5c";
    Press(e, 0, Qt::NoModifier, QString::fromStdString(vandu::GbkToUtf8(jo)));
    d->GetDlgItemText(1003, s);
    EXPECT_EQ(s.Std(), "abc dxy" + jo);
    d->EndDialog(IDCANCEL);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

// Characters whose code ends in a control code or a key's code (名 and 不
// end in Enter's, 丛 in Escape's, 三 in Tab's, 中 in Insert's, 年 in F5's)
// and punctuation, typed as the window system gives them or committed by an
// input method, are text in the file name and the password edits.
TEST_F(DialogTest, ChineseAndPunctuationTypeAsTextInNamesAndPasswords) {
  CNewArchiveDlg dlg;
  When(CNewArchiveDlg::kTemplate, [&](CDialog* d) {
    auto* e = d->GetDlgItem(1003);
    struct Case {
      const char *typed, *committed, *kept;
    } cases[] = {{"名不丛三我中年", "", "名不丛三我中年"},
                 {"资料", "名称?测试", "资料名称测试"},  // the input method's '?' is refused as a typed one
                 {"", "名称测试", "名称测试"}};
    for (const Case& c : cases) {
      d->SetDlgItemText(1003, "");
      vandu::test::TypeAsKeys(e, c.typed);
      if (*c.committed) vandu::test::CommitText(e, c.committed);
      QApplication::processEvents();
      ASSERT_TRUE(CDialog::FindOpen(CNewArchiveDlg::kTemplate)) << c.typed << " ended the dialog";
      CString s;
      d->GetDlgItemText(1003, s);
      EXPECT_EQ(vandu::GbkToUtf8(s.Std()), c.kept);
    }
    vandu::test::SaveArtifact(vandu::test::Grab(d), "viewer_new_archive_chinese");
    d->EndDialog(IDCANCEL);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  CPasswordDlg password(IDS_SET_PASSWORD);
  const std::string typed = "pw%(!.'-#";  // Left, Down, Page Up, Delete, Right, Insert, End by their low bytes
  When(132, [&](CDialog* d) {
    vandu::test::TypeAsKeys(d->GetDlgItem(CPasswordDlg::kEdit), typed);
    QApplication::processEvents();
    EXPECT_TRUE(CDialog::FindOpen(132));
    d->SendMessage(WM_COMMAND, IDOK, 0);
  });
  EXPECT_EQ(password.DoModal(), IDOK);
  EXPECT_EQ(password.m_password.Std(), typed);
}

TEST_F(DialogTest, NewArchiveReportsAnExistingArchiveAndAnEmptyName) {
  CreateDirectoryA("C:\\arc", nullptr);
  HANDLE h = CreateFileA("C:\\arc\\data.vk", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
  CNewArchiveDlg dlg;
  dlg.m_folder = "C:\\arc";
  When(CNewArchiveDlg::kTemplate, [&](CDialog* d) {
    d->SendMessage(WM_COMMAND, IDOK, 0);  // empty name
    d->SetDlgItemText(1003, "data");
    d->SendMessage(WM_COMMAND, IDOK, 0);  // data.vk exists
    EXPECT_TRUE(CDialog::FindOpen(CNewArchiveDlg::kTemplate));
    d->SetDlgItemText(1003, "other");
    d->SendMessage(WM_COMMAND, IDOK, 0);
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(dlg.m_fileName.Std(), "other");
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], Utf8(IDS_ENTER_FILE_NAME));
  EXPECT_EQ(boxes[1], Utf8(IDS_ARCHIVE_EXISTS));
}

TEST_F(DialogTest, TwicePasswordStaysOpenUntilBothTextsAgree) {
  CPasswordTwiceDlg dlg(IDS_SET_PASSWORD);
  When(CPasswordTwiceDlg::kTemplate, [&](CDialog* d) {
    CString prompt;
    d->GetDlgItemText(CPasswordTwiceDlg::kPrompt, prompt);
    EXPECT_EQ(prompt, Text(IDS_SET_PASSWORD));
    for (QChar c : QString("ab*")) Press(d->GetDlgItem(1015), 0, Qt::NoModifier, QString(c));
    for (QChar c : QString("ab")) Press(d->GetDlgItem(1001), 0, Qt::NoModifier, QString(c));
    d->SendMessage(WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(CDialog::FindOpen(CPasswordTwiceDlg::kTemplate));
    Press(d->GetDlgItem(1001), 0, Qt::NoModifier, "*");
    d->SendMessage(WM_COMMAND, IDOK, 0);
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(dlg.m_password.Std(), "ab*");
  EXPECT_EQ(boxes, std::vector<std::string>{Utf8(IDS_PASSWORDS_DIFFER)});
  CPasswordTwiceDlg empty(IDS_SET_PASSWORD);
  When(CPasswordTwiceDlg::kTemplate, [](CDialog* d) { d->SendMessage(WM_COMMAND, IDOK, 0); });
  EXPECT_EQ(empty.DoModal(), IDOK);
  EXPECT_TRUE(empty.m_password.IsEmpty());
}

TEST_F(DialogTest, ProgressCancelWaitsForTheWorkerAndShowsItsText) {
  OperationBlock op;
  op.Reset(Text(IDS_SIZING));
  std::atomic<bool> sawCancel{false}, closedEarly{false}, looked{false};
  When(IDD_PROGRESS, [&](CDialog* d) {
    d->SendMessage(WM_COMMAND, IDCANCEL, 0);
    QTimer::singleShot(300, [&] {
      closedEarly = CDialog::FindOpen(IDD_PROGRESS) == nullptr;
      looked = true;
    });
  });
  ASSERT_TRUE(RunWithProgress(
      op,
      [&] {
        op.total = 100;
        while (!op.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sawCancel = true;
        // The worker takes its time to stop: until the dialog was looked at.
        for (int i = 0; i < 6000 && !looked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        op.SetStatus(IDS_CANCELLED);
      },
      true, nullptr, IDS_APP_TITLE));
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(closedEarly);
  EXPECT_EQ(boxes, std::vector<std::string>{Utf8(IDS_CANCELLED)});
}

TEST_F(DialogTest, KeepOrRemoveConfirmsAndRemembersTheChoice) {
  CreateDirectoryA("C:\\src", nullptr);
  CreateDirectoryA("C:\\src\\sub", nullptr);
  CloseHandle(CreateFileA("C:\\src\\sub\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  auto choose = [&](int radio) {
    When(IDD_KEEP_OR_REMOVE, [=](CDialog* d) {
      d->CheckRadioButton(1016, 1018, radio);
      d->SendMessage(WM_COMMAND, IDOK, 0);
    });
  };
  answer = IDNO;  // delete, then No: kept, and the choice becomes keep
  choose(IDC_DELETE);
  KeepOrRemoveSources({"C:\\src"}, nullptr);
  EXPECT_NE(GetFileAttributesA("C:\\src\\sub\\f.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(app.GetProfileInt("MrvArchiveWin", "DlgComplete_radio_process", 9), 0u);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], Utf8(IDS_CONFIRM_DELETE_SOURCES));
  answer = IDYES;
  choose(IDC_DELETE);
  KeepOrRemoveSources({"C:\\src"}, nullptr);
  EXPECT_EQ(GetFileAttributesA("C:\\src"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(app.GetProfileInt("MrvArchiveWin", "DlgComplete_radio_process", 9), 1u);
  // The next time the remembered choice is preset.
  When(IDD_KEEP_OR_REMOVE, [](CDialog* d) {
    EXPECT_TRUE(static_cast<CButton*>(d->GetDlgItem(IDC_DELETE))->GetCheck());
    d->SendMessage(WM_COMMAND, IDCANCEL, 0);
  });
  KeepOrRemoveSources({"C:\\nothing"}, nullptr);
}

}  // namespace
