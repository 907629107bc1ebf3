// The connection of a process to its machine host, and named objects over it.
#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <iconv.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <win32/byteorder.h>
#include "win32/waitable.h"
#include "sync_internal.h"
#include "utf_codec.h"
#include "win32/hostcall.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/security.h"

extern char** environ;

namespace vandu::wire {

namespace {

bool WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool SendFrame(int fd, uint32_t seq, uint32_t code, std::string_view body, const std::vector<int>& fds) {
  if (body.size() > kMaxBody || fds.size() > kMaxFds) return false;
  char head[16];
  le::Put32(head, static_cast<uint32_t>(body.size()));
  le::Put32(head + 4, seq);
  le::Put32(head + 8, code);
  le::Put32(head + 12, static_cast<uint32_t>(fds.size()));
  iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t w;
  do {
    w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return false;
  size_t total = sizeof head + body.size();
  size_t sent = static_cast<size_t>(w);
  if (sent >= total) return true;
  if (sent < sizeof head) {
    if (!WriteAll(fd, head + sent, sizeof head - sent)) return false;
    sent = sizeof head;
  }
  return WriteAll(fd, body.data() + (sent - sizeof head), total - sent);
}

bool RecvFrame(int fd, Frame* f) {
  f->fds.clear();
  char head[16];
  size_t got = 0;
  while (got < sizeof head) {
    iovec iov{head + got, sizeof head - got};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t r = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      CloseFds(f->fds);
      return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int x;
        std::memcpy(&x, CMSG_DATA(c) + i * sizeof(int), sizeof x);
        f->fds.push_back(x);
      }
    }
    got += static_cast<size_t>(r);
  }
  uint32_t size = le::Get32(head);
  f->seq = le::Get32(head + 4);
  f->code = le::Get32(head + 8);
  if (size > kMaxBody || le::Get32(head + 12) != f->fds.size()) {
    CloseFds(f->fds);
    return false;
  }
  f->body.resize(size);
  got = 0;
  while (got < size) {
    ssize_t r = ::recv(fd, f->body.data() + got, size - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      CloseFds(f->fds);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

void CloseFds(std::vector<int>& fds) {
  for (int x : fds) ::close(x);
  fds.clear();
}

}  // namespace vandu::wire

namespace vandu::hostcall {

namespace {

std::string AbsoluteRoot(const std::string& root) {
  std::error_code ec;
  auto p = std::filesystem::absolute(root, ec);
  return ec ? root : p.lexically_normal().string();
}

// One connection per process. Replies are read by whichever thread needs
// one (a caller waiting for its own reply reads the socket itself, so a call
// costs one round trip); the background reader thread reads only while
// requests are out whose callers do not read (asynchronous calls).
struct Pending {
  std::function<void(Reply&&)> done;  // asynchronous; else the reply waits in `replies`
};

struct Connection {
  std::mutex m;
  std::condition_variable cv;        // followers: a reply landed, or the reader's role came free
  std::condition_variable readerCv;  // the background reader: asynchronous work, role free
  int followers = 0;                 // threads waiting on cv
  int fd = -1;
  int kick = -1;            // eventfd: asks the background reader to give up the role
  uint64_t generation = 0;  // counts connections made
  uint32_t nextSeq = 1;
  std::unordered_map<uint32_t, Pending> pending;
  std::unordered_map<uint32_t, Reply> replies;
  bool reading = false;
  bool backgroundReading = false;
  int async = 0;  // asynchronous requests without their reply yet
  bool readerStarted = false;
  std::mutex writeMutex;
  // Who the host said this process is, at the last hello.
  std::string user, session;
  bool admin = false, system = false, known = false;
  uint32_t uid = 0;
  // In a forked child, the parent's connection, kept (see ForkedChild).
  Connection* parent = nullptr;
};

std::atomic<Connection*> g_conn{nullptr};
// In a forked child until its first use: the parent's connection.
std::atomic<Connection*> g_stale{nullptr};

// A child made by fork (without exec) does not share its parent's
// connection: it makes its own on first use; the parent's handles are not
// valid in it. Runs in every child of fork, most of which exec at once, so
// it only closes a descriptor: in a child of a threaded process the heap
// may be locked by a thread the child does not have.
void ForkedChild() {
  Connection* c = g_conn.load(std::memory_order_relaxed);
  if (g_stale.load(std::memory_order_relaxed) == c) return;  // a child of a child that made none yet
  // The parent's socket, closed here only: the host must see the parent go.
  if (c->fd >= 0) ::close(c->fd);
  g_stale.store(c, std::memory_order_relaxed);
}

// The forked child's own connection, once. The parent's may be locked by
// threads the child does not have: it stays as it is, held by the new one.
void Renew(Connection* stale) {
  auto* fresh = new Connection;
  fresh->parent = stale;
  fresh->generation = stale->generation + 1;
  Connection* expected = stale;
  if (g_conn.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    g_stale.compare_exchange_strong(stale, nullptr, std::memory_order_acq_rel);
  } else {
    delete fresh;  // another thread renewed it first
  }
}

Connection& Conn() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_conn.store(new Connection, std::memory_order_release);  // used until the process ends
    pthread_atfork(nullptr, nullptr, ForkedChild);
  });
  if (Connection* stale = g_stale.load(std::memory_order_acquire)) [[unlikely]]
    Renew(stale);
  return *g_conn.load(std::memory_order_acquire);
}

// The reader's role came free, or a reply landed.
void Notify(Connection& c) {
  if (c.followers) c.cv.notify_all();
  if (c.async > 0) c.readerCv.notify_one();
}

// Takes the reader's role and reads one frame (or until timeoutMs passes,
// -1 for none; or, for the background reader, until kicked). Called and
// returns with g held; the role is free again on return.
void ReadOne(Connection& c, std::unique_lock<std::mutex>& g, int timeoutMs, bool background) {
  c.reading = true;
  c.backgroundReading = background;
  const int fd = c.fd;
  g.unlock();
  pollfd p[2] = {{fd, POLLIN, 0}, {c.kick, POLLIN, 0}};
  // A caller that waits without deadline reads straight away.
  int n = background || timeoutMs >= 0 ? ::poll(p, background ? 2 : 1, timeoutMs) : 1;
  if (n == 1 && !background && timeoutMs < 0) p[0].revents = POLLIN;
  bool frameReady = n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
  if (background && n > 0 && (p[1].revents & POLLIN)) {
    uint64_t v;
    ssize_t r = ::read(c.kick, &v, sizeof v);
    (void)r;
  }
  wire::Frame f;
  bool ok = frameReady && wire::RecvFrame(fd, &f);
  if (!frameReady) {
    g.lock();
    c.reading = false;
    Notify(c);
    return;
  }
  if (!ok) {
    // The host is gone: every request still out fails.
    std::vector<std::function<void(Reply &&)>> lost;
    g.lock();
    for (auto& [seq, pend] : c.pending) {
      if (pend.done) {
        lost.push_back(std::move(pend.done));
        --c.async;
      } else {
        c.replies[seq] = Reply{ERROR_BROKEN_PIPE, {}, {}};
      }
    }
    c.pending.clear();
    if (c.fd == fd) c.fd = -1;
    // Not closed: a sender may still hold the number, which must not come
    // to name another file. Only a lost host leaves this one descriptor.
    ::shutdown(fd, SHUT_RDWR);
    g.unlock();
    for (auto& done : lost) done(Reply{ERROR_BROKEN_PIPE, {}, {}});
    g.lock();
    c.reading = false;
    Notify(c);
    return;
  }
  g.lock();
  auto it = c.pending.find(f.seq);
  if (it == c.pending.end()) {
    wire::CloseFds(f.fds);
    c.reading = false;
    Notify(c);
    return;
  }
  std::function<void(Reply &&)> done = std::move(it->second.done);
  c.pending.erase(it);
  if (!done) {
    c.replies[f.seq] = Reply{f.code, std::move(f.body), std::move(f.fds)};
    c.reading = false;
    Notify(c);
    return;
  }
  --c.async;
  // The role is kept until the callback has run, so that replies take
  // effect in the order they came (a wait's result before its cancel's).
  g.unlock();
  done(Reply{f.code, std::move(f.body), std::move(f.fds)});
  g.lock();
  c.reading = false;
  Notify(c);
}

void BackgroundReader() {
  Connection& c = Conn();
  std::unique_lock g(c.m);
  for (;;) {
    c.readerCv.wait(g, [&] { return c.async > 0 && !c.reading && c.fd >= 0; });
    ReadOne(c, g, -1, true);
  }
}

// Under c.m: connects (starting the host when needed) and says hello.
bool ConnectLocked(Connection& c) {
  if (c.fd >= 0) return true;
  if (!EnsureHost()) return false;
  int fd = ConnectHost(MachineRoot());
  if (fd < 0) {
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  // Only the pid: the host decides who the process is and says so.
  wire::Writer w;
  w.U32(static_cast<uint32_t>(getpid())).Str("").Str("").U8(0);
  wire::Frame f;
  if (!wire::SendFrame(fd, 0, kHello, w.str()) || !wire::RecvFrame(fd, &f) || f.code != ERROR_SUCCESS) {
    wire::CloseFds(f.fds);
    ::close(fd);
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  wire::Reader who(f.body);
  who.U64();
  c.user = who.Str();
  c.session = who.Str();
  c.admin = who.U8() != 0;
  c.system = who.U8() != 0;
  c.uid = who.U32();
  c.known = who.ok();
  c.fd = fd;
  ++c.generation;
  if (c.kick < 0) c.kick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!c.readerStarted) {
    c.readerStarted = true;
    std::thread(BackgroundReader).detach();
  }
  return true;
}

// Sends a request; its reply goes to `done` when given, else into
// c.replies. 0 with the last error when nothing was sent.
uint32_t Send(uint64_t generation, uint32_t op, std::string_view body, std::function<void(Reply&&)> done,
              const std::vector<int>& fds, bool startHost) {
  Connection& c = Conn();
  int fd;
  uint32_t seq;
  {
    std::lock_guard g(c.m);
    if (generation && (c.fd < 0 || c.generation != generation)) {
      SetLastError(ERROR_INVALID_HANDLE);  // made on a connection that is gone
      return 0;
    }
    if (c.fd < 0 && !startHost) {
      SetLastError(ERROR_NOT_READY);
      return 0;
    }
    if (!ConnectLocked(c)) return 0;
    fd = c.fd;
    seq = c.nextSeq++;
    if (seq == 0) seq = c.nextSeq++;
    bool isAsync = static_cast<bool>(done);
    c.pending.emplace(seq, Pending{std::move(done)});
    if (isAsync && ++c.async == 1 && !c.reading) c.readerCv.notify_one();  // the background reader has work
  }
  bool sent;
  {
    std::lock_guard g(c.writeMutex);
    sent = wire::SendFrame(fd, seq, op, body, fds);
  }
  if (!sent) {
    std::lock_guard g(c.m);
    auto it = c.pending.find(seq);
    if (it != c.pending.end()) {
      if (it->second.done) --c.async;
      c.pending.erase(it);
    }
    c.replies.erase(seq);
    ::shutdown(fd, SHUT_RDWR);
    SetLastError(ERROR_BROKEN_PIPE);
    return 0;
  }
  return seq;
}

// Waits for the reply of a request sent without callback, reading the socket
// when no other thread does. False when the deadline passed first.
bool AwaitReply(uint32_t seq, Reply* reply, const std::chrono::steady_clock::time_point* deadline) {
  Connection& c = Conn();
  std::unique_lock g(c.m);
  for (;;) {
    if (auto it = c.replies.find(seq); it != c.replies.end()) {
      *reply = std::move(it->second);
      c.replies.erase(it);
      return true;
    }
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeoutMs = static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX));
    }
    if (!c.reading && c.fd >= 0) {
      ReadOne(c, g, timeoutMs, false);
      continue;
    }
    if (c.reading && c.backgroundReading && c.async == 0) {
      uint64_t one = 1;  // the background reader has nothing to read for: take over
      ssize_t w = ::write(c.kick, &one, sizeof one);
      (void)w;
    }
    ++c.followers;
    if (deadline)
      c.cv.wait_until(g, *deadline);
    else
      c.cv.wait(g);
    --c.followers;
  }
}

}  // namespace

std::string SocketPath(const std::string& root) { return AbsoluteRoot(root) + "/host.sock"; }

int ConnectHost(const std::string& root) {
  std::string path = SocketPath(root);
  int dirfd = -1;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    // Reach the socket through a short path naming the open root folder.
    dirfd = ::open(AbsoluteRoot(root).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return -1;
    path = "/proc/self/fd/" + std::to_string(dirfd) + "/host.sock";
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int rc = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (dirfd >= 0) ::close(dirfd);
  if (rc != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool HostRunning() {
  int fd = ConnectHost(MachineRoot());
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool EnsureHost() {
  const std::string root = AbsoluteRoot(MachineRoot());
  if (int fd = ConnectHost(root); fd >= 0) {
    ::close(fd);
    return true;
  }
  MakePrivateFolders(root);
  int lock = ::open((root + "/host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {}
  bool ok = false;
  if (int fd = ConnectHost(root); fd >= 0) {
    ::close(fd);
    ok = true;
  } else {
    std::string program;
    if (const char* p = std::getenv("VANDU_HOST_PROGRAM"); p && *p)
      program = p;
    else
      program = std::string(VANDU_BUILD_BIN_DIR) + "/vmachine";
    int pipefd[2];
    if (::access(program.c_str(), X_OK) == 0 && ::pipe2(pipefd, O_CLOEXEC) == 0) {
      // Everything the child needs is made before fork.
      std::string readyArg = "--ready-fd=3";
      std::string rootEnv = "VANDU_MACHINE=" + root;
      std::string logPath = root + "/host.log";
      std::vector<char*> envp;
      for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VANDU_MACHINE=", 14) != 0) envp.push_back(*e);
      envp.push_back(rootEnv.data());
      envp.push_back(nullptr);
      char hostArg[] = "host";
      char* argv[] = {program.data(), hostArg, readyArg.data(), nullptr};
      pid_t child = ::fork();
      if (child == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        int nul = ::open("/dev/null", O_RDWR);
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(nul, 0);
        ::dup2(log >= 0 ? log : nul, 1);
        ::dup2(log >= 0 ? log : nul, 2);
        if (pipefd[1] == 3)
          ::fcntl(3, F_SETFD, 0);
        else
          ::dup2(pipefd[1], 3);
        ::close_range(4, ~0u, 0);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
      }
      ::close(pipefd[1]);
      if (child > 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
        char b;
        ssize_t r;
        do {
          r = ::read(pipefd[0], &b, 1);
        } while (r < 0 && errno == EINTR);
        if (int fd = ConnectHost(root); fd >= 0) {
          ::close(fd);
          ok = true;
        }
      }
      ::close(pipefd[0]);
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  if (!ok) SetLastError(ERROR_NOT_READY);
  return ok;
}

bool HostIdentity(std::string* user, std::string* session, bool* admin, bool* system, uint32_t* uid) {
  Connection& c = Conn();
  std::lock_guard g(c.m);
  if (!ConnectLocked(c) || !c.known) return false;
  *user = c.user;
  *session = c.session;
  *admin = c.admin;
  *system = c.system;
  *uid = c.uid;
  return true;
}

uint64_t CurrentGeneration() {
  Connection& c = Conn();
  std::lock_guard g(c.m);
  return c.fd >= 0 ? c.generation : 0;
}

uint32_t CallAsyncOn(uint64_t generation, uint32_t op, std::string_view body, std::function<void(Reply&&)> done,
                     const std::vector<int>& fds, bool startHost) {
  if (!done) done = [](Reply&& r) { wire::CloseFds(r.fds); };
  return Send(generation, op, body, std::move(done), fds, startHost);
}

uint32_t CallAsync(uint32_t op, std::string_view body, std::function<void(Reply&&)> done, const std::vector<int>& fds,
                   bool startHost) {
  return CallAsyncOn(0, op, body, std::move(done), fds, startHost);
}

bool CallOn(uint64_t generation, uint32_t op, std::string_view body, Reply* reply, const std::vector<int>& fds,
            bool startHost) {
  uint32_t seq = Send(generation, op, body, nullptr, fds, startHost);
  if (!seq) return false;
  Reply r;
  AwaitReply(seq, &r, nullptr);
  if (r.status == ERROR_BROKEN_PIPE && r.body.empty()) {
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
  }
  *reply = std::move(r);
  return true;
}

bool Call(uint32_t op, std::string_view body, Reply* reply, const std::vector<int>& fds, bool startHost) {
  return CallOn(0, op, body, reply, fds, startHost);
}

bool CallUntil(uint64_t generation, uint32_t op, std::string_view body, Reply* reply,
               std::chrono::steady_clock::time_point deadline, uint32_t* seqOut) {
  uint32_t seq = Send(generation, op, body, nullptr, {}, false);
  *seqOut = seq;
  if (!seq) return false;
  return AwaitReply(seq, reply, &deadline);
}

void AwaitLate(uint32_t seq, Reply* reply) { AwaitReply(seq, reply, nullptr); }

}  // namespace vandu::hostcall

namespace vandu {

namespace {

enum : uint32_t {
  kObjCreate = 0x0101,
  kObjClose = 0x0102,
  kObjSignal = 0x0103,
  kObjWait = 0x0104,
  kObjCancel = 0x0105,
};

}  // namespace

RemoteObject::~RemoteObject() {
  if (memfd >= 0) ::close(memfd);
  hostcall::Reply r;
  hostcall::CallOn(generation, kObjClose, wire::Writer().U64(id).str(), &r, {}, false);
}

const char* RemoteObject::TypeName() const {
  switch (type) {
    case 'E': return "Event";
    case 'M': return "Mutex";
    case 'S': return "Semaphore";
    default: return "Section";
  }
}

bool TakeSecurity(LPSECURITY_ATTRIBUTES sa, CreateParams* p) {
  p->daclMode = 0;
  p->dacl.clear();
  if (!sa || !sa->lpSecurityDescriptor) return true;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorDacl(static_cast<PSECURITY_DESCRIPTOR>(sa->lpSecurityDescriptor), &present, &acl,
                                 &defaulted))
    return false;
  if (!present) return true;
  if (!acl) {
    p->daclMode = 1;
    return true;
  }
  if (!IsValidAcl(acl)) return false;
  p->daclMode = 2;
  p->dacl.assign(reinterpret_cast<const char*>(acl), acl->AclSize);
  return true;
}

std::shared_ptr<RemoteObject> RemoteCreate(const std::string& name, const CreateParams& p, bool* existed) {
  wire::Writer w;
  w.U8(static_cast<uint8_t>(p.type)).Str(name).U8(p.openOnly).U8(p.daclMode).U32(p.access).U32(p.flags);
  w.U32(static_cast<uint32_t>(p.initial)).U32(static_cast<uint32_t>(p.maximum)).U64(p.size).U32(GetCurrentThreadId());
  if (p.daclMode == 2) w.Str(p.dacl);
  hostcall::Reply r;
  if (!hostcall::Call(kObjCreate, w.str(), &r)) return nullptr;
  uint64_t generation = hostcall::CurrentGeneration();
  if (r.status != ERROR_SUCCESS) {
    wire::CloseFds(r.fds);
    SetLastError(r.status);
    return nullptr;
  }
  wire::Reader rd(r.body);
  uint64_t id = rd.U64();
  *existed = rd.U8() != 0;
  uint64_t size = rd.U64();
  DWORD access = rd.U32();
  auto obj = std::make_shared<RemoteObject>(id, p.type, generation);
  obj->size = size;
  obj->access = access;
  if (p.type == 'F') {
    if (r.fds.size() != 1) {
      wire::CloseFds(r.fds);
      SetLastError(ERROR_INTERNAL_ERROR);
      return nullptr;
    }
    obj->memfd = r.fds[0];
    r.fds.clear();
  }
  wire::CloseFds(r.fds);
  return obj;
}

bool RemoteSignal(const RemoteObject& o, uint32_t what, LONG count, LONG* previous) {
  wire::Writer w;
  w.U64(o.id).U32(what).U32(static_cast<uint32_t>(count)).U32(GetCurrentThreadId());
  hostcall::Reply r;
  if (!hostcall::CallOn(o.generation, kObjSignal, w.str(), &r, {}, false)) return false;
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return false;
  }
  if (previous) *previous = static_cast<LONG>(wire::Reader(r.body).U32());
  return true;
}

uint32_t RemoteBeginWait(ThreadState* t, const std::vector<std::shared_ptr<RemoteObject>>& objs, bool all,
                         bool tryOnly) {
  wire::Writer w;
  w.U32(t->tid).U8(all).U8(tryOnly).U32(static_cast<uint32_t>(objs.size()));
  uint64_t generation = objs.front()->generation;
  for (auto& o : objs) {
    if (o->generation != generation) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    w.U64(o->id);
  }
  uint32_t seq = hostcall::CallAsyncOn(
      generation, kObjWait, w.str(),
      [t](hostcall::Reply&& r) {
        std::lock_guard g(WaitLock());
        if (r.status == ERROR_OPERATION_ABORTED) return;  // cancelled: the waiter goes on without it
        if (r.status == ERROR_SUCCESS) {
          t->remoteStatus = wire::Reader(r.body).U32();
        } else {
          t->remoteStatus = WAIT_FAILED;
          t->remoteError = r.status;
        }
        t->remoteDone = true;
        t->cv.notify_all();
      },
      {}, false);
  return seq;
}

DWORD RemoteWaitSync(const std::vector<std::shared_ptr<RemoteObject>>& objs, bool all, DWORD ms) {
  wire::Writer w;
  w.U32(GetCurrentThreadId()).U8(all).U8(ms == 0).U32(static_cast<uint32_t>(objs.size()));
  uint64_t generation = objs.front()->generation;
  for (auto& o : objs) {
    if (o->generation != generation) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    w.U64(o->id);
  }
  hostcall::Reply r;
  if (ms == INFINITE || ms == 0) {
    if (!hostcall::CallOn(generation, kObjWait, w.str(), &r, {}, false)) return WAIT_FAILED;
  } else {
    uint32_t seq = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (!hostcall::CallUntil(generation, kObjWait, w.str(), &r, deadline, &seq)) {
      if (!seq) return WAIT_FAILED;
      RemoteCancelWait(seq);
      hostcall::AwaitLate(seq, &r);  // cancelled, or satisfied just before
    }
  }
  if (r.status == ERROR_OPERATION_ABORTED) return WAIT_TIMEOUT;
  if (r.status != ERROR_SUCCESS) {
    SetLastError(r.status);
    return WAIT_FAILED;
  }
  return wire::Reader(r.body).U32();
}

void RemoteCancelWait(uint32_t seq) {
  hostcall::Reply r;
  hostcall::Call(kObjCancel, wire::Writer().U32(seq).str(), &r, {}, false);
}

void RemoteThreadGone(DWORD tid) {
  hostcall::Reply r;
  hostcall::Call(hostcall::kThreadGone, wire::Writer().U32(tid).str(), &r, {}, false);
}

std::string NameFromAnsi(const char* s) {
  std::string in(s);
  bool ascii = true;
  for (unsigned char ch : in) ascii = ascii && ch < 0x80;
  if (ascii) return in;
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  std::string out(in.size() * 3 + 4, '\0');
  char* ip = in.data();
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return in;
  out.resize(out.size() - ol);
  return out;
}

// Unlike WideToUtf8, a lone surrogate is kept, so that two names that
// differ only there still name two objects.
std::string NameFromWide(const char16_t* s) {
  std::string out;
  utf::EncodeUtf8(s, out, true);
  return out;
}

}  // namespace vandu
