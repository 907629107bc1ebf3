// Dialogs from compiled templates, driven by template and control id;
// posted and sent messages inside modal loops; hooks fed by input events.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "afxwin.h"
#include "test_ids.h"
#include "win32/desktop.h"
#include "vandu/gui_test.h"

namespace {

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override { vandu::EnsureGuiApplication(); }
};

TEST_F(GuiTest, StringTableTextsComeBackExactly) {
  CString s;
  ASSERT_TRUE(s.LoadString(IDS_HELLO));
  EXPECT_EQ(vandu::GbkToUtf8(s.Std()), "你好，世界");
  EXPECT_EQ(s.GetLength(), 10);  // five GBK characters of two bytes
  char16_t w[16];
  EXPECT_EQ(LoadStringW(nullptr, IDS_OTHER, w, 16), 11);
  EXPECT_EQ(std::u16string(w), u"second\nline");
  // A buffer too small keeps whole characters only.
  char small[4];
  EXPECT_EQ(LoadStringA(nullptr, IDS_HELLO, small, 4), 2);
  EXPECT_EQ(LoadStringA(nullptr, 999, small, 4), 0);
}

TEST_F(GuiTest, TemplatesParseInBothLayouts) {
  vandu::DialogTemplate t;
  ASSERT_TRUE(vandu::LoadDialogTemplate(AfxGetResourceHandle(), IDD_PLAIN, &t));
  EXPECT_FALSE(t.extended);
  EXPECT_EQ(t.cx, 100);
  EXPECT_EQ(t.cy, 50);
  EXPECT_EQ(t.caption, "测试");
  EXPECT_EQ(t.face, "宋体");
  EXPECT_EQ(t.pointSize, 9);
  ASSERT_EQ(t.items.size(), 5u);
  EXPECT_EQ(t.items[1].id, static_cast<DWORD>(IDC_NAME));
  EXPECT_EQ(t.items[1].classOrdinal, 0x81);
  EXPECT_EQ(t.items[3].text, "确定");
  EXPECT_EQ(t.items[3].style & 0xF, static_cast<DWORD>(BS_DEFPUSHBUTTON));

  ASSERT_TRUE(vandu::LoadDialogTemplate(AfxGetResourceHandle(), IDD_NOFONT, &t));
  EXPECT_TRUE(t.extended);
  EXPECT_FALSE(t.style & DS_SETFONT);
  ASSERT_EQ(t.items.size(), 4u);
  EXPECT_EQ(t.items[0].style & ES_PASSWORD, static_cast<DWORD>(ES_PASSWORD));
  EXPECT_EQ(t.items[0].style & WS_VISIBLE, static_cast<DWORD>(WS_VISIBLE));
  EXPECT_EQ(t.items[1].classOrdinal, 0x85);
  // NOT clears a bit of the control's default style, first or later in the expression.
  EXPECT_EQ(t.items[2].style & (WS_VISIBLE | WS_DISABLED | WS_CHILD | WS_TABSTOP),
            static_cast<DWORD>(WS_DISABLED | WS_CHILD | WS_TABSTOP));
  EXPECT_EQ(t.items[3].style & (WS_VISIBLE | WS_CHILD | LVS_TYPEMASK), static_cast<DWORD>(WS_CHILD | LVS_REPORT));
  // NOT takes a bit from the control's defaults; the other terms add.
  EXPECT_FALSE(t.items[1].style & WS_VISIBLE);
  EXPECT_EQ(t.items[1].style & (WS_CHILD | WS_TABSTOP | CBS_SORT),
            static_cast<DWORD>(WS_CHILD | WS_TABSTOP | CBS_SORT));
  EXPECT_TRUE(t.items[0].style & WS_VISIBLE);

  // Truncated data is refused.
  HRSRC r = FindResource(nullptr, MAKEINTRESOURCE(IDD_PLAIN), RT_DIALOG);
  const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, r)));
  EXPECT_FALSE(vandu::ParseDialogTemplate(data, SizeofResource(nullptr, r) - 8, &t));
}

constexpr UINT WM_WORK = WM_USER + 200;
constexpr UINT WM_ASK = WM_USER + 201;

class CWorkDialog : public CDialog {
 public:
  CWorkDialog() : CDialog(IDD_PLAIN) {}
  std::vector<std::pair<int, int>> got;  // (worker, sequence)
  std::vector<std::thread> workers;
  int asked = 0;
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    HWND h = m_hWnd;
    for (int t = 0; t < 3; ++t)
      workers.emplace_back([h, t] {
        for (int i = 0; i < 200; ++i) ::PostMessage(h, WM_WORK, static_cast<WPARAM>(t), i);
        // A send from a worker blocks until the dialog answers it.
        LRESULT r = ::SendMessage(h, WM_ASK, static_cast<WPARAM>(t), 0);
        ::PostMessage(h, WM_WORK, static_cast<WPARAM>(t), r == t + 100 ? 1000 : -1);
      });
    return TRUE;
  }
  LRESULT OnWork(WPARAM w, LPARAM l) {
    got.emplace_back(static_cast<int>(w), static_cast<int>(l));
    int done = 0;
    for (auto& g : got) done += g.second == 1000;
    if (done == 3) EndDialog(IDOK);
    return 0;
  }
  LRESULT OnAsk(WPARAM w, LPARAM) {
    ++asked;
    return static_cast<LRESULT>(w + 100);
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CWorkDialog, CDialog)
  ON_MESSAGE(WM_WORK, OnWork)
  ON_MESSAGE(WM_ASK, OnAsk)
END_MESSAGE_MAP()

TEST_F(GuiTest, NotClearsStylesFromTheStatementsDefaults) {
  vandu::DialogTemplate t;
  ASSERT_TRUE(vandu::LoadDialogTemplate(AfxGetResourceHandle(), IDD_TABBED, &t));
  ASSERT_EQ(t.items.size(), 3u);
  // LTEXT's defaults are child, visible and group; NOT takes visible away.
  EXPECT_EQ(t.items[1].style, static_cast<DWORD>(WS_CHILD | WS_GROUP | SS_NOTIFY));
  EXPECT_EQ(t.items[2].style, static_cast<DWORD>(WS_CHILD | BS_AUTORADIOBUTTON));
}

TEST_F(GuiTest, PostsFromWorkersArriveInOrderInsideTheModalLoop) {
  CWorkDialog dlg;
  EXPECT_EQ(dlg.DoModal(), IDOK);
  for (auto& t : dlg.workers) t.join();
  EXPECT_EQ(dlg.asked, 3);
  ASSERT_EQ(dlg.got.size(), 603u);
  int next[3] = {0, 0, 0};
  for (auto& [t, i] : dlg.got) {
    if (i == 1000) {
      EXPECT_EQ(next[t], 200);
      continue;
    }
    EXPECT_EQ(i, next[t]++);
  }
  EXPECT_FALSE(IsWindow(dlg.m_hWnd));
}

int g_freed = 0;
void FreeText(UINT, WPARAM, LPARAM l) {
  delete reinterpret_cast<std::string*>(l);
  ++g_freed;
}

class CSink : public CWnd {
 public:
  int seen = 0;
  LRESULT OnWork(WPARAM, LPARAM) {
    ++seen;
    return 0;
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CSink, CWnd)
  ON_MESSAGE(WM_WORK, OnWork)
END_MESSAGE_MAP()

TEST_F(GuiTest, MessageOnlyWindowsReceiveAndClosedOnesDrop) {
  g_freed = 0;
  CSink sink;
  ASSERT_TRUE(sink.CreateMessageOnly());
  HWND h = sink.m_hWnd;
  std::thread([h] { ::PostMessage(h, WM_WORK, 0, 0); }).join();
  ASSERT_TRUE(vandu::PumpUntil([&] { return sink.seen == 1; }));
  EXPECT_FALSE(sink.IsWindowVisible());
  // Posted, then the window closes before the queue is served.
  std::thread([h] {
    vandu::PostMessageOwned(h, WM_WORK, 0, reinterpret_cast<LPARAM>(new std::string("payload")), FreeText);
  }).join();
  sink.DestroyWindow();
  EXPECT_EQ(g_freed, 1);
  std::thread([h] {
    vandu::PostMessageOwned(h, WM_WORK, 0, reinterpret_cast<LPARAM>(new std::string("late")), FreeText);
  }).join();
  EXPECT_EQ(g_freed, 2);
  vandu::PumpUntil([] { return false; }, 50);
  EXPECT_EQ(sink.seen, 1);
}

class CFormDialog : public CDialog {
 public:
  explicit CFormDialog(UINT id = IDD_PLAIN) : CDialog(id) {}
  CString name;
  int remember = 0;
  bool endInInit = false;
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    if (endInInit) EndDialog(IDABORT);
    return TRUE;
  }
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Text(dx, IDC_NAME, name);
    DDV_MaxChars(dx, name, 8);
    DDX_Check(dx, IDC_REMEMBER, remember);
  }
};

TEST_F(GuiTest, ModalDialogIsFoundByTemplateAndDrivenByControlIds) {
  CFormDialog dlg;
  dlg.name = "abc";
  CSize client;
  CString shown;
  QTimer::singleShot(0, [&] {
    CDialog* open = CDialog::FindOpen(IDD_PLAIN);
    ASSERT_EQ(open, &dlg);
    CRect rc;
    open->GetClientRect(&rc);
    client = rc.Size();
    open->GetDlgItemText(IDC_NAME, shown);
    vandu::test::SaveArtifact(vandu::test::Grab(open), "mfc_plain_dialog");
    open->SetDlgItemText(IDC_NAME, "\xd5\xc5\xc8\xfd");  // GBK for 张三
    vandu::test::Click(open->GetDlgItem(IDC_REMEMBER), 3, 3);
    open->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(shown, "abc");  // filled by the data exchange of OnInitDialog
  EXPECT_EQ(vandu::GbkToUtf8(dlg.name.Std()), "张三");
  EXPECT_EQ(dlg.remember, 1);
  // Dialog units follow the dialog's font.
  CFont f;
  LOGFONT lf{};
  lf.lfHeight = -MulDiv(9, 96, 72);
  lstrcpynA(lf.lfFaceName, vandu::Utf8ToGbk("宋体").c_str(), 32);
  f.CreateFontIndirect(&lf);
  CSize base = GetFontBaseUnits(&f);
  EXPECT_EQ(client.cx, MulDiv(100, base.cx, 4));
  EXPECT_EQ(client.cy, MulDiv(50, base.cy, 8));
}

TEST_F(GuiTest, ValidationFailureKeepsTheDialogOpenAndEscapeCancels) {
  CFormDialog dlg;
  int boxes = 0;
  vandu::MessageBoxHook() = [&](HWND, const std::string&, const std::string&, UINT) {
    ++boxes;
    return IDOK;
  };
  QTimer::singleShot(0, [&] {
    CDialog* open = CDialog::FindOpen(IDD_PLAIN);
    ASSERT_NE(open, nullptr);
    open->SetDlgItemText(IDC_NAME, "far too long");
    open->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    EXPECT_EQ(CDialog::FindOpen(IDD_PLAIN), open);
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(open->GetDlgItem(IDC_NAME)->Widget(), &esc);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(boxes, 1);
  vandu::MessageBoxHook() = nullptr;
}

TEST_F(GuiTest, EndDialogInsideInitDialogReturnsAtOnce) {
  CFormDialog dlg(IDD_NOFONT);
  dlg.endInInit = true;
  EXPECT_EQ(dlg.DoModal(), IDABORT);
  EXPECT_EQ(CDialog::FindOpen(IDD_NOFONT), nullptr);
}

TEST_F(GuiTest, ControlsAnswerTheirMessages) {
  CFormDialog dlg(IDD_NOFONT);
  ASSERT_TRUE(dlg.Create(IDD_NOFONT, nullptr));
  CComboBox comboCtl;
  ASSERT_TRUE(comboCtl.SubclassDlgItem(IDC_LIST, &dlg));
  CComboBox* combo = &comboCtl;
  combo->AddString("pear");
  combo->AddString("apple");
  combo->AddString("fig");
  EXPECT_EQ(combo->GetCount(), 3);
  CString s;
  combo->GetLBText(0, s);
  EXPECT_EQ(s, "apple");  // sorted
  EXPECT_EQ(combo->SetCurSel(5), CB_ERR);
  combo->SetCurSel(2);
  EXPECT_EQ(combo->GetCurSel(), 2);
  CEdit editCtl;
  ASSERT_TRUE(editCtl.SubclassDlgItem(IDC_NAME, &dlg));
  CEdit* edit = &editCtl;
  edit->SetLimitText(4);
  edit->SetWindowText("ab");
  edit->SetSel(2, 2);
  edit->ReplaceSel("cdef");
  CString t;
  edit->GetWindowText(t);
  EXPECT_EQ(t, "abcd");
  dlg.DestroyWindow();
  EXPECT_FALSE(IsWindow(combo->m_hWnd));
}

std::vector<std::pair<WPARAM, LPARAM>> g_keys;
int g_mice = 0;
HHOOK g_kb, g_ms;
LRESULT CALLBACK KeyHook(int code, WPARAM w, LPARAM l) {
  if (code >= 0) g_keys.emplace_back(w, l);
  return CallNextHookEx(g_kb, code, w, l);
}
LRESULT CALLBACK MouseHook(int code, WPARAM w, LPARAM l) {
  if (code >= 0 && w == WM_LBUTTONDOWN) {
    auto* m = reinterpret_cast<MOUSEHOOKSTRUCT*>(l);
    POINT p;
    GetCursorPos(&p);
    if (m->pt.x == p.x && m->pt.y == p.y) ++g_mice;
  }
  return CallNextHookEx(g_ms, code, w, l);
}

TEST_F(GuiTest, InputEventsFeedKeyboardAndMouseHooks) {
  g_keys.clear();
  g_mice = 0;
  g_kb = SetWindowsHookEx(WH_KEYBOARD, KeyHook, nullptr, 0);
  g_ms = SetWindowsHookEx(WH_MOUSE, MouseHook, nullptr, 0);
  CFormDialog dlg;
  ASSERT_TRUE(dlg.Create(IDD_PLAIN, nullptr));
  CWnd* edit = dlg.GetDlgItem(IDC_NAME);
  QKeyEvent down(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, "a");
  QApplication::sendEvent(edit->Widget(), &down);
  QApplication::sendEvent(edit->Widget(), &up);
  vandu::test::Click(edit, 5, 5);
  UnhookWindowsHookEx(g_kb);
  UnhookWindowsHookEx(g_ms);
  ASSERT_EQ(g_keys.size(), 2u);
  EXPECT_EQ(g_keys[0].first, static_cast<WPARAM>('A'));
  DWORD upFlags = static_cast<DWORD>(g_keys[1].second);
  EXPECT_TRUE(upFlags & 0x80000000u);        // transition: released
  EXPECT_EQ(upFlags & 0xFFFF, 1u);           // repeat count
  EXPECT_EQ((upFlags >> 16) & 0xFF, 0x1Eu);  // scan code of A
  EXPECT_EQ(g_mice, 1);
  CString t;
  edit->GetWindowText(t);
  EXPECT_EQ(t, "a");  // the edit still got its key
  dlg.DestroyWindow();
}

}  // namespace

namespace {

class CMenuOwner : public CWnd {
 public:
  std::vector<int> commands;
  void OnNew() { commands.push_back(57600); }
  void OnExit() { commands.push_back(57665); }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CMenuOwner, CWnd)
  ON_COMMAND(57600, OnNew)
  ON_COMMAND(57665, OnExit)
END_MESSAGE_MAP()

TEST_F(GuiTest, MenusLoadFromResourcesAndPopUpsSendTheirCommand) {
  CMenu menu;
  ASSERT_TRUE(menu.LoadMenu(IDR_MAIN));
  ASSERT_EQ(menu.GetMenuItemCount(), 1);
  CMenu* file = menu.GetSubMenu(0);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->GetMenuItemCount(), 3);
  EXPECT_EQ(file->GetMenuItemID(0), 57600u);
  EXPECT_TRUE(file->GetMenuState(1, MF_BYPOSITION) & MF_SEPARATOR);
  CString text;
  file->GetMenuString(57665, text, MF_BYCOMMAND);
  EXPECT_EQ(vandu::GbkToUtf8(text.Std()), "退出(&X)");
  CMenuOwner owner;
  ASSERT_TRUE(owner.CreateMessageOnly());
  UINT pick = 57600;
  vandu::MenuHook() = [&](HMENU) { return pick; };
  EXPECT_EQ(file->TrackPopupMenu(TPM_RETURNCMD, 0, 0, &owner), 57600);
  EXPECT_TRUE(owner.commands.empty());  // returned, not sent
  file->EnableMenuItem(57600, MF_BYCOMMAND | MF_GRAYED);
  EXPECT_EQ(file->TrackPopupMenu(TPM_RETURNCMD, 0, 0, &owner), 0);  // grey items cannot be chosen
  pick = 57665;
  EXPECT_TRUE(file->TrackPopupMenu(TPM_LEFTALIGN, 0, 0, &owner));
  ASSERT_TRUE(vandu::PumpUntil([&] { return !owner.commands.empty(); }));
  EXPECT_EQ(owner.commands, std::vector<int>{57665});
  vandu::MenuHook() = nullptr;
  owner.DestroyWindow();
}

TEST_F(GuiTest, MessageBoxesTakeTheirTextFromTheStringTable) {
  std::string shown;
  UINT type = 0;
  vandu::MessageBoxHook() = [&](HWND, const std::string& t, const std::string&, UINT ty) {
    shown = t;
    type = ty;
    return IDYES;
  };
  EXPECT_EQ(AfxMessageBox(IDS_HELLO, MB_YESNO | MB_ICONQUESTION), IDYES);
  EXPECT_EQ(shown, "你好，世界");
  EXPECT_EQ(type, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION));
  vandu::MessageBoxHook() = nullptr;
}

// F1 and the help command ask the application for the dialog's help; a
// dialog shown from a worker thread comes up on the interface thread.
class HelpApp : public CWinApp {
 public:
  std::vector<std::pair<DWORD_PTR, UINT>> asked;
  void WinHelp(DWORD_PTR data, UINT command) override { asked.emplace_back(data, command); }
};

TEST_F(GuiTest, HelpRequestsReachTheApplicationAndWorkersGetTheirDialogs) {
  HelpApp app;
  CFormDialog dlg;
  QTimer::singleShot(0, [&] {
    CDialog* open = CDialog::FindOpen(IDD_PLAIN);
    ASSERT_EQ(open, &dlg);
    CWnd* edit = open->GetDlgItem(IDC_NAME);
    edit->SetFocus();
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QApplication::sendEvent(edit->Widget(), &f1);
    open->SendMessage(WM_COMMAND, ID_HELP, 0);
    open->GetDlgItem(IDCANCEL)->SendMessage(BM_CLICK);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  const std::pair<DWORD_PTR, UINT> context{HID_BASE_RESOURCE + IDD_PLAIN, HELP_CONTEXT};
  EXPECT_EQ(app.asked, (std::vector<std::pair<DWORD_PTR, UINT>>{context, context}));

  INT_PTR result = 0;
  bool onInterfaceThread = false;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (CDialog* open = CDialog::FindOpen(IDD_PLAIN)) {
      onInterfaceThread = QThread::currentThread() == qApp->thread();
      open->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    }
  });
  watch.start(20);
  QEventLoop loop;
  std::thread worker([&] {
    CFormDialog fromWorker;
    result = fromWorker.DoModal();
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  EXPECT_EQ(result, IDOK);
  EXPECT_TRUE(onInterfaceThread);
}

// The boxes' buttons carry the system's Chinese texts, and the one clicked is
// the answer.
TEST_F(GuiTest, MessageBoxButtonsReadAsOnAChineseSystem) {
  struct Case {
    UINT type;
    std::set<std::string> texts;
    std::string click;
    int answer;
  } cases[] = {
      {MB_OK, {"确定"}, "确定", IDOK},
      {MB_OKCANCEL, {"确定", "取消"}, "取消", IDCANCEL},
      {MB_YESNO, {"是(&Y)", "否(&N)"}, "否(&N)", IDNO},
      {MB_YESNOCANCEL, {"是(&Y)", "否(&N)", "取消"}, "是(&Y)", IDYES},
      {MB_ABORTRETRYIGNORE, {"中止(&A)", "重试(&R)", "忽略(&I)"}, "忽略(&I)", IDIGNORE},
      {MB_RETRYCANCEL, {"重试(&R)", "取消"}, "重试(&R)", IDRETRY},
  };
  for (const Case& c : cases) {
    std::set<std::string> seen;
    QTimer::singleShot(0, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        QAbstractButton* target = nullptr;
        for (QAbstractButton* b : box->buttons()) {
          seen.insert(b->text().toStdString());
          if (b->text().toStdString() == c.click) target = b;
        }
        if (target) target->click();
      }
    });
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", c.type), c.answer) << c.click;
    EXPECT_EQ(seen, c.texts);
  }
}

}  // namespace

namespace {

CRect RectOf(const CWnd& w) {
  CRect r;
  w.GetWindowRect(&r);
  return r;
}

// A pop-up centers on its owner when the owner is shown, kept on the work
// area; with no owner shown, on the work area.
TEST_F(GuiTest, CenterWindowGoesOnTheOwnerWithinTheWorkArea) {
  RECT work{};
  ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
  CWnd owner, popup;
  ASSERT_TRUE(owner.CreateEx(0, nullptr, "owner", WS_POPUP | WS_VISIBLE, CRect(100, 100, 500, 400), nullptr, 0));
  ASSERT_TRUE(popup.CreateEx(0, nullptr, "popup", WS_POPUP, CRect(0, 0, 200, 100), &owner, 0));
  popup.CenterWindow();
  EXPECT_EQ(RectOf(popup).TopLeft(), CPoint(200, 200));

  owner.MoveWindow(work.right - 100, work.bottom - 50, 400, 300);  // mostly off the work area
  popup.CenterWindow();
  EXPECT_EQ(RectOf(popup).TopLeft(), CPoint(work.right - 200, work.bottom - 100));

  owner.ShowWindow(SW_HIDE);
  popup.CenterWindow();
  EXPECT_EQ(RectOf(popup).TopLeft(), CPoint((work.left + work.right) / 2 - 100, (work.top + work.bottom) / 2 - 50));
  popup.DestroyWindow();
  owner.DestroyWindow();
}

TEST_F(GuiTest, SetIconGivesTheWindowItsIcon) {
  CWnd w;
  ASSERT_TRUE(w.CreateEx(0, nullptr, "iconic", WS_POPUP | WS_VISIBLE, CRect(0, 0, 100, 100), nullptr, 0));
  QImage red(32, 32, QImage::Format_ARGB32);
  red.fill(Qt::red);
  QImage blue(16, 16, QImage::Format_ARGB32);
  blue.fill(Qt::blue);
  HICON big = vandu::IconFromImage(red), small = vandu::IconFromImage(blue);
  EXPECT_EQ(w.SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big)), 0);
  EXPECT_EQ(w.SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small)), 0);
  EXPECT_EQ(w.SendMessage(WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(big));
  EXPECT_EQ(w.SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(big)), reinterpret_cast<LRESULT>(small));
  QIcon shown = w.Widget()->windowIcon();
  ASSERT_FALSE(shown.isNull());
  EXPECT_EQ(shown.pixmap(32, 32).toImage().pixelColor(16, 16), QColor(Qt::red));
  w.DestroyWindow();
  DestroyIcon(big);
  DestroyIcon(small);
}

}  // namespace

TEST_F(GuiTest, AWindowRegionIsTheWholeShapeOfATopLevelWindow) {
  CWnd w;
  ASSERT_TRUE(w.CreateEx(0, nullptr, "shaped", WS_POPUP | WS_CAPTION | WS_VISIBLE, CRect(0, 0, 200, 100), nullptr, 0));
  EXPECT_FALSE(w.Widget()->windowFlags().testFlag(Qt::FramelessWindowHint));  // the caption is the manager's frame
  ASSERT_TRUE(w.SetWindowRgn(CreateRectRgn(10, 0, 190, 100), TRUE));
  EXPECT_TRUE(w.Widget()->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(w.Widget()->isVisible());
  w.SetWindowRgn(nullptr, TRUE);
  EXPECT_FALSE(w.Widget()->windowFlags().testFlag(Qt::FramelessWindowHint));
  w.DestroyWindow();
}
