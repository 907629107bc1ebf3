// The settings sheet and its pages, the box properties, the identity-backup
// choice, the first-use wizard, the close prompt and the About box offscreen,
// against a stand-in for the service: what each shows, what confirming
// changes (the preference file, the key's capability block, the output
// texts), what bad input gets, and that each ends as cancelled when the key
// leaves.
#include <gtest/gtest.h>

#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "CloseChoiceBytes.h"
#include "ConsoleFiles.h"
#include "FakeRemote.h"
#include "NoticeDialogs.h"
#include "SettingsDialogs.h"
#include "VanduFileDialog.h"
#include "nimbra.h"
#include "vandu/gui_test.h"

namespace {

::testing::Environment* g_machine = ::testing::AddGlobalTestEnvironment(new TempMachine);

// Dialog texts are GBK and the literals here are UTF-8, so a text with Chinese characters must
// pass through this before a comparison. Plain ASCII ones such as "O:" have the same bytes in both
// and are compared directly.
std::string Utf8(const CString& gbk) { return vandu::GbkToUtf8(static_cast<LPCSTR>(gbk)); }

// Pixels of a button's label that stand out white from the dark plate under
// it (its border and highlight left out).
int WhiteLabelPixels(CDialog* d, int id) {
  // The picture is indexed in the dialog's client coordinates, so the button's screen rectangle
  // has to go through ScreenToClient before its corners are used as pixel positions.
  const QImage img = vandu::test::Grab(d);
  CRect r;
  d->GetDlgItem(id)->GetWindowRect(&r);
  d->ScreenToClient(&r);
  r.DeflateRect(4, 4);
  int white = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      const QRgb p = img.pixel(x, y);
      // The three tests give a bool that adds 0 or 1. Every channel must be above 200, so a pure
      // yellow of (255, 255, 0) is not counted.
      white += qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200;
    }
  return white;
}

// gtest builds a new fixture for each test, which gives it a fresh FakeRemote and an empty list of
// boxes. The preference file and the message-box hook live outside the object, so SetUp and
// TearDown have to reset them by hand.
class Sheets : public ::testing::Test {
 protected:
  void SetUp() override {
    DeleteFileA(CloseChoicePath());
    // Message boxes are answered with OK at once and kept as "caption: text", so no test waits for
    // a user and the exact wording can be compared afterwards.
    vandu::MessageBoxHook() = [this](HWND, const std::string& text, const std::string& caption, UINT) {
      boxes.push_back(caption + ": " + text);
      return IDOK;
    };
  }
  void TearDown() override {
    // The hook captured this fixture, which gtest destroys after TearDown. Left in place, it would
    // write into a dead object at the next message box.
    vandu::MessageBoxHook() = nullptr;
    DeleteFileA(CloseChoicePath());
  }
  // Call this before DoModal, which does not return until the dialog ends. The body therefore has
  // to end the dialog itself, by a button or by the key leaving, or the test hangs.
  static void WhenOpen(UINT templateId, std::function<void(CDialog*)> body) {
    WhenDialogOpen(templateId, std::move(body));
  }
  // Sends the dialog the command a click would cause, without touching the button itself.
  // SendMessage is synchronous, so the handler has run when this returns.
  static void Press(CWnd* d, int id) { ::SendMessageA(d->m_hWnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
  // Unlike Press this goes through the control: BM_CLICK first changes the button's check state
  // and then notifies the parent, which radio buttons and check boxes need.
  static void Check(CWnd* d, int id) { d->GetDlgItem(id)->SendMessage(BM_CLICK); }
  static std::string Text(CWnd* d, int id) {
    CString s;
    d->GetDlgItemText(id, s);
    return Utf8(s);
  }
  static std::string File() { return FileBytes(CloseChoicePath()); }
  FakeRemote remote;
  std::vector<std::string> boxes;
};

TEST_F(Sheets, GeneralPageShowsTheVersionAndSetsTheCloseChoice) {
  remote.versionMajor = 3;
  remote.versionMinor = 1;
  remote.capability.assign(32, 0);
  // Nothing remembered: "ask each time" is chosen; confirming it writes the
  // record without a choice. The advanced page stays out without the plug-in.
  CSettingsDlg sheet(&remote, nullptr);
  WhenOpen(IDD_SETTINGS, [&](CDialog* d) {
    // An open dialog is entered in the registry that BroadcastKeyLeft works on. The matching check
    // after DoModal demands an empty list, so that no closed window stays behind in it.
    EXPECT_EQ(remote.registry.windows.size(), 1u);
    ASSERT_EQ(sheet.Pages().size(), 1u);
    EXPECT_EQ(Utf8(sheet.Pages()[0].title), "常规");
    auto* tab = static_cast<CTabCtrl*>(d->GetDlgItem(IDC_SETTINGS_TAB));
    EXPECT_EQ(tab->GetItemCount(), 1);
    CSettingsGeneralPage& page = sheet.General();
    EXPECT_TRUE(page.IsWindowVisible());
    EXPECT_EQ(Text(&page, IDC_GENERAL_INFO), "您正在使用的Nimbra为3.1版；\r\n");
    // The cast keeps the comparison unsigned on both sides, since IsDlgButtonChecked returns a
    // UINT and BST_CHECKED is a plain constant.
    EXPECT_EQ(page.IsDlgButtonChecked(IDC_CLOSE_ASK), static_cast<UINT>(BST_CHECKED));
    // The page sits at (10, 30), 30 x 50 pixels smaller than the tab's client area.
    CRect r, client;
    // The page's rectangle is turned from screen into sheet coordinates, while the tab's client
    // rectangle starts at (0, 0), so only its size is used. A tab of 400 x 300 would ask for a
    // page of 370 x 250.
    page.GetWindowRect(&r);
    d->ScreenToClient(&r);
    tab->GetClientRect(&client);
    EXPECT_EQ(r.TopLeft(), CPoint(10, 30));
    EXPECT_EQ(r.Width(), client.Width() - 30);
    EXPECT_EQ(r.Height(), client.Height() - 50);
    vandu::test::SaveArtifact(vandu::test::Grab(d), "console_settings_general");
    Press(d, IDOK);
  });
  EXPECT_EQ(sheet.DoModal(), IDOK);
  EXPECT_EQ(File(), CloseChoiceBytes(false, 0));
  EXPECT_TRUE(remote.capabilitySets.empty()) << "the key's settings are not touched";
  EXPECT_TRUE(remote.registry.windows.empty());

  // Minimise, then exit, each remembered; the page opens with the choice.
  for (const auto& [radio, choice] : {std::pair{IDC_CLOSE_MINIMISE, 1}, std::pair{IDC_CLOSE_EXIT, 0}}) {
    // A new sheet for each pass, so the page starts from the record the pass before it left in the
    // file.
    CSettingsDlg again(&remote, nullptr);
    // A structured binding cannot be captured by a default reference capture in C++17, hence the
    // copy under the same name.
    WhenOpen(IDD_SETTINGS, [&, radio = radio](CDialog* d) {
      Check(&again.General(), radio);
      Press(d, IDOK);
    });
    EXPECT_EQ(again.DoModal(), IDOK);
    // In the record minimise is 1 and exit is 0. Exit comes last in the loop, and the reopened
    // sheet below depends on finding that record.
    EXPECT_EQ(File(), CloseChoiceBytes(true, static_cast<char>(choice)));
  }
  CSettingsDlg reopened(&remote, nullptr);
  // The page's number runs opposite to the file's byte: exit is 1 here but 0 in the record. It is
  // also filled before DoModal, so the constructor has already read the file.
  EXPECT_EQ(reopened.General().m_closeChoice, 1) << "exit is remembered";
  // Cancel changes nothing, and the key leaving cancels.
  WhenOpen(IDD_SETTINGS, [&](CDialog*) {
    // A different choice is selected before the key leaves. A sheet that saved on cancelling would
    // write the record without a choice, and the comparison below would show it.
    Check(&reopened.General(), IDC_CLOSE_ASK);
    remote.registry.BroadcastKeyLeft();
  });
  EXPECT_EQ(reopened.DoModal(), IDCANCEL);
  EXPECT_EQ(File(), CloseChoiceBytes(true, 0));
  EXPECT_TRUE(remote.registry.windows.empty());

  // Without a version the information stays empty.
  remote.versionOk = FALSE;
  CSettingsDlg blank(&remote, nullptr);
  WhenOpen(IDD_SETTINGS, [&](CDialog* d) {
    EXPECT_EQ(Text(&blank.General(), IDC_GENERAL_INFO), "");
    Press(d, IDCANCEL);
  });
  EXPECT_EQ(blank.DoModal(), IDCANCEL);
}

TEST_F(Sheets, AdvancedPageChangesTheKeysNetworkSetting) {
  // The plug-in is what brings the second page into the sheet; the test before this one, without
  // it, sees a single page.
  remote.netPlugin = TRUE;
  remote.capability.assign(32, 0);
  remote.capability[3] = 4;
  // Bits 0 and 1 are both set, so the expected 0x02 proves that only bit 0 is cleared. Starting
  // from 0x01, a page that simply wrote zero would pass too.
  remote.capability[4] = 0x03;
  CSettingsDlg sheet(&remote, nullptr);
  WhenOpen(IDD_SETTINGS, [&](CDialog* d) {
    ASSERT_EQ(sheet.Pages().size(), 2u);
    EXPECT_EQ(Utf8(sheet.Pages()[1].title), "高级");
    EXPECT_EQ(sheet.Pages()[1].advanced, 1u);
    auto* tab = static_cast<CTabCtrl*>(d->GetDlgItem(IDC_SETTINGS_TAB));
    CRect second;
    ASSERT_TRUE(tab->GetItemRect(1, &second));
    // The tab is clicked with the mouse instead of being selected by message, because a selection
    // set by message sends no change notification and the pages would not swap.
    vandu::test::Click(tab, second.CenterPoint().x, second.CenterPoint().y);
    CSettingsAdvancedPage& page = sheet.Advanced();
    EXPECT_TRUE(page.IsWindowVisible());
    EXPECT_FALSE(sheet.General().IsWindowVisible());
    EXPECT_EQ(page.IsDlgButtonChecked(IDC_NET_KEEP), static_cast<UINT>(BST_CHECKED));
    EXPECT_FALSE(page.GetDlgItem(IDC_ALGO_256)->IsWindowVisible()) << "the cipher choice is hidden";
    vandu::test::SaveArtifact(vandu::test::Grab(d), "console_settings_advanced");
    Check(&page, IDC_NET_OFF);
    Press(d, IDOK);
  });
  EXPECT_EQ(sheet.DoModal(), IDOK);
  ASSERT_EQ(remote.capabilitySets.size(), 1u);
  // The block was read as 32 bytes but goes back as 64, so the sent size does not follow the size
  // read.
  ASSERT_EQ(remote.capabilitySets[0].size(), 64u);
  EXPECT_EQ(remote.capabilitySets[0][4], 0x02) << "bit 0 cleared, the others kept";
  EXPECT_EQ(remote.capabilitySets[0][3], 1) << "the 256-bit cipher";

  // A failed update says so; a block that could not be read sends nothing.
  remote.capabilitySetOk = FALSE;
  CSettingsDlg failing(&remote, nullptr);
  WhenOpen(IDD_SETTINGS, [&](CDialog* d) { Press(d, IDOK); });
  // The sheet still ends with OK when the service refuses the update; the warning box is the only
  // sign of the failure. No radio button was touched, yet the block is sent.
  EXPECT_EQ(failing.DoModal(), IDOK);
  EXPECT_EQ(boxes, std::vector<std::string>{"警告: 更新配置失败！"});
  // An empty block stands for one that could not be read. Sending an update built from it would
  // overwrite settings nobody has seen.
  remote.capability.clear();
  CSettingsDlg unread(&remote, nullptr);
  WhenOpen(IDD_SETTINGS, [&](CDialog* d) { Press(d, IDOK); });
  EXPECT_EQ(unread.DoModal(), IDOK);
  // One update from the first sheet and one from the refused attempt; the unread block adds none.
  EXPECT_EQ(remote.capabilitySets.size(), 2u);
}

// The entry starts zeroed and the name is copied with one byte to spare, so it stays terminated
// however long the name is. A drive or fixed letter of 0 means there is none.
DISK_ENTRY Box(const char* name, uint64_t size, char drive, bool mounted, char fixed) {
  DISK_ENTRY e{};
  std::strncpy(e.szName, vandu::Utf8ToGbk(name).c_str(), sizeof e.szName - 1);
  std::strcpy(e.szImagePath, "D:\\Vandu\\IMAGE3");
  e.nSize = size;
  e.nDrive = drive;
  e.bMounted = mounted ? 1 : 0;
  e.nFixedDrive = fixed;
  return e;
}

TEST_F(Sheets, PropertiesShowTheBoxAndTakeTheChanges) {
  EXPECT_EQ(CBoxPropertiesDlg::CapacityText(4294967296ull), "4.000 GB");
  // Counts a begun MiB as a whole one: 1048577 bytes is one byte over 1 MiB, so 2 / 1024 =
  // 0.00195, shown as 0.002. Without that rounding it would print 0.001.
  EXPECT_EQ(CBoxPropertiesDlg::CapacityText(1048577), "0.002 GB");
  EXPECT_EQ(CBoxPropertiesDlg::CapacityText(1), "0.001 GB");

  // A closed box without letters: the free letters, the first of O..X chosen,
  // the check box clear and the combo disabled.
  CBoxPropertiesDlg closed(&remote, nullptr);
  closed.m_box = Box("保险箱1", 20971520, 0, false, 0);
  // An empty image path must show as "..." in the location field; with the path that Box fills in,
  // the field shows just the drive, "D:".
  closed.m_box.szImagePath[0] = 0;
  WhenOpen(IDD_BOX_PROPERTIES, [&](CDialog* d) {
    EXPECT_EQ(remote.registry.windows.size(), 1u);
    EXPECT_EQ(Text(d, IDC_PROP_NAME), "保险箱1");
    EXPECT_EQ(Text(d, IDC_PROP_CAPACITY), "0.020 GB");
    EXPECT_EQ(Text(d, IDC_PROP_LOCATION), "...");
    EXPECT_EQ(Text(d, IDC_PROP_STATE), "未挂接");
    EXPECT_EQ(d->IsDlgButtonChecked(IDC_PROP_FIXED), static_cast<UINT>(BST_UNCHECKED));
    auto* letters = static_cast<CComboBox*>(d->GetDlgItem(IDC_PROP_LETTER));
    EXPECT_FALSE(letters->IsWindowEnabled());
    CString chosen;
    letters->GetLBText(letters->GetCurSel(), chosen);
    EXPECT_EQ(chosen, "O:");
    // Checking the box enables the letters; 11 characters at most go in.
    Check(d, IDC_PROP_FIXED);
    EXPECT_TRUE(letters->IsWindowEnabled());
    EXPECT_EQ(d->GetDlgItem(IDC_PROP_NAME)->SendMessage(EM_GETLIMITTEXT), 11);
    for (int i = 0; i < letters->GetCount(); ++i) {
      letters->GetLBText(i, chosen);
      // The letter is looked up by its text because its position in the list depends on which
      // drives the machine already uses.
      if (chosen == "R:") letters->SetCurSel(i);
    }
    d->SetDlgItemText(IDC_PROP_NAME, vandu::Utf8ToGbk("账目").c_str());
    vandu::test::SaveArtifact(vandu::test::Grab(d), "console_box_properties");
    Press(d, IDOK);
  });
  EXPECT_EQ(closed.DoModal(), IDOK);
  // These members are read after DoModal, when the window is gone, so the dialog must have copied
  // the controls into them while handling OK.
  EXPECT_EQ(Utf8(closed.m_name), "账目");
  EXPECT_EQ(closed.m_fixed, 1);
  EXPECT_EQ(closed.m_letterText, "R:");
  EXPECT_TRUE(remote.registry.windows.empty());

  // A mounted box on E: with its fixed letter: E is listed and chosen.
  CBoxPropertiesDlg mounted(&remote, nullptr);
  // E is the box's own letter, both as its current drive and as its fixed one. It must therefore
  // be offered although the box itself occupies it.
  mounted.m_box = Box("工作", 4294967296ull, 'E', true, 'E');
  WhenOpen(IDD_BOX_PROPERTIES, [&](CDialog* d) {
    EXPECT_EQ(Text(d, IDC_PROP_CAPACITY), "4.000 GB");
    EXPECT_EQ(Text(d, IDC_PROP_LOCATION), "D:");
    EXPECT_EQ(Text(d, IDC_PROP_STATE), "成功挂接");
    EXPECT_EQ(d->IsDlgButtonChecked(IDC_PROP_FIXED), static_cast<UINT>(BST_CHECKED));
    auto* letters = static_cast<CComboBox*>(d->GetDlgItem(IDC_PROP_LETTER));
    CString chosen;
    letters->GetLBText(letters->GetCurSel(), chosen);
    EXPECT_EQ(chosen, "E:");
    EXPECT_TRUE(letters->IsWindowEnabled());
    remote.registry.BroadcastKeyLeft();
  });
  EXPECT_EQ(mounted.DoModal(), IDCANCEL);
  EXPECT_TRUE(remote.registry.windows.empty());
}

TEST_F(Sheets, IdentityBackupChoiceGivesThePassPhrase) {
  // A result of -1 is this table's own mark for "refused, the dialog stays open"; DoModal never
  // returns it. An empty message means that no box may appear.
  struct Case {
    int radio;
    const char *password, *confirm;
    INT_PTR result;
    std::string output, message;
  } cases[] = {
      {IDC_IDBACKUP_OWN, "ab", "ab", IDOK, "ab      ", ""},
      {IDC_IDBACKUP_OWN, "a", "a", -1, "", "备份信息保护: 您输入的口令长度太小，建议口令长度6-8个字符！"},
      {IDC_IDBACKUP_OWN, "abcdef", "abcdeg", -1, "",
       "备份信息保护: 您输入的口令不匹配，请在两个文本框输入相同的口令！"},
      {IDC_IDBACKUP_NO_OWN, "x", "y", IDOK, "silver_thornes", ""},
  };
  // Two characters are accepted and one is refused, although the message recommends six to eight.
  // An accepted password comes out padded with blanks to eight. In the last row the two fields
  // differ, which must not matter when the user's own password is not chosen.
  for (const Case& c : cases) {
    boxes.clear();
    CIdentityBackupDlg dlg(&remote, nullptr);
    WhenOpen(IDD_IDENTITY_BACKUP, [&](CDialog* d) {
      EXPECT_EQ(d->IsDlgButtonChecked(IDC_IDBACKUP_OWN), static_cast<UINT>(BST_CHECKED)) << "own password by default";
      EXPECT_GT(WhiteLabelPixels(d, IDOK), 20) << "the confirm label is not readable on its plate";
      Check(d, c.radio);
      EXPECT_EQ(d->GetDlgItem(IDC_IDBACKUP_PASSWORD)->IsWindowEnabled(), c.radio == IDC_IDBACKUP_OWN);
      // Text set by message also reaches a disabled field, so the last row really does leave "x"
      // and "y" in the controls.
      d->SetDlgItemText(IDC_IDBACKUP_PASSWORD, c.password);
      d->SetDlgItemText(IDC_IDBACKUP_CONFIRM, c.confirm);
      Press(d, IDOK);
      if (c.result == -1) {
        EXPECT_TRUE(d->IsWindowVisible()) << "the dialog stays";
        // A refused OK leaves the modal loop running. The broadcast ends it, which is why these
        // rows expect IDCANCEL.
        remote.registry.BroadcastKeyLeft();
      }
    });
    EXPECT_EQ(dlg.DoModal(), c.result == -1 ? IDCANCEL : c.result) << c.password;
    EXPECT_EQ(std::string(dlg.m_output), c.output);
    EXPECT_EQ(boxes, c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
  }

  // The dialog can be left without a backup: by 取消, by Escape and by the
  // window's close (Alt+F4); a backup left there writes nothing.
  remote.versionMajor = 2;
  for (int way = 0; way < 3; ++way) {
    boxes.clear();
    // The number of phrases so far is kept, so that each way of leaving is judged by whether it
    // adds one.
    const size_t asked = remote.phrases.size();
    auto* leave = new QTimer;
    // BackupIdentityInfo shows a file dialog and then the choice dialog within one blocking call,
    // so a timer has to look for whichever is open. The file branch leaves the timer running
    // because the second dialog is still to come.
    QObject::connect(leave, &QTimer::timeout, [&, leave, way] {
      if (CFileDialog* f = CFileDialog::Open()) {
        f->Choose("C:\\left.key");
      } else if (CDialog* d = CDialog::FindOpen(IDD_IDENTITY_BACKUP)) {
        // Stopped before the dialog is dismissed, so no later tick acts on it again. The object
        // goes by deleteLater because this code runs inside the timer's own signal.
        leave->stop();
        leave->deleteLater();
        EXPECT_TRUE(d->GetDlgItem(IDCANCEL) && d->GetDlgItem(IDCANCEL)->IsWindowVisible()) << "no way out";
        if (way == 0) {
          vandu::test::SaveArtifact(vandu::test::Grab(d), "console_identity_backup_choice");
          Press(d, IDCANCEL);
        } else if (way == 1) {
          QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, "\x1b");
          // The key is sent to the password field and not to the dialog, so it also proves that
          // the edit control does not swallow Escape.
          QApplication::sendEvent(d->GetDlgItem(IDC_IDBACKUP_PASSWORD)->Widget(), &esc);
        } else {
          d->SendMessage(WM_CLOSE);
        }
      }
    });
    leave->start(10);
    BackupIdentityInfo(&remote, nullptr, nullptr);
    EXPECT_EQ(remote.phrases.size(), asked) << "way " << way << ": a backup was asked for";
    // The path was already chosen when the dialog was left, so this shows that the file is not
    // created before the choice is confirmed.
    EXPECT_EQ(GetFileAttributesA("C:\\left.key"), INVALID_FILE_ATTRIBUTES) << "way " << way;
    EXPECT_EQ(boxes, std::vector<std::string>{}) << "way " << way;
    EXPECT_TRUE(remote.registry.windows.empty());
  }

  // A key of version 2 saves with the phrase the dialog gave, and says so.
  boxes.clear();
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [&, timer] {
    if (CFileDialog* f = CFileDialog::Open()) {
      f->Choose("C:\\backup.key");
    } else if (CDialog* d = CDialog::FindOpen(IDD_IDENTITY_BACKUP)) {
      timer->stop();
      timer->deleteLater();
      d->SetDlgItemText(IDC_IDBACKUP_PASSWORD, "pass12");
      d->SetDlgItemText(IDC_IDBACKUP_CONFIRM, "pass12");
      Press(d, IDOK);
    }
  });
  timer->start(10);
  BackupIdentityInfo(&remote, nullptr, nullptr);
  // "pass12" has six characters and gets two blanks. The whole list is compared, so this also
  // confirms that the three abandoned backups asked for nothing.
  EXPECT_EQ(remote.phrases, std::vector<std::string>{"pass12  "});
  EXPECT_NE(GetFileAttributesA("C:\\backup.key"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(boxes, std::vector<std::string>{"身份信息备份: C:\\backup.key\n身份信息已备份。请妥善保管备份文件！"});
}

// The main window's stand-in: hears the wizard's commands.
class CommandSink : public CWnd {
 public:
  std::vector<int> commands;
  std::function<void(int)> onCommand;
  // Only the low word, the command's number, is kept. The callback runs after the number is
  // recorded and before the sender's call returns, so a test can act while the wizard is still
  // waiting for its step.
  BOOL OnCommand(WPARAM wParam, LPARAM) override {
    commands.push_back(LOWORD(wParam));
    if (onCommand) onCommand(LOWORD(wParam));
    return TRUE;
  }
};

TEST_F(Sheets, FirstUseWizardRunsTheCreationAndThePasswordSteps) {
  CommandSink main;
  // The sink needs a real window, because the wizard's commands reach it as window messages.
  ASSERT_TRUE(main.CreateEx(0, nullptr, "main", WS_POPUP, CRect(0, 0, 10, 10), nullptr, 0));
  CFirstUseDlg wizard(&remote, &main);
  WhenOpen(IDD_FIRST_USE, [&](CDialog* d) {
    EXPECT_EQ(Utf8([&] {
                CString s;
                d->GetWindowText(s);
                return s;
              }()),
              "设置向导");
    EXPECT_EQ(remote.registry.windows.size(), 1u);
    Press(d, IDOK);  // Enter and Escape do nothing
    Press(d, IDCANCEL);
    // The wizard opens at step 2, so finding 2 again, with the dialog still open, shows that both
    // commands were ignored.
    EXPECT_EQ(wizard.Step(), 2);
    EXPECT_TRUE(d->GetDlgItem(IDC_FIRST_USE_STEP_2)->IsWindowVisible());
    vandu::test::SaveArtifact(vandu::test::Grab(d), "console_first_use_step2");
    EXPECT_GT(WhiteLabelPixels(d, IDC_FIRST_USE_CONTINUE), 20) << "the continue label is not readable on its plate";
    Press(d, IDC_FIRST_USE_CONTINUE);
    // A single press runs both steps: the sink has received the creation command, sent as IDOK,
    // and the password command by the time Press returns.
    EXPECT_EQ(main.commands, (std::vector<int>{IDOK, ID_SET_PASSWORD}));
    EXPECT_EQ(wizard.Step(), 3);
    EXPECT_TRUE(d->GetDlgItem(IDC_FIRST_USE_STEP_3)->IsWindowVisible());
    Press(d, IDC_FIRST_USE_CONTINUE);
  });
  EXPECT_EQ(wizard.DoModal(), IDOK);
  EXPECT_EQ(wizard.Step(), 4);
  EXPECT_TRUE(remote.registry.windows.empty());

  // The key pulled out during the creation step: the password step still
  // runs, then the wizard ends as cancelled.
  main.commands.clear();
  main.onCommand = [&](int id) {
    // Acts on the creation command only, so the key leaves once and the password command is
    // recorded without further effect.
    if (id != IDOK) return;
    remote.keyPresent = FALSE;
    remote.registry.BroadcastKeyLeft();
    // The condition is never true, so this pumps messages for the full 50 ms. Whatever the
    // broadcast left queued is handled while the wizard is still inside its creation step.
    vandu::PumpUntil([] { return false; }, 50);
  };
  CFirstUseDlg pulled(&remote, &main);
  WhenOpen(IDD_FIRST_USE, [&](CDialog* d) { Press(d, IDC_FIRST_USE_CONTINUE); });
  EXPECT_EQ(pulled.DoModal(), IDCANCEL);
  // The same two commands as with the key present: losing it changes the wizard's result but does
  // not skip the password step.
  EXPECT_EQ(main.commands, (std::vector<int>{IDOK, ID_SET_PASSWORD}));
  EXPECT_TRUE(remote.registry.windows.empty());
  main.DestroyWindow();
}

TEST_F(Sheets, ClosePromptRemembersOnlyWhenAsked) {
  // The prompt's elements are reached by position, not by control number. The move comes first so
  // that the pointer is over the element before the press. The confirm element at (200, 138, 260,
  // 161) is hit at (230, 149).
  auto click = [](CWnd* d, const CSkinElement& e) {
    const CPoint c = e.Rect().CenterPoint();
    vandu::test::Mouse(d, QEvent::MouseMove, c.x, c.y);
    vandu::test::Click(d, c.x, c.y);
  };
  // Confirmed as it opens: exit, nothing remembered.
  {
    // Plants a remembered "minimise" first. If confirming left the file alone it would still hold
    // that record, so the empty one expected below proves that it was rewritten.
    ASSERT_TRUE(RememberCloseChoice(FALSE));
    CClosePromptDlg prompt(&remote.registry, nullptr);
    WhenOpen(IDD_CLOSE_PROMPT, [&](CDialog* d) {
      EXPECT_EQ(remote.registry.windows.size(), 1u);
      EXPECT_TRUE(prompt.Exit().IsChecked());
      EXPECT_EQ(prompt.Minimise().Rect(), CRect(30, 70, 258, 86));
      EXPECT_EQ(prompt.Confirm().Rect(), CRect(200, 138, 260, 161));
      vandu::test::SaveArtifact(vandu::test::Grab(d), "console_close_prompt");
      click(d, prompt.Confirm());
    });
    EXPECT_EQ(prompt.DoModal(), IDOK);
    // The prompt reports 1 for exit and 0 for minimise, the reverse of the byte in the record.
    EXPECT_EQ(prompt.m_result, 1);
    EXPECT_EQ(File(), CloseChoiceBytes(false, 0));
    BOOL exit = FALSE;
    // The file exists and has a valid form here; the read is refused because the record says that
    // nothing is remembered.
    EXPECT_FALSE(ReadCloseChoice(&exit));
  }
  // Minimise with "不再提示": remembered.
  {
    CClosePromptDlg prompt(&remote.registry, nullptr);
    WhenOpen(IDD_CLOSE_PROMPT, [&](CDialog* d) {
      click(d, prompt.Minimise());
      click(d, prompt.NoMorePrompts());
      EXPECT_TRUE(prompt.NoMorePrompts().IsChecked());
      click(d, prompt.Confirm());
    });
    EXPECT_EQ(prompt.DoModal(), IDOK);
    EXPECT_EQ(prompt.m_result, 0);
    EXPECT_EQ(File(), CloseChoiceBytes(true, 1));
  }
  // The close button and the key leaving dismiss it; nothing changes.
  for (bool keyLeaves : {false, true}) {
    CClosePromptDlg prompt(&remote.registry, nullptr);
    WhenOpen(IDD_CLOSE_PROMPT, [&](CDialog* d) {
      if (keyLeaves)
        remote.registry.BroadcastKeyLeft();
      else
        click(d, prompt.CloseButton());
    });
    EXPECT_EQ(prompt.DoModal(), IDCANCEL);
    // The expected record is the one written by the block above, so the order of these blocks
    // matters.
    EXPECT_EQ(File(), CloseChoiceBytes(true, 1));
    EXPECT_TRUE(remote.registry.windows.empty());
  }
}

TEST_F(Sheets, AboutShowsTheNotice) {
  CAboutDlg about(&remote, nullptr);
  WhenOpen(IDD_ABOUT, [&](CDialog* d) {
    EXPECT_EQ(remote.registry.windows.size(), 1u);
    CString s;
    d->GetWindowText(s);
    EXPECT_EQ(Utf8(s), "关于Nimbra");
    const std::string notice = Text(d, IDC_ABOUT_NOTICE);
    EXPECT_EQ(notice, Utf8(LoadText(IDS_LEGAL_NOTICE)));
    // A multi-line edit control breaks lines at CR LF pairs; with bare line feeds the notice would
    // run together.
    EXPECT_NE(notice.find("\r\n"), std::string::npos) << "the notice keeps its lines";
    vandu::test::SaveArtifact(vandu::test::Grab(d), "console_about");
    EXPECT_GT(WhiteLabelPixels(d, IDOK), 20) << "the confirm label is not readable on its plate";
    Press(d, IDOK);
  });
  EXPECT_EQ(about.DoModal(), IDOK);
  EXPECT_TRUE(remote.registry.windows.empty());
  CAboutDlg left(&remote, nullptr);
  WhenOpen(IDD_ABOUT, [&](CDialog*) { remote.registry.BroadcastKeyLeft(); });
  EXPECT_EQ(left.DoModal(), IDCANCEL);
  EXPECT_TRUE(remote.registry.windows.empty());
}

}  // namespace
