// Who may write where in the registry: HKEY_LOCAL_MACHINE is written by
// administrators only, and each user other than the machine's own account
// has its own HKEY_CURRENT_USER under HKEY_USERS. A child of this test runs
// as the standard user "bob".
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vandu/testing/file_test_support.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

const BYTE* B(const char* s) { return reinterpret_cast<const BYTE*>(s); }

// Creates the key if needed and sets its value "v". The first error is returned, so
// ERROR_ACCESS_DENIED can come from the key or from the value.
LONG Write(HKEY root, const char* path, const char* value) {
  HKEY k = nullptr;
  LONG e = RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
  if (e) return e;
  e = RegSetValueExA(k, "v", 0, REG_SZ, B(value), static_cast<DWORD>(std::strlen(value) + 1));
  RegCloseKey(k);
  return e;
}

std::string Read(HKEY root, const char* path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &k)) return "<none>";
  char v[64] = {};
  DWORD size = sizeof v - 1, type = 0;
  const LONG e = RegQueryValueExA(k, "v", nullptr, &type, reinterpret_cast<BYTE*>(v), &size);
  RegCloseKey(k);
  return e ? "<none>" : v;
}

// As bob: the checks run here, the parent reads the exit status.
TEST(Child, AsAStandardUser) {
  if (!std::getenv("REG_ACCESS_CHILD")) GTEST_SKIP() << "run by the parent";
  EXPECT_EQ(Write(HKEY_LOCAL_MACHINE, "SOFTWARE\\ByBob", "x"), ERROR_ACCESS_DENIED);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_SET_VALUE, &k), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &k), ERROR_SUCCESS);
  if (k) RegCloseKey(k);
  // Shared has a value but no subkeys, so the refusal comes from bob's rights and not from the
  // rule that a key with subkeys stays.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared"), "machine");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "Software\\Mine"), "<none>") << "the owner's HKCU is not bob's";
  EXPECT_EQ(Write(HKEY_CURRENT_USER, "Software\\Mine", "bob's"), ERROR_SUCCESS);
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "Software\\Mine"), "bob's");
  EXPECT_EQ(Read(HKEY_USERS, "alice\\Software\\Mine"), "<none>") << "another user's hive is closed";
  EXPECT_EQ(Write(HKEY_USERS, "alice\\Software\\Mine", "bob was here"), ERROR_ACCESS_DENIED);
}

// The three writes must come before the child starts, because its checks read the machine's value
// and expect the owner's and alice's to be out of reach.
TEST(RegistryAccess, StandardUsersReadTheMachineAndWriteTheirOwnHive) {
  if (std::getenv("REG_ACCESS_CHILD")) GTEST_SKIP();
  ASSERT_EQ(Write(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "machine"), ERROR_SUCCESS);
  ASSERT_EQ(Write(HKEY_CURRENT_USER, "Software\\Mine", "owner's"), ERROR_SUCCESS);
  ASSERT_EQ(Write(HKEY_USERS, "alice\\Software\\Mine", "alice's"), ERROR_SUCCESS);

  // Any inherited VANDU_USER and VANDU_ADMIN are left out of the copy below. With duplicates, the
  // child's identity would depend on which entry getenv finds first.
  std::vector<std::string> env = {"REG_ACCESS_CHILD=1", "VANDU_TEST_CHILD=1", "VANDU_USER=bob", "VANDU_ADMIN=0"};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VANDU_USER=", 11) && std::strncmp(*e, "VANDU_ADMIN=", 12)) env.emplace_back(*e);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not change until the child has been
  // spawned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[4096] = {};
  // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  char filter[] = "--gtest_filter=Child.*";
  char* argv[] = {self, filter, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  // gtest's exit status is 0 only if no check failed, so this one number carries the verdict of
  // all the child's checks.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed";

  // What bob wrote is in his hive; the owner's and alice's are untouched.
  EXPECT_EQ(Read(HKEY_USERS, "bob\\Software\\Mine"), "bob's");
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "Software\\Mine"), "owner's");
  EXPECT_EQ(Read(HKEY_USERS, "alice\\Software\\Mine"), "alice's");
  HKEY k = nullptr;
  // Not found, rather than denied, shows that bob's refused create left no key behind.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ByBob", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

}  // namespace
