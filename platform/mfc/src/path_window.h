// The modal window of the file dialogs: an optional
// note, one path edit and OK/Cancel, placed over its owner.
#pragma once
#include <functional>
#include <string>

#include "afxwin.h"

namespace vandu {

struct PathWindowSpec {
  CWnd* owner = nullptr;
  const char* className = "";
  std::string title, note, okText;  // GBK
  int editId = 0;
  std::string initial;  // GBK
  int width = 420;
  // Checks the typed path on OK and may complete it; false keeps the window open.
  std::function<bool(HWND window, CString& path)> accept;
  // Called once the window exists, before it shows.
  std::function<void(HWND window)> created;
};

// The accepted path, or false when the user cancels.
bool RunPathWindow(const PathWindowSpec& spec, CString* chosen);

}  // namespace vandu
