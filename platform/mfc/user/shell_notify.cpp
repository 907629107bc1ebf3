// Shell change notifications: registered listeners hear the events of their
// mask as a message sent to their window.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <windows.h>

namespace {

// Keeps a list of windows that want shell events and tells each one whose mask shares a bit with
// the event. SHChangeNotify fills one record, picks the listeners under the lock, then sends to
// them one after another without it.
struct Listener {
  ULONG id;
  HWND window;
  LONG mask;
  UINT message;
};

struct Listeners {
  std::mutex mu;
  std::vector<Listener> all;
  // Starts at 1, because a registration returns 0 for failure.
  ULONG next = 1;
};

Listeners& L() {
  static Listeners* l = new Listeners;
  return *l;
}

void CopyItem(UINT flags, const void* item, char* text, DWORD_PTR* value) {
  if (!item) return;
  switch (flags & SHCNF_TYPE) {
    // Copies at most 259 characters and relies on the zeroed record for the ending zero.
    case SHCNF_PATHA: std::strncpy(text, static_cast<const char*>(item), 259); break;
    case SHCNF_PATHW: {
      const auto* w = static_cast<const WCHAR*>(item);
      WideCharToMultiByte(CP_ACP, 0, w, -1, text, 260, nullptr, nullptr);
      text[259] = 0;
      break;
    }
    // For this kind the pointer itself is the number.
    case SHCNF_DWORD: *value = reinterpret_cast<DWORD_PTR>(item); break;
    default: break;  // item lists are not kept
  }
}

}  // namespace

ULONG SHChangeNotifyRegister(HWND window, int, LONG mask, UINT message, int, const SHChangeNotifyEntry*) {
  if (!window || !IsWindow(window) || !mask) return 0;
  Listeners& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  l.all.push_back(Listener{l.next, window, mask, message});
  return l.next++;
}

BOOL SHChangeNotifyDeregister(ULONG id) {
  Listeners& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  auto it = std::find_if(l.all.begin(), l.all.end(), [&](const Listener& x) { return x.id == id; });
  if (it == l.all.end()) return FALSE;
  l.all.erase(it);
  return TRUE;
}

void SHChangeNotify(LONG event, UINT flags, const void* item1, const void* item2) {
  if (!event) return;
  SHCHANGENOTIFYRECORD record{};
  record.event = event;
  record.flags = flags & SHCNF_TYPE;
  CopyItem(flags, item1, record.item1, &record.value1);
  CopyItem(flags, item2, record.item2, &record.value2);
  // Sending from a copy lets a listener register or deregister while it handles the event without
  // blocking on the lock.
  std::vector<Listener> hear;
  {
    Listeners& l = L();
    std::lock_guard<std::mutex> g(l.mu);
    for (const Listener& x : l.all)
      if (x.mask & event) hear.push_back(x);
  }
  for (const Listener& x : hear) {
    if (!IsWindow(x.window)) continue;
    DWORD_PTR result = 0;
    // The record lives on this stack, so a listener must copy what it wants to keep. Each window
    // gets up to a second.
    SendMessageTimeoutA(x.window, x.message, reinterpret_cast<WPARAM>(&record), event, SMTO_ABORTIFHUNG, 1000, &result);
  }
}
