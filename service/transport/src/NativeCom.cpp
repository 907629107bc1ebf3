// CNativeCom: the CCom transport over the message channel (bind, accept, connect, send, receive).
#include <win32/winsock2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CCom.h"
#include "ChannelApi.h"

// Bind and Connect both build the name here, so the two ends meet only if their ports agree in the
// low 16 bits: 8080 gives VQZ_1f90, and so does 73616.
void MakePortName(DWORD port, char* out, size_t size) {
  std::snprintf(out, size, "%s_%x", "VQZ", static_cast<unsigned>(port & 0xFFFF));
}

CNativeCom::~CNativeCom() {
  // Has to come first: Close only shuts the stream down and parks its socket in m_retired, which
  // is released below.
  Close();
  if (m_retired) closesocket(m_retired);
}

BOOL CNativeCom::Send(const void* buffer, DWORD length, HANDLE) {
  // Runs before the lock is taken because CompleteLink locks the same non-recursive mutex.
  if (m_link == kLinkRequested && !CompleteLink()) return FALSE;
  std::lock_guard lock(m_sendMutex);  // also waits for a link being set up
  if (m_link != kLinkUp) return ChannelSend(m_handle, buffer, length);
  // A Close on another thread zeroes m_socket but leaves the descriptor open, so this copy remains
  // valid for the loop.
  const SOCKET s = m_socket;
  auto* p = static_cast<const char*>(buffer);
  while (length) {
    // send takes an int, so larger lengths go out in pieces of at most 1 GiB.
    int n = send(s, p, static_cast<int>(std::min<DWORD>(length, 1u << 30)), 0);
    if (n <= 0) {
      SetLastError(ERROR_HANDLES_CLOSED);
      return FALSE;
    }
    p += n;
    length -= static_cast<DWORD>(n);
  }
  return TRUE;
}

BOOL CNativeCom::Receive(void* buffer, DWORD length, HANDLE) {
  auto* p = static_cast<unsigned char*>(buffer);
  DWORD remaining = length;
  if (m_link == kLinkRequested && !CompleteLink()) return FALSE;
  if (m_link == kLinkUnknown && !AwaitFirst()) return FALSE;
  // Bytes set aside by CompleteLink or AwaitFirst are older than anything still to be read, so
  // they go first. With 10 pending and 16 wanted, 10 come from here and 6 from the link.
  if (!m_pending.empty() && remaining) {
    const DWORD n = static_cast<DWORD>(std::min<size_t>(remaining, m_pending.size()));
    std::memcpy(p, m_pending.data(), n);
    SecureWipe(m_pending.data(), n);
    m_pending.erase(0, n);
    p += n;
    remaining -= n;
  }
  if (m_link == kLinkUp) {
    const SOCKET s = m_socket;
    while (remaining) {
      int n = recv(s, reinterpret_cast<char*>(p), static_cast<int>(std::min<DWORD>(remaining, 1u << 30)), 0);
      if (n <= 0) {
        SetLastError(ERROR_HANDLES_CLOSED);
        return FALSE;
      }
      p += n;
      remaining -= static_cast<DWORD>(n);
    }
    return TRUE;
  }
  return ReceiveChannel(p, remaining);
}

// Message borders don't matter here: messages are joined until the length is reached, and a length
// of 0 returns TRUE without reading.
BOOL CNativeCom::ReceiveChannel(void* buffer, DWORD length) {
  auto* p = static_cast<unsigned char*>(buffer);
  DWORD remaining = length;
  while (remaining) {
    DWORD got = 0, second = 0;
    if (!m_handle || !ChannelReceive(m_handle, p, remaining, &got, &second)) return FALSE;
    p += got;
    remaining -= got;
  }
  return TRUE;
}

BOOL CNativeCom::Bind(DWORD port) {
  char name[32];
  MakePortName(port, name, sizeof name);
  m_handle = ChannelOpenServerPort(name);
  // Set even when the open failed, which is why Listen also tests the handle.
  m_state = COM_STATE_BOUND;
  m_port = static_cast<WORD>(port);
  return m_handle != nullptr;
}

BOOL CNativeCom::Open(DWORD port) {
  Close();
  m_handle = ChannelOpenClient();
  m_state = COM_STATE_CLIENT;
  m_port = static_cast<WORD>(port);
  return m_handle != nullptr;
}

BOOL CNativeCom::Attach(DWORD port) {
  m_state = COM_STATE_ACCEPTED;
  m_port = static_cast<WORD>(port);
  return TRUE;
}

BOOL CNativeCom::Listen() { return m_state == COM_STATE_BOUND && m_handle != nullptr; }

BOOL CNativeCom::Accept(CCom** out) {
  ULONGLONG id = 0;
  if (!ChannelPeekConnect(m_handle, &id) || id == 0) return FALSE;
  HANDLE connection = nullptr;
  if (!ChannelOpenConnection(m_handle, id, &connection)) return FALSE;
  auto* com = new CNativeCom;
  com->Attach(m_port);
  com->m_handle = connection;
  // Makes the first Receive go through AwaitFirst. With the default kLinkNone, a client's link
  // request would reach the caller as data.
  com->m_link = kLinkUnknown;
  *out = com;
  return TRUE;
}

BOOL CNativeCom::Connect() {
  char name[32];
  MakePortName(m_port, name, sizeof name);
  if (!ChannelConnect(m_handle, name)) return FALSE;
  // A service's port is SYSTEM's: nothing is said to anyone else.
  CHANNEL_PEER_RECORD server;
  // RequestLink only sends the request; the offer is collected by the first Send or Receive, so
  // Connect doesn't wait for it.
  if (QueryPeer(&server) && (server.flags & CHANNEL_PEER_SYSTEM) && RequestLink()) return TRUE;
  Close();
  // Set after Close, whose own calls could overwrite the error.
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

BOOL CNativeCom::Close() {
  // Ends a receive blocked on the stream before the channel handle goes. A repeated Close finds
  // nothing left to do.
  DropLink();
  if (m_handle) {
    CloseHandle(m_handle);
    m_handle = nullptr;
  }
  return TRUE;
}

CComFactory g_ComFactory;

BOOL CComFactory::CreateCom(CCom** out) {
  *out = new CNativeCom;
  return TRUE;
}
