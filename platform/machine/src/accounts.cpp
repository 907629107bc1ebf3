// The machine's accounts (name, salted password hash, administrator flag) in
// "<root>/accounts", logons checked against them, and the process table.
#include <crypt.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <cstdio>

#include "host_internal.h"
#include "machine/tool.h"
#include "win32/accounts.h"
#include "win32/hostcall.h"
#include "win32/identity.h"
#include <win32/memory.h>

namespace vandu::host {

namespace {

// Answers the host's account, logon and process list requests, and adds two subcommands to the
// machine tool. A change to an account reads the whole file, edits the list in memory and writes a
// new file, all under g_accountsMutex, so two changes cannot undo each other. A logon moves to a
// thread of its own, which waits for its turn, checks the password under the same mutex, records
// the outcome for later turns and replies with a token. The failure counts are kept in memory
// under g_backoffMutex, so they start afresh with the process.
struct Account {
  std::string name;
  bool admin = false;
  std::string hash;  // crypt(3) form
};

std::mutex g_accountsMutex;

std::string AccountsPath() { return Root() + "/accounts"; }

// One line per account: name, admin flag (0/1), hash, separated by TABs.
std::vector<Account> ReadAccounts(const std::string& path = AccountsPath()) {
  std::vector<Account> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    Account a;
    std::string admin;
    // A line counts when it has all three fields and a name. For "bob", TAB, "1", TAB and nothing
    // more, the last getline finds no characters and fails, so an account without a hash is never
    // returned. A file that cannot be opened gives an empty list.
    if (std::getline(in, a.name, '\t') && std::getline(in, admin, '\t') && std::getline(in, a.hash) &&
        !a.name.empty()) {
      a.admin = admin == "1";
      out.push_back(std::move(a));
    }
  }
  return out;
}

// Written beside, flushed, then renamed over the old file.
bool WriteAccounts(const std::vector<Account>& accounts) {
  const std::string path = AccountsPath(), tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  for (const Account& a : accounts) text += a.name + "\t" + (a.admin ? "1" : "0") + "\t" + a.hash + "\n";
  // A short write counts as a failure. The flush has to come before the rename, or a power loss
  // could leave the real name on a file whose bytes never reached the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close stands left of the && so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename is a change to the folder, so the folder is flushed as well. Failing here is not
  // reported, since readers already see the new list.
  if (int dir = ::open(Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Returns an empty string on failure, which Handle reports without touching the file. "$6$"
// selects SHA-512 crypt and the count 0 its default rounds; the random salt gives two accounts
// with the same password different hashes.
std::string HashPassword(const std::string& password) {
  char rnd[16];
  if (::getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return {};
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$6$", 0, rnd, sizeof rnd, salt, sizeof salt)) return {};
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), salt, &data);
  // crypt_r may report failure with a string that starts with '*' instead of a null pointer, so
  // only a result starting with '$' is taken as a hash.
  std::string out = h && h[0] == '$' ? h : "";
  std::memset(&data, 0, sizeof data);
  return out;
}

// The stored hash is passed as the salt: it begins with the method and salt it was made with, so
// the same password yields the same string again.
bool PasswordMatches(const std::string& password, const std::string& hash) {
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), hash.c_str(), &data);
  bool same = h && h[0] == '$' && std::strlen(h) == hash.size();
  if (same) {
    unsigned char diff = 0;
    // Looks at every byte instead of stopping at the first difference, so the time taken does not
    // tell how much of the hash matched.
    for (size_t i = 0; i < hash.size(); ++i) diff |= static_cast<unsigned char>(h[i] ^ hash[i]);
    same = diff == 0;
  }
  std::memset(&data, 0, sizeof data);
  return same;
}

// Wrong passwords slow an account's logons down, for every process of the
// machine alike: after three failures each attempt waits its turn, half a
// second at first, doubling up to thirty seconds; a right one clears it.
using Clock = std::chrono::steady_clock;
struct Backoff {
  int failures = 0;
  Clock::time_point next{};  // when the next attempt's turn comes
};
std::mutex g_backoffMutex;
std::map<std::string, Backoff> g_backoff;  // by folded account name
constexpr size_t kMaxBackoffs = 4096;

std::string Folded(std::string n) {
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n;
}

// Reserves the next attempt's turn on the account; when it starts.
Clock::time_point TakeTurn(const std::string& account) {
  std::lock_guard g(g_backoffMutex);
  // Entries below three failures delay nobody and can go when the map is full; accounts already
  // slowed down keep their counts.
  if (g_backoff.size() >= kMaxBackoffs) std::erase_if(g_backoff, [](const auto& e) { return e.second.failures < 3; });
  Backoff& b = g_backoff[account];
  if (b.failures < 3) return Clock::now();
  // Three failures give 500 ms, four 1 s, five 2 s, eight 16 s. From nine on the shift stays at 6,
  // which makes 32 s, cut to 30 s.
  const auto delay = std::min<Clock::duration>(std::chrono::milliseconds(500L << std::min(b.failures - 3, 6)),
                                               std::chrono::seconds(30));
  // Attempts made at the same time queue up behind each other: with three failures, two that
  // arrive together get turns 0.5 s and 1 s from now, not the same one.
  const auto turn = std::max(Clock::now(), b.next) + delay;
  b.next = turn;
  return turn;
}

// Takes the same folded name as TakeTurn. A success drops the whole entry, including turns
// reserved so far. The count stops at 1000, long after the delay has stopped growing.
void Outcome(const std::string& account, bool ok) {
  std::lock_guard g(g_backoffMutex);
  if (ok)
    g_backoff.erase(account);
  else if (g_backoff[account].failures < 1000)
    ++g_backoff[account].failures;
}

// Waits until `turn`; false when the host stops first.
bool WaitTurn(Clock::time_point turn) {
  while (Clock::now() < turn) {
    if (Stopping()) return false;
    // Sleeps at most 50 ms at a time, so a stop is noticed soon even during a thirty-second wait.
    std::this_thread::sleep_for(std::min<Clock::duration>(turn - Clock::now(), std::chrono::milliseconds(50)));
  }
  return true;
}

// Refusing control characters keeps TAB and newline, the separators of the accounts file, out of
// the names written to it.
bool ValidName(const std::string& n) {
  if (n.empty() || n.size() > 104 || n == "SYSTEM" || n == ident::kLeastUser) return false;
  for (char c : n)
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\t\"/\\[]:;|=,+*?<>@", c)) return false;
  return true;
}

void Handle(const CallPtr& call) {
  wire::Reader r(call->body());
  switch (call->op()) {
    case hostcall::kAccountSet:
    case hostcall::kAccountRemove: {
      std::string name = r.Str();
      std::string password = call->op() == hostcall::kAccountSet ? r.Str() : std::string();
      const bool admin = call->op() == hostcall::kAccountSet && r.U8() != 0;
      // Checked before the request's form, so a caller who is no administrator gets the same
      // answer whatever it sent.
      if (!call->client().admin) {
        SecureWipe(password);
        return call->Reply(ERROR_ACCESS_DENIED);
      }
      if (!r.ok() || !ValidName(name)) {
        SecureWipe(password);
        return call->Reply(ERROR_INVALID_PARAMETER);
      }
      std::lock_guard g(g_accountsMutex);
      std::vector<Account> accounts = ReadAccounts();
      // Names are compared without regard to case: setting "BOB" when "bob" exists changes that
      // account and keeps its spelling.
      auto it = accounts.begin();
      while (it != accounts.end() && ::strcasecmp(it->name.c_str(), name.c_str()) != 0) ++it;
      if (call->op() == hostcall::kAccountRemove) {
        if (it == accounts.end()) return call->Reply(ERROR_NONE_MAPPED);
        accounts.erase(it);
      } else {
        std::string hash = HashPassword(password);
        SecureWipe(password);
        if (hash.empty()) return call->Reply(ERROR_GEN_FAILURE);
        if (it == accounts.end()) it = accounts.insert(accounts.end(), Account{name, admin, {}});
        // The flag is replaced on every set, so a new password sent without it takes administrator
        // rights away.
        it->admin = admin;
        it->hash = hash;
      }
      return call->Reply(WriteAccounts(accounts) ? ERROR_SUCCESS : ERROR_WRITE_FAULT);
    }
    case hostcall::kLogon: {
      std::string name = r.Str();
      std::string password = r.Str();
      if (!r.ok()) {
        SecureWipe(password);
        return call->Reply(ERROR_INVALID_PARAMETER);
      }
      // Checked on a thread of its own: an attempt that waits its turn holds
      // up none of the caller's other requests.
      std::thread([call, name, password, path = AccountsPath()]() mutable {
        // Folded so that "Bob" and "bob" share one failure count, as they name the same account.
        const std::string account = Folded(name);
        if (!WaitTurn(TakeTurn(account))) {
          SecureWipe(password);
          return call->Reply(ERROR_NOT_READY);
        }
        Account found;
        bool ok = false;
        {
          std::lock_guard g(g_accountsMutex);
          // Uses the path built when the request came in: Root() needs a running host, and nothing
          // waits for this detached thread to end.
          for (const Account& a : ReadAccounts(path))
            if (::strcasecmp(a.name.c_str(), name.c_str()) == 0) {
              found = a;
              ok = PasswordMatches(password, a.hash);
            }
        }
        SecureWipe(password);
        // An unknown name ends here with ok still false, so it is slowed down and answered like a
        // wrong password.
        Outcome(account, ok);
        if (!ok) {
          ::usleep(100 * 1000);  // each wrong guess costs time
          return call->Reply(ERROR_LOGON_FAILURE);
        }
        ident::Principal who;
        who.user = found.name;
        who.admin = found.admin;
        // The logon stays in the caller's session; the name and the flag come from the accounts
        // file, not from the request.
        who.session = call->client().session;
        std::string token = ident::IssueLogonToken(static_cast<uint32_t>(call->client().pid), call->client().uid, who);
        if (token.empty()) return call->Reply(ERROR_GEN_FAILURE);
        call->Reply(ERROR_SUCCESS, wire::Writer().Str(token).Str(found.name).U8(found.admin ? 1 : 0).str());
      }).detach();
      // The thread has its own copy and wipes that itself. Returning without a reply is fine here,
      // because the thread's reference to the call keeps ~Call from answering for it.
      SecureWipe(password);
      return;
    }
    case hostcall::kProcesses: {
      std::vector<Client> clients = ConnectedClients();
      wire::Writer w;
      // The count goes first and comes from the same copy as the records, so the two agree even
      // while clients come and go.
      w.U32(static_cast<uint32_t>(clients.size()));
      for (const Client& c : clients)
        w.U32(static_cast<uint32_t>(c.pid)).Str(c.user).Str(c.session).U8(c.admin ? 1 : 0).U8(c.system ? 1 : 0);
      return call->Reply(ERROR_SUCCESS, w.str());
    }
    default: return call->Reply(ERROR_INVALID_FUNCTION);
  }
}

}  // namespace

// Both ends belong to the range; a number in it that has no case in Handle gets
// ERROR_INVALID_FUNCTION.
void RegisterAccounts() { RegisterHandler(0x0701, 0x0704, Handle); }

namespace {

int AccountCommand(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: vmachine account NAME PASSWORD [--admin]\n");
    return 2;
  }
  // The flag is recognized only as the third word; with anything else there, the account is set
  // without administrator rights.
  const bool admin = args.size() > 2 && args[2] == "--admin";
  if (!SetMachineAccount(args[0], args[1], admin)) {
    std::fprintf(stderr, "vmachine: the account was not set (error %u)\n", static_cast<unsigned>(GetLastError()));
    return 1;
  }
  return 0;
}

int ProcessesCommand(const std::vector<std::string>&) {
  std::vector<MachineProcess> list;
  if (!ListMachineProcesses(&list)) return 1;
  for (const MachineProcess& p : list)
    std::printf("%u\t%s\tsession %s%s\n", p.pid, p.user.c_str(), p.session.c_str(),
                p.system  ? "\tSYSTEM"
                : p.admin ? "\tadministrator"
                          : "");
  return 0;
}

}  // namespace

VANDU_TOOL_COMMAND(account, "account NAME PASSWORD [--admin]  add an account or set its password", AccountCommand);
VANDU_TOOL_COMMAND(ps, "ps                the processes the host serves, with their identities", ProcessesCommand);

}  // namespace vandu::host
