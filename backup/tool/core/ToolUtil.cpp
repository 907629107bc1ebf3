// Small pieces the tool's dialogs share: name and password filters, the safe
// box test, the point-count threshold, string-table texts and messages.
#include <afxwin.h>
#include <win32/clipboard.h>
#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/global.h>
#include <win32/module.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "ToolCore.h"

// Checks names, passwords, paths and drives for the dialogs and fetches their texts. Most of the
// functions stand alone. PointsOverThreshold builds on ReadDelNumThreshold, IsTextAllowed on
// IsForbiddenNameChar, and ToolMessage on ToolString.
bool IsForbiddenNameChar(char16_t c) {
  static const char16_t kForbidden[] = u"~!#$%^&*()-+=|\\{}[];:\"',<>.?/";
  return c && std::char_traits<char16_t>::find(kForbidden, std::size(kForbidden) - 1, c) != nullptr;
}

BOOL IsTextAllowed(const char* ansi) {
  if (!ansi) return TRUE;
  // Converted before the test, because in a double-byte code page the second byte of a character
  // can equal a forbidden symbol such as the backslash.
  for (char16_t c : FromAnsi(ansi))
    if (IsForbiddenNameChar(c)) return FALSE;
  return TRUE;
}

BOOL IsPlainFolderName(const std::u16string& name) {
  static const char16_t kNever[] = u"\\/:*?\"<>|";
  // Stays true for ".", ".." or blanks alone, which would not name a folder of their own; ".a"
  // clears it.
  bool onlyDots = true;
  for (char16_t c : name) {
    if (c < 0x20 || std::char_traits<char16_t>::find(kNever, std::size(kNever) - 1, c)) return FALSE;
    if (c != u'.' && c != u' ') onlyDots = false;
  }
  return !name.empty() && !onlyDots;
}

// In "ab-1" the hyphen is U+002D, below the range, so the result is 2. An empty text gives npos.
size_t FirstDisallowedPasswordChar(const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] < 0x30 || text[i] > 0x12F) return i;
  return std::u16string::npos;
}

// Rebuilds the path one component at a time, looking each up below the long form made so far.
// `*out` is empty whenever the result is FALSE.
BOOL LongFormOfPath(const std::u16string& path, std::u16string* out) {
  out->clear();
  // The root stays: "X:\", "\\server\share\" or nothing for a relative path.
  size_t at = 0;
  if (path.size() >= 2 && path[1] == u':') {
    // "C:\a" starts at 3 and "C:a" at 2.
    at = path.size() > 2 && path[2] == u'\\' ? 3 : 2;
  } else if (path.rfind(u"\\\\", 0) == 0) {
    const size_t share = path.find(u'\\', 2);
    at = share == std::u16string::npos ? path.size() : path.find(u'\\', share + 1);
    // For "\\srv\share\x" the components start at 12, after the share, since a server or share
    // cannot be looked up like a file.
    at = at == std::u16string::npos ? path.size() : at + 1;
  }
  std::u16string done = path.substr(0, at);
  while (at < path.size()) {
    size_t end = path.find(u'\\', at);
    if (end == std::u16string::npos) end = path.size();
    std::u16string part = path.substr(at, end - at);
    // A wildcard would make the lookup match some other entry.
    if (part.find_first_of(u"*?") != std::u16string::npos) return FALSE;
    if (!part.empty() && part != u"." && part != u"..") {
      WIN32_FIND_DATAW found;
      HANDLE h = FindFirstFileW((done + part).c_str(), &found);
      if (h == INVALID_HANDLE_VALUE) return FALSE;
      FindClose(h);
      // Replaced only when the part is the alias itself, so "PROGRA~1" can become "Program Files"
      // while a long name keeps the case it was written in.
      if (found.cAlternateFileName[0] && lstrcmpiW(part.c_str(), found.cAlternateFileName) == 0) part = found.cFileName;
    }
    done += part;
    if (end < path.size()) done += u'\\';
    at = end + 1;
  }
  // Leaves room for the terminator: 259 characters at most.
  if (done.size() >= MAX_PATH) return FALSE;
  *out = done;
  return TRUE;
}

bool IsOnDrive(const std::u16string& path, const std::u16string& drive) {
  const auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
  return drive.size() >= 2 && path.size() >= 2 && upper(path[0]) == upper(drive[0]) && path[1] == drive[1];
}

// The library and its function are looked up once and kept for the life of the process. A failed
// load is remembered too, and every later call then gives FALSE. Only the answer 1 counts as a
// safe box.
BOOL IsSafeBoxDrive(int drive) {
  using IsSafeBoxFn = int (*)(int);
  static HMODULE module = LoadLibraryA("Boxprobe.dll");
  if (!module) return FALSE;
  static IsSafeBoxFn probe = reinterpret_cast<IsSafeBoxFn>(GetProcAddress(module, "IsSafeBox"));
  return probe && probe(drive) == 1;
}

BOOL ReadDelNumThreshold(const std::u16string& projectFile, std::string* out) {
  out->clear();
  const size_t slash = projectFile.find_last_of(u"\\/");
  const std::u16string path =
      (slash == std::u16string::npos ? std::u16string() : projectFile.substr(0, slash + 1)) + u"DelNumInfo.ini";
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  uint8_t buffer[4] = {};
  DWORD got = 0;
  // Three bytes cover the first character and the low byte of the second, whose high byte stays
  // zero: 31 00 32 gives "12".
  BOOL ok = ReadFile(h, buffer, 3, &got, nullptr);
  CloseHandle(h);
  if (!ok) return FALSE;
  std::u16string text;
  for (int i = 0; i + 1 < 4; i += 2) {
    char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (!c) break;
    text += c;
  }
  *out = ToAnsi(text);
  return TRUE;
}

BOOL PointsOverThreshold(const std::u16string& projectFile, DWORD pointCount) {
  std::string text;
  if (!ReadDelNumThreshold(projectFile, &text) || text.empty()) return FALSE;
  // A text that is no decimal number counts as unreadable.
  const bool negative = text[0] == '-';
  const std::string digits = negative ? text.substr(1) : text;
  // Also keeps std::stoi from throwing on text that is not a number.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return FALSE;
  const int n = std::stoi(digits);
  if (negative || n > 99) return FALSE;
  // Strictly more: with 12 in the file, 13 points give TRUE and 12 give FALSE.
  return pointCount > static_cast<DWORD>(n);
}

// An unknown id gives an empty text, and a text longer than 1023 characters is cut.
std::u16string ToolString(UINT id) {
  char16_t buffer[1024] = {};
  int n = LoadStringW(AfxGetResourceHandle(), id, buffer, 1024);
  return std::u16string(buffer, n > 0 ? n : 0);
}

// Without a caption id the application's name is the title; without an application object the
// caption stays empty. The result is the button pressed.
int ToolMessage(UINT id, UINT type, UINT captionId) {
  std::string caption;
  if (captionId)
    caption = ToAnsi(ToolString(captionId));
  else if (CWinApp* app = AfxGetApp(); app && app->m_pszAppName)
    caption = app->m_pszAppName;
  return MessageBoxA(nullptr, ToAnsi(ToolString(id)).c_str(), caption.c_str(), type);
}
