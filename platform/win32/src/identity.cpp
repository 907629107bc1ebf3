// The identity rule of the machine (see win32/identity.h).
#include "win32/identity.h"

#include <pwd.h>
#include <sys/random.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

extern char** environ;

namespace vandu::ident {
namespace {

constexpr const char* kTokenVar = "VANDU_SCM_TOKEN";
constexpr size_t kMaxRecords = 4096;

struct ProcInfo {
  uint32_t ppid = 0;
  uint64_t start = 0;  // start time in clock ticks since boot
  uint32_t uid = 0;
};

std::optional<ProcInfo> ReadProc(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the command: state ppid ... starttime is field 22.
  const char* p = stat.c_str() + close + 2;
  ProcInfo info;
  int field = 3;
  while (*p && field < 22) {
    if (field == 4) info.ppid = static_cast<uint32_t>(std::strtoul(p, nullptr, 10));
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
    ++field;
  }
  if (field != 22) return std::nullopt;
  info.start = std::strtoull(p, nullptr, 10);
  std::ifstream s("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(s, line);)
    if (line.starts_with("Uid:")) {
      info.uid = static_cast<uint32_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
      return info;
    }
  return std::nullopt;
}

std::vector<std::string> EnvironmentOf(uint32_t pid) {
  std::vector<std::string> env;
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string var; std::getline(f, var, '\0');) env.push_back(std::move(var));
  return env;
}

std::string AccountName(uint32_t uid) {
  passwd pw{}, *out = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &out) == 0 && out && out->pw_name && *out->pw_name) return out->pw_name;
  return "uid" + std::to_string(uid);
}

struct Record {
  uint64_t start;
  Principal who;
};

struct Token {
  uint32_t issuer;
  uint32_t uid;
  std::optional<Principal> who;  // a logon's account; SYSTEM when unset
};

struct State {
  std::mutex m;
  std::map<uint32_t, Record> records;
  std::map<std::string, Token> tokens;
};

State& St() {
  static State* s = new State;
  return *s;
}

void Prune(State& s) {
  if (s.records.size() < kMaxRecords) return;
  for (auto it = s.records.begin(); it != s.records.end();) {
    auto info = ReadProc(it->first);
    if (!info || info->start != it->second.start)
      it = s.records.erase(it);
    else
      ++it;
  }
}

constexpr int kMaxAncestors = 64;

std::optional<Principal> DecideLocked(State& s, uint32_t pid, std::optional<uint32_t> socketUid, int depth);

// The identity a child of `ppid` (of `uid`) starts from, when the parent is
// a process of the same uid: decided first, so that no process escapes its
// parent's requests by starting a child before the parent ever spoke.
std::optional<Principal> ParentIdentity(State& s, uint32_t ppid, uint32_t uid, int depth) {
  if (ppid <= 1 || depth >= kMaxAncestors) return std::nullopt;
  if (ppid == static_cast<uint32_t>(::getpid())) {
    Principal self = Self();
    if (self.uid != uid) return std::nullopt;
    self.system = false;  // the host's children are not SYSTEM by birth
    return self;
  }
  auto pinfo = ReadProc(ppid);
  if (!pinfo || pinfo->uid != uid) return std::nullopt;
  return DecideLocked(s, ppid, std::nullopt, depth + 1);
}

// Decides and records the identity of process `pid` running as `uid`.
std::optional<Principal> Decide(uint32_t pid, std::optional<uint32_t> socketUid) {
  State& s = St();
  std::lock_guard g(s.m);
  return DecideLocked(s, pid, socketUid, 0);
}

std::optional<Principal> DecideLocked(State& s, uint32_t pid, std::optional<uint32_t> socketUid, int depth) {
  auto info = ReadProc(pid);
  if (!info) return std::nullopt;
  const uint32_t uid = socketUid.value_or(info->uid);
  if (auto it = s.records.find(pid); it != s.records.end()) {
    if (it->second.start == info->start && it->second.who.uid == uid) return it->second.who;
    s.records.erase(it);
  }
  const Request req = ParseRequest(EnvironmentOf(pid));
  Principal base = FromUid(uid);
  bool inherited = false;
  auto tok = req.token.empty() ? s.tokens.end() : s.tokens.find(req.token);
  auto logon = req.logonToken.empty() ? s.tokens.end() : s.tokens.find(req.logonToken);
  if (tok != s.tokens.end() && !tok->second.who && tok->second.issuer == info->ppid && tok->second.uid == uid) {
    s.tokens.erase(tok);  // one use
    base.user = "SYSTEM";
    base.admin = base.system = true;
    base.session = "0";
    inherited = true;
  } else if (logon != s.tokens.end() && logon->second.who && logon->second.issuer == info->ppid &&
             logon->second.uid == uid) {
    base = *logon->second.who;
    s.tokens.erase(logon);  // one use
    Principal who = base;   // the account, whatever the environment asks
    Prune(s);
    s.records[pid] = {info->start, who};
    return who;
  } else if (auto parent = ParentIdentity(s, info->ppid, uid, depth)) {
    base = *parent;
    inherited = true;
  }
  Principal who = Lower(base, req, inherited && !base.admin);
  Prune(s);
  s.records[pid] = {info->start, who};
  return who;
}

}  // namespace

Request ParseRequest(const std::vector<std::string>& env) {
  Request r;
  for (const std::string& e : env) {
    std::string_view v(e);
    if (v.starts_with("VANDU_USER="))
      r.user = v.substr(11);
    else if (v.starts_with("VANDU_ADMIN="))
      r.admin = v.substr(12) != "0";
    else if (v.starts_with("VANDU_SESSION="))
      r.session = v.substr(14);
    else if (v.starts_with(std::string(kTokenVar) + "="))
      r.token = v.substr(std::strlen(kTokenVar) + 1);
    else if (v.starts_with(std::string(kLogonTokenVar) + "="))
      r.logonToken = v.substr(std::strlen(kLogonTokenVar) + 1);
  }
  return r;
}

Request RequestOfThisProcess() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return ParseRequest(env);
}

Principal FromUid(uint32_t uid) {
  Principal p;
  p.uid = uid;
  p.user = AccountName(uid);
  p.admin = uid == 0 || uid == static_cast<uint32_t>(::geteuid());
  p.session = "0";
  return p;
}

Principal Lower(Principal p, const Request& req, bool sessionFixed) {
  if (!req.user.empty() && req.user != p.user && req.user != "SYSTEM" && (p.admin || p.system)) {
    p.user = req.user;
    p.system = false;
  }
  if (req.admin == false) p.admin = p.system = false;
  if (p.system) p.admin = true;
  if (!req.session.empty() && !sessionFixed) p.session = req.session;
  return p;
}

namespace {
std::string NewToken(const Token& t) {
  unsigned char raw[16];
  if (::getrandom(raw, sizeof raw, 0) != sizeof raw) return {};
  static const char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : raw) token += {hex[b >> 4], hex[b & 15]};
  std::lock_guard g(St().m);
  if (t.who) {
    // Tokens nobody took are dropped once their issuers have gone.
    for (auto it = St().tokens.begin(); it != St().tokens.end();) {
      if (it->second.who && !ReadProc(it->second.issuer)) it = St().tokens.erase(it);
      else ++it;
    }
  }
  St().tokens[token] = t;
  return token;
}
}  // namespace

std::string IssueSystemToken() {
  return NewToken({static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(::geteuid()), std::nullopt});
}

std::string IssueLogonToken(uint32_t issuer, uint32_t uid, const Principal& who) {
  Principal p = who;
  p.uid = uid;
  p.system = false;
  return NewToken({issuer, uid, p});
}

std::optional<Principal> OfSocket(int fd, uint32_t* pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return std::nullopt;
  if (pid) *pid = static_cast<uint32_t>(cred.pid);
  if (static_cast<pid_t>(cred.pid) == ::getpid()) return Self();
  return Decide(static_cast<uint32_t>(cred.pid), cred.uid);
}

namespace {

// The inode and uid of the TCP socket bound to local address `a` and
// connected to `b`, from a /proc/net table.
bool FindTcpSocket(const char* table, const sockaddr_storage& a, const sockaddr_storage& b, uint64_t* inode,
                   uint32_t* uid) {
  auto hexAddr = [](const sockaddr_storage& s) {
    char out[64];
    if (s.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<const sockaddr_in*>(&s);
      std::snprintf(out, sizeof out, "%08X:%04X", v4->sin_addr.s_addr, ntohs(v4->sin_port));
    } else {
      auto* v6 = reinterpret_cast<const sockaddr_in6*>(&s);
      uint32_t w[4];
      std::memcpy(w, &v6->sin6_addr, 16);
      std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(v6->sin6_port));
    }
    return std::string(out);
  };
  const std::string local = hexAddr(a), remote = hexAddr(b);
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    char l[64], r[64];
    unsigned st = 0;
    unsigned long u = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %x %*s %*s %*s %lu %*d %llu", l, r, &st, &u, &ino) != 5) continue;
    if (local == l && remote == r) {
      *inode = ino;
      *uid = static_cast<uint32_t>(u);
      return true;
    }
  }
  return false;
}

// The process holding the socket with that inode (0 when none is found).
uint32_t PidOfSocket(uint64_t inode, uint32_t uid) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto info = ReadProc(static_cast<uint32_t>(std::stoul(name)));
    if (!info || info->uid != uid) continue;
    std::error_code fec;
    for (auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fec)) {
      char target[128];
      ssize_t n = ::readlink(fd.path().c_str(), target, sizeof target - 1);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) return static_cast<uint32_t>(std::stoul(name));
    }
  }
  return 0;
}

}  // namespace

std::optional<Principal> OfTcpPeer(int fd, uint32_t* pid) {
  sockaddr_storage self{}, peer{};
  socklen_t sl = sizeof self, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
      (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
    return std::nullopt;
  // The peer's socket: its local address is our remote one.
  uint64_t inode = 0;
  uint32_t uid = 0;
  const char* table = peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  if (!FindTcpSocket(table, peer, self, &inode, &uid)) return std::nullopt;  // not of this machine
  const uint32_t owner = PidOfSocket(inode, uid);
  if (pid) *pid = owner;
  if (owner == 0) return std::nullopt;
  if (owner == static_cast<uint32_t>(::getpid())) return Self();
  return Decide(owner, uid);
}

bool TcpPeerHeldBy(int fd, uint32_t pid) {
  sockaddr_storage self{}, peer{};
  socklen_t sl = sizeof self, pl = sizeof peer;
  if (pid == 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
      (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
    return false;
  uint64_t inode = 0;
  uint32_t uid = 0;
  const char* table = peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  if (!FindTcpSocket(table, peer, self, &inode, &uid)) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    char target[128];
    ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) return true;
  }
  return false;
}

std::optional<Principal> OfPid(uint32_t pid) {
  if (pid == static_cast<uint32_t>(::getpid())) return Self();
  return Decide(pid, std::nullopt);
}

namespace {
std::atomic<bool> g_machine{false};
}  // namespace

void BecomeMachine() { g_machine = true; }

const Principal& Self() {
  // The same rule as the host's, over this process's own line of ancestors
  // of its uid (a token is taken at its word here: the host checks it).
  static const Principal self = [] {
    const uint32_t uid = static_cast<uint32_t>(::getuid());
    if (g_machine) return FromUid(uid);
    std::vector<uint32_t> line;
    for (uint32_t pid = static_cast<uint32_t>(::getpid()); pid > 1 && line.size() < kMaxAncestors;) {
      auto info = ReadProc(pid);
      if (!info || info->uid != uid) break;
      line.push_back(pid);
      pid = info->ppid;
    }
    Principal p = FromUid(uid);
    bool inherited = false;
    for (auto it = line.rbegin(); it != line.rend(); ++it) {
      const bool me = *it == static_cast<uint32_t>(::getpid());
      const Request req = me ? RequestOfThisProcess() : ParseRequest(EnvironmentOf(*it));
      if (!req.token.empty() && req.user == "SYSTEM") {
        p.user = "SYSTEM";
        p.system = p.admin = true;
        p.session = "0";
      } else if (!req.logonToken.empty() && !req.user.empty() && req.user != "SYSTEM") {
        // Started through a logon: the account (the host checked it).
        p.user = req.user;
        p.system = false;
        p.admin = req.admin.value_or(false);
        inherited = true;
        continue;
      }
      p = Lower(p, req, inherited && !p.admin);
      inherited = true;
    }
    return p;
  }();
  return self;
}

void Forget(uint32_t pid) {
  std::lock_guard g(St().m);
  St().records.erase(pid);
}

}  // namespace vandu::ident
