// The logon dialog, offscreen: the silent start-up logon of an account
// file, typed passwords counted and refused with their messages, the
// account-name rule and the store look-up, the hand-over into the channel
// and its events, the account deleted from the list.
#include <gtest/gtest.h>

#include <QTimer>
#include <string>
#include <vector>

#include "Keylatch.h"
#include "KeylatchApp.h"
#include "LogonDialog.h"
#include "keylatch_test_util.h"
#include "vandu/gui_test.h"

namespace {

using namespace keylatch_test;

struct Shown {
  std::string text, caption;
  UINT type;
};

class TestDialog : public LogonDialog {
 public:
  explicit TestDialog(const std::string& file) : LogonDialog(file) {}
  bool Ended() const { return ended_; }
  int Result() const { return result_; }
};

class LogonTest : public Machine {
 protected:
  static void SetUpTestSuite() {
    Machine::SetUpTestSuite();
    MakeAccount("Dora@Mail.cn", "90817263");  // still the default password
    MakeAccount("erin@mail.cn", "erin2024");
    MakeAccount("gus@mail.cn", "gus123456");  // longer than the field
  }
  void SetUp() override {
    vandu::EnsureGuiApplication();
    vandu::MessageBoxHook() = [this](HWND, const std::string& text, const std::string& caption, UINT type) {
      shown.push_back({text, caption, type});
      return IDOK;
    };
    DeleteFileA((kFolder + "UserList.db").c_str());
    // The plug-in's side: it holds the events and the channel open.
    signal = CreateEventA(nullptr, FALSE, FALSE, SOFTKEY_EVENT_SIGNAL);
    state = CreateEventA(nullptr, TRUE, FALSE, SOFTKEY_EVENT_SIGNAL_STATE);
    ASSERT_TRUE(signal && state && channel.Create());
  }
  void TearDown() override {
    vandu::MessageBoxHook() = nullptr;
    if (dlg && !dlg->Ended()) dlg->DestroyWindow();
    dlg.reset();
    CloseHandle(signal);
    CloseHandle(state);
  }
  // Starts the dialog as the program does, on the test's folder.
  TestDialog* Open(const std::string& file = "") {
    dlg = std::make_unique<TestDialog>(file);
    dlg->folder = kFolder;
    dlg->settleMs = 0;
    dlg->pickUpMs = 0;  // no watcher here takes the signal
    dlg->checkCompanions = [this] { return companions ? TRUE : FALSE; };
    dlg->showNotice = [this](UINT id) { notices.push_back(id); };
    EXPECT_TRUE(dlg->Create(IDD_LOGON, nullptr) || dlg->Ended());
    return dlg.get();
  }
  void Logon(const char* account, const char* password) {
    if (account) dlg->GetDlgItem(IDC_ACCOUNT)->SetWindowText(account);
    dlg->GetDlgItem(IDC_PASSWORD)->SetWindowText(password);
    dlg->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_LOGON, BN_CLICKED), 0);
  }
  // The hand-over as the plug-in reads it: the record back from the channel
  // and the state event.
  bool HandedOver(std::string* account, std::string* password) {
    // STATE set, then SIGNAL: both found set by the plug-in's watcher.
    if (WaitForSingleObject(signal, 0) != WAIT_OBJECT_0 || WaitForSingleObject(state, 0) != WAIT_OBJECT_0) return false;
    // Sealed in the mapping: the password is not there in the clear.
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, SOFTKEY_CHANNEL_NAME);
    const void* view = m ? MapViewOfFile(m, FILE_MAP_READ, 0, 0, 160) : nullptr;
    const std::string raw = view ? std::string(static_cast<const char*>(view), 160) : std::string();
    if (view) UnmapViewOfFile(view);
    if (m) CloseHandle(m);
    LogonHandoffRecord r{};
    if (raw.empty() || !channel.Read(&r, 128)) return false;
    EXPECT_EQ(raw.find(r.Password), std::string::npos) << "the record is sealed";
    *account = r.Account;
    *password = r.Password;
    return true;
  }
  std::string Texts() const {
    std::string all;
    for (const Shown& s : shown) all += s.caption + ": " + s.text + "\n";
    return all;
  }

  std::unique_ptr<TestDialog> dlg;
  std::vector<Shown> shown;
  std::vector<UINT> notices;
  bool companions = true;
  HANDLE signal = nullptr, state = nullptr;
  SharedMemoryChannel channel{SOFTKEY_CHANNEL_NAME};
};

TEST_F(LogonTest, AccountFileWithTheDefaultPasswordLogsOnWithoutInput) {
  WriteFileBytes(kFolder + "dora.softkey", "Dora@Mail.cn\r\n");
  Open(kFolder + "dora.softkey");
  ASSERT_TRUE(dlg->Ended());
  EXPECT_EQ(dlg->Result(), IDOK);
  EXPECT_TRUE(shown.empty()) << Texts();
  std::string account, password;
  ASSERT_TRUE(HandedOver(&account, &password));
  EXPECT_EQ(account, "Dora@Mail.cn");
  EXPECT_EQ(password, "90817263");
  EXPECT_EQ(FileBytes(kFolder + "UserList.db"), "Dora@Mail.cn\nDora@Mail.cn\n");
}

TEST_F(LogonTest, UnreadableAccountFileEndsWithItsMessageAndChangesNothing) {
  for (const char* bytes : {"", "\nDora@Mail.cn\n"}) {
    WriteFileBytes(kFolder + "bad.softkey", bytes);
    shown.clear();
    Open(kFolder + "bad.softkey");
    EXPECT_TRUE(dlg->Ended());
    EXPECT_EQ(dlg->Result(), IDCANCEL);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "认证文件读取失败!");
    EXPECT_EQ(shown[0].caption, "提示");
    EXPECT_EQ(shown[0].type & 0xF0, static_cast<UINT>(MB_ICONEXCLAMATION));
  }
  shown.clear();
  Open(kFolder + "missing.softkey");
  EXPECT_TRUE(dlg->Ended());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "认证文件读取失败!");
  std::string a, p;
  EXPECT_FALSE(HandedOver(&a, &p));
  EXPECT_EQ(FileBytes(kFolder + "UserList.db"), "<none>");
}

TEST_F(LogonTest, WrongPasswordsCountTheSilentAttemptAndTheThirdTypedOneEnds) {
  Open();
  ASSERT_FALSE(dlg->Ended());
  EXPECT_EQ(dlg->FailureCount(), 1) << "the silent attempt without an account";
  EXPECT_TRUE(shown.empty());
  Logon("erin@mail.cn", "wrong1");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "口令错误");
  EXPECT_EQ(shown[0].caption, "警告");
  CString field;
  dlg->GetDlgItem(IDC_PASSWORD)->GetWindowText(field);
  EXPECT_TRUE(field.IsEmpty()) << "the password field is emptied";
  // Nine characters do not fit: the eight that do are checked.
  Logon("gus@mail.cn", "gus123456");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].text, "口令错误");
  EXPECT_FALSE(dlg->Ended());
  Logon("erin@mail.cn", "wrong3");
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2].text, "口令错误三次，请重新打开启动程序！");
  EXPECT_EQ(shown[2].type & 0xF0, static_cast<UINT>(MB_ICONSTOP));
  EXPECT_TRUE(dlg->Ended());
  EXPECT_EQ(dlg->Result(), IDCANCEL);
  std::string a, p;
  EXPECT_FALSE(HandedOver(&a, &p));
}

TEST_F(LogonTest, AccountNameRuleAndStoreLookUp) {
  Open();
  Logon("erin..x@mail.cn", "erin2024");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "请正确输入邮箱帐号！");
  EXPECT_EQ(shown[0].caption, "提示");
  Logon("nobody@mail.cn", "erin2024");
  EXPECT_EQ(notices, std::vector<UINT>{IDS_ACCOUNT_NOT_FOUND});
  EXPECT_EQ(dlg->FailureCount(), 1) << "neither counts as a wrong password";
  EXPECT_FALSE(dlg->Ended());
  // Typed in another letter case: handed over in the registry's, remembered as typed.
  Logon("DORA@mail.CN", "");
  ASSERT_TRUE(dlg->Ended());
  EXPECT_EQ(dlg->Result(), IDOK);
  std::string account, password;
  ASSERT_TRUE(HandedOver(&account, &password));
  EXPECT_EQ(account, "Dora@Mail.cn");
  EXPECT_EQ(password, "90817263") << "an empty password stands for the default";
  EXPECT_EQ(FileBytes(kFolder + "UserList.db"), "DORA@mail.CN\nDORA@mail.CN\n");
}

TEST_F(LogonTest, SixCharacterPasswordHandedOverWithTwoBlanks) {
  MakeAccount("fay@mail.cn", "fay123");
  Open();
  Logon("fay@mail.cn", "fay123");
  ASSERT_TRUE(dlg->Ended());
  std::string account, password;
  ASSERT_TRUE(HandedOver(&account, &password));
  EXPECT_EQ(password, "fay123  ");
}

TEST_F(LogonTest, SystemMenuEndsWithAboutAndTheWindowCarriesTheProgramIcon) {
  Open();
  HMENU menu = ::GetSystemMenu(dlg->m_hWnd, FALSE);
  ASSERT_NE(menu, nullptr);
  const int n = GetMenuItemCount(menu);
  ASSERT_GE(n, 2);
  char text[64] = {};
  GetMenuStringA(menu, static_cast<UINT>(n - 1), text, sizeof text, MF_BYPOSITION);
  EXPECT_EQ(vandu::GbkToUtf8(text), "关于 Nimbra软件版登录工具(&A)...");
  EXPECT_EQ(GetMenuItemID(menu, n - 1), 0x10u);
  HICON program = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME));
  for (WPARAM size : {0, 1}) {
    auto icon = reinterpret_cast<HICON>(dlg->SendMessage(WM_GETICON, size, 0));
    ASSERT_NE(icon, nullptr) << size;
    EXPECT_TRUE(*vandu::IconImage(icon) == *vandu::IconImage(program)) << size;
  }
  DestroyIcon(program);
  bool about = false;
  QTimer::singleShot(0, [&] {
    if (CDialog* d = CDialog::FindOpen(IDD_ABOUTBOX)) {
      about = true;
      d->EndDialog(IDOK);
    }
  });
  dlg->SendMessage(WM_SYSCOMMAND, 0x10, 0);
  EXPECT_TRUE(about) << "the About entry opens the About box";
}

TEST_F(LogonTest, CompanionGoneAtTheLogonButtonEndsTheProgram) {
  Open();
  companions = false;
  Logon("erin@mail.cn", "erin2024");
  EXPECT_TRUE(dlg->Ended());
  EXPECT_EQ(dlg->Result(), IDCANCEL);
  std::string a, p;
  EXPECT_FALSE(HandedOver(&a, &p));
}

TEST_F(LogonTest, DeletedAccountLeavesTheListAndTheFile) {
  WriteFileBytes(kFolder + "UserList.db", "bob@b.cn\nalice@a.cn\nbob@b.cn\ncarol@c.cn\n");
  Open();
  CComboBox* box = static_cast<CComboBox*>(dlg->GetDlgItem(IDC_ACCOUNT));
  ASSERT_EQ(box->GetCount(), 3);
  CString text;
  box->GetWindowText(text);
  EXPECT_EQ(text, "bob@b.cn") << "the last account is shown";
  box->SetWindowText(std::string(60, 'a').c_str());
  box->GetWindowText(text);
  EXPECT_EQ(text.GetLength(), 50) << "the box takes 50 characters";
  box->SetWindowText("bob@b.cn");
  vandu::test::SaveArtifact(vandu::test::Grab(dlg.get()), "keylatch_logon_dialog");
  box->GetLBText(1, text);  // sorted: alice, bob, carol
  EXPECT_EQ(text, "bob@b.cn");
  dlg->SendMessage(WM_DELETE_ICON_CLICKED, IDC_ACCOUNT, 1);
  EXPECT_EQ(box->GetCount(), 2);
  box->GetWindowText(text);
  EXPECT_TRUE(text.IsEmpty()) << "the last account went with it";
  EXPECT_EQ(FileBytes(kFolder + "UserList.db"), "\nalice@a.cn\ncarol@c.cn\n");
  dlg->SendMessage(WM_DELETE_ICON_CLICKED, IDC_ACCOUNT, 5);  // no such entry
  EXPECT_EQ(box->GetCount(), 2);
}

}  // namespace

namespace {

// The companion check against the named events the service and the console
// make: the notice (answered by a timer standing in for the user), a silent
// go-ahead, or the console raised when a key is present.
// Runs the check; the notice's first line, or empty when none was shown.
std::string Check(BOOL* result) {
  std::string line;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (CDialog* notice = CDialog::FindOpen(IDD_NOTICE)) {
      CString text;
      notice->GetDlgItemText(IDC_NOTICE_LINE1, text);
      line = text.GetString();
      notice->EndDialog(IDOK);
    }
  });
  timer.start(20);
  *result = CheckCompanions();
  return line;
}

TEST_F(LogonTest, CompanionCheckNoticeGoAheadOrTheConsoleRaised) {
  CString notRunning;
  notRunning.LoadString(IDS_SERVICE_NOT_RUNNING);
  BOOL ok = TRUE;
  EXPECT_EQ(Check(&ok), notRunning.GetString()) << "neither runs";
  EXPECT_FALSE(ok);
  HANDLE consoleEvent = CreateEventA(nullptr, FALSE, FALSE, "Local\\MV_VANDU_UI_EVENT");
  EXPECT_EQ(Check(&ok), notRunning.GetString()) << "the console runs, the service does not";
  EXPECT_FALSE(ok);
  HANDLE service = CreateEventA(nullptr, TRUE, FALSE, "Global\\MV_Manager_Service");
  EXPECT_EQ(Check(&ok), notRunning.GetString()) << "no key-present event";
  EXPECT_FALSE(ok);
  HANDLE key = CreateEventA(nullptr, TRUE, FALSE, "Global\\MV_KEY_EXIST");
  EXPECT_EQ(Check(&ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(WaitForSingleObject(consoleEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(key);
  EXPECT_EQ(Check(&ok), "") << "no message while a key is present";
  EXPECT_FALSE(ok);
  EXPECT_EQ(WaitForSingleObject(consoleEvent, 0), WAIT_OBJECT_0) << "the console is raised";
  for (HANDLE h : {consoleEvent, service, key}) CloseHandle(h);
}

// An account file naming an account without a key record: the account box
// and its label hidden, the default password tried on that account.
TEST_F(LogonTest, AccountFileOfAnAccountWithoutRecordFixesTheAccount) {
  WriteFileBytes(kFolder + "ghost.softkey", "ghost@mail.cn\n");
  Open(kFolder + "ghost.softkey");
  ASSERT_FALSE(dlg->Ended());
  EXPECT_TRUE(dlg->AccountFixed());
  EXPECT_EQ(dlg->CurrentAccount(), "ghost@mail.cn");
  EXPECT_FALSE(dlg->GetDlgItem(IDC_ACCOUNT)->IsWindowVisible());
  EXPECT_FALSE(dlg->GetDlgItem(IDC_ACCOUNT_LABEL)->IsWindowVisible());
  EXPECT_EQ(dlg->FailureCount(), 1);
  EXPECT_TRUE(shown.empty());
  companions = false;  // not asked for a fixed account
  Logon(nullptr, "whatever");
  EXPECT_FALSE(dlg->Ended());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "口令错误");
}

}  // namespace
