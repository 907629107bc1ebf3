// A child program whose standard output the test reads line by line.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "win32/identity.h"

extern char** environ;

struct Child {
  pid_t pid = -1;
  int out = -1;  // its stdout

  // Waits for a line on its stdout (up to 20 s).
  std::string Line() {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(out, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }
  // Exit code; -signal when killed.
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out >= 0) ::close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
};

inline Child Spawn(const std::string& exe, std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::vector<char*> envp;
  for (auto& e : extraEnv) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  c.out = p[0];
  return c;
}

// A child that is SYSTEM to this process's machine (when this process is
// the host), as the service control manager starts services.
inline Child SpawnAsSystem(const std::string& exe, std::vector<std::string> args) {
  return Spawn(exe, std::move(args), {"VANDU_USER=SYSTEM", "VANDU_SCM_TOKEN=" + vandu::ident::IssueSystemToken()});
}
