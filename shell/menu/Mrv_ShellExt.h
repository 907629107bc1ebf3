// Resource ids of Mrv_ShellExt.
#pragma once
// Ids by which the extension's registry script, menu texts and item bitmaps are found in its
// resources.
#define IDR_MSHELLOBJ 102
#define IDS_SHRED 103
#define IDS_ENCRYPT 105
#define IDS_DECRYPT 106
#define IDS_PRODUCT 110
#define IDS_SENDTO 111
#define IDS_REMOVABLE 112
#define IDS_FIXED 113
#define IDS_REMOTE 114
#define IDS_RAMDISK 115
#define IDB_ENCRYPT 210
#define IDB_PRODUCT 213
#define IDB_DECRYPT 214
#define IDB_SHRED 215
