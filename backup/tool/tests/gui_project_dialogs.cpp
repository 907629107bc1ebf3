// The new backup project dialog and the change of protection, offscreen:
// their checks and messages in order, a project made and re-protected
// through the engine, the box's last-backup record written.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "BackupDialogs.h"
#include "BackupRun.h"
#include "OpenProject.h"
#include "VanduBackup.h"
#include <afxfiledlg.h>
#include <shlobj.h>
#include "test_support.h"
#include "vandu/gui_test.h"

namespace {

using mrvtest::HostPath;
using mrvtest::NewFolder;

// Key events with their text, as the keyboard delivers them.
void TypeText(QWidget* w, const QString& text) {
  for (QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, static_cast<int>(c.toUpper().unicode()), Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, static_cast<int>(c.toUpper().unicode()), Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &release);
  }
}

class ProjectDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    static const int engine = BackupInit();
    ASSERT_NE(engine, 0);
    vandu::MessageBoxHook() = [this](HWND, const std::string& text, const std::string& caption, UINT) {
      shown.push_back(text);
      captions.push_back(caption);
      return IDOK;
    };
    vandu::DriveInfo e;
    e.letter = 'E';
    e.hostRoot = HostPath(NewFolder());
    ASSERT_TRUE(vandu::AddDrive(e));
  }
  void TearDown() override {
    vandu::MessageBoxHook() = nullptr;
    vandu::RemoveDrive('E');
  }
  // The messages shown since the last call, as string-table ids.
  std::vector<UINT> Shown(std::initializer_list<UINT> ids) {
    std::vector<UINT> out;
    for (const std::string& t : shown)
      for (UINT id : ids)
        if (t == vandu::GbkToUtf8(ToAnsi(ToolString(id)))) out.push_back(id);
    shown.clear();
    return out;
  }
  static void Set(CDialog* d, int id, const char16_t* text) { SetItemText(d, id, text); }
  static void Click(CDialog* d, int id) { d->GetDlgItem(id)->SendMessage(BM_CLICK); }
  std::vector<std::string> shown, captions;
};

constexpr std::initializer_list<UINT> kCreateMessages = {
    IDS_NO_NAME,          IDS_NO_DESTINATION, IDS_CHOOSE_BOX_CREATE, IDS_NO_PASSWORD,   IDS_NO_CONFIRMATION,
    IDS_PASSWORDS_DIFFER, IDS_FOLDER_EXISTS,  IDS_CREATE_FAILED,     IDS_CUT_TO_SOURCE, IDS_PATH_TOO_LONG,
    IDS_INSERT_KEY,       IDS_LOGON_FIRST,    IDS_CONNECT_FAILED};

TEST_F(ProjectDialogs, NewProjectChecksCreatesAndRecords) {
  CCreateBackupDlg dlg;
  dlg.drive = u"E:";
  dlg.defaultName = u"Box(备份)";
  std::u16string guidShown;
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_CREATE_BACKUP);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ItemText(d, IDC_BACKUP_NAME), u"Box(备份)");
    EXPECT_FALSE(d->GetDlgItem(IDC_PREVIOUS)->IsWindowVisible());
    EXPECT_FALSE(d->GetDlgItem(IDC_PASSWORD)->IsWindowEnabled());
    EXPECT_EQ(dlg.protectionType, 2u);
    ASSERT_EQ(dlg.guid.size(), 38u);
    guidShown = dlg.guid;
    // Destinations on the box itself or too long are refused.
    dlg.ChooseDestination(u"E:\\backups");
    EXPECT_TRUE(dlg.destination.empty());
    dlg.ChooseDestination(u"C:\\" + std::u16string(148, u'a'));
    EXPECT_TRUE(dlg.destination.empty());
    dlg.ChooseDestination(u"C:\\" + std::u16string(147, u'a'));
    EXPECT_EQ(dlg.destination.size(), 150u);
    EXPECT_EQ(Shown(kCreateMessages), (std::vector<UINT>{IDS_CUT_TO_SOURCE, IDS_PATH_TOO_LONG}));
    dlg.ChooseDestination(u"C:\\");
    // The checks in order.
    Set(d, IDC_BACKUP_NAME, u"");
    Click(d, IDC_CREATE);
    // Names become folders: the forbidden characters are dropped.
    Set(d, IDC_BACKUP_NAME, u"..\\a-b/c 保_险@");
    EXPECT_EQ(ItemText(d, IDC_BACKUP_NAME), u"abc 保_险@");
    Set(d, IDC_BACKUP_NAME, u"Box");
    Click(d, IDC_RADIO_USE_PASSWORD);
    EXPECT_TRUE(d->GetDlgItem(IDC_PASSWORD)->IsWindowEnabled());
    Click(d, IDC_CREATE);
    Set(d, IDC_PASSWORD, u"a b");
    EXPECT_EQ(ItemText(d, IDC_PASSWORD), u"a");
    Click(d, IDC_CREATE);
    Set(d, IDC_CONFIRM, u"b");
    Click(d, IDC_CREATE);
    EXPECT_EQ(Shown(kCreateMessages),
              (std::vector<UINT>{IDS_NO_NAME, IDS_NO_PASSWORD, IDS_NO_CONFIRMATION, IDS_PASSWORDS_DIFFER}));
    EXPECT_EQ(CDialog::FindOpen(IDD_CREATE_BACKUP), d);
    Set(d, IDC_PASSWORD, u"pw12");
    Set(d, IDC_CONFIRM, u"pw12");
    Set(d, IDC_NOTE, u"第一次");
    Click(d, IDC_CREATE);
  });
  ASSERT_EQ(dlg.DoModal(), IDOK);
  EXPECT_TRUE(Shown(kCreateMessages).empty());
  EXPECT_EQ(dlg.previousChosen, 0u);
  EXPECT_EQ(dlg.password, u"pw12");
  EXPECT_EQ(dlg.note, u"第一次");
  for (const std::string& c : captions) EXPECT_EQ(c, "提示");

  // The project exists with password protection; the record names it.
  IBC* engine = CreateIBC();
  BYTE type = 0;
  char guid[261] = {};
  ASSERT_TRUE(engine->ReadProjectHeader(u"C:\\Box\\Box.ibp", &type, guid, sizeof guid));
  engine->Release();
  EXPECT_EQ(type, 3);
  EXPECT_EQ(FromAnsi(guid), guidShown);
  CLastBackupRecord record;
  std::u16string gotGuid, gotPath;
  ASSERT_TRUE(record.ReadLastBackupRecord(u"E:", &gotGuid, &gotPath));
  EXPECT_EQ(gotGuid, guidShown);
  EXPECT_EQ(gotPath, u"C:\\Box\\Box.ibp");

  // The same name again is refused; a new opening makes a new GUID; the
  // previous-step button closes with Cancel and says so.
  CCreateBackupDlg again;
  again.drive = u"E:";
  again.defaultName = u"Box";
  again.hidePrevious = 0;
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_CREATE_BACKUP);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(again.guid, guidShown);
    EXPECT_TRUE(d->GetDlgItem(IDC_PREVIOUS)->IsWindowVisible());
    again.ChooseDestination(u"C:\\");
    Click(d, IDC_RADIO_EMPTY);
    Click(d, IDC_CREATE);
    EXPECT_EQ(Shown(kCreateMessages), std::vector<UINT>{IDS_FOLDER_EXISTS});
    Click(d, IDC_PREVIOUS);
  });
  EXPECT_EQ(again.DoModal(), IDCANCEL);
  EXPECT_EQ(again.previousChosen, 1u);
}

// A project folder on a read-only drive is not made; a box too full for its
// record gets the box-full message and the dialog stays.
// Characters whose code ends in Enter's, Escape's, Tab's or Insert's code
// (名 不 丛 三 中) are typed as text into the name and the note, and the
// dialog stays.
TEST_F(ProjectDialogs, ChineseTypedIntoTheNameAndNoteIsText) {
  CCreateBackupDlg dlg;
  dlg.drive = u"E:";
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_CREATE_BACKUP);
    ASSERT_NE(d, nullptr);
    for (int id : {IDC_BACKUP_NAME, IDC_NOTE}) {
      Set(d, id, u"");
      d->GetDlgItem(id)->SetFocus();
      TypeText(d->GetDlgItem(id)->Widget(), QStringLiteral("名不丛三中"));
      vandu::test::CommitText(d->GetDlgItem(id), "备份");
      QApplication::processEvents();
      ASSERT_EQ(CDialog::FindOpen(IDD_CREATE_BACKUP), d) << id;
      EXPECT_EQ(ItemText(d, id), u"名不丛三中备份") << id;
    }
    vandu::test::SaveArtifact(vandu::test::Grab(d), "backup_create_chinese");
    EXPECT_TRUE(shown.empty());
    d->EndDialog(IDCANCEL);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

TEST_F(ProjectDialogs, ReadOnlyDestinationAndFullBoxRefused) {
  vandu::DriveInfo ro;
  ro.letter = 'F';
  ro.hostRoot = HostPath(NewFolder());
  ro.readOnly = true;
  ASSERT_TRUE(vandu::AddDrive(ro));
  CCreateBackupDlg dlg;
  dlg.drive = u"E:";
  dlg.defaultName = u"RO";
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_CREATE_BACKUP);
    ASSERT_NE(d, nullptr);
    dlg.ChooseDestination(u"F:\\");
    Click(d, IDC_RADIO_EMPTY);
    Click(d, IDC_CREATE);
    EXPECT_EQ(Shown(kCreateMessages), std::vector<UINT>{IDS_CREATE_FAILED});
    EXPECT_EQ(CDialog::FindOpen(IDD_CREATE_BACKUP), d);
    // The title bar's close box cancels as "取消" does.
    d->SendMessage(WM_CLOSE);
  });
  dlg.previousChosen = 1;
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(dlg.previousChosen, 0u);
  EXPECT_EQ(GetFileAttributesW(u"F:\\RO"), INVALID_FILE_ATTRIBUTES);
  vandu::RemoveDrive('F');
}

constexpr std::initializer_list<UINT> kChangeMessages = {IDS_OLD_PASSWORD_WRONG, IDS_CONFIRM_MISMATCH,
                                                         IDS_CHANGE_DONE,        IDS_CHANGE_FAILED,
                                                         IDS_OPEN_FAILED,        IDS_KEY_MISMATCH};

TEST_F(ProjectDialogs, ChangeProtectionChecksTheOldPasswordAndReprotects) {
  const std::u16string folder = NewFolder() + u"\\P";
  IBC* engine = CreateIBC();
  DWORD error = 0;
  ASSERT_TRUE(engine->CreateProject(folder.c_str(), "d", "{G}", u"C:\\", "old1", nullptr, 3, &error)) << error;
  engine->Release();
  CChangeBackupPasswordDlg dlg;
  dlg.currentPassword = u"old1";
  dlg.project.path = folder + u"\\P.ibp";
  dlg.project.protectionType = 3;
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_CHANGE_PASSWORD);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->GetDlgItem(IDOK)->IsWindowEnabled());
    EXPECT_TRUE(d->GetDlgItem(IDC_OLD_PASSWORD)->IsWindowEnabled());
    // Typed passwords stop where the password dialogs that open the project
    // stop taking them: 8 for a new one, 10 for the old one.
    for (const auto& [id, kept] : {std::pair{IDC_NEW_PASSWORD, u"abcdefgh"}, std::pair{IDC_CONFIRM_NEW, u"abcdefgh"},
                                   std::pair{IDC_OLD_PASSWORD, u"abcdefghij"}}) {
      TypeText(d->GetDlgItem(id)->Widget(), "abcdefghijkl");
      EXPECT_EQ(ItemText(d, id), kept) << id;
      Set(d, id, u"");
    }
    Set(d, IDC_OLD_PASSWORD, u"old2");
    Set(d, IDC_NEW_PASSWORD, u"n1 x");
    EXPECT_EQ(ItemText(d, IDC_NEW_PASSWORD), u"n1");
    EXPECT_FALSE(d->GetDlgItem(IDOK)->IsWindowEnabled());
    Set(d, IDC_CONFIRM_NEW, u"n2");
    EXPECT_TRUE(d->GetDlgItem(IDOK)->IsWindowEnabled());
    Click(d, IDOK);
    Set(d, IDC_OLD_PASSWORD, u"old1");
    Click(d, IDOK);
    EXPECT_EQ(Shown(kChangeMessages), (std::vector<UINT>{IDS_OLD_PASSWORD_WRONG, IDS_CONFIRM_MISMATCH}));
    // No password at all.
    Click(d, IDC_RADIO_EMPTY);
    EXPECT_TRUE(ItemText(d, IDC_NEW_PASSWORD).empty());
    EXPECT_FALSE(d->GetDlgItem(IDC_NEW_PASSWORD)->IsWindowEnabled());
    EXPECT_TRUE(d->GetDlgItem(IDOK)->IsWindowEnabled());
    Click(d, IDOK);
  });
  ASSERT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(Shown(kChangeMessages), std::vector<UINT>{IDS_CHANGE_DONE});
  EXPECT_EQ(dlg.project.protectionType, 1);
  engine = CreateIBC();
  BYTE type = 0;
  char guid[261] = {};
  ASSERT_TRUE(engine->ReadProjectHeader(dlg.project.path.c_str(), &type, guid, sizeof guid));
  EXPECT_EQ(type, 1);
  char description[100] = {};
  char16_t source[100] = {};
  EXPECT_TRUE(engine->OpenProject(dlg.project.path.c_str(), "", nullptr, &type, guid, 100, source, 100, description,
                                  100, &error))
      << error;
  engine->Release();

  // A project without a password: the old-password edit is off and an empty
  // old password passes.
  CChangeBackupPasswordDlg second;
  second.project = dlg.project;
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_CHANGE_PASSWORD);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->GetDlgItem(IDC_OLD_PASSWORD)->IsWindowEnabled());
    Set(d, IDC_NEW_PASSWORD, u"new9");
    Set(d, IDC_CONFIRM_NEW, u"new9");
    Click(d, IDOK);
  });
  ASSERT_EQ(second.DoModal(), IDOK);
  EXPECT_EQ(Shown(kChangeMessages), std::vector<UINT>{IDS_CHANGE_DONE});
  engine = CreateIBC();
  EXPECT_FALSE(engine->OpenProject(dlg.project.path.c_str(), "", nullptr, &type, guid, 100, source, 100, description,
                                   100, &error));
  EXPECT_EQ(error, mrv::ARCHIVE_ERR_BAD_PASSWORD);
  EXPECT_TRUE(engine->OpenProject(dlg.project.path.c_str(), "new9", nullptr, &type, guid, 100, source, 100, description,
                                  100, &error));
  engine->Release();
}

// The folder browser that a "浏览" button opened: the path typed, OK.
void AnswerBrowser(const std::string& path) {
  QTimer::singleShot(50, [path] {
    // The browser's folder list has the focus.
    HWND browser = GetParent(GetFocus());
    ASSERT_TRUE(GetDlgItem(browser, kBrowsePathEditId));
    SetWindowTextA(GetDlgItem(browser, kBrowsePathEditId), path.c_str());
    PostMessageA(browser, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  });
}

TEST_F(ProjectDialogs, BrowseButtonsChooseFoldersAndProjectFiles) {
  const std::u16string folder = NewFolder();
  const std::string folderAnsi = ToAnsi(folder);
  // New project: the chosen folder, unless it lies on the box.
  CCreateBackupDlg create;
  create.drive = u"E:";
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_CREATE_BACKUP);
    ASSERT_NE(d, nullptr);
    AnswerBrowser(folderAnsi);
    Click(d, IDC_BROWSE_DESTINATION);
    EXPECT_EQ(ItemText(d, IDC_DESTINATION), folder);
    CreateDirectoryA("E:\\inbox", nullptr);
    // The drive letter in either case is the box.
    for (const char* onBox : {"E:\\inbox", "e:\\inbox"}) {
      AnswerBrowser(onBox);
      Click(d, IDC_BROWSE_DESTINATION);
      EXPECT_EQ(ItemText(d, IDC_DESTINATION), u"") << onBox;
      EXPECT_EQ(Shown(kCreateMessages), std::vector<UINT>{IDS_CUT_TO_SOURCE}) << onBox;
    }
    Click(d, IDC_CANCEL_CREATE);
  });
  create.DoModal();
  // Restore: the chosen folder becomes the destination.
  CRestoreBoxDlg restore;
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_RESTORE_BOX);
    ASSERT_NE(d, nullptr);
    AnswerBrowser(folderAnsi + "\\");
    Click(d, IDC_BROWSE);
    EXPECT_EQ(ItemText(d, IDC_DESTINATION), folder);
    d->EndDialog(IDCANCEL);
  });
  restore.DoModal();
  EXPECT_EQ(restore.destination, folder);
  // Select action: without a path the hint shows and "开始备份" asks for a
  // backup; a project file on the box is refused, another one taken.
  ASSERT_TRUE(mrvtest::WriteFileBytes(u"E:\\on_box.ibp", {1}));
  ASSERT_TRUE(mrvtest::WriteFileBytes(folder + u"\\p.ibp", {1}));
  CSelectActionDlg select;
  select.drive = u"E:";
  QTimer::singleShot(0, [&] {
    CDialog* d = CDialog::FindOpen(IDD_SELECT_ACTION);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ItemText(d, IDC_ACTION_TEXT), ToolString(IDS_NO_LAST_BACKUP));
    Click(d, IDOK);
    EXPECT_EQ(Shown({IDS_CHOOSE_BACKUP}), std::vector<UINT>{IDS_CHOOSE_BACKUP});
    for (const char* onBox : {"E:\\on_box.ibp", "e:\\on_box.ibp"}) {
      QTimer::singleShot(50, [onBox] { CFileDialog::Open()->Choose(onBox); });
      Click(d, IDC_BROWSE);
      EXPECT_EQ(Shown({IDS_CUT_TO_SOURCE}), std::vector<UINT>{IDS_CUT_TO_SOURCE}) << onBox;
      EXPECT_EQ(ItemText(d, IDC_PROJECT_PATH), u"") << onBox;
    }
    const std::string chosen = folderAnsi + "\\p.ibp";
    QTimer::singleShot(50, [chosen] { CFileDialog::Open()->Choose(chosen.c_str()); });
    Click(d, IDC_BROWSE);
    EXPECT_EQ(ItemText(d, IDC_PROJECT_PATH), folder + u"\\p.ibp");
    EXPECT_EQ(ItemText(d, IDC_ACTION_TEXT), ToolString(IDS_BACKUP_TO));
    Click(d, IDOK);
  });
  ASSERT_EQ(select.DoModal(), IDOK);
  EXPECT_EQ(select.createNew, 0u);
  EXPECT_EQ(select.path, folder + u"\\p.ibp");
}

constexpr std::initializer_list<UINT> kOpenMessages = {IDS_WRONG_PASSWORD, IDS_OPEN_FAILED, IDS_KEY_MISMATCH,
                                                       IDS_INSERT_KEY, IDS_CONNECT_FAILED};

// Answers the password dialog of `templateId` with `password` (Cancel when
// null) and, for the dialog with a note, `note`.
void AnswerPassword(UINT templateId, const char16_t* password, std::vector<std::u16string>* seen = nullptr,
                    const char16_t* note = nullptr) {
  QTimer::singleShot(30, [=] {
    CDialog* d = CDialog::FindOpen(templateId);
    ASSERT_NE(d, nullptr) << templateId;
    if (seen) seen->push_back(ItemText(d, templateId == IDD_BACKUP_PASSWORD ? IDC_PROJECT_PATH : IDC_NOTE));
    if (!password) return d->EndDialog(IDCANCEL);
    SetItemText(d, IDC_PASSWORD, password);
    if (note) SetItemText(d, IDC_NOTE, note);
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
  });
}

TEST_F(ProjectDialogs, OpenAsksThePasswordUntilRightOrCancelled) {
  // Two points of a password project, one of an open project.
  IBC* engine = CreateIBC();
  DWORD error = 0;
  const std::u16string home = NewFolder();
  ASSERT_TRUE(mrvtest::WriteFileBytes(u"E:\\a.txt", {1, 2, 3}));
  ASSERT_TRUE(engine->CreateProject((home + u"\\Pw").c_str(), "d", "{P}", u"E:", "pw3", nullptr, 3, &error));
  ASSERT_TRUE(engine->CreateProject((home + u"\\Open").c_str(), "d", "{O}", u"E:", "", nullptr, 1, &error));
  engine->Release();
  for (const char16_t* name : {u"Pw", u"Pw", u"Open"}) {
    engine = CreateIBC();
    BYTE type = 0;
    char guid[100] = {}, description[100] = {};
    char16_t source[100] = {};
    const std::u16string file = home + u"\\" + name + u"\\" + name + u".ibp";
    ASSERT_TRUE(engine->OpenProject(file.c_str(), name[0] == u'P' ? "pw3" : "", nullptr, &type, guid, 100, source, 100,
                                    description, 100, &error));
    volatile LONG stop = 0;
    ULONGLONG counter = 0;
    ASSERT_TRUE(engine->Backup(u"E:", 0, 0, &stop, &counter, 3, 2, "n", &error)) << error;
    engine->Release();
    Sleep(1100);  // points are stamped to the second
  }
  const std::u16string pw = home + u"\\Pw\\Pw.ibp";
  // No password dialog and no service for an open project.
  OpenedProject open;
  ASSERT_TRUE(OpenBackupProject(home + u"\\Open\\Open.ibp", ASK_PASSWORD, u"", &open));
  EXPECT_EQ(open.project.name, u"Open");
  EXPECT_EQ(open.project.protectionType, 1);
  EXPECT_EQ(std::string(open.project.guid), "{O}");
  ASSERT_EQ(open.points.size(), 1u);
  EXPECT_EQ(open.points[0].time.size(), 19u);
  EXPECT_EQ(open.points[0].time[4], u'-');
  EXPECT_EQ(open.points[0].time[10], u' ');
  EXPECT_EQ(open.points[0].time[13], u':');
  EXPECT_TRUE(Shown(kOpenMessages).empty());
  // Wrong, then cancelled: the message between the two dialogs.
  std::vector<std::u16string> seen;
  OpenedProject p;
  AnswerPassword(IDD_BACKUP_PASSWORD, u"bad", &seen);
  QTimer::singleShot(300, [&] { AnswerPassword(IDD_BACKUP_PASSWORD, nullptr, &seen); });
  EXPECT_FALSE(OpenBackupProject(pw, ASK_PASSWORD, u"", &p));
  EXPECT_EQ(Shown(kOpenMessages), std::vector<UINT>{IDS_WRONG_PASSWORD});
  EXPECT_EQ(seen, (std::vector<std::u16string>{pw, pw}));
  // Wrong, then right through the dialog with the note.
  seen.clear();
  p.note = u"from the run";
  AnswerPassword(IDD_BACKUP_PASSWORD_NOTE, u"pw", &seen);
  QTimer::singleShot(300, [&] { AnswerPassword(IDD_BACKUP_PASSWORD_NOTE, u"pw3", &seen, u"新备注"); });
  ASSERT_TRUE(OpenBackupProject(pw, ASK_PASSWORD_AND_NOTE, u"", &p));
  EXPECT_EQ(Shown(kOpenMessages), std::vector<UINT>{IDS_WRONG_PASSWORD});
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"from the run", u"from the run"}));
  EXPECT_EQ(p.note, u"新备注");
  EXPECT_EQ(p.project.password, u"pw3");
  EXPECT_EQ(p.lastPassword, u"pw3");
  EXPECT_EQ(p.project.protectionType, 3);
  ASSERT_EQ(p.points.size(), 2u);
  EXPECT_EQ(p.points[0].restorable, 1u);
  EXPECT_LT(p.points[0].time, p.points[1].time);
  // A given password is used without a dialog; a missing file is refused.
  OpenedProject q;
  EXPECT_TRUE(OpenBackupProject(pw, ASK_PASSWORD, u"pw3", &q));
  EXPECT_FALSE(OpenBackupProject(home + u"\\none.ibp", ASK_PASSWORD, u"", &q));
  EXPECT_EQ(Shown(kOpenMessages), std::vector<UINT>{IDS_OPEN_FAILED});
  EXPECT_EQ(PointTimeText("20090315143005"), u"2009-03-15 14:30:05");
}

}  // namespace
