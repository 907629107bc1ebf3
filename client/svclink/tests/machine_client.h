// For the library's tests against the real service: message-only windows on
// the test's thread and an inbox of what is posted to them, waited on with
// generous time-outs; the record lists the library fills; ANSI texts.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "RemoteService.h"

inline HWND MessageWindow() {
  return CreateWindowExA(0, "Static", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

// Text in the ANSI code page (GBK), as the library's callers send it.
inline std::string Ansi(const std::u16string& text) {
  char buffer[512];
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buffer, sizeof buffer, nullptr, nullptr);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n - 1)) : std::string();
}

struct Posted {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  std::vector<BYTE> data;  // the records of WM_NOTIFY_DISK_ALL_MOUNTED
};

// Everything posted to the thread's windows. `notify` is the notification
// window: what it receives with an owned payload is copied and freed here.
class Inbox {
 public:
  explicit Inbox(HWND notify) : m_notify(notify) {}
  ~Inbox() { Collect(); }

  // Pumps until `done` holds for what came since the last Clear.
  bool WaitFor(const std::function<bool(const Inbox&)>& done, int seconds = 90) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      Collect();
      if (done(*this)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  bool WaitFor(HWND hwnd, UINT message, int seconds = 90) {
    return WaitFor([&](const Inbox& in) { return in.Count(hwnd, message) > 0; }, seconds);
  }

  size_t Count(HWND hwnd, UINT message) const { return Of(hwnd, message).size(); }
  std::vector<Posted> Of(HWND hwnd, UINT message) const {
    std::vector<Posted> out;
    for (const Posted& p : m_got)
      if (p.hwnd == hwnd && p.message == message) out.push_back(p);
    return out;
  }
  const std::vector<Posted>& All() const { return m_got; }
  void Clear() {
    Collect();
    m_got.clear();
  }

 private:
  void Collect() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
      Posted p{m.hwnd, m.message, m.wParam, m.lParam, {}};
      if (m.hwnd == m_notify && m.message == WM_NOTIFY_DISK_ALL_MOUNTED) {
        auto* buffer = reinterpret_cast<NotifyBuffer*>(m.wParam);
        if (buffer->GetData()) p.data.assign(buffer->GetData(), buffer->GetData() + m.lParam);
        buffer->Release();
      } else if (m.hwnd == m_notify && m.message == WM_NOTIFY_MOUNT_FAILED) {
        auto* record = reinterpret_cast<MOUNT_FAILED_RECORD*>(m.wParam);
        const BYTE* b = reinterpret_cast<const BYTE*>(record);
        p.data.assign(b, b + sizeof *record);
        delete record;
      }
      m_got.push_back(std::move(p));
    }
  }

  HWND m_notify;
  std::vector<Posted> m_got;
};

template <typename Record>
class List final : public RecordList<Record> {
 public:
  int GetCount() override { return static_cast<int>(items.size()); }
  int Add(Record r) override {
    items.push_back(r);
    return GetCount() - 1;
  }
  void RemoveAll() override { items.clear(); }
  std::vector<Record> items;
};

// The boxes as the service lists them now.
inline std::vector<DISK_ENTRY> Boxes(IRemoteService* remote) {
  List<DISK_ENTRY> list;
  EXPECT_TRUE(remote->GetDisksList(&list));
  return list.items;
}

inline DWORD DriveBit(char letter) { return 1u << (letter - 'A'); }
inline bool DrivePresent(char letter) { return (GetLogicalDrives() & DriveBit(letter)) != 0; }
