// Internals shared by the standard controls' sources: the widget each class
// is built on and the window procedure of each class.
#pragma once
#include <QString>
#include <QWidget>

#include "bridge.h"

namespace vandu {

// The window handle bound to a control's widget, or null.
HWND HandleOf(QWidget* w);
// Sends WM_COMMAND with `code` to the control's parent at once, as Windows
// does (nothing is posted).
void Notify(QWidget* w, WORD code);

// Each class's widget and window procedure. A procedure answers the
// messages of its class and returns false for what it leaves to the common
// control handling (texts, fonts, defaults).
QWidget* NewButton(Kind kind, DWORD style, QWidget* parent);
bool ButtonDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

QWidget* NewEdit(DWORD style, QWidget* parent);
QString EditText(QWidget* q);
void SetEditText(QWidget* q, const QString& s);
// As much of `text` as a single-line edit's limit lets in over its selection.
QString FitEditText(QWidget* q, const QString& text);
bool EditDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

QWidget* NewStatic(QWidget* parent);
QString& StaticText(QWidget* q);
bool StaticDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

QWidget* NewCombo(DWORD style, QWidget* parent);
bool ComboDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

QWidget* NewListView(QWidget* parent);
bool ListViewDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);

}  // namespace vandu
