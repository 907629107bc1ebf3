// Dialog templates, CDialog (modal and modeless), data exchange and message
// boxes.
#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>
#include <QWindow>
#include <QAbstractButton>
#include <QMessageBox>
#include <QThread>
#include <map>
#include <QPointer>
#include <QWidget>
#include <cstring>

#include "bridge.h"
#include "win32/desktop.h"

namespace vandu {

namespace {

// A little-endian cursor over a block of bytes. A read past the end returns 0, clears `ok` and
// leaves the position alone, and nothing sets `ok` again. A caller can therefore read a whole
// structure straight through and test `ok` once at the end.
class Reader {
 public:
  Reader(const BYTE* d, size_t n) : d_(d), n_(n) {}
  bool ok = true;
  WORD W() {
    if (p_ + 2 > n_) {
      ok = false;
      return 0;
    }
    // Built byte by byte, so host byte order and alignment do not matter: bytes 0x34 0x12 give
    // 0x1234.
    WORD v = static_cast<WORD>(d_[p_] | (d_[p_ + 1] << 8));
    p_ += 2;
    return v;
  }
  DWORD D() {
    // The low word is read in its own statement because C++ does not fix the order in which the
    // two operands of `|` are evaluated.
    DWORD lo = W();
    return lo | (static_cast<DWORD>(W()) << 16);
  }
  BYTE B() {
    if (p_ + 1 > n_) {
      ok = false;
      return 0;
    }
    return d_[p_++];
  }
  // Reads UTF-16 up to its zero word and returns UTF-8. Data that ends before the zero word also
  // ends the string, with `ok` cleared.
  std::string Str() {
    std::u16string s;
    for (;;) {
      WORD c = W();
      if (!ok || c == 0) break;
      s.push_back(static_cast<char16_t>(c));
    }
    return WideToUtf8(s);
  }
  // A string or an ordinal (0xFFFF followed by a number).
  std::string StrOrOrd(int* ord) {
    // -1 means the field was text, so callers test for >= 0. When a number is found, the returned
    // string is empty.
    if (ord) *ord = -1;
    if (p_ + 2 <= n_ && d_[p_] == 0xFF && d_[p_ + 1] == 0xFF) {
      W();
      int v = W();
      if (ord) *ord = v;
      return std::string();
    }
    return Str();
  }
  // Rounds up relative to the start of the data, not to a memory address: 5 becomes 8, and 8
  // stays. The result may lie past the end, in which case the next read fails.
  void Align4() { p_ = (p_ + 3) & ~size_t(3); }

 private:
  const BYTE* d_;
  size_t n_;
  size_t p_ = 0;
};

}  // namespace

// Reads both the plain and the extended template layout. `*out` is written only after the whole
// template was read, so a failed parse leaves the caller's object as it was.
bool ParseDialogTemplate(const BYTE* data, size_t size, DialogTemplate* out) {
  if (!data || !out) return false;
  Reader r(data, size);
  DialogTemplate t;
  // The extended form has 0xFFFF as its second word, where the plain form has the high half of its
  // style. The two words skipped below are the version and this mark.
  if (size >= 4 && data[2] == 0xFF && data[3] == 0xFF) {
    t.extended = true;
    r.W();
    r.W();
    r.D();  // help id
    t.exStyle = r.D();
    t.style = r.D();
  } else {
    // The plain form stores the two styles in the opposite order to the extended one; the items
    // below differ in the same way.
    t.style = r.D();
    t.exStyle = r.D();
  }
  WORD count = r.W();
  // The cast through `short` keeps the sign: the word 0xFFFF becomes -1, not 65535.
  t.x = static_cast<short>(r.W());
  t.y = static_cast<short>(r.W());
  t.cx = static_cast<short>(r.W());
  t.cy = static_cast<short>(r.W());
  int ord;
  t.menu = r.StrOrOrd(&ord);
  t.className = r.StrOrOrd(&ord);
  t.caption = r.Str();
  // The font fields are present only with DS_SETFONT. Reading them without it, or reading weight,
  // italic and charset from a plain template, would shift all that follows.
  if (t.style & DS_SETFONT) {
    t.pointSize = r.W();
    if (t.extended) {
      t.weight = r.W();
      t.italic = r.B();
      t.charset = r.B();
    }
    t.face = r.Str();
  }
  for (WORD i = 0; i < count && r.ok; ++i) {
    // Each item starts on a 4-byte boundary, while the strings and creation data before it can end
    // anywhere.
    r.Align4();
    DialogItemTemplate it;
    if (t.extended) {
      r.D();  // help id
      it.exStyle = r.D();
      it.style = r.D();
    } else {
      it.style = r.D();
      it.exStyle = r.D();
    }
    it.x = static_cast<short>(r.W());
    it.y = static_cast<short>(r.W());
    it.cx = static_cast<short>(r.W());
    it.cy = static_cast<short>(r.W());
    // The id takes 32 bits in the extended form and 16 in the plain one, so the wrong width would
    // misplace the class field.
    it.id = t.extended ? r.D() : r.W();
    int cls;
    it.className = r.StrOrOrd(&cls);
    if (cls >= 0) it.classOrdinal = static_cast<WORD>(cls);
    it.text = r.StrOrOrd(&it.textOrdinal);
    // The item's creation data is not kept, but its bytes must be consumed to reach the next item.
    WORD extra = r.W();
    for (WORD k = 0; k < extra; ++k) r.B();
    t.items.push_back(it);
  }
  if (!r.ok) return false;
  *out = std::move(t);
  return true;
}

bool LoadDialogTemplate(HINSTANCE module, UINT id, DialogTemplate* out) {
  HRSRC res = FindResourceA(module, MAKEINTRESOURCEA(id), RT_DIALOG);
  if (!res && module != AfxGetInstanceHandle())
    res = FindResourceA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(id), RT_DIALOG);
  if (!res) return false;
  return ParseDialogTemplate(static_cast<const BYTE*>(LockResource(LoadResource(module, res))),
                             SizeofResource(module, res), out);
}

}  // namespace vandu

// ---- base units ----

CSize GetFontBaseUnits(const CFont* font) {
  // With no font, or a handle that has no QFont, the application's font is measured instead.
  const QFont* f = font ? vandu::FontOf(static_cast<HFONT>(font->m_hObject)) : nullptr;
  QFont q = f ? *f : QApplication::font();
  QFontMetrics fm(q);
  int w = fm.horizontalAdvance(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  // The sample has 52 letters, so dividing by 26 gives twice the average width, and adding 1
  // before halving rounds it. A sample 338 pixels wide gives 13, then 14 / 2 = 7, for an average
  // of 6.5.
  return CSize((w / 26 + 1) / 2, fm.height());
}

// ---- CDialog ----

namespace {
// Dialogs enter this list when their window is built and leave it in the destructor, not when the
// window is destroyed. An entry may thus have no window, which FindOpen checks for.
std::vector<CDialog*>& Open() {
  static std::vector<CDialog*> v;
  return v;
}
// Fonts made for dialogs, one per face and size.
CFont* DialogFont(const vandu::DialogTemplate& t) {
  // The cache owns the fonts until the program ends, so the plain pointer returned stays valid for
  // dialogs that use it. Weight and italic are part of the key as well.
  static std::map<std::string, std::unique_ptr<CFont>> cache;
  LOGFONT lf{};
  std::string face = t.style & DS_SETFONT ? t.face : std::string("MS Shell Dlg");
  int pt = t.style & DS_SETFONT ? t.pointSize : 8;
  // A negative height asks for the character height without internal leading. At 96 dots per inch,
  // 9 points give -12, and 8 points give 10.67, rounded to -11.
  lf.lfHeight = -MulDiv(pt, 96, 72);
  lf.lfWeight = t.weight ? t.weight : FW_NORMAL;
  lf.lfItalic = t.italic;
  lf.lfCharSet = DEFAULT_CHARSET;
  // The face name field holds 32 bytes with its terminator, so a longer name is cut. It is
  // converted first because LOGFONT here carries ANSI text.
  lstrcpynA(lf.lfFaceName, vandu::Utf8ToGbk(face).c_str(), 32);
  std::string key =
      face + "/" + std::to_string(pt) + "/" + std::to_string(lf.lfWeight) + "/" + std::to_string(lf.lfItalic);
  // Indexing adds an empty pointer for a new key, so null here means the font has yet to be made.
  auto& f = cache[key];
  if (!f) {
    f = std::make_unique<CFont>();
    f->CreateFontIndirect(&lf);
  }
  return f.get();
}
}  // namespace

// Only records the id and the parent; the window is made later by DoModal or Create.
CDialog::CDialog(UINT templateId, CWnd* parent) : m_pParentWnd(parent), templateId_(templateId) {
  m_lpszTemplateName = templateId;
}

CDialog::~CDialog() {
  auto& v = Open();
  // A dialog built more than once has several entries, and this drops them all.
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

// Returns a copy, so a caller can walk it while dialogs are added to or removed from the list.
std::vector<CDialog*> CDialog::OpenDialogs() {
  std::vector<CDialog*> out;
  for (CDialog* d : Open())
    if (d->initialised_) out.push_back(d);
  return out;
}
// Searches from the newest entry back, so with two dialogs of the same template the one built last
// is found.
CDialog* CDialog::FindOpen(UINT templateId) {
  auto& v = Open();
  for (auto it = v.rbegin(); it != v.rend(); ++it)
    if ((*it)->templateId_ == templateId && (*it)->m_hWnd && (*it)->initialised_) return *it;
  return nullptr;
}

// Makes the window and its controls but neither shows the dialog nor sends WM_INITDIALOG; DoModal
// and Create do that afterwards. A template that cannot be loaded returns false before any widget
// is made.
bool CDialog::BuildFromTemplate(CWnd* parent) {
  vandu::EnsureGuiApplication();
  if (!inMemory_ && !vandu::LoadDialogTemplate(AfxGetResourceHandle(), templateId_, &template_)) return false;
  const auto& t = template_;
  CFont* font = DialogFont(t);
  // The font comes first because dialog units are measured in it. MapDialogRect reads the base
  // units stored here, so they must be set before any rectangle is mapped.
  CSize base = GetFontBaseUnits(font);
  baseX_ = base.cx;
  baseY_ = base.cy;
  // WS_VISIBLE is left out so that the window stays hidden until it is initialised. Create looks
  // at the untouched `template_.style` later to decide whether to show it.
  DWORD style = t.style & ~WS_VISIBLE;
  QWidget* parentW = parent ? parent->Widget() : nullptr;
  QWidget* w = (style & WS_CHILD) && parentW ? vandu::NewPlainWidget(parentW, false) : new QDialog(parentW);
  if (!(style & WS_CHILD)) {
    w->setWindowFlag(Qt::Dialog, true);
    if (!(style & WS_CAPTION)) w->setWindowFlag(Qt::FramelessWindowHint, true);
  }
  AttachWidget(w, style, t.exStyle, parent, 0, true);
  vandu::Info(m_hWnd)->kind = vandu::Kind::Dialog;
  if (auto* d = qobject_cast<QDialog*>(w)) {
    d->setModal(false);
    // The dialog's own logic decides about Escape and Enter.
    d->installEventFilter(w);
  }
  CRect rc(0, 0, t.cx, t.cy);
  MapDialogRect(&rc);
  QPoint at(t.x * baseX_ / 4, t.y * baseY_ / 8);
  if (!(style & WS_CHILD)) {
    // A pop-up dialog lies at its place in its owner's client area (on the
    // screen with DS_ABSALIGN), or centred in the work area with DS_CENTER.
    RECT work{};
    if ((style & DS_CENTER) && SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0)) {
      at = QPoint(work.left + (work.right - work.left - rc.Width()) / 2,
                  work.top + (work.bottom - work.top - rc.Height()) / 2);
    } else if (!(style & DS_ABSALIGN) && parentW) {
      at += parentW->window()->mapToGlobal(QPoint(0, 0));
    }
  }
  w->setGeometry(at.x(), at.y(), rc.Width(), rc.Height());
  w->setWindowTitle(QString::fromStdString(t.caption));
  ::DefWindowProcA(m_hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(vandu::Utf8ToGbk(t.caption).c_str()));
  // By default this ends in the WM_SETFONT case of DefWindowProc, which remembers the handle and
  // sets the widget's font. The controls are sent the font one by one below.
  SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font->m_hObject), FALSE);
  for (const auto& it : t.items) {
    vandu::Kind kind = vandu::KindOf(it.classOrdinal, it.className, it.style);
    // This wrapper lives as long as its widget: the `destroyed` connection at the end of the loop
    // deletes it. Deleting it elsewhere would free it twice.
    auto* child = new CWnd;
    QWidget* cw = vandu::NewControlWidget(kind, it.className, it.style, w);
    child->AttachWidget(cw, it.style, it.exStyle, this, it.id, true);
    vandu::Info(child->m_hWnd)->kind = kind;
    // Both edges are mapped, not the size, so controls that touch in the template still touch in
    // pixels. With a base width of 7, edges 1 and 3 map to 2 and 5, a width of 3, while a width of
    // 2 mapped alone would give 4.
    CRect r(it.x, it.y, it.x + it.cx, it.y + it.cy);
    MapDialogRect(&r);
    cw->setGeometry(r.left, r.top, r.Width(), r.Height());
    child->SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font->m_hObject), FALSE);
    if (!it.text.empty()) child->SetWindowText(vandu::Utf8ToGbk(it.text).c_str());
    // A picture control named by number shows that bitmap of the dialog's module.
    if (kind == vandu::Kind::Static && it.textOrdinal >= 0 && (it.style & SS_TYPEMASK) == SS_BITMAP) {
      HINSTANCE mod = AfxGetResourceHandle();
      HBITMAP bmp = LoadBitmapA(mod, MAKEINTRESOURCEA(it.textOrdinal));
      if (!bmp) bmp = LoadBitmapA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(it.textOrdinal));
      if (bmp) child->SendMessage(STM_SETIMAGE, 0 /* IMAGE_BITMAP */, reinterpret_cast<LPARAM>(bmp));
    }
    // An icon control named by number shows that icon of the dialog's module.
    if (kind == vandu::Kind::Static && it.textOrdinal >= 0 && (it.style & SS_TYPEMASK) == SS_ICON) {
      HICON icon = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(it.textOrdinal));
      if (!icon) icon = LoadIconA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(it.textOrdinal));
      if (icon) child->SendMessage(STM_SETICON, reinterpret_cast<WPARAM>(icon));
    }
    if (it.style & WS_DISABLED) cw->setEnabled(false);
    // Hiding has to be explicit, since Qt shows a child along with its parent unless it was
    // hidden. A visible control appears only once the dialog is shown.
    cw->setVisible((it.style & WS_VISIBLE) != 0);
    // The template's controls belong to the dialog window.
    QObject::connect(cw, &QObject::destroyed, [child] { delete child; });
  }
  Open().push_back(this);
  return true;
}

void CDialog::MapDialogRect(LPRECT r) const {
  // Four horizontal units make one base width and eight vertical units one base height, rounded to
  // the nearest pixel. With base units 6 by 13, a size of 200 by 100 becomes 300 by 163.
  // BuildFromTemplate must have run first.
  r->left = MulDiv(r->left, baseX_, 4);
  r->right = MulDiv(r->right, baseX_, 4);
  r->top = MulDiv(r->top, baseY_, 8);
  r->bottom = MulDiv(r->bottom, baseY_, 8);
}

INT_PTR CDialog::DoModal() {
  // A dialog shown from a worker thread comes up on the user-interface
  // thread, as message boxes do; the worker waits for its end.
  if (qApp && QThread::currentThread() != qApp->thread()) {
    // The lambda may use this stack variable because the worker is blocked until the call has
    // finished. The user-interface thread must not itself be waiting for this worker, or neither
    // would go on.
    INT_PTR r = -1;
    QMetaObject::invokeMethod(
        qApp, [&] { r = DoModal(); }, Qt::BlockingQueuedConnection);
    return r;
  }
  // Reset on each run, so one object can be shown again without keeping the last result.
  modal_ = true;
  ended_ = false;
  result_ = -1;
  CWnd* parent = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
  // The dialog may itself be the application's main window, and it cannot be its own owner.
  if (parent == this) parent = nullptr;
  if (!BuildFromTemplate(parent)) return -1;
  // Kept in a local so that the checks below can tell whether a handler destroyed the window in
  // the meantime.
  HWND h = m_hWnd;
  widget_->setWindowModality(Qt::ApplicationModal);
  initialised_ = false;
  // Taken before initialisation, so that CenterAfterInit can tell whether OnInitDialog moved the
  // dialog.
  const QPoint placed = widget_->pos();
  BOOL focus = static_cast<BOOL>(SendMessage(WM_INITDIALOG, 0, 0));
  (void)focus;
  initialised_ = true;
  // A modal dialog's owner is disabled while it runs.
  if (IsWindow(h)) CenterAfterInit(placed.x(), placed.y(), true);
  // EndDialog may already have been called from OnInitDialog. The dialog is then not shown, and
  // its result is returned directly.
  if (!ended_ && IsWindow(h)) {
    widget_->show();
    QEventLoop loop;
    loop_ = &loop;
    // Tested again because showing the dialog can run handlers that end it. An exit() on a loop
    // that has not started is lost, and exec() would then wait for an end that had already come.
    if (!ended_) loop.exec();
    // The loop is a local object, so the pointer must not outlive this block; EndDialog uses it
    // whenever it is set.
    loop_ = nullptr;
  }
  int r = result_;
  if (IsWindow(h)) DestroyWindow();
  modal_ = false;
  return r;
}

// The modeless counterpart of DoModal: it returns once the dialog is initialised and runs no loop.
// A template without WS_VISIBLE leaves showing the window to the caller.
BOOL CDialog::Create(UINT templateId, CWnd* parent) {
  templateId_ = templateId;
  m_pParentWnd = parent;
  if (!BuildFromTemplate(parent)) return FALSE;
  initialised_ = false;
  const QPoint placed = widget_->pos();
  SendMessage(WM_INITDIALOG, 0, 0);
  initialised_ = true;
  // OnInitDialog may have called EndDialog, which destroys a modeless window at once, hence the
  // tests of the handle from here on.
  if (m_hWnd) CenterAfterInit(placed.x(), placed.y(), false);
  if (m_hWnd && (template_.style & WS_VISIBLE)) widget_->show();
  return m_hWnd != nullptr;
}

// As the class library does after WM_INITDIALOG: a pop-up dialog that its
// initialisation neither showed nor moved, with no owner or a disabled one,
// is centred on its owner (when shown) or in the work area.
void CDialog::CenterAfterInit(int x, int y, bool ownerDisabled) {
  if (!widget_ || (GetStyle() & WS_CHILD) || !widget_->isHidden() || widget_->pos() != QPoint(x, y)) return;
  const HWND owner = ::GetParent(m_hWnd);
  // DoModal passes true and so counts its owner as disabled without asking. Create passes false,
  // so an enabled owner leaves the dialog where the template put it.
  if (owner && !ownerDisabled && ::IsWindowEnabled(owner)) return;
  CenterWindow();
}

// A modal dialog is only hidden and its loop told to stop; DoModal destroys the window after the
// loop returns, so the handler that called this still has one. A modeless dialog is destroyed
// here, before the call returns.
void CDialog::EndDialog(int result) {
  result_ = result;
  ended_ = true;
  if (modal_) {
    if (widget_) widget_->hide();
    if (loop_) static_cast<QEventLoop*>(loop_)->exit();
  } else {
    DestroyWindow();
  }
}

BOOL CDialog::OnInitDialog() {
  // Copies the members into the controls, which already exist by now. An override that skips the
  // base method must do this itself.
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  // A failed validation leaves the dialog open. OnCancel makes no such call, so cancelling does
  // not copy the controls into the members.
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// TRUE moves data from the controls to the members and FALSE the other way. The DDX and DDV
// routines called from DoDataExchange report trouble through `dx`, and its flag becomes the
// result.
BOOL CDialog::UpdateData(BOOL save) {
  CDataExchange dx(this, save);
  DoDataExchange(&dx);
  return dx.failed ? FALSE : TRUE;
}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM lParam) {
  // The base class goes first, so a command it handles, IDOK and IDCANCEL included, does not reach
  // the defaults below.
  if (CWnd::OnCommand(wParam, lParam)) return TRUE;
  WORD code = HIWORD(wParam), id = LOWORD(wParam);
  if (id == ID_HELP) {
    if (CWinApp* app = AfxGetApp()) app->WinHelp(HID_BASE_RESOURCE + templateId_, HELP_CONTEXT);
    return TRUE;
  }
  // Other notifications carry a code too. Without this test, a change notice from a control
  // numbered IDOK would close the dialog.
  if (code != BN_CLICKED) return FALSE;
  if (id == IDOK) {
    OnOK();
    return TRUE;
  }
  if (id == IDCANCEL) {
    OnCancel();
    return TRUE;
  }
  return FALSE;
}

// TRUE means the key has been used up here. Keys meant for windows outside this dialog are left
// alone.
BOOL CDialog::PreTranslateMessage(MSG* msg) {
  // F1 asks for the dialog's help.
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_F1 &&
      (msg->hwnd == m_hWnd || IsChild(CWnd::FromHandle(msg->hwnd)))) {
    SendMessage(WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0);
    return TRUE;
  }
  // Enter and Escape act as the default and the cancel button.
  if (msg->message == WM_KEYDOWN && (msg->wParam == VK_ESCAPE || msg->wParam == VK_RETURN)) {
    HWND focus = msg->hwnd;
    bool mine = focus == m_hWnd || IsChild(CWnd::FromHandle(focus));
    if (!mine) return FALSE;
    if (msg->wParam == VK_ESCAPE) {
      // Posted, not sent, so the command that may end the dialog runs after this key message and
      // not inside it. Escape works even when the template has no cancel button.
      PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    } else {
      CWnd* ok = GetDlgItem(IDOK);
      // With the OK button missing or disabled, Enter does nothing but is still consumed.
      if (ok && ok->IsWindowEnabled()) PostMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    return TRUE;
  }
  return FALSE;
}

// Supplies the dialog's defaults. WM_CLOSE is turned into an IDCANCEL command, so the close button
// and Escape take the same way through OnCommand to OnCancel.
LRESULT CDialog::DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_INITDIALOG: return OnInitDialog();
    case WM_CLOSE:
      qtDefault_ = false;
      ::SendMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      return 0;
    case WM_SETFONT: {
      if (auto* i = vandu::Info(m_hWnd)) i->font = reinterpret_cast<HFONT>(wParam);
      if (const QFont* f = vandu::FontOf(reinterpret_cast<HFONT>(wParam))) widget_->setFont(*f);
      return 0;
    }
    case WM_GETFONT: {
      auto* i = vandu::Info(m_hWnd);
      return reinterpret_cast<LRESULT>(i ? i->font : nullptr);
    }
    case WM_ERASEBKGND: {
      CDC* dc = CDC::FromHandle(reinterpret_cast<HDC>(wParam));
      // The background brush is asked for by message, so a dialog can choose its colour by
      // answering WM_CTLCOLORDLG. Without a brush nothing is filled.
      HBRUSH b =
          reinterpret_cast<HBRUSH>(::SendMessageA(m_hWnd, WM_CTLCOLORDLG, wParam, reinterpret_cast<LPARAM>(m_hWnd)));
      CRect rc;
      GetClientRect(&rc);
      if (dc && b) {
        CBrush tmp;
        tmp.Attach(b);
        dc->FillRect(&rc, &tmp);
        // The brush is only borrowed. It must be detached before `tmp` goes out of scope, or the
        // CBrush destructor would delete it.
        tmp.Detach();
      }
      return TRUE;
    }
  }
  return CWnd::DefWindowProc(msg, wParam, lParam);
}

// ---- data exchange ----

HWND CDataExchange::PrepareCtrl(int id) { return ::GetDlgItem(m_pDlgWnd->m_hWnd, id); }

void DDX_Text(CDataExchange* dx, int id, CString& value) {
  HWND h = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate)
    CWnd::FromHandle(h)->GetWindowText(value);
  else
    ::SetWindowTextA(h, value);
}
void DDX_Text(CDataExchange* dx, int id, int& value) {
  HWND h = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate) {
    CString s;
    CWnd::FromHandle(h)->GetWindowText(s);
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    // `end` stops at the first character that is not part of the number, so "12a" is refused.
    // Empty text needs its own test, because there `*end` is the terminator, as after a good
    // number. On refusal `value` keeps what it had.
    if (s.IsEmpty() || *end) {
      AfxMessageBox("Please enter an integer.", MB_ICONEXCLAMATION);
      dx->Fail();
      return;
    }
    value = static_cast<int>(v);
  } else {
    CString s;
    s.Format("%d", value);
    ::SetWindowTextA(h, s);
  }
}
void DDX_Text(CDataExchange* dx, int id, UINT& value) {
  int v = static_cast<int>(value);
  DDX_Text(dx, id, v);
  // Written back only after a successful save, so a refused entry leaves the member unchanged.
  if (dx->m_bSaveAndValidate && !dx->failed) value = static_cast<UINT>(v);
}
void DDX_Check(CDataExchange* dx, int id, int& value) {
  HWND h = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate)
    value = static_cast<int>(::SendMessageA(h, BM_GETCHECK, 0, 0));
  else
    ::SendMessageA(h, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}
void DDX_Radio(CDataExchange* dx, int id, int& value) {
  // The group runs from this control to the next one with WS_GROUP.
  HWND h = dx->PrepareCtrl(id);
  // -1 stands for no button checked. In the other direction, -1 matches no index and clears the
  // whole group.
  if (dx->m_bSaveAndValidate) value = -1;
  int index = 0;
  for (HWND c = h; c; c = ::GetWindow(c, GW_HWNDNEXT)) {
    // The first button usually carries WS_GROUP itself, so it is exempt. This test comes before
    // the one for the kind, so a control that is not a radio button can end the group too.
    if (c != h && (vandu::Info(c)->style & WS_GROUP)) break;
    // Other controls inside the group take no index: a radio button, a label and a radio button
    // count as 0 and 1.
    if (vandu::Info(c)->kind != vandu::Kind::Radio) continue;
    if (dx->m_bSaveAndValidate) {
      if (::SendMessageA(c, BM_GETCHECK, 0, 0) == BST_CHECKED) value = index;
    } else {
      ::SendMessageA(c, BM_SETCHECK, index == value ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    ++index;
  }
}
// The index is -1 when nothing is selected, and setting -1 clears the selection.
void DDX_CBIndex(CDataExchange* dx, int id, int& index) {
  HWND h = dx->PrepareCtrl(id);
  if (dx->m_bSaveAndValidate)
    index = static_cast<int>(::SendMessageA(h, CB_GETCURSEL, 0, 0));
  else
    ::SendMessageA(h, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}
void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  // DoDataExchange runs on each UpdateData, so a control that is already attached is left as it
  // is.
  if (control.m_hWnd) return;
  control.SubclassDlgItem(static_cast<UINT>(id), dx->m_pDlgWnd);
}
void DDV_MaxChars(CDataExchange* dx, const CString& value, int max) {
  // The length counts bytes, so a Chinese character in the ANSI code page counts as two. The
  // member is checked, not the control, so the matching DDX_Text has to come first.
  if (dx->m_bSaveAndValidate && value.GetLength() > max) {
    AfxMessageBox("Too many characters.", MB_ICONEXCLAMATION);
    dx->Fail();
  } else if (!dx->m_bSaveAndValidate) {
    (void)max;
  }
}
void DDV_MinMaxInt(CDataExchange* dx, int value, int min, int max) {
  // Both limits are allowed values. As with DDV_MaxChars, the DDX call that fills `value` must
  // come before this one.
  if (dx->m_bSaveAndValidate && (value < min || value > max)) {
    AfxMessageBox("Value out of range.", MB_ICONEXCLAMATION);
    dx->Fail();
  }
}

// ---- message boxes ----

namespace vandu {
// A test can answer message boxes instead of a person.
std::function<int(HWND, const std::string&, const std::string&, UINT)>& MessageBoxHook() {
  // Returned by reference, so assigning to it installs an answerer and assigning an empty function
  // removes it. MessageBoxA returns the function's result without building a box.
  static std::function<int(HWND, const std::string&, const std::string&, UINT)> f;
  return f;
}
}  // namespace vandu

const char* vandu::MessageBoxButtonText(int id) {
  switch (id) {
    case IDOK: return "确定";
    case IDCANCEL: return "取消";
    case IDABORT: return "中止(&A)";
    case IDRETRY: return "重试(&R)";
    case IDIGNORE: return "忽略(&I)";
    case IDYES: return "是(&Y)";
    case IDNO: return "否(&N)";
    default: return "";
  }
}

namespace {
// Both pointers refer to locals of MessageBoxA, which removes the entry before they go out of
// scope.
struct OpenBox {
  QMessageBox* box;
  int* forced;
};
std::map<HWND, OpenBox>& MessageBoxes() {
  // Never freed, so the map can still be used while static objects are being destroyed.
  static auto* m = new std::map<HWND, OpenBox>;
  return *m;
}
LRESULT CALLBACK MessageBoxWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CLOSE) {
    // Ends the box with IDCANCEL even if it has no cancel button.
    EndDialog(hwnd, IDCANCEL);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}
}  // namespace

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  vandu::EnsureGuiApplication();
  // A box asked for on a worker thread comes up on the user-interface thread,
  // which serves it even while it waits in a modal loop; the worker waits.
  if (QThread::currentThread() != qApp->thread()) {
    // The bytes are passed on unconverted, since the call on the other thread does the conversion
    // to UTF-8; converting here as well would garble the text.
    std::string t = text ? text : "", c = caption ? caption : "";
    int r = 0;
    QMetaObject::invokeMethod(
        qApp, [&] { r = MessageBoxA(owner, t.c_str(), c.c_str(), type); }, Qt::BlockingQueuedConnection);
    return r;
  }
  std::string t = vandu::GbkToUtf8(text ? text : ""), c = vandu::GbkToUtf8(caption ? caption : "");
  if (auto& hook = vandu::MessageBoxHook()) return hook(owner, t, c, type);
  QMessageBox box;
  box.setText(QString::fromStdString(t));
  box.setWindowTitle(QString::fromStdString(c));
  // As Windows draws one: a dialog with its caption and close button only
  // (no minimising or maximising), transient for its owner, and wide enough
  // that the caption is not cut.
  box.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    const int caption = QFontMetrics(QApplication::font()).horizontalAdvance(box.windowTitle()) + 96;
    // QMessageBox takes its size from its layout, so the minimum width goes in as a spacer of no
    // height, in a new last row across all columns.
    grid->addItem(new QSpacerItem(caption, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                  grid->columnCount());
  }
  if (CWnd* o = owner ? CWnd::FromHandlePermanent(owner) : nullptr) {
    QWidget* ow = o->Widget() ? o->Widget()->window() : nullptr;
    // Asking for the id makes Qt create the native window; until then windowHandle() is null and
    // no transient parent can be set.
    box.winId();
    if (ow && ow->windowHandle() && box.windowHandle()) box.windowHandle()->setTransientParent(ow->windowHandle());
  }
  // `type` packs several fields: this digit is the icon and the lowest one the button set.
  // MB_YESNO | MB_ICONQUESTION is 0x24, giving 0x20 here and 4 below.
  switch (type & 0xF0) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box.setIcon(QMessageBox::Information); break;
  }
  struct B {
    QMessageBox::StandardButton q;
    int id;
  };
  std::vector<B> buttons;
  switch (type & 0xF) {
    case MB_OKCANCEL: buttons = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
    case MB_ABORTRETRYIGNORE:
      buttons = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
      break;
    case MB_YESNOCANCEL:
      buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
      break;
    case MB_YESNO: buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
    case MB_RETRYCANCEL: buttons = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
    default: buttons = {{QMessageBox::Ok, IDOK}};
  }
  QMessageBox::StandardButtons all;
  for (auto& b : buttons) all |= b.q;
  box.setStandardButtons(all);
  // The buttons read as on a simplified-Chinese system.
  for (auto& b : buttons)
    if (QAbstractButton* q = box.button(b.q)) q->setText(QString::fromUtf8(vandu::MessageBoxButtonText(b.id)));
  size_t def = (type & MB_DEFBUTTON2) && buttons.size() > 1 ? 1 : 0;
  box.setDefaultButton(buttons[def].q);
  // The box has a window of its own ("#32770"): the thread's computer-based
  // training hooks hear it activate, and EndDialog on it ends the box.
  HWND self = vandu::CreateWindowRecord("#32770", WS_POPUP | WS_VISIBLE, 0, owner, 0, &MessageBoxWindowProc);
  int forced = 0;
  // Registered before the hooks run, because a hook may call EndDialog on this window at once.
  MessageBoxes()[self] = {&box, &forced};
  box.setProperty("vandu_hwnd", static_cast<qulonglong>(reinterpret_cast<uintptr_t>(self)));
  vandu::CallHooks(WH_CBT, HCBT_ACTIVATE, reinterpret_cast<WPARAM>(self), 0);
  // If a hook has already given the answer, the box must not run: done() before exec() would not
  // stop it from waiting.
  int r = forced ? QMessageBox::NoButton : box.exec();
  MessageBoxes().erase(self);
  ::DestroyWindow(self);
  if (forced) return forced;
  for (auto& b : buttons)
    if (b.q == r) return b.id;
  // Reached when the box closed without one of its buttons. A button set that ends in Cancel
  // counts as cancelled; otherwise the default button is the answer, so a box with OK alone gives
  // IDOK.
  return buttons.back().id == IDCANCEL ? IDCANCEL : buttons[def].id;
}

BOOL EndDialog(HWND hwnd, INT_PTR result) {
  auto it = MessageBoxes().find(hwnd);
  if (it != MessageBoxes().end()) {
    *it->second.forced = static_cast<int>(result);
    // The answer is stored first, then the box is closed with no button, so MessageBoxA returns
    // the stored value.
    it->second.box->done(QMessageBox::NoButton);
    return TRUE;
  }
  // Not a message box, so the handle must belong to a CDialog; for other handles the call fails
  // with an error code.
  if (auto* d = dynamic_cast<CDialog*>(CWnd::FromHandlePermanent(hwnd))) {
    d->EndDialog(static_cast<int>(result));
    return TRUE;
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

BOOL MessageBeep(UINT) {
  QApplication::beep();
  return TRUE;
}

int AfxMessageBox(LPCSTR text, UINT type, UINT) {
  CWinApp* app = AfxGetApp();
  CWnd* main = AfxGetMainWnd();
  // The caption is the application's name, or empty without one. The help argument is not used.
  return MessageBoxA(main ? main->m_hWnd : nullptr, text, app && app->m_pszAppName ? app->m_pszAppName : "", type);
}

int AfxMessageBox(UINT textId, UINT type, UINT help) {
  CString s;
  s.LoadString(textId);
  // The CString converts to LPCSTR, which picks the overload above.
  return AfxMessageBox(s, type, help);
}
