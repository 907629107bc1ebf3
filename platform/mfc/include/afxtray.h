// The notification-area icon: Shell_NotifyIcon over the desktop's tray
// (Qt), or over a record of the icons that tests read and click where the
// desktop has no tray; and the tray kit the console uses over it
// (callback message, tooltip, animation frames, menu with a default item).
#pragma once
#include <vector>

#include "afxwin.h"

#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002
#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004

typedef struct _NOTIFYICONDATAA {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  CHAR szTip[128];
} NOTIFYICONDATAA, NOTIFYICONDATA, *PNOTIFYICONDATAA;

BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data);
#define Shell_NotifyIcon Shell_NotifyIconA

// Plays an outline moving from one rectangle to the other (screen pixels).
#define IDANI_CAPTION 3
BOOL DrawAnimatedRects(HWND hwnd, int idAni, const RECT* from, const RECT* to);

namespace vandu {
// What the notification area shows (the same whether or not the desktop has
// a tray of its own).
struct TrayIconState {
  HWND hwnd;
  UINT id;
  UINT callback;
  HICON icon;
  std::string tipUtf8;
};
std::vector<TrayIconState> TrayIcons();
// A mouse event on an icon, as the desktop reports it: the callback message
// is posted to the owner with the id and the mouse message.
BOOL ClickTrayIcon(HWND hwnd, UINT id, UINT mouseMessage);
// True when the desktop has a tray of its own.
bool DesktopHasTray();
// How many rectangle animations ran (tests).
int AnimatedRectsCount();
}  // namespace vandu

class CSystemTray : public CObject {
 public:
  ~CSystemTray() override;
  // Adds the icon with `message` as its callback to `owner`; `menuId` is the
  // menu resource whose first pop-up the icon offers.
  BOOL Create(CWnd* owner, UINT message, LPCSTR tip, HICON icon, UINT menuId, UINT id = 1);
  BOOL ShowIcon();
  BOOL HideIcon();
  void RemoveIcon();
  BOOL Visible() const { return shown_; }
  BOOL SetTooltipText(LPCSTR tip);
  CString GetTooltipText() const { return tip_; }
  BOOL SetIcon(HICON icon);
  HICON GetIcon() const { return icon_; }
  // The menu item that a double click chooses and that the menu shows bold.
  BOOL SetMenuDefaultItem(UINT item, BOOL byPosition);
  UINT GetMenuDefaultItem() const { return defaultItem_; }
  // Sent to the owner before the menu shows, so that it enables its items.
  void SetMenuUpdateMessage(UINT message) { updateMessage_ = message; }
  // Animation: the icons shown in turn, every `delayMs` for `seconds`.
  BOOL SetIconList(const std::vector<HICON>& icons);
  BOOL Animate(UINT delayMs, int seconds);
  void StopAnimation();
  BOOL IsAnimating() const { return animating_; }
  int AnimationFrame() const { return frame_; }
  // The owner calls it for the callback message: a right click shows the
  // menu, a double click runs the default item. Answers 1 when handled.
  LRESULT OnTrayNotification(WPARAM wParam, LPARAM lParam);
  // The menu's pop-up (for the owner's update handler).
  CMenu* Menu() { return menu_.m_hMenu ? menu_.GetSubMenu(0) : nullptr; }

 private:
  static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD);
  BOOL Notify(DWORD message);
  CWnd* owner_ = nullptr;
  UINT id_ = 1;
  UINT message_ = 0;
  UINT updateMessage_ = 0;
  CString tip_;
  HICON icon_ = nullptr;
  HICON mainIcon_ = nullptr;
  CMenu menu_;
  UINT defaultItem_ = 0;
  BOOL shown_ = FALSE;
  BOOL created_ = FALSE;
  std::vector<HICON> frames_;
  BOOL animating_ = FALSE;
  int frame_ = 0;
  DWORD animationEnd_ = 0;
  UINT_PTR timer_ = 0;
};
