// Resource numbers of the backup tool.
#define IDB_RESTORE_TOOLBAR 184
