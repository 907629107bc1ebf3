// The window of the system's open and save dialogs: the machine's drives
// and folders with Windows paths, the files the chosen type shows, the file
// name typed or picked, and the system's questions and refusals.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "afxwin.h"

namespace vandu {

struct FileWindowSpec {
  CWnd* owner = nullptr;
  bool open = true;
  DWORD flags = 0;    // OFN_*
  std::string title;  // GBK; empty: "打开" or "另存为"
  // (name, patterns "*.a;*.b"), GBK
  std::vector<std::pair<std::string, std::string>> filters;
  std::string defaultExt, initialDir, initialFile;  // GBK
  // Called once the window exists, before it shows.
  std::function<void(CWnd* window)> created;
  // Called when the user has answered, before the window goes.
  std::function<void()> closing;
};

// "Text (*.txt)|*.txt||" (class library) or NUL-separated pairs ending in
// two NULs (OPENFILENAME) as pairs.
std::vector<std::pair<std::string, std::string>> ParseFileFilter(const char* filter, bool bars);

// The chosen file (GBK Windows path), or false when the user cancels.
bool RunFileWindow(const FileWindowSpec& spec, std::string* chosen);

}  // namespace vandu
