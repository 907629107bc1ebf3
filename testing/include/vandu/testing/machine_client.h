// For the library's tests against the real service: the service with the
// real soft-key provider and a client connected to it; an inbox of what is
// posted to the message-only windows on the test's thread, waited on with
// generous time-outs.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "ClientHelpers.h"
#include "RemoteService.h"
#include "ServiceMachine.h"
#include "SoftKeyLogon.h"

// The service on a fresh machine with the real soft-key provider, and a
// soft-key account made as the logon tool's set-up makes it.
inline void StartWithSoftKeyAccount(svctest::ServiceMachine* m, const char* account, const char* identity,
                                    const char* password, const char* rootKey = nullptr) {
  m->realSoftKey = true;
  m->Start();
  if (::testing::Test::HasFatalFailure()) return;
  std::string error;
  ASSERT_TRUE(SoftKeyLogon::CreateAccount(account, identity, password, &error, rootKey)) << error;
}

// A client of the service on the loopback port: its notifications go to
// `main`, the `registered` windows stand in its registry.
inline void ConnectClient(HWND main, std::initializer_list<HWND> registered, IServiceConnection** connection) {
  *connection = CreateRemoteServiceStub();
  ASSERT_NE(*connection, nullptr);
  ASSERT_TRUE(svctest::WaitUntil([&] { return (*connection)->Connect(0x7F000001, 7740); }, 60000));
  ASSERT_TRUE((*connection)->StartNotifications(main));
  for (HWND window : registered) (*connection)->GetRemoteService()->GetRegistry()->RegisterWindow(window);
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

// The boxes as the service lists them now.
inline std::vector<DISK_ENTRY> Boxes(IRemoteService* remote) {
  List<DISK_ENTRY> list;
  EXPECT_TRUE(remote->GetDisksList(&list));
  return list.items;
}

inline DWORD DriveBit(char letter) { return 1u << (letter - 'A'); }
inline bool DrivePresent(char letter) { return (GetLogicalDrives() & DriveBit(letter)) != 0; }
