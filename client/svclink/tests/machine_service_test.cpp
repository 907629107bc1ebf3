// The library against the real service program on a booted machine: the
// service manager starts the channel driver and the service (with the test
// key provider beside it); the test's message-only windows hear the key
// arrive and leave and the service go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "NamedEvent.h"
#include "ServiceMachine.h"
#include "fake_service.h"
#include "win32/files.h"
#include "win32/service.h"

namespace {

using svctest::PlugKey;
using svctest::WaitUntil;

namespace fs = std::filesystem;

// One machine and one connection carry the whole scenario, so the order of the stages matters:
// each relies on the key, logon or capability state that the stages before it left behind.
TEST(RealService, KeyArrivalLogonIdentityAndDepartureThroughTheLibrary) {
  svctest::ServiceMachine m;
  m.Start();
  // A fatal assertion inside Start leaves Start alone, not this test, so the test has to look for
  // it and return itself before it uses m.service.
  if (HasFatalFailure()) return;
  SC_HANDLE service = m.service;

  HWND main = MessageWindow(), dialog = MessageWindow(), other = MessageWindow();
  IServiceConnection* connection = CreateRemoteServiceStub();
  ASSERT_NE(connection, nullptr);
  // Connect is retried, because a service that has just been started may not accept connections
  // yet.
  ASSERT_TRUE(WaitUntil([&] { return connection->Connect(0x7F000001, 7740); }));
  ASSERT_TRUE(connection->StartNotifications(main));
  IRemoteService* remote = connection->GetRemoteService();
  // Key messages go to registered windows. main is left unregistered and serves as the
  // notification window, which hears of the loss of the service at the end.
  remote->GetRegistry()->RegisterWindow(dialog);
  remote->GetRegistry()->RegisterWindow(other);
  EXPECT_FALSE(remote->HaveActiveKey());

  PlugKey(true);
  // The wait ends when both windows have their message. The checks below repeat the condition, so
  // a wait that ended without it shows which window missed out.
  std::vector<MSG> got = Pump([&](const std::vector<MSG>& g) {
    return Has(g, dialog, WM_NOTIFY_KEY_ARRIVED) && Has(g, other, WM_NOTIFY_KEY_ARRIVED);
  });
  EXPECT_TRUE(Has(got, dialog, WM_NOTIFY_KEY_ARRIVED));
  EXPECT_TRUE(Has(got, other, WM_NOTIFY_KEY_ARRIVED));
  EXPECT_TRUE(remote->HaveActiveKey());
  EXPECT_TRUE(remote->IsInitialize());

  EXPECT_FALSE(remote->Login("wrongpw1"));
  EXPECT_FALSE(remote->IsLoggedOn());
  // IsLoggedOn reads the flag the client keeps, while IsLogonKey asks the service, so a refused
  // logon is checked on both sides.
  EXPECT_FALSE(remote->IsLogonKey());
  ASSERT_TRUE(remote->Login("secret12"));
  EXPECT_TRUE(remote->IsLoggedOn());
  EXPECT_TRUE(remote->IsLogonKey());
  EXPECT_TRUE(remote->Test_Key_Password("secret12"));
  EXPECT_FALSE(remote->Test_Key_Password("secret13"));

  char id[128];
  DWORD length = 0;
  ASSERT_TRUE(remote->Query_Identity(id, sizeof id, &length));
  EXPECT_STREQ(id, "FAKEKEY-0001");
  // The length counts the NUL: 12 characters and 1 make 13.
  EXPECT_EQ(length, 13u);
  char small[8 + 4];
  std::memset(small, 'Z', sizeof small);
  // Claims 8 of the 12 bytes: 7 characters and a NUL fit, the length is min(13, 8) = 8, and the
  // last 4 bytes must keep their 'Z'.
  ASSERT_TRUE(remote->Query_Identity(small, 8, &length));
  EXPECT_STREQ(small, "FAKEKEY");
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::string(small + 8, 4), "ZZZZ");  // nothing past the buffer

  DWORD major = 0, minor = 0;
  EXPECT_TRUE(remote->GetVersion(&major, &minor));
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 1u);

  BYTE block[64] = {};
  block[3] = 4;  // the 128-bit choice
  EXPECT_TRUE(remote->Set_Capability(block, sizeof block));
  EXPECT_EQ(remote->GetEA(), 4);
  BYTE read[32];
  // The service returns 32 bytes of the 64 that were set, so the comparison covers the first half
  // of block.
  ASSERT_TRUE(remote->Query_Capability(read, sizeof read, &length));
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(std::memcmp(read, block, 32), 0);

  BYTE key[32], wrapped[32], unwrapped[32];
  // The values wrap at 256 (i = 28 gives 253, i = 29 gives 6), yet all 32 stay distinct because 9
  // is odd, so swapped or repeated bytes would show.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<BYTE>(i * 9 + 1);
  ASSERT_TRUE(remote->Encrypt_Data_Key(key, wrapped, 32));
  EXPECT_NE(std::memcmp(key, wrapped, 32), 0);
  ASSERT_TRUE(remote->Decrypt_Data_Key(wrapped, unwrapped, 32));
  EXPECT_EQ(std::memcmp(key, unwrapped, 32), 0);

  BYTE drives[26];
  ASSERT_TRUE(remote->GetRealLogicalDrives(drives, sizeof drives));
  // The array has one byte for each letter, indexed from 'A', so C: is element 2.
  EXPECT_EQ(drives['C' - 'A'], 1);

  // The service's replies into buffers shorter than, as long as and longer
  // than the reply: never written past, lengths as copied.
  struct Size {
    const char* name;
    DWORD size;
    DWORD reply;  // the service's reply length
    // Gives calls with different signatures one shape, so that a single loop can run them.
    std::function<BOOL(BYTE*, DWORD, DWORD*)> call;
  } sizes[] = {
      {"Query_Identity", 8, 13, [&](BYTE* b, DWORD n, DWORD* l) { return remote->Query_Identity((char*)b, n, l); }},
      {"Query_Identity", 13, 13, [&](BYTE* b, DWORD n, DWORD* l) { return remote->Query_Identity((char*)b, n, l); }},
      {"Query_Identity", 40, 13, [&](BYTE* b, DWORD n, DWORD* l) { return remote->Query_Identity((char*)b, n, l); }},
      {"Query_Capability", 16, 32, [&](BYTE* b, DWORD n, DWORD* l) { return remote->Query_Capability(b, n, l); }},
      {"Query_Capability", 32, 32, [&](BYTE* b, DWORD n, DWORD* l) { return remote->Query_Capability(b, n, l); }},
      {"Query_Capability", 40, 32, [&](BYTE* b, DWORD n, DWORD* l) { return remote->Query_Capability(b, n, l); }},
      // No out length.
      {"GetRealLogicalDrives", 3, 26, [&](BYTE* b, DWORD n, DWORD*) { return remote->GetRealLogicalDrives(b, n); }},
      {"GetRealLogicalDrives", 40, 26, [&](BYTE* b, DWORD n, DWORD*) { return remote->GetRealLogicalDrives(b, n); }},
  };
  for (const Size& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.name << " into " << s.size << " bytes");
    std::vector<BYTE> buffer(s.size + 8, 0xCC);
    // A marker that a call without an out length leaves in place; the length check below is
    // skipped for it.
    DWORD got = 0xDEAD;
    ASSERT_TRUE(s.call(buffer.data(), s.size, &got));
    for (DWORD i = s.size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xCC) << i;
    if (got != 0xDEAD) {
      EXPECT_EQ(got, std::min(s.size, s.reply));
    }
    if (std::string(s.name) == "Query_Identity") {
      // Size 8 keeps 7 characters, size 13 the whole text; at size 40 substr stops at the end of
      // the 12 characters.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), std::string("FAKEKEY-0001").substr(0, s.size - 1));
    } else if (std::string(s.name) == "GetRealLogicalDrives") {
      EXPECT_EQ(buffer[2], 1);  // C:
      // Runs for size 40, where bytes 26 to 39 lie beyond the reply: they must be 0 although the
      // buffer was filled with 0xCC.
      for (DWORD i = 26; i < s.size; ++i) EXPECT_EQ(buffer[i], 0) << "zeroed first";
    }
  }

  // Requests that this key or this service refuse (status 1): FALSE, and
  // the out values stay reset.
  DWORD out = 0xDEAD;
  BYTE record[180] = {};
  EXPECT_FALSE(remote->Backup("phrase", record, sizeof record, &out));
  EXPECT_EQ(out, 0u);
  out = 0xDEAD;
  EXPECT_FALSE(remote->GetPassword(id, sizeof id, &out));
  EXPECT_EQ(out, 0u);
  EXPECT_FALSE(remote->Setup_Key("setup"));
  EXPECT_FALSE(remote->Restore_Key(record, "secret12"));
  BYTE odd[20] = {};
  EXPECT_FALSE(remote->Encrypt_Data_Key(odd, odd, 20));  // not whole blocks
  // A refused request is an ordinary answer and must not cost the connection.
  EXPECT_TRUE(connection->IsConnected());

  PlugKey(false);
  got = Pump([&](const std::vector<MSG>& g) {
    return Has(g, dialog, WM_NOTIFY_KEY_LEFT) && Has(g, other, WM_NOTIFY_KEY_LEFT);
  });
  EXPECT_TRUE(Has(got, dialog, WM_NOTIFY_KEY_LEFT));
  EXPECT_TRUE(Has(got, other, WM_NOTIFY_KEY_LEFT));
  // Nobody called Logout: the departure of the key clears the flag by itself.
  EXPECT_FALSE(remote->IsLoggedOn());
  EXPECT_FALSE(remote->HaveActiveKey());

  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  got = Pump([&](const std::vector<MSG>& g) { return Has(g, main, WM_NOTIFY_SERVICE_LOST); });
  EXPECT_TRUE(Has(got, main, WM_NOTIFY_SERVICE_LOST));
  EXPECT_FALSE(connection->IsConnected());
  // No AddRef was made here, so the reference that came with CreateRemoteServiceStub is the last
  // one and its release must give 0.
  EXPECT_EQ(connection->Release(), 0);
  for (HWND h : {main, dialog, other}) DestroyWindow(h);

  // A stop request can return before the service has finished, so the test waits for its named
  // event to vanish before it tears the machine down.
  EXPECT_TRUE(WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }));
  m.TearDown();
}

}  // namespace
