// The clipboard over the desktop's clipboard (Qt): text in and out, one
// opener at a time, blocks handed out that live until the clipboard closes.
#include <QApplication>
#include <QClipboard>
#include <algorithm>
#include <cstring>
#include <string>
#include <mutex>
#include <vector>

#include <win32/codepage.h>

#include "bridge.h"

namespace {

// Puts text on the desktop's clipboard and reads it back, and keeps a table of registered format
// names. One shared Board records whether the clipboard is open and which memory blocks to free
// when it closes; setting, getting and emptying all fail unless OpenClipboard came first. Its
// mutex is held only while those fields are used, not during calls into Qt. The text formats share
// one desktop text, so what was set as CF_TEXT can be read as CF_UNICODETEXT.
struct Board {
  std::mutex mu;
  bool open = false;
  HWND owner = nullptr;
  std::vector<HGLOBAL> handedOut;  // freed when the clipboard closes
};
Board& B() {
  // Never deleted, so the mutex and the list stay usable while static objects are destroyed at
  // exit.
  static Board* b = new Board;
  return *b;
}

QClipboard* Desktop() {
  vandu::EnsureGuiApplication();
  return QApplication::clipboard();
}

// Copies n bytes into a new movable block; null if the allocation fails. For text, n must include
// the terminator.
HGLOBAL Block(const void* bytes, size_t n) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, n);
  if (!h) return nullptr;
  std::memcpy(GlobalLock(h), bytes, n);
  GlobalUnlock(h);
  return h;
}

}  // namespace

BOOL OpenClipboard(HWND owner) {
  Board& b = B();
  std::lock_guard<std::mutex> g(b.mu);
  // The owner is not compared, so a second open fails even for the window that holds the
  // clipboard.
  if (b.open) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  b.open = true;
  b.owner = owner;
  return TRUE;
}

BOOL CloseClipboard() {
  Board& b = B();
  std::lock_guard<std::mutex> g(b.mu);
  if (!b.open) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return FALSE;
  }
  // Handles returned by GetClipboardData and those given to SetClipboardData both end here; a
  // caller must copy what it needs before closing.
  for (HGLOBAL h : b.handedOut) GlobalFree(h);
  b.handedOut.clear();
  b.open = false;
  b.owner = nullptr;
  return TRUE;
}

BOOL EmptyClipboard() {
  {
    std::lock_guard<std::mutex> g(B().mu);
    if (!B().open) {
      SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
      return FALSE;
    }
  }
  Desktop()->clear();
  return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data) {
  {
    std::lock_guard<std::mutex> g(B().mu);
    if (!B().open) {
      SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
      return nullptr;
    }
  }
  // On a failure here the block is not recorded, so it still belongs to the caller.
  if (!data || (format != CF_TEXT && format != CF_OEMTEXT && format != CF_UNICODETEXT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const SIZE_T n = GlobalSize(data);
  const auto* p = static_cast<const char*>(GlobalLock(data));
  if (!p) return nullptr;
  QString text;
  if (format == CF_UNICODETEXT) {
    const auto* w = reinterpret_cast<const char16_t*>(p);
    // The block's size bounds the search, as the text may lack a terminator: a block of 10 bytes
    // is read for at most 5 units.
    size_t len = 0;
    while (len < n / 2 && w[len]) ++len;
    text = QString::fromUtf16(w, static_cast<qsizetype>(len));
  } else {
    text = vandu::ToQt(p, static_cast<int>(strnlen(p, n)));
  }
  GlobalUnlock(data);
  Desktop()->setText(text);
  {
    // The clipboard owns the block now; it goes when the clipboard closes.
    std::lock_guard<std::mutex> g(B().mu);
    B().handedOut.push_back(data);
  }
  return data;
}

HANDLE GetClipboardData(UINT format) {
  {
    std::lock_guard<std::mutex> g(B().mu);
    if (!B().open) {
      SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
      return nullptr;
    }
  }
  // Each call makes a new block, even when the text came from this process. No text, or another
  // format, gives null.
  const QString text = Desktop()->text();
  if (text.isEmpty()) return nullptr;
  HGLOBAL h = nullptr;
  if (format == CF_UNICODETEXT) {
    std::u16string w = text.toStdU16String();
    // The terminator is copied too: "ab" takes 6 bytes.
    h = Block(w.c_str(), (w.size() + 1) * sizeof(char16_t));
  } else if (format == CF_TEXT || format == CF_OEMTEXT) {
    std::string a = vandu::FromQt(text);
    h = Block(a.c_str(), a.size() + 1);
  }
  if (h) {
    std::lock_guard<std::mutex> g(B().mu);
    B().handedOut.push_back(h);
  }
  return h;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  if (format != CF_TEXT && format != CF_OEMTEXT && format != CF_UNICODETEXT) return FALSE;
  return Desktop()->text().isEmpty() ? FALSE : TRUE;
}

namespace {
// Names are only appended, so a format number stays valid for the life of the process.
struct Formats {
  std::mutex mu;
  std::vector<std::u16string> names;  // format 0xC000 + i
};
Formats& F() {
  static Formats* f = new Formats;
  return *f;
}
}  // namespace

UINT RegisterClipboardFormatW(LPCWSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Formats& f = F();
  std::lock_guard<std::mutex> g(f.mu);
  // The same name in any letter case gets its earlier number back. The first name gets 0xC000, the
  // next different one 0xC001.
  for (size_t i = 0; i < f.names.size(); ++i)
    if (vandu::EqualNoCase(f.names[i], name)) return static_cast<UINT>(0xC000 + i);
  // The last number given out is 0xC000 + 0x3FFE = 0xFFFE, which still fits in 16 bits.
  if (f.names.size() >= 0x3FFF) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  f.names.emplace_back(name);
  return static_cast<UINT>(0xC000 + f.names.size() - 1);
}

UINT RegisterClipboardFormatA(LPCSTR name) {
  // Passes null on so that the wide version sets the error code.
  if (!name) return RegisterClipboardFormatW(nullptr);
  return RegisterClipboardFormatW(vandu::GbkToWide(name).c_str());
}

int GetClipboardFormatNameA(UINT format, LPSTR name, int size) {
  Formats& f = F();
  std::string a;
  {
    std::lock_guard<std::mutex> g(f.mu);
    if (format < 0xC000 || format - 0xC000 >= f.names.size()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    a = vandu::WideToGbk(f.names[format - 0xC000]);
  }
  if (!name || size <= 0) return 0;
  // One byte is kept for the terminator: "Rich Text" with size 5 gives "Rich" and returns 4.
  int n = std::min<int>(static_cast<int>(a.size()), size - 1);
  std::memcpy(name, a.data(), static_cast<size_t>(n));
  name[n] = 0;
  return n;
}
