// Who may use the logged-on key and the boxes: the peer identity of each
// connection, the owner of the current logon and the back-off of failed
// logons.
#pragma once
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct PEER_IDENTITY {
  BOOL known = FALSE;  // FALSE: the transport could not tell (no rights)
  uint32_t pid = 0;
  BOOL admin = FALSE;
  BOOL system = FALSE;
  std::string user, session;
};

// Requests any connection may make: they reveal nothing and change nothing.
bool IsOpenRequest(uint32_t code);
// Requests that try a password (logon, password test): backed off per key.
bool IsLogonRequest(uint32_t code);

class LOGON_GUARD {
 public:
  // Failures a key takes before answers slow down; the pause then doubles
  // with every failure, from kFirstPause up to kMaxPause.
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::milliseconds kFirstPause{500};
  static constexpr std::chrono::milliseconds kMaxPause{30000};

  // SYSTEM, an administrator, or the user and session that logged the key
  // on (while it is logged on).
  BOOL MayUse(const PEER_IDENTITY& peer, BOOL loggedOn) const;
  // A logon: anyone while no key is logged on, else as MayUse.
  BOOL MayLogon(const PEER_IDENTITY& peer, BOOL loggedOn) const;
  void SetOwner(const PEER_IDENTITY& peer);
  void ClearOwner();

  // Runs one password attempt against the key `keyId`: waits out the key's
  // pause first (attempts on one key are taken one at a time), then counts
  // the result.
  template <class F>
  BOOL Attempt(const std::string& keyId, F&& tryPassword) {
    std::lock_guard attempts(m_attempt_lock);
    WaitPause(keyId);
    const BOOL ok = tryPassword();
    Count(keyId, ok);
    return ok;
  }

 private:
  void WaitPause(const std::string& keyId);
  void Count(const std::string& keyId, BOOL ok);

  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point next{};
  };
  mutable std::mutex m_lock;
  std::mutex m_attempt_lock;
  BOOL m_has_owner = FALSE;
  std::string m_owner_user, m_owner_session;
  std::map<std::string, Failures> m_failures;
};
