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

#include "DeleteWarning.h"
#include "FakeRemote.h"
#include "nimbra_boxtools.h"
#include "win32/files.h"

namespace {

TempMachine* g_machine = static_cast<TempMachine*>(::testing::AddGlobalTestEnvironment(new TempMachine));

// Runs `body` once a dialog of `templateId` is open.
void WhenOpen(UINT templateId, std::function<void(CDialog*)> body) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, templateId, body] {
    if (CDialog* d = CDialog::FindOpen(templateId)) {
      timer->stop();
      timer->deleteLater();
      body(d);
    }
  });
  timer->start(10);
}

void Click(CSkinImageButton& b) {
  const CRect r = b.Rect();
  b.SetHot(true);
  b.OnMouseDown(MK_LBUTTON, r.CenterPoint().x, r.CenterPoint().y);
  b.OnMouseUp(0, r.CenterPoint().x, r.CenterPoint().y);
}

TEST(DeleteWarning, ModesShowTheirTextAndButtonsAndAnswer) {
  struct Case {
    int mode;
    int shown[2];       // buttons A..E as 0..4
    int click;          // which one is clicked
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
    FakeRegistry registry;
    CDeleteWarningDlg dialog(&registry, nullptr);
    dialog.m_mode = c.mode;
    dialog.m_letter = 'F';
    bool checked = false;
    WhenOpen(IDD_DELETE_WARNING, [&](CDialog* d) {
      auto* w = static_cast<CDeleteWarningDlg*>(d);
      CRect client;
      w->GetClientRect(&client);
      EXPECT_EQ(client.Width(), 280);
      EXPECT_EQ(client.Height(), 166);
      const CString text = w->Text().GetText();
      EXPECT_EQ(vandu::GbkToUtf8(std::string(text).substr(0, std::string(text).find('\n'))), c.first);
      int added = 0;
      for (int i = 0; i < 5; ++i) {
        bool in = false;
        for (CSkinElement* e : w->Elements()) in = in || e == &w->Button(i);
        const bool want = i == c.shown[0] || i == c.shown[1];
        EXPECT_EQ(in, want) << "mode " << c.mode << " button " << i;
        added += in;
      }
      EXPECT_EQ(added, 2);
      EXPECT_EQ(registry.windows.size(), 1u) << "registered while open";
      checked = true;
      Click(w->Button(c.click));
    });
    EXPECT_EQ(dialog.DoModal(), c.result) << "mode " << c.mode;
    EXPECT_TRUE(checked);
    EXPECT_TRUE(registry.windows.empty()) << "unregistered when it ends";
  }
  // The close button and the key leaving both cancel.
  for (bool keyLeft : {false, true}) {
    CDeleteWarningDlg dialog(nullptr, nullptr);
    WhenOpen(IDD_DELETE_WARNING, [keyLeft](CDialog* d) {
      auto* w = static_cast<CDeleteWarningDlg*>(d);
      if (keyLeft) ::PostMessageA(w->m_hWnd, WM_NOTIFY_KEY_LEFT, 0, 0);
      else Click(w->CloseButton());
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  }
}

TEST(DeleteWarning, EmptinessScanOfTheBoxRoot) {
  const std::string root = g_machine->root + "/boxroot";
  std::filesystem::create_directories(root);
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
  ASSERT_TRUE(DeleteFileA("R:\\hidden.txt"));
  ASSERT_TRUE(CreateDirectoryA("R:\\Vandu", nullptr));
  EXPECT_FALSE(IsBoxEmpty('R')) << "the autorun folder is content like any other";
  EXPECT_TRUE(IsBoxEmpty('W')) << "a drive that is not mounted";
  vandu::RemoveDrive('R');
}

}  // namespace
