// The identity rule of the machine (see win32/identity.h).
#include "win32/identity.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "win32/hostcall.h"
#include "win32/procfs.h"

extern char** environ;

namespace vandu::ident {
namespace {

constexpr const char* kTokenVar = "VANDU_SCM_TOKEN";
constexpr size_t kMaxRecords = 4096;
constexpr int kMaxAncestors = 64;

struct ProcInfo {
  uint32_t ppid = 0;
  uint64_t start = 0;  // start time in clock ticks since boot
  uint32_t uid = 0;
  int marks = 0;  // seccomp filters: inherited by every descendant, never removed
};

std::optional<ProcInfo> ReadProc(uint32_t pid) {
  std::string stat, status;
  if (procfs::ReadOf(pid, "stat", &stat) != 0) return std::nullopt;  // gone, or never was
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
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
  if (procfs::ReadOf(pid, "status", &status) != 0) return std::nullopt;
  bool uid = false;
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    if (end == std::string::npos) end = status.size();
    const std::string_view line(status.data() + at, end - at);
    if (line.starts_with("Uid:")) {
      info.uid = static_cast<uint32_t>(std::strtoul(status.c_str() + at + 4, nullptr, 10));
      uid = true;
    } else if (line.starts_with("Seccomp_filters:")) {
      info.marks = static_cast<int>(std::strtol(status.c_str() + at + 16, nullptr, 10));
    }
    at = end + 1;
  }
  if (!uid) return std::nullopt;
  return info;
}

// The marks every process of this system carries (those of its init):
// a process with more descends from one that was lowered.
int BaseMarks() {
  static const int base = [] {
    auto init = ReadProc(1);  // hidden (hidepid): this process's own stand in
    auto self = init ? init : ReadProc(static_cast<uint32_t>(::getpid()));
    return self ? self->marks : 0;
  }();
  return base;
}

// Whether a process's parent is the top of its uid's line (its own parent
// is init or of another uid): where orphans are re-parented to.
bool IsTopOfLine(const ProcInfo& parent) {
  if (parent.ppid <= 1) return true;
  auto grand = ReadProc(parent.ppid);
  return !grand || grand->uid != parent.uid;
}

std::vector<std::string> EnvironmentOf(uint32_t pid) {
  std::vector<std::string> env;
  std::string all;
  if (procfs::ReadOf(pid, "environ", &all) != 0) return env;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    env.emplace_back(all, at, end - at);
    at = end + 1;
  }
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
  int marks = 0;       // when it was decided
  bool spoke = false;  // the process itself asked the machine something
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

std::optional<Principal> DecideLocked(State& s, uint32_t pid, std::optional<uint32_t> socketUid, int depth);

// The identity a child of `ppid` (of `uid`) starts from, when the parent is
// a process of the same uid: decided first, so that no process escapes its
// parent's requests by starting a child before the parent ever spoke.
// `spoke`: whether the parent is a program of the machine (it asked the
// machine something itself), or this process.
std::optional<Principal> ParentIdentity(State& s, uint32_t ppid, uint32_t uid, int depth, ProcInfo* parent,
                                        bool* spoke) {
  if (ppid <= 1 || depth >= kMaxAncestors) return std::nullopt;
  auto pinfo = ReadProc(ppid);
  if (!pinfo || pinfo->uid != uid) return std::nullopt;
  *parent = *pinfo;
  if (ppid == static_cast<uint32_t>(::getpid())) {
    Principal self = Self();
    if (self.uid != uid) return std::nullopt;
    self.system = false;  // the host's children are not SYSTEM by birth
    parent->ppid = 0;     // the host adopts no orphans
    *spoke = true;
    return self;
  }
  auto who = DecideLocked(s, ppid, std::nullopt, depth + 1);
  auto it = s.records.find(ppid);
  *spoke = who && it != s.records.end() && it->second.spoke;
  return who;
}

// Decides and records the identity of process `pid` running as `uid`, a
// process that asks the machine something.
std::optional<Principal> Decide(uint32_t pid, std::optional<uint32_t> socketUid) {
  State& s = St();
  std::lock_guard g(s.m);
  auto who = DecideLocked(s, pid, socketUid, 0);
  if (auto it = s.records.find(pid); who && it != s.records.end()) it->second.spoke = true;
  return who;
}

std::optional<Principal> DecideLocked(State& s, uint32_t pid, std::optional<uint32_t> socketUid, int depth) {
  auto info = ReadProc(pid);
  if (!info) return std::nullopt;
  const uint32_t uid = socketUid.value_or(info->uid);
  if (auto it = s.records.find(pid); it != s.records.end()) {
    if (it->second.start == info->start && it->second.who.uid == uid) {
      // Marked since (it ran a program that asked for less): lowered from
      // what it was, never decided again from its line.
      if (info->marks != it->second.marks) {
        it->second.who = Lower(it->second.who, ParseRequest(EnvironmentOf(pid)), !it->second.who.admin);
        it->second.marks = info->marks;
      }
      return it->second.who;
    }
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
    s.records[pid] = {info->start, who, info->marks};
    return who;
  } else {
    ProcInfo pinfo;
    bool parentSpoke = false;
    auto parent = ParentIdentity(s, info->ppid, uid, depth, &pinfo, &parentSpoke);
    // The parent read is this process's parent only if it still is: had it
    // ended meanwhile (its number then another's), this one was re-parented.
    if (auto again = ReadProc(pid); !again || again->ppid != info->ppid || again->start != info->start)
      return again && depth < kMaxAncestors ? DecideLocked(s, pid, socketUid, depth + 1) : std::nullopt;
    // A mark the parent does not carry was set when this process was
    // started lowered: by that parent, a program of the machine, asking for
    // less; never by a place orphans are re-parented to (init, the top of
    // the uid's line, a subreaper that is no program of the machine).
    // Otherwise the process that lowered it is gone and nothing says what
    // it was: the least identity.
    const bool lost =
        parent ? info->marks > pinfo.marks && (!AsksLess(req) || !parentSpoke || (pinfo.ppid && IsTopOfLine(pinfo)))
               : info->marks > BaseMarks();
    if (lost) {
      Principal who = Least(uid);
      Prune(s);
      s.records[pid] = {info->start, who, info->marks};
      return who;
    }
    if (parent) {
      base = *parent;
      inherited = true;
    }
  }
  Principal who = Lower(base, req, inherited && !base.admin);
  Prune(s);
  s.records[pid] = {info->start, who, info->marks};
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

Principal Least(uint32_t uid) {
  Principal p;
  p.uid = uid;
  p.user = kLeastUser;
  p.session = kLeastUser;
  return p;
}

bool AsksLess(const Request& r) {
  return r.admin == false || (!r.user.empty() && r.user != "SYSTEM") || !r.logonToken.empty();
}

namespace {
// One allow-everything filter: its only effect is the mark it leaves.
bool AddMark(unsigned flags) {
  sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog prog{1, &allow};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog) == 0) return true;
  if (errno != EACCES) return false;
  // Without CAP_SYS_ADMIN a filter needs no_new_privs (itself inherited for good).
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog) == 0;
}
}  // namespace

bool MarkThisThread() { return AddMark(0); }

bool SpawnMarked(const std::function<bool()>& spawn) {
  bool marked = false, ok = false;
  std::thread t([&] {
    marked = MarkThisThread();
    if (marked) ok = spawn();
  });
  t.join();
  return marked && ok;
}

Principal Lower(Principal p, const Request& req, bool sessionFixed) {
  if (!req.user.empty() && req.user != p.user && req.user != "SYSTEM" && req.user != kLeastUser &&
      (p.admin || p.system)) {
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
      if (it->second.who && !ReadProc(it->second.issuer))
        it = St().tokens.erase(it);
      else
        ++it;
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

namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// Whether the process a pidfd holds has ended (a zombie included).
bool Ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return r != 0;
}

int PidfdOf(uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

// A hold on the process that connected to Unix socket `fd`, taken by the
// kernel when it connected: -1 when that process has ended since.
int PeerPidfd(int fd, uint32_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0) return pidfd;
  if (errno != ENOPROTOOPT) return -1;  // ended
  // A kernel without it: the process that has the number now.
  return PidfdOf(pid);
}

// The socket bound to `a` and connected to `b` (both of this host), asked of
// the kernel's socket tables: 0, or the errno (ENOENT: no such socket).
int DiagTcpSocket(const sockaddr_storage& a, const sockaddr_storage& b, uint64_t* inode, uint32_t* uid) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return errno;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = static_cast<uint8_t>(a.ss_family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (a.ss_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    req.r.id.idiag_sport = x->sin_port;
    req.r.id.idiag_dport = y->sin_port;
    std::memcpy(req.r.id.idiag_src, &x->sin_addr, 4);
    std::memcpy(req.r.id.idiag_dst, &y->sin_addr, 4);
  } else {
    auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    req.r.id.idiag_sport = x->sin6_port;
    req.r.id.idiag_dport = y->sin6_port;
    std::memcpy(req.r.id.idiag_src, &x->sin6_addr, 16);
    std::memcpy(req.r.id.idiag_dst, &y->sin6_addr, 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = ENOENT;
  if (::sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof req) {
    result = errno;
  } else {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do n = ::recv(nl, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) result = errno;
    // The messages of the answer, each whole inside what was received.
    size_t left = n > 0 ? static_cast<size_t>(n) : 0;
    for (char* at = buf; left >= sizeof(nlmsghdr);) {
      auto* h = reinterpret_cast<nlmsghdr*>(at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > left) break;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        result = e->error ? -e->error : ENOENT;
        break;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        *inode = m->idiag_inode;
        *uid = m->idiag_uid;
        result = 0;
        break;
      }
      const size_t step = NLMSG_ALIGN(h->nlmsg_len);
      if (step >= left) break;
      at += step;
      left -= step;
    }
  }
  ::close(nl);
  return result;
}

// The same, from the /proc/net table where the kernel has no socket
// diagnostics.
bool TableTcpSocket(const sockaddr_storage& a, const sockaddr_storage& b, uint64_t* inode, uint32_t* uid) {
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
  std::string table;
  if (procfs::Read(a.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", &table, 64u << 20) != 0) return false;
  size_t at = table.find('\n');  // after the heading
  while (at != std::string::npos && at + 1 < table.size()) {
    const size_t end = table.find('\n', at + 1);
    const std::string line = table.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end;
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

// The peer's end of loopback stream `fd`: its socket's inode and uid.
bool PeerSocketOf(int fd, uint64_t* inode, uint32_t* uid) {
  sockaddr_storage self{}, peer{};
  socklen_t sl = sizeof self, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
      (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
    return false;
  // The peer's socket: its local address is our remote one.
  const int diag = DiagTcpSocket(peer, self, inode, uid);
  if (diag == 0) return true;
  if (diag == ENOENT) return false;  // not of this machine
  return TableTcpSocket(peer, self, inode, uid);
}

bool HoldsSocket(uint32_t pid, const std::string& want) {
  bool held = false;
  procfs::ForEachFdTarget(pid, [&](std::string_view target) { return !(held = target == want); });
  return held;
}

// Calls fn with each process of `uid` holding the socket with that inode,
// until it answers true: the newest numbers first (a stream's peer has
// usually just connected), each taken back to the first of its ancestors
// that holds it too (a child that inherited it is not its maker).
void ForEachHolder(uint64_t inode, uint32_t uid, const std::function<bool(uint32_t pid)>& fn) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::vector<uint32_t> pids;
  procfs::ForEachProcess([&](uint32_t pid) {
    pids.push_back(pid);
    return true;
  });
  std::sort(pids.rbegin(), pids.rend());
  for (uint32_t pid : pids) {
    uint32_t owner = 0;
    if (procfs::OwnerOf(pid, &owner) != 0 || (owner != uid && owner != 0)) continue;
    std::optional<ProcInfo> info;
    // Entries of processes that are not dumpable are root's: their uid says.
    if (owner != uid && (!(info = ReadProc(pid)) || info->uid != uid)) continue;
    if (!HoldsSocket(pid, want)) continue;
    if (!info) info = ReadProc(pid);
    if (!info || info->uid != uid) continue;
    for (int up = 0; up < kMaxAncestors && info->ppid > 1; ++up) {
      auto parent = ReadProc(info->ppid);
      if (!parent || parent->uid != uid || !HoldsSocket(info->ppid, want)) break;
      pid = info->ppid;
      info = parent;
    }
    if (fn(pid)) return;
  }
}

std::shared_ptr<const Caller> Held(uint32_t pid, uint32_t uid, int pidfd) {
  if (pidfd < 0) return nullptr;
  std::optional<Principal> who =
      pid == static_cast<uint32_t>(::getpid()) ? std::optional<Principal>(Self()) : Decide(pid, uid);
  auto caller = std::make_shared<const Caller>(pid, who.value_or(Principal{}), pidfd);
  // Ended while it was judged: what was read may have been another's.
  if (!who || !caller->Alive()) return nullptr;
  return caller;
}

}  // namespace

Caller::Caller(uint32_t pid, Principal who, int pidfd) : pid_(pid), who_(std::move(who)), pidfd_(pidfd) {}
Caller::~Caller() {
  if (pidfd_ >= 0) ::close(pidfd_);
}
bool Caller::Alive() const { return pidfd_ >= 0 && !Ended(pidfd_); }

bool Caller::Ending() const {
  if (!Alive()) return true;
  // The process ends as a whole (exit_group, or its last thread leaving) once
  // every thread of it has begun to exit: each sets PF_EXITING (0x4 in its
  // flags, the seventh field after its name) before the descriptors they
  // share close. A leader that left alone stays listed, exiting, while the
  // others run on; threads already gone are no longer listed.
  bool listed = false, running = false;
  const int e = procfs::ForEachThread(pid_, [&](uint32_t tid) {
    listed = true;
    std::string stat;
    const int r = procfs::ReadOf(pid_, ("task/" + std::to_string(tid) + "/stat").c_str(), &stat);
    if (procfs::Gone(r)) return true;  // left meanwhile
    const size_t name = stat.rfind(')');
    unsigned long flags = 0;
    running = r != 0 || name == std::string::npos ||
              std::sscanf(stat.c_str() + name + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1 || (flags & 0x4) == 0;
    return !running;
  });
  // Read while the number was still its own (else it has ended anyway).
  if (e != 0 || !listed) return !Alive();
  return !running || !Alive();
}

std::shared_ptr<const Caller> CallerOfSocket(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return nullptr;
  const auto pid = static_cast<uint32_t>(cred.pid);
  return Held(pid, cred.uid, PeerPidfd(fd, pid));
}

std::shared_ptr<const Caller> CallerOfTcpPeer(int fd) {
  uint64_t inode = 0;
  uint32_t uid = 0;
  if (!PeerSocketOf(fd, &inode, &uid)) return nullptr;
  std::shared_ptr<const Caller> caller;
  ForEachHolder(inode, uid, [&](uint32_t owner) {
    const int pidfd = PidfdOf(owner);
    // Held from here on: the number is that process's if it still holds the socket.
    if (pidfd >= 0 && !HoldsSocket(owner, "socket:[" + std::to_string(inode) + "]")) {
      ::close(pidfd);
      return false;
    }
    caller = Held(owner, uid, pidfd);  // null when it ended meanwhile: the next holder
    return caller != nullptr;
  });
  return caller;
}

std::optional<Principal> OfSocket(int fd, uint32_t* pid) {
  auto c = CallerOfSocket(fd);
  if (!c) return std::nullopt;
  if (pid) *pid = c->pid();
  return c->who();
}

std::optional<Principal> OfTcpPeer(int fd, uint32_t* pid) {
  auto c = CallerOfTcpPeer(fd);
  if (pid) *pid = c ? c->pid() : 0;
  if (!c) return std::nullopt;
  return c->who();
}

bool TcpPeerHeldBy(int fd, uint32_t pid) {
  uint64_t inode = 0;
  uint32_t uid = 0;
  return pid != 0 && PeerSocketOf(fd, &inode, &uid) && HoldsSocket(pid, "socket:[" + std::to_string(inode) + "]");
}

std::optional<Principal> OfPid(uint32_t pid) {
  if (pid == static_cast<uint32_t>(::getpid())) return Self();
  return Decide(pid, std::nullopt);
}

namespace {
std::atomic<bool> g_machine{false};
}  // namespace

void BecomeMachine() { g_machine = true; }

// A program started asking for less than its parent marks itself before
// anything else runs, whoever started it.
__attribute__((constructor)) static void MarkIfLowered() {
  // Every thread, or at least the main one (the one the host reads).
  if (AsksLess(RequestOfThisProcess()) && !AddMark(SECCOMP_FILTER_FLAG_TSYNC)) AddMark(0);
}

const Principal& Self() {
  // The host's own decision, asked over this process's connection: never
  // this process's environment or what it claims. The host itself is its uid.
  const uint32_t uid = static_cast<uint32_t>(::getuid());
  if (g_machine) {
    static const Principal machine = FromUid(uid);
    return machine;
  }
  static std::mutex m;
  static std::optional<Principal> self;
  static Principal least;
  std::lock_guard g(m);
  if (self) return *self;
  Principal p;
  if (hostcall::HostIdentity(&p.user, &p.session, &p.admin, &p.system, &p.uid)) return *(self = p);
  least = Least(uid);  // the host cannot be reached: no rights until it can
  return least;
}

void Forget(uint32_t pid) {
  std::lock_guard g(St().m);
  St().records.erase(pid);
}

}  // namespace vandu::ident
