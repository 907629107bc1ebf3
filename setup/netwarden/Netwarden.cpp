// Netwarden: installs and removes the network filter driver through the
// network configuration tool, with the driver's files for the running
// Windows version, and keeps a small log of its own.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "VanduExport.h"

namespace {

// The terminator counts too, so Put takes a text of 1023 characters and refuses one of 1024.
constexpr size_t kBuffer = 1024;

// Process-wide, as the exports are not re-entrant.
char g_savedDir[kBuffer];
char g_toolPath[kBuffer];
// Holds two things in turn during an install: first the relative driver folder, then the path of
// the INF inside it.
char g_infFolder[kBuffer];
char g_windowsInf[kBuffer];
char g_command[kBuffer];
char g_logPath[] = "c:\\vqzservice_install_dll_log.log";

// Appends as a file opened in text mode does: each "\n" is written "\r\n".
void LogText(const std::string& text) {
  // OPEN_ALWAYS keeps what an existing log holds, so the file pointer has to be moved to the end
  // before the write or the oldest entries would be overwritten.
  HANDLE f = CreateFileA(g_logPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;  // the entry is lost
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  LARGE_INTEGER zero{};
  SetFilePointerEx(f, zero, nullptr, FILE_END);
  DWORD done = 0;
  WriteFile(f, out.data(), static_cast<DWORD>(out.size()), &done, nullptr);
  FlushFileBuffers(f);
  CloseHandle(f);
}

// Passes year, month, day, hour, minute and second to `fmt` in that order, so a format may hold at
// most six integer conversions.
std::string Now(const char* fmt) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return buf;
}

// As a static object of the module, it is built on loading and destroyed on unloading: the log
// brackets the module's lifetime, not each install or removal.
struct Log {
  Log() {
    char sys[MAX_PATH] = {};
    // Only the drive letter is replaced: a system directory of "D:\WINDOWS\system32" gives "d:" or
    // "D:" as reported, and without an answer the letter stays c.
    if (GetSystemDirectoryA(sys, sizeof sys) && sys[0]) g_logPath[0] = sys[0];
    LogText("\r\n\r\n************************Begin<2007-9-11-2>************************\r\n\n");
    LogText(Now("\t\t%d-%d-%d\t\t %d:%d:%d\r\n") + "\n");
  }
  ~Log() {
    LogText(Now("[%d:%d:%d  %d:%d:%d]--\t") + "\n");
    LogText("\r\n*****************OVER*****************\r\n\n");
  }
} g_log;

// Copies `text` into a process buffer; false when it does not fit.
bool Put(char* buffer, const std::string& text) {
  // A refused text leaves the buffer as it was, so callers must stop on false rather than use what
  // an earlier call left there.
  if (text.size() + 1 > kBuffer) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// A double quote cannot be part of a path or a component id; one would
// change the command line's words.
bool Plain(const char* s) { return s && !std::strchr(s, '"'); }

// Drops one trailing backslash, so "D:\setup\" and "D:\setup" both give "D:\setup\snetcfg" in
// quotes. The quotes keep a folder with spaces one word of the command line.
bool QuotedToolPath(const char* folder) {
  std::string f = folder;
  if (!f.empty() && f.back() == '\\') f.pop_back();
  return Put(g_toolPath, "\"" + f + "\\snetcfg\"");
}

// Makes `folder` current while the object lives, because the driver and INF paths are relative to
// it; the destructor goes back on every return path. The saved folder is in one shared buffer, so
// two of these must not overlap.
struct CurrentDirectory {
  explicit CurrentDirectory(const char* folder) {
    if (!GetCurrentDirectoryA(kBuffer, g_savedDir)) g_savedDir[0] = 0;
    SetCurrentDirectoryA(folder);
  }
  ~CurrentDirectory() {
    if (g_savedDir[0]) SetCurrentDirectoryA(g_savedDir);
  }
};

// Starts the command line hidden and waits for it: its exit code, or false
// when it could not be started.
bool RunAndWait(char* commandLine, DWORD* exitCode) {
  std::printf("CreatePocess ( %s )\n", commandLine);
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  PROCESS_INFORMATION pi;
  std::memset(&pi, 0, sizeof pi);
  if (!CreateProcessA(nullptr, commandLine, nullptr, nullptr, FALSE, CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr,
                      nullptr, &si, &pi)) {
    std::printf("CreateProcess failed\n");
    return false;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  GetExitCodeProcess(pi.hProcess, exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  Sleep(100);
  return true;
}

// Deletes by opening with delete-on-close and closing the handle at once.
void DeleteNow(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);  // missing or busy: skipped
}

// Deletes the fixed names whatever `search` is, then those oem*.inf files whose first 260 bytes
// contain `search` in the same letter case, each with its PNF: oem12.inf takes oem12.PNF along.
void RemoveOldFilterInfs(const char* infFolder, const char* search) {
  std::string dir = infFolder;
  for (const char* name : {"netsf.inf", "netsf.PNF", "netsf_m.inf", "netsf_m.PNF", "mpassthru_m.inf", "mpassthru_m.PNF",
                           "mpassthru.inf", "mpassthru.PNF"})
    DeleteNow(dir + "\\" + name);
  WIN32_FIND_DATAA fd;
  HANDLE f = FindFirstFileA((dir + "\\oem*.inf").c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return;
  size_t want = std::strlen(search);
  do {
    std::string path = dir + "\\" + fd.cFileName;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    char head[261] = {};
    DWORD got = 0;
    ReadFile(h, head, 260, &got, nullptr);
    // Must be closed before DeleteNow: this handle does not share delete access, so the file could
    // not be opened for deletion.
    CloseHandle(h);
    std::string text(head, strnlen(head, got));
    if (text.size() >= want && text.find(search) != std::string::npos) {
      DeleteNow(path);
      DeleteNow(path.substr(0, path.size() - 3) + "PNF");
    }
  } while (FindNextFileA(f, &fd));
  FindClose(f);
}

}  // namespace

// Answers 1 only when the tool ran and ended with 0. The steps are: pick the driver folder by
// Windows version, clear old INFs, copy the driver, then run the tool on the new INF.
extern "C" VANDU_EXPORT int WINAPI install_network_filter(const char* folder, const char* infPath,
                                                          const char* componentId) {
  if (!folder || !Plain(folder) || !Plain(infPath) || !Plain(componentId)) return 0;
  CurrentDirectory cwd(folder);
  if (!QuotedToolPath(folder)) return 0;
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  GetVersionExA(&v);
  std::string rel = "network\\";
  // Refuses 5.3 and up within 5, and 7 and up, before any file is touched. Of the rest, 6.x takes
  // Vista, 5.0 win2k, 5.1 and 5.2 xp_or_later, and versions below 5 the files directly in network.
  if (v.dwMajorVersion >= 7 || (v.dwMajorVersion == 5 && v.dwMinorVersion >= 3)) return 0;
  if (v.dwMajorVersion == 6)
    rel += "Vista\\";
  else if (v.dwMajorVersion == 5)
    rel += v.dwMinorVersion == 0 ? "win2k\\" : "xp_or_later\\";
  if (!Put(g_infFolder, rel)) return 0;
  std::printf("<2>FilePath:%s\n", g_infFolder);

  char windows[MAX_PATH] = {};
  GetWindowsDirectoryA(windows, sizeof windows);
  if (!Put(g_windowsInf, std::string(windows) + "\\inf")) return 0;
  for (const char* search : {"Morvane mpassthru", "NETSF.INF", "NETSF_M.INF"})
    RemoveOldFilterInfs(g_windowsInf, search);

  std::string driver = std::string(windows) + "\\system32\\drivers\\mpassthru.sys";
  CopyFileA((std::string(g_infFolder) + "mpassthru.sys").c_str(), driver.c_str(), FALSE);

  // Has to follow the driver copy, which still reads g_infFolder as a folder ending in a
  // backslash.
  if (!Put(g_infFolder, std::string(g_infFolder) + infPath)) return 0;
  std::printf("<3>FilePath:%s\n", g_infFolder);
  if (!Put(g_command, std::string(g_toolPath) + " -l \"" + g_infFolder + "\" -c s -i " + componentId)) return 0;
  // Starts as a failure; RunAndWait writes it only once the tool has run.
  DWORD code = 1;
  return RunAndWait(g_command, &code) && code == 0 ? 1 : 0;
}

// Only asks the tool to remove the component; the INFs and the driver file that an install put in
// place are not touched.
extern "C" VANDU_EXPORT int WINAPI uninstall_network_filter(const char* folder, const char* componentId) {
  if (!folder || !Plain(folder) || !Plain(componentId)) return 0;
  CurrentDirectory cwd(folder);
  if (!QuotedToolPath(folder)) return 0;
  if (!Put(g_command, std::string(g_toolPath) + " -u " + componentId)) return 0;
  DWORD code = 1;
  return RunAndWait(g_command, &code) && code == 0 ? 1 : 0;
}
