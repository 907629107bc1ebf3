// The service protocol's byte transports: the interface CCom, CNativeCom
// over the message-channel driver, CTcpCom over TCP on the loopback address,
// and the factory CComFactory.
#pragma once
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ChannelApi.h"

// Slot order is fixed: Reserved0, Send, Reserved2, Receive, GetName, Bind,
// Open, Attach, Reserved8, Listen, Accept, Connect, Close, destructor.
class CCom {
 public:
  virtual BOOL Reserved0(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) { return FALSE; }
  // TRUE when all bytes were sent.
  virtual BOOL Send(const void* buffer, DWORD length, HANDLE quit) = 0;
  virtual BOOL Reserved2(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) { return FALSE; }
  // TRUE when exactly `length` bytes arrived.
  virtual BOOL Receive(void* buffer, DWORD length, HANDLE quit) = 0;
  virtual const char* GetName() = 0;
  virtual BOOL Bind(DWORD port) = 0;
  virtual BOOL Open(DWORD port) = 0;
  virtual BOOL Attach(DWORD port) = 0;
  virtual BOOL Reserved8() { return TRUE; }
  virtual BOOL Listen() = 0;
  virtual BOOL Accept(CCom** out) = 0;
  virtual BOOL Connect() = 0;
  virtual BOOL Close() = 0;
  virtual ~CCom() = default;
};

enum : DWORD { COM_STATE_NEW = 0, COM_STATE_BOUND = 1, COM_STATE_CLIENT = 2, COM_STATE_ACCEPTED = 3 };

// The port's channel name: "%s_%x" of "VQZ" and the port's low 16 bits.
void MakePortName(DWORD port, char* out, size_t size);

// After the connect, a client and the process that accepted it move their
// bytes over a loopback TCP stream of their own (two socket hops per round
// trip instead of eight through the machine host): the server offers a
// port and a one-time token over the channel, and each end checks that the
// process at the other end of the stream is the one the channel driver
// names as its peer. Identities stay the driver's (QueryPeer). Where the
// stream cannot be set up, the bytes keep going through the driver.
class CNativeCom : public CCom {
 public:
  CNativeCom() = default;
  ~CNativeCom() override;
  BOOL Send(const void* buffer, DWORD length, HANDLE quit) override;
  BOOL Receive(void* buffer, DWORD length, HANDLE quit) override;
  const char* GetName() override { return "CNativeCom"; }
  BOOL Bind(DWORD port) override;
  BOOL Open(DWORD port) override;
  BOOL Attach(DWORD port) override;
  BOOL Listen() override;
  BOOL Accept(CCom** out) override;
  BOOL Connect() override;
  BOOL Close() override;
  // Who is at the other end (channel transports only; not a slot).
  BOOL QueryPeer(CHANNEL_PEER_RECORD* peer) const { return ChannelQueryPeer(m_handle, peer); }

 private:
  enum : int { kLinkUnknown = 0, kLinkNone = 1, kLinkUp = 2, kLinkRequested = 3 };
  bool RequestLink();   // client, at the connect
  bool CompleteLink();  // client, on its first send or receive: takes the offer
  bool AwaitFirst();    // server, on its first receive: a link request or data
  bool OfferLink();
  bool UseStream(UINT_PTR socket);
  BOOL ReceiveChannel(void* buffer, DWORD length);
  void DropLink();

  HANDLE m_handle = nullptr;
  DWORD m_state = COM_STATE_NEW;
  WORD m_port = 0;
  std::atomic<int> m_link{kLinkNone};
  std::atomic<UINT_PTR> m_socket{0};  // the stream (a SOCKET) while the link is up
  UINT_PTR m_retired = 0;             // a closed link's socket, released with the object
  std::mutex m_sendMutex;             // one sender at a time on the stream
  std::string m_pending;              // bytes received ahead of the caller's request
};

class CTcpCom : public CCom {
 public:
  CTcpCom();
  ~CTcpCom() override;
  BOOL Send(const void* buffer, DWORD length, HANDLE quit) override;
  BOOL Receive(void* buffer, DWORD length, HANDLE quit) override;
  const char* GetName() override { return "CTcpCom"; }
  BOOL Bind(DWORD port) override;
  BOOL Open(DWORD port) override;
  BOOL Attach(DWORD port) override;
  BOOL Listen() override;
  BOOL Accept(CCom** out) override;
  BOOL Connect() override;
  BOOL Close() override;

  // The accepted socket, given after Attach.
  void SetSocket(UINT_PTR socket) {
    m_socket = socket;
    m_peer.reset();
  }
  // Who is at the other end (a process of this machine only; not a slot):
  // decided at the first question, FALSE once that process has ended.
  BOOL QueryPeer(CHANNEL_PEER_RECORD* peer) const;

 private:
  mutable std::shared_ptr<const void> m_peer;  // the process decided at the first question
  UINT_PTR m_socket = 0;                       // a SOCKET; 0 when none
  WORD m_port = 0;
  DWORD m_state = COM_STATE_NEW;
};

// The identity of the peer of a connection, where the transport knows it
// (FALSE when the transport cannot tell).
inline BOOL ComQueryPeer(CCom* com, CHANNEL_PEER_RECORD* peer) {
  if (auto* native = dynamic_cast<CNativeCom*>(com)) return native->QueryPeer(peer);
  if (auto* tcp = dynamic_cast<CTcpCom*>(com)) return tcp->QueryPeer(peer);
  return FALSE;
}

class CComFactory {
 public:
  // A new CNativeCom.
  BOOL CreateCom(CCom** out);
};

// The service's factory, built at static construction.
extern CComFactory g_ComFactory;
