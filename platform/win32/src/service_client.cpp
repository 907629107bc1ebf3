// The service control manager's API for programs: each SC_HANDLE is one
// connection to the manager in the machine host.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "service_wire.h"
#include "win32/base.h"
#include "win32/codepage.h"
#include "win32/hostcall.h"
#include "win32/service.h"

using vandu::scmwire::Msg;

namespace {

// Carries out service control calls by exchanging messages with the manager over a descriptor that
// belongs to each handle. OpenHandle connects, sends the opening request, records the granted
// rights and enters the ScHandle in a process-wide table. Later calls find it through Checked,
// test granted locally where a right is needed, and use Call, where reply field 0 is an error code
// and results follow. The table holds shared pointers, so a handle closed during another thread's
// call keeps its descriptor until that call ends.
struct ScHandle {
  int fd = -1;
  bool manager = false;
  DWORD granted = 0;
  std::mutex mutex;  // one call at a time on a connection
  ~ScHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// This mutex guards only the map and the counter and is not held during a request. Handle values
// run 0x5C00, 0x5C04, 0x5C08 and are not handed out again after a close, so a stale handle isn't
// taken for a newer one.
struct ScTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::shared_ptr<ScHandle>> map;
  uintptr_t next = 0x5C00;
};

// Allocated once and never deleted, so handles still work while static objects are being destroyed
// at exit.
ScTable& Table() {
  static auto* t = new ScTable;
  return *t;
}

SC_HANDLE Insert(std::shared_ptr<ScHandle> h) {
  ScTable& t = Table();
  std::lock_guard lock(t.mutex);
  uintptr_t v = t.next;
  t.next += 4;
  t.map.emplace(v, std::move(h));
  return reinterpret_cast<SC_HANDLE>(v);
}

// The returned copy shares ownership, which keeps the connection open even if the handle is closed
// right after the lookup.
std::shared_ptr<ScHandle> Lookup(SC_HANDLE h) {
  ScTable& t = Table();
  std::lock_guard lock(t.mutex);
  auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
  return it == t.map.end() ? nullptr : it->second;
}

// One request and its reply; false with the last error set.
bool Call(ScHandle& h, const Msg& request, Msg* reply) {
  // Held across both send and receive; otherwise two threads on one handle could take each other's
  // replies.
  std::lock_guard lock(h.mutex);
  if (!vandu::scmwire::SendMsg(h.fd, request) || !vandu::scmwire::RecvMsg(h.fd, reply)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return false;
  }
  // A refused request still leaves reply filled in, and ControlService reads the status from it.
  if (DWORD e = reply->GetU32(0)) {
    SetLastError(e);
    return false;
  }
  return true;
}

// The manager runs in the machine host: start the host when none runs.
int ConnectWithHost() {
  int fd = vandu::scmwire::ConnectManager();
  if (fd >= 0 || !vandu::hostcall::EnsureHost()) return fd;
  // Waits for the new host to accept connections: 250 tries 20 ms apart, about five seconds at
  // most. A result below zero means it never did.
  for (int i = 0; i < 250 && fd < 0; ++i) {
    ::usleep(20000);
    fd = vandu::scmwire::ConnectManager();
  }
  return fd;
}

// A new connection whose first request opens a manager or service handle.
SC_HANDLE OpenHandle(const Msg& request, bool manager) {
  // Every early return below drops this pointer, and the destructor then closes the descriptor.
  auto h = std::make_shared<ScHandle>();
  h->manager = manager;
  h->fd = ConnectWithHost();
  if (h->fd < 0) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  Msg reply;
  if (!Call(*h, request, &reply)) return nullptr;
  // Field 1 holds the rights the manager granted. Later calls test this mask, not the access that
  // was asked for.
  h->granted = reply.GetU32(1);
  return Insert(std::move(h));
}

// A manager handle passed where a service is expected, or the reverse, fails with
// ERROR_INVALID_HANDLE just as an unknown handle does.
std::shared_ptr<ScHandle> Checked(SC_HANDLE h, bool manager) {
  auto p = Lookup(h);
  if (!p || p->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return p;
}

std::string Utf8(LPCWSTR s) { return s ? vandu::WideToUtf8(s) : std::string(); }
// Narrow text is taken as GBK. In both overloads null becomes an empty string, so optional
// arguments can be passed straight through.
std::string Utf8(LPCSTR s) { return s ? vandu::GbkToUtf8(s) : std::string(); }

// A double-NUL-terminated list as lines.
template <class C>
std::string ListUtf8(const C* list) {
  std::string out;
  if (!list) return out;
  // The items "a" and "b" become "a\nb". An empty item ends the list, and a null list gives an
  // empty string.
  for (const C* p = list; *p;) {
    std::basic_string_view<C> item(p);
    if (!out.empty()) out += '\n';
    out += Utf8(std::basic_string<C>(item).c_str());
    p += item.size() + 1;
  }
  return out;
}

template <class C>
SC_HANDLE OpenManagerT(const C* machine, const C* database, DWORD access) {
  // Null or empty means the local machine.
  if (machine && *machine) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);  // no remote machines here
    return nullptr;
  }
  if (database && *database && Utf8(database) != SERVICES_ACTIVE_DATABASEA) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  return OpenHandle(Msg(vandu::scmwire::kOpenManager).U32(access), true);
}

template <class C>
SC_HANDLE CreateServiceT(SC_HANDLE manager, const C* name, const C* display, DWORD access, DWORD type, DWORD start,
                         DWORD errorControl, const C* path, const C* group, LPDWORD tagId, const C* deps,
                         const C* account) {
  // The manager handle only proves the right to create. The new service gets a connection of its
  // own through OpenHandle.
  auto m = Checked(manager, true);
  if (!m) return nullptr;
  if (!(m->granted & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!name || !*name || !path || !*path) {
    // A missing name gives ERROR_INVALID_NAME; a good name with no path gives
    // ERROR_INVALID_PARAMETER.
    SetLastError(name && *name ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
    return nullptr;
  }
  if (tagId) *tagId = 0;
  Msg req(vandu::scmwire::kCreateService);
  // Fields are read by position at the other end, so the order of these calls is part of the
  // protocol. A null display name falls back to the service name.
  req.Str(Utf8(name)).Str(display ? Utf8(display) : Utf8(name)).U32(access).U32(type).U32(start).U32(errorControl);
  req.Str(Utf8(path)).Str(Utf8(group)).Str(ListUtf8(deps)).Str(Utf8(account));
  return OpenHandle(req, false);
}

template <class C>
SC_HANDLE OpenServiceT(SC_HANDLE manager, const C* name, DWORD access) {
  // Only the handle's kind is checked here; whether the requested access is allowed is up to the
  // manager's reply.
  if (!Checked(manager, true)) return nullptr;
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  return OpenHandle(Msg(vandu::scmwire::kOpenService).Str(Utf8(name)).U32(access), false);
}

// Writes count consecutive DWORDs from out, which callers point at a status structure's first
// member. The structure must be DWORDs throughout, in the order of the reply's fields.
void ReadStatus(const Msg& reply, size_t first, DWORD* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = reply.GetU32(first + i);
}

template <class C>
BOOL StartServiceT(SC_HANDLE service, DWORD numArgs, const C** args) {
  auto s = Checked(service, false);
  if (!s) return FALSE;
  if (!(s->granted & SERVICE_START)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Msg req(vandu::scmwire::kStartService);
  // A null args sends no arguments whatever numArgs says, and a null element is sent as an empty
  // string.
  for (DWORD i = 0; args && i < numArgs; ++i) req.Str(Utf8(args[i]));
  Msg reply;
  return Call(*s, req, &reply);
}

}  // namespace

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) {
  return OpenManagerT(machine, database, access);
}
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access) {
  return OpenManagerT(machine, database, access);
}

// The unnamed last parameter, the account password in the Windows API, is not passed on.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display, DWORD access, DWORD type, DWORD start,
                         DWORD errorControl, LPCSTR path, LPCSTR group, LPDWORD tagId, LPCSTR deps, LPCSTR account,
                         LPCSTR) {
  return CreateServiceT(manager, name, display, access, type, start, errorControl, path, group, tagId, deps, account);
}
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type, DWORD start,
                         DWORD errorControl, LPCWSTR path, LPCWSTR group, LPDWORD tagId, LPCWSTR deps, LPCWSTR account,
                         LPCWSTR) {
  return CreateServiceT(manager, name, display, access, type, start, errorControl, path, group, tagId, deps, account);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) { return OpenServiceT(manager, name, access); }
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) { return OpenServiceT(manager, name, access); }

BOOL CloseServiceHandle(SC_HANDLE handle) {
  ScTable& t = Table();
  // Declared outside the locked block so that, if this is the last reference, the descriptor
  // closes after the table lock is released. Services opened through a manager handle have their
  // own connections and outlive it.
  std::shared_ptr<ScHandle> h;
  {
    std::lock_guard lock(t.mutex);
    auto it = t.map.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.map.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    h = std::move(it->second);
    t.map.erase(it);
  }
  return TRUE;  // the connection closes with the last reference
}

BOOL DeleteService(SC_HANDLE service) {
  auto s = Checked(service, false);
  if (!s) return FALSE;
  // Tested against the rights from opening, so a handle opened without DELETE fails here with no
  // request sent.
  if (!(s->granted & DELETE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Msg reply;
  return Call(*s, Msg(vandu::scmwire::kDeleteService), &reply);
}

BOOL StartServiceA(SC_HANDLE service, DWORD numArgs, LPCSTR* args) { return StartServiceT(service, numArgs, args); }
BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args) { return StartServiceT(service, numArgs, args); }

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  auto s = Checked(service, false);
  if (!s) return FALSE;
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Each control needs its own right: 200 falls in 128 to 255 and needs
  // SERVICE_USER_DEFINED_CONTROL. Anything unlisted gives 0 and is refused as a bad parameter.
  DWORD need = control == SERVICE_CONTROL_STOP                                             ? SERVICE_STOP
               : control == SERVICE_CONTROL_INTERROGATE                                    ? SERVICE_INTERROGATE
               : (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) ? SERVICE_PAUSE_CONTINUE
               : control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL
                                                  : 0;
  if (!need) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!(s->granted & need)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Msg reply;
  BOOL ok = Call(*s, Msg(vandu::scmwire::kControlService).U32(control), &reply);
  // Saved so that the code below can't disturb it; it has meaning only when ok is false.
  DWORD e = GetLastError();
  // The latest status comes back with these failures too.
  if (ok || e == ERROR_INVALID_SERVICE_CONTROL || e == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
      e == ERROR_SERVICE_NOT_ACTIVE) {
    // Eight fields are the error code plus the seven DWORDs of SERVICE_STATUS. A shorter reply
    // leaves *status untouched.
    if (reply.Count() >= 8) ReadStatus(reply, 1, &status->dwServiceType, 7);
  }
  if (!ok) SetLastError(e);
  return ok;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size, LPDWORD needed) {
  auto s = Checked(service, false);
  if (!s) return FALSE;
  if (level != SC_STATUS_PROCESS_INFO || !needed) {
    SetLastError(level != SC_STATUS_PROCESS_INFO ? ERROR_INVALID_LEVEL : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *needed = sizeof(SERVICE_STATUS_PROCESS);
  // *needed is already set, so a caller can pass a null buffer to learn the size. That works even
  // without SERVICE_QUERY_STATUS, which is tested later.
  if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (!(s->granted & SERVICE_QUERY_STATUS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Msg reply;
  if (!Call(*s, Msg(vandu::scmwire::kQueryStatus), &reply)) return FALSE;
  SERVICE_STATUS_PROCESS st{};
  ReadStatus(reply, 1, &st.dwServiceType, 9);
  // Copied as bytes because the caller's buffer need not be aligned for the structure.
  std::memcpy(buffer, &st, sizeof st);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed))
    return FALSE;
  // SERVICE_STATUS matches the first seven of the nine DWORDs in SERVICE_STATUS_PROCESS, so
  // copying 28 of the 36 bytes leaves out only the process id and flags.
  std::memcpy(status, &st, sizeof *status);
  return TRUE;
}

BOOL EnumServicesStatusA(SC_HANDLE manager, DWORD type, DWORD state, LPENUM_SERVICE_STATUSA services, DWORD size,
                         LPDWORD needed, LPDWORD returned, LPDWORD resumeHandle) {
  auto m = Checked(manager, true);
  if (!m) return FALSE;
  if (!needed || !returned) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!(m->granted & SC_MANAGER_ENUMERATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Msg reply;
  if (!Call(*m, Msg(vandu::scmwire::kEnumServices).U32(type).U32(state), &reply)) return FALSE;
  const DWORD count = reply.GetU32(1);
  // The resume value is an index into the list. Each call fetches the whole list again, so it
  // counts positions in the new reply.
  DWORD start = resumeHandle ? *resumeHandle : 0;
  struct Item {
    std::string name, display;
    SERVICE_STATUS status;
  };
  std::vector<Item> items;
  size_t f = 2;
  // Each service takes nine fields, two texts and seven status values, after the error code and
  // the count. Service i starts at field 2 + 9 * i, so the third starts at 20.
  for (DWORD i = 0; i < count; ++i, f += 9) {
    Item it{vandu::Utf8ToGbk(reply.GetStr(f)), vandu::Utf8ToGbk(reply.GetStr(f + 1)), {}};
    ReadStatus(reply, f + 2, &it.status.dwServiceType, 7);
    if (i >= start) items.push_back(std::move(it));
  }
  // Records first, texts after them, as many whole entries as fit.
  DWORD fit = 0, used = 0;
  for (const auto& it : items) {
    // The 2 is for the terminators: texts of 5 and 10 bytes take the record plus 17. Sizes are
    // measured after conversion to GBK, as the texts are stored.
    DWORD one = sizeof(ENUM_SERVICE_STATUSA) + static_cast<DWORD>(it.name.size() + it.display.size() + 2);
    // A null buffer fits nothing, so every remaining entry is counted in *needed. The first entry
    // that doesn't fit stops the loop, even if a later one would, which keeps the resume index
    // simple.
    if (!services || used + one > size) break;
    used += one;
    ++fit;
  }
  DWORD rest = 0;
  // *needed covers only the entries left over, not those already returned.
  for (size_t i = fit; i < items.size(); ++i)
    rest += sizeof(ENUM_SERVICE_STATUSA) + static_cast<DWORD>(items[i].name.size() + items[i].display.size() + 2);
  // Texts start right after the last record that fits. The pointers stored below lead into the
  // caller's buffer, so they last only as long as it does.
  char* text = reinterpret_cast<char*>(services) + fit * sizeof(ENUM_SERVICE_STATUSA);
  for (DWORD i = 0; i < fit; ++i) {
    services[i].lpServiceName = text;
    std::memcpy(text, items[i].name.c_str(), items[i].name.size() + 1);
    text += items[i].name.size() + 1;
    services[i].lpDisplayName = text;
    std::memcpy(text, items[i].display.c_str(), items[i].display.size() + 1);
    text += items[i].display.size() + 1;
    services[i].ServiceStatus = items[i].status;
  }
  *returned = fit;
  *needed = rest;
  if (fit < items.size()) {
    // Starting at 3 with four entries returned, the next call resumes at 7.
    if (resumeHandle) *resumeHandle = start + fit;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  // Back to zero once the list is finished, so the next call with this value starts from the
  // beginning.
  if (resumeHandle) *resumeHandle = 0;
  return TRUE;
}
