// Processes, command lines and the identity a process runs under.
//
// A program of the machine is named by its Windows path. "X.exe" in a folder
// maps to the host program X in the folder the drive table gives (the program
// folder "C:\Program Files\Vandu" is the build's bin folder); a file that
// exists under the exact name is used as it is. Children inherit the machine
// root, the identity and the Windows current directory, and see the command
// line they were given through GetCommandLineA/W.
//
// Identity: VANDU_USER names the user (default: the host user), VANDU_ADMIN
// "0" makes the user a standard user (anything else, or unset, an
// administrator). The user "SYSTEM" is LocalSystem, which services run as.
#pragma once
#include <string>
#include <vector>

#include "win32/base.h"
#include "win32/types.h"

#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259u
#endif

// Creation flags (accepted; a program here has no console window of its own).
#define DEBUG_PROCESS 0x00000001u
#define DEBUG_ONLY_THIS_PROCESS 0x00000002u
#ifndef CREATE_SUSPENDED
#define CREATE_SUSPENDED 0x00000004u
#endif
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_DEFAULT_ERROR_MODE 0x04000000u
#define CREATE_NO_WINDOW 0x08000000u

#define STARTF_USESHOWWINDOW 0x00000001u
#define STARTF_USESTDHANDLES 0x00000100u

#ifndef SW_HIDE
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10
#endif

#define PROCESS_TERMINATE 0x0001u
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFFu)

// ShellExecute's error results (values <= 32).
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

typedef struct _STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef STARTUPINFOA STARTUPINFO;
typedef LPSTARTUPINFOA LPSTARTUPINFO;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef struct HWND__* HWND;

// lpEnvironment: NULL inherits; otherwise a block of "name=value\0" entries
// ending with an empty entry (UTF-16 with CREATE_UNICODE_ENVIRONMENT). The
// machine's own variables (VANDU_*) are kept either way. No handle is
// inherited (inheritHandles is not looked at); the standard streams are the
// parent's, whatever STARTUPINFO says. CREATE_SUSPENDED and the debug flags
// fail with ERROR_NOT_SUPPORTED.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
inline BOOL CreateProcess(LPCSTR a, LPSTR c, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta, BOOL i, DWORD f,
                          LPVOID e, LPCSTR d, LPSTARTUPINFOA s, LPPROCESS_INFORMATION p) {
  return CreateProcessA(a, c, pa, ta, i, f, e, d, s, p);
}
inline BOOL CreateProcess(LPCWSTR a, LPWSTR c, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta, BOOL i, DWORD f,
                          LPVOID e, LPCWSTR d, LPSTARTUPINFOW s, LPPROCESS_INFORMATION p) {
  return CreateProcessW(a, c, pa, ta, i, f, e, d, s, p);
}

// Greater than 31 on success; else 0, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
// or ERROR_BAD_FORMAT (11).
UINT WinExec(LPCSTR commandLine, UINT showCommand);

// Only "open" (or NULL) of a program: greater than 32 on success, else an
// SE_ERR_* value. A document that is no program has no association here.
HINSTANCE ShellExecuteA(HWND window, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        INT showCommand);
HINSTANCE ShellExecuteW(HWND window, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                        INT showCommand);
inline HINSTANCE ShellExecute(HWND w, LPCSTR o, LPCSTR f, LPCSTR p, LPCSTR d, INT s) {
  return ShellExecuteA(w, o, f, p, d, s);
}

// Process handles are waitable: signalled when the process has ended.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
// The process ends with exitCode (what GetExitCodeProcess then reports).
BOOL TerminateProcess(HANDLE process, UINT exitCode);
DWORD GetProcessId(HANDLE process);
DWORD GetCurrentProcessId();
[[noreturn]] void ExitProcess(UINT exitCode);

// The command line this process was started with: the exact text its parent
// passed to CreateProcess, or the host arguments quoted with Windows rules.
LPSTR GetCommandLineA();
LPWSTR GetCommandLineW();
inline LPSTR GetCommandLine() { return GetCommandLineA(); }

// Windows rules: white space separates; "..." groups; 2n backslashes before a
// quote give n backslashes and the quote delimits; 2n+1 give n and a literal
// quote; "" inside quotes is a literal quote. The first word (the program)
// only honours quotes. An empty line yields the program's own path. The
// result is one LocalFree-able block (free it with LocalFree).
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs);
HANDLE LocalFree(HANDLE memory);

BOOL GetUserNameA(LPSTR buffer, LPDWORD size);
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);
inline BOOL GetUserName(LPSTR b, LPDWORD s) { return GetUserNameA(b, s); }

namespace vandu {

// The identity this process runs under (read from the environment once).
struct Identity {
  std::string user;  // UTF-8 user name; "SYSTEM" for LocalSystem
  bool admin = true;
  bool system = false;  // LocalSystem
};
const Identity& CurrentIdentity();

// Splits a command line with the rules of CommandLineToArgvW (no program
// path substitution for an empty line: the result is then empty).
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);
// Quotes one argument so that SplitCommandLine gives it back unchanged.
std::u16string QuoteArgument(std::u16string_view argument);

// Maps a Windows program path to the host file that runs it ("X.exe" -> X).
// False with the last error (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...).
bool ResolveProgram(std::u16string_view windowsPath, std::string* hostPath);

// Options a host-side caller (the service control manager) adds to a start.
struct SpawnOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set in the child (UTF-8)
};
// CreateProcessW with extra options; the handles land in *pi.
bool SpawnProcess(std::u16string_view applicationName, std::u16string_view commandLine,
                  const std::u16string* currentDirectory, const SpawnOptions& options, PROCESS_INFORMATION* pi);

}  // namespace vandu
