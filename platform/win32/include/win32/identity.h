// Who a process of the machine is. One rule, used by the machine host, the
// device server, the service control manager and the drivers:
//
//   * The base identity comes from the kernel: the peer credentials of the
//     caller's socket (or, for a pid, the process's real uid). Root and the
//     uid the machine runs under are administrators, named by their Linux
//     account; any other uid is a standard user of that name.
//   * A process started by a recorded process of the same uid inherits the
//     identity recorded for its parent (session included). A process that
//     carries a lowering mark (below) its parent lacks is judged from that
//     parent only when it asks for less itself, the parent asked the machine
//     something and the parent is not the top of its uid's line; otherwise,
//     and with a mark and no parent of its uid left, it is the least
//     identity: its line was lowered and the record of it is gone.
//   * A service process started by the service control manager is SYSTEM,
//     through a one-time token the manager issued for it: it is redeemed
//     once, by a direct child of the issuing process with the issuer's uid.
//   * A process started through a logon the host checked (an account's
//     password, win32/accounts.h) is that account, through a one-time token
//     the host issued to its parent: redeemed once, by a direct child of the
//     caller that asked for the logon, with the caller's uid.
//   * The environment may only request a lower identity: VANDU_USER (another
//     user name; honoured for SYSTEM and administrators only, never "SYSTEM"
//     itself), VANDU_ADMIN=0 (drop administrator and SYSTEM rights) and
//     VANDU_SESSION (the logon session of a process without a recorded
//     parent; session 0 belongs to SYSTEM). An empty environment keeps the
//     base identity.
//
// The identity decided for a process is recorded (by pid and start time)
// and answers every later question about it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vandu::ident {

struct Principal {
  std::string user;     // UTF-8; "SYSTEM" for LocalSystem
  std::string session;  // logon session ("Local\" namespace)
  bool admin = false;   // member of the administrators
  bool system = false;  // LocalSystem (implies admin)
  uint32_t uid = 0;     // the Linux uid the process runs under
};

// What a process's environment asks for.
struct Request {
  std::string user;
  std::optional<bool> admin;
  std::string session;
  std::string token;
  std::string logonToken;
};

// Parses VANDU_USER, VANDU_ADMIN, VANDU_SESSION, VANDU_SCM_TOKEN and
// VANDU_LOGON_TOKEN from a
// list of "NAME=value" entries.
Request ParseRequest(const std::vector<std::string>& env);
Request RequestOfThisProcess();

// The base identity of a Linux uid.
Principal FromUid(uint32_t uid);
// The least identity: a standard user of no account, in a session of its
// own, for a process whose line the machine cannot tell (an orphan of a
// lowered process).
inline constexpr const char* kLeastUser = "ANONYMOUS LOGON";
Principal Least(uint32_t uid);
// Whether a request asks for less than the identity it starts from.
bool AsksLess(const Request& request);

// Lowered processes carry a mark the kernel keeps for them and every
// descendant (a seccomp filter that allows everything): a process with a
// mark its recorded ancestors lack descends from a lowered process whose
// record is gone, and is given the least identity. A program started
// asking for less marks itself before main; the platform's process start
// marks the child when it lowers it.
bool MarkThisThread();
// Runs `spawn` on a thread of its own that carries the mark, so that the
// process it starts is marked from its first instruction.
bool SpawnMarked(const std::function<bool()>& spawn);
// Applies a request to an identity; never raises it.
Principal Lower(Principal base, const Request& request, bool sessionFixed);

// Issues a one-time token that makes a direct child of this process SYSTEM
// in session 0.
std::string IssueSystemToken();
// Issues a one-time token that makes the next direct child of process
// `issuer` (of `uid`) to ask the identity `who`.
std::string IssueLogonToken(uint32_t issuer, uint32_t uid, const Principal& who);
// The name of the environment variable the token travels in.
inline constexpr const char* kLogonTokenVar = "VANDU_LOGON_TOKEN";

// The process at the other end of a connection, taken when the connection
// is accepted: its number, the identity decided for it then (never again),
// and a hold on the process itself, so that a later holder of its number is
// never taken for it. A connection passed on keeps the identity of the
// process that made it; once that process has ended, nothing on the
// connection is its any more.
class Caller {
 public:
  Caller(uint32_t pid, Principal who, int pidfd);
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;
  uint32_t pid() const { return pid_; }
  const Principal& who() const { return who_; }
  // False once that process has ended (as a zombie too).
  bool Alive() const;
  // True once that process has begun to end: its descriptors close because
  // it exits (killed, crashed or returned), not because it closed them.
  bool Ending() const;

 private:
  uint32_t pid_;
  Principal who_;
  int pidfd_;
};
// The process that connected a Unix socket (the kernel's record of it, not
// its number), decided now; null when it has ended or cannot be judged.
std::shared_ptr<const Caller> CallerOfSocket(int fd);
// The process holding the other end of a loopback TCP stream, decided now.
std::shared_ptr<const Caller> CallerOfTcpPeer(int fd);

// The identity of the process at the other end of a connected Unix socket,
// or nullopt when its credentials cannot be read (CallerOfSocket's).
std::optional<Principal> OfSocket(int fd, uint32_t* pid = nullptr);
// The identity of the process at the other end of a connected loopback TCP
// socket: the kernel's socket tables name the owner of the peer's end.
std::optional<Principal> OfTcpPeer(int fd, uint32_t* pid = nullptr);
// Whether process `pid` holds the other end of the loopback stream `fd`
// (other processes may hold it too for a moment, such as a child between
// its fork and its exec).
bool TcpPeerHeldBy(int fd, uint32_t pid);
// The identity of a process of this machine by pid (nullopt when it is gone).
std::optional<Principal> OfPid(uint32_t pid);
// This process's identity as the machine host decided it (asked once over
// the process's connection; the least identity while the host cannot be
// reached). The host itself is its uid's.
const Principal& Self();

// Makes this process the machine itself (its host, or a process that runs
// the machine's drivers in itself): its identity is its uid's, whatever the
// environment of whoever started it asks.
void BecomeMachine();

// Forgets the record of a process that ended.
void Forget(uint32_t pid);

}  // namespace vandu::ident
