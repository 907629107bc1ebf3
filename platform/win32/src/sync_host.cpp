// The connection of a process to its machine host, and named objects over it.
#include <fcntl.h>
#include <iconv.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "sync_internal.h"
#include "win32/hostcall.h"
#include "win32/machine.h"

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

void Put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint32_t Get32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

}  // namespace

bool SendFrame(int fd, uint32_t seq, uint32_t code, std::string_view body, const std::vector<int>& fds) {
  if (body.size() > kMaxBody || fds.size() > kMaxFds) return false;
  char head[16];
  Put32(head, static_cast<uint32_t>(body.size()));
  Put32(head + 4, seq);
  Put32(head + 8, code);
  Put32(head + 12, static_cast<uint32_t>(fds.size()));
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
  uint32_t size = Get32(head);
  f->seq = Get32(head + 4);
  f->code = Get32(head + 8);
  if (size > kMaxBody || Get32(head + 12) != f->fds.size()) {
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

struct Connection {
  std::mutex m;
  int fd = -1;
  uint64_t generation = 0;  // counts connections made
  uint32_t nextSeq = 1;
  std::unordered_map<uint32_t, std::function<void(Reply&&)>> pending;
  std::mutex writeMutex;
};

Connection& Conn() {
  static Connection* c = new Connection;  // used until the process ends
  return *c;
}

std::string HostUser() {
  if (const char* u = std::getenv("VANDU_USER"); u && *u) return u;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_name;
  return "user";
}

void ReaderLoop(int fd) {
  Connection& c = Conn();
  wire::Frame f;
  while (wire::RecvFrame(fd, &f)) {
    std::function<void(Reply&&)> done;
    {
      std::lock_guard g(c.m);
      auto it = c.pending.find(f.seq);
      if (it != c.pending.end()) {
        done = std::move(it->second);
        c.pending.erase(it);
      }
    }
    if (done) {
      done(Reply{f.code, std::move(f.body), std::move(f.fds)});
    } else {
      wire::CloseFds(f.fds);
    }
  }
  std::unordered_map<uint32_t, std::function<void(Reply&&)>> lost;
  {
    std::lock_guard g(c.m);
    lost.swap(c.pending);
    if (c.fd == fd) c.fd = -1;
  }
  ::close(fd);
  for (auto& [seq, done] : lost) done(Reply{ERROR_BROKEN_PIPE, {}, {}});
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
  std::string user = HostUser();
  const char* session = std::getenv("VANDU_SESSION");
  wire::Writer w;
  w.U32(static_cast<uint32_t>(getpid())).Str(user).Str(session && *session ? session : "0").U8(user == "SYSTEM");
  wire::Frame f;
  if (!wire::SendFrame(fd, 0, kHello, w.str()) || !wire::RecvFrame(fd, &f) || f.code != ERROR_SUCCESS) {
    wire::CloseFds(f.fds);
    ::close(fd);
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  c.fd = fd;
  ++c.generation;
  std::thread(ReaderLoop, fd).detach();
  return true;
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
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  int lock = ::open((root + "/host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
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
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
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

uint64_t CurrentGeneration() {
  Connection& c = Conn();
  std::lock_guard g(c.m);
  return c.fd >= 0 ? c.generation : 0;
}

uint32_t CallAsyncOn(uint64_t generation, uint32_t op, std::string_view body, std::function<void(Reply&&)> done,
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
    c.pending.emplace(seq, std::move(done));
  }
  bool sent;
  {
    std::lock_guard g(c.writeMutex);
    sent = wire::SendFrame(fd, seq, op, body, fds);
  }
  if (!sent) {
    std::function<void(Reply&&)> lost;
    {
      std::lock_guard g(c.m);
      auto it = c.pending.find(seq);
      if (it == c.pending.end()) return seq;  // the reader failed it already
      lost = std::move(it->second);
      c.pending.erase(it);
    }
    ::shutdown(fd, SHUT_RDWR);
    SetLastError(ERROR_BROKEN_PIPE);
    return 0;
  }
  return seq;
}

uint32_t CallAsync(uint32_t op, std::string_view body, std::function<void(Reply&&)> done,
                   const std::vector<int>& fds, bool startHost) {
  return CallAsyncOn(0, op, body, std::move(done), fds, startHost);
}

bool CallOn(uint64_t generation, uint32_t op, std::string_view body, Reply* reply, const std::vector<int>& fds,
            bool startHost) {
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Reply> r;
  };
  auto slot = std::make_shared<Slot>();
  uint32_t seq = CallAsyncOn(generation, 
      op, body,
      [slot](Reply&& r) {
        std::lock_guard g(slot->m);
        slot->r = std::move(r);
        slot->cv.notify_one();
      },
      fds, startHost);
  if (!seq) return false;
  std::unique_lock g(slot->m);
  slot->cv.wait(g, [&] { return slot->r.has_value(); });
  if (slot->r->status == ERROR_BROKEN_PIPE && slot->r->body.empty()) {
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
  }
  *reply = std::move(*slot->r);
  return true;
}

bool Call(uint32_t op, std::string_view body, Reply* reply, const std::vector<int>& fds, bool startHost) {
  return CallOn(0, op, body, reply, fds, startHost);
}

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

std::shared_ptr<RemoteObject> RemoteCreate(const std::string& name, const CreateParams& p, bool* existed) {
  wire::Writer w;
  w.U8(static_cast<uint8_t>(p.type)).Str(name).U8(p.openOnly).U8(p.nullDacl).U32(p.access).U32(p.flags);
  w.U32(static_cast<uint32_t>(p.initial)).U32(static_cast<uint32_t>(p.maximum)).U64(p.size).U32(GetCurrentThreadId());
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
  auto obj = std::make_shared<RemoteObject>(id, p.type, generation);
  obj->size = size;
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
  uint32_t seq = hostcall::CallAsyncOn(generation, kObjWait, w.str(), [t](hostcall::Reply&& r) {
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
  }, {}, false);
  return seq;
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

std::string NameFromWide(const char16_t* s) {
  std::string out;
  for (; *s; ++s) {
    uint32_t c = *s;
    if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace vandu
