// Named events, mutexes, semaphores and paging-file sections, shared by every
// process of the machine.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <array>
#include <unordered_map>

#include "host_internal.h"
#include "win32/hostcall.h"
#include "win32/security.h"
#include "win32/sync.h"

namespace vandu::host {

namespace {

enum : uint32_t {
  kObjCreate = 0x0101,
  kObjClose = 0x0102,
  kObjSignal = 0x0103,
  kObjWait = 0x0104,
  kObjCancel = 0x0105,
  kObjOwner = 0x0106,
  kObjTokenUser = 0x0107,
  kObjUserSid = 0x0108,  // {str user}: the user's SID
};

// How an object is protected: the creator's default (its user and SYSTEM),
// a NULL DACL (everyone), or the access list it was made with.
enum : uint8_t { kDaclDefault = 0, kDaclNull = 1, kDaclGiven = 2 };

struct Wait;

struct Object {
  char type = 'E';
  std::string key;
  std::string owner;  // creator's user
  uint8_t daclMode = kDaclDefault;
  std::string dacl;  // kDaclGiven: the ACL's bytes
  int handles = 0;
  // event
  bool manual = false, set = false;
  // mutex
  uint64_t ownerClient = 0;
  uint32_t ownerTid = 0, count = 0;
  bool abandoned = false;
  // semaphore
  LONG sem = 0, semMax = 0;
  // section
  int fd = -1;
  uint64_t size = 0;
  std::list<Wait*> waits;
  ~Object() {
    if (fd >= 0) ::close(fd);
  }
};
using ObjectPtr = std::shared_ptr<Object>;

struct Wait {
  uint64_t client;
  uint32_t tid, seq;
  bool all;
  std::vector<ObjectPtr> objs;
  CallPtr call;
};

struct Handle {
  ObjectPtr obj;
  DWORD access;
};

struct ClientState {
  std::unordered_map<uint64_t, Handle> handles;
  std::map<uint32_t, std::unique_ptr<Wait>> waits;  // by request sequence
};

struct Pending {
  CallPtr call;
  DWORD result;
};

std::mutex g_m;
std::map<std::string, ObjectPtr> g_names;
std::unordered_map<uint64_t, ClientState> g_clients;
uint64_t g_nextHandle = 1;

DWORD FullAccess(char type) {
  switch (type) {
    case 'E': return EVENT_ALL_ACCESS;
    case 'M': return MUTEX_ALL_ACCESS;
    case 'S': return SEMAPHORE_ALL_ACCESS;
    default: return FILE_MAP_ALL_ACCESS;
  }
}

// The rights the generic ones stand for, by object type.
DWORD MapGeneric(char type, DWORD m) {
  struct Map {
    DWORD read, write, execute;
  };
  static constexpr DWORD kQuery = 0x0001u, kRead = READ_CONTROL;
  Map map;
  switch (type) {
    case 'E': map = {kRead | kQuery, kRead | EVENT_MODIFY_STATE, kRead | SYNCHRONIZE}; break;
    case 'M': map = {kRead | kQuery, kRead, kRead | SYNCHRONIZE}; break;
    case 'S': map = {kRead | kQuery, kRead | SEMAPHORE_MODIFY_STATE, kRead | SYNCHRONIZE}; break;
    default: map = {kRead | kQuery | FILE_MAP_READ, kRead | FILE_MAP_WRITE, kRead | 0x0008u}; break;
  }
  DWORD out = m & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (m & GENERIC_READ) out |= map.read;
  if (m & GENERIC_WRITE) out |= map.write;
  if (m & GENERIC_EXECUTE) out |= map.execute;
  if (m & GENERIC_ALL) out |= FullAccess(type);
  return out;
}

DWORD ModifyRight(char type) {
  switch (type) {
    case 'E': return EVENT_MODIFY_STATE;
    case 'M': return MUTEX_MODIFY_STATE;
    case 'S': return SEMAPHORE_MODIFY_STATE;
    default: return FILE_MAP_WRITE;
  }
}

// The namespace key of a name, or nullopt with an error.
std::optional<std::string> Key(const Client& c, const std::string& name, DWORD* error) {
  std::string_view rest = name;
  bool global = rest.starts_with("Global\\");
  if (global)
    rest.remove_prefix(7);
  else if (rest.starts_with("Local\\"))
    rest.remove_prefix(6);
  if (rest.find('\\') != std::string_view::npos) {
    *error = ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  if (rest.empty() || rest.size() > MAX_PATH) {
    *error = ERROR_INVALID_NAME;
    return std::nullopt;
  }
  std::string key(global ? std::string_view("G") : std::string_view("L"));
  if (!global) key.append(c.session);
  key.push_back('\\');
  key.append(rest);
  return key;
}

// Security identifiers of the machine's users: SYSTEM is S-1-5-18; every
// other user gets S-1-5-21-<this host's domain>-<rid>, a relative id handed
// out in order the first time the user is named while the host runs (named
// objects and tokens live no longer than the host).
std::mutex g_sidMutex;
std::map<std::string, uint32_t> g_rids;

std::string Sid(uint8_t authority, std::initializer_list<uint32_t> rids) {
  std::string sid(8, '\0');
  sid[0] = 1;
  sid[1] = static_cast<char>(rids.size());
  sid[7] = static_cast<char>(authority);
  for (uint32_t r : rids)
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<char>(r >> (8 * i)));
  return sid;
}

std::string UserSid(const std::string& user) {
  if (user == "SYSTEM") return Sid(5, {18});
  static const std::array<uint32_t, 3> domain = [] {
    std::random_device rd;
    return std::array<uint32_t, 3>{rd(), rd(), rd()};
  }();
  std::string key;
  for (char ch : user) key.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  std::lock_guard g(g_sidMutex);
  auto [it, fresh] = g_rids.try_emplace(key, static_cast<uint32_t>(1000 + g_rids.size()));
  (void)fresh;
  return Sid(5, {21, domain[0], domain[1], domain[2], it->second});
}

// Whether an entry's SID names the client (owner: the object's creator).
bool SidApplies(std::string_view sid, const Client& c, const std::string& owner) {
  if (sid.size() < 8 || sid[0] != 1 || sid.size() < 8 + 4u * static_cast<uint8_t>(sid[1])) return false;
  sid = sid.substr(0, 8 + 4u * static_cast<uint8_t>(sid[1]));
  if (sid == Sid(1, {0})) return true;                       // Everyone
  if (sid == Sid(5, {32, 545})) return true;                 // Users
  if (sid == Sid(5, {4})) return !c.system;                  // INTERACTIVE
  if (sid == Sid(5, {32, 544})) return c.admin || c.system;  // Administrators
  if (sid == Sid(3, {4})) return c.user == owner;            // OWNER RIGHTS
  return sid == UserSid(c.user);                             // SYSTEM, or the user's own
}

DWORD Granted(const Client& c, const Object& o) {
  const DWORD full = FullAccess(o.type);
  if (o.daclMode == kDaclNull) return full;
  if (o.daclMode == kDaclDefault) return c.system || c.user == o.owner ? full : 0;
  // The first entry to allow or deny a right decides it.
  DWORD allowed = 0, denied = 0;
  const std::string& a = o.dacl;
  uint16_t count = static_cast<uint16_t>(static_cast<uint8_t>(a[4]) | static_cast<uint8_t>(a[5]) << 8);
  size_t at = 8;
  for (uint16_t i = 0; i < count && at + 8 <= a.size(); ++i) {
    const uint8_t type = static_cast<uint8_t>(a[at]);
    const size_t size = static_cast<uint8_t>(a[at + 2]) | static_cast<size_t>(static_cast<uint8_t>(a[at + 3])) << 8;
    if (size < 8 || at + size > a.size()) break;
    DWORD mask;
    std::memcpy(&mask, a.data() + at + 4, 4);
    if (SidApplies(std::string_view(a).substr(at + 8, size - 8), c, o.owner)) {
      const DWORD m = MapGeneric(o.type, mask);
      if (type == 0) allowed |= m & ~denied;
      if (type == 1) denied |= m & ~allowed;
    }
    at += size;
  }
  // The owner may always read and change the protection.
  if (c.user == o.owner) allowed |= (READ_CONTROL | WRITE_DAC) & ~denied;
  return allowed & full;
}

// An ACL's bytes: its header's size is the length, its entries fit.
bool ValidAcl(const std::string& a) {
  if (a.size() < 8 || a.size() > 0xFFFF || a[0] != 2) return false;
  if ((static_cast<uint8_t>(a[2]) | static_cast<size_t>(static_cast<uint8_t>(a[3])) << 8) != a.size()) return false;
  const size_t count = static_cast<uint8_t>(a[4]) | static_cast<size_t>(static_cast<uint8_t>(a[5])) << 8;
  size_t at = 8;
  for (size_t i = 0; i < count; ++i) {
    if (at + 8 > a.size()) return false;
    const size_t size = static_cast<uint8_t>(a[at + 2]) | static_cast<size_t>(static_cast<uint8_t>(a[at + 3])) << 8;
    if (size < 8 || at + size > a.size()) return false;
    at += size;
  }
  return true;
}

// The rights a handle gets for `want` (MAXIMUM_ALLOWED: all granted), or
// nullopt when one asked for is not granted.
std::optional<DWORD> AccessFor(const Client& c, const Object& o, DWORD want) {
  const DWORD granted = Granted(c, o);
  if (want & MAXIMUM_ALLOWED) {
    if (!granted) return std::nullopt;
    want = (want & ~MAXIMUM_ALLOWED) | granted;
  }
  want = MapGeneric(o.type, want);
  if (want & ~granted) return std::nullopt;
  return want;
}

bool SignaledFor(const Object& o, uint64_t client, uint32_t tid) {
  switch (o.type) {
    case 'E': return o.set;
    case 'M': return o.count == 0 || (o.ownerClient == client && o.ownerTid == tid);
    case 'S': return o.sem > 0;
    default: return false;
  }
}

// Takes the object; true when it was an abandoned mutex.
bool Take(Object& o, uint64_t client, uint32_t tid) {
  switch (o.type) {
    case 'E':
      if (!o.manual) o.set = false;
      return false;
    case 'M': {
      o.ownerClient = client;
      o.ownerTid = tid;
      ++o.count;
      bool was = o.abandoned;
      o.abandoned = false;
      return was;
    }
    case 'S': --o.sem; return false;
    default: return false;
  }
}

// The WAIT_* result of a wait that can be satisfied now (and takes it).
std::optional<DWORD> TrySatisfy(Wait& w) {
  if (w.all) {
    for (auto& o : w.objs)
      if (!SignaledFor(*o, w.client, w.tid)) return std::nullopt;
    std::optional<DWORD> abandoned;
    for (size_t i = 0; i < w.objs.size(); ++i)
      if (Take(*w.objs[i], w.client, w.tid) && !abandoned) abandoned = static_cast<DWORD>(i);
    return abandoned ? WAIT_ABANDONED_0 + *abandoned : WAIT_OBJECT_0;
  }
  for (size_t i = 0; i < w.objs.size(); ++i)
    if (SignaledFor(*w.objs[i], w.client, w.tid))
      return (Take(*w.objs[i], w.client, w.tid) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
  return std::nullopt;
}

void Unlink(Wait* w) {
  for (auto& o : w->objs) o->waits.remove(w);
}

// Completes the waits that a change of o satisfies, oldest first (g_m held).
void Wake(Object& o, std::vector<Pending>* out) {
  for (auto it = o.waits.begin(); it != o.waits.end();) {
    Wait* w = *it++;
    auto r = TrySatisfy(*w);
    if (!r) continue;
    Unlink(w);
    out->push_back({w->call, *r});
    auto& waits = g_clients[w->client].waits;
    waits.erase(w->seq);   // w is gone from here on
    it = o.waits.begin();  // the list may have changed
  }
}

void Send(std::vector<Pending>& out) {
  for (auto& p : out) p.call->Reply(ERROR_SUCCESS, wire::Writer().U32(p.result).str());
  out.clear();
}

void Release(const ObjectPtr& o) {
  if (--o->handles == 0) {
    auto it = g_names.find(o->key);
    if (it != g_names.end() && it->second == o) g_names.erase(it);
  }
}

void Abandon(Object& o, std::vector<Pending>* out) {
  o.ownerClient = 0;
  o.ownerTid = 0;
  o.count = 0;
  o.abandoned = true;
  Wake(o, out);
}

void OnCreate(const CallPtr& call) {
  wire::Reader r(call->body());
  char type = static_cast<char>(r.U8());
  std::string name = r.Str();
  bool openOnly = r.U8() != 0;
  uint8_t daclMode = r.U8();
  DWORD access = r.U32();
  uint32_t flags = r.U32();
  LONG initial = static_cast<LONG>(r.U32());
  LONG maximum = static_cast<LONG>(r.U32());
  uint64_t size = r.U64();
  uint32_t tid = r.U32();
  std::string dacl = daclMode == kDaclGiven ? r.Str() : std::string();
  if (!r.ok() || (type != 'E' && type != 'M' && type != 'S' && type != 'F') || daclMode > kDaclGiven ||
      (daclMode == kDaclGiven && !ValidAcl(dacl)))
    return call->Reply(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  auto key = Key(call->client(), name, &error);
  if (!key) return call->Reply(error);
  const Client& c = call->client();
  std::lock_guard g(g_m);
  ObjectPtr obj;
  bool existed = false;
  if (auto it = g_names.find(*key); it != g_names.end()) {
    obj = it->second;
    existed = true;
    if (obj->type != type) return call->Reply(ERROR_INVALID_HANDLE);
    // Creating an existing object opens it for all access.
    auto granted = AccessFor(c, *obj, openOnly ? access : FullAccess(type));
    if (!granted) return call->Reply(ERROR_ACCESS_DENIED);
    access = *granted;
  } else {
    if (openOnly) return call->Reply(ERROR_FILE_NOT_FOUND);
    // Making a name in the global namespace takes SeCreateGlobalPrivilege,
    // which SYSTEM and administrators hold: a standard user cannot take a
    // name of the system's first. Its own names live in its session.
    if ((*key)[0] == 'G' && !c.admin && !c.system) return call->Reply(ERROR_ACCESS_DENIED);
    obj = std::make_shared<Object>();
    obj->type = type;
    obj->key = *key;
    obj->owner = c.user;
    obj->daclMode = daclMode;
    obj->dacl = std::move(dacl);
    access = FullAccess(type);
    switch (type) {
      case 'E':
        obj->manual = flags & 1;
        obj->set = flags & 2;
        break;
      case 'M':
        if (flags & 1) {
          obj->ownerClient = c.id;
          obj->ownerTid = tid;
          obj->count = 1;
        }
        break;
      case 'S':
        if (maximum <= 0 || initial < 0 || initial > maximum) return call->Reply(ERROR_INVALID_PARAMETER);
        obj->sem = initial;
        obj->semMax = maximum;
        break;
      case 'F':
        if (size == 0) return call->Reply(ERROR_INVALID_PARAMETER);
        obj->fd = ::memfd_create(key->c_str(), MFD_CLOEXEC);
        if (obj->fd < 0 || ::ftruncate(obj->fd, static_cast<off_t>(size)) != 0)
          return call->Reply(ERROR_NOT_ENOUGH_MEMORY);
        obj->size = size;
        break;
    }
    g_names[*key] = obj;
  }
  uint64_t id = g_nextHandle++;
  ++obj->handles;
  g_clients[c.id].handles[id] = Handle{obj, access};
  std::vector<int> fds;
  if (type == 'F') fds.push_back(obj->fd);
  call->Reply(ERROR_SUCCESS, wire::Writer().U64(id).U8(existed).U64(obj->size).U32(access).str(), fds);
}

// The creator's SID of the object a handle names.
void OnOwner(const CallPtr& call) {
  uint64_t id = wire::Reader(call->body()).U64();
  std::string owner;
  {
    std::lock_guard g(g_m);
    auto& hs = g_clients[call->client().id].handles;
    auto it = hs.find(id);
    if (it == hs.end()) return call->Reply(ERROR_INVALID_HANDLE);
    if (!(it->second.access & READ_CONTROL)) return call->Reply(ERROR_ACCESS_DENIED);
    owner = it->second.obj->owner;
  }
  call->Reply(ERROR_SUCCESS, wire::Writer().Str(UserSid(owner)).str());
}

void OnClose(const CallPtr& call) {
  uint64_t id = wire::Reader(call->body()).U64();
  std::lock_guard g(g_m);
  auto& hs = g_clients[call->client().id].handles;
  auto it = hs.find(id);
  if (it == hs.end()) return call->Reply(ERROR_INVALID_HANDLE);
  ObjectPtr o = it->second.obj;
  hs.erase(it);
  Release(o);
  call->Reply(ERROR_SUCCESS);
}

void OnSignal(const CallPtr& call) {
  wire::Reader r(call->body());
  uint64_t id = r.U64();
  uint32_t what = r.U32();
  LONG count = static_cast<LONG>(r.U32());
  uint32_t tid = r.U32();
  std::vector<Pending> out;
  std::string reply;
  {
    std::lock_guard g(g_m);
    auto& hs = g_clients[call->client().id].handles;
    auto it = hs.find(id);
    if (it == hs.end()) return call->Reply(ERROR_INVALID_HANDLE);
    Object& o = *it->second.obj;
    if (!(it->second.access & ModifyRight(o.type))) return call->Reply(ERROR_ACCESS_DENIED);
    LONG previous = 0;
    switch (what) {
      case 1:
      case 2:
        if (o.type != 'E') return call->Reply(ERROR_INVALID_HANDLE);
        o.set = what == 1;
        break;
      case 3:
        if (o.type != 'M') return call->Reply(ERROR_INVALID_HANDLE);
        if (o.count == 0 || o.ownerClient != call->client().id || o.ownerTid != tid)
          return call->Reply(ERROR_NOT_OWNER);
        if (--o.count == 0) o.ownerClient = 0, o.ownerTid = 0;
        break;
      case 4:
        if (o.type != 'S') return call->Reply(ERROR_INVALID_HANDLE);
        if (count <= 0) return call->Reply(ERROR_INVALID_PARAMETER);
        if (count > o.semMax - o.sem) return call->Reply(ERROR_TOO_MANY_POSTS);
        previous = o.sem;
        o.sem += count;
        break;
      default: return call->Reply(ERROR_INVALID_PARAMETER);
    }
    Wake(o, &out);
    reply = wire::Writer().U32(static_cast<uint32_t>(previous)).take();
  }
  Send(out);  // the woken waiters first: they are what the caller is waiting for
  call->Reply(ERROR_SUCCESS, reply);
}

void OnWait(const CallPtr& call) {
  wire::Reader r(call->body());
  auto w = std::make_unique<Wait>();
  w->client = call->client().id;
  w->tid = r.U32();
  w->all = r.U8() != 0;
  bool tryOnly = r.U8() != 0;
  uint32_t n = r.U32();
  if (!r.ok() || n == 0 || n > MAXIMUM_WAIT_OBJECTS) return call->Reply(ERROR_INVALID_PARAMETER);
  std::lock_guard g(g_m);
  auto& cs = g_clients[w->client];
  for (uint32_t i = 0; i < n; ++i) {
    auto it = cs.handles.find(r.U64());
    if (it == cs.handles.end() || it->second.obj->type == 'F') return call->Reply(ERROR_INVALID_HANDLE);
    if (!(it->second.access & SYNCHRONIZE)) return call->Reply(ERROR_ACCESS_DENIED);
    w->objs.push_back(it->second.obj);
  }
  if (auto res = TrySatisfy(*w)) return call->Reply(ERROR_SUCCESS, wire::Writer().U32(*res).str());
  if (tryOnly) return call->Reply(ERROR_SUCCESS, wire::Writer().U32(WAIT_TIMEOUT).str());
  // The client's cancel names the wait by its request sequence number.
  w->call = call;
  w->seq = call->seq();
  for (auto& o : w->objs) o->waits.push_back(w.get());
  cs.waits[w->seq] = std::move(w);
}

void OnCancel(const CallPtr& call) {
  uint32_t seq = wire::Reader(call->body()).U32();
  std::lock_guard g(g_m);
  auto& waits = g_clients[call->client().id].waits;
  if (auto it = waits.find(seq); it != waits.end()) {
    Unlink(it->second.get());
    it->second->call->Reply(ERROR_OPERATION_ABORTED);
    waits.erase(it);
  }
  call->Reply(ERROR_SUCCESS);
}

void Dispatch(const CallPtr& call) {
  switch (call->op()) {
    case kObjCreate: return OnCreate(call);
    case kObjClose: return OnClose(call);
    case kObjSignal: return OnSignal(call);
    case kObjWait: return OnWait(call);
    case kObjCancel: return OnCancel(call);
    case kObjOwner: return OnOwner(call);
    case kObjTokenUser: return call->Reply(ERROR_SUCCESS, wire::Writer().Str(UserSid(call->client().user)).str());
    case kObjUserSid: {
      wire::Reader r(call->body());
      const std::string user = r.Str();
      if (!r.ok() || user.empty()) return call->Reply(ERROR_INVALID_PARAMETER);
      return call->Reply(ERROR_SUCCESS, wire::Writer().Str(UserSid(user)).str());
    }
    default: return call->Reply(ERROR_INVALID_FUNCTION);
  }
}

void ClientGone(const Client& c) {
  std::vector<Pending> out;
  {
    std::lock_guard g(g_m);
    auto it = g_clients.find(c.id);
    if (it == g_clients.end()) return;
    ClientState cs = std::move(it->second);
    g_clients.erase(it);
    for (auto& [seq, w] : cs.waits) Unlink(w.get());
    for (auto& [key, o] : g_names)
      if (o->type == 'M' && o->count && o->ownerClient == c.id) Abandon(*o, &out);
    for (auto& [id, h] : cs.handles) Release(h.obj);
    cs.waits.clear();  // their calls go nowhere: the client is gone
  }
  Send(out);
}

}  // namespace

void ThreadGone(const Client& c, uint32_t tid) {
  std::vector<Pending> out;
  {
    std::lock_guard g(g_m);
    for (auto& [key, o] : g_names)
      if (o->type == 'M' && o->count && o->ownerClient == c.id && o->ownerTid == tid) Abandon(*o, &out);
  }
  Send(out);
}

void RegisterNamedObjects() {
  RegisterHandler(0x0100, 0x01FF, Dispatch);
  OnClientGone(ClientGone);
}

size_t NamedObjectCount() {
  std::lock_guard g(g_m);
  return g_names.size();
}

}  // namespace vandu::host
