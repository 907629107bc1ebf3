// Resource numbers of the soft-key logon tool (Keylatch).
#define IDB_BUTTON_LOGON 150
#define IDB_BUTTON_CANCEL 151
#define IDI_DELETE_NORMAL 164
#define IDI_DELETE_HOVER 165
#define IDI_DELETE_PRESSED 166
