// The account combo box whose selected entry shows a delete icon, and its owner-drawn list.
#include "DeleteIconCombo.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QListView>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

// Draws and measures the list's entries through the owner-draw calls.
class OwnerDrawDelegate : public QStyledItemDelegate {
 public:
  OwnerDrawDelegate(CDeleteIconComboBox* combo, CDeleteIconListBox* list, QObject* parent)
      : QStyledItemDelegate(parent), combo_(combo), list_(list) {}
  // Turns Qt's paint call into an owner-draw call: the painter is wrapped in a CDC and the entry
  // described in a DRAWITEMSTRUCT for the list's DrawItem.
  void paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& index) const override {
    CDC dc;
    dc.BeginOnWidget(list_->Widget(), p);
    QRect r = opt.rect;
    // The right and bottom edges come from left + width and top + height because QRect::right()
    // and bottom() lie one pixel further in than a RECT's.
    DRAWITEMSTRUCT dis{3,
                       static_cast<UINT>(combo_->GetDlgCtrlID()),
                       static_cast<UINT>(index.row()),
                       ODA_DRAWENTIRE,
                       0,
                       list_->m_hWnd,
                       dc.m_hDC,
                       {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()},
                       0};
    if (opt.state & QStyle::State_Selected) dis.itemState |= ODS_SELECTED;
    if (!(opt.state & QStyle::State_Enabled)) dis.itemState |= ODS_DISABLED;
    list_->DrawItem(&dis);
    dc.End();
  }
  QSize sizeHint(const QStyleOptionViewItem& opt, const QModelIndex& index) const override {
    // Before the view has laid out its entries the option's width can be 0; the combo's own width
    // then stands in, so that text is wrapped at a real width.
    MEASUREITEMSTRUCT mis{3,
                          static_cast<UINT>(combo_->GetDlgCtrlID()),
                          static_cast<UINT>(index.row()),
                          static_cast<UINT>(opt.rect.width() > 0 ? opt.rect.width() : combo_->Widget()->width()),
                          0,
                          0};
    combo_->MeasureItem(&mis);
    return QSize(static_cast<int>(mis.itemWidth), static_cast<int>(mis.itemHeight));
  }

 private:
  CDeleteIconComboBox* combo_;
  CDeleteIconListBox* list_;
};

// Null when the widget is not a QComboBox; both callers test for it.
QComboBox* Combo(const CWnd* w) { return qobject_cast<QComboBox*>(w->Widget()); }

}  // namespace

// ---- list ----

BEGIN_MESSAGE_MAP(CDeleteIconListBox, CWnd)
  ON_WM_LBUTTONDOWN()
  ON_WM_LBUTTONUP()
  ON_WM_LBUTTONDBLCLK()
  ON_WM_MOUSEMOVE()
END_MESSAGE_MAP()

void CDeleteIconListBox::Bind(CDeleteIconComboBox* owner, QListView* view) {
  owner_ = owner;
  view_ = view;
}

BOOL CDeleteIconListBox::SetIcons(UINT normal, UINT hover, UINT pressed) {
  HMODULE m = AfxGetResourceHandle();
  UINT ids[3] = {normal, hover, pressed};
  for (int i = 0; i < 3; ++i) {
    if (icons_[i]) DestroyIcon(icons_[i]);
    icons_[i] = LoadIconA(m, MAKEINTRESOURCEA(ids[i]));
    // Each icon is looked up in the resource module first, then in the program itself.
    if (!icons_[i]) icons_[i] = LoadIconA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(ids[i]));
  }
  return icons_[0] && icons_[1] && icons_[2];
}

// Finds the icon's square at the right end of an entry. With an entry of 200 by 24 and an icon of
// 16 by 16, the text ends at 178, the column is 181 to 197, and the height loses 4 on both sides:
// (181, 4) to (197, 20). An entry no wider than the icon plus 6 returns false and leaves *cell
// untouched. DrawItem and the mouse handlers share this, so the drawn icon and its click area
// agree.
bool CDeleteIconListBox::IconCell(const CRect& item, int iconW, int iconH, CRect* cell) {
  (void)iconH;
  if (item.Width() <= iconW + 6) return false;
  int textRight = item.right - iconW - 6;
  CRect c(textRight + 3, item.top, textRight + 3 + iconW, item.bottom);
  // Square and centred: the longer side shrinks on both sides.
  if (c.Height() > c.Width()) {
    int d = (c.Height() - c.Width()) / 2;
    c.top += d;
    c.bottom -= d;
  } else if (c.Width() > c.Height()) {
    int d = (c.Width() - c.Height()) / 2;
    c.left += d;
    c.right -= d;
  }
  *cell = c;
  return true;
}

int CDeleteIconListBox::SelectedItem() const {
  return view_ && view_->currentIndex().isValid() ? view_->currentIndex().row() : -1;
}

int CDeleteIconListBox::ItemFromPoint(CPoint p) const {
  if (!view_) return -1;
  QModelIndex i = view_->indexAt(QPoint(p.x, p.y));
  return i.isValid() ? i.row() : -1;
}

CRect CDeleteIconListBox::ItemRect(int index) const {
  if (!view_ || index < 0) return CRect();
  QRect r = view_->visualRect(view_->model()->index(index, 0));
  return CRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
}

bool CDeleteIconListBox::InSelectedIcon(CPoint p) const {
  int sel = SelectedItem();
  // Only the selected entry shows an icon, so the same spot on another entry is an ordinary click.
  if (sel < 0 || !iconsShown_ || ItemFromPoint(p) != sel) return false;
  CRect cell;
  return IconCell(ItemRect(sel), iconW_, iconH_, &cell) && cell.PtInRect(p);
}

void CDeleteIconListBox::DrawItem(LPDRAWITEMSTRUCT dis) {
  CDC* dc = CDC::FromHandle(dis->hDC);
  if (!dc) return;
  CRect item(dis->rcItem);
  dc->SetBkMode(TRANSPARENT);
  COLORREF window = GetSysColor(COLOR_WINDOW), highlight = GetSysColor(COLOR_HIGHLIGHT),
           text = GetSysColor(COLOR_WINDOWTEXT), grey = GetSysColor(COLOR_GRAYTEXT);
  COLORREF bk = window, fg = text;
  bool selected = dis->itemState & ODS_SELECTED;
  // Disabled wins over selected: grey text on the plain window colour.
  if (dis->itemState & ODS_DISABLED) {
    fg = grey;
  } else if (selected) {
    bk = highlight;
    // Flips every colour bit of the normal text: black becomes white.
    fg = text ^ 0xFFFFFF;
  }
  CRect textPart = item;
  CRect cell;
  bool icon = selected && iconsShown_ && IconCell(item, iconW_, iconH_, &cell);
  // Must match textRight in IconCell, or long text would run under the icon.
  if (icon) textPart.right = item.right - iconW_ - 6;
  dc->FillSolidRect(&textPart, bk);
  dc->SetTextColor(fg);
  CString s;
  if (owner_) owner_->GetLBText(static_cast<int>(dis->itemID), s);
  dc->DrawText(s, &textPart, DT_SINGLELINE | DT_VCENTER | DT_WORD_ELLIPSIS | DT_EXPANDTABS);
  if (icon) {
    // The text's fill stopped short of this strip, so it gets the same background before the icon
    // goes on top.
    dc->FillSolidRect(item.right - iconW_ - 6, item.top, iconW_ + 6, item.Height(), bk);
    dc->DrawIconEx(cell.left, cell.top, icons_[IconState()], cell.Width(), cell.Height());
  }
}

void CDeleteIconListBox::OnLButtonDown(UINT, CPoint p) {
  if (InSelectedIcon(p)) {
    // Remembers that the press began on the icon; OnLButtonUp deletes nothing without it.
    pressed_ = true;
    InvalidateRect(ItemRect(SelectedItem()), FALSE);
    return;  // the list neither selects nor closes
  }
  Default();
}

void CDeleteIconListBox::OnLButtonUp(UINT, CPoint p) {
  if (pressed_) {
    pressed_ = false;
    int sel = SelectedItem();
    if (ItemFromPoint(p) == sel) {
      InvalidateRect(ItemRect(sel), FALSE);
      if (InSelectedIcon(p)) {
        CWnd* parent = owner_ ? owner_->GetParent() : nullptr;
        // Posted, not sent, so the parent acts on it after this handler has returned. It carries
        // the combo's window handle and the entry's index at the time of release.
        if (parent) parent->PostMessage(WM_DELETE_ICON_CLICKED, reinterpret_cast<WPARAM>(owner_->m_hWnd), sel);
        return;
      }
    } else {
      Invalidate();
    }
    // A press on the icon released elsewhere is dropped, and the list does not see the release.
    return;
  }
  Default();
}

void CDeleteIconListBox::OnLButtonDblClk(UINT, CPoint p) {
  // pressed_ stays unset here, so a double click on the icon posts one delete message, not two.
  if (InSelectedIcon(p)) return;
  Default();
}

void CDeleteIconListBox::OnMouseMove(UINT flags, CPoint p) {
  int item = ItemFromPoint(p);
  CRect cell;
  bool inCell = item >= 0 && IconCell(ItemRect(item), iconW_, iconH_, &cell) && cell.PtInRect(p);
  if (inCell && !pressed_) {
    // Dragging in with the button held does not light the icon.
    if (!hover_ && !(flags & MK_LBUTTON)) {
      hover_ = true;
      CRect r = cell;
      // The cell keeps 3 pixels free on either side; the repaint takes them in.
      r.InflateRect(3, 2);
      InvalidateRect(&r, FALSE);
    }
  } else if (!inCell && hover_) {
    hover_ = false;
    if (item >= 0) InvalidateRect(ItemRect(item), FALSE);
  }
  Default();
}

// ---- combo ----

BEGIN_MESSAGE_MAP(CDeleteIconComboBox, CComboBox)
  ON_WM_LBUTTONDOWN()
  ON_WM_LBUTTONUP()
  ON_WM_LBUTTONDBLCLK()
END_MESSAGE_MAP()

CDeleteIconComboBox::~CDeleteIconComboBox() { list_.DetachWidget(); }

void CDeleteIconComboBox::PreSubclassWindow() {
  QComboBox* c = Combo(this);
  if (!c) return;
  auto* view = qobject_cast<QListView*>(c->view());
  if (view) {
    list_.AttachWidget(view->viewport(), WS_CHILD | WS_VSCROLL, 0, this, 1000, false);
    list_.Bind(this, view);
    list_.PreSubclassWindow();
    // The view does not own its delegate; passing the view as parent has Qt delete it along with
    // the view.
    view->setItemDelegate(new OwnerDrawDelegate(this, &list_, view));
    // Without tracking, Qt reports moves only while a button is down, and the hover icon would
    // never show.
    view->setMouseTracking(true);
  }
  // Every entry is measured and drawn by this class: insert them again.
  int n = GetCount();
  for (int i = 0; i < n; ++i) {
    CString s;
    GetLBText(i, s);
    // Removing and inserting at the same index keeps the order and the count, so the loop meets
    // each entry once.
    DeleteString(static_cast<UINT>(i));
    InsertString(i, s);
  }
}

void CDeleteIconComboBox::MeasureItem(LPMEASUREITEMSTRUCT mis) {
  CString s;
  if (static_cast<int>(mis->itemID) < GetCount()) GetLBText(static_cast<int>(mis->itemID), s);
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  if (CFont* f = GetFont()) dc.SelectObject(f);
  CRect r(0, 0, static_cast<int>(mis->itemWidth), 0);
  // An empty entry is measured as a space, which still gives it the height of a line.
  int h = dc.DrawText(s.IsEmpty() ? CString(" ") : s, &r, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
  // Text 15 high is raised to 20 and ends as an entry of 24; text wrapped to 30 gives 34.
  // itemWidth stays as the caller set it.
  h = std::max(h, 16 + 4);  // icons shown: at least the icon height plus 4
  mis->itemHeight = static_cast<UINT>(h + 4);
}

bool CDeleteIconComboBox::IsDroppedDown() const {
  QComboBox* c = Combo(this);
  return c && c->view() && c->view()->isVisible();
}

void CDeleteIconComboBox::OpenWhenEmpty() {
  // Press, release and double click all come through here before their Default(); with entries in
  // the list it does nothing.
  if (GetCount() == 0) ShowDropDown(TRUE);
}

void CDeleteIconComboBox::OnLButtonDown(UINT, CPoint) {
  OpenWhenEmpty();
  Default();
}

void CDeleteIconComboBox::OnLButtonUp(UINT, CPoint) {
  OpenWhenEmpty();
  Default();
}

void CDeleteIconComboBox::OnLButtonDblClk(UINT, CPoint) {
  OpenWhenEmpty();
  Default();
}
