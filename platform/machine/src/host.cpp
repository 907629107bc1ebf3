// The host's listener, connections and request dispatch.
#include "machine/host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "host_internal.h"
#include "win32/hostcall.h"
#include "win32/hostfile.h"
#include "win32/identity.h"
#include "win32/machine.h"

namespace vandu::host {

// Runs the host of one machine root. RunHost locks the root, starts the modules, binds the socket
// and then polls for clients, a stop request, the root's removal and the owner's end. Each
// accepted socket gets a thread in Serve, which settles the client's identity at the hello and
// then passes every request as a Call to the handler of its operation range; the reply may come
// from another thread. Handlers and modules are registered for the whole process, but HostState
// lives on RunHost's stack, so RunHost waits for the connection threads before it returns.
class Connection {
 public:
  explicit Connection(int fd) : fd(fd) {}
  const int fd;
  // Held for each reply and for closing fd, so replies from several threads do not mix and none is
  // written to a descriptor number that has been closed and reused.
  std::mutex writeMutex;
  // Cleared before fd is closed; Call::Reply tests it under writeMutex.
  std::atomic<bool> alive{true};
};

namespace {

struct Range {
  uint32_t first, last;
  Handler handler;
};

struct Module {
  const char* name;
  void (*start)();
  void (*stop)();
};

struct Registry {
  std::mutex m;
  std::vector<Range> ranges;
  std::vector<std::function<void(const Client&)>> gone;
  std::vector<Module> modules;
};

// Made on first use, because ModuleRegistrar objects in other sources call it during static
// initialization, in no fixed order. It is never destroyed, so it stays usable while the process
// exits.
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

struct HostState {
  std::string root;
  // An eventfd; writing to it wakes the poll in RunHost.
  int stopFd = -1;
  std::mutex m;
  // Holds connections from their accepted hello until Serve removes them, which it does before
  // closing the descriptor. A descriptor found here under m is therefore still open.
  std::map<uint64_t, std::shared_ptr<Connection>> conns;
  std::map<uint64_t, Client> clients;  // who each connection is
  std::condition_variable idle;
  int active = 0;  // connection threads still running
  uint64_t nextClient = 1;
  std::atomic<bool> stopping{false};
};

HostState* g_host = nullptr;
std::mutex g_hostMutex;  // guards g_host's coming and going against RequestStop

// Setting the flag alone would not wake a poll that waits without a timeout, hence the write.
// RunHost clears g_host under the same mutex before it closes stopFd, so the write cannot reach a
// closed descriptor.
void RequestStop() {
  std::lock_guard g(g_hostMutex);
  if (!g_host) return;
  g_host->stopping = true;
  uint64_t one = 1;
  ssize_t w = ::write(g_host->stopFd, &one, sizeof one);
  (void)w;
}

void SetHost(HostState* h) {
  std::lock_guard g(g_hostMutex);
  g_host = h;
}

// Returns a copy, so the handler runs without the registry's lock and may itself call
// RegisterHandler, which takes it.
Handler FindHandler(uint32_t op) {
  std::lock_guard g(Reg().m);
  for (auto& r : Reg().ranges)
    if (op >= r.first && op <= r.last) return r.handler;
  return nullptr;
}

void CoreHandler(const CallPtr& call) {
  switch (call->op()) {
    case hostcall::kStatus: {
      wire::Writer w;
      size_t clients;
      {
        std::lock_guard g(g_host->m);
        clients = g_host->conns.size();
      }
      w.U32(static_cast<uint32_t>(getpid())).U32(static_cast<uint32_t>(clients));
      w.U32(static_cast<uint32_t>(NamedObjectCount())).Str(g_host->root);
      call->Reply(ERROR_SUCCESS, w.str());
      return;
    }
    case hostcall::kStop:
      // Stopping the machine ends every process's work: administrators only.
      if (!call->client().admin && !call->client().system) return call->Reply(ERROR_ACCESS_DENIED);
      // Answered before the stop is requested, as stopping shuts the connections down and the
      // reply could be lost.
      call->Reply(ERROR_SUCCESS);
      RequestStop();
      return;
    case hostcall::kThreadGone:
      ThreadGone(call->client(), wire::Reader(call->body()).U32());
      call->Reply(ERROR_SUCCESS);
      return;
    default: call->Reply(ERROR_INVALID_FUNCTION);
  }
}

void Serve(std::shared_ptr<Connection> conn) {
  wire::Frame f;
  Client client;
  bool hello = false;
  // Who connected is decided as the connection is taken, never at its
  // hello, which may come from another process after the first has ended.
  const std::shared_ptr<const ident::Caller> caller = ident::CallerOfSocket(conn->fd);
  if (wire::RecvFrame(conn->fd, &f) && f.code == hostcall::kHello) {
    // The caller's words are not its identity: only its pid is checked
    // against the socket, the rest comes from the kernel and the records.
    wire::Reader r(f.body);
    uint32_t pid = r.U32();
    // A hello is refused when the pid it names is not that of the process found at the socket, or
    // when that process has ended.
    if (r.ok() && caller && caller->Alive() && caller->pid() == pid) {
      const ident::Principal* who = &caller->who();
      client.pid = static_cast<pid_t>(pid);
      client.user = who->user;
      client.session = who->session;
      client.system = who->system;
      client.admin = who->admin;
      client.uid = who->uid;
      std::lock_guard g(g_host->m);
      // Ids start at 1, so the 0 a refused client reads in its reply stands for no client.
      client.id = g_host->nextClient++;
      g_host->conns[client.id] = conn;
      g_host->clients[client.id] = client;
      hello = true;
    }
    wire::CloseFds(f.fds);
    wire::Writer w;
    w.U64(client.id).Str(client.user).Str(client.session).U8(client.admin ? 1 : 0).U8(client.system ? 1 : 0);
    w.U32(client.uid);
    wire::SendFrame(conn->fd, f.seq, hello ? ERROR_SUCCESS : ERROR_ACCESS_DENIED, w.str());
  }
  while (hello && !g_host->stopping && wire::RecvFrame(conn->fd, &f)) {
    if (!caller->Alive()) {  // the process it belonged to has ended
      wire::CloseFds(f.fds);
      break;
    }
    auto call = std::make_shared<Call>(conn, client, f.seq, f.code, std::move(f.body), std::move(f.fds));
    // The body and descriptors were moved into the call; a fresh frame keeps leftovers out of the
    // next receive.
    f = wire::Frame{};
    Handler h = FindHandler(call->op());
    if (!h) {
      call->Reply(ERROR_INVALID_FUNCTION);
      continue;
    }
    // Runs on this thread, so the client's next request is read only after the handler returns. If
    // the handler kept no reference and did not reply, the call ends with this iteration and ~Call
    // answers.
    h(call);
  }
  conn->alive = false;
  if (hello) {
    std::vector<std::function<void(const Client&)>> gone;
    {
      std::lock_guard g(Reg().m);
      gone = Reg().gone;
    }
    // The callbacks run without a lock and before the client is removed, so ConnectedClients still
    // lists it meanwhile. Replies sent from here on are dropped, since alive is already false.
    for (auto& fn : gone) fn(client);
    std::lock_guard g(g_host->m);
    g_host->conns.erase(client.id);
    g_host->clients.erase(client.id);
  }
  {
    std::lock_guard g(conn->writeMutex);
    ::close(conn->fd);
  }
  std::lock_guard g(g_host->m);
  // The last use of g_host on this thread. RunHost cannot leave its wait, and so end the state's
  // life, until this lock is released.
  if (--g_host->active == 0) g_host->idle.notify_all();
}

int Bind(const std::string& root) {
  std::string path = hostcall::SocketPath(root);
  int dirfd = -1;
  // The path needs room for its terminating zero too, hence >=. A longer one is reached through a
  // descriptor of the root folder, which keeps it short however deep the root lies.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    dirfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return -1;
    path = "/proc/self/fd/" + std::to_string(dirfd) + "/host.sock";
  }
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0;
  // Only the machine's own user (and root) reaches the host.
  ok = ok && ::chmod(path.c_str(), 0600) == 0;
  // Closed only now, because a path through /proc/self/fd needs the descriptor open for the bind
  // and the chmod.
  if (dirfd >= 0) ::close(dirfd);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Closes readyFd after writing, so RunHost calls it exactly once on each way out or into its loop:
// 1 when listening, 0 otherwise.
void Ready(int readyFd, bool ok) {
  if (readyFd < 0) return;
  char b = ok ? 1 : 0;
  ssize_t w = ::write(readyFd, &b, 1);
  (void)w;
  ::close(readyFd);
}

}  // namespace

Call::Call(std::shared_ptr<Connection> conn, const Client& client, uint32_t seq, uint32_t op, std::string body,
           std::vector<int> fds)
    : conn_(std::move(conn)), client_(client), seq_(seq), op_(op), body_(std::move(body)), fds_(std::move(fds)) {}

// Runs when the last CallPtr goes, on whichever thread that is. Descriptors a handler moved out of
// fds() are no longer in the list and stay open.
Call::~Call() {
  if (!replied_) Reply(ERROR_INTERNAL_ERROR);
  wire::CloseFds(fds_);
}

void Call::Reply(DWORD status, std::string_view body, const std::vector<int>& fds) {
  if (replied_) return;
  // Set before sending, so a reply that fails to go out still counts and is not tried again.
  replied_ = true;
  std::lock_guard g(conn_->writeMutex);
  if (conn_->alive) wire::SendFrame(conn_->fd, seq_, status, body, fds);
}

bool RegisterHandler(uint32_t first, uint32_t last, Handler handler) {
  if (first > last || !handler) return false;
  std::lock_guard g(Reg().m);
  for (auto& r : Reg().ranges)
    if (first <= r.last && r.first <= last) return false;
  Reg().ranges.push_back({first, last, std::move(handler)});
  return true;
}

void OnClientGone(std::function<void(const Client&)> fn) {
  std::lock_guard g(Reg().m);
  Reg().gone.push_back(std::move(fn));
}

// Usable only while RunHost has its state set; the reference must not be kept beyond that.
const std::string& Root() { return g_host->root; }

bool Stopping() {
  std::lock_guard g(g_hostMutex);
  // Having no host counts as stopping, so a detached thread that outlives RunHost gives up too.
  return !g_host || g_host->stopping;
}

std::vector<Client> ConnectedClients() {
  std::vector<Client> out;
  std::lock_guard g(g_host->m);
  for (auto& [id, c] : g_host->clients) out.push_back(c);
  return out;
}

ModuleRegistrar::ModuleRegistrar(const char* name, void (*start)(), void (*stop)()) {
  std::lock_guard g(Reg().m);
  Reg().modules.push_back({name, start, stop});
}

namespace {

// VANDU_HOST_OWNER names a process (a test) whose end stops the host,
// however it ends. -1: none; -2: it has ended already.
int WatchOwner() {
  const char* v = std::getenv("VANDU_HOST_OWNER");
  if (!v || !*v) return -1;
  char* end = nullptr;
  long pid = std::strtol(v, &end, 10);
  // Text after the number, or a number that is not positive, means no owner is watched.
  if (*end || pid <= 0) return -1;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  // ESRCH says there is no such process, so it has ended; after another error the host runs
  // without watching it.
  if (fd < 0) return errno == ESRCH ? -2 : -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

int RunHost(const std::string& rootIn, int readyFd) {
  ident::BecomeMachine();
  // Everything the machine makes under its root is its owner's alone; the
  // programs it starts inherit the mask.
  ::umask(077);
  std::error_code ec;
  vandu::MakePrivateFolders(rootIn);
  std::string root = std::filesystem::absolute(rootIn, ec).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Opened without truncating: the file may belong to a running host, and its pid must survive
  // until the lock below is won.
  int pidFd = ::open((root + "/host.pid").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (pidFd < 0) {
    Ready(readyFd, false);
    return 2;
  }
  // The lock lasts as long as pidFd stays open, which is why pidFd is closed only after the
  // cleanup.
  if (::flock(pidFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(pidFd);
    Ready(readyFd, false);
    return 1;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (::ftruncate(pidFd, 0) == 0 && ::write(pidFd, pid.data(), pid.size()) < 0) {}
  const int owner = WatchOwner();
  if (owner == -2) {
    ::close(pidFd);
    Ready(readyFd, false);
    return 2;
  }
  hostfile::PrepareFaults(root);
  HostState state;
  state.root = root;
  state.stopFd = ::eventfd(0, EFD_CLOEXEC);
  SetHost(&state);

  // Core and named objects first, then the modules that were linked in.
  static std::once_flag once;
  // Once per process, as the registry outlives a run: a second host in the same process would find
  // these ranges taken.
  std::call_once(once, [] {
    RegisterHandler(0x0001, 0x00FF, CoreHandler);
    RegisterNamedObjects();
    RegisterAccounts();
  });
  std::vector<Module> modules;
  {
    std::lock_guard g(Reg().m);
    // Copied so that the start functions run without the registry's mutex, which RegisterHandler
    // and OnClientGone need to take.
    modules = Reg().modules;
  }
  for (auto& m : modules)
    if (m.start) m.start();

  // Bound after the modules have started, so their handlers are in place before the first client
  // can connect.
  int listenFd = Bind(root);
  if (listenFd < 0) {
    for (auto it = modules.rbegin(); it != modules.rend(); ++it)
      if (it->stop) it->stop();
    SetHost(nullptr);
    ::close(state.stopFd);
    ::close(pidFd);
    if (owner >= 0) ::close(owner);
    Ready(readyFd, false);
    return 2;
  }
  // A machine is its folder: when the root, or the socket in it, goes away
  // the host stops (the root's own removal is reported only once nothing
  // inside it is open any more, the socket's at once). Watched before the
  // host says it is ready, so a root removed right after is seen.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0 &&
      ::inotify_add_watch(watch, root.c_str(), IN_DELETE_SELF | IN_MOVE_SELF | IN_DELETE | IN_MOVED_FROM) < 0) {
    ::close(watch);
    watch = -1;
  }
  Ready(readyFd, true);
  auto rootGone = [watch] {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    bool gone = false;
    // The descriptor does not block, so reading goes on until no event is left and read returns
    // -1.
    while ((n = ::read(watch, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) gone = true;
        // Other files in the root cause events as well: WriteAccounts renaming accounts.new
        // reports IN_MOVED_FROM, so the name has to be compared.
        if ((e->mask & (IN_DELETE | IN_MOVED_FROM)) && e->len && std::strcmp(e->name, "host.sock") == 0) gone = true;
        // Records vary in length; len covers the name together with its padding.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return gone;
  };
  while (!state.stopping) {
    // poll skips negative descriptors, so a watch or owner of -1 never reports anything.
    pollfd p[4] = {{listenFd, POLLIN, 0}, {state.stopFd, POLLIN, 0}, {watch, POLLIN, 0}, {owner, POLLIN, 0}};
    if (::poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (p[2].revents && rootGone()) break;
    if (p[3].revents) {
      std::fprintf(stderr, "machine host: the process that owns the machine has ended; stopping\n");
      break;
    }
    if (p[0].revents & POLLIN) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto conn = std::make_shared<Connection>(fd);
      std::lock_guard g(state.m);
      // Counted before the thread exists; counted by the thread itself, a stop in between could
      // find zero and return while Serve is about to start.
      ++state.active;
      std::thread(Serve, conn).detach();
    }
  }
  // Leaving the loop for the root's removal or the owner's end has not set the flag yet, and Serve
  // and Stopping() go by it.
  state.stopping = true;
  if (watch >= 0) ::close(watch);
  ::unlink(hostcall::SocketPath(root).c_str());
  ::close(listenFd);
  {
    std::unique_lock g(state.m);
    // Makes a Serve thread blocked in RecvFrame return; closing the descriptor is left to that
    // thread.
    for (auto& [id, conn] : state.conns) ::shutdown(conn->fd, SHUT_RDWR);
    // The wait releases the mutex, which the Serve threads need to remove their clients and count
    // themselves out.
    state.idle.wait(g, [&] { return state.active == 0; });
  }
  // No connection thread is left to run a handler by now, and Root() still works in the stop
  // functions.
  for (auto it = modules.rbegin(); it != modules.rend(); ++it)
    if (it->stop) it->stop();
  // Comes before closing stopFd, so that RequestStop finds no host instead of a closed descriptor.
  SetHost(nullptr);
  ::close(state.stopFd);
  ::close(pidFd);
  if (owner >= 0) ::close(owner);
  return 0;
}

struct InProcessHost::Impl {
  std::thread thread;
};

InProcessHost::InProcessHost(const std::string& root) : impl_(std::make_unique<Impl>()) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  impl_->thread = std::thread([root, w = p[1]] { RunHost(root, w); });
  char b = 0;
  // Blocks until RunHost has called Ready, so after the constructor the host either listens or has
  // failed.
  ssize_t r = ::read(p[0], &b, 1);
  ::close(p[0]);
  ok_ = r == 1 && b == 1;
  if (!ok_) {
    // A failed RunHost returns by itself and needs no stop request; the empty thread put in its
    // place tells the destructor there is nothing to stop.
    impl_->thread.join();
    impl_->thread = std::thread();
  }
}

InProcessHost::~InProcessHost() {
  if (!impl_->thread.joinable()) return;
  // Stops whichever host g_host points to, so a process should run one host at a time.
  RequestStop();
  impl_->thread.join();
}

}  // namespace vandu::host
