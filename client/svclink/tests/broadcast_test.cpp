// The volume broadcast: every top-level window of the program hears the
// device change (message-only and child windows do not), and the shell's
// listeners hear drive added or removed per drive of the mask.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RemoteServiceStub.h"

namespace {

// Each test makes the real calls and reads what a window procedure recorded. Proc turns device
// changes and shell messages into Heard entries in one process-wide log, which Of filters by
// message. The fixture makes two top-level windows, a child and a message-only window anew for
// each test, then empties the log. No test pumps messages, so a broadcast must have reached its
// windows by the time it returns. Tests clear the log between steps, since entries of an earlier
// broadcast would spoil the counts.
constexpr UINT kShellMessage = WM_USER + 77;

struct Heard {
  HWND window;
  UINT message;
  // The device event for WM_DEVICECHANGE; for a shell message the event id, which arrives in
  // lParam.
  WPARAM wParam;
  DWORD mask;
  std::string path;
};
// Static because Proc is a plain callback and gets no pointer to the fixture.
std::vector<Heard>& Log() {
  static std::vector<Heard> log;
  return log;
}

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_DEVICECHANGE) {
    auto* v = reinterpret_cast<DEV_BROADCAST_VOLUME*>(l);
    Log().push_back({h, m, w, v->dbcv_devicetype == DBT_DEVTYP_VOLUME ? v->dbcv_unitmask : 0, {}});
    return TRUE;
  }
  if (m == kShellMessage) {
    auto* r = reinterpret_cast<SHCHANGENOTIFYRECORD*>(w);
    Log().push_back({h, m, static_cast<WPARAM>(l), 0, r->item1});
    return 0;
  }
  return DefWindowProcA(h, m, w, l);
}

class Broadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "BroadcastTest";
    RegisterClassA(&wc);
    // Creation order matters: the first test expects top1 to hear before top2.
    top1 = CreateWindowExA(0, "BroadcastTest", "one", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    top2 = CreateWindowExA(0, "BroadcastTest", "two", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    child = CreateWindowExA(0, "BroadcastTest", "child", WS_CHILD, 0, 0, 1, 1, top1, nullptr, nullptr, nullptr);
    message = CreateWindowExA(0, "BroadcastTest", "msg", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    Log().clear();
  }
  void TearDown() override {
    // The child goes before top1, whose destruction would take it along and leave a stale handle.
    for (HWND h : {child, top1, top2, message}) DestroyWindow(h);
  }
  std::vector<Heard> Of(UINT m) const {
    std::vector<Heard> out;
    for (const Heard& h : Log())
      if (h.message == m) out.push_back(h);
    return out;
  }
  HWND top1, top2, child, message;
};

TEST_F(Broadcast, EveryTopLevelWindowHearsTheMask) {
  // Drive number 0 comes with a non-zero mask, and the windows must see exactly that mask: bit 0
  // (A:) is not added.
  BroadcastVolumeChange(DBT_DEVICEARRIVAL, 0, (1u << 4) | (1u << 25));  // E: and Z:
  auto heard = Of(WM_DEVICECHANGE);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].window, top1);
  EXPECT_EQ(heard[1].window, top2);
  for (const Heard& h : heard) {
    EXPECT_EQ(h.wParam, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(h.mask, (1u << 4) | (1u << 25));
  }
}

TEST_F(Broadcast, ZeroMaskTakesTheDriveNumberAndNothingWithout) {
  BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, 7, 0);  // H:
  auto heard = Of(WM_DEVICECHANGE);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].mask, 1u << 7);
  EXPECT_EQ(heard[0].wParam, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
  Log().clear();
  // Valid numbers run from 0 (A:) to 25 (Z:), so 26 and -1 fall just outside and nothing may be
  // sent.
  BroadcastVolumeChange(DBT_DEVICEARRIVAL, 26, 0);
  BroadcastVolumeChange(DBT_DEVICEARRIVAL, -1, 0);
  EXPECT_TRUE(Log().empty());
}

TEST_F(Broadcast, ShellListenersHearEachDriveOfTheirMask) {
  ULONG added = SHChangeNotifyRegister(top1, SHCNRF_ShellLevel, SHCNE_DRIVEADD, kShellMessage, 0, nullptr);
  ULONG removed =
      SHChangeNotifyRegister(top2, SHCNRF_ShellLevel, SHCNE_DRIVEREMOVED | SHCNE_UPDATEITEM, kShellMessage, 0, nullptr);
  ASSERT_NE(added, 0u);
  ASSERT_NE(removed, 0u);
  EXPECT_EQ(SHChangeNotifyRegister(top1, 0, 0, kShellMessage, 0, nullptr), 0u) << "an empty mask hears nothing";

  // Bits 3 and 5 give two messages, D: before F:. top2 stays silent because its mask lacks
  // SHCNE_DRIVEADD.
  BroadcastVolumeChange(DBT_DEVICEARRIVAL, 0, (1u << 3) | (1u << 5));
  auto shell = Of(kShellMessage);
  ASSERT_EQ(shell.size(), 2u);
  EXPECT_EQ(shell[0].window, top1);
  EXPECT_EQ(shell[0].path, "D:\\");
  EXPECT_EQ(shell[1].path, "F:\\");
  EXPECT_EQ(shell[0].wParam, static_cast<WPARAM>(SHCNE_DRIVEADD));

  Log().clear();
  BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, 2, 0);
  shell = Of(kShellMessage);
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_EQ(shell[0].window, top2);
  EXPECT_EQ(shell[0].path, "C:\\");

  Log().clear();
  BroadcastVolumeChange(0x8001, 2, 0);  // DBT_DEVICEQUERYREMOVE: neither arrival nor removal
  EXPECT_TRUE(Of(kShellMessage).empty()) << "the shell hears of arrivals and removals only";
  EXPECT_EQ(Of(WM_DEVICECHANGE).size(), 2u);

  Log().clear();
  SHChangeNotify(0, SHCNF_PATHA, "C:\\", nullptr);
  EXPECT_TRUE(Of(kShellMessage).empty()) << "a zero event reaches nobody";
  // Reaches top2 alone, the one listener registered for SHCNE_UPDATEITEM.
  SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHA, "E:\\", nullptr);
  shell = Of(kShellMessage);
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_EQ(shell[0].path, "E:\\");

  EXPECT_TRUE(SHChangeNotifyDeregister(added));
  EXPECT_TRUE(SHChangeNotifyDeregister(removed));
  EXPECT_FALSE(SHChangeNotifyDeregister(removed));
  Log().clear();
  BroadcastVolumeChange(DBT_DEVICEARRIVAL, 3, 0);
  EXPECT_TRUE(Of(kShellMessage).empty());
}

}  // namespace
