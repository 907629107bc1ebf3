// Internals of the window layer shared by wnd.cpp and events.cpp.
#pragma once
#include <QObject>

#include "afxwin.h"

namespace vandu::wnd {

// The window of a widget of the class library, or null.
CWnd* ByWidget(const QObject* o);
// Runs the pre-translation of the message's window and its parents.
BOOL WalkPreTranslate(MSG* m);
// The event filter of every window's widget, and a new filter of the
// application's input events.
QObject* Bridge();
QObject* NewInputFilter();

}  // namespace vandu::wnd
