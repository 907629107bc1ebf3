// Shell services: special folders (win32) and change notifications (user32).
#pragma once
#include "win32/types.h"
#include "win32/user.h"

// Special folders.
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_PERSONAL 0x0005
#define CSIDL_APPDATA 0x001A
#define CSIDL_LOCAL_APPDATA 0x001C
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_FLAG_CREATE 0x8000
// The folder's path (at most MAX_PATH bytes with the NUL); with `create` a
// missing folder is made. FALSE for an unknown folder or one that is missing.
BOOL SHGetSpecialFolderPathA(HWND owner, LPSTR path, int csidl, BOOL create);
#define SHGetSpecialFolderPath SHGetSpecialFolderPathA

// Change notifications: events and the forms of their items.
#define SHCNE_RENAMEITEM 0x00000001L
#define SHCNE_CREATE 0x00000002L
#define SHCNE_DELETE 0x00000004L
#define SHCNE_MKDIR 0x00000008L
#define SHCNE_RMDIR 0x00000010L
#define SHCNE_MEDIAINSERTED 0x00000020L
#define SHCNE_MEDIAREMOVED 0x00000040L
#define SHCNE_DRIVEREMOVED 0x00000080L
#define SHCNE_DRIVEADD 0x00000100L
#define SHCNE_ATTRIBUTES 0x00000800L
#define SHCNE_UPDATEDIR 0x00001000L
#define SHCNE_UPDATEITEM 0x00002000L
#define SHCNE_RENAMEFOLDER 0x00020000L
#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNE_ALLEVENTS 0x7FFFFFFFL
#define SHCNF_IDLIST 0x0000
#define SHCNF_PATHA 0x0001
#define SHCNF_DWORD 0x0003
#define SHCNF_PATHW 0x0005
#define SHCNF_PATH SHCNF_PATHA
#define SHCNF_TYPE 0x00FF
#define SHCNF_FLUSH 0x1000

// What a listener receives: wParam points to this record for the time of
// the (sent) message, lParam is the event. Paths are ANSI text; a DWORD
// item is carried in `value1` / `value2`.
typedef struct tagSHCHANGENOTIFYRECORD {
  LONG event;
  UINT flags;
  char item1[260];
  char item2[260];
  DWORD_PTR value1;
  DWORD_PTR value2;
} SHCHANGENOTIFYRECORD;

typedef struct _SHChangeNotifyEntry {
  const void* pidl;  // the folder watched (null: everything)
  BOOL fRecursive;
} SHChangeNotifyEntry;
#define SHCNRF_InterruptLevel 0x0001
#define SHCNRF_ShellLevel 0x0002
#define SHCNRF_NewDelivery 0x8000

// Registers `window` for the events of `mask`: each event then reaches it as
// `message`. Answers the registration's id (0 on failure).
ULONG SHChangeNotifyRegister(HWND window, int sources, LONG mask, UINT message, int count,
                             const SHChangeNotifyEntry* entries);
BOOL SHChangeNotifyDeregister(ULONG id);
// Tells the listeners of `event` about the items. A zero event reaches nobody.
void SHChangeNotify(LONG event, UINT flags, const void* item1, const void* item2);
