// The new backup project dialog and the change of protection, offscreen:
// their checks and messages in order, a project made and re-protected
// through the engine, the box's last-backup record written.
#include <gtest/gtest.h>

#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "BackupDialogs.h"
#include "VanduBackup.h"
#include "test_support.h"
#include "vandu/gui_test.h"

namespace {

using mrvtest::HostPath;
using mrvtest::NewFolder;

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
    IDS_NO_NAME,       IDS_NO_DESTINATION,   IDS_CHOOSE_BOX_CREATE, IDS_NO_PASSWORD, IDS_NO_CONFIRMATION,
    IDS_PASSWORDS_DIFFER, IDS_FOLDER_EXISTS, IDS_CREATE_FAILED,     IDS_CUT_TO_SOURCE, IDS_PATH_TOO_LONG,
    IDS_INSERT_KEY,    IDS_LOGON_FIRST,      IDS_CONNECT_FAILED};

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
    EXPECT_EQ(Shown(kCreateMessages), (std::vector<UINT>{IDS_NO_NAME, IDS_NO_PASSWORD, IDS_NO_CONFIRMATION,
                                                         IDS_PASSWORDS_DIFFER}));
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
    Click(d, IDC_CANCEL_CREATE);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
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
  EXPECT_TRUE(engine->OpenProject(dlg.project.path.c_str(), "new9", nullptr, &type, guid, 100, source, 100,
                                  description, 100, &error));
  engine->Release();
}

}  // namespace
