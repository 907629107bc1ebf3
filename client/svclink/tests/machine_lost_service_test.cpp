// A service that ends without stopping (killed) while a box is open and a
// file on it is being written, then started again, against the real service
// with the real soft-key provider: the box's plain drive closes, flushed,
// within moments of the service's end, whether its key's logon lasts or
// not; the service started again lists it closed, and opened again the file
// reads back whole. A soft-key logon in force never keeps the service from
// starting again.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "NamedEvent.h"
#include "ServiceMachine.h"
#include "SoftKeyLogon.h"
#include "vandu/testing/machine_client.h"
#include "win32/service.h"

namespace {

using svctest::WaitUntil;

constexpr char kAccount[] = "lost-user";
constexpr char kIdentity[] = "SOFTKEY-LOST-0001";
constexpr char kPassword[] = "lost1234";
constexpr DWORD kChunk = 64 * 1024;
// How soon a box's drive closes after its service has ended.
constexpr int kClosedWithinMs = 3000;

char PatternAt(uint64_t offset) { return static_cast<char>((offset * 7 + offset / 4096 + 3) & 0xFF); }

DWORD ServicePid(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed))
    return 0;
  return st.dwCurrentState == SERVICE_RUNNING ? st.dwProcessId : 0;
}

bool Stopped(SC_HANDLE service) {
  SERVICE_STATUS st{};
  return QueryServiceStatus(service, &st) && st.dwCurrentState == SERVICE_STOPPED;
}

// Ends the service process at once, as a crash or `kill -9` does.
void KillService(SC_HANDLE service) {
  const DWORD pid = ServicePid(service);
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return Stopped(service); }, 30000));
  ASSERT_TRUE(WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 30000));
}

void StartAgain(SC_HANDLE service) {
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << "start failed: " << GetLastError();
  ASSERT_TRUE(WaitUntil([] { return IsNamedEventExist("MV_Manager_Service", TRUE); }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return ServicePid(service) != 0; }, 30000)) << "the service does not run";
}

// Writes the pattern to a file of the box, chunk after chunk, each flushed,
// until told to stop or a write fails; `flushed` counts the bytes flushed.
class Writer {
 public:
  explicit Writer(const std::string& path) {
    file_ = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file_ != INVALID_HANDLE_VALUE) thread_ = std::thread([this] { Run(); });
  }
  ~Writer() { Stop(); }
  bool Ok() const { return file_ != INVALID_HANDLE_VALUE; }
  uint64_t Flushed() const { return flushed_; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
  }

 private:
  void Run() {
    std::string chunk(kChunk, '\0');
    for (uint64_t at = 0; !stop_; at += kChunk) {
      for (DWORD i = 0; i < kChunk; ++i) chunk[i] = PatternAt(at + i);
      DWORD done = 0;
      if (!WriteFile(file_, chunk.data(), kChunk, &done, nullptr) || done != kChunk || !FlushFileBuffers(file_)) return;
      flushed_ = at + kChunk;
      if (flushed_ >= (64u << 20)) return;  // far more than the test waits for
    }
  }
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> flushed_{0};
};

// The file reads back as the pattern, at least `flushed` bytes of it.
void ExpectIntact(const std::string& path, uint64_t flushed) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << ": " << GetLastError();
  std::string bytes(kChunk, '\0');
  uint64_t at = 0;
  for (;;) {
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, bytes.data(), kChunk, &got, nullptr));
    if (got == 0) break;
    for (DWORD i = 0; i < got; ++i)
      if (bytes[i] != PatternAt(at + i)) {
        CloseHandle(h);
        FAIL() << "the file differs at byte " << at + i;
      }
    at += got;
  }
  CloseHandle(h);
  EXPECT_GE(at, flushed) << "bytes flushed before the service went are missing";
}

// A client of the service, logged on with the soft key.
struct Client {
  HWND main = MessageWindow(), progress = MessageWindow();
  Inbox in{main};
  IServiceConnection* connection = nullptr;
  IRemoteService* remote = nullptr;
  void Connect() {
    ConnectClient(main, {progress}, &connection);
    if (connection) remote = connection->GetRemoteService();
  }
  void LogOn() {
    ASSERT_TRUE(WaitUntil([&] { return remote->HaveActiveKey(); }, 30000)) << "no key";
    ASSERT_TRUE(remote->Login(kPassword));
  }
  ~Client() {
    if (connection) {
      connection->Stop(1000);
      connection->Release();
    }
    for (HWND h : {main, progress})
      if (h) DestroyWindow(h);
  }
};

struct Case {
  const char* name;
  bool keyStays;  // the soft-key logon lasts while the service is away
};

class LostService : public ::testing::TestWithParam<Case> {};

TEST_P(LostService, BoxOpenWhileWrittenClosesWithItsServiceAndItsFileIntact) {
  const Case c = GetParam();
  svctest::ServiceMachine m;
  StartWithSoftKeyAccount(&m, kAccount, kIdentity, kPassword);
  if (HasFatalFailure()) return;
  SoftKeyLogon logon;
  ASSERT_TRUE(logon.HandOver(kAccount, kPassword));

  char letter = 0;
  std::string path;
  uint64_t flushedAtKill = 0;
  {
    Client first;
    first.Connect();
    if (HasFatalFailure()) return;
    first.LogOn();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(first.remote->CreateDisk(16, "LostBox", 'C', first.progress));
    ASSERT_TRUE(first.in.WaitFor(first.main, WM_NOTIFY_DISK_MOUNTED)) << "the new box did not open";
    letter = static_cast<char>(first.in.Of(first.main, WM_NOTIFY_DISK_MOUNTED)[0].wParam);
    ASSERT_TRUE(letter >= 'D' && letter <= 'Z');
    path = std::string(1, letter) + ":\\journal.bin";

    // The service goes while the file is being written.
    Writer writer(path);
    ASSERT_TRUE(writer.Ok()) << GetLastError();
    ASSERT_TRUE(WaitUntil([&] { return writer.Flushed() >= 8 * kChunk; }, 30000));
    KillService(m.service);
    if (HasFatalFailure()) return;
    // The plain drive goes with its service, the file held open on it or not.
    EXPECT_TRUE(WaitUntil([&] { return !DrivePresent(letter); }, kClosedWithinMs))
        << "the open box outlived its service";
    EXPECT_TRUE(first.in.WaitFor(first.main, WM_NOTIFY_SERVICE_LOST));
    writer.Stop();
    flushedAtKill = writer.Flushed();
  }

  if (!c.keyStays) {
    ASSERT_TRUE(logon.End());
  }
  StartAgain(m.service);
  if (HasFatalFailure()) return;

  if (c.keyStays) {
    // The key's logon finds its box closed: nothing was left open to claim.
    Client again;
    again.Connect();
    if (HasFatalFailure()) return;
    again.LogOn();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(again.remote->LoadDiskListInfo());
    std::vector<DISK_ENTRY> boxes = Boxes(again.remote);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].bMounted, 0);
    EXPECT_FALSE(DrivePresent(letter));
  } else {
    EXPECT_FALSE(DrivePresent(letter));
    ASSERT_TRUE(logon.HandOver(kAccount, kPassword));
  }

  // Opened again: the file reads back whole.
  Client last;
  last.Connect();
  if (HasFatalFailure()) return;
  last.LogOn();
  if (HasFatalFailure()) return;
  MOUNT_RESULT result{};
  ASSERT_TRUE(last.remote->LoadDiskListInfo());
  ASSERT_TRUE(last.remote->MountDriveByIndex(0, 1, &result));
  ASSERT_NE(result.mountedDrive, 0) << "state " << int(result.state);
  path[0] = result.mountedDrive;
  ExpectIntact(path, flushedAtKill);
  ASSERT_TRUE(last.remote->UnMountAll());
  EXPECT_TRUE(WaitUntil([&] { return !DrivePresent(result.mountedDrive); }, 30000));
  ASSERT_TRUE(logon.End());
  SERVICE_STATUS status{};
  ControlService(m.service, SERVICE_CONTROL_STOP, &status);
  EXPECT_TRUE(WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 60000));
}

INSTANTIATE_TEST_SUITE_P(Cases, LostService, ::testing::Values(Case{"KeyStays", true}, Case{"KeyGone", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A soft-key logon holds its events and its channel while the service is
// killed and started again, and stopped and at once started again while its
// take-down still runs (a client connected): every start works.
TEST(LostServiceStart, StartsAgainBesideASoftKeyLogon) {
  svctest::ServiceMachine m;
  StartWithSoftKeyAccount(&m, kAccount, kIdentity, kPassword);
  if (HasFatalFailure()) return;
  SoftKeyLogon logon;
  ASSERT_TRUE(logon.HandOver(kAccount, kPassword));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(WaitUntil([] { return WaitNamedEvent("MV_KEY_EXIST", TRUE); }, 30000)) << "no key";
    if (round % 2 == 0) {
      KillService(m.service);
    } else {
      Client connected;
      connected.Connect();
      if (HasFatalFailure()) return;
      SERVICE_STATUS status{};
      // Accepted once the service has taken its start.
      ASSERT_TRUE(WaitUntil([&] { return ControlService(m.service, SERVICE_CONTROL_STOP, &status) != FALSE; }, 30000));
      ASSERT_TRUE(WaitUntil([&] { return Stopped(m.service); }, 60000));
    }
    if (HasFatalFailure()) return;
    StartAgain(m.service);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(logon.End());
  SERVICE_STATUS status{};
  ControlService(m.service, SERVICE_CONTROL_STOP, &status);
  EXPECT_TRUE(WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 60000));
}

}  // namespace
