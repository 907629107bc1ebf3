// OLE drag and drop over the desktop's drag and drop (Qt; XDND between the
// programs of an X display). The source's data object is offered through a
// mime-data object that asks it for the data only when a target reads it;
// a target window registered with RegisterDragDrop hears the drag through
// its IDropTarget, with the drag's data as a data object.
#include "ole2.h"

#include <QApplication>
#include <QCursor>
#include <QDrag>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <win32/clipboard.h>
#include <win32/codepage.h>
#include <win32/files.h>

#include "bridge.h"
#include "vandu/shellhost.h"

extern "C" const IID IID_IEnumFORMATETC = {0x00000103, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
extern "C" const IID IID_IDropSource = {0x00000121, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
extern "C" const IID IID_IDropTarget = {0x00000122, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

HRESULT OleInitialize(void*) {
  vandu::EnsureGuiApplication();
  return CoInitialize(nullptr);
}

void OleUninitialize() { CoUninitialize(); }

namespace {

const QString kUriList = QStringLiteral("text/uri-list");
const QString kPlain = QStringLiteral("text/plain");
const QString kRegistered = QStringLiteral("application/x-vandu-cf-");

// The mime type a clipboard format travels as; empty when it cannot.
QString MimeOf(CLIPFORMAT cf) {
  if (cf == CF_HDROP) return kUriList;
  if (cf == CF_TEXT) return kPlain;
  char name[256];
  if (cf >= 0xC000 && GetClipboardFormatNameA(cf, name, sizeof name) > 0) return kRegistered + vandu::ToQt(name);
  return {};
}

CLIPFORMAT FormatOf(const QString& mime) {
  if (mime == kUriList) return CF_HDROP;
  if (mime == kPlain) return CF_TEXT;
  if (mime.startsWith(kRegistered))
    return static_cast<CLIPFORMAT>(RegisterClipboardFormatA(vandu::FromQt(mime.mid(kRegistered.size())).c_str()));
  return 0;
}

FORMATETC Etc(CLIPFORMAT cf) { return FORMATETC{cf, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}; }

Qt::DropActions ToQt(DWORD effects) {
  Qt::DropActions a;
  if (effects & DROPEFFECT_COPY) a |= Qt::CopyAction;
  if (effects & DROPEFFECT_MOVE) a |= Qt::MoveAction;
  if (effects & DROPEFFECT_LINK) a |= Qt::LinkAction;
  return a;
}

Qt::DropAction OneToQt(DWORD effect) {
  if (effect & DROPEFFECT_COPY) return Qt::CopyAction;
  if (effect & DROPEFFECT_MOVE) return Qt::MoveAction;
  if (effect & DROPEFFECT_LINK) return Qt::LinkAction;
  return Qt::IgnoreAction;
}

DWORD EffectsOf(Qt::DropActions a) {
  DWORD e = DROPEFFECT_NONE;
  if (a & Qt::CopyAction) e |= DROPEFFECT_COPY;
  if (a & Qt::MoveAction) e |= DROPEFFECT_MOVE;
  if (a & Qt::LinkAction) e |= DROPEFFECT_LINK;
  return e;
}

DWORD KeysOf(Qt::MouseButtons b, Qt::KeyboardModifiers m) {
  DWORD k = 0;
  if (b & Qt::LeftButton) k |= MK_LBUTTON;
  if (b & Qt::RightButton) k |= MK_RBUTTON;
  if (b & Qt::MiddleButton) k |= MK_MBUTTON;
  if (m & Qt::ShiftModifier) k |= MK_SHIFT;
  if (m & Qt::ControlModifier) k |= MK_CONTROL;
  return k;
}

HGLOBAL Block(const void* bytes, size_t n) {
  HGLOBAL h = GlobalAlloc(GHND, n);
  if (!h) return nullptr;
  if (n) std::memcpy(GlobalLock(h), bytes, n);
  GlobalUnlock(h);
  return h;
}

// The source's data object as mime data: read when a target asks.
class SourceMime : public QMimeData {
 public:
  explicit SourceMime(IDataObject* data) : data_(data) { data_->AddRef(); }
  ~SourceMime() override { data_->Release(); }
  IDataObject* Data() const { return data_; }

  QStringList formats() const override {
    QStringList out;
    void* e = nullptr;
    if (SUCCEEDED(data_->EnumFormatEtc(DATADIR_GET, &e)) && e) {
      auto* en = static_cast<IEnumFORMATETC*>(e);
      FORMATETC f;
      ULONG got = 0;
      while (en->Next(1, &f, &got) == S_OK && got == 1) {
        QString m = MimeOf(f.cfFormat);
        if (!m.isEmpty() && !out.contains(m)) out << m;
      }
      en->Release();
    } else {
      for (CLIPFORMAT cf : {CLIPFORMAT(CF_HDROP), CLIPFORMAT(CF_TEXT)}) {
        FORMATETC f = Etc(cf);
        if (data_->QueryGetData(&f) == S_OK) out << MimeOf(cf);
      }
    }
    return out;
  }
  bool hasFormat(const QString& mime) const override { return formats().contains(mime); }

 protected:
  QVariant retrieveData(const QString& mime, QMetaType type) const override {
    CLIPFORMAT cf = FormatOf(mime);
    if (!cf) return {};
    FORMATETC f = Etc(cf);
    STGMEDIUM m{};
    if (FAILED(data_->GetData(&f, &m)) || m.tymed != TYMED_HGLOBAL || !m.hGlobal) return {};
    QVariant out;
    if (cf == CF_HDROP) {
      QList<QUrl> urls;
      UINT n = DragQueryFileW(m.hGlobal, 0xFFFFFFFFu, nullptr, 0);
      for (UINT i = 0; i < n; ++i) {
        std::u16string path(DragQueryFileW(m.hGlobal, i, nullptr, 0), u'\0');
        DragQueryFileW(m.hGlobal, i, path.data(), static_cast<UINT>(path.size() + 1));
        std::string host;
        DWORD err = 0;
        if (vandu::ResolvePath(path, &host, &err)) urls << QUrl::fromLocalFile(QString::fromStdString(host));
      }
      if (type.id() == QMetaType::QVariantList || type.id() == QMetaType::QUrl) {
        QVariantList list;
        for (const QUrl& u : urls) list << u;
        out = list;
      } else {
        QByteArray bytes;
        for (const QUrl& u : urls) bytes += u.toEncoded() + "\r\n";
        out = bytes;
      }
    } else {
      SIZE_T size = GlobalSize(m.hGlobal);
      const char* p = static_cast<const char*>(GlobalLock(m.hGlobal));
      if (cf == CF_TEXT)
        out = vandu::ToQt(p, static_cast<int>(strnlen(p, size)));
      else
        out = QByteArray(p, static_cast<qsizetype>(size));
      GlobalUnlock(m.hGlobal);
    }
    ReleaseStgMedium(&m);
    return out;
  }

 private:
  IDataObject* data_;
};

// The data of a drag over one of our windows, as a data object. The drag's
// mime data lives as long as the drag; afterwards the object has no data.
class DragData final : public vandu::shell::ReadOnlyDataObject {
 public:
  explicit DragData(const QMimeData* mime) : mime_(const_cast<QMimeData*>(mime)) {}
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* f) override {
    if (!f) return E_INVALIDARG;
    if (!(f->tymed & TYMED_HGLOBAL) || !(f->dwAspect & DVASPECT_CONTENT)) return DV_E_FORMATETC;
    QString m = MimeOf(f->cfFormat);
    return mime_ && !m.isEmpty() && mime_->hasFormat(m) ? S_OK : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* f, STGMEDIUM* medium) override {
    if (!medium) return E_INVALIDARG;
    HRESULT q = QueryGetData(f);
    if (q != S_OK) return q;
    HGLOBAL h = nullptr;
    if (f->cfFormat == CF_HDROP) {
      std::vector<std::u16string> paths;
      for (const QUrl& u : mime_->urls()) {
        if (!u.isLocalFile()) continue;
        if (auto w = vandu::HostToWindowsPath(u.toLocalFile().toStdString())) paths.push_back(*w);
      }
      h = vandu::shell::MakeWideDropList(paths);
    } else if (f->cfFormat == CF_TEXT) {
      std::string a = vandu::FromQt(mime_->text());
      h = Block(a.c_str(), a.size() + 1);
    } else {
      QByteArray bytes = mime_->data(MimeOf(f->cfFormat));
      h = Block(bytes.constData(), static_cast<size_t>(bytes.size()));
    }
    if (!h) return E_OUTOFMEMORY;
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = h;
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }

 private:
  QPointer<QMimeData> mime_;
};

struct Target {
  IDropTarget* target = nullptr;
  IDataObject* data = nullptr;  // of the drag over the window now
};
std::map<HWND, Target>& Targets() {
  static auto* m = new std::map<HWND, Target>;
  return *m;
}

// Our own data object when the drag comes from this process.
IDataObject* DataOf(const QMimeData* mime) {
  if (auto* s = dynamic_cast<const SourceMime*>(mime)) {
    s->Data()->AddRef();
    return s->Data();
  }
  return new DragData(mime);
}

void EndDrag(Target& t) {
  if (t.data) t.data->Release();
  t.data = nullptr;
}

// What the drag loop hears before the desktop's drag does: the drop source
// decides whether a release drops and whether Escape or a key ends it. The
// source is asked outside the event's handling (it may run a modal loop of
// its own); a release it takes as a drop is handed back to the drag.
class DragFilter : public QObject {
 public:
  DragFilter(IDropSource* source, DWORD* effect) : source_(source), effect_(effect) {}
  bool cancelled = false;
  bool dropping = false;

  bool eventFilter(QObject* o, QEvent* e) override {
    if (!o->isWindowType()) return false;
    if (e == passing_) return false;
    if (busy_) {
      // Waiting for the source: the drag hears nothing meanwhile.
      return e->type() == QEvent::MouseMove || e->type() == QEvent::MouseButtonRelease ||
             e->type() == QEvent::MouseButtonPress || e->type() == QEvent::KeyPress;
    }
    switch (e->type()) {
      case QEvent::MouseMove: {
        auto* m = static_cast<QMouseEvent*>(e);
        source_->GiveFeedback(*effect_);
        HRESULT r = source_->QueryContinueDrag(FALSE, KeysOf(m->buttons() | Qt::LeftButton, m->modifiers()));
        if (r == DRAGDROP_S_CANCEL) {
          cancelled = true;
          QDrag::cancel();
          return true;
        }
        return false;
      }
      case QEvent::MouseButtonRelease: {
        auto* m = static_cast<QMouseEvent*>(e);
        Later(o, FALSE, KeysOf(m->buttons(), m->modifiers()), m->clone());
        return true;
      }
      case QEvent::KeyPress: {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() != Qt::Key_Escape) return false;
        Later(o, TRUE, KeysOf(QGuiApplication::mouseButtons(), k->modifiers()), nullptr);
        return true;
      }
      default: return false;
    }
  }

 private:
  void Later(QObject* target, BOOL escape, DWORD keys, QEvent* release) {
    busy_ = true;
    QPointer<QObject> to(target);
    QTimer::singleShot(0, this, [this, to, escape, keys, release] {
      HRESULT r = source_->QueryContinueDrag(escape, keys);
      busy_ = false;
      if (r == DRAGDROP_S_DROP && release && to) {
        dropping = true;
        passing_ = release;
        QCoreApplication::sendEvent(to, release);
        passing_ = nullptr;
      } else if (r != S_OK || !release) {
        cancelled = r == DRAGDROP_S_CANCEL;
        if (cancelled) QDrag::cancel();
      } else {
        // Released, yet the source goes on: nothing more can end the drag.
        cancelled = true;
        QDrag::cancel();
      }
      delete release;
    });
  }
  IDropSource* source_;
  DWORD* effect_;
  bool busy_ = false;
  QEvent* passing_ = nullptr;
};

}  // namespace

HRESULT DoDragDrop(IDataObject* data, IDropSource* source, DWORD okEffects, DWORD* effect) {
  if (!data || !source || !effect) return E_INVALIDARG;
  *effect = DROPEFFECT_NONE;
  vandu::EnsureGuiApplication();
  QObject* from = QApplication::widgetAt(QCursor::pos());
  if (!from) from = QApplication::activeWindow();
  if (!from) from = qApp;
  auto* drag = new QDrag(from);
  drag->setMimeData(new SourceMime(data));
  // The desktop's drag tells an action only when it differs from the last
  // one it told, in this drag or an earlier one of the process: a drag over
  // the target the last one ended on hears nothing. The last one told is
  // therefore where every drag starts.
  static Qt::DropAction told = Qt::IgnoreAction;
  DWORD now = EffectsOf(told);
  QObject::connect(drag, &QDrag::actionChanged, [&now, source](Qt::DropAction a) {
    told = a;
    now = EffectsOf(a);
    source->GiveFeedback(now);
  });
  QPointer<QDrag> alive(drag);
  DragFilter filter(source, &now);
  // Installed inside the drag's loop, so that it hears events first.
  QTimer::singleShot(0, &filter, [&filter] { qApp->installEventFilter(&filter); });
  Qt::DropAction done = drag->exec(ToQt(okEffects), OneToQt(okEffects));
  qApp->removeEventFilter(&filter);
  if (alive) QObject::disconnect(alive, &QDrag::actionChanged, nullptr, nullptr);
  if (filter.cancelled || !filter.dropping || done == Qt::IgnoreAction) return DRAGDROP_S_CANCEL;
  *effect = EffectsOf(done) & okEffects;
  return *effect ? DRAGDROP_S_DROP : DRAGDROP_S_CANCEL;
}

HRESULT RegisterDragDrop(HWND hwnd, IDropTarget* target) {
  CWnd* w = CWnd::FromHandlePermanent(hwnd);
  if (!w || !w->Widget()) return DRAGDROP_E_INVALIDHWND;
  if (!target) return E_INVALIDARG;
  auto& t = Targets();
  if (t.count(hwnd)) return DRAGDROP_E_ALREADYREGISTERED;
  target->AddRef();
  t[hwnd] = Target{target, nullptr};
  w->Widget()->setAcceptDrops(true);
  return S_OK;
}

HRESULT RevokeDragDrop(HWND hwnd) {
  auto& t = Targets();
  auto it = t.find(hwnd);
  if (it == t.end()) return DRAGDROP_E_NOTREGISTERED;
  EndDrag(it->second);
  it->second.target->Release();
  t.erase(it);
  if (CWnd* w = CWnd::FromHandlePermanent(hwnd))
    if (w->Widget()) w->Widget()->setAcceptDrops(false);
  return S_OK;
}

namespace vandu {
// A drag over a window registered as a drop target; false when it is not one.
bool HandleOleDrop(CWnd* w, QEvent* e) {
  auto& all = Targets();
  auto it = all.find(w->m_hWnd);
  if (it == all.end()) return false;
  IDropTarget* target = it->second.target;
  target->AddRef();
  if (e->type() == QEvent::DragLeave) {
    EndDrag(it->second);
    target->DragLeave();
    target->Release();
    return true;
  }
  auto* d = static_cast<QDropEvent*>(e);
  QPoint g = w->Widget()->mapToGlobal(d->position().toPoint());
  POINTL pt{g.x(), g.y()};
  DWORD keys = KeysOf(d->buttons(), d->modifiers());
  DWORD effect = EffectsOf(d->possibleActions());
  HRESULT r = S_OK;
  switch (e->type()) {
    case QEvent::DragEnter:
      EndDrag(it->second);
      it->second.data = DataOf(d->mimeData());
      r = target->DragEnter(it->second.data, keys, pt, &effect);
      break;
    case QEvent::DragMove: r = target->DragOver(keys, pt, &effect); break;
    case QEvent::Drop: {
      IDataObject* data = it->second.data ? it->second.data : DataOf(d->mimeData());
      if (data == it->second.data) data->AddRef();
      EndDrag(it->second);
      r = target->Drop(data, keys, pt, &effect);
      data->Release();
      break;
    }
    default: break;
  }
  target->Release();
  effect &= EffectsOf(d->possibleActions());
  if (FAILED(r)) effect = DROPEFFECT_NONE;
  if (effect != DROPEFFECT_NONE) {
    d->setDropAction(OneToQt(effect));
    d->accept();
  } else if (e->type() == QEvent::DragEnter) {
    d->accept();  // still hears the moves over the window
  } else {
    d->ignore();
  }
  return true;
}
}  // namespace vandu
