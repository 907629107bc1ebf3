// Who is at the other end of a connection: decided once, as it is taken,
// from the process that made it; and judging processes that end while they
// are read answers, never throws.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "win32/identity.h"
#include "win32/procfs.h"
#include "vandu/testing/wait.h"

namespace {

using namespace std::chrono_literals;

struct Listener {
  std::string path;
  int fd = -1;
  Listener() {
    path = (std::filesystem::temp_directory_path() / ("peer_identity." + std::to_string(getpid()))).string();
    ::unlink(path.c_str());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~Listener() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  int Connect() const {
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? c : -1;
  }
};

// A child connects, hands its socket to a grandchild of its own and then
// ends when told (a byte on `go`); the grandchild holds the socket until its
// pipe closes. The parent's ends of both pipes.
struct Passer {
  pid_t child = -1;
  int go = -1, hold = -1;
  explicit Passer(const Listener& l) {
    int g[2], h[2];
    EXPECT_EQ(pipe(g), 0);
    EXPECT_EQ(pipe(h), 0);
    child = fork();
    if (child == 0) {
      ::close(g[1]);
      ::close(h[1]);
      const int s = l.Connect();
      if (fork() == 0) {
        char b;
        while (::read(h[0], &b, 1) > 0) {}
        _exit(0);
      }
      char b;
      if (::read(g[0], &b, 1) < 0) _exit(1);
      (void)s;
      _exit(0);
    }
    ::close(g[0]);
    ::close(h[0]);
    go = g[1];
    hold = h[1];
  }
  void EndChild() {
    char b = 1;
    EXPECT_EQ(::write(go, &b, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
  }
  ~Passer() {
    ::close(go);
    ::close(hold);  // the grandchild lets go and ends (re-parented, reaped by init)
  }
};

TEST(PeerIdentity, ACallerIsTheProcessThatConnectedAndEndsWithIt) {
  Listener l;
  {
    // Taken while it runs: that process, and no longer once it has ended,
    // though its socket lives on in another.
    Passer p(l);
    const int a = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    auto caller = vandu::ident::CallerOfSocket(a);
    ASSERT_TRUE(caller);
    EXPECT_EQ(caller->pid(), static_cast<uint32_t>(p.child));
    EXPECT_EQ(caller->who().uid, geteuid());
    EXPECT_TRUE(caller->Alive());
    p.EndChild();
    EXPECT_FALSE(caller->Alive());
    EXPECT_EQ(caller->pid(), static_cast<uint32_t>(p.child)) << "the number stays that of the process that connected";
    // Asked again, the socket's maker is gone: nobody, never the holder.
    EXPECT_FALSE(vandu::ident::CallerOfSocket(a));
    EXPECT_FALSE(vandu::ident::OfSocket(a));
    ::close(a);
  }
  {
    // Accepted after its maker ended: nobody.
    Passer p(l);
    p.EndChild();
    const int a = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    EXPECT_FALSE(vandu::ident::CallerOfSocket(a));
    ::close(a);
  }
}

// A connection that ends tells a process that closed it from one that
// ended with it: at the moment its end is read, before anyone reaps the
// process, a killed or exiting process is ending, one that closed its
// socket itself and runs on is not.
TEST(PeerIdentity, ACallerIsEndingWhenItsConnectionClosesWithItsExit) {
  Listener l;
  enum How { kCloses, kExits, kKilled };
  for (How how : {kCloses, kExits, kKilled}) {
    SCOPED_TRACE(how == kCloses ? "closes" : how == kExits ? "exits" : "killed");
    int g[2];
    ASSERT_EQ(pipe(g), 0);
    const pid_t child = fork();
    if (child == 0) {
      ::close(g[1]);
      const int s = l.Connect();
      char b = 0;
      if (::read(g[0], &b, 1) != 1) _exit(1);
      if (b == 'e') _exit(0);
      ::close(s);
      while (::read(g[0], &b, 1) > 0) {}  // runs on until told
      _exit(0);
    }
    ::close(g[0]);
    const int a = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    auto caller = vandu::ident::CallerOfSocket(a);
    ASSERT_TRUE(caller);
    EXPECT_FALSE(caller->Ending());
    if (how == kKilled) {
      ASSERT_EQ(::kill(child, SIGKILL), 0);
    } else {
      const char b = how == kExits ? 'e' : 'c';
      ASSERT_EQ(::write(g[1], &b, 1), 1);
    }
    char b;
    EXPECT_EQ(::read(a, &b, 1), 0) << "the connection did not end";
    EXPECT_EQ(caller->Ending(), how != kCloses);
    ::close(g[1]);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(caller->Ending()) << "an ended process";
    ::close(a);
  }
}

// What the second thread of a child does when told: close its connection
// and run on, end the process (exit_group), or leave as the last thread.
enum class Then { kCloses, kExitsProcess, kLeaves };
struct Threads {
  int socket = -1, go = -1;
  Then then = Then::kCloses;
};
Threads g_threads;  // the child's own copy

void* SecondThread(void*) {
  char b;
  if (::read(g_threads.go, &b, 1) != 1) _exit(1);
  if (g_threads.then == Then::kExitsProcess) _exit(0);
  if (g_threads.then == Then::kLeaves) ::syscall(SYS_exit, 0);
  ::close(g_threads.socket);
  while (::read(g_threads.go, &b, 1) > 0) {}  // runs on until told
  _exit(0);
}

char StateOf(pid_t pid) {
  std::string stat;
  if (vandu::procfs::ReadOf(static_cast<uint32_t>(pid), "stat", &stat) != 0) return 0;
  const size_t name = stat.rfind(')');
  return name != std::string::npos && name + 2 < stat.size() ? stat[name + 2] : 0;
}

// A process is ending as a whole only: its main thread leaving alone (it
// stays as a zombie, exiting, while another thread holds the connection)
// is not the process ending, and a connection that thread then closes
// closes as a handle does; the process ending by any thread, or with its
// last one leaving, is.
TEST(PeerIdentity, ACallerIsEndingOnlyWhenEveryThreadOfItExits) {
  Listener l;
  const struct {
    const char* name;
    bool mainLeaves;
    Then then;
    bool ending;
  } cases[] = {
      {"main thread left, the other closes", true, Then::kCloses, false},
      {"main thread left, the other ends the process", true, Then::kExitsProcess, true},
      {"main thread left, then the other", true, Then::kLeaves, true},
      {"the other thread ends the process", false, Then::kExitsProcess, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int g[2];
    ASSERT_EQ(pipe(g), 0);
    const pid_t child = fork();
    if (child == 0) {
      ::close(g[1]);
      g_threads = {l.Connect(), g[0], c.then};
      pthread_t t;
      if (pthread_create(&t, nullptr, SecondThread, nullptr) != 0) _exit(1);
      // As pthread_exit does, without unwinding the test's frames.
      if (c.mainLeaves) ::syscall(SYS_exit, 0);
      pthread_join(t, nullptr);
      _exit(0);
    }
    ::close(g[0]);
    const int a = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(a, 0);
    auto caller = vandu::ident::CallerOfSocket(a);
    ASSERT_TRUE(caller);
    if (c.mainLeaves) {
      ASSERT_TRUE(vandu::test::WaitUntil([&] { return StateOf(child) == 'Z'; })) << "the main thread left";
    }
    EXPECT_TRUE(caller->Alive());
    EXPECT_FALSE(caller->Ending());
    const char b = 1;
    ASSERT_EQ(::write(g[1], &b, 1), 1);
    char r;
    EXPECT_EQ(::read(a, &r, 1), 0) << "the connection did not end";
    EXPECT_EQ(caller->Ending(), c.ending);
    ::close(g[1]);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(caller->Ending()) << "an ended process";
    ::close(a);
  }
}

// A TCP listener on a free loopback port, its address in *a; -1 on failure.
int LoopbackListener(sockaddr_in* a) {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *a = {};
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(a), sizeof *a) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(a), &len) != 0 || ::listen(l, 4) != 0) {
    if (l >= 0) ::close(l);
    return -1;
  }
  return l;
}

// A loopback stream whose far end a child holds.
TEST(PeerIdentity, TcpPeerIsTheProcessHoldingTheFarEnd) {
  sockaddr_in a{};
  const int l = LoopbackListener(&a);
  ASSERT_GE(l, 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t child = fork();
  if (child == 0) {
    ::close(p[1]);
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
    char b;
    while (::read(p[0], &b, 1) > 0) {}
    _exit(0);
  }
  ::close(p[0]);
  const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);
  auto caller = vandu::ident::CallerOfTcpPeer(s);
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->pid(), static_cast<uint32_t>(child));
  EXPECT_TRUE(vandu::ident::TcpPeerHeldBy(s, static_cast<uint32_t>(child)));
  EXPECT_FALSE(vandu::ident::TcpPeerHeldBy(s, static_cast<uint32_t>(getpid())));
  ::close(p[1]);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(caller->Alive());
  ::close(s);
  ::close(l);
}

// Processes end while they are judged, thousands of times: each question
// answers (an identity or none), and the walk over every process for a
// loopback stream's owner still finds it.
TEST(PeerIdentity, ProcessesEndingWhileReadAreAnswered) {
  sockaddr_in a{};
  const int l = LoopbackListener(&a);
  ASSERT_GE(l, 0);
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);

  std::atomic<pid_t> newest{0};
  std::atomic<bool> stop{false};
  std::atomic<int> judged{0}, found{0}, rounds{0};
  // Children that each hold a few descriptors and end at once, reaped as
  // soon as they do.
  std::thread spawner([&] {
    while (!stop) {
      const pid_t p = fork();
      if (p == 0) _exit(0);
      if (p < 0) continue;
      newest = p;
      waitpid(p, nullptr, 0);
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      const auto until = std::chrono::steady_clock::now() + 4s;
      while (std::chrono::steady_clock::now() < until) {
        const pid_t p = newest;
        if (p && vandu::ident::OfPid(static_cast<uint32_t>(p))) ++judged;
        std::string stat;
        const int e = vandu::procfs::ReadOf(static_cast<uint32_t>(p ? p : 1), "stat", &stat);
        EXPECT_TRUE(e == 0 || vandu::procfs::Gone(e)) << e;
        uint32_t pid = 0;
        if (vandu::ident::OfTcpPeer(s, &pid) && pid == static_cast<uint32_t>(getpid())) ++found;
        ++rounds;
      }
    });
  for (auto& t : readers) t.join();
  stop = true;
  spawner.join();
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(found.load(), rounds.load()) << "the stream's owner is found whatever else comes and goes";
  ::close(s);
  ::close(c);
  ::close(l);
}

}  // namespace
