// The service program on a booted machine: started by the machine's service
// manager with the test provider beside it (in place of the soft-key
// provider), its clients on the message channel in this process.
#include <gtest/gtest.h>

#include "ServiceMachine.h"
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CCom.h"
#include "NamedEvent.h"
#include "ServiceProtocol.h"
#include "win32/files.h"
#include "win32/service.h"

namespace {

using svctest::PlugKey;
using svctest::WaitUntil;

namespace fs = std::filesystem;

struct Message {
  MESSAGE_HEADER h{};
  std::vector<uint8_t> payload;
};

// A client of the service: requests go out on the caller's thread, a reader
// thread collects what comes back.
class Client {
 public:
  bool Connect() {
    for (int i = 0; i < 100; ++i) {
      com_ = std::make_unique<CNativeCom>();
      if (com_->Open(SERVICE_PORT_NUMBER) && com_->Connect()) {
        reader_ = std::thread([this] { ReadLoop(); });
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~Client() {
    if (com_) com_->Close();
    if (reader_.joinable()) reader_.join();
  }

  bool Send(uint8_t type, uint16_t code, const std::vector<uint8_t>& payload, uint32_t cookie) {
    MESSAGE_HEADER h{};
    std::memcpy(h.magic, MESSAGE_MAGIC, 4);
    h.type = type;
    h.cookie = cookie;
    h.code = code;
    h.length = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> m(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
    m.insert(m.end(), payload.begin(), payload.end());
    return com_->Send(m.data(), static_cast<DWORD>(m.size()), nullptr);
  }
  std::optional<Message> Next(int ms = 10000) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !queue_.empty() || closed_; }) ||
        queue_.empty())
      return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }
  // The response to a request; notifications before it land in `before`.
  std::optional<Message> Request(uint16_t code, const std::vector<uint8_t>& payload = {}) {
    const uint32_t cookie = ++cookie_;
    before.clear();
    if (!Send(TYPE_REQUEST, code, payload, cookie)) return std::nullopt;
    while (auto m = Next()) {
      if (m->h.type == TYPE_RESPONSE && m->h.cookie == cookie) return m;
      before.push_back(*m);
    }
    return std::nullopt;
  }
  int Status(uint16_t code, const std::vector<uint8_t>& payload = {}) {
    auto m = Request(code, payload);
    return m ? m->h.status : -1;
  }
  bool Closed(int ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return closed_; });
  }

  std::vector<Message> before;

 private:
  static constexpr DWORD SERVICE_PORT_NUMBER = 7740;
  void ReadLoop() {
    for (;;) {
      Message m;
      if (!com_->Receive(&m.h, sizeof m.h, nullptr)) break;
      m.payload.resize(m.h.length);
      if (m.h.length && !com_->Receive(m.payload.data(), m.h.length, nullptr)) break;
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(m));
      cv_.notify_all();
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<CNativeCom> com_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  bool closed_ = false;
  uint32_t cookie_ = 0;
};

std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); }

std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST(ServiceProgram, KeyArrivalLogonAndDepartureUnderTheServiceManager) {
  svctest::ServiceMachine m;
  m.Start();
  if (HasFatalFailure()) return;
  SC_HANDLE service = m.service;

  {
    Client a, b, c;
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(b.Connect());
    ASSERT_TRUE(c.Connect());
    for (uint16_t code : {0, 29, 53, 400, 458}) {
      auto m = a.Request(code);
      ASSERT_TRUE(m) << code;
      EXPECT_EQ(+m->h.status, STATUS_FAILED) << code;
      EXPECT_EQ(+m->h.length, 0u) << code;
    }
    // Requests answered before the key arrives make sure every connection is
    // in the service's list.
    for (Client* x : {&a, &b, &c}) EXPECT_EQ(x->Status(REQUEST_HAS_ACTIVE_KEY), STATUS_FAILED);
    EXPECT_FALSE(WaitNamedEvent("MV_KEY_EXIST", TRUE));

    // c answers for the others: it hears the pre-key event, they hear the
    // key only when c reports it.
    EXPECT_EQ(c.Status(REQUEST_SET_PRE_KEY_EVENT, U32(1)), STATUS_OK);
    PlugKey(true);
    auto pre = c.Next();
    ASSERT_TRUE(pre);
    EXPECT_EQ(+pre->h.code, NOTIFY_PRE_KEY_ARRIVED_EVENT);
    EXPECT_TRUE(WaitNamedEvent("MV_KEY_EXIST", TRUE));
    auto report = c.Request(REQUEST_REPORT_KEY_ARRIVED, U32(1));
    ASSERT_TRUE(report);
    EXPECT_EQ(+report->h.status, STATUS_OK);
    ASSERT_EQ(c.before.size(), 1u);  // queued before the response, sent before it
    EXPECT_EQ(+c.before[0].h.code, NOTIFY_KEY_ARRIVED);
    for (Client* x : {&a, &b}) {
      auto m = x->Next();
      ASSERT_TRUE(m);
      EXPECT_EQ(+m->h.type, TYPE_NOTIFY);
      EXPECT_EQ(+m->h.code, NOTIFY_KEY_ARRIVED);
    }

    EXPECT_EQ(a.Status(REQUEST_LOGON, Text("wrongpw1")), STATUS_FAILED);
    EXPECT_EQ(a.Status(REQUEST_LOGON, Text("secret12")), STATUS_OK);
    EXPECT_EQ(b.Status(REQUEST_IS_LOGONKEY), STATUS_OK);
    auto id = b.Request(REQUEST_GET_IDENTITY);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->payload, Text("FAKEKEY-0001"));

    PlugKey(false);
    for (Client* x : {&a, &b, &c}) {
      auto m = x->Next();
      ASSERT_TRUE(m);
      EXPECT_EQ(+m->h.code, NOTIFY_KEY_LEFT);
    }
    EXPECT_TRUE(WaitUntil([] { return !WaitNamedEvent("MV_KEY_EXIST", TRUE); }));
    EXPECT_EQ(a.Status(REQUEST_HAS_ACTIVE_KEY), STATUS_FAILED);

    // Stopping the service ends every connection.
    SERVICE_STATUS status{};
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    for (Client* x : {&a, &b, &c}) EXPECT_TRUE(x->Closed(15000));
  }
  EXPECT_TRUE(WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 15000));

  m.TearDown();
}

}  // namespace
