// The desktop's geometry: the screen, the work area and the taskbar's edge
// (served by the class library, over the window system's primary screen).
//
// The taskbar: VANDU_TASKBAR names its edge and thickness in pixels
// ("bottom", "top:40", "left", "right:28"; 30 pixels when not given; "none"
// for no taskbar). Unset, it is the strip the window system keeps free of
// windows (a desktop panel), when there is one. The work area is the screen
// less the taskbar.
#pragma once
#include "win32/types.h"
#include "win32/user.h"

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
int GetSystemMetrics(int index);

#define SPI_GETWORKAREA 0x0030
// SPI_GETWORKAREA fills the RECT at `param`; other actions fail with
// ERROR_INVALID_PARAMETER.
BOOL SystemParametersInfoA(UINT action, UINT uiParam, PVOID param, UINT winIni);
#define SystemParametersInfo SystemParametersInfoA

#define ABM_GETTASKBARPOS 0x00000005
#define ABE_LEFT 0
#define ABE_TOP 1
#define ABE_RIGHT 2
#define ABE_BOTTOM 3
typedef struct _AppBarData {
  DWORD cbSize;
  HWND hWnd;
  UINT uCallbackMessage;
  UINT uEdge;
  RECT rc;
  LPARAM lParam;
} APPBARDATA, *PAPPBARDATA;
// ABM_GETTASKBARPOS: the taskbar's edge and screen rectangle; FALSE when
// there is no taskbar. Other messages answer 0.
UINT_PTR SHAppBarMessage(DWORD message, PAPPBARDATA data);
