// The list view's icon view: images from an image list laid out in cells,
// scrolling by rows of cells, the notifications of selection and clicks, and
// label editing; the report view's check boxes and small images.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <vector>

#include "afxwin.h"
#include "vandu/gui_test.h"

namespace {

using vandu::test::Click;
using vandu::test::Mouse;

// A copy of what one notification said. The structures behind lParam belong to the sender and need
// not outlive the message, so the values are taken out while it is handled. `textGiven` tells a
// null text pointer, as a cancelled label edit sends, from an empty text.
struct Heard {
  UINT code;
  int item;
  std::string text;
  bool textGiven;
  UINT oldState = 0, newState = 0;
  UINT key = 0;
};

// Stands in for the dialog that owns a list: it records the notifications in the order they come,
// answers label edits as the test has set it up, and notes the key presses that reach it.
class Parent : public CWnd {
 public:
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_NOTIFY) {
      auto* hdr = reinterpret_cast<NMHDR*>(lParam);
      // The item stays -1 for codes that none of the branches below reads an item from, such as
      // LVN_KEYDOWN.
      Heard h{hdr->code, -1, {}, false};
      if (hdr->code == LVN_ITEMCHANGED) {
        auto* nm = reinterpret_cast<NMLISTVIEW*>(lParam);
        h.item = nm->iItem;
        h.oldState = nm->uOldState;
        h.newState = nm->uNewState;
      }
      if (hdr->code == LVN_KEYDOWN) h.key = reinterpret_cast<NMLVKEYDOWN*>(lParam)->wVKey;
      if (hdr->code == NM_CLICK || hdr->code == NM_DBLCLK || hdr->code == NM_RCLICK)
        h.item = reinterpret_cast<NMITEMACTIVATE*>(lParam)->iItem;
      // The return value matters for these two and has opposite senses: TRUE to the begin forbids
      // the edit, TRUE to the end accepts the new text. They are recorded here because both return
      // before the common push_back.
      if (hdr->code == LVN_BEGINLABELEDIT || hdr->code == LVN_ENDLABELEDIT) {
        auto* info = reinterpret_cast<NMLVDISPINFO*>(lParam);
        h.item = info->item.iItem;
        h.textGiven = info->item.pszText != nullptr;
        if (info->item.pszText) h.text = info->item.pszText;
        heard.push_back(h);
        if (hdr->code == LVN_BEGINLABELEDIT) return refuseEdit;
        return acceptEdit;
      }
      heard.push_back(h);
      return 0;
    }
    // Key presses are noted and still go on to the base class.
    if (msg == WM_KEYDOWN) keys.push_back(static_cast<UINT>(wParam));
    return CWnd::WindowProc(msg, wParam, lParam);
  }
  std::vector<UINT> keys;  // keys that reached the parent itself
  // Picks out the notifications with one code, in order. It returns copies, so a result stays
  // valid when `heard` is cleared or grows.
  std::vector<Heard> Of(UINT code) const {
    std::vector<Heard> out;
    for (const Heard& h : heard)
      if (h.code == code) out.push_back(h);
    return out;
  }
  std::vector<Heard> heard;
  BOOL refuseEdit = FALSE, acceptEdit = TRUE;
};

// An icon view with three items and two images, made anew for each test. Single selection and
// label editing are on.
class ListView : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    ASSERT_TRUE(parent.CreateEx(0, nullptr, "p", WS_POPUP | WS_VISIBLE, CRect(0, 0, 600, 300), nullptr, 0));
    ASSERT_TRUE(list.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_ICON | LVS_SINGLESEL | LVS_EDITLABELS,
                              CRect(0, 0, 571, 143), &parent, 1001));
    ASSERT_TRUE(images.Create(100, 100, ILC_COLOR32 | ILC_MASK, 2, 1));
    // Two images of 100 x 100 side by side in one bitmap, which the image list cuts apart by its
    // own width. Each has a coloured square from 20 to 79 on black, so its centre (50, 50) is well
    // inside the colour.
    QImage strip(200, 100, QImage::Format_RGB32);
    strip.fill(Qt::black);
    for (int y = 20; y < 80; ++y)
      for (int x = 20; x < 80; ++x) {
        strip.setPixel(x, y, qRgb(200, 0, 0));
        strip.setPixel(100 + x, y, qRgb(0, 200, 0));
      }
    CBitmap bmp;
    bmp.Attach(vandu::BitmapFromImage(strip));
    // Black is the mask colour, so the margin around each square is transparent. The result is the
    // index of the first image added, 0 in an empty list.
    ASSERT_EQ(images.Add(&bmp, RGB(0, 0, 0)), 0);
    EXPECT_EQ(list.SetImageList(&images, LVSIL_NORMAL), nullptr);
    // Item 1 gets the green image and its neighbours the red one, so a mix-up of item and image
    // shows in the pixels.
    for (int i = 0; i < 3; ++i) list.InsertItem(i, ("box" + std::to_string(i)).c_str(), i == 1 ? 1 : 0);
    // Forgets what the set-up itself caused, so that the tests can count notifications exactly.
    parent.heard.clear();
  }
  void TearDown() override {
    list.DestroyWindow();
    parent.DestroyWindow();
  }
  // `code` chooses the part of the item, such as LVIR_ICON or LVIR_LABEL. The point is in the
  // list's client coordinates, as Click and HitTest take it.
  CPoint CentreOf(int item, UINT code) {
    CRect r;
    EXPECT_TRUE(list.GetItemRect(item, &r, code));
    return r.CenterPoint();
  }
  // Sends the press straight to the window's widget, without a release; it also serves for the
  // label's edit control.
  void Key(CWnd* w, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w->Widget(), &press);
  }
  Parent parent;
  CListCtrl list;
  CImageList images;
};

TEST_F(ListView, IconsAreDrawnInCellsFromTheImageList) {
  EXPECT_EQ(list.GetImageList(LVSIL_NORMAL), &images);
  CRect a, b, icon, label;
  list.GetItemRect(0, &a, LVIR_BOUNDS);
  list.GetItemRect(1, &b, LVIR_BOUNDS);
  EXPECT_EQ(b.left, a.right) << "side by side";
  EXPECT_EQ(b.top, a.top);
  list.GetItemRect(1, &icon, LVIR_ICON);
  list.GetItemRect(1, &label, LVIR_LABEL);
  EXPECT_EQ(icon.Width(), 100);
  EXPECT_EQ(icon.Height(), 100);
  EXPECT_GE(label.top, icon.bottom);
  LVITEM it{};
  it.mask = LVIF_IMAGE;
  it.iItem = 1;
  ASSERT_TRUE(list.GetItem(&it));
  EXPECT_EQ(it.iImage, 1);
  QImage shot = vandu::test::Grab(&list);
  vandu::test::SaveArtifact(shot, "mfc_listview_icons");
  CPoint c0 = CentreOf(0, LVIR_ICON), c1 = CentreOf(1, LVIR_ICON);
  // Pixels compare as 0xRRGGBB, so qRgb(200, 0, 0) reads 0xC80000.
  EXPECT_EQ(vandu::test::Pixel(shot, c0.x, c0.y), 0xC80000u) << "image 0 of item 0";
  EXPECT_EQ(vandu::test::Pixel(shot, c1.x, c1.y), 0x00C800u) << "image 1 of item 1";
  // `it` still names item 1 and just the image field, so SetItem changes the picture and leaves
  // the rest.
  it.iImage = 0;
  ASSERT_TRUE(list.SetItem(&it));
  shot = vandu::test::Grab(&list);
  EXPECT_EQ(vandu::test::Pixel(shot, c1.x, c1.y), 0xC80000u);
  EXPECT_EQ(list.HitTest(c1), 1);
  // Close to the lower right corner of the 571 x 143 list, to the right of the three cells.
  EXPECT_EQ(list.HitTest(CPoint(560, 140)), -1);
}

// More cells than show: End brings the last into sight, the wheel moves a
// row of cells at a time, a scroll bar shows and follows, and clicks hit
// the cells where they are drawn.
TEST_F(ListView, IconsScrollByRowsOfCells) {
  // Looked up again at each call, as the list may have no scroll bar until one is needed.
  auto barOf = [&] { return list.Widget()->findChild<QScrollBar*>(); };
  EXPECT_TRUE(!barOf() || !barOf()->isVisible()) << "three cells fit: no scroll bar";
  for (int i = 3; i < 10; ++i) list.InsertItem(i, ("box" + std::to_string(i)).c_str(), 0);
  CRect client, r;
  list.GetClientRect(&client);
  vandu::test::Grab(&list);  // painted once: the scroll bar is laid out
  QScrollBar* bar = barOf();
  ASSERT_TRUE(bar && bar->isVisible()) << "ten cells in one row of sight: a scroll bar";
  ASSERT_TRUE(list.GetItemRect(9, &r, LVIR_BOUNDS));
  EXPECT_GE(r.top, client.bottom) << "the last cell is out of sight at first";
  // The cells must be laid out in the width that the bar leaves, not in the full client width.
  EXPECT_LE(r.right, client.right - bar->width()) << "no cell under the scroll bar";
  list.SetFocus();
  Key(&list, Qt::Key_End);
  EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), 9);
  ASSERT_TRUE(list.GetItemRect(9, &r, LVIR_BOUNDS));
  EXPECT_GE(r.top, 0);
  // Up to half a cell may stay below the edge, so the test does not depend on the exact scroll
  // position End chooses.
  EXPECT_LE(r.bottom, client.bottom + r.Height() / 2) << "End brings the last cell into sight";
  vandu::test::Grab(&list);
  // Read after a new grab, for the painting brings the bar up to date.
  EXPECT_EQ(bar->value(), bar->maximum()) << "the scroll bar follows";
  EXPECT_EQ(list.HitTest(r.CenterPoint()), 9);
  vandu::test::SaveArtifact(vandu::test::Grab(&list), "mfc_listview_icons_scrolled");
  ::SendMessageA(list.m_hWnd, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
  CRect up;
  ASSERT_TRUE(list.GetItemRect(9, &up, LVIR_BOUNDS));
  // `r` still holds the place after End. A delta of 120 is one notch; scrolling up moves the cells
  // down, here by exactly one cell height.
  EXPECT_EQ(up.top, r.top + r.Height()) << "a notch up moves one row of cells";
  // The other direction: so far the bar followed the list, now the list has to follow the bar.
  bar->setValue(0);
  ASSERT_TRUE(list.GetItemRect(0, &r, LVIR_BOUNDS));
  EXPECT_EQ(r.top, 0) << "the scroll bar moves the cells";
  while (list.GetItemCount() > 3) list.DeleteItem(list.GetItemCount() - 1);
  // Painted again so that the bar is laid out for the three items left; its visibility is read
  // after that.
  vandu::test::Grab(&list);
  EXPECT_FALSE(bar->isVisible()) << "all cells in sight again";
}

TEST_F(ListView, ClicksSelectAndTellTheParent) {
  CPoint p = CentreOf(2, LVIR_ICON);
  Click(&list, p.x, p.y);
  EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), 2);
  EXPECT_EQ(list.GetSelectedCount(), 1);
  // Nothing was selected before, so there is one change and no second one for an item that lost
  // the selection.
  ASSERT_EQ(parent.Of(LVN_ITEMCHANGED).size(), 1u);
  EXPECT_EQ(parent.Of(LVN_ITEMCHANGED)[0].item, 2);
  ASSERT_EQ(parent.Of(NM_CLICK).size(), 1u);
  EXPECT_EQ(parent.Of(NM_CLICK)[0].item, 2);

  parent.heard.clear();
  Mouse(&list, QEvent::MouseButtonDblClick, p.x, p.y);
  ASSERT_EQ(parent.Of(NM_DBLCLK).size(), 1u);
  EXPECT_EQ(parent.Of(NM_DBLCLK)[0].item, 2);

  parent.heard.clear();
  CPoint q = CentreOf(0, LVIR_ICON);
  // The press of the right button alone selects the item and is reported.
  Mouse(&list, QEvent::MouseButtonPress, q.x, q.y, Qt::RightButton);
  EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), 0);
  ASSERT_EQ(parent.Of(NM_RCLICK).size(), 1u);
  EXPECT_EQ(parent.Of(NM_RCLICK)[0].item, 0);
  EXPECT_EQ(parent.Of(LVN_ITEMCHANGED).size(), 2u) << "item 2 left, item 0 came";

  parent.heard.clear();
  // A click beside the items is still reported, with item -1, so a parent must check the index
  // before using it.
  Click(&list, 560, 140);
  EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), -1) << "a click on nothing clears the selection";
  ASSERT_EQ(parent.Of(NM_CLICK).size(), 1u);
  EXPECT_EQ(parent.Of(NM_CLICK)[0].item, -1);

  // The items behind a deleted one move up, so "box1" now answers at index 0.
  list.DeleteItem(0);
  EXPECT_EQ(list.GetItemCount(), 2);
  EXPECT_EQ(std::string(list.GetItemText(0, 0)), "box1");
  list.DeleteAllItems();
  EXPECT_EQ(list.GetItemCount(), 0);
}

TEST_F(ListView, LabelEditsEndWithEnterOrEscape) {
  CEdit* edit = list.EditLabel(1);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(list.GetEditControl(), edit);
  ASSERT_EQ(parent.Of(LVN_BEGINLABELEDIT).size(), 1u);
  edit->SetWindowText("renamed");
  // Enter offers the text to the parent and, as `acceptEdit` is TRUE, stores it. The edit control
  // is gone by the time the key press returns.
  Key(edit, Qt::Key_Return);
  EXPECT_EQ(list.GetEditControl(), nullptr);
  ASSERT_EQ(parent.Of(LVN_ENDLABELEDIT).size(), 1u);
  EXPECT_TRUE(parent.Of(LVN_ENDLABELEDIT)[0].textGiven);
  EXPECT_EQ(parent.Of(LVN_ENDLABELEDIT)[0].text, "renamed");
  EXPECT_EQ(std::string(list.GetItemText(1, 0)), "renamed") << "accepted";

  parent.heard.clear();
  edit = list.EditLabel(1);
  ASSERT_NE(edit, nullptr);
  edit->SetWindowText("dropped");
  // Escape also sends the end notification, but with a null text, which is how the parent tells a
  // cancelled edit from an emptied label.
  Key(edit, Qt::Key_Escape);
  ASSERT_EQ(parent.Of(LVN_ENDLABELEDIT).size(), 1u);
  EXPECT_FALSE(parent.Of(LVN_ENDLABELEDIT)[0].textGiven);
  EXPECT_EQ(std::string(list.GetItemText(1, 0)), "renamed");

  parent.heard.clear();
  parent.acceptEdit = FALSE;
  edit = list.EditLabel(0);
  edit->SetWindowText("refused");
  // False means the edit is not cancelled: the text is offered as with Enter, and the parent's
  // FALSE alone keeps the old label.
  list.EndLabelEdit(false);
  EXPECT_EQ(parent.Of(LVN_ENDLABELEDIT)[0].text, "refused");
  EXPECT_EQ(std::string(list.GetItemText(0, 0)), "box0") << "the parent refused the text";

  parent.refuseEdit = TRUE;
  // EditLabel returns null after a refusal, so callers have to test the result before they use it.
  EXPECT_EQ(list.EditLabel(0), nullptr) << "the parent refused the edit";

  // A click on the label of the selected item starts an edit.
  parent.refuseEdit = FALSE;
  // The test above ended without item 2 selected, so the first click has a selection to make and
  // the second finds it made.
  CPoint label = CentreOf(2, LVIR_LABEL);
  Click(&list, label.x, label.y);
  EXPECT_EQ(list.GetEditControl(), nullptr) << "the first click only selects";
  Click(&list, label.x, label.y);
  ASSERT_NE(list.GetEditControl(), nullptr);
  // True cancels the edit, so none is left open when the windows are destroyed.
  list.EndLabelEdit(true);
}

// A report view with check boxes and small images, as a list of backup
// points uses it.
class CheckList : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    ASSERT_TRUE(parent.CreateEx(0, nullptr, "p", WS_POPUP | WS_VISIBLE, CRect(0, 0, 400, 200), nullptr, 0));
    ASSERT_TRUE(list.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SHOWSELALWAYS,
                              CRect(0, 0, 380, 180), &parent, 1075));
    ASSERT_TRUE(small.Create(16, 16, ILC_COLOR32 | ILC_MASK, 1, 1));
    QImage green(16, 16, QImage::Format_RGB32);
    green.fill(qRgb(0, 200, 0));
    CBitmap bmp;
    bmp.Attach(vandu::BitmapFromImage(green));
    // The mask colour does not occur in the green square, so the whole image is opaque.
    ASSERT_EQ(small.Add(&bmp, RGB(255, 0, 255)), 0);
    list.SetImageList(&small, LVSIL_SMALL);
    list.InsertColumn(0, "No.", LVCFMT_LEFT, 80);
    list.InsertColumn(1, "Time", LVCFMT_LEFT, 130);
    list.InsertItem(0, "1", 0);  // before the style: gets its box when it comes
    // The style comes after row 0 and before rows 1 and 2, so both orders are covered: a row that
    // gains its box later and rows inserted with one.
    list.SetExtendedStyle(LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    for (int i = 1; i < 3; ++i) list.InsertItem(i, std::to_string(i + 1).c_str(), 0);
    for (int i = 0; i < 3; ++i) list.SetItemText(i, 1, ("2026-12-0" + std::to_string(i + 1)).c_str());
    parent.heard.clear();
  }
  void TearDown() override {
    list.DestroyWindow();
    parent.DestroyWindow();
  }
  // Centre of the row's check box in client coordinates. GetCheckRect answers whether the row has
  // a box, which is checked here.
  CPoint BoxOf(int item) {
    CRect r;
    EXPECT_TRUE(list.GetCheckRect(item, &r));
    return r.CenterPoint();
  }
  Parent parent;
  CListCtrl list;
  CImageList small;
};

TEST_F(CheckList, ClicksOnTheBoxToggleItAndTellTheParent) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(list.GetCheck(i));
    // The macro asks by message and GetCheck by method; both have to tell the same state.
    EXPECT_EQ(ListView_GetCheckState(list.m_hWnd, i), 0) << i;
  }
  CPoint box = BoxOf(1);
  Click(&list, box.x, box.y);
  EXPECT_TRUE(list.GetCheck(1));
  EXPECT_EQ(ListView_GetCheckState(list.m_hWnd, 1), 1);
  EXPECT_EQ(list.GetSelectedCount(), 0) << "a click on the box leaves the selection";
  ASSERT_EQ(parent.Of(LVN_ITEMCHANGED).size(), 1u);
  const Heard changed = parent.Of(LVN_ITEMCHANGED)[0];
  EXPECT_EQ(changed.item, 1);
  // The check is kept as a state image index in bits 12 to 15 of the state: 1 is the empty box
  // (0x1000) and 2 the ticked one (0x2000).
  EXPECT_EQ(changed.oldState & LVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
  EXPECT_EQ(changed.newState & LVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(2));
  ASSERT_EQ(parent.Of(NM_CLICK).size(), 1u);

  // Drawn: the tick inside the box, the small image beside it.
  QImage shot = vandu::test::Grab(&list);
  vandu::test::SaveArtifact(shot, "mfc_listview_checkboxes");
  CRect ticked, clear, row;
  list.GetCheckRect(1, &ticked);
  list.GetCheckRect(0, &clear);
  // Counts pure black pixels, leaving out one pixel on each side so that the frame of the box does
  // not count. What remains in a box is its tick.
  auto inkIn = [&](const CRect& r) {
    int n = 0;
    for (int y = r.top + 1; y < r.bottom - 1; ++y)
      for (int x = r.left + 1; x < r.right - 1; ++x) n += vandu::test::Pixel(shot, x, y) == 0 ? 1 : 0;
    return n;
  };
  // The tick needs just more than 5 black pixels, which leaves its shape open, while the empty box
  // must have exactly none.
  EXPECT_GT(inkIn(ticked), 5);
  EXPECT_EQ(inkIn(clear), 0);
  list.GetItemRect(0, &row, LVIR_BOUNDS);
  // 12 pixels to the right of the box lies within the 16-pixel image beside it, whose green reads
  // 0x00C800.
  EXPECT_EQ(vandu::test::Pixel(shot, clear.right + 12, row.CenterPoint().y), 0x00C800u) << "the small image";

  // A click on the text selects and does not toggle; a second click on the box clears it.
  parent.heard.clear();
  list.GetItemRect(2, &row, LVIR_BOUNDS);
  // x = 150 is in the second column, which runs from 80 to 210. The row is selected from there
  // because full row selection is on.
  Click(&list, 150, row.CenterPoint().y);
  EXPECT_FALSE(list.GetCheck(2));
  EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), 2);
  // `box` is still right: neither the check nor the selection moved the rows.
  Click(&list, box.x, box.y);
  EXPECT_FALSE(list.GetCheck(1));

  // Through the messages, one row or all (-1).
  ListView_SetCheckState(list.m_hWnd, 0, TRUE);
  EXPECT_TRUE(list.GetCheck(0));
  ListView_SetCheckState(list.m_hWnd, -1, TRUE);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(list.GetCheck(i)) << i;
  // Without the style the rows have no box.
  list.SetExtendedStyle(LVS_EX_FULLROWSELECT);
  // The macro gives the state image index less one, so a row without an image, index 0, answers -1
  // and not 0 for unticked.
  EXPECT_EQ(ListView_GetCheckState(list.m_hWnd, 0), -1);
  EXPECT_FALSE(list.SetCheck(0, TRUE));
}

TEST_F(CheckList, ColumnsSizeToTheirHeadingOrCells) {
  list.SetItemText(2, 1, "a much longer cell text than the heading");
  list.SetColumnWidth(1, LVSCW_AUTOSIZE);
  const int cells = list.GetColumnWidth(1);
  // 130 is the width the column was made with, so a greater one must come from the long cell text.
  EXPECT_GT(cells, 130);
  // Narrowed so that the fill below has real work to do: 20 plus a first column under 120 is far
  // from the 375 expected at the end.
  list.SetColumnWidth(1, 20);
  list.SetColumnWidth(0, LVSCW_AUTOSIZE_USEHEADER);
  // A range instead of a number, since the width of the heading depends on the font.
  EXPECT_GE(list.GetColumnWidth(0), 30);
  EXPECT_LT(list.GetColumnWidth(0), 120);
  // The last column fills the rest of the width.
  list.SetColumnWidth(1, LVSCW_AUTOSIZE_USEHEADER);
  // The list is 380 wide; the 5 pixels of slack leave room for its border.
  EXPECT_GE(list.GetColumnWidth(0) + list.GetColumnWidth(1), 375);
}

// The keyboard in report views: a list of 20 rows with 5 to a page.
class KeyList : public ::testing::Test {
 protected:
  // Builds the windows for one test. It is called by the test itself and not from SetUp because
  // style and check boxes differ from case to case, and it must run before Press, ClickRow or
  // State.
  void Make(DWORD style, bool checks) {
    vandu::EnsureGuiApplication();
    ASSERT_TRUE(parent.CreateEx(0, nullptr, "p", WS_POPUP | WS_VISIBLE, CRect(0, 0, 400, 400), nullptr, 0));
    ASSERT_TRUE(list.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT | style, CRect(0, 0, 300, 380),
                              &parent, 1080));
    list.InsertColumn(0, "Name", LVCFMT_LEFT, 200);
    if (checks) list.SetExtendedStyle(LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
    for (int i = 0; i < 20; ++i) list.InsertItem(i, ("row" + std::to_string(i)).c_str());
    CRect row0, client;
    list.GetItemRect(0, &row0, LVIR_BOUNDS);
    list.GetClientRect(&client);
    // The header above the first row, then room for five rows and a bit.
    list.MoveWindow(0, 0, 300, row0.top + 5 * row0.Height() + row0.Height() / 2);
    ASSERT_EQ(list.GetCountPerPage(), 5);
    list.SetFocus();
    // The tests start with an empty record; `keys` needs no clearing, as no key has been sent yet.
    parent.heard.clear();
  }
  void TearDown() override {
    list.DestroyWindow();
    parent.DestroyWindow();
  }
  // A key as a person presses it: the modifiers go down first and up last.
  void Press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // Held modifiers are sent as keys of their own, besides being set in the events' modifier
    // flags.
    std::vector<int> held;
    if (mods & Qt::ShiftModifier) held.push_back(Qt::Key_Shift);
    if (mods & Qt::ControlModifier) held.push_back(Qt::Key_Control);
    // Space needs its text as well as its key code, as a real press has it; the other keys are
    // sent without text.
    auto send = [&](QEvent::Type t, int k, Qt::KeyboardModifiers m) {
      QKeyEvent e(t, k, m, k == Qt::Key_Space ? QStringLiteral(" ") : QString());
      QApplication::sendEvent(list.Widget(), &e);
    };
    for (int k : held) send(QEvent::KeyPress, k, mods);
    send(QEvent::KeyPress, key, mods);
    send(QEvent::KeyRelease, key, mods);
    // By now the modifiers are up, so these events carry none, and the next Press starts from a
    // clean state.
    for (int k : held) send(QEvent::KeyRelease, k, Qt::NoModifier);
  }
  void ClickRow(int row) {
    CRect r;
    ASSERT_TRUE(list.GetItemRect(row, &r, LVIR_BOUNDS));
    // x = 150 is inside the 200-wide column and well to the right of a check box, so the click
    // selects without ticking.
    Click(&list, 150, r.CenterPoint().y);
  }
  // "sel=<rows> focus=<row> top=<row>[ ticked=<rows>]"
  std::string State() {
    // Collects selection, focus, scroll position and ticks into one line, so a case compares
    // everything at once and a failure prints the whole state. Row numbers are joined with commas
    // and ascend, as in "sel=2,3,4 focus=4 top=0".
    std::string sel, ticked;
    for (int i = 0; i < list.GetItemCount(); ++i) {
      if (list.GetItemState(i, LVIS_SELECTED)) sel += (sel.empty() ? "" : ",") + std::to_string(i);
      if (list.GetCheck(i)) ticked += (ticked.empty() ? "" : ",") + std::to_string(i);
    }
    std::string out = "sel=" + sel + " focus=" + std::to_string(list.GetNextItem(-1, LVNI_FOCUSED)) +
                      " top=" + std::to_string(list.GetTopIndex());
    // The ticked part depends on the style and not on the ticks: a list with boxes but no tick
    // gives " ticked=" with nothing after it, and the expected strings rely on that.
    if (list.GetExtendedStyle() & LVS_EX_CHECKBOXES) out += " ticked=" + ticked;
    return out;
  }
  Parent parent;
  CListCtrl list;
};

// One row of the keyboard table: how the list is built, which row is clicked first, the keys in
// the order they are pressed, and the line that State must give at the end.
struct KeyCase {
  const char* name;
  DWORD style;
  bool checks;
  int clicked;  // -1: no row clicked first
  std::vector<std::pair<int, Qt::KeyboardModifiers>> keys;
  const char* expected;
};

// KeyList already is a Test, so just the parameter interface is added here; TestWithParam would
// bring in a second Test base.
class KeyCases : public KeyList, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyCases, MoveTheFocusAndTheSelection) {
  const KeyCase& c = GetParam();
  Make(c.style, c.checks);
  // The click gives the case its starting row, with selection and focus on it; the Shift cases
  // extend from there.
  if (c.clicked >= 0) ClickRow(c.clicked);
  for (const auto& [key, mods] : c.keys) Press(key, mods);
  EXPECT_EQ(State(), c.expected);
  // Shift and Ctrl may go through to the parent. An arrow, paging key or Space among its keys
  // would mean that the list used the key and passed it on too.
  for (UINT k : parent.keys)
    EXPECT_TRUE(k == VK_SHIFT || k == VK_CONTROL) << "a key the list took reached its parent: " << k;
}

constexpr auto kNone = Qt::NoModifier;
constexpr auto kShift = Qt::ShiftModifier;
constexpr auto kCtrl = Qt::ControlModifier;
// Pages are 5 of the 20 rows. PageDown from row 2 first goes to the last row in sight, 4; the next
// moves on by 4 to row 8 and shows rows 4 to 8, hence top=4. End shows rows 15 to 19. Shift
// selects from a mark that stays where the click was: from 2 down to 4 and back up three rows
// leaves 1 and 2. With Ctrl the focus moves alone, so later keys can act on a row that is not
// selected.
const KeyCase kKeyCases[] = {
    {"DownFromNothing", 0, false, -1, {{Qt::Key_Down, kNone}}, "sel=0 focus=0 top=0"},
    {"Down", 0, false, 2, {{Qt::Key_Down, kNone}}, "sel=3 focus=3 top=0"},
    {"UpStopsAtTheFirst", 0, false, 1, {{Qt::Key_Up, kNone}, {Qt::Key_Up, kNone}}, "sel=0 focus=0 top=0"},
    {"ShiftExtends", 0, false, 2, {{Qt::Key_Down, kShift}, {Qt::Key_Down, kShift}}, "sel=2,3,4 focus=4 top=0"},
    {"ShiftRunsFromTheMark",
     0,
     false,
     2,
     {{Qt::Key_Down, kShift}, {Qt::Key_Down, kShift}, {Qt::Key_Up, kShift}, {Qt::Key_Up, kShift}, {Qt::Key_Up, kShift}},
     "sel=1,2 focus=1 top=0"},
    {"CtrlMovesOnlyTheFocus", 0, false, 2, {{Qt::Key_Down, kCtrl}, {Qt::Key_Down, kCtrl}}, "sel=2 focus=4 top=0"},
    {"CtrlSpaceAddsTheFocusItem",
     0,
     false,
     2,
     {{Qt::Key_Down, kCtrl}, {Qt::Key_Down, kCtrl}, {Qt::Key_Space, kCtrl}},
     "sel=2,4 focus=4 top=0"},
    {"ShiftUpFromTheEnd",
     0,
     false,
     2,
     {{Qt::Key_End, kNone}, {Qt::Key_Up, kShift}, {Qt::Key_Up, kShift}},
     "sel=17,18,19 focus=17 top=15"},
    {"EndScrolls", 0, false, 2, {{Qt::Key_End, kNone}}, "sel=19 focus=19 top=15"},
    {"HomeScrollsBack", 0, false, 2, {{Qt::Key_End, kNone}, {Qt::Key_Home, kNone}}, "sel=0 focus=0 top=0"},
    {"PageDownToThePageEdgeThenOn", 0, false, 2, {{Qt::Key_PageDown, kNone}}, "sel=4 focus=4 top=0"},
    {"PageDownTwice", 0, false, 2, {{Qt::Key_PageDown, kNone}, {Qt::Key_PageDown, kNone}}, "sel=8 focus=8 top=4"},
    {"PageUpToThePageTop",
     0,
     false,
     2,
     {{Qt::Key_PageDown, kNone}, {Qt::Key_PageDown, kNone}, {Qt::Key_PageUp, kNone}},
     "sel=4 focus=4 top=4"},
    {"PageUpTwice",
     0,
     false,
     2,
     {{Qt::Key_PageDown, kNone}, {Qt::Key_PageDown, kNone}, {Qt::Key_PageUp, kNone}, {Qt::Key_PageUp, kNone}},
     "sel=0 focus=0 top=0"},
    {"SingleSelectionIgnoresShift", LVS_SINGLESEL, false, 2, {{Qt::Key_Down, kShift}}, "sel=3 focus=3 top=0"},
    {"SingleSelectionIgnoresCtrl", LVS_SINGLESEL, false, 2, {{Qt::Key_Down, kCtrl}}, "sel=3 focus=3 top=0"},
    {"SpaceTicks", 0, true, 2, {{Qt::Key_Space, kNone}}, "sel=2 focus=2 top=0 ticked=2"},
    {"SpaceTwiceClears", 0, true, 2, {{Qt::Key_Space, kNone}, {Qt::Key_Space, kNone}}, "sel=2 focus=2 top=0 ticked="},
    {"SpaceTicksTheFocusItem",
     0,
     true,
     2,
     {{Qt::Key_Down, kCtrl}, {Qt::Key_Space, kNone}},
     "sel=2 focus=3 top=0 ticked=3"},
    {"ArrowsInATickedList",
     LVS_SINGLESEL,
     true,
     2,
     {{Qt::Key_Down, kNone}, {Qt::Key_Space, kNone}, {Qt::Key_Down, kNone}},
     "sel=4 focus=4 top=0 ticked=3"},
};
// The case's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Keys, KeyCases, ::testing::ValuesIn(kKeyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the parent hears of one key: the key first, then the item that lost
// the selection and the focus, then the one that got them; Space in a list
// with check boxes: the state image's change.
TEST_F(KeyList, KeysTellTheParent) {
  Make(0, true);
  ClickRow(2);
  // The click has sent notifications of its own, which would upset the exact counts below.
  parent.heard.clear();
  Press(Qt::Key_Down);
  // Exactly three: selection and focus change together in one notification per item, and the key's
  // release adds nothing.
  ASSERT_EQ(parent.heard.size(), 3u);
  EXPECT_EQ(parent.heard[0].code, LVN_KEYDOWN);
  EXPECT_EQ(parent.heard[0].key, static_cast<UINT>(VK_DOWN));
  // Both bits are compared at once, so an item that kept the focus while losing the selection
  // would fail.
  const UINT both = LVIS_SELECTED | LVIS_FOCUSED;
  EXPECT_EQ(parent.heard[1].code, LVN_ITEMCHANGED);
  EXPECT_EQ(parent.heard[1].item, 2);
  EXPECT_EQ(parent.heard[1].oldState & both, both);
  EXPECT_EQ(parent.heard[1].newState & both, 0u);
  EXPECT_EQ(parent.heard[2].item, 3);
  EXPECT_EQ(parent.heard[2].oldState & both, 0u);
  EXPECT_EQ(parent.heard[2].newState & both, both);

  parent.heard.clear();
  Press(Qt::Key_Space);
  // Row 3 is already selected and focused, so Space changes nothing but its check.
  ASSERT_EQ(parent.heard.size(), 2u);
  EXPECT_EQ(parent.heard[0].code, LVN_KEYDOWN);
  EXPECT_EQ(parent.heard[0].key, static_cast<UINT>(VK_SPACE));
  EXPECT_EQ(parent.heard[1].code, LVN_ITEMCHANGED);
  EXPECT_EQ(parent.heard[1].item, 3);
  EXPECT_EQ(parent.heard[1].oldState & LVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
  EXPECT_EQ(parent.heard[1].newState & LVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(2));

  // Keys the list does not take are told and go on to the parent.
  parent.heard.clear();
  Press(Qt::Key_F5);
  ASSERT_EQ(parent.Of(LVN_KEYDOWN).size(), 1u);
  // The function keys have consecutive codes, so F1 + 4 is F5.
  EXPECT_EQ(parent.Of(LVN_KEYDOWN)[0].key, static_cast<UINT>(VK_F1 + 4));
  EXPECT_EQ(parent.keys, std::vector<UINT>{VK_F1 + 4});

  // Scrolled to the end: the rows above the first shown are not hit, the
  // focus item is drawn with its frame.
  Press(Qt::Key_End);
  // The last page of 20 rows starts at 20 - 5 = 15.
  ASSERT_EQ(list.GetTopIndex(), 15);
  CRect first, last, client;
  list.GetItemRect(15, &first, LVIR_BOUNDS);
  list.GetItemRect(19, &last, LVIR_BOUNDS);
  list.GetClientRect(&client);
  EXPECT_LE(last.bottom, client.bottom);
  EXPECT_EQ(list.HitTest(first.CenterPoint()), 15);
  // Two pixels above row 15 is the place where row 14 would be if the header did not cover it; a
  // hit there must not be worked out from the scroll position alone.
  EXPECT_EQ(list.HitTest(CPoint(150, first.top - 2)), -1) << "the header, not row 14";
  vandu::test::SaveArtifact(vandu::test::Grab(&list), "mfc_listview_keys_end");

  // The wheel scrolls three rows a notch, within the rows there are.
  auto wheel = [&](int delta) {
    // The wheel event needs its place both in the widget and on the screen; it is put over a row,
    // not over the header.
    const QPointF at(150, first.CenterPoint().y);
    QWheelEvent e(at, list.Widget()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(list.Widget(), &e);
  };
  // One notch up: 15 - 3 = 12.
  wheel(120);
  EXPECT_EQ(list.GetTopIndex(), 12);
  // Two notches down would lead to 12 + 6 = 18, but the list stops at 15, where the last page is
  // full.
  wheel(-240);
  EXPECT_EQ(list.GetTopIndex(), 15);
  EXPECT_EQ(list.GetNextItem(-1, LVNI_FOCUSED), 19) << "the wheel leaves the focus";
}

}  // namespace
