// Processes: CreateProcess over posix_spawn, process handles, exit codes,
// WinExec, ShellExecute and the process identity.
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "win32/kobject.h"
#include "process_internal.h"
#include "win32/codepage.h"
#include "win32/files.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/process.h"

// Runs Windows-style process creation on posix_spawn. The public calls convert their arguments and
// end up in Spawn, which finds the program, builds its arguments, folder and environment, starts
// it, and wraps the pid in a ProcessObject with a companion thread object. A detached thread per
// child then waits for its end in Reap, records the exit code under the object's mutex, and
// signals the thread object before the process object. Exit-code queries, waits and termination
// read that shared state rather than asking the host themselves. Failures travel as a false result
// plus the last error.
extern char** environ;

namespace vandu {

// --- Identity ------------------------------------------------------------------

const Identity& CurrentIdentity() {
  // The host's answer; copied per thread, as the least identity stands in
  // until the host can be reached.
  thread_local Identity id;
  // Asked anew on each call, and the thread's copy is rewritten only when a field differs. The
  // returned reference lasts as long as the calling thread, but a later call on that thread may
  // change what it shows.
  const ident::Principal& self = ident::Self();
  if (id.user != self.user || id.admin != self.admin || id.system != self.system)
    id = {self.user, self.admin, self.system};
  return id;
}

// --- Process objects -----------------------------------------------------------------

ProcessObject::ProcessObject(pid_t pid) : pid_(pid) {}

const char* ProcessObject::TypeName() const { return "Process"; }

// Runs on the detached thread Spawn starts, once per child. It blocks until the child ends, turns
// the host status into a Windows exit code, and only then wakes waiters and signals the handles.
void ProcessObject::Reap() {
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped, so its pid stays reserved and cannot
  // be given to another process. The blocking wait is done without the mutex, or Terminate and
  // ExitCode would hang for the child's whole life.
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
  DWORD code;
  {
    // Collecting the child and setting ended_ happen under one lock. Terminate takes the same
    // lock, so it either sees ended_ or signals a pid that still belongs to this child.
    std::lock_guard lock(mutex_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    // A code passed to Terminate wins over the host status, which would only show SIGKILL. It also
    // keeps all 32 bits.
    if (terminated_) {
      code = terminateCode_;
    } else if (WIFEXITED(status)) {
      // The host passes on only the low 8 bits of an exit status: a child ending with 300 is
      // reported as 44, one ending with -1 as 255.
      code = static_cast<DWORD>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      // A signal has no exit code of its own, so it is mapped to one. A SIGKILL that did not come
      // through Terminate lands in the default case.
      switch (WTERMSIG(status)) {
        case SIGABRT: code = 3; break;  // abort()
        case SIGSEGV:
        case SIGBUS: code = 0xC0000005u; break;  // access violation
        default: code = 0xC000013Au; break;      // ended from outside
      }
    } else {
      code = 1;
    }
    exitCode_ = code;
    ended_ = true;
  }
  cv_.notify_all();
  // SignalEnded takes mutex_ itself, so it is called after the block above has released it. The
  // exit code is already stored by then, so whoever wakes on the handle reads the final value and
  // not STILL_ACTIVE.
  SignalEnded();
}

// Waits on ended_, not on the handle's signalled state, which follows slightly later. The
// predicate covers a child that ended before the call as well as spurious wakeups; a timeout of 0
// just polls. False means the time ran out.
bool ProcessObject::WaitEnded(DWORD timeoutMs) {
  std::unique_lock lock(mutex_);
  if (timeoutMs == INFINITE) {
    cv_.wait(lock, [&] { return ended_; });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_; });
}

DWORD ProcessObject::ExitCode() {
  std::lock_guard lock(mutex_);
  // STILL_ACTIVE (259) is an ordinary number that Terminate can also be given as a code, so Ended
  // is the unambiguous test.
  return ended_ ? exitCode_ : STILL_ACTIVE;
}

bool ProcessObject::Ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

// Only requests the end: ended_ and the exit code change later, when Reap has collected the child.
// Until then ExitCode still gives STILL_ACTIVE.
bool ProcessObject::Terminate(DWORD code) {
  std::lock_guard lock(mutex_);
  if (ended_) return true;  // nothing left to end
  // The first code given sticks. With Terminate(5) followed by Terminate(7) before the child is
  // reaped, the exit code is 5.
  if (!terminated_) {
    terminated_ = true;
    terminateCode_ = code;
  }
  // ESRCH means there is no such process any more, which is what the caller wanted, so it counts
  // as success.
  return ::kill(pid_, SIGKILL) == 0 || errno == ESRCH;
}

// The main thread ends before the process does, as on Windows: whoever sees
// the process signalled sees its thread signalled too.
void ProcessObject::SignalEnded() {
  // The process refers to its thread object weakly, because the thread object holds the process
  // strongly and two strong links would keep both alive for good. If the thread object is already
  // gone, there is nothing to signal. The lock covers only the copy of the pointer, not the
  // signalling.
  std::shared_ptr<ProcessThreadObject> thread;
  {
    std::lock_guard lock(mutex_);
    thread = thread_.lock();
  }
  if (thread) thread->SetSignaled();
  SetSignaled();
}

const char* ProcessThreadObject::TypeName() const { return "Thread"; }

// Accepts a process handle or the handle of a child's main thread, which leads to its process
// through the strong link. Any other handle gives null; the last error is left to the caller.
std::shared_ptr<ProcessObject> LookupProcess(HANDLE h) {
  if (auto p = LookupHandleAs<ProcessObject>(h)) return p;
  if (auto t = LookupHandleAs<ProcessThreadObject>(h)) return t->process;
  return nullptr;
}

// --- Program lookup -------------------------------------------------------------------

namespace {

bool EndsWithNoCase(std::u16string_view s, std::u16string_view tail) {
  // The size test comes first, since the subtraction would wrap around for a string shorter than
  // the tail.
  return s.size() >= tail.size() && EqualNoCase(s.substr(s.size() - tail.size()), tail);
}

bool IsProgramFile(const std::string& host) {
  struct stat st;
  // Follows links, and is content with an execute bit for owner, group or others. Whether this
  // user may run the file shows only when it is spawned.
  return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// The colon counts as well, so a drive-relative name such as "C:tool" is not searched for in the
// folders.
bool HasPathPart(std::u16string_view name) { return name.find_first_of(u"\\/:") != std::u16string_view::npos; }

std::u16string LastComponent(std::u16string_view path) {
  size_t p = path.find_last_of(u"\\/:");
  return std::u16string(p == std::u16string_view::npos ? path : path.substr(p + 1));
}

// The separator is dropped: "C:\tool.exe" gives "C:", and the caller's added backslash makes it a
// root again. A name without a separator gives an empty string, which SearchFolders skips.
std::u16string FolderOf(std::u16string_view path) {
  size_t p = path.find_last_of(u"\\/");
  return p == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, p));
}

std::u16string WidePathCall(DWORD (*fn)(DWORD, LPWSTR)) {
  WCHAR buf[MAX_PATH * 4];
  DWORD n = fn(static_cast<DWORD>(std::size(buf)), buf);
  // These calls return the length without the NUL on success, the size needed when the buffer is
  // too small, and 0 on failure. Both failures become an empty string.
  return n && n < std::size(buf) ? std::u16string(buf, n) : std::u16string();
}

std::u16string WideFolderCall(UINT (*fn)(LPWSTR, UINT)) {
  WCHAR buf[MAX_PATH * 4];
  UINT n = fn(buf, static_cast<UINT>(std::size(buf)));
  return n && n < std::size(buf) ? std::u16string(buf, n) : std::u16string();
}

DWORD GetCurrentDirectoryWide(DWORD size, LPWSTR buf) { return GetCurrentDirectoryW(size, buf); }

// Folders searched for a program named without a path, in the order
// CreateProcess uses; the program folder stands in for PATH.
std::vector<std::u16string> SearchFolders() {
  std::vector<std::u16string> dirs;
  WCHAR self[MAX_PATH * 4];
  if (DWORD n = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self))); n && n < std::size(self))
    dirs.push_back(FolderOf(std::u16string_view(self, n)));
  dirs.push_back(WidePathCall(&GetCurrentDirectoryWide));
  dirs.push_back(WideFolderCall(&GetSystemDirectoryW));
  dirs.push_back(WideFolderCall(&GetWindowsDirectoryW));
  if (auto prog = HostToWindowsPath(ProgramHostDir())) dirs.push_back(*prog);
  // The first occurrence of a folder stays, so the search order is kept; comparing without case
  // avoids trying one folder twice. Lookups that failed above arrive as empty strings and are
  // dropped here.
  std::vector<std::u16string> unique;
  for (auto& d : dirs) {
    if (d.empty()) continue;
    bool seen = false;
    for (auto& u : unique) seen = seen || EqualNoCase(u, d);
    if (!seen) unique.push_back(d);
  }
  return unique;
}

}  // namespace

// Tries the path as given, then without a trailing ".exe", so "C:\app\tool.exe" also finds a host
// program stored as "tool". No folders are searched. hostPath is written only on success;
// otherwise the last error is set.
bool ResolveProgram(std::u16string_view windowsPath, std::string* hostPath) {
  if (windowsPath.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::vector<std::u16string> candidates{std::u16string(windowsPath)};
  if (EndsWithNoCase(windowsPath, u".exe")) candidates.emplace_back(windowsPath.substr(0, windowsPath.size() - 4));
  DWORD error = ERROR_FILE_NOT_FOUND;
  for (const auto& c : candidates) {
    std::string host;
    DWORD e = 0;
    if (!ResolvePath(c, &host, &e)) {
      // Only errors that say something about the path itself replace the plain "file not found".
      // FindProgramOfCommandLine relies on this distinction to pick the error it reports.
      if (e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_DRIVE || e == ERROR_INVALID_NAME) error = e;
      continue;
    }
    if (IsProgramFile(host)) {
      *hostPath = host;
      return true;
    }
  }
  SetLastError(error);
  return false;
}

namespace {

// The program a command line names when no application name is given: the
// first word, ".exe" added when it has no extension, searched in the usual
// folders when it has no path. An unquoted first word with blanks is tried
// at each blank, shortest first.
bool FindProgramOfCommandLine(std::u16string_view line, std::string* host) {
  std::vector<std::u16string> names;
  size_t i = 0;
  while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
  line = line.substr(i);
  if (!line.empty() && line[0] == u'"') {
    size_t end = line.find(u'"', 1);
    // Without a closing quote the rest of the line is taken as the name.
    names.emplace_back(line.substr(1, end == std::u16string_view::npos ? std::u16string_view::npos : end - 1));
  } else {
    // The loop runs one past the last character so that the whole line is a candidate too. "C:\My
    // App\run.exe x" yields "C:\My", then "C:\My App\run.exe", then the full text. An empty line
    // yields no names and ends in "file not found".
    for (size_t p = 0; p <= line.size(); ++p) {
      if (p == line.size() || line[p] == u' ' || line[p] == u'\t') {
        if (p > 0) names.emplace_back(line.substr(0, p));
      }
    }
  }
  DWORD error = ERROR_FILE_NOT_FOUND;
  for (std::u16string name : names) {
    // Only the last component is checked, so a dot in a folder name does not pass for an
    // extension. "C:\My" becomes "C:\My.exe", and ResolveProgram then tries the bare "C:\My" as
    // well.
    if (LastComponent(name).find(u'.') == std::u16string::npos) name += u".exe";
    std::vector<std::u16string> paths;
    if (HasPathPart(name)) {
      paths.push_back(name);
    } else {
      for (const auto& dir : SearchFolders()) paths.push_back(dir + u"\\" + name);
    }
    for (const auto& p : paths) {
      if (ResolveProgram(p, host)) return true;
      // A more telling error from one candidate outlives later "file not found" results; among
      // several of them the last one is reported.
      if (GetLastError() != ERROR_FILE_NOT_FOUND) error = GetLastError();
    }
  }
  SetLastError(error);
  return false;
}

// Entries of an environment block, UTF-8.
std::vector<std::string> BlockEntries(LPVOID block, bool unicode) {
  // A block is a run of NUL-terminated strings closed by an empty one. For "A=1", "B=2" and the
  // closing NUL, p moves on by 3 + 1 units twice and then stops at the empty string. A narrow
  // block is read as GBK.
  std::vector<std::string> out;
  if (unicode) {
    for (auto* p = static_cast<const char16_t*>(block); *p;) {
      std::u16string_view e(p);
      out.push_back(WideToUtf8(e));
      p += e.size() + 1;
    }
  } else {
    for (auto* p = static_cast<const char*>(block); *p;) {
      std::string_view e(p);
      out.push_back(GbkToUtf8(e));
      p += e.size() + 1;
    }
  }
  return out;
}

// Cuts at the first '=', so "A=b=c" has the name "A"; an entry without '=' is its own name.
std::string EnvName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

void Reap(std::shared_ptr<ProcessObject> process) { process->Reap(); }

// Common path of all process creation here. An application name is resolved directly, while
// without one the program is taken from the command line. A null block means the child gets this
// process's environment. On failure it returns false with the last error set and leaves pi
// untouched.
bool Spawn(std::u16string_view applicationName, std::u16string_view commandLine, const std::u16string* currentDir,
           const std::vector<std::string>* block, const SpawnOptions& options, PROCESS_INFORMATION* pi) {
  std::string program;
  if (!applicationName.empty()) {
    if (!ResolveProgram(applicationName, &program)) return false;
  } else if (!FindProgramOfCommandLine(commandLine, &program)) {
    return false;
  }
  // With only an application name, its quoted form becomes the command line, so the first word is
  // still the program.
  std::u16string line(commandLine.empty() ? QuoteArgument(applicationName) : std::u16string(commandLine));

  // Working folder: the one given, else ours.
  std::u16string cwd = currentDir ? *currentDir : WidePathCall(&GetCurrentDirectoryWide);
  // Left empty, this means the child is started without a change of folder. A folder the caller
  // named must resolve to a directory, or the call fails with ERROR_DIRECTORY; trouble with our
  // own current folder does not stop the start.
  std::string hostCwd;
  if (!cwd.empty()) {
    DWORD e = 0;
    if (!ResolvePath(cwd, &hostCwd, &e)) {
      SetLastError(currentDir ? ERROR_DIRECTORY : e);
      if (currentDir) return false;
      hostCwd.clear();
    } else {
      struct stat st;
      if (::stat(hostCwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (currentDir) {
          SetLastError(ERROR_DIRECTORY);
          return false;
        }
        hostCwd.clear();
      }
    }
  }

  // Arguments as the child's main sees them: ANSI text.
  std::vector<std::string> args{program};
  std::vector<std::u16string> words = SplitCommandLine(line);
  // Word 0 is the program as typed and is skipped, because args already begins with the resolved
  // host path. The untouched line travels separately in VANDU_CMDLINE.
  for (size_t i = 1; i < words.size(); ++i) args.push_back(WideToGbk(words[i]));

  std::map<std::string, std::string> env;
  // Keyed by name, so a later put replaces an earlier one and the order below sets the precedence:
  // base environment, then the two VANDU_ values written here, then options.env. Names are
  // compared with case.
  auto put = [&](const std::string& entry) { env[EnvName(entry)] = entry; };
  if (block) {
    // A caller's block replaces our environment, but our VANDU_ variables are added after it and
    // win over entries of the same name.
    for (const auto& e : *block) put(e);
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "VANDU_", 6) == 0) put(*e);
  } else {
    for (char** e = environ; *e; ++e) put(*e);
  }
  put("VANDU_MACHINE=" + MachineRoot());
  put("VANDU_CMDLINE=" + WideToUtf8(line));
  for (const auto& [k, v] : options.env) put(k + "=" + v);

  // Both arrays only point into the strings of args and env, so neither container may change until
  // the spawn is done. Each array ends with a null pointer, as posix_spawn requires.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& [k, v] : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!hostCwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, hostCwd.c_str());
  // Handles are not inherited: only the standard streams pass to the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child would otherwise inherit the signals blocked in the calling thread. The empty mask
  // takes effect only because POSIX_SPAWN_SETSIGMASK is set as well.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = 0;
  // A child started with less than this process carries the lowering mark
  // from its first instruction.
  std::vector<std::string> childEnv;
  // Built from the finished map, so the request is judged on exactly the environment the child
  // receives, including options.env.
  for (auto& [k, v] : env) childEnv.push_back(v);
  auto start = [&] {
    // posix_spawn returns its error number instead of setting errno, so it is kept in rc for the
    // code after the start.
    return (rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())) == 0;
  };
  if (!ident::AsksLess(ident::ParseRequest(childEnv))) {
    start();
  } else {
    ident::Self();  // this process known to the host first: the lowered child's line starts here
    // If start ran and failed, rc already holds the reason and is kept. A false result with rc
    // still 0 is turned into EPERM, so that the check below reports a failure.
    if (!ident::SpawnMarked(start) && rc == 0) rc = EPERM;  // no mark: not started unmarked
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetLastError(rc == ENOEXEC ? ERROR_BAD_EXE_FORMAT : ErrnoToWin32(rc));
    return false;
  }

  // The two objects are linked before the reaper starts. Otherwise a child that ends at once could
  // be signalled without its thread object being found.
  auto process = std::make_shared<ProcessObject>(pid);
  auto thread = std::make_shared<ProcessThreadObject>();
  thread->process = process;
  process->SetThread(thread);
  // The thread owns a reference to the process object, so the child is collected and its state
  // stays valid even after the caller has closed both handles.
  std::thread(Reap, process).detach();
  pi->hProcess = InsertHandle(process);
  pi->hThread = InsertHandle(thread);
  pi->dwProcessId = static_cast<DWORD>(pid);
  pi->dwThreadId = static_cast<DWORD>(pid);  // the main thread's id is the process id
  return true;
}

}  // namespace

bool SpawnProcess(std::u16string_view applicationName, std::u16string_view commandLine,
                  const std::u16string* currentDirectory, const SpawnOptions& options, PROCESS_INFORMATION* pi) {
  return Spawn(applicationName, commandLine, currentDirectory, nullptr, options, pi);
}

// Unlike SpawnProcess it takes an environment as UTF-8 "NAME=value" entries, the form
// EnvironmentBlockEntries produces; a null block again means ours.
bool SpawnWith(std::u16string_view applicationName, std::u16string_view commandLine, const std::u16string* currentDir,
               const std::vector<std::string>* block, const SpawnOptions& options, PROCESS_INFORMATION* pi) {
  return Spawn(applicationName, commandLine, currentDir, block, options, pi);
}

std::vector<std::string> EnvironmentBlockEntries(LPVOID block, bool unicode) { return BlockEntries(block, unicode); }

}  // namespace vandu

// --- API ------------------------------------------------------------------------------

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                    DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW,
                    LPPROCESS_INFORMATION processInformation) {
  // Either name may be missing, but not both. The security attributes, the inherit flag and the
  // startup info are unnamed parameters and have no effect.
  if ((!applicationName || !*applicationName) && (!commandLine || !*commandLine)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Starting suspended or under a debugger is refused outright rather than ignored, since a caller
  // would count on the child standing still.
  if (!processInformation || (creationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS))) {
    SetLastError(processInformation ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> block;
  // A given but empty block differs from a null one: the child then gets only the VANDU_ variables
  // instead of our whole environment.
  if (environment) block = vandu::BlockEntries(environment, creationFlags & CREATE_UNICODE_ENVIRONMENT);
  std::u16string dir = currentDirectory ? std::u16string(currentDirectory) : std::u16string();
  // Filled locally and copied out only on success, so a failed call leaves the caller's structure
  // as it was.
  PROCESS_INFORMATION pi{};
  if (!vandu::Spawn(applicationName ? applicationName : u"", commandLine ? commandLine : u"",
                    currentDirectory ? &dir : nullptr, environment ? &block : nullptr, vandu::SpawnOptions{}, &pi))
    return FALSE;
  *processInformation = pi;
  return TRUE;
}

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta,
                    BOOL inherit, DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA,
                    LPPROCESS_INFORMATION processInformation) {
  // Converts GBK text and forwards. Null pointers are passed on as null, because CreateProcessW
  // treats a missing folder differently from a given one.
  std::u16string app = applicationName ? vandu::GbkToWide(applicationName) : std::u16string();
  std::u16string line = commandLine ? vandu::GbkToWide(commandLine) : std::u16string();
  std::u16string dir = currentDirectory ? vandu::GbkToWide(currentDirectory) : std::u16string();
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  return CreateProcessW(applicationName ? app.c_str() : nullptr, commandLine ? line.data() : nullptr, pa, ta, inherit,
                        creationFlags & ~CREATE_UNICODE_ENVIRONMENT, environment,
                        currentDirectory ? dir.c_str() : nullptr, &si, processInformation);
}

// Follows the old convention that a result above 31 means success. Missing files and folders give
// their own codes 2 and 3, a bad program format 11, other failures 0.
UINT WinExec(LPCSTR commandLine, UINT) {
  if (!commandLine) return ERROR_FILE_NOT_FOUND;
  std::string line(commandLine);
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return e;
    if (e == ERROR_BAD_EXE_FORMAT) return 11;
    return 0;
  }
  // The caller gets no handles, so both are closed here. That does not end the child, which the
  // reaper thread still collects.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 33;
}

// Results are small numbers dressed as an HINSTANCE: above 32 is success (42 here), lower values
// are SE_ERR codes. A null or empty operation means "open"; other verbs are refused as having no
// association.
HINSTANCE ShellExecuteW(HWND, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT) {
  auto result = [](intptr_t v) { return reinterpret_cast<HINSTANCE>(v); };
  if (!file || !*file) return result(SE_ERR_FNF);
  if (operation && *operation && !vandu::EqualNoCase(operation, u"open")) return result(SE_ERR_NOASSOC);
  // A folder (a drive's root among them) opens in the machine's shell view.
  const DWORD attributes = GetFileAttributesW(file);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    std::u16string folder = file;
    // "D:" alone names the current folder on that drive, so the backslash is added to mean its
    // root.
    if (folder.size() == 2 && folder[1] == u':') folder += u'\\';
    const std::u16string view = u"C:\\Program Files\\Vandu\\shellview.exe";
    const std::u16string viewLine = vandu::QuoteArgument(view) + u" " + vandu::QuoteArgument(folder);
    PROCESS_INFORMATION pi{};
    if (!vandu::SpawnProcess(view, viewLine, nullptr, vandu::SpawnOptions{}, &pi)) return result(SE_ERR_NOASSOC);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return result(42);
  }
  // The file is quoted so that blanks in it do not split it, while the parameters are appended as
  // given and may hold several words.
  std::u16string line = vandu::QuoteArgument(file);
  if (parameters && *parameters) line += u" " + std::u16string(parameters);
  std::u16string dir = directory ? std::u16string(directory) : std::u16string();
  PROCESS_INFORMATION pi{};
  std::string host;
  // Resolved ahead of the spawn only to tell a missing file from an existing one that is no
  // program; SpawnProcess resolves it again.
  if (!vandu::ResolveProgram(file, &host)) {
    // Saved at once, before the lookup below can change the last error.
    DWORD e = GetLastError();
    std::string any;
    DWORD pe = 0;
    // An existing file that is no program has no association here.
    if (vandu::ResolvePath(file, &any, &pe) && ::access(any.c_str(), F_OK) == 0) return result(SE_ERR_NOASSOC);
    return result(e == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF : SE_ERR_FNF);
  }
  if (!vandu::SpawnProcess(file, line, directory && *directory ? &dir : nullptr, vandu::SpawnOptions{}, &pi)) {
    DWORD e = GetLastError();
    if (e == ERROR_ACCESS_DENIED) return result(SE_ERR_ACCESSDENIED);
    return result(e == ERROR_PATH_NOT_FOUND ? SE_ERR_PNF : SE_ERR_FNF);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return result(42);
}

HINSTANCE ShellExecuteA(HWND window, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory, INT show) {
  std::u16string op = operation ? vandu::GbkToWide(operation) : std::u16string();
  std::u16string f = file ? vandu::GbkToWide(file) : std::u16string();
  std::u16string p = parameters ? vandu::GbkToWide(parameters) : std::u16string();
  std::u16string d = directory ? vandu::GbkToWide(directory) : std::u16string();
  // Nulls are kept as nulls, so the wide version makes the same choices for a missing operation,
  // file or folder.
  return ShellExecuteW(window, operation ? op.c_str() : nullptr, file ? f.c_str() : nullptr,
                       parameters ? p.c_str() : nullptr, directory ? d.c_str() : nullptr, show);
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  // Takes process handles only; a child's thread handle is not led to its process as in
  // LookupProcess.
  auto p = vandu::LookupHandleAs<vandu::ProcessObject>(process);
  if (!p || !exitCode) {
    SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = p->ExitCode();
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  // Ending oneself goes through ExitProcess, which does not return, so the code below deals only
  // with other processes.
  if (process == GetCurrentProcess()) ExitProcess(exitCode);
  auto p = vandu::LookupHandleAs<vandu::ProcessObject>(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Success means the end was requested or had already come. A caller that needs the process gone
  // has to wait on the handle.
  if (!p->Terminate(exitCode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess()) return GetCurrentProcessId();
  auto p = vandu::LookupHandleAs<vandu::ProcessObject>(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // The pid is kept in the object, so this also answers for a child that has already ended.
  return static_cast<DWORD>(p->Pid());
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

// Like Windows, the program's static destructors do not run.
void ExitProcess(UINT exitCode) {
  // _exit does not write out stdio buffers, so they are flushed first or pending output would be
  // lost.
  std::fflush(nullptr);
  ::_exit(static_cast<int>(exitCode));
}

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string name = vandu::Utf8ToWide(vandu::CurrentIdentity().user);
  // Sizes count WCHARs with the NUL: a four-letter name needs 5. The size needed is stored on
  // failure too, so a first call with a null buffer serves to ask for it.
  DWORD need = static_cast<DWORD>(name.size() + 1);
  if (!buffer || *size < need) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), need * sizeof(WCHAR));
  *size = need;
  return TRUE;
}

BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = vandu::Utf8ToGbk(vandu::CurrentIdentity().user);
  // Counted in GBK bytes, not characters: a name of two Chinese characters needs 5 here but 3 in
  // the wide version.
  DWORD need = static_cast<DWORD>(name.size() + 1);
  if (!buffer || *size < need) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), need);
  *size = need;
  return TRUE;
}
