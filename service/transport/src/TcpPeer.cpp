// The identity of a TCP connection's peer, by the machine's rule.
#include <cstring>

#include "CCom.h"
#include "win32/identity.h"

BOOL CTcpCom::QueryPeer(CHANNEL_PEER_RECORD* peer) const {
  *peer = CHANNEL_PEER_RECORD{};
  uint32_t pid = 0;
  auto who = m_socket > 0 ? vandu::ident::OfTcpPeer(m_socket, &pid) : std::nullopt;
  if (!who) return FALSE;
  peer->pid = pid;
  peer->flags = (who->admin ? CHANNEL_PEER_ADMIN : 0) | (who->system ? CHANNEL_PEER_SYSTEM : 0);
  std::strncpy(peer->user, who->user.c_str(), sizeof peer->user - 1);
  std::strncpy(peer->session, who->session.c_str(), sizeof peer->session - 1);
  return TRUE;
}
