// The identity of a TCP connection's peer, by the machine's rule.
#include <cstring>

#include "CCom.h"
#include "win32/identity.h"

BOOL CTcpCom::QueryPeer(CHANNEL_PEER_RECORD* peer) const {
  *peer = CHANNEL_PEER_RECORD{};
  if (!m_peer && m_socket > 0) m_peer = vandu::ident::CallerOfTcpPeer(static_cast<int>(m_socket));
  auto* caller = static_cast<const vandu::ident::Caller*>(m_peer.get());
  if (!caller || !caller->Alive()) return FALSE;
  const vandu::ident::Principal& who = caller->who();
  peer->pid = caller->pid();
  peer->flags = (who.admin ? CHANNEL_PEER_ADMIN : 0) | (who.system ? CHANNEL_PEER_SYSTEM : 0);
  std::strncpy(peer->user, who.user.c_str(), sizeof peer->user - 1);
  std::strncpy(peer->session, who.session.c_str(), sizeof peer->session - 1);
  return TRUE;
}
