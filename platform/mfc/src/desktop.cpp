// The screen, the work area and the taskbar's edge (win32/desktop.h).
#include "win32/desktop.h"

#include <QGuiApplication>
#include <QScreen>
#include <cstdlib>
#include <cstring>
#include <string>

#include "afxwin.h"

namespace {

struct Taskbar {
  // While this is false, `rc` may hold the whole screen and means nothing, so callers test it
  // first.
  bool present = false;
  UINT edge = ABE_BOTTOM;
  RECT rc{};
};

RECT ScreenRect() {
  // The screen can be asked for once a QGuiApplication exists. With no screen at all, 1024 by 768
  // is assumed.
  vandu::EnsureGuiApplication();
  QScreen* s = QGuiApplication::primaryScreen();
  const QRect g = s ? s->geometry() : QRect(0, 0, 1024, 768);
  // Built from the sizes because QRect::right() and bottom() lie one below the edges RECT uses.
  return RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}

Taskbar FindTaskbar() {
  Taskbar t;
  const RECT screen = ScreenRect();
  // The variable takes the place of the real desktop and is read anew at each call. On a 1920 by
  // 1080 screen at the origin "left:48" gives (0, 0, 48, 1080). Without a colon the thickness is
  // 30, and an unknown side means the bottom.
  if (const char* v = std::getenv("VANDU_TASKBAR")) {
    std::string spec(v);
    if (spec.empty() || spec == "none") return t;
    int thickness = 30;
    if (size_t colon = spec.find(':'); colon != std::string::npos) {
      // atoi gives 0 for text that is no number, which then counts as no taskbar.
      thickness = std::atoi(spec.c_str() + colon + 1);
      spec.resize(colon);
    }
    if (thickness <= 0) return t;
    t.present = true;
    t.rc = screen;
    if (spec == "top") {
      t.edge = ABE_TOP;
      t.rc.bottom = screen.top + thickness;
    } else if (spec == "left") {
      t.edge = ABE_LEFT;
      t.rc.right = screen.left + thickness;
    } else if (spec == "right") {
      t.edge = ABE_RIGHT;
      t.rc.left = screen.right - thickness;
    } else {
      t.edge = ABE_BOTTOM;
      t.rc.top = screen.bottom - thickness;
    }
    return t;
  }
  // A desktop panel: the side of the screen the available area leaves out.
  QScreen* s = QGuiApplication::primaryScreen();
  if (!s) return t;
  const QRect a = s->availableGeometry();
  const RECT work{a.left(), a.top(), a.left() + a.width(), a.top() + a.height()};
  t.rc = screen;
  // The first side with a gap wins, in the order bottom, top, left, right. A height of 1080 with
  // 1040 available gives a bar from 1040 to 1080.
  if (work.bottom < screen.bottom) {
    t.edge = ABE_BOTTOM;
    t.rc.top = work.bottom;
  } else if (work.top > screen.top) {
    t.edge = ABE_TOP;
    t.rc.bottom = work.top;
  } else if (work.left > screen.left) {
    t.edge = ABE_LEFT;
    t.rc.right = work.left;
  } else if (work.right < screen.right) {
    t.edge = ABE_RIGHT;
    t.rc.left = work.right;
  } else {
    return t;
  }
  t.present = true;
  return t;
}

}  // namespace

int GetSystemMetrics(int index) {
  const RECT s = ScreenRect();
  if (index == SM_CXSCREEN) return s.right - s.left;
  if (index == SM_CYSCREEN) return s.bottom - s.top;
  return 0;
}

BOOL SystemParametersInfoA(UINT action, UINT, PVOID param, UINT) {
  if (action != SPI_GETWORKAREA || !param) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The work area is the screen less the bar SHAppBarMessage reports, so the two answers fit
  // together.
  RECT work = ScreenRect();
  const Taskbar t = FindTaskbar();
  if (t.present) {
    switch (t.edge) {
      case ABE_BOTTOM: work.bottom = t.rc.top; break;
      case ABE_TOP: work.top = t.rc.bottom; break;
      case ABE_LEFT: work.left = t.rc.right; break;
      default: work.right = t.rc.left; break;
    }
  }
  *static_cast<RECT*>(param) = work;
  return TRUE;
}

UINT_PTR SHAppBarMessage(DWORD message, PAPPBARDATA data) {
  if (message != ABM_GETTASKBARPOS || !data) return 0;
  const Taskbar t = FindTaskbar();
  // `data` is left untouched when there is no taskbar.
  if (!t.present) return FALSE;
  data->uEdge = t.edge;
  data->rc = t.rc;
  return TRUE;
}
