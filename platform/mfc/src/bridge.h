// Library internals shared by the source files: the Qt side of windows.
#pragma once
#include <QColor>
#include <QFont>
#include <QImage>
#include <QObject>
#include <QRegion>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "afxwin.h"

namespace vandu {

enum class Kind {
  Generic,
  Native,
  Dialog,
  ListView,
  Static,
  PushButton,
  CheckBox,
  Radio,
  GroupBox,
  OwnerButton,
  Edit,
  Combo,
  Progress,
  Slider,
  Tab
};

// Per-window library state kept beside the CWnd.
struct WndInfo {
  Kind kind = Kind::Generic;
  DWORD style = 0;
  DWORD exStyle = 0;
  UINT id = 0;
  HWND parent = nullptr;
  HFONT font = nullptr;
  HBITMAP image = nullptr;  // SS_BITMAP
  bool trackLeave = false;
  bool trackHover = false;
  DWORD hoverTime = 1;
  HCURSOR cursor = nullptr;  // set by SetCursor during WM_SETCURSOR
  int limit = 0;
  bool dragging = false;
  QPoint dragOffset;
  std::shared_ptr<QImage> clientBuffer;  // drawn by CClientDC outside painting
  HICON icons[2] = {};                   // WM_SETICON: small (0) and big (1)
  std::string className;                 // of a generic window created with one
};

WndInfo* Info(HWND h);
WndInfo* Info(const CWnd* w);
// The window of a widget of the class library, or null.
CWnd* WindowOfWidget(const QObject* o);
QString ToQt(const char* gbk, int n = -1);
std::string FromQt(const QString& s);
QColor ToColor(COLORREF c);
COLORREF FromColor(const QColor& c);
// The plain widget of generic windows, static controls and dialogs.
QWidget* NewPlainWidget(QWidget* parent, bool topLevel);
// Builds a control widget for a template item or a Create call.
QWidget* NewControlWidget(Kind kind, const std::string& className, DWORD style, QWidget* parent);
Kind KindOf(WORD classOrdinal, const std::string& className, DWORD style);
// Window procedures of the standard control kinds (called from DefWindowProc).
bool ControlDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
// Draws a static control's face.
void PaintStatic(CWnd* w, CDC* dc);
void PaintList(CWnd* w, CDC* dc);
// The tab control's window procedure (tabctrl.cpp); false for what it leaves
// to the common control handling.
bool TabDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
// The tabs of a tab control: text (UTF-8) and rectangle in its client area.
std::vector<std::pair<std::string, RECT>> TabItems(HWND tab);
QFont MakeQFont(const LOGFONT& lf);
HFONT DefaultGuiFont();
// The set cursor of the current WM_SETCURSOR.
HCURSOR& PendingCursor();
QImage DibToImage(const BITMAPINFO* bmi, const void* bits, bool* ok);
const LOGFONT* LogFontOf(HFONT h);
CWnd* TopLevelOf(CWnd* w);
// Shows the window's system menu below its top-left corner and posts
// WM_SYSCOMMAND with the chosen command (Alt+Space).
void ShowSystemMenu(HWND top);
// A window's text as a test may read it (empty for password edits).
QString PublishedText(CWnd* w);
// Every window of this process that has a widget.
std::vector<CWnd*> AllWindows();
// With VANDU_UI_MAP set, keeps <that folder>/<pid>.map up to date with the
// process's window tree, for tests that drive the program from outside.
void StartUiMapPublisher();
// Keeps a top-level widget's position the one the display has (frame_sync.cpp).
void FollowRealFrame(QWidget* w);

}  // namespace vandu

class QEvent;
namespace vandu {
// Files dropped from another program on a window that accepts them (shell_drop.cpp).
bool HandleFileDrop(CWnd* w, QEvent* e);
// Drags over a window registered with RegisterDragDrop (oledrag.cpp).
bool HandleOleDrop(CWnd* w, QEvent* e);
}  // namespace vandu
