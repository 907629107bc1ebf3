// Tab controls, property sheets and wizards: what the parent and the pages
// hear, in which order, and what they can refuse.
#include <gtest/gtest.h>

#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "afxdlgs.h"
#include "afxwin.h"
#include "test_ids.h"
#include "vandu/gui_test.h"

namespace {

std::vector<std::string> events;

class Tabbed : public CDialog {
 public:
  Tabbed() : CDialog(IDD_TABBED) {}
  BOOL refuse = FALSE;
  CTabCtrl tabs;
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    tabs.SubclassDlgItem(IDC_TABS, this);
    return TRUE;
  }
  void OnChanging(NMHDR*, LRESULT* r) {
    events.push_back("changing " + std::to_string(tabs.GetCurSel()));
    *r = refuse;
  }
  void OnChanged(NMHDR*, LRESULT* r) {
    events.push_back("changed " + std::to_string(tabs.GetCurSel()));
    *r = 0;
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(Tabbed, CDialog)
  ON_NOTIFY(TCN_SELCHANGING, IDC_TABS, OnChanging)
  ON_NOTIFY(TCN_SELCHANGE, IDC_TABS, OnChanged)
END_MESSAGE_MAP()

// A page that records what its sheet asks and answers as the test says.
class Page : public CPropertyPage {
 public:
  Page(UINT id, std::string name) : CPropertyPage(id), name_(std::move(name)) {}
  BOOL keep = FALSE, invalid = FALSE, skip = FALSE;
  LRESULT next = 0;
  CString text;
  BOOL OnSetActive() override {
    events.push_back(name_ + " active");
    if (skip) return FALSE;
    if (GetSheet()->IsWizard()) {
      const bool last = GetSheet()->GetPage(GetSheet()->GetPageCount() - 1) == this;
      GetSheet()->SetWizardButtons(PSWIZB_BACK | (last ? PSWIZB_FINISH : PSWIZB_NEXT));
    }
    return TRUE;
  }
  BOOL OnKillActive() override {
    events.push_back(name_ + " kill");
    return !keep && CPropertyPage::OnKillActive();
  }
  BOOL OnApply() override {
    events.push_back(name_ + " apply");
    return !invalid;
  }
  void OnReset() override { events.push_back(name_ + " reset"); }
  LRESULT OnWizardNext() override {
    events.push_back(name_ + " next");
    return next;
  }
  BOOL OnWizardFinish() override {
    events.push_back(name_ + " finish");
    return TRUE;
  }
  void DoDataExchange(CDataExchange* dx) override {
    if (GetDlgItem(IDC_PAGE_EDIT)) DDX_Text(dx, IDC_PAGE_EDIT, text);
  }

 private:
  std::string name_;
};

std::string G(const char* utf8) { return vandu::Utf8ToGbk(utf8); }

void Click(CWnd* parent, int id) {
  CWnd* b = parent->GetDlgItem(id);
  ASSERT_NE(b, nullptr) << id;
  b->SendMessage(BM_CLICK);
}

// Clicks a tab with the mouse.
void ClickTab(CTabCtrl& tabs, int n) {
  CRect r;
  ASSERT_TRUE(tabs.GetItemRect(n, &r));
  vandu::test::Click(&tabs, r.CenterPoint().x, r.CenterPoint().y);
}

class SheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    events.clear();
  }
  // Runs `steps` inside the modal loop of `sheet`.
  INT_PTR Run(CPropertySheet& sheet, std::function<void()> steps) {
    QTimer::singleShot(0, [steps] { steps(); });
    return sheet.DoModal();
  }
};

TEST_F(SheetTest, TabClicksNotifyTheParentWhoMayRefuse) {
  Tabbed dlg;
  ASSERT_TRUE(dlg.Create(IDD_TABBED));
  CTabCtrl& tabs = dlg.tabs;
  EXPECT_EQ(tabs.GetCurSel(), -1);
  tabs.InsertItem(0, G("常规").c_str());
  tabs.InsertItem(1, G("高级").c_str());
  tabs.InsertItem(1, G("中间").c_str());  // inserted between, before the second
  ASSERT_EQ(tabs.GetItemCount(), 3);
  EXPECT_EQ(tabs.GetCurSel(), 0);
  char text[16] = {};
  TCITEM item{TCIF_TEXT, 0, 0, text, sizeof text, 0, 0};
  ASSERT_TRUE(tabs.GetItem(2, &item));
  EXPECT_EQ(vandu::GbkToUtf8(text), "高级");

  // Tabs lie side by side in the row; hit tests agree with the rectangles.
  CRect a, b;
  ASSERT_TRUE(tabs.GetItemRect(0, &a));
  ASSERT_TRUE(tabs.GetItemRect(1, &b));
  EXPECT_EQ(a.right, b.left);
  EXPECT_EQ(a.top, b.top);
  TCHITTESTINFO hit{{b.left + 2, b.top + 2}, 0};
  EXPECT_EQ(tabs.HitTest(&hit), 1);
  hit.pt = {a.left, a.bottom + 40};
  EXPECT_EQ(tabs.HitTest(&hit), -1);
  // The body lies below the row, and AdjustRect goes both ways.
  CRect body(0, 0, 200, 150);
  tabs.AdjustRect(FALSE, &body);
  EXPECT_GE(body.top, a.bottom);
  tabs.AdjustRect(TRUE, &body);
  EXPECT_EQ(body, CRect(0, 0, 200, 150));

  ClickTab(tabs, 2);
  EXPECT_EQ(events, (std::vector<std::string>{"changing 0", "changed 2"}));
  events.clear();
  ClickTab(tabs, 2);  // the tab already shown: nothing
  EXPECT_TRUE(events.empty());
  dlg.refuse = TRUE;
  ClickTab(tabs, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"changing 2"}));
  EXPECT_EQ(tabs.GetCurSel(), 2);
  // Selecting by call does not notify; out-of-range selections fail.
  events.clear();
  EXPECT_EQ(tabs.SetCurSel(1), 2);
  EXPECT_EQ(tabs.SetCurSel(7), -1);
  EXPECT_EQ(tabs.GetCurSel(), 1);
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(tabs.DeleteItem(1));
  EXPECT_EQ(tabs.GetItemCount(), 2);
  EXPECT_EQ(tabs.GetCurSel(), 1);
  vandu::test::SaveArtifact(vandu::test::Grab(&dlg), "mfc_tab_control");
  dlg.DestroyWindow();
}

TEST_F(SheetTest, OkAppliesOpenedPagesAndApplyFollowsModifiedPages) {
  Page one(IDD_PAGE_ONE, "one"), two(IDD_PAGE_TWO, "two");
  one.text = G("初始").c_str();
  CPropertySheet sheet(G("属性").c_str(), nullptr);
  sheet.AddPage(&one);
  sheet.AddPage(&two);
  INT_PTR r = Run(sheet, [&] {
    CTabCtrl* tabs = sheet.GetTabControl();
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->GetItemCount(), 2);
    // Tabs carry the pages' captions; the sheet is sized for the larger page.
    char text[16] = {};
    TCITEM item{TCIF_TEXT, 0, 0, text, sizeof text, 0, 0};
    tabs->GetItem(1, &item);
    EXPECT_EQ(vandu::GbkToUtf8(text), "高级");
    CRect page, tab;
    ASSERT_TRUE(one.m_hWnd);
    EXPECT_EQ(two.m_hWnd, nullptr);  // opened when first shown
    one.GetWindowRect(&page);
    tabs->GetWindowRect(&tab);
    EXPECT_TRUE(tab.PtInRect(page.TopLeft()));
    CString shown;
    one.GetDlgItemText(IDC_PAGE_EDIT, shown);
    EXPECT_EQ(vandu::GbkToUtf8(static_cast<LPCSTR>(shown)), "初始");
    one.SetDlgItemText(IDC_PAGE_EDIT, G("改了").c_str());

    CWnd* apply = sheet.GetDlgItem(ID_APPLY_NOW);
    ASSERT_NE(apply, nullptr);
    EXPECT_FALSE(apply->IsWindowEnabled());
    one.SetModified();
    EXPECT_TRUE(apply->IsWindowEnabled());
    Click(&sheet, ID_APPLY_NOW);  // applies, the sheet stays
    EXPECT_FALSE(apply->IsWindowEnabled());
    EXPECT_EQ(vandu::GbkToUtf8(static_cast<LPCSTR>(one.text)), "改了");

    ClickTab(*tabs, 1);
    EXPECT_TRUE(two.m_hWnd && two.IsWindowVisible());
    EXPECT_FALSE(one.IsWindowVisible());
    vandu::test::SaveArtifact(vandu::test::Grab(&sheet), "mfc_property_sheet");
    Click(&sheet, IDOK);
  });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(events, (std::vector<std::string>{"one active", "one kill", "one apply", "one kill", "two active",
                                              "two kill", "one apply", "two apply"}));
}

TEST_F(SheetTest, RefusalsKeepThePageOrTheSheet) {
  Page one(IDD_PAGE_ONE, "one"), two(IDD_PAGE_TWO, "two");
  CPropertySheet sheet(G("属性").c_str());
  sheet.AddPage(&one);
  sheet.AddPage(&two);
  INT_PTR r = Run(sheet, [&] {
    CTabCtrl* tabs = sheet.GetTabControl();
    one.keep = TRUE;  // the page does not let go
    ClickTab(*tabs, 1);
    EXPECT_EQ(tabs->GetCurSel(), 0);
    EXPECT_EQ(two.m_hWnd, nullptr);
    one.keep = FALSE;
    ClickTab(*tabs, 1);
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    // A page whose changes are invalid comes to the front; the sheet stays.
    one.invalid = TRUE;
    Click(&sheet, IDOK);
    EXPECT_TRUE(sheet.m_hWnd && sheet.IsWindowVisible());
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    events.clear();
    Click(&sheet, IDCANCEL);
  });
  EXPECT_EQ(r, IDCANCEL);
  EXPECT_EQ(events, (std::vector<std::string>{"one reset", "two reset"}));
}

TEST_F(SheetTest, WizardStepsWithBackNextAndFinish) {
  Page one(IDD_PAGE_ONE, "one"), two(IDD_PAGE_TWO, "two"), three(IDD_PAGE_THREE, "three");
  CPropertySheet wizard(G("向导").c_str());
  wizard.AddPage(&one);
  wizard.AddPage(&two);
  wizard.AddPage(&three);
  wizard.SetWizardMode();
  INT_PTR r = Run(wizard, [&] {
    EXPECT_EQ(wizard.GetTabControl(), nullptr);
    CWnd* next = wizard.GetDlgItem(ID_WIZNEXT);
    CWnd* finish = wizard.GetDlgItem(ID_WIZFINISH);
    ASSERT_TRUE(next && finish);
    EXPECT_TRUE(next->IsWindowVisible());
    EXPECT_FALSE(finish->IsWindowVisible());
    // Next, on a page that sends the wizard straight to the last page.
    one.next = IDD_PAGE_THREE;
    Click(&wizard, ID_WIZNEXT);
    EXPECT_EQ(wizard.GetActivePage(), &three);
    EXPECT_FALSE(next->IsWindowVisible());
    EXPECT_TRUE(finish->IsWindowVisible() && finish->IsWindowEnabled());
    vandu::test::SaveArtifact(vandu::test::Grab(&wizard), "mfc_wizard_last_page");
    // Back goes to the page before; Next from there passes a page that
    // declines its turn.
    Click(&wizard, ID_WIZBACK);
    EXPECT_EQ(wizard.GetActivePage(), &two);
    Click(&wizard, ID_WIZBACK);
    EXPECT_EQ(wizard.GetActivePage(), &one);
    one.next = 0;
    two.skip = TRUE;
    Click(&wizard, ID_WIZNEXT);
    EXPECT_EQ(wizard.GetActivePage(), &three);
    events.clear();
    Click(&wizard, ID_WIZFINISH);
  });
  EXPECT_EQ(r, ID_WIZFINISH);
  EXPECT_EQ(events, (std::vector<std::string>{"three finish"}));
}

}  // namespace
