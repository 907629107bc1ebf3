// The service control manager: its registry database, access checks, service processes and drivers.
#include "scm/manager.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "driver_loader.h"
#include "process_internal.h"
#include "service_wire.h"
#include "win32/codepage.h"
#include "win32/files.h"
#include "win32/identity.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/service.h"

namespace vandu::scm {

using scmwire::Msg;

namespace {

// Covers the time from the launch of the process until it takes its start, not until it reports
// RUNNING.
constexpr auto kStartTimeout = std::chrono::seconds(30);
// How long a control request waits for the service's handler to answer.
constexpr auto kControlTimeout = std::chrono::seconds(30);
const char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";

// --- Database ---------------------------------------------------------------------

struct Config {
  std::u16string name;  // as stored
  DWORD type = 0, start = SERVICE_DEMAND_START, errorControl = SERVICE_ERROR_NORMAL;
  std::u16string imagePath, displayName, group, account;
  // Kept in the registry as well, so that a deletion still pending when the manager ends is
  // completed by the next Boot.
  bool deleteFlag = false;
};

// Closes the registry key on every way out of a scope. It must not be copied, since both copies
// would close the same handle.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

std::u16string KeyPath(std::u16string_view name) { return std::u16string(kServicesKey) + u"\\" + std::u16string(name); }

// A missing value and one of another type than REG_DWORD both give the fallback.
DWORD ReadDword(HKEY k, const char16_t* value, DWORD fallback) {
  DWORD v = 0, type = 0, size = sizeof v;
  if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return fallback;
  return v;
}

// Asks for the size first, then reads. Sizes are in bytes: "ab" stored with its terminator is 6
// bytes, read into 4 characters, cut to 3, and the trailing null is dropped to leave 2. Text
// stored without a terminator works as well. Missing and empty values both give an empty string.
std::u16string ReadText(HKEY k, const char16_t* value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size == 0) return {};
  std::u16string s(size / 2 + 1, u'\0');
  if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(s.data()), &size) != ERROR_SUCCESS) return {};
  s.resize(size / 2);
  while (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

void WriteDword(HKEY k, const char16_t* value, DWORD v) {
  RegSetValueExW(k, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// The size is in bytes and includes the terminator, as the registry expects for strings: "abc" is
// written as 8 bytes.
void WriteText(HKEY k, const char16_t* value, DWORD type, const std::u16string& s) {
  RegSetValueExW(k, value, 0, type, reinterpret_cast<const BYTE*>(s.c_str()),
                 static_cast<DWORD>((s.size() + 1) * sizeof(char16_t)));
}

std::vector<std::u16string> ServiceNames() {
  std::vector<std::u16string> names;
  Key k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &k.h) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    WCHAR buf[256];
    DWORD len = 256;
    if (RegEnumKeyExW(k.h, i, buf, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(buf, len);
  }
  return names;
}

// Gives nullopt for a missing key and for one whose Type is absent or 0. The registry ignores
// case, so the name is looked up again among the subkeys to get its stored spelling: a request for
// "vanduservice" yields "VanduService" if that is how the key was created.
std::optional<Config> ReadConfig(std::u16string_view name) {
  Key k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, KEY_READ, &k.h) != ERROR_SUCCESS) return std::nullopt;
  Config c;
  c.type = ReadDword(k.h, u"Type", 0);
  if (!c.type) return std::nullopt;  // a key without a service in it
  for (const auto& n : ServiceNames())
    if (EqualNoCase(n, name)) c.name = n;
  if (c.name.empty()) c.name = std::u16string(name);
  c.start = ReadDword(k.h, u"Start", SERVICE_DEMAND_START);
  c.errorControl = ReadDword(k.h, u"ErrorControl", SERVICE_ERROR_NORMAL);
  c.imagePath = ReadText(k.h, u"ImagePath");
  c.displayName = ReadText(k.h, u"DisplayName");
  c.group = ReadText(k.h, u"Group");
  c.account = ReadText(k.h, u"ObjectName");
  c.deleteFlag = ReadDword(k.h, u"DeleteFlag", 0) != 0;
  return c;
}

// RegDeleteKeyW refuses a key that has subkeys, so the children go first, depth first.
void DeleteTree(HKEY parent, const std::u16string& sub) {
  Key k;
  if (RegOpenKeyExW(parent, sub.c_str(), 0, KEY_ALL_ACCESS, &k.h) == ERROR_SUCCESS) {
    for (;;) {
      WCHAR buf[256];
      DWORD len = 256;
      // Index 0 each time: once a child is deleted, the next one takes its place.
      if (RegEnumKeyExW(k.h, 0, buf, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      DeleteTree(k.h, std::u16string(buf, len));
    }
  }
  RegDeleteKeyW(parent, sub.c_str());
}

// Gives the key of `services_`, so that names differing only in case share one entry, as they
// share one registry key.
std::u16string Fold(std::u16string_view s) { return FoldUpper(s); }

// %SystemRoot% and %windir% in image paths.
std::u16string ExpandImagePath(std::u16string path) {
  WCHAR win[MAX_PATH];
  UINT n = GetWindowsDirectoryW(win, MAX_PATH);
  std::u16string root = n && n < MAX_PATH ? std::u16string(win, n) : u"C:\\WINDOWS";
  for (const char16_t* var : {u"%SystemRoot%", u"%windir%"}) {
    std::u16string v(var);
    // The match is sought in a folded copy and replaced in the original, so folding must keep the
    // length of the text. "%systemroot%\system32\a.exe" becomes "C:\WINDOWS\system32\a.exe" when
    // that is the Windows directory.
    for (size_t p; (p = FoldUpper(path).find(FoldUpper(v))) != std::u16string::npos;) path.replace(p, v.size(), root);
  }
  return path;
}

// The module a kernel-driver service loads: the image file's base name.
std::string DriverModuleName(const Config& c) {
  // "system32\drivers\Abc.SYS" gives "Abc"; without an image path the service name is used. Start
  // and stop both derive the name this way from the configuration, so they must see the same image
  // path to reach the same module.
  std::u16string image = c.imagePath.empty() ? c.name : c.imagePath;
  size_t slash = image.find_last_of(u"\\/");
  if (slash != std::u16string::npos) image = image.substr(slash + 1);
  if (image.size() > 4 && EqualNoCase(image.substr(image.size() - 4), u".sys")) image.resize(image.size() - 4);
  return WideToUtf8(image);
}

// --- Access -------------------------------------------------------------------------

struct Peer {
  // Compared with the pid of the launched child when a service process connects to take its start.
  pid_t pid = 0;
  // Also true for LocalSystem, which is granted the same as an administrator.
  bool admin = false;
  std::shared_ptr<const ident::Caller> process;  // the process that connected
};

// The identity of the process at the other end, by the machine's rule,
// decided as its connection is taken.
std::optional<Peer> PeerOf(int fd) {
  Peer p;
  p.process = ident::CallerOfSocket(fd);
  // Without an identity there is no peer, and Serve drops the connection unanswered.
  if (!p.process) return std::nullopt;
  p.pid = static_cast<pid_t>(p.process->pid());
  p.admin = p.process->who().admin || p.process->who().system;
  return p;
}

// Replaces the generic bits by the specific rights they stand for. SC_MANAGER_CONNECT is added to
// every request, even one that asks for nothing.
DWORD MapManagerAccess(DWORD a) {
  if (a & GENERIC_READ) a |= SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
  if (a & GENERIC_WRITE) a |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG | READ_CONTROL;
  if (a & GENERIC_EXECUTE) a |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK | READ_CONTROL;
  if (a & GENERIC_ALL) a |= SC_MANAGER_ALL_ACCESS;
  return (a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) | SC_MANAGER_CONNECT;
}

// Unlike the manager's mapping this adds no right of its own. A standard user's GENERIC_READ maps
// to rights that all lie in kUserServiceRights, while GENERIC_EXECUTE brings in SERVICE_START and
// so is refused as a whole.
DWORD MapServiceAccess(DWORD a) {
  if (a & GENERIC_READ)
    a |=
        SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;
  if (a & GENERIC_WRITE) a |= SERVICE_CHANGE_CONFIG | READ_CONTROL;
  if (a & GENERIC_EXECUTE)
    a |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;
  if (a & GENERIC_ALL) a |= SERVICE_ALL_ACCESS;
  return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// What a standard user may have; administrators and LocalSystem have all.
constexpr DWORD kUserManagerRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// Lets a standard user look at a service and send it user-defined controls, but not start, stop,
// pause or change it.
constexpr DWORD kUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                     SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// Granted rights, or nullopt when the request asks for more than allowed.
std::optional<DWORD> Grant(DWORD requested, DWORD all, DWORD userRights, bool admin, bool service) {
  // A request is granted in full or not at all; it is not cut down to what is allowed.
  // MAXIMUM_ALLOWED is the exception: it yields the whole allowed set, whatever other bits are
  // set.
  DWORD allowed = admin ? all : userRights;
  if (requested & MAXIMUM_ALLOWED) return allowed;
  DWORD want = service ? MapServiceAccess(requested) : MapManagerAccess(requested);
  if (want & ~allowed) return std::nullopt;
  return want;
}

// The name is appended to the services key as one path component, so a backslash in it would reach
// into another key.
bool ValidName(std::u16string_view n) {
  return !n.empty() && n.size() <= 256 && n.find_first_of(u"\\/") == std::u16string_view::npos;
}

// --- Running state ----------------------------------------------------------------------

struct Service {
  std::u16string name;
  // Filled from the status reports of the process; for drivers, and when a process ends without
  // reporting, the manager sets it.
  SERVICE_STATUS_PROCESS status{};
  HANDLE process = nullptr;
  // 0 means that no process belongs to the service; StartService and Stop wait for that value to
  // learn of its end.
  pid_t pid = 0;
  uint64_t run = 0;  // counts starts; ties a process watcher to its run
  // Set for each launch and cleared once the process has presented it.
  std::string token;
  // The socket on which the process receives its start and controls, or -1. ServeDispatcher owns
  // and closes it; others only send on it, with `mu_` held.
  int dispatcher = -1;
  // Set by the process's kStarted message, which ends the wait in StartService.
  bool startTaken = false;
  std::vector<std::string> args;
  // Begins at 1 because id 0 marks device events, whose answers are dropped.
  uint32_t nextControl = 1;
  // Handler results by control id, left here by ServeDispatcher for the Control call that waits
  // for them.
  std::map<uint32_t, DWORD> controlDone;
  // Open handle connections bound to this service; a pending deletion waits for it to reach 0.
  int handles = 0;
  bool markedForDelete = false;
};

// One thread accepts, each connection has its own thread, and each launched process has a watcher
// thread. They share the service entries under `mu_` and signal changes through `cv_`: a start
// taken, a status, a control's answer, a lost dispatcher, an ended process. StartService and
// Control take the caller's lock so that waiting on `cv_` releases it; otherwise the messages they
// wait for could not be processed.
class Manager {
 public:
  bool Start();
  void Stop(unsigned graceMs);

 private:
  void AcceptLoop(int listenFd);
  void Serve(int fd);
  void ServeDispatcher(int fd, const Peer& peer, const std::string& token);
  Msg HandleRequest(const Msg& m, const Peer& peer, bool* opened, Service** bound, DWORD* granted);

  Service& Get(const std::u16string& name);
  void FillStatus(Msg* m, const Service& s) const;
  DWORD StartService(Service& s, const Config& c, std::unique_lock<std::mutex>& lock);
  DWORD Control(Service& s, const Config& c, DWORD control, std::unique_lock<std::mutex>& lock);
  void Release(Service& s);
  void RemoveIfDone(Service& s);
  void ProcessEnded(Service* s, uint64_t run);
  void Boot();

 public:
  DWORD DeliverControl(uint32_t pid, DWORD control, DWORD eventType, const std::string& data);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Entries are never erased, not even when the service is deleted from the registry. Connections,
  // dispatchers and watcher threads hold plain pointers to them and rely on this.
  std::map<std::u16string, std::unique_ptr<Service>> services_;  // by folded name
  // -1 while not listening; this is also how Start and Stop recognize a repeated call.
  int listen_ = -1;
  bool stopping_ = false;
  std::thread acceptThread_;
};

// Call with `mu_` held. A service not used before gets a stopped entry, whether or not the
// registry knows it.
Service& Manager::Get(const std::u16string& name) {
  auto& slot = services_[Fold(name)];
  if (!slot) {
    slot = std::make_unique<Service>();
    slot->name = name;
    slot->status.dwCurrentState = SERVICE_STOPPED;
  }
  return *slot;
}

// Writes the seven SERVICE_STATUS fields in their declared order, then the pid and a zero for the
// flags. A stopped service shows pid 0 even while its process is still winding down.
void Manager::FillStatus(Msg* m, const Service& s) const {
  const SERVICE_STATUS_PROCESS& st = s.status;
  m->U32(st.dwServiceType).U32(st.dwCurrentState).U32(st.dwControlsAccepted).U32(st.dwWin32ExitCode);
  m->U32(st.dwServiceSpecificExitCode).U32(st.dwCheckPoint).U32(st.dwWaitHint);
  m->U32(st.dwCurrentState == SERVICE_STOPPED ? 0 : static_cast<DWORD>(s.pid)).U32(0);
}

bool Manager::Start() {
  {
    std::lock_guard lock(mu_);
    if (listen_ >= 0) return true;
    listen_ = scmwire::ListenManager();
    if (listen_ < 0) return false;
    stopping_ = false;
  }
  // Accepting begins before Boot because the service processes Boot launches must connect back to
  // take their start.
  acceptThread_ = std::thread(&Manager::AcceptLoop, this, listen_);
  Boot();
  return true;
}

void Manager::AcceptLoop(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up is no reason to stop. Other errors end the
      // thread, among them the one caused by Stop shutting the socket down.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    {
      std::lock_guard lock(mu_);
      // A connection accepted just as Stop begins is dropped here instead of being served.
      if (stopping_) {
        ::close(fd);
        return;
      }
    }
    // A handle can stay open for as long as its client likes, so each connection gets a thread of
    // its own and does not hold up the accept loop.
    std::thread(&Manager::Serve, this, fd).detach();
  }
}

void Manager::Serve(int fd) {
  std::optional<Peer> peer = PeerOf(fd);
  Msg first;
  if (!peer || !scmwire::RecvMsg(fd, &first)) {
    ::close(fd);
    return;
  }
  // A hello comes from a service process and carries its start token; the connection then becomes
  // that service's control channel. Any other first message belongs to a handle.
  if (first.Op() == scmwire::kHello) {
    ServeDispatcher(fd, *peer, first.GetStr(1));
    return;
  }
  // A handle connection: requests until the handle is closed.
  bool opened = false;
  Service* bound = nullptr;
  DWORD granted = 0;
  Msg m = std::move(first);
  for (;;) {
    // A socket can outlive the process that opened it when a child holds a copy, so this is
    // checked before each request and not left to the connection closing.
    if (!peer->process->Alive()) break;  // its process has ended: the handle with it
    Msg reply = HandleRequest(m, *peer, &opened, &bound, &granted);
    if (!scmwire::SendMsg(fd, reply)) break;
    if (!scmwire::RecvMsg(fd, &m)) break;
  }
  ::close(fd);
  // Only service handles are counted. Releasing the last one may complete a pending deletion.
  if (bound) {
    std::lock_guard lock(mu_);
    Release(*bound);
  }
}

// Answers one request; the first field of a reply is a Win32 error, 0 for success. `opened`,
// `bound` and `granted` are the connection's state and last from one request to the next; `bound`
// stays null for a handle to the manager itself.
Msg Manager::HandleRequest(const Msg& m, const Peer& peer, bool* opened, Service** bound, DWORD* granted) {
  auto fail = [](DWORD e) { return Msg().U32(e); };
  const uint32_t op = m.Op();
  const bool opening = op == scmwire::kOpenManager || op == scmwire::kOpenService || op == scmwire::kCreateService;
  // The first request says what the connection is; later ones act on it.
  if (opening == *opened) return fail(ERROR_INVALID_HANDLE);

  std::unique_lock lock(mu_);
  switch (op) {
    case scmwire::kOpenManager: {
      auto g = Grant(m.GetU32(1), SC_MANAGER_ALL_ACCESS, kUserManagerRights, peer.admin, false);
      if (!g) return fail(ERROR_ACCESS_DENIED);
      *granted = *g;
      *opened = true;
      return Msg().U32(0).U32(*g);
    }
    case scmwire::kOpenService:
    case scmwire::kCreateService: {
      std::u16string name = Utf8ToWide(m.GetStr(1));
      if (!ValidName(name)) return fail(ERROR_INVALID_NAME);
      // A create request has the display name between the name and the access, hence field 3
      // instead of 2.
      const DWORD access = m.GetU32(op == scmwire::kOpenService ? 2 : 3);
      auto g = Grant(access, SERVICE_ALL_ACCESS, kUserServiceRights, peer.admin, true);
      if (!g) return fail(ERROR_ACCESS_DENIED);
      std::optional<Config> existing = ReadConfig(name);
      if (op == scmwire::kOpenService) {
        if (!existing) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
        // From here on the stored spelling counts, not the caller's.
        name = existing->name;
      } else {
        // Creating needs an administrator or LocalSystem however little access to the new service
        // is requested.
        if (!peer.admin) return fail(ERROR_ACCESS_DENIED);
        // A service marked for deletion still holds its name until it has stopped and its handles
        // are closed.
        if (existing) return fail(existing->deleteFlag ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
        Config c;
        c.name = name;
        c.displayName = Utf8ToWide(m.GetStr(2));
        c.type = m.GetU32(4);
        c.start = m.GetU32(5);
        c.errorControl = m.GetU32(6);
        c.imagePath = Utf8ToWide(m.GetStr(7));
        c.group = Utf8ToWide(m.GetStr(8));
        std::u16string deps = Utf8ToWide(m.GetStr(9));
        c.account = Utf8ToWide(m.GetStr(10));
        // The interactive flag may accompany process types only. 0x110 (own process, interactive)
        // has the base 0x10 and passes; 0x101 (kernel driver, interactive) differs from its base
        // 0x1 and is refused.
        const DWORD base = c.type & ~SERVICE_INTERACTIVE_PROCESS;
        const bool driver = base == SERVICE_KERNEL_DRIVER || base == SERVICE_FILE_SYSTEM_DRIVER;
        const bool win32 = base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
        // Boot and system start are for drivers only, since Boot starts no processes at those
        // stages.
        if ((!driver && !win32) || (driver && base != c.type) || c.start > SERVICE_DISABLED ||
            (c.start <= SERVICE_SYSTEM_START && !driver) || c.errorControl > SERVICE_ERROR_CRITICAL)
          return fail(ERROR_INVALID_PARAMETER);
        // Service processes run as LocalSystem only, so any other account is refused rather than
        // ignored.
        if (win32 && !c.account.empty() && !EqualNoCase(c.account, u"LocalSystem") &&
            !EqualNoCase(c.account, u".\\LocalSystem"))
          return fail(ERROR_INVALID_SERVICE_ACCOUNT);
        if (c.displayName.empty()) c.displayName = name;
        // A display name may match neither the display name nor the service name of another
        // service, regardless of case.
        for (const auto& other : ServiceNames()) {
          std::optional<Config> o = ReadConfig(other);
          if (o && (EqualNoCase(o->displayName, c.displayName) || EqualNoCase(o->name, c.displayName)))
            return fail(ERROR_DUPLICATE_SERVICE_NAME);
        }
        Key k;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h,
                            nullptr) != ERROR_SUCCESS)
          return fail(ERROR_BADDB);
        WriteDword(k.h, u"Type", c.type);
        WriteDword(k.h, u"Start", c.start);
        WriteDword(k.h, u"ErrorControl", c.errorControl);
        WriteText(k.h, u"ImagePath", REG_EXPAND_SZ, c.imagePath);
        WriteText(k.h, u"DisplayName", REG_SZ, c.displayName);
        if (win32) WriteText(k.h, u"ObjectName", REG_SZ, u"LocalSystem");
        if (!c.group.empty()) WriteText(k.h, u"Group", REG_SZ, c.group);
        if (!deps.empty()) {
          std::u16string multi;
          // The names arrive separated by line feeds, while REG_MULTI_SZ wants a null after each
          // and one more at the end. "A\nB" becomes A, null, B, null, and the terminator of
          // c_str() adds the last null: 5 characters, 10 bytes.
          for (char16_t ch : deps) multi += ch == u'\n' ? u'\0' : ch;
          multi += u'\0';
          RegSetValueExW(k.h, u"DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.c_str()),
                         static_cast<DWORD>((multi.size() + 1) * sizeof(char16_t)));
        }
      }
      Service& s = Get(name);
      // The entry may be left from a deleted service of the same name in other case, so the
      // spelling is renewed.
      s.name = name;
      ++s.handles;
      *bound = &s;
      *granted = *g;
      *opened = true;
      return Msg().U32(0).U32(*g);
    }
    default: break;
  }

  if (op == scmwire::kEnumServices) {
    // Listing belongs to a manager handle, not to one bound to a service.
    if (*bound) return fail(ERROR_INVALID_HANDLE);
    const DWORD typeMask = m.GetU32(1), stateMask = m.GetU32(2);
    std::vector<Msg> rows;
    Msg reply;
    std::vector<std::pair<Config, const Service*>> found;
    for (const auto& n : ServiceNames()) {
      std::optional<Config> c = ReadConfig(n);
      if (!c || !(c->type & typeMask)) continue;
      const Service& s = Get(c->name);
      // Pending and paused states count as active; only STOPPED is inactive.
      bool active = s.status.dwCurrentState != SERVICE_STOPPED;
      if (!((active && (stateMask & SERVICE_ACTIVE)) || (!active && (stateMask & SERVICE_INACTIVE)))) continue;
      found.emplace_back(*c, &s);
    }
    // The count precedes the rows, which is why the matches are collected first.
    reply.U32(0).U32(static_cast<DWORD>(found.size()));
    for (auto& [c, s] : found) {
      reply.Str(WideToUtf8(c.name)).Str(WideToUtf8(c.displayName));
      SERVICE_STATUS_PROCESS st = s->status;
      // The type comes from the registry because the status of a service not yet started holds 0.
      st.dwServiceType = c.type;
      reply.U32(st.dwServiceType).U32(st.dwCurrentState).U32(st.dwControlsAccepted).U32(st.dwWin32ExitCode);
      reply.U32(st.dwServiceSpecificExitCode).U32(st.dwCheckPoint).U32(st.dwWaitHint);
    }
    return reply;
  }

  Service* s = *bound;
  if (!s) return fail(ERROR_INVALID_HANDLE);
  // Read anew for each request, so changes in the registry take effect without a restart of the
  // manager.
  std::optional<Config> c = ReadConfig(s->name);
  if (!c) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (s->status.dwServiceType == 0) s->status.dwServiceType = c->type;
  switch (op) {
    case scmwire::kDeleteService: {
      if (s->markedForDelete || c->deleteFlag) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
      Key k;
      // The flag in the registry outlives this process; `markedForDelete` serves while it runs.
      if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(s->name).c_str(), 0, KEY_ALL_ACCESS, &k.h) == ERROR_SUCCESS)
        WriteDword(k.h, u"DeleteFlag", 1);
      // Nothing is removed yet: the handle this request came through still counts, so removal
      // happens at the earliest when it closes.
      s->markedForDelete = true;
      return Msg().U32(0);
    }
    case scmwire::kStartService: {
      s->args.clear();
      // Stored before the launch, since ServeDispatcher sends them as soon as the process
      // connects.
      for (size_t i = 1; i < m.Count(); ++i) s->args.push_back(m.GetStr(i));
      DWORD e = StartService(*s, *c, lock);
      return Msg().U32(e);
    }
    case scmwire::kControlService: {
      DWORD e = Control(*s, *c, m.GetU32(1), lock);
      Msg reply;
      reply.U32(e);
      // The status follows even when the control failed, so the caller sees the state that led to
      // the error.
      FillStatus(&reply, *s);
      return reply;
    }
    case scmwire::kQueryStatus: {
      Msg reply;
      reply.U32(0);
      FillStatus(&reply, *s);
      return reply;
    }
    default: return fail(ERROR_INVALID_FUNCTION);
  }
}

// Needs `lock` held and returns with it held, but lets it go while waiting. For a process, 0 means
// that it has taken its start; it may still be START_PENDING then and reports RUNNING later on its
// own.
DWORD Manager::StartService(Service& s, const Config& c, std::unique_lock<std::mutex>& lock) {
  if (s.markedForDelete || c.deleteFlag) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (c.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (s.status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  // Clears the exit codes and checkpoint of the previous run.
  s.status = SERVICE_STATUS_PROCESS{};
  s.status.dwServiceType = c.type;

  if (c.type & SERVICE_DRIVER) {
    // `mu_` stays held during the load, so other requests wait until the driver's entry has
    // returned.
    DWORD e = LoadKernelDriver(DriverModuleName(c));
    // A module that is loaded already runs, whoever loaded it.
    const bool running = e == 0 || e == ERROR_SERVICE_ALREADY_RUNNING;
    s.status.dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    s.status.dwControlsAccepted = running ? SERVICE_ACCEPT_STOP : 0;
    return e;
  }

  // One token makes the child SYSTEM with the machine and lets it take its start.
  std::string token = ident::IssueSystemToken();
  if (token.empty()) return ERROR_GEN_FAILURE;

  SpawnOptions options;
  // LocalSystem, in the services' logon session.
  options.env = {{"VANDU_USER", "SYSTEM"}, {"VANDU_ADMIN", "1"}, {"VANDU_SESSION", "0"}, {scmwire::kTokenVar, token}};
  WCHAR sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  std::u16string cwd = n && n < MAX_PATH ? std::u16string(sys, n) : std::u16string();
  PROCESS_INFORMATION pi{};
  if (!SpawnProcess(u"", ExpandImagePath(c.imagePath), cwd.empty() ? nullptr : &cwd, options, &pi)) {
    DWORD e = GetLastError();
    // A failed launch must not come back as 0, which would mean success.
    return e ? e : ERROR_FILE_NOT_FOUND;
  }
  CloseHandle(pi.hThread);
  // Owned by the entry from here on; ProcessEnded closes it.
  s.process = pi.hProcess;
  // `mu_` has been held since before the launch. A child that connects at once therefore waits in
  // ServeDispatcher until pid, token and state are in place for the comparison.
  s.pid = static_cast<pid_t>(pi.dwProcessId);
  s.token = token;
  s.startTaken = false;
  s.dispatcher = -1;
  s.controlDone.clear();
  s.status.dwCurrentState = SERVICE_START_PENDING;
  s.status.dwWaitHint = 2000;
  // A process that has reported STOPPED may still be ending when its service is started again. Its
  // watcher and dispatcher carry the old number and so cannot touch the new run.
  const uint64_t run = ++s.run;
  // The watcher keeps the process object itself, so it does not depend on the handle staying open.
  std::shared_ptr<ProcessObject> proc = LookupProcess(pi.hProcess);
  std::thread([this, sp = &s, run, proc] {
    proc->WaitEnded(INFINITE);
    ProcessEnded(sp, run);
  }).detach();

  // Ends when the process takes its start, when it ends, when another run has begun, or at the
  // timeout.
  bool ok = cv_.wait_for(lock, kStartTimeout, [&] { return s.run != run || s.startTaken || s.pid == 0; });
  // Checked first, because with a newer run `startTaken` and `pid` no longer speak of the process
  // launched here.
  if (s.run != run) return ERROR_SERVICE_REQUEST_TIMEOUT;
  // Comes before the pid check so that a process that took its start and ended quickly still
  // counts as started.
  if (s.startTaken) return 0;
  if (s.pid == 0) return ERROR_PROCESS_ABORTED;  // ended before it took the start
  if (!ok) {
    // The watcher then sees the process end and sets the service to STOPPED.
    if (proc) proc->Terminate(ERROR_SERVICE_REQUEST_TIMEOUT);
    return ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  return 0;
}

// Sends a control and waits for the handler's result, releasing `lock` meanwhile. Drivers have no
// dispatcher, so for them a stop is an unload and an interrogate simply succeeds.
DWORD Manager::Control(Service& s, const Config& c, DWORD control, std::unique_lock<std::mutex>& lock) {
  const DWORD state = s.status.dwCurrentState;
  if (state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (c.type & SERVICE_DRIVER) {
    if (control == SERVICE_CONTROL_INTERROGATE) return 0;
    if (control != SERVICE_CONTROL_STOP) return ERROR_INVALID_SERVICE_CONTROL;
    // When the unload fails the driver stays RUNNING and its error is passed on.
    if (DWORD e = UnloadKernelDriver(DriverModuleName(c))) return e;
    s.status.dwCurrentState = SERVICE_STOPPED;
    s.status.dwControlsAccepted = 0;
    RemoveIfDone(s);
    return 0;
  }
  // During a pending start or stop every control is refused, even an interrogate.
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || s.dispatcher < 0)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  // Stop, pause and continue need the service's consent in its accepted mask; other controls are
  // passed to the handler to judge.
  const DWORD accepted = s.status.dwControlsAccepted;
  if ((control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP)) ||
      ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
       !(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)))
    return ERROR_INVALID_SERVICE_CONTROL;
  // The id ties the answer to this call, so several clients can have controls under way at the
  // same service.
  const uint32_t id = s.nextControl++;
  const uint64_t run = s.run;
  if (!scmwire::SendMsg(s.dispatcher, Msg(scmwire::kControl).U32(id).U32(control).U32(0).Str("")))
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  bool done =
      cv_.wait_for(lock, kControlTimeout, [&] { return s.run != run || s.controlDone.count(id) || s.dispatcher < 0; });
  // Looked up even if the dispatcher is gone: an answer that arrived just before the connection
  // closed still counts.
  auto it = s.controlDone.find(id);
  if (!done || it == s.controlDone.end()) return ERROR_SERVICE_REQUEST_TIMEOUT;
  DWORD result = it->second;
  s.controlDone.erase(it);
  // A handler gives this result for a control it does not know; the caller gets the error the
  // service API uses for that.
  if (result == ERROR_CALL_NOT_IMPLEMENTED) return ERROR_INVALID_SERVICE_CONTROL;
  return result;
}

// A control for the service running as process pid, not waited for (the
// device manager's events): delivered in order on the service's dispatcher.
DWORD Manager::DeliverControl(uint32_t pid, DWORD control, DWORD eventType, const std::string& data) {
  std::lock_guard lock(mu_);
  for (auto& [name, s] : services_) {
    // Idle entries have pid 0, so a request for pid 0 must not match one of them.
    if (s->pid != static_cast<pid_t>(pid) || pid == 0) continue;
    if (s->dispatcher < 0 || s->status.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    return scmwire::SendMsg(s->dispatcher, Msg(scmwire::kControl).U32(0).U32(control).U32(eventType).Str(data))
               ? ERROR_SUCCESS
               : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  return ERROR_SERVICE_DOES_NOT_EXIST;
}

void Manager::ServeDispatcher(int fd, const Peer& peer, const std::string& token) {
  Service* s = nullptr;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, svc] : services_) {
      // The process must present the token of a pending start and also be the very child that was
      // launched for it. An entry that has a dispatcher already takes no second one.
      if (!token.empty() && svc->token == token && svc->pid == peer.pid && svc->dispatcher < 0 &&
          svc->status.dwCurrentState == SERVICE_START_PENDING) {
        s = svc.get();
        break;
      }
    }
    if (!s) {
      scmwire::SendMsg(fd, Msg(scmwire::kFail).U32(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
      ::close(fd);
      return;
    }
    s->token.clear();  // one use
    s->dispatcher = fd;
    // Sent before `mu_` is released, so that the start is the first message on the connection,
    // ahead of any control.
    Msg start(scmwire::kStart);
    start.Str(WideToUtf8(s->name));
    for (const auto& a : s->args) start.Str(a);
    scmwire::SendMsg(fd, start);
  }
  const uint64_t run = s->run;
  Msg m;
  while (scmwire::RecvMsg(fd, &m)) {
    std::lock_guard lock(mu_);
    // A newer run has begun, so this connection belongs to the previous process and its messages
    // no longer apply.
    if (s->run != run) break;
    switch (m.Op()) {
      case scmwire::kStarted: s->startTaken = true; break;
      case scmwire::kStatus: {
        SERVICE_STATUS_PROCESS& st = s->status;
        const DWORD type = st.dwServiceType;
        // The struct begins with seven DWORDs in the order in which they are sent, so they are
        // filled as an array. The pid and flags after them stay as they are.
        DWORD* f = &st.dwServiceType;
        for (int i = 0; i < 7; ++i) f[i] = m.GetU32(1 + i);
        // A report without a type keeps the one known before.
        if (!st.dwServiceType) st.dwServiceType = type;
        if (st.dwCurrentState == SERVICE_STOPPED) {
          // Tells the process that its stop has been recorded. The entry keeps its pid until the
          // watcher sees the process end.
          scmwire::SendMsg(fd, Msg(scmwire::kExit));
          RemoveIfDone(*s);
        }
        break;
      }
      case scmwire::kControlDone:
        if (m.GetU32(1) != 0) s->controlDone[m.GetU32(1)] = m.GetU32(2);  // 0: device events, not awaited
        break;
      default: break;
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  // After a restart the entry may have another dispatcher, which must stay. `fd` is still open
  // here, so the newer one cannot have the same number. Closing under `mu_` keeps others from
  // sending on a number that has been reused.
  if (s->dispatcher == fd) s->dispatcher = -1;
  ::close(fd);
  cv_.notify_all();
}

void Manager::ProcessEnded(Service* s, uint64_t run) {
  std::lock_guard lock(mu_);
  if (s->run != run) return;
  // The process went without reporting STOPPED. If it did report, its own exit code is left alone.
  if (s->status.dwCurrentState != SERVICE_STOPPED) {
    s->status.dwCurrentState = SERVICE_STOPPED;
    s->status.dwControlsAccepted = 0;
    s->status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  }
  if (s->process) CloseHandle(s->process);
  s->process = nullptr;
  // This is what the waits in StartService and Stop look for.
  s->pid = 0;
  RemoveIfDone(*s);
  cv_.notify_all();
}

void Manager::Release(Service& s) {
  if (s.handles > 0) --s.handles;
  RemoveIfDone(s);
}

// A service marked for deletion goes once it has stopped and has no handles.
void Manager::RemoveIfDone(Service& s) {
  // Called wherever one of the three conditions may have just come true; whichever comes last
  // triggers the removal.
  if (!s.markedForDelete || s.handles > 0 || s.status.dwCurrentState != SERVICE_STOPPED) return;
  Key k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &k.h) == ERROR_SUCCESS)
    DeleteTree(k.h, s.name);
  // The entry lives on, and a service created again under this name must be able to start.
  s.markedForDelete = false;
}

void Manager::Boot() {
  std::vector<Config> autoStart;
  {
    std::unique_lock lock(mu_);
    std::vector<Config> drivers;
    for (const auto& n : ServiceNames()) {
      std::optional<Config> c = ReadConfig(n);
      if (!c) continue;
      // Left over from a deletion that was still pending when the manager last ended; nothing runs
      // or holds a handle yet, so it can go now.
      if (c->deleteFlag) {
        Key k;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS, &k.h) == ERROR_SUCCESS)
          DeleteTree(k.h, c->name);
        continue;
      }
      if ((c->type & SERVICE_DRIVER) && c->start <= SERVICE_SYSTEM_START) drivers.push_back(*c);
      // Drivers set to automatic start come here too and start in the background with the
      // processes.
      if (c->start == SERVICE_AUTO_START) autoStart.push_back(*c);
    }
    // Boot-start drivers (0) go before system-start ones (1), and the sort keeps registry order
    // within each group: start values 1, 0, 1 become 0, 1, 1.
    std::stable_sort(drivers.begin(), drivers.end(),
                     [](const Config& a, const Config& b) { return a.start < b.start; });
    // Results are not looked at, so one driver that fails does not keep the others from loading.
    for (const Config& c : drivers) StartService(Get(c.name), c, lock);
  }
  if (autoStart.empty()) return;
  // Each start can wait up to 30 s, which would hold up Start for too long.
  std::thread([this, autoStart] {
    for (const Config& c : autoStart) {
      // Taken anew for each service, so that requests get their turn in between and a Stop is
      // noticed before the next launch.
      std::unique_lock lock(mu_);
      if (stopping_) return;
      Service& s = Get(c.name);
      s.args.clear();
      StartService(s, c, lock);
    }
  }).detach();
}

void Manager::Stop(unsigned graceMs) {
  int fd;
  {
    std::lock_guard lock(mu_);
    if (listen_ < 0) return;
    stopping_ = true;
    fd = listen_;
    // Cleared under the lock, so a second Stop returns at once and a later Start can listen again.
    listen_ = -1;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // The shutdown above wakes a blocked accept4, so the thread can end. `mu_` must be free here,
  // because the accept loop takes it after each connection.
  if (acceptThread_.joinable()) acceptThread_.join();

  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  // Every service is asked before any is waited for, so that they stop side by side.
  for (auto& [key, s] : services_) {
    if (s->pid && s->dispatcher >= 0 && (s->status.dwControlsAccepted & SERVICE_ACCEPT_STOP) &&
        s->status.dwCurrentState == SERVICE_RUNNING)
      scmwire::SendMsg(s->dispatcher,
                       Msg(scmwire::kControl).U32(s->nextControl++).U32(SERVICE_CONTROL_STOP).U32(0).Str(""));
  }
  for (auto& entry : services_) {
    auto& s = entry.second;  // a plain reference, which a lambda can capture
    // The deadline is common to all: with 20 s of grace and a first service that takes 15 s, the
    // second has 5 s left. The wait releases `mu_`, and entries added meanwhile do not disturb the
    // iteration, as map insertion keeps iterators valid.
    cv_.wait_until(lock, deadline, [&] { return s->pid == 0; });
    if (s->pid && s->process) {
      if (auto p = LookupProcess(s->process)) p->Terminate(1);
      // Gives the watcher time to record the end of the process, for up to 5 s beyond the grace.
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return s->pid == 0; });
    }
  }
}

Manager& TheManager();
}  // namespace

DWORD DeliverServiceControl(uint32_t pid, DWORD control, DWORD eventType, const std::string& data) {
  return TheManager().DeliverControl(pid, control, eventType, data);
}

namespace {
Manager& TheManager() {
  static auto* m = new Manager;  // service watcher threads may outlive statics
  return *m;
}

}  // namespace

bool StartManager() { return TheManager().Start(); }
void StopManager(unsigned graceMs) { TheManager().Stop(graceMs); }

}  // namespace vandu::scm
