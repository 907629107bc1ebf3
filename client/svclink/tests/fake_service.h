// A stand-in for the safe-box service: one connection over loopback TCP,
// requests answered by a handler, notifications and raw bytes sent on
// demand; and message-only windows whose posted messages the test collects.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CCom.h"
#include "ClientHelpers.h"
#include "RemoteService.h"

using Bytes = std::vector<uint8_t>;

inline Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
// `text` in a zeroed field of `size` bytes.
inline Bytes Field(const std::string& text, size_t size) {
  Bytes b(size, 0);
  std::memcpy(b.data(), text.data(), std::min(text.size(), size));
  return b;
}
inline Bytes Pattern(size_t n, uint8_t seed = 11) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 37 + seed) | 1);
  return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Header(uint8_t type, uint32_t cookie, uint16_t code, uint16_t status, uint32_t length,
                    const char* magic = "MRVE") {
  Bytes h(magic, magic + 4);
  h.push_back(type);
  Bytes c = U32(cookie), l = U32(length);
  h.insert(h.end(), c.begin(), c.end());
  h.push_back(uint8_t(code));
  h.push_back(uint8_t(code >> 8));
  h.push_back(uint8_t(status));
  h.push_back(uint8_t(status >> 8));
  h.insert(h.end(), l.begin(), l.end());
  return h;
}

struct Reply {
  uint16_t status = 0;
  Bytes payload;
};

struct Received {
  uint8_t type;
  uint32_t cookie;
  uint16_t code;
  Bytes payload;
};

class FakeService {
 public:
  // Answers a request; no value: no answer.
  using Handler = std::function<std::optional<Reply>(const Received&)>;

  // Over loopback TCP on a free port (another, should a port found free be
  // taken by another program before it is bound).
  explicit FakeService(Handler handler) : m_handler(std::move(handler)), m_listener(new CTcpCom) {
    bool listening = false;
    for (int tries = 0; tries < 5 && !listening; ++tries) {
      m_listener->Close();
      m_port = FreePort();
      listening = m_listener->Bind(m_port) && m_listener->Listen();
    }
    EXPECT_TRUE(listening);
    m_thread = std::thread([this] { Serve(); });
  }
  // Over `listener` (a CNativeCom or a CTcpCom) on `port`.
  FakeService(Handler handler, CCom* listener, WORD port)
      : m_handler(std::move(handler)), m_port(port), m_listener(listener) {
    EXPECT_TRUE(m_listener->Bind(m_port) && m_listener->Listen());
    m_thread = std::thread([this] { Serve(); });
  }
  ~FakeService() {
    SetEvent(m_quit);
    Drop();
    // Wakes the accept that waits for a next client.
    std::unique_ptr<CCom> poke(std::strcmp(m_listener->GetName(), "CTcpCom") == 0 ? static_cast<CCom*>(new CTcpCom)
                                                                                  : new CNativeCom);
    if (poke->Open(m_port)) poke->Connect();
    if (m_thread.joinable()) m_thread.join();
    m_listener->Close();
    CloseHandle(m_quit);
  }

  WORD Port() const { return m_port; }

  void Notify(uint16_t code, const Bytes& payload) {
    SendRaw(Cat({Header(TYPE_NOTIFY, 0, code, 0, static_cast<uint32_t>(payload.size())), payload}));
  }
  void SendRaw(const Bytes& bytes) {
    WaitConnected();
    std::lock_guard<std::mutex> g(m_sendMu);
    if (m_conn) m_conn->Send(bytes.data(), static_cast<DWORD>(bytes.size()), nullptr);
  }
  // Closes the connection: the client sees the service go away.
  void Drop() {
    std::lock_guard<std::mutex> g(m_sendMu);
    if (m_conn) m_conn->Close();
  }
  std::vector<Received> Requests() {
    std::lock_guard<std::mutex> g(m_mu);
    return m_requests;
  }
  // Waits until `n` messages came (up to 5 s).
  bool WaitRequests(size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (Requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  static WORD FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }
  void WaitConnected() {
    for (int i = 0; i < 5000 && !m_accepted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One client after another; the requests seen are those of the latest.
  void Serve() {
    for (;;) {
      CCom* c = nullptr;
      if (!m_listener->Accept(&c)) return;
      if (WaitForSingleObject(m_quit, 0) == WAIT_OBJECT_0) {
        delete c;
        return;
      }
      {
        std::lock_guard<std::mutex> g(m_sendMu);
        m_conn.reset(c);
      }
      {
        std::lock_guard<std::mutex> g(m_mu);
        m_requests.clear();
      }
      m_accepted = true;
      ServeConnection();
    }
  }
  void ServeConnection() {
    for (;;) {
      uint8_t h[17];
      if (!m_conn->Receive(h, sizeof h, m_quit)) return;
      Received r;
      r.type = h[4];
      std::memcpy(&r.cookie, h + 5, 4);
      std::memcpy(&r.code, h + 9, 2);
      uint32_t length;
      std::memcpy(&length, h + 13, 4);
      r.payload.resize(length);
      if (length && !m_conn->Receive(r.payload.data(), length, m_quit)) return;
      {
        std::lock_guard<std::mutex> g(m_mu);
        m_requests.push_back(r);
      }
      if (r.type != TYPE_REQUEST) continue;
      std::optional<Reply> reply = m_handler(r);
      if (!reply) continue;
      SendRaw(Cat({Header(TYPE_RESPONSE, r.cookie, r.code, reply->status, static_cast<uint32_t>(reply->payload.size())),
                   reply->payload}));
    }
  }

  Handler m_handler;
  HANDLE m_quit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  WORD m_port = 0;
  std::unique_ptr<CCom> m_listener;
  std::mutex m_sendMu;
  std::unique_ptr<CCom> m_conn;
  std::atomic<bool> m_accepted{false};
  std::mutex m_mu;
  std::vector<Received> m_requests;
  std::thread m_thread;
};

// What is posted to the message-only windows on the test's thread, collected
// from its queue without dispatch, until `done` holds or 10 s have passed.
inline std::vector<MSG> Pump(const std::function<bool(const std::vector<MSG>&)>& done) {
  std::vector<MSG> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done(got) && std::chrono::steady_clock::now() < end) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) got.push_back(m);
    if (!done(got)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

inline bool Has(const std::vector<MSG>& got, HWND hwnd, UINT message) {
  for (const MSG& m : got)
    if (m.hwnd == hwnd && m.message == message) return true;
  return false;
}
