// Notifications turned into posted messages to message-only windows; what
// the client does with bad input from the service, and how a connection
// ends.
#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <future>

#include "stub_ref.h"

namespace {

FakeService::Handler Answer(uint16_t status = 0, Bytes payload = {}) {
  return [=](const Received&) { return std::optional<Reply>(Reply{status, payload}); };
}
FakeService::Handler Silent() {
  return [](const Received&) { return std::optional<Reply>(); };
}

Bytes PostRecord(HWND window, uint32_t message, uint32_t wParam, uint32_t lParam) {
  return Cat({U32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window))), U32(message), U32(wParam), U32(lParam)});
}

std::vector<MSG> For(const std::vector<MSG>& got, HWND hwnd) {
  std::vector<MSG> out;
  for (const MSG& m : got)
    if (m.hwnd == hwnd) out.push_back(m);
  return out;
}

struct Windows {
  HWND main = MessageWindow();      // the notification window, not registered
  HWND dialog = MessageWindow();    // registered twice
  HWND other = MessageWindow();     // registered once
  HWND stranger = MessageWindow();  // a window of this thread that no one registered
  ~Windows() {
    for (HWND h : {main, dialog, other, stranger}) DestroyWindow(h);
  }
};

TEST(Notifications, EachCodeBecomesItsMessageForItsWindows) {
  Windows w;
  FakeService service(Silent());
  StubRef stub(service, w.main);
  stub->RegisterWindow(w.dialog);
  stub->RegisterWindow(w.other);
  stub->RegisterWindow(w.dialog);
  stub->SetLoggedOn(TRUE);

  Bytes entries = Pattern(2 * sizeof(DISK_ENTRY));
  Bytes failed = Pattern(sizeof(MOUNT_FAILED_RECORD), 5);
  service.Notify(NOTIFY_KEY_ARRIVED, {});
  service.Notify(NOTIFY_DISK_MOUTED, {0xC5, 1});  // a letter beyond ASCII: sign-extended
  service.Notify(NOTIFY_DISK_ALL_MOUNTED, entries);
  service.Notify(NOTIFY_DISK_ALL_UNMOUNTED, U32(0));
  service.Notify(NOTIFY_DISK_UNMOUNTED, {'F'});
  service.Notify(NOTIFY_DISK_MOUNT_FAILED, failed);
  service.Notify(NOTIFY_PRE_KEY_ARRIVED_EVENT, {});
  service.Notify(8, {1, 2, 3, 4});  // no such notification
  service.Notify(NOTIFY_POST_MESSAGE, PostRecord(w.dialog, WM_FORMAT_THREAD_END, uint32_t(-7), 0));
  service.Notify(NOTIFY_KEY_LEFT, {});

  // The key's departure reaches the first registration last.
  std::vector<MSG> got =
      Pump([&](const std::vector<MSG>& g) { return For(g, w.other).size() >= 2 && For(g, w.dialog).size() >= 5; });
  std::vector<MSG> main = For(got, w.main), dialog = For(got, w.dialog), other = For(got, w.other);

  ASSERT_EQ(main.size(), 6u);
  EXPECT_EQ(main[0].message, WM_NOTIFY_DISK_MOUNTED);
  EXPECT_EQ(static_cast<LONG_PTR>(main[0].wParam), static_cast<LONG_PTR>(static_cast<signed char>(0xC5)));
  EXPECT_EQ(main[0].lParam, 1);
  EXPECT_EQ(main[1].message, WM_NOTIFY_DISK_ALL_MOUNTED);
  auto* buffer = reinterpret_cast<NotifyBuffer*>(main[1].wParam);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(main[1].lParam, static_cast<LPARAM>(entries.size()));
  ASSERT_EQ(buffer->GetSize(), entries.size() + 16);
  EXPECT_EQ(Bytes(buffer->GetData(), buffer->GetData() + entries.size()), entries);
  EXPECT_EQ(buffer->GetAt(1), entries[1]);
  EXPECT_EQ(buffer->GetAt(buffer->GetSize()), 0);  // out of range reads nothing
  EXPECT_EQ(buffer->Release(), 0);
  EXPECT_EQ(main[2].message, WM_NOTIFY_DISK_ALL_UNMOUNTED);
  EXPECT_EQ(main[3].message, WM_NOTIFY_DISK_UNMOUNTED);
  EXPECT_EQ(main[3].wParam, WPARAM('F'));
  EXPECT_EQ(main[4].message, WM_NOTIFY_MOUNT_FAILED);
  auto* record = reinterpret_cast<MOUNT_FAILED_RECORD*>(main[4].wParam);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::memcmp(record, failed.data(), failed.size()), 0);
  delete record;
  EXPECT_EQ(main[5].message, WM_NOTIFY_PRE_KEY_ARRIVED);

  // Key broadcasts reach each registration, the last registered first.
  ASSERT_EQ(dialog.size(), 5u);
  EXPECT_EQ(dialog[0].message, WM_NOTIFY_KEY_ARRIVED);
  EXPECT_EQ(dialog[1].message, WM_NOTIFY_KEY_ARRIVED);
  EXPECT_EQ(dialog[2].message, WM_FORMAT_THREAD_END);
  EXPECT_EQ(static_cast<int>(dialog[2].wParam), -7);
  EXPECT_EQ(dialog[2].wParam, 0xFFFFFFF9u);  // as the 32-bit value came
  EXPECT_EQ(dialog[3].message, WM_NOTIFY_KEY_LEFT);
  EXPECT_EQ(dialog[4].message, WM_NOTIFY_KEY_LEFT);
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0].message, WM_NOTIFY_KEY_ARRIVED);
  EXPECT_EQ(other[1].message, WM_NOTIFY_KEY_LEFT);
  EXPECT_LT(std::find_if(got.begin(), got.end(), [&](const MSG& m) { return m.hwnd == w.dialog; }),
            std::find_if(got.begin(), got.end(), [&](const MSG& m) { return m.hwnd == w.other; }));
  EXPECT_FALSE(stub->IsLoggedOn());  // the key left

  // Unregistering removes both entries.
  stub->UnregisterWindow(w.dialog);
  stub->UnregisterWindow(static_cast<DWORD>(reinterpret_cast<uintptr_t>(w.other)));
  stub->RegisterWindow(static_cast<DWORD>(reinterpret_cast<uintptr_t>(w.stranger)));
  service.Notify(NOTIFY_KEY_ARRIVED, {});
  got = Pump([&](const std::vector<MSG>& g) { return !For(g, w.stranger).empty(); });
  EXPECT_TRUE(Has(got, w.stranger, WM_NOTIFY_KEY_ARRIVED));
  EXPECT_TRUE(For(got, w.dialog).empty());
  EXPECT_TRUE(For(got, w.other).empty());
}

TEST(Notifications, WithoutANotificationWindowOnlyBroadcastsArePosted) {
  Windows w;
  FakeService service(Silent());
  StubRef stub(service);
  stub->RegisterWindow(w.dialog);
  service.Notify(NOTIFY_DISK_MOUTED, {'E', 0});
  service.Notify(NOTIFY_DISK_ALL_MOUNTED, Pattern(sizeof(DISK_ENTRY)));
  service.Notify(NOTIFY_DISK_MOUNT_FAILED, Pattern(sizeof(MOUNT_FAILED_RECORD)));
  service.Notify(NOTIFY_PRE_KEY_ARRIVED_EVENT, {});
  service.Notify(NOTIFY_KEY_ARRIVED, {});
  std::vector<MSG> got = Pump([&](const std::vector<MSG>& g) { return Has(g, w.dialog, WM_NOTIFY_KEY_ARRIVED); });
  // Nothing went to the thread's queue without a window (ASan sees a leaked
  // buffer if one was made).
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hwnd, w.dialog);
}

TEST(Notifications, ServiceMessagesTheClientRefuses) {
  Windows w;
  FakeService service(Silent());
  StubRef stub(service, w.main);
  stub->RegisterWindow(w.dialog);
  // Posts that name a window nobody registered, or a message that is no
  // creation progress, are not posted.
  service.Notify(NOTIFY_POST_MESSAGE, PostRecord(w.stranger, WM_FORMAT_TOTAL, 100, 0));
  service.Notify(NOTIFY_POST_MESSAGE, PostRecord(w.main, WM_FORMAT_PROGRESS, 1, 0));
  service.Notify(NOTIFY_POST_MESSAGE, PostRecord(w.dialog, WM_NOTIFY_SERVICE_LOST, 0, 0));
  service.Notify(NOTIFY_POST_MESSAGE, PostRecord(w.dialog, WM_CLOSE, 0, 0));
  service.Notify(NOTIFY_POST_MESSAGE, PostRecord(w.dialog, WM_FORMAT_TOTAL - 1, 0, 0));
  service.Notify(NOTIFY_POST_MESSAGE, PostRecord(nullptr, WM_FORMAT_TOTAL, 0, 0));
  // Payloads shorter than their notification needs are ignored.
  Bytes cut = PostRecord(w.dialog, WM_FORMAT_TOTAL, 9, 0);
  cut.pop_back();
  service.Notify(NOTIFY_POST_MESSAGE, cut);
  service.Notify(NOTIFY_DISK_MOUTED, {'E'});
  service.Notify(NOTIFY_DISK_ALL_MOUNTED, {1, 2, 3});
  service.Notify(NOTIFY_DISK_ALL_UNMOUNTED, {1, 2, 3});
  service.Notify(NOTIFY_DISK_UNMOUNTED, {});
  service.Notify(NOTIFY_DISK_MOUNT_FAILED, Pattern(sizeof(MOUNT_FAILED_RECORD) - 1));
  // The progress itself, in order, then the end.
  service.Notify(NOTIFY_POST_MESSAGE, PostRecord(w.dialog, WM_FORMAT_TOTAL, 0x80000000u, uint32_t(-1)));
  service.Notify(NOTIFY_POST_MESSAGE, PostRecord(w.dialog, WM_FORMAT_PROGRESS, 2047, 0));
  service.Notify(NOTIFY_POST_MESSAGE, PostRecord(w.dialog, WM_FORMAT_THREAD_END, 0, 0));

  std::vector<MSG> got = Pump([&](const std::vector<MSG>& g) { return Has(g, w.dialog, WM_FORMAT_THREAD_END); });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, WM_FORMAT_TOTAL);
  EXPECT_EQ(got[0].wParam, 0x80000000u);  // a sector count of 32 bits stays positive
  EXPECT_EQ(got[0].lParam, -1);
  EXPECT_EQ(got[1].message, WM_FORMAT_PROGRESS);
  EXPECT_EQ(got[1].wParam, 2047u);
  EXPECT_EQ(got[2].message, WM_FORMAT_THREAD_END);
  EXPECT_EQ(got[2].wParam, 0u);
  for (const MSG& m : got) EXPECT_EQ(m.hwnd, w.dialog);
  EXPECT_TRUE(stub->IsConnected());
}

TEST(Notifications, OwnedPayloadsOfAGoneWindowAreFreed) {
  // Under ASan a buffer or record posted to a destroyed window would leak.
  HWND main = MessageWindow();
  HWND marker = MessageWindow();
  FakeService service(Silent());
  StubRef stub(service, main);
  stub->RegisterWindow(marker);
  DestroyWindow(main);
  service.Notify(NOTIFY_DISK_ALL_MOUNTED, Pattern(sizeof(DISK_ENTRY)));
  service.Notify(NOTIFY_DISK_MOUNT_FAILED, Pattern(sizeof(MOUNT_FAILED_RECORD)));
  service.Notify(NOTIFY_KEY_ARRIVED, {});
  std::vector<MSG> got = Pump([&](const std::vector<MSG>& g) { return Has(g, marker, WM_NOTIFY_KEY_ARRIVED); });
  EXPECT_EQ(got.size(), 1u);
  DestroyWindow(marker);
}

// Ways a connection ends while a request waits: each fails the request,
// clears the connection and tells the notification window.
TEST(Connection, EndingWhileARequestWaits) {
  struct Case {
    const char* name;
    std::function<void(FakeService&, CRemoteServiceStub*)> end;
  } cases[] = {
      {"service goes away", [](FakeService& s, CRemoteServiceStub*) { s.Drop(); }},
      {"Stop", [](FakeService&, CRemoteServiceStub* c) { c->Stop(0); }},
      {"wrong magic", [](FakeService& s, CRemoteServiceStub*) { s.SendRaw(Header(TYPE_NOTIFY, 0, 1, 0, 0, "MRVX")); }},
      // A length beyond the largest message: the stream has lost its framing.
      {"oversized response",
       [](FakeService& s, CRemoteServiceStub*) {
         std::vector<Received> r = s.Requests();
         s.SendRaw(Header(TYPE_RESPONSE, r.at(0).cookie, r.at(0).code, 0, 0x7FFFFFF0));
       }},
      {"request from the service",
       [](FakeService& s, CRemoteServiceStub*) { s.SendRaw(Header(TYPE_REQUEST, 5, 1, 0, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND main = MessageWindow();
    FakeService service(Silent());
    StubRef stub(service, main);
    auto pending = std::async(std::launch::async, [&] {
      BYTE id[64];
      DWORD n = 0;
      return stub->Query_Identity(reinterpret_cast<char*>(id), sizeof id, &n);
    });
    ASSERT_TRUE(service.WaitRequests(1));
    c.end(service, stub.stub);
    EXPECT_FALSE(pending.get());
    std::vector<MSG> got = Pump([&](const std::vector<MSG>& g) { return Has(g, main, WM_NOTIFY_SERVICE_LOST); });
    EXPECT_TRUE(Has(got, main, WM_NOTIFY_SERVICE_LOST));
    EXPECT_FALSE(stub->IsConnected());
    EXPECT_FALSE(stub->HaveActiveKey());  // fails at once: nothing is sent
    EXPECT_EQ(service.Requests().size(), 1u);
    DestroyWindow(main);
  }
}

TEST(Connection, LogoutEndsTheConnectionAndAConnectStartsOver) {
  HWND main = MessageWindow();
  FakeService first(Answer());
  CRemoteServiceStub* stub = new CRemoteServiceStub(new CTcpCom);
  stub->AddRef();
  ASSERT_TRUE(stub->Connect(0x7F000001, first.Port()));
  ASSERT_TRUE(stub->StartNotifications(nullptr));
  EXPECT_TRUE(stub->StartNotifications(main));  // a second call only sets the window
  stub->SetLoggedOn(TRUE);
  EXPECT_TRUE(stub->Logout());
  EXPECT_FALSE(stub->IsLoggedOn());
  std::vector<MSG> got = Pump([&](const std::vector<MSG>& g) { return Has(g, main, WM_NOTIFY_SERVICE_LOST); });
  EXPECT_TRUE(Has(got, main, WM_NOTIFY_SERVICE_LOST));
  EXPECT_FALSE(stub->IsConnected());
  EXPECT_FALSE(stub->StartNotifications(main));  // not connected

  // The same object connects again, also after a Stop.
  stub->Stop(0);
  FakeService second(Answer(0, U32(42)));
  ASSERT_TRUE(stub->Connect(0x7F000001, second.Port()));
  ASSERT_TRUE(stub->StartNotifications(main));
  DWORD result = 0;
  EXPECT_TRUE(stub->RemoveKey(&result));
  EXPECT_EQ(result, 42u);
  EXPECT_TRUE(stub->Disconnect());
  got = Pump([&](const std::vector<MSG>& g) { return Has(g, main, WM_NOTIFY_SERVICE_LOST); });
  EXPECT_TRUE(Has(got, main, WM_NOTIFY_SERVICE_LOST));
  EXPECT_EQ(stub->Release(), 0);
  DestroyWindow(main);
}

TEST(Connection, ConnectFailsWithoutAService) {
  CRemoteServiceStub* none = new CRemoteServiceStub(new CTcpCom);
  none->AddRef();
  EXPECT_FALSE(none->Connect(0x7F000001, 1));  // nobody listens on port 1
  EXPECT_FALSE(none->IsConnected());
  EXPECT_FALSE(none->StartNotifications(nullptr));
  EXPECT_EQ(none->Release(), 0);
}

TEST(Connection, ConcurrentRequestsGetTheirOwnAnswers) {
  // The service answers the three requests in reverse order.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Received> held;
  FakeService service([&](const Received& r) -> std::optional<Reply> {
    std::lock_guard<std::mutex> g(mu);
    held.push_back(r);
    cv.notify_all();
    return std::nullopt;
  });
  StubRef stub(service);
  auto ask = [&] {
    DWORD v = 0;
    return stub->RemoveKey(&v) ? v : 0u;
  };
  auto a = std::async(std::launch::async, ask);
  auto b = std::async(std::launch::async, ask);
  auto c = std::async(std::launch::async, ask);
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return held.size() == 3; }));
  }
  std::vector<uint32_t> cookies;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    cookies.push_back(it->cookie);
    // Each answer carries its own cookie back as its value.
    service.SendRaw(Cat({Header(TYPE_RESPONSE, it->cookie, it->code, 0, 4), U32(it->cookie)}));
  }
  // A response that no request waits for is dropped.
  service.SendRaw(Cat({Header(TYPE_RESPONSE, 0xABCDEF, REQUEST_USB_KEY_REMOVE, 0, 4), U32(1)}));
  std::vector<uint32_t> answers = {a.get(), b.get(), c.get()};
  std::sort(cookies.begin(), cookies.end());
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, cookies);
  EXPECT_EQ(std::adjacent_find(cookies.begin(), cookies.end()), cookies.end());  // distinct
  EXPECT_EQ(std::count(cookies.begin(), cookies.end(), 0u), 0);
  EXPECT_TRUE(stub->IsConnected());
}

}  // namespace
