// The identity rule: the base from the kernel's uid, requests that only
// lower, one-time SYSTEM tokens, and children judged by their parents.
#include "win32/identity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The seccomp filters a process carries (the identity layer's marks).
int Marks(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Seccomp_filters:", 0) == 0) return std::atoi(line.c_str() + 16);
  return -1;
}

// This program run again as a process that only waits (and marks itself
// first, as every program of the machine started asking for less does).
const int g_sleeper = [] {
  if (std::getenv("IDENTITY_SLEEPER")) {
    sleep(30);
    _exit(0);
  }
  return 0;
}();

using vandu::ident::FromUid;
using vandu::ident::Lower;
using vandu::ident::ParseRequest;
using vandu::ident::Principal;

Principal Make(const char* user, bool admin, bool system, const char* session = "0") {
  Principal p;
  p.user = user;
  p.admin = admin;
  p.system = system;
  p.session = session;
  return p;
}

TEST(Identity, BaseComesFromTheUid) {
  EXPECT_TRUE(FromUid(0).admin);
  EXPECT_EQ(FromUid(0).user, "root");
  EXPECT_TRUE(FromUid(static_cast<uint32_t>(geteuid())).admin) << "the machine's own user";
  const uint32_t stranger = geteuid() == 54321 ? 54322 : 54321;
  EXPECT_FALSE(FromUid(stranger).admin);
  EXPECT_FALSE(FromUid(stranger).system);
  EXPECT_FALSE(FromUid(0).system) << "nobody is SYSTEM by uid";
}

TEST(Identity, RequestsOnlyLower) {
  const Principal system = Make("SYSTEM", true, true), admin = Make("owner", true, false),
                  user = Make("alice", false, false);
  struct Case {
    const char* name;
    Principal base;
    std::vector<std::string> env;
    bool fixedSession;
    Principal want;
  } cases[] = {
      {"empty environment keeps an administrator", admin, {}, false, admin},
      {"empty environment keeps a user", user, {}, false, user},
      {"a user cannot claim SYSTEM", user, {"VANDU_USER=SYSTEM"}, false, user},
      {"a user cannot claim administrator", user, {"VANDU_ADMIN=1"}, false, user},
      {"a user cannot take another name", user, {"VANDU_USER=bob"}, false, user},
      {"an administrator cannot claim SYSTEM", admin, {"VANDU_USER=SYSTEM", "VANDU_ADMIN=1"}, false, admin},
      {"an administrator runs as a standard user",
       admin,
       {"VANDU_USER=bob", "VANDU_ADMIN=0"},
       false,
       Make("bob", false, false)},
      {"an administrator keeps the rights under another name",
       admin,
       {"VANDU_USER=bob"},
       false,
       Make("bob", true, false)},
      {"SYSTEM restricted", system, {"VANDU_ADMIN=0"}, false, Make("SYSTEM", false, false)},
      {"SYSTEM as a user", system, {"VANDU_USER=carol", "VANDU_ADMIN=0"}, false, Make("carol", false, false)},
      {"a session is asked for", user, {"VANDU_SESSION=7"}, false, Make("alice", false, false, "7")},
      {"an inherited session is kept", user, {"VANDU_SESSION=7"}, true, user},
      {"nobody takes the least identity's name", admin, {"VANDU_USER=ANONYMOUS LOGON"}, false, admin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Principal got = Lower(c.base, ParseRequest(c.env), c.fixedSession);
    EXPECT_EQ(got.user, c.want.user);
    EXPECT_EQ(got.admin, c.want.admin);
    EXPECT_EQ(got.system, c.want.system);
    EXPECT_EQ(got.session, c.want.session);
  }
}

// A child that waits on its stdin (and, with `grandchild`, has a child of its
// own started with an empty environment).
struct Child {
  pid_t pid = 0, grandchild = 0;
  int in = -1;
  Child(std::vector<std::string> extra, bool nested = false, bool marked = false,
        const std::string& inner = "env -i sleep 30") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "VANDU_", 6)) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int p[2], out[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[1]);
    std::string script = nested ? inner + " & echo $!; read x; kill $!" : "echo 0; read x";
    char sh[] = "sh", c[] = "-c";
    char* argv[] = {sh, c, script.data(), nullptr};
    auto spawn = [&] { return posix_spawnp(&pid, "sh", &fa, nullptr, argv, envp.data()) == 0; };
    EXPECT_TRUE(marked ? vandu::ident::SpawnMarked(spawn) : spawn());
    posix_spawn_file_actions_destroy(&fa);
    close(p[0]);
    close(out[1]);
    in = p[1];
    char buf[32] = {};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    grandchild = n > 0 ? static_cast<pid_t>(std::atoi(buf)) : 0;
  }
  ~Child() {
    close(in);
    waitpid(pid, nullptr, 0);
  }
};

TEST(Identity, ChildrenAreJudgedByTheirLineAndTokensServeOnce) {
  using vandu::ident::OfPid;
  const Principal self = vandu::ident::Self();
  {
    Child plain({});
    auto p = OfPid(static_cast<uint32_t>(plain.pid));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->user, self.user);
    EXPECT_EQ(p->admin, self.admin);
    EXPECT_FALSE(p->system);
  }
  {
    Child claim({"VANDU_USER=SYSTEM", "VANDU_ADMIN=1"});
    auto p = OfPid(static_cast<uint32_t>(claim.pid));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->system) << "an environment names no SYSTEM";
  }
  {
    // A lowered parent's child with an empty environment stays lowered,
    // though the parent never spoke to the machine.
    Child guest({"VANDU_USER=guest", "VANDU_ADMIN=0"}, true);
    ASSERT_GT(guest.grandchild, 0);
    auto p = OfPid(static_cast<uint32_t>(guest.grandchild));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->user, "guest");
    EXPECT_FALSE(p->admin);
  }
  {
    const std::string token = vandu::ident::IssueSystemToken();
    Child service({"VANDU_USER=SYSTEM", "VANDU_SCM_TOKEN=" + token});
    Child thief({"VANDU_USER=SYSTEM", "VANDU_SCM_TOKEN=" + token});
    auto s = OfPid(static_cast<uint32_t>(service.pid));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->system);
    EXPECT_EQ(s->session, "0");
    auto t = OfPid(static_cast<uint32_t>(thief.pid));
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->system) << "a token serves once";
    Child forged({"VANDU_USER=SYSTEM", "VANDU_SCM_TOKEN=00112233445566778899aabbccddeeff"});
    EXPECT_FALSE(OfPid(static_cast<uint32_t>(forged.pid))->system);
  }
}

TEST(Identity, AMarkWhoseLoweringIsNotSeenIsTheLeastIdentity) {
  using vandu::ident::OfPid;
  using vandu::ident::Self;
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool nested;
    const char* user;
  } cases[] = {
      // Started lowered by this process: what it asks for.
      {"a marked child asking for less", {"VANDU_USER=guest", "VANDU_ADMIN=0"}, false, "guest"},
      // A mark nothing in its line explains: a lowered parent that is gone.
      {"a marked child asking for nothing", {}, false, vandu::ident::kLeastUser},
      {"its child, asking for nothing either", {}, true, vandu::ident::kLeastUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.env, c.nested, true);
    auto p = OfPid(static_cast<uint32_t>(c.nested ? child.grandchild : child.pid));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->user, c.user);
    EXPECT_FALSE(p->admin);
    EXPECT_FALSE(p->system);
  }
  {
    // Asking for less under a parent that is no program of the machine (as
    // an orphan adopted by a subreaper would): not what it asks for.
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    std::error_code ec;
    Child adopter({}, true, false, "env IDENTITY_SLEEPER=1 VANDU_USER=alice VANDU_ADMIN=0 " + self);
    // Judged once it runs this program and has lowered itself (its mark
    // is set before main).
    const std::string exe = "/proc/" + std::to_string(adopter.grandchild) + "/exe";
    for (int i = 0; i < 400 && std::filesystem::read_symlink(exe, ec) != std::filesystem::read_symlink(self, ec); ++i)
      usleep(5000);
    for (int i = 0; i < 400 && Marks(adopter.grandchild) <= Marks(getpid()); ++i) usleep(5000);
    auto p = OfPid(static_cast<uint32_t>(adopter.grandchild));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->user, vandu::ident::kLeastUser);
  }
  EXPECT_FALSE(Self().user == vandu::ident::kLeastUser) << "marks stay with the thread that started the child";
  Child plain({});
  EXPECT_NE(OfPid(static_cast<uint32_t>(plain.pid))->user, vandu::ident::kLeastUser);
}

}  // namespace
