// A window registered for disk interfaces hears a simulated key come and
// go as WM_DEVICECHANGE, on its own thread, with the broadcast record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "vandu/testing/fresh_machine.h"
#include "win32/setupapi.h"

namespace {

struct Seen {
  WPARAM type;
  std::string name;
  std::thread::id thread;
};
// Never cleared, so the counts passed to PumpUntil are totals. It has no lock because a window's
// procedure runs on the thread that owns the window, the same one that reads this list.
std::vector<Seen> g_seen;

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_DEVICECHANGE) {
    auto* r = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(l);
    // The name belongs to the interface form of the record, so the type is checked before it is
    // read; a null or different record is kept as "?".
    g_seen.push_back(
        {w, r && r->dbcc_devicetype == DBT_DEVTYP_DEVICEINTERFACE ? r->dbcc_name : "?", std::this_thread::get_id()});
    return TRUE;
  }
  return DefWindowProc(h, m, w, l);
}

// Makes up to ms / 5 turns with a 5 ms sleep in each, so 5000 gives 1000 turns, and stops early
// once n records are in. Proc is reached through this thread's message calls, so a plain sleep
// would not do.
bool PumpUntil(size_t n, int ms = 5000) {
  for (int i = 0; i < ms / 5 && g_seen.size() < n; ++i) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return g_seen.size() >= n;
}

// VANDU_BUILD_DIR must be set, since a std::string cannot be built from null. 0 means the tool ran
// and succeeded.
int Tool(const std::string& args) {
  return std::system((std::string(std::getenv("VANDU_BUILD_DIR")) + "/bin/vmachine " + args + " >/dev/null").c_str());
}

TEST(DeviceWindow, ArrivalAndRemovalAreSentToTheWindow) {
  vandu::test::BootedMachine machine("vandu-devwin");
  ASSERT_TRUE(machine.booted);
  HWND w = vandu::CreateWindowRecord("devices", 0, 0, HWND_MESSAGE, 0, Proc);
  ASSERT_NE(w, nullptr);
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = GUID_DEVINTERFACE_DISK;
  HDEVNOTIFY n = RegisterDeviceNotificationA(w, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(n, nullptr) << GetLastError();

  ASSERT_EQ(Tool("plug pellar-usb --id U1"), 0);  // another class: not sent
  ASSERT_EQ(Tool("plug pellar-stor --id S1 --serial W1"), 0);
  ASSERT_TRUE(PumpUntil(1));
  ASSERT_EQ(Tool("unplug S1"), 0);
  ASSERT_TRUE(PumpUntil(2));
  const std::string path =
      "\\\\?\\usbstor#disk&ven_morvane&prod_pellarkey&rev_2.1#w1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  // An exact two also shows that the pellar-usb key left no record.
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].type, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
  EXPECT_EQ(g_seen[0].name, path);
  EXPECT_EQ(g_seen[1].type, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
  EXPECT_EQ(g_seen[1].thread, std::this_thread::get_id());

  // Unregistered: nothing more comes.
  EXPECT_TRUE(UnregisterDeviceNotification(n));
  ASSERT_EQ(Tool("plug S1"), 0);
  // Two records are already held, so a third would end the wait early; here all 60 turns must pass
  // without one.
  EXPECT_FALSE(PumpUntil(3, 300));
  DestroyWindow(w);
}

}  // namespace
