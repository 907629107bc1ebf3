// Dropped-file lists (DROPFILES) made and handed to windows that accept files dragged from other programs.
#include "shell_drop.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>
#include <cstring>

#include <win32/codepage.h>
#include <win32/files.h>

#include "bridge.h"

// The block is the header, each path with its own zero, and one more zero that ends the list:
// "C:\a" and "C:\b" take sizeof(DROPFILES) + 5 + 5 + 1 bytes. The header's first field is the
// offset of the names, and its last says they are not wide.
std::vector<BYTE> vandu::DropFilesBlock(const std::vector<std::string>& gbkPaths) {
  std::vector<BYTE> b(sizeof(DROPFILES));
  DROPFILES h{sizeof(DROPFILES), {0, 0}, FALSE, FALSE};
  std::memcpy(b.data(), &h, sizeof h);
  for (const auto& p : gbkPaths) {
    b.insert(b.end(), p.begin(), p.end());
    b.push_back(0);
  }
  b.push_back(0);
  return b;
}

// The caller owns the returned handle, which is null when the allocation fails.
HDROP vandu::MakeDrop(const std::vector<std::string>& gbkPaths) {
  std::vector<BYTE> b = DropFilesBlock(gbkPaths);
  HGLOBAL h = GlobalAlloc(GHND, b.size());
  if (!h) return nullptr;
  std::memcpy(GlobalLock(h), b.data(), b.size());
  GlobalUnlock(h);
  return h;
}

void DragAcceptFiles(HWND hwnd, BOOL accept) {
  CWnd* w = CWnd::FromHandle(hwnd);
  if (!w || !w->Widget()) return;
  // HandleFileDrop tests this style bit, while Qt delivers drag events only after setAcceptDrops,
  // so both are set together.
  if (auto* i = vandu::Info(hwnd))
    i->exStyle = accept ? (i->exStyle | WS_EX_ACCEPTFILES) : (i->exStyle & ~WS_EX_ACCEPTFILES);
  w->Widget()->setAcceptDrops(accept != FALSE);
}

namespace vandu {
// Files dragged from another program onto a window that accepts them.
bool HandleFileDrop(CWnd* w, QEvent* e) {
  auto* info = Info(w->m_hWnd);
  if (!info || !(info->exStyle & WS_EX_ACCEPTFILES)) return false;
  auto* d = static_cast<QDropEvent*>(e);
  const QMimeData* m = d->mimeData();
  if (!m || !m->hasUrls()) return false;
  // Entering and moving only need acceptance; the files are read at the drop.
  if (e->type() != QEvent::Drop) {
    d->acceptProposedAction();
    return true;
  }
  std::vector<std::string> paths;
  for (const QUrl& u : m->urls()) {
    if (!u.isLocalFile()) continue;
    if (auto win = HostToWindowsPath(u.toLocalFile().toStdString())) paths.push_back(WideToGbk(*win));
  }
  d->acceptProposedAction();
  // The drop is used up even when no file has a Windows path, but the window gets no message.
  if (paths.empty()) return true;
  HDROP drop = MakeDrop(paths);
  ::PostMessageA(w->m_hWnd, WM_DROPFILES, reinterpret_cast<WPARAM>(drop), 0);
  return true;
}
}  // namespace vandu
