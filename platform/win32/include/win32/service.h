// The service control manager's API.
//
// The manager runs in the machine host; its database is the registry key
// HKLM\SYSTEM\CurrentControlSet\Services (one subkey per service with Type,
// Start, ErrorControl, ImagePath, DisplayName, ObjectName, Group). Own-process
// services run as processes the host starts, as LocalSystem; a kernel-driver
// service loads its driver module into the host. System-start and automatic
// services start when the machine boots.
#pragma once
#include "win32/types.h"

typedef struct SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;
typedef struct SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

#ifndef ERROR_DUPLICATE_SERVICE_NAME
#define ERROR_DUPLICATE_SERVICE_NAME 1078L
#endif
#ifndef ERROR_SERVICE_NOT_IN_EXE
#define ERROR_SERVICE_NOT_IN_EXE 1083L
#endif
// The manager cannot be reached.
#ifndef RPC_S_SERVER_UNAVAILABLE
#define RPC_S_SERVER_UNAVAILABLE 1722L
#endif
#ifndef ERROR_INVALID_SERVICE_CONTROL
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#endif

#define SERVICES_ACTIVE_DATABASEA "ServicesActive"

// Manager access rights.
#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_LOCK 0x0008u
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010u
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020u
#define SC_MANAGER_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x003Fu)

// Service access rights.
#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
#define SERVICE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x01FFu)

// Service types.
#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002u
#define SERVICE_DRIVER (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u
#define SERVICE_WIN32 (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)
#define SERVICE_INTERACTIVE_PROCESS 0x00000100u
#define SERVICE_TYPE_ALL (SERVICE_WIN32 | SERVICE_DRIVER | SERVICE_INTERACTIVE_PROCESS)

// Start types.
#define SERVICE_BOOT_START 0x00000000u
#define SERVICE_SYSTEM_START 0x00000001u
#define SERVICE_AUTO_START 0x00000002u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_DISABLED 0x00000004u

// Error control.
#define SERVICE_ERROR_IGNORE 0x00000000u
#define SERVICE_ERROR_NORMAL 0x00000001u
#define SERVICE_ERROR_SEVERE 0x00000002u
#define SERVICE_ERROR_CRITICAL 0x00000003u

// States.
#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u

// Controls accepted.
#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u

// Controls.
#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u
#define SERVICE_CONTROL_DEVICEEVENT 0x0000000Bu

// Enumeration.
#define SERVICE_ACTIVE 0x00000001u
#define SERVICE_INACTIVE 0x00000002u
#define SERVICE_STATE_ALL 0x00000003u

#define SERVICE_RUNS_IN_SYSTEM_PROCESS 0x00000001u

typedef struct _SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

typedef struct _SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
} SERVICE_STATUS_PROCESS, *LPSERVICE_STATUS_PROCESS;

typedef enum _SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 } SC_STATUS_TYPE;

typedef struct _ENUM_SERVICE_STATUSA {
  LPSTR lpServiceName;
  LPSTR lpDisplayName;
  SERVICE_STATUS ServiceStatus;
} ENUM_SERVICE_STATUSA, *LPENUM_SERVICE_STATUSA;

typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONA)(DWORD argc, LPSTR* argv);
typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONW)(DWORD argc, LPWSTR* argv);
typedef void(WINAPI* LPHANDLER_FUNCTION)(DWORD control);
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

typedef struct _SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
} SERVICE_TABLE_ENTRYA, *LPSERVICE_TABLE_ENTRYA;

typedef struct _SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
} SERVICE_TABLE_ENTRYW, *LPSERVICE_TABLE_ENTRYW;

// --- Manager and services -------------------------------------------------------
// machineName must be NULL (this machine); databaseName NULL or
// SERVICES_ACTIVE_DATABASE. Rights beyond SC_MANAGER_CONNECT and the query
// rights need an administrator.
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess);
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPathName,
                         LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                         LPCSTR password);
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
// Marks the service for deletion: it goes when it has stopped and its last
// handle is closed.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);
// Returns once the service program has taken the start (state start-pending
// or later), or fails with ERROR_SERVICE_REQUEST_TIMEOUT.
BOOL StartServiceA(SC_HANDLE service, DWORD numArgs, LPCSTR* args);
BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args);
// Delivers a control and answers the status the handler left.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size, LPDWORD needed);
// Lists the services of the given types and states (SERVICE_STATE_ALL, ...).
// The records, then their texts, fill the buffer; ERROR_MORE_DATA with the
// size still needed when they do not fit.
BOOL EnumServicesStatusA(SC_HANDLE manager, DWORD serviceType, DWORD serviceState, LPENUM_SERVICE_STATUSA services,
                         DWORD size, LPDWORD needed, LPDWORD returned, LPDWORD resumeHandle);

inline SC_HANDLE OpenSCManager(LPCSTR m, LPCSTR d, DWORD a) { return OpenSCManagerA(m, d, a); }
inline SC_HANDLE OpenSCManager(LPCWSTR m, LPCWSTR d, DWORD a) { return OpenSCManagerW(m, d, a); }
inline SC_HANDLE CreateService(SC_HANDLE m, LPCSTR n, LPCSTR dn, DWORD a, DWORD t, DWORD s, DWORD e, LPCSTR p, LPCSTR g,
                               LPDWORD tag, LPCSTR dep, LPCSTR u, LPCSTR pw) {
  return CreateServiceA(m, n, dn, a, t, s, e, p, g, tag, dep, u, pw);
}
inline SC_HANDLE CreateService(SC_HANDLE m, LPCWSTR n, LPCWSTR dn, DWORD a, DWORD t, DWORD s, DWORD e, LPCWSTR p,
                               LPCWSTR g, LPDWORD tag, LPCWSTR dep, LPCWSTR u, LPCWSTR pw) {
  return CreateServiceW(m, n, dn, a, t, s, e, p, g, tag, dep, u, pw);
}
inline SC_HANDLE OpenService(SC_HANDLE m, LPCSTR n, DWORD a) { return OpenServiceA(m, n, a); }
inline SC_HANDLE OpenService(SC_HANDLE m, LPCWSTR n, DWORD a) { return OpenServiceW(m, n, a); }
inline BOOL StartService(SC_HANDLE s, DWORD n, LPCSTR* a) { return StartServiceA(s, n, a); }
inline BOOL StartService(SC_HANDLE s, DWORD n, LPCWSTR* a) { return StartServiceW(s, n, a); }

// --- In the service program ---------------------------------------------------------
// Connects the process to the manager that started it and runs each
// service's main routine on a thread of its own; controls run on the calling
// thread. Returns when every service of the process has reported
// SERVICE_STOPPED (the manager then lets the process go on to its end).
// A program not started by the manager fails at once with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT. For an own-process service the
// name in the table is not looked at.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler, LPVOID context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

inline BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYA* t) { return StartServiceCtrlDispatcherA(t); }
inline SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(LPCSTR n, LPHANDLER_FUNCTION_EX h, LPVOID c) {
  return RegisterServiceCtrlHandlerExA(n, h, c);
}
