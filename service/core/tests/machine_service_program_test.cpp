// The service program on a booted machine: started by the machine's service
// manager with the test provider beside it (in place of the soft-key
// provider), its clients on the message channel in this process.
#include <gtest/gtest.h>

#include "ServiceMachine.h"
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ChannelClient.h"
#include "NamedEvent.h"
#include "ServiceProtocol.h"
#include "win32/files.h"
#include "win32/service.h"

namespace {

using boxwire::Client;
using svctest::PlugKey;
using svctest::WaitUntil;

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
