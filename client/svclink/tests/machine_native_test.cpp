// The library's exported entries over the message channel: this process is
// the machine's host (the channel driver loaded, its devices served) and
// also runs a stand-in service on the service's port.
#include <cstdlib>
#include <filesystem>

#include "vandu/testing/channel_env.h"
#include "fake_service.h"

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new ChannelMachineEnv("svclink"));

constexpr WORD kPort = 7740;
// A port closed by one test may stand a moment longer; the next takes another.
constexpr WORD kOtherPort = 7741;

TEST(NativeChannel, ConnectToServiceAsksAndSeesTheServiceGo) {
  EXPECT_EQ(ConnectToService(), nullptr);  // no service on the port yet

  FakeService service(
      [](const Received& r) {
        if (r.code == REQUEST_GET_IDENTITY) return std::optional<Reply>(Reply{0, Text("KEY-0001")});
        return std::optional<Reply>(Reply{uint16_t(r.code == REQUEST_HAS_ACTIVE_KEY ? 0 : 1), {}});
      },
      new CNativeCom, kPort);
  IRemoteService* remote = ConnectToService();
  ASSERT_NE(remote, nullptr);
  EXPECT_TRUE(remote->HaveActiveKey());
  EXPECT_FALSE(remote->IsInitialize());
  char id[128];
  DWORD length = 0;
  ASSERT_TRUE(remote->Query_Identity(id, sizeof id, &length));
  EXPECT_STREQ(id, "KEY-0001");
  EXPECT_EQ(length, 9u);
  service.Drop();
  EXPECT_FALSE(remote->HaveActiveKey());
  EXPECT_EQ(remote->Release(), 0);
}

TEST(NativeChannel, StubCreatedUnconnectedHearsTheKeyAndLosesTheService) {
  FakeService service([](const Received&) { return std::optional<Reply>(Reply{0, {}}); }, new CNativeCom, kOtherPort);
  IServiceConnection* connection = CreateRemoteServiceStub();
  ASSERT_NE(connection, nullptr);
  EXPECT_FALSE(connection->IsConnected());
  HWND main = MessageWindow(), dialog = MessageWindow();
  ASSERT_TRUE(connection->Connect(0x7F000001, kOtherPort));
  ASSERT_TRUE(connection->StartNotifications(main));
  IRemoteService* remote = connection->GetRemoteService();
  remote->GetRegistry()->RegisterWindow(dialog);
  EXPECT_EQ(connection->GetStub(), remote->GetRegistry());
  EXPECT_EQ(remote->AddRef(), 2);
  EXPECT_TRUE(remote->UnMountAll());

  service.Notify(NOTIFY_KEY_ARRIVED, {});
  service.Notify(NOTIFY_DISK_UNMOUNTED, {'G'});
  std::vector<MSG> got = Pump([&](const std::vector<MSG>& g) {
    return Has(g, dialog, WM_NOTIFY_KEY_ARRIVED) && Has(g, main, WM_NOTIFY_DISK_UNMOUNTED);
  });
  EXPECT_TRUE(Has(got, dialog, WM_NOTIFY_KEY_ARRIVED));
  EXPECT_TRUE(Has(got, main, WM_NOTIFY_DISK_UNMOUNTED));
  EXPECT_FALSE(Has(got, main, WM_NOTIFY_KEY_ARRIVED));  // not registered

  service.Drop();
  got = Pump([&](const std::vector<MSG>& g) { return Has(g, main, WM_NOTIFY_SERVICE_LOST); });
  EXPECT_TRUE(Has(got, main, WM_NOTIFY_SERVICE_LOST));
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_EQ(remote->Release(), 1);
  EXPECT_EQ(connection->Release(), 0);
  DestroyWindow(main);
  DestroyWindow(dialog);
}

}  // namespace
