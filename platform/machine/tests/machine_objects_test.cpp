// Named objects across processes of one machine: the host runs in this test
// process, the other processes are this program run again with a role.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "machine/host.h"
#include "vandu/testing/remove_tree.h"
#include "vandu/testing/wait.h"
#include "win32/base.h"
#include "win32/files.h"
#include "win32/process.h"
#include "win32/security.h"
#include "win32/sync.h"

extern char** environ;

namespace {

// ---- child processes ------------------------------------------------------

HANDLE OpenEv(const char* name) { return OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name); }

int RunRole(const std::string& role) {
  if (role == "set") {  // sets an event made by the parent
    HANDLE h = OpenEv("Global\\SetByChild");
    return h && SetEvent(h) ? 0 : 1;
  }
  if (role == "write") {  // writes into the parent's section
    HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\Section");
    if (!m) return 1;
    auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    if (!p) return 2;
    std::strcpy(p + 5000, "written by the child");
    UnmapViewOfFile(p);
    HANDLE done = OpenEv("Global\\Ready");
    return done && SetEvent(done) ? 0 : 3;
  }
  if (role == "hold") {  // owns a mutex and an event, then waits to be killed
    HANDLE m = CreateMutexA(nullptr, TRUE, "Global\\HeldMutex");
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "Global\\HeldEvent");
    HANDLE ready = OpenEv("Global\\Ready");
    if (!m || !e || !ready) return 1;
    SetEvent(ready);
    for (;;) pause();
  }
  if (role == "probe") {  // reports what it can open: one letter per name
    std::string out;
    for (const char* n : {"Global\\Open", "Global\\Private", "Local\\Mine"}) {
      HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, n);
      DWORD e = GetLastError();
      out += h ? 'y' : e == ERROR_ACCESS_DENIED ? 'd' : e == ERROR_FILE_NOT_FOUND ? 'n' : '?';
      if (h) CloseHandle(h);
    }
    HANDLE r = OpenEv(("Global\\Result_" + out).c_str());
    return r && SetEvent(r) ? 0 : 1;
  }
  if (role == "open") {  // "kind name access" steps, one letter each
    // E: OpenEvent, C: CreateEvent, F: OpenFileMapping, V: that and a view
    // for writing. y opened, d denied, n not found, w view refused.
    std::string out;
    const char* steps = getenv("VANDU_TEST_OPEN");
    for (const char* p = steps; p && *p;) {
      char kind = 0, name[128] = {};
      unsigned access = 0;
      int used = 0;
      if (std::sscanf(p, " %c %127s %x%n", &kind, name, &access, &used) != 3) return 2;
      p += used;
      HANDLE h = nullptr;
      if (kind == 'E') h = OpenEventA(access, FALSE, name);
      if (kind == 'C') h = CreateEventA(nullptr, FALSE, FALSE, name);
      if (kind == 'F' || kind == 'V') h = OpenFileMappingA(access, FALSE, name);
      DWORD e = GetLastError();
      char letter = h ? 'y' : e == ERROR_ACCESS_DENIED ? 'd' : e == ERROR_FILE_NOT_FOUND ? 'n' : '?';
      if (h && kind == 'V') {
        void* v = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0);
        if (v)
          UnmapViewOfFile(v);
        else if (GetLastError() == ERROR_ACCESS_DENIED)
          letter = 'w';
      }
      if (h) CloseHandle(h);
      out += letter;
    }
    HANDLE r = OpenEv(("Global\\Result_" + out).c_str());
    return r && SetEvent(r) ? 0 : 1;
  }
  if (role == "squat") {  // makes the names first, open to all, and stays
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    SECURITY_ATTRIBUTES open{sizeof open, &sd, FALSE};
    // The global namespace is not a standard user's to make names in.
    if (CreateEventA(&open, FALSE, FALSE, "Global\\Squatted") || GetLastError() != ERROR_ACCESS_DENIED) return 2;
    if (CreateFileMappingA(INVALID_HANDLE_VALUE, &open, PAGE_READWRITE, 0, 4096, "Global\\SquattedSection") ||
        GetLastError() != ERROR_ACCESS_DENIED)
      return 3;
    HANDLE e = CreateEventA(&open, FALSE, FALSE, "Local\\Squatted");
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, &open, PAGE_READWRITE, 0, 4096, "Local\\SquattedSection");
    HANDLE ready = OpenEv("Global\\Ready");
    if (!e || !m || !ready) return 1;
    SetEvent(ready);
    for (;;) pause();
  }
  return 99;
}

const int g_child = [] {
  if (const char* role = getenv("VANDU_TEST_ROLE")) _exit(RunRole(role));
  return 0;
}();

// ---- the test machine -----------------------------------------------------

const std::string& Root() {
  static const std::string root = [] {
    char t[] = "/tmp/vandu-objects-test-XXXXXX";
    std::string r = mkdtemp(t);
    setenv("VANDU_MACHINE", r.c_str(), 1);
    return r;
  }();
  return root;
}

class Machine : public ::testing::Environment {
 public:
  void SetUp() override { host_ = std::make_unique<vandu::host::InProcessHost>(Root()); }
  void TearDown() override {
    host_.reset();
    vandu::test::RemoveTree(Root());
  }
  bool ok() const { return host_ && host_->ok(); }

 private:
  std::unique_ptr<vandu::host::InProcessHost> host_;
};
Machine* g_machine = static_cast<Machine*>(::testing::AddGlobalTestEnvironment(new Machine));

pid_t Spawn(const std::string& role, std::map<std::string, std::string> env = {}) {
  env["VANDU_TEST_ROLE"] = role;
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (!env.count(v.substr(0, v.find('=')))) vars.push_back(v);
  }
  for (auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class NamedObjects : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(g_machine->ok()); }
};

TEST_F(NamedObjects, CreateOpenExistsAndNotFound) {
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, "Local\\Thing");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE b = CreateEventA(nullptr, FALSE, TRUE, "Thing");  // plain names are Local
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT) << "opening an existing event keeps its state";
  SetEvent(b);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0) << "manual reset as first created";

  struct Case {
    std::function<HANDLE()> call;
    DWORD error;
  } cases[] = {
      {[] { return OpenEventA(SYNCHRONIZE, FALSE, "Global\\Thing"); }, ERROR_FILE_NOT_FOUND},
      {[] { return OpenEventA(SYNCHRONIZE, FALSE, "thing"); }, ERROR_FILE_NOT_FOUND},         // case-sensitive
      {[] { return OpenMutexA(SYNCHRONIZE, FALSE, "Local\\Thing"); }, ERROR_INVALID_HANDLE},  // another type
      {[] { return CreateSemaphoreA(nullptr, 0, 1, "Thing"); }, ERROR_INVALID_HANDLE},
      {[] { return OpenEventA(SYNCHRONIZE, FALSE, "No\\Such"); }, ERROR_PATH_NOT_FOUND},
  };
  for (auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.call(), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  CloseHandle(a);
  CloseHandle(b);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Thing"), nullptr) << "gone with its last handle";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(NamedObjects, WideNamesThatDifferOnlyInALoneSurrogateAreTwoObjects) {
  const char16_t first[] = {u'S', 0xD800, u'x', 0}, second[] = {u'S', 0xD801, u'x', 0},
                 pair[] = {u'S', 0xD83D, 0xDE00, 0};
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, first);
  ASSERT_NE(a, nullptr);
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, second);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE c = CreateEventW(nullptr, TRUE, FALSE, pair);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE again = OpenEventW(SYNCHRONIZE, FALSE, pair);
  EXPECT_NE(again, nullptr);
  if (again) CloseHandle(again);
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(c);
}

TEST_F(NamedObjects, AccessRights) {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, "Global\\Rights");
  HANDLE syncOnly = OpenEventA(SYNCHRONIZE, FALSE, "Global\\Rights");
  HANDLE modifyOnly = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\Rights");
  ASSERT_TRUE(e && syncOnly && modifyOnly);
  EXPECT_FALSE(SetEvent(syncOnly));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(SetEvent(modifyOnly));
  EXPECT_EQ(WaitForSingleObject(modifyOnly, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(WaitForSingleObject(syncOnly, 0), WAIT_OBJECT_0);
  for (HANDLE h : {e, syncOnly, modifyOnly}) CloseHandle(h);
}

TEST_F(NamedObjects, OtherUsersAndSessions) {
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES open{sizeof open, &sd, FALSE};
  HANDLE h1 = CreateEventA(&open, TRUE, FALSE, "Global\\Open");
  HANDLE h2 = CreateEventA(nullptr, TRUE, FALSE, "Global\\Private");
  HANDLE h3 = CreateEventA(&open, TRUE, FALSE, "Local\\Mine");
  ASSERT_TRUE(h1 && h2 && h3);
  // Same user, other session; other user, same session; LocalSystem.
  struct Case {
    std::map<std::string, std::string> env;
    std::string expect;
  } cases[] = {
      {{{"VANDU_SESSION", "1"}}, "yyn"},
      {{{"VANDU_USER", "someoneelse"}}, "ydy"},
      {{{"VANDU_USER", "SYSTEM"}}, "yyy"},
  };
  for (auto& c : cases) {
    // The child sets the event named after what it saw (open to every user).
    HANDLE result = CreateEventA(&open, TRUE, FALSE, ("Global\\Result_" + c.expect).c_str());
    pid_t pid = Spawn("probe", c.env);
    EXPECT_EQ(Reap(pid), 0) << "probe with " << c.env.begin()->second << " did not see " << c.expect;
    EXPECT_EQ(WaitForSingleObject(result, 0), WAIT_OBJECT_0);
    CloseHandle(result);
  }
  for (HANDLE h : {h1, h2, h3}) CloseHandle(h);
}

// An access list built from (allowed, mask, SID) entries, in order.
struct Entry {
  bool allow;
  DWORD mask;
  PSID sid;
};
struct AclAttributes {
  alignas(8) BYTE acl[512];
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa;
  explicit AclAttributes(std::initializer_list<Entry> entries) {
    auto* a = reinterpret_cast<PACL>(acl);
    InitializeAcl(a, sizeof acl, ACL_REVISION);
    for (const Entry& e : entries)
      e.allow ? AddAccessAllowedAce(a, ACL_REVISION, e.mask, e.sid)
              : AddAccessDeniedAce(a, ACL_REVISION, e.mask, e.sid);
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, a, FALSE);
    sa = {sizeof sa, &sd, FALSE};
  }
};

std::string MySid() {
  HANDLE token = nullptr;
  BYTE buf[128];
  DWORD n = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  BOOL ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &n);
  CloseHandle(token);
  if (!ok) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
  return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

std::string OwnerSid(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd))
    return {};
  std::string out(static_cast<const char*>(owner), GetLengthSid(owner));
  LocalFree(sd);
  return out;
}

const std::map<std::string, std::string> kGuest = {{"VANDU_USER", "guest"}, {"VANDU_ADMIN", "0"}};

TEST_F(NamedObjects, AccessListsAreCheckedForTheOpenersIdentity) {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY, nt = SECURITY_NT_AUTHORITY;
  PSID everyone = nullptr, system = nullptr, admins = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                       &admins));
  std::string me = MySid();
  ASSERT_FALSE(me.empty());
  AclAttributes mine({{true, GENERIC_ALL, me.data()}, {true, GENERIC_ALL, system}});
  AclAttributes waitOnly({{true, SYNCHRONIZE, everyone}});
  AclAttributes denyModify({{false, EVENT_MODIFY_STATE, everyone}, {true, GENERIC_ALL, everyone}});
  AclAttributes adminsOnly({{true, GENERIC_ALL, admins}});
  AclAttributes open({});
  SetSecurityDescriptorDacl(&open.sd, TRUE, nullptr, FALSE);
  AclAttributes readSection({{true, GENERIC_READ, everyone}, {true, GENERIC_ALL, me.data()}});
  std::vector<HANDLE> made = {
      CreateEventA(&mine.sa, TRUE, FALSE, "Global\\AclMine"),
      CreateEventA(&waitOnly.sa, TRUE, FALSE, "Global\\AclWait"),
      CreateEventA(&denyModify.sa, TRUE, FALSE, "Global\\AclDeny"),
      CreateEventA(&adminsOnly.sa, TRUE, FALSE, "Global\\AclAdmins"),
      CreateFileMappingA(INVALID_HANDLE_VALUE, &readSection.sa, PAGE_READWRITE, 0, 4096, "Global\\AclSection"),
  };
  for (HANDLE h : made) ASSERT_NE(h, nullptr);
  EXPECT_EQ(OwnerSid(made[0]), me) << "the creator owns what it makes";

  const std::string steps =
      "E Global\\AclMine 100000 E Global\\AclWait 100000 E Global\\AclWait 2 C Global\\AclWait 0 "
      "E Global\\AclDeny 100000 E Global\\AclDeny 2 E Global\\AclAdmins 100000 "
      "F Global\\AclSection 4 F Global\\AclSection f001f V Global\\AclSection 4";
  struct Case {
    const char* who;
    std::map<std::string, std::string> env;
    std::string expect;
  } cases[] = {
      // The creator (an administrator) is granted what its entries and the administrators' give.
      {"creator", {}, "yyddydyyyw"},
      {"guest", kGuest, "dyddyddydw"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.who);
    HANDLE result = CreateEventA(&open.sa, TRUE, FALSE, ("Global\\Result_" + c.expect).c_str());
    auto env = c.env;
    env["VANDU_TEST_OPEN"] = steps;
    EXPECT_EQ(Reap(Spawn("open", env)), 0) << "did not see " << c.expect;
    EXPECT_EQ(WaitForSingleObject(result, 0), WAIT_OBJECT_0);
    CloseHandle(result);
  }

  // A guest cannot make a global name; its object in the session's
  // namespace, open to all, is still the guest's: the creator's attempt to
  // make the name finds it and can tell it is not its own.
  HANDLE ready = CreateEventA(&open.sa, FALSE, FALSE, "Global\\Ready");
  pid_t squatter = Spawn("squat", kGuest);
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  HANDLE taken = CreateEventA(&mine.sa, FALSE, FALSE, "Local\\Squatted");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  const std::string guestSid = OwnerSid(taken);
  EXPECT_FALSE(guestSid.empty());
  EXPECT_NE(guestSid, me);
  HANDLE section =
      CreateFileMappingA(INVALID_HANDLE_VALUE, &mine.sa, PAGE_READWRITE, 0, 4096, "Local\\SquattedSection");
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(OwnerSid(section), guestSid);
  kill(squatter, SIGKILL);
  Reap(squatter);
  for (HANDLE h : made) CloseHandle(h);
  for (HANDLE h : {ready, taken, section}) CloseHandle(h);
  for (PSID sid : {everyone, system, admins}) FreeSid(sid);
}

TEST_F(NamedObjects, WaitReleasedBySetEventInAnotherProcess) {
  HANDLE local = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE named = CreateEventA(nullptr, FALSE, FALSE, "Global\\SetByChild");
  ASSERT_TRUE(local && named);
  EXPECT_EQ(WaitForSingleObject(named, 30), WAIT_TIMEOUT);
  pid_t pid = Spawn("set");
  HANDLE hs[2] = {local, named};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_TIMEOUT) << "auto reset: the wait took the signal";
  // The local object of a mixed wait still releases it.
  std::thread t([&] { SetEvent(local); });
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 10000), WAIT_OBJECT_0);
  t.join();
  CloseHandle(local);
  CloseHandle(named);
}

TEST_F(NamedObjects, WaitAllTakesNamedObjectsAtOnce) {
  HANDLE a = CreateEventA(nullptr, FALSE, TRUE, "Global\\AllA");
  HANDLE s = CreateSemaphoreA(nullptr, 0, 3, "Global\\AllS");
  HANDLE hs[2] = {a, s};
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 20), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);  // one count was left
  EXPECT_FALSE(ReleaseSemaphore(s, 4, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  HANDLE local = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  HANDLE mixed[2] = {a, local};
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  for (HANDLE h : {a, s, local}) CloseHandle(h);
}

void CALLBACK Noop(ULONG_PTR p) { ++*reinterpret_cast<std::atomic<int>*>(p); }

TEST_F(NamedObjects, AlertableNamedWaitEndsForAnApcAndNamedMutexOwnership) {
  HANDLE named = CreateEventA(nullptr, FALSE, FALSE, "Global\\ApcWait");
  struct Arg {
    HANDLE ev;
    DWORD first, second;
  } arg{named, 0, 0};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* a = static_cast<Arg*>(p);
        a->first = WaitForSingleObjectEx(a->ev, INFINITE, TRUE);
        a->second = WaitForSingleObjectEx(a->ev, INFINITE, TRUE);
        return 0;
      },
      &arg, 0, nullptr);
  std::atomic<int> ran{0};
  Sleep(30);
  ASSERT_EQ(QueueUserAPC(Noop, t, reinterpret_cast<ULONG_PTR>(&ran)), 1u);
  // The event only once the APC has ended the first wait: signalled before,
  // it could end that wait first and leave the APC to the second.
  ASSERT_TRUE(vandu::test::WaitUntil([&] { return ran == 1; }));
  SetEvent(named);
  ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(arg.first, WAIT_IO_COMPLETION);
  EXPECT_EQ(arg.second, WAIT_OBJECT_0);
  EXPECT_EQ(ran, 1);
  CloseHandle(t);
  CloseHandle(named);

  // A named mutex: owner, recursion, not-owner release from another thread.
  HANDLE m = CreateMutexA(nullptr, TRUE, "Local\\Owned");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  DWORD other = 0, otherRelease = 0;
  std::thread th([&] {
    other = WaitForSingleObject(m, 20);
    otherRelease = ReleaseMutex(m) ? 0 : GetLastError();
  });
  th.join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_EQ(otherRelease, static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread th2([&] { other = WaitForSingleObject(m, 1000); });  // ends holding it
  th2.join();
  EXPECT_EQ(other, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST_F(NamedObjects, SectionWrittenByOneProcessReadByAnother) {
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "Global\\Ready");
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1 << 16, "Global\\Section");
  ASSERT_TRUE(ready && m);
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[5000], 0);
  pid_t pid = Spawn("write");
  EXPECT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_STREQ(p + 5000, "written by the child");
  HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Global\\Section");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  auto* q = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q + 5000, "written by the child");
  EXPECT_EQ(MapViewOfFile(again, FILE_MAP_READ, 0, 4096, 0), nullptr);  // not on the granularity
  EXPECT_TRUE(UnmapViewOfFile(q));
  EXPECT_FALSE(UnmapViewOfFile(q));
  UnmapViewOfFile(p);
  for (HANDLE h : {ready, m, again}) CloseHandle(h);
}

TEST_F(NamedObjects, KilledProcessLosesItsHandlesAndAbandonsItsMutex) {
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "Global\\Ready");
  pid_t pid = Spawn("hold");
  ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
  HANDLE m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "Global\\HeldMutex");
  ASSERT_NE(m, nullptr);
  HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, "Global\\HeldEvent");
  ASSERT_NE(e, nullptr);
  CloseHandle(e);
  EXPECT_EQ(WaitForSingleObject(m, 30), WAIT_TIMEOUT);
  kill(pid, SIGKILL);
  EXPECT_EQ(Reap(pid), 100 + SIGKILL);
  EXPECT_EQ(WaitForSingleObject(m, 10000), WAIT_ABANDONED_0);
  // The host dropped the child's handles before it woke this wait.
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "Global\\HeldEvent"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
  CloseHandle(ready);
}

}  // namespace

namespace {

// Signals sent to a mixed wait are never lost or taken twice, whichever side
// of the wait (local or named) fires first, with the host's cancel racing.
TEST_F(NamedObjects, MixedWaitsLoseNoSignal) {
  HANDLE local = CreateSemaphoreA(nullptr, 0, 1 << 20, nullptr);
  HANDLE named = CreateSemaphoreA(nullptr, 0, 1 << 20, "Local\\Stress");
  ASSERT_TRUE(local && named);
  constexpr int kEach = 1500;
  std::thread a([&] {
    for (int i = 0; i < kEach; ++i) ReleaseSemaphore(local, 1, nullptr);
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; ++i) ReleaseSemaphore(named, 1, nullptr);
  });
  HANDLE hs[2] = {local, named};
  int got[2] = {0, 0};
  for (int i = 0; i < 2 * kEach; ++i) {
    DWORD r = WaitForMultipleObjects(2, hs, FALSE, 10000);
    ASSERT_LT(r, 2u) << "wait " << i << " returned " << r;
    ++got[r];
  }
  a.join();
  b.join();
  EXPECT_EQ(got[0], kEach);
  EXPECT_EQ(got[1], kEach);
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_TIMEOUT);
  CloseHandle(local);
  CloseHandle(named);
}

}  // namespace

#include "win32/hostcall.h"

namespace {

TEST_F(NamedObjects, HostModulesGetTheirCalls) {
  using vandu::hostcall::Call;
  using vandu::hostcall::Reply;
  Reply r;
  ASSERT_TRUE(Call(0x7F00, "ping", &r));
  EXPECT_EQ(r.status, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(r.body, "ping");
  ASSERT_TRUE(Call(0x7F01, {}, &r));
  EXPECT_EQ(r.body.rfind("late ", 0), 0u);
  ASSERT_TRUE(Call(0x7F03, {}, &r));
  EXPECT_EQ(r.status, static_cast<DWORD>(ERROR_INTERNAL_ERROR));
  ASSERT_TRUE(Call(0x7E00, {}, &r));
  EXPECT_EQ(r.status, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  ASSERT_TRUE(Call(0x7F02, {}, &r));
  uint32_t before = vandu::wire::Reader(r.body).U32();
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "Global\\SetByChild");
  EXPECT_EQ(Reap(Spawn("set")), 0);  // one more client came and went
  CloseHandle(ready);
  // Another round trip of this client orders after the host saw the child go.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(Call(0x7F02, {}, &r));
    if (vandu::wire::Reader(r.body).U32() > before) break;
    Sleep(10);
  }
  EXPECT_GT(vandu::wire::Reader(r.body).U32(), before);
}

}  // namespace

namespace {

// Whether a child of fork used the heap before its first line: in the
// handlers the libraries leave to fork, which run in every child, most of
// which exec at once. In a child of a threaded process the heap may be
// locked by a thread the child does not have (the sanitizers' allocator
// takes no care of fork), so that child never gets to exec. This
// program's handler is registered first, so it runs first.
std::atomic<bool> g_inChild{false};
#if defined(__SANITIZE_ADDRESS__)
}  // namespace
// The sanitizer runtime's (its header is not installed with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace {
std::atomic<int> g_heapCalls{0};
void CountMalloc(const volatile void*, size_t) {
  if (g_inChild.load(std::memory_order_relaxed)) g_heapCalls.fetch_add(1, std::memory_order_relaxed);
}
void CountFree(const volatile void*) {
  if (g_inChild.load(std::memory_order_relaxed)) g_heapCalls.fetch_add(1, std::memory_order_relaxed);
}
const bool g_heapWatched = [] {
  __sanitizer_install_malloc_and_free_hooks(CountMalloc, CountFree);
  return pthread_atfork(nullptr, nullptr, [] { g_inChild = true; }) == 0;
}();
bool HeapUsedSinceFork() { return g_heapCalls.load() != 0; }
#else
size_t InUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}
size_t g_inUseAtFork = 0;
const bool g_heapWatched = [] {
  return pthread_atfork(nullptr, nullptr, [] {
           g_inUseAtFork = InUse();
           g_inChild = true;
         }) == 0;
}();
bool HeapUsedSinceFork() { return InUse() != g_inUseAtFork; }
#endif

TEST_F(NamedObjects, ForkedChildUsesNoHeapBeforeItsFirstCall) {
  ASSERT_TRUE(g_heapWatched);
  // What a child inherits: a connection and its handles, folder listings.
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "Global\\ForkedHeap");
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(CreateDirectoryA("C:\\ForkedHeap", nullptr));
  ASSERT_NE(GetFileAttributesA("C:\\FORKEDHEAP"), INVALID_FILE_ATTRIBUTES);  // another case: C:\ listed
  pid_t pid = fork();
  if (pid == 0) {
    if (HeapUsedSinceFork()) _exit(2);
    HANDLE mine = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\ForkedHeap");
    _exit(mine && SetEvent(mine) && GetFileAttributesA("C:\\forkedheap") != INVALID_FILE_ATTRIBUTES ? 0 : 1);
  }
  EXPECT_EQ(Reap(pid), 0) << "2: the heap was used between fork and the child's first line";
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0) << "the child's own connection";
  CloseHandle(e);
  RemoveDirectoryA("C:\\ForkedHeap");
}

TEST_F(NamedObjects, ForkedChildHasItsOwnConnection) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "Global\\Forked");
  ASSERT_NE(e, nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The parent's handle means nothing here; a fresh open works.
    bool stale = !SetEvent(e) && GetLastError() == ERROR_INVALID_HANDLE;
    HANDLE mine = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\Forked");
    _exit(stale && mine && SetEvent(mine) ? 0 : 1);
  }
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  CloseHandle(e);
}

}  // namespace
