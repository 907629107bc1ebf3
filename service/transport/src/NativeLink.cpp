// The direct stream between the two ends of a channel connection.
#include <win32/bcrypt.h>
#include <win32/identity.h>
#include <win32/memory.h>
#include <win32/winsock2.h>

#include <chrono>
#include <cstring>

#include "CCom.h"

namespace {

// What the client asks over the channel, and what the server answers.
constexpr char kRequest[16] = {'V', 'Q', 'Z', '-', 'L', 'I', 'N', 'K', '-', 'A', 'S', 'K', 0, 1, 0x7F, 0x55};
constexpr char kOfferMagic[16] = {'V', 'Q', 'Z', '-', 'L', 'I', 'N', 'K', '-', 'O', 'F', 'F', 0, 1, 0x7F, 0x55};
constexpr int kTimeoutMs = 5000;  // for the token once a caller is connected
constexpr int kWatchMs = 100;     // between looks at whether the client is still there

#pragma pack(push, 1)
struct Offer {
  char magic[16];
  uint16_t port;  // network order; 0: no link
  uint8_t token[16];
};
#pragma pack(pop)

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d |= a[i] ^ b[i];
  return d == 0;
}

int MsLeft(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  return left > 0 ? int(left) : 0;
}

bool WaitReadable(SOCKET s, std::chrono::steady_clock::time_point until) {
  WSAPOLLFD p{s, POLLIN, 0};
  return WSAPoll(&p, 1, MsLeft(until)) == 1 && (p.revents & POLLIN);
}

bool ReadExactly(SOCKET s, void* buffer, int n, std::chrono::steady_clock::time_point until) {
  auto* b = static_cast<char*>(buffer);
  while (n > 0) {
    if (!WaitReadable(s, until)) return false;
    int r = recv(s, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= r;
  }
  return true;
}

// The process at the other end of a loopback stream is `pid`: it holds that
// end (a child of it between fork and exec may hold it too).
bool PeerIs(SOCKET s, uint32_t pid) { return vandu::ident::TcpPeerHeldBy(static_cast<int>(s), pid); }

}  // namespace

bool CNativeCom::UseStream(UINT_PTR s) {
  const char on = 1;  // small messages go at once
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  m_socket = s;
  m_link = kLinkUp;
  return true;
}

bool CNativeCom::RequestLink() {
  if (!ChannelSend(m_handle, kRequest, sizeof kRequest)) return false;
  m_link = kLinkRequested;
  return true;
}

bool CNativeCom::CompleteLink() {
  std::lock_guard lock(m_sendMutex);
  if (m_link != kLinkRequested) return true;
  // Whatever the server sent before its offer is kept for the receives.
  Offer offer{};
  char buffer[4096];
  for (;;) {
    DWORD got = 0, second = 0;
    if (!ChannelReceive(m_handle, buffer, sizeof buffer, &got, &second)) {
      m_link = kLinkNone;
      return false;
    }
    if (got == sizeof offer && std::memcmp(buffer, kOfferMagic, sizeof kOfferMagic) == 0) {
      std::memcpy(&offer, buffer, sizeof offer);
      SecureWipe(buffer, got);
      break;
    }
    m_pending.append(buffer, got);
    SecureWipe(buffer, got);
  }
  if (offer.port == 0) {  // the server keeps to the channel
    m_link = kLinkNone;
    return true;
  }
  // The port came from the server over the channel and stays its own until
  // it accepted us: the stream's other end is the server.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = offer.port;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            send(s, reinterpret_cast<const char*>(offer.token), sizeof offer.token, 0) == sizeof offer.token;
  SecureWipe(&offer, sizeof offer);
  if (!ok) {
    if (s != INVALID_SOCKET) closesocket(s);
    m_link = kLinkNone;
    return false;
  }
  return UseStream(s);
}

bool CNativeCom::OfferLink() {
  CHANNEL_PEER_RECORD client;
  Offer offer{};
  std::memcpy(offer.magic, kOfferMagic, sizeof offer.magic);
  SOCKET listener = INVALID_SOCKET;
  if (QueryPeer(&client) &&
      BCryptGenRandom(nullptr, offer.token, sizeof offer.token, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) {
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (listener != INVALID_SOCKET && bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        listen(listener, 4) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      offer.port = a.sin_port;
  }
  const bool offered = offer.port != 0;
  uint8_t want[16];
  std::memcpy(want, offer.token, sizeof want);
  if (!offered) std::memset(offer.token, 0, sizeof offer.token);
  const bool sent = ChannelSend(m_handle, &offer, sizeof offer);
  SecureWipe(&offer, sizeof offer);
  // The client connects on its next send or receive, whenever that is; a
  // receive left pending on the channel ends the wait when it goes away.
  SOCKET s = INVALID_SOCKET;
  HANDLE gone = sent && offered ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  OVERLAPPED ov{};
  ov.hEvent = gone;
  char sink[64];
  DWORD got = 0;
  bool watching = gone && (DeviceIoControl(m_handle, CHANNEL_RECEIVE, nullptr, 0, sink, sizeof sink, &got, &ov) ||
                           GetLastError() == ERROR_IO_PENDING);
  // Callers that are not the peer, or lack the token, are turned away.
  while (watching && s == INVALID_SOCKET) {
    WSAPOLLFD p{listener, POLLIN, 0};
    if (WaitForSingleObject(gone, 0) == WAIT_OBJECT_0) break;
    if (WSAPoll(&p, 1, kWatchMs) != 1) continue;
    SOCKET c = accept(listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) continue;
    uint8_t token[16];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    if (PeerIs(c, client.pid) && ReadExactly(c, token, sizeof token, until) && SameBytes(token, want, 16)) s = c;
    SecureWipe(token, sizeof token);
    if (s != c) closesocket(c);
  }
  if (watching && WaitForSingleObject(gone, 0) != WAIT_OBJECT_0) {
    CancelIo(m_handle);
    GetOverlappedResult(m_handle, &ov, &got, TRUE);
  }
  SecureWipe(sink, sizeof sink);
  if (gone) CloseHandle(gone);
  SecureWipe(want, sizeof want);
  if (listener != INVALID_SOCKET) closesocket(listener);
  if (!sent || (offered && s == INVALID_SOCKET)) return false;
  if (!offered) {
    m_link = kLinkNone;
    return true;
  }
  return UseStream(s);
}

bool CNativeCom::AwaitFirst() {
  char first[sizeof kRequest + 1];
  DWORD got = 0, second = 0;
  if (!ChannelReceive(m_handle, first, sizeof first, &got, &second)) return false;
  const bool request = got == sizeof kRequest && std::memcmp(first, kRequest, sizeof kRequest) == 0;
  if (!request) {
    m_pending.assign(first, got);
    m_link = kLinkNone;
  }
  SecureWipe(first, sizeof first);
  if (!request) return true;
  std::lock_guard lock(m_sendMutex);
  if (OfferLink()) return true;
  m_link = kLinkNone;
  return false;
}

void CNativeCom::DropLink() {
  if (m_link.exchange(kLinkNone) != kLinkUp) return;
  // A receive waiting on another thread returns; the descriptor itself is
  // released with the object, so that it is never reused under that thread.
  const UINT_PTR s = m_socket.exchange(0);
  shutdown(s, SD_BOTH);
  if (m_retired) closesocket(m_retired);
  m_retired = s;
}
