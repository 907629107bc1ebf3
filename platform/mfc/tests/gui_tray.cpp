// The notification-area icon and the tray kit: the icon's record, its
// callback, the menu with its default item, the animation, the outline
// animation of windows going to the tray.
#include <gtest/gtest.h>

#include <QImage>
#include <vector>

#include "afxtray.h"
#include "afxwin.h"
#include "test_ids.h"

namespace {

// Both messages lie in the WM_USER range and must differ, as Owner tells them apart by number
// alone.
constexpr UINT kCallback = WM_USER + 37;
constexpr UINT kUpdate = WM_USER + 52;

// Plays the application's window: it hands the icon's callback to the tray and records the menu
// updates and commands that come back, so the tests can check the whole round trip.
class Owner : public CWnd {
 public:
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == kCallback) return tray->OnTrayNotification(wParam, lParam);
    if (msg == kUpdate) ++updates;
    if (msg == WM_COMMAND) commands.push_back(LOWORD(wParam));
    return CWnd::WindowProc(msg, wParam, lParam);
  }
  // Not owned. It must be set before the icon's first callback arrives, because WindowProc uses it
  // without a check.
  CSystemTray* tray = nullptr;
  std::vector<UINT> commands;
  int updates = 0;
};

// UTF-8 text in the ANSI code page, as the library's callers pass it.
std::string Ansi(const char* utf8) { return vandu::Utf8ToGbk(utf8); }

// The tests tell icons apart by handle; the colour only gives each its own picture.
HICON Solid(QRgb c) {
  QImage img(16, 16, QImage::Format_ARGB32);
  img.fill(c);
  return vandu::IconFromImage(img);
}

TEST(Tray, IconMenuAndDefaultItem) {
  vandu::EnsureGuiApplication();
  Owner owner;
  ASSERT_TRUE(owner.CreateEx(0, nullptr, "owner", WS_POPUP, CRect(0, 0, 10, 10), nullptr, 0));
  CSystemTray tray;
  owner.tray = &tray;
  HICON main = Solid(qRgb(0, 0, 200));
  ASSERT_TRUE(tray.Create(&owner, kCallback, Ansi("托盘提示").c_str(), main, IDR_TRAY_TEST));
  tray.SetMenuUpdateMessage(kUpdate);
  auto icons = vandu::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].hwnd, owner.m_hWnd);
  EXPECT_EQ(icons[0].callback, kCallback);
  EXPECT_EQ(icons[0].icon, main);
  // The tip was passed in as GBK, while the icon's record holds it as UTF-8.
  EXPECT_EQ(icons[0].tipUtf8, "托盘提示");

  // A right click offers the menu; the chosen item comes back as a command.
  UINT offered = 0;
  // Stands in for the user at the popup menu: it notes how many items were offered and returns 602
  // as the chosen command.
  vandu::MenuHook() = [&](HMENU m) {
    offered = CMenu::FromHandle(m)->GetMenuItemCount();
    return 602u;
  };
  ASSERT_TRUE(vandu::ClickTrayIcon(owner.m_hWnd, 1, WM_RBUTTONUP));
  // The command is waited for by pumping, so it may also arrive as a posted message after the
  // click has returned.
  vandu::PumpUntil([&] { return !owner.commands.empty(); });
  EXPECT_EQ(offered, 4u);
  EXPECT_EQ(owner.updates, 1) << "the owner updates the menu before it shows";
  ASSERT_EQ(owner.commands.size(), 1u);
  EXPECT_EQ(owner.commands[0], 602u);

  // A double click runs the default item, by position.
  vandu::MenuHook() = nullptr;
  // With the hook and the earlier command both cleared, a new 602 can only come from the default
  // item.
  owner.commands.clear();
  // TRUE means by position, counted from 0, so 1 is the second item, whose command is 602.
  ASSERT_TRUE(tray.SetMenuDefaultItem(1, TRUE));
  ASSERT_TRUE(vandu::ClickTrayIcon(owner.m_hWnd, 1, WM_LBUTTONDBLCLK));
  vandu::PumpUntil([&] { return !owner.commands.empty(); });
  ASSERT_EQ(owner.commands.size(), 1u);
  EXPECT_EQ(owner.commands[0], 602u);
  EXPECT_TRUE(tray.SetMenuDefaultItem(601, FALSE));
  EXPECT_EQ(tray.GetMenuDefaultItem(), 0u);
  // Position 9 lies beyond the menu's four items, so it is refused.
  EXPECT_FALSE(tray.SetMenuDefaultItem(9, TRUE));

  EXPECT_TRUE(tray.SetTooltipText(Ansi("新提示").c_str()));
  EXPECT_EQ(vandu::TrayIcons()[0].tipUtf8, "新提示");

  tray.RemoveIcon();
  EXPECT_TRUE(vandu::TrayIcons().empty());
  EXPECT_FALSE(vandu::ClickTrayIcon(owner.m_hWnd, 1, WM_RBUTTONUP));
  // The tray still knows its icon after RemoveIcon, so ShowIcon puts it back without another
  // Create.
  EXPECT_TRUE(tray.ShowIcon()) << "shown again after a removal";
  EXPECT_EQ(vandu::TrayIcons().size(), 1u);
  tray.RemoveIcon();
  owner.DestroyWindow();
}

TEST(Tray, AnimationTurnsTheFramesAndStops) {
  vandu::EnsureGuiApplication();
  Owner owner;
  ASSERT_TRUE(owner.CreateEx(0, nullptr, "owner", WS_POPUP, CRect(0, 0, 10, 10), nullptr, 0));
  CSystemTray tray;
  owner.tray = &tray;
  HICON main = Solid(qRgb(0, 0, 200)), a = Solid(qRgb(200, 0, 0)), b = Solid(qRgb(0, 200, 0));
  ASSERT_TRUE(tray.Create(&owner, kCallback, "tip", main, 0));
  EXPECT_FALSE(tray.Animate(20, 1)) << "no frames";
  ASSERT_TRUE(tray.SetIconList({a, b}));
  ASSERT_TRUE(tray.Animate(20, 1));
  std::vector<HICON> seen;
  vandu::PumpUntil(
      [&] {
        HICON now = vandu::TrayIcons()[0].icon;
        // Records an icon only when it differs from the last one, so repeated polls between two
        // frames add nothing.
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        return seen.size() >= 4;
      },
      3000);
  ASSERT_GE(seen.size(), 3u);
  // Starts at 1 because the first entry may still be the tray's own icon, seen before the first
  // frame; from then on only the two frames may appear.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i] == a || seen[i] == b);
    EXPECT_NE(seen[i], seen[i - 1]);
  }
  EXPECT_TRUE(vandu::PumpUntil([&] { return !tray.IsAnimating(); }, 3000)) << "ends after its time";
  EXPECT_EQ(vandu::TrayIcons()[0].icon, main) << "the icon of its own again";
  // Asks for a longer run than before, so that StopAnimation cuts it short and has to restore the
  // tray's own icon itself.
  ASSERT_TRUE(tray.Animate(20, 10));
  tray.StopAnimation();
  EXPECT_FALSE(tray.IsAnimating());
  EXPECT_EQ(vandu::TrayIcons()[0].icon, main);

  const int before = vandu::AnimatedRectsCount();
  RECT from{100, 100, 400, 300}, to{500, 580, 540, 600};
  EXPECT_TRUE(DrawAnimatedRects(owner.m_hWnd, IDANI_CAPTION, &from, &to));
  EXPECT_FALSE(DrawAnimatedRects(owner.m_hWnd, IDANI_CAPTION, nullptr, &to));
  // The count is compared with its earlier value, as it may not start at zero. It grows by one
  // only, because the call without a starting rectangle fails and is not counted.
  EXPECT_EQ(vandu::AnimatedRectsCount(), before + 1);
  tray.RemoveIcon();
  owner.DestroyWindow();
}

}  // namespace
