// Resource numbers of the archive viewer.
#define IDB_TOOLBAR 157
#define IDD_SCREEN_KEYBOARD 172
