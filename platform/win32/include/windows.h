// Umbrella header of the Win32-shaped user-mode API.
#pragma once
#include "win32/types.h"
#include "win32/errors.h"
#if __has_include("win32/base.h")
#include "win32/base.h"
#endif
#if __has_include("win32/sync.h")
#include "win32/sync.h"
#endif
#if __has_include("win32/time.h")
#include "win32/time.h"
#endif
#if __has_include("win32/debug.h")
#include "win32/debug.h"
#endif
#if __has_include("win32/memory.h")
#include "win32/memory.h"
#endif
#if __has_include("win32/module.h")
#include "win32/module.h"
#endif
#if __has_include("win32/codepage.h")
#include "win32/codepage.h"
#endif
#if __has_include("win32/files.h")
#include "win32/files.h"
#endif
#if __has_include("win32/registry.h")
#include "win32/registry.h"
#endif
#if __has_include("win32/process.h")
#include "win32/process.h"
#endif
#if __has_include("win32/service.h")
#include "win32/service.h"
#endif
#if __has_include("win32/user.h")
#include "win32/user.h"
#endif
#if __has_include("win32/device.h")
#include "win32/device.h"
#endif
#if __has_include("win32/dosdevice.h")
#include "win32/dosdevice.h"
#endif
#if __has_include("win32/sysinfo.h")
#include "win32/sysinfo.h"
#endif
#if __has_include("win32/shellapi.h")
#include "win32/shellapi.h"
#endif
#if __has_include("win32/menu.h")
#include "win32/menu.h"
#endif
#if __has_include("win32/global.h")
#include "win32/global.h"
#endif
#if __has_include("win32/clipboard.h")
#include "win32/clipboard.h"
#endif
#if __has_include("win32/security.h")
#include "win32/security.h"
#endif
