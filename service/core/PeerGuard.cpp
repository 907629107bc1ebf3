// LOGON_GUARD: which peers may log on and use the key and boxes, the logon's owner, failed-logon pauses.
#include "PeerGuard.h"

#include <algorithm>
#include <thread>

#include "ServiceProtocol.h"

// PeerMay lets these codes through for every peer, even one that could not be identified, so a
// code added here is no longer checked by the guard.
bool IsOpenRequest(uint32_t code) {
  switch (code) {
    case REQUEST_GET_KEY_VERSION:
    case REQUEST_HAS_ACTIVE_KEY:
    case REQUEST_GET_REAL_LOGICAL_DRIVES:
    case REQUEST_QUERY_IF_INITIALIZE:
    case REQUEST_HAS_FLASH_DISK:
    case REQUEST_IS_LOGONKEY:
    case REQUEST_IS_NETPLUGIN_INSTALLED: return true;
    default: return false;
  }
}

bool IsLogonRequest(uint32_t code) { return code == REQUEST_LOGON || code == REQUEST_TEST_PASSWORD; }

// System and administrator peers pass without a logon. Anyone else must match the owner in both
// user and session.
BOOL LOGON_GUARD::MayUse(const PEER_IDENTITY& peer, BOOL loggedOn) const {
  if (!peer.known) return FALSE;
  if (peer.system || peer.admin) return TRUE;
  std::lock_guard g(m_lock);
  return loggedOn && m_has_owner && peer.user == m_owner_user && peer.session == m_owner_session;
}

// With nobody logged on, any identified peer may try. MayUse takes m_lock itself, so it is not
// held here.
BOOL LOGON_GUARD::MayLogon(const PEER_IDENTITY& peer, BOOL loggedOn) const {
  if (!peer.known) return FALSE;
  return !loggedOn || MayUse(peer, loggedOn);
}

void LOGON_GUARD::SetOwner(const PEER_IDENTITY& peer) {
  std::lock_guard g(m_lock);
  m_has_owner = TRUE;
  m_owner_user = peer.user;
  m_owner_session = peer.session;
}

void LOGON_GUARD::ClearOwner() {
  std::lock_guard g(m_lock);
  m_has_owner = FALSE;
  m_owner_user.clear();
  m_owner_session.clear();
}

void LOGON_GUARD::WaitPause(const std::string& keyId) {
  std::chrono::steady_clock::time_point next;
  {
    std::lock_guard g(m_lock);
    next = m_failures[keyId].next;
  }
  // The sleep happens outside the lock, so other peers are not held up. A key without failures has
  // a time long past and does not wait.
  std::this_thread::sleep_until(next);
}

void LOGON_GUARD::Count(const std::string& keyId, BOOL ok) {
  std::lock_guard g(m_lock);
  if (ok) {
    m_failures.erase(keyId);
    return;
  }
  Failures& f = m_failures[keyId];
  ++f.count;
  if (f.count < kFreeFailures) return;
  // The failure that reaches kFreeFailures brings kFirstPause, the next twice that, then four
  // times. The cap of 16 keeps the shift in range.
  const int doublings = std::min(f.count - kFreeFailures, 16);
  auto pause = std::min<std::chrono::milliseconds>(kFirstPause * (1 << doublings), kMaxPause);
  f.next = std::chrono::steady_clock::now() + pause;
}
