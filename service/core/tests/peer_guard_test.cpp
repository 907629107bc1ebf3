// Who may use the logged-on key, and the pause that follows failed logons.
#include "PeerGuard.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ServiceProtocol.h"

namespace {

// Exercises LOGON_GUARD in this process, with no machine or service started. Peers are built by
// hand and passed straight to the guard, first to check who is let through for a given owner and
// logon state, then to time how long repeated attempts on a key are held up.
PEER_IDENTITY Peer(const char* user, const char* session, bool admin = false, bool system = false) {
  PEER_IDENTITY p;
  p.known = TRUE;
  p.user = user;
  p.session = session;
  p.admin = admin;
  p.system = system;
  return p;
}

TEST(PeerGuard, TheLogonsUserAndSessionAdministratorsAndSystem) {
  LOGON_GUARD g;
  g.SetOwner(Peer("alice", "1"));
  // The guard is told the logon state on each call through loggedOn; use and logon are the answers
  // expected of MayUse and MayLogon. They differ only while nobody is logged on, when bob may log
  // on but not use the key.
  struct Case {
    const char* name;
    PEER_IDENTITY peer;
    BOOL loggedOn, use, logon;
  } cases[] = {
      {"the logon's user", Peer("alice", "1"), TRUE, TRUE, TRUE},
      {"the same user in another session", Peer("alice", "2"), TRUE, FALSE, FALSE},
      {"another user", Peer("bob", "1"), TRUE, FALSE, FALSE},
      {"an administrator", Peer("root", "0", true), TRUE, TRUE, TRUE},
      {"SYSTEM", Peer("SYSTEM", "0", true, true), TRUE, TRUE, TRUE},
      {"an unknown peer", PEER_IDENTITY{}, TRUE, FALSE, FALSE},
      {"another user before any logon", Peer("bob", "1"), FALSE, FALSE, TRUE},
      {"the former owner once logged off", Peer("alice", "1"), FALSE, FALSE, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(g.MayUse(c.peer, c.loggedOn), c.use);
    EXPECT_EQ(g.MayLogon(c.peer, c.loggedOn), c.logon);
  }
  // With the owner cleared, alice is refused even though loggedOn is still TRUE.
  g.ClearOwner();
  EXPECT_FALSE(g.MayUse(Peer("alice", "1"), TRUE));

  for (uint32_t code : {REQUEST_HAS_ACTIVE_KEY, REQUEST_GET_KEY_VERSION, REQUEST_IS_LOGONKEY})
    EXPECT_TRUE(IsOpenRequest(code)) << code;
  for (uint32_t code : {REQUEST_GET_BACKUP_INFO, REQUEST_CHANGE_PASSWORD, REQUEST_ENCRYPT_DATA, REQUEST_DECRYPT_DATA,
                        REQUEST_QUERY_DISK_LIST, REQUEST_CREATE_DISK, REQUEST_GET_PASSWORD, REQUEST_LOGON})
    EXPECT_FALSE(IsOpenRequest(code)) << code;
}

TEST(PeerGuard, FailuresBeyondThreePausePerKeyAndASuccessForgetsThem) {
  using clock = std::chrono::steady_clock;
  LOGON_GUARD g;
  // The callback returns at once, so the time measured is essentially the pause Attempt itself
  // adds.
  auto timed = [&](const char* key, BOOL result) {
    const auto t0 = clock::now();
    g.Attempt(key, [&] { return result; });
    return clock::now() - t0;
  };
  // One guard carries its count through all the calls below, so their order matters.
  for (int i = 0; i < LOGON_GUARD::kFreeFailures; ++i) EXPECT_LT(timed("k1", FALSE), LOGON_GUARD::kFirstPause);
  EXPECT_GE(timed("k1", FALSE), LOGON_GUARD::kFirstPause);     // after the third failure
  EXPECT_GE(timed("k1", TRUE), 2 * LOGON_GUARD::kFirstPause);  // the pause doubles, even for the right one
  EXPECT_LT(timed("k1", FALSE), LOGON_GUARD::kFirstPause);     // counting starts over
  EXPECT_LT(timed("k2", FALSE), LOGON_GUARD::kFirstPause);     // another key has its own count
}

}  // namespace
