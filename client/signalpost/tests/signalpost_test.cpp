// The named signals on a fresh machine: what each function answers as the
// console's and the service's events come and go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "NamedEvent.h"
#include "Signalpost.h"
#include "win32/hostcall.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace {

// Run in a child as another user: holds the console's events with default
// security (set), then a ready event open to all, until it is ended.
TEST(Holder, Run) {
  if (!std::getenv("SIGNALPOST_HOLD")) GTEST_SKIP() << "runs only as the holder child the other tests start";
  HANDLE ui = CreateEventA(nullptr, TRUE, TRUE, "Local\\MV_VANDU_UI_EVENT");
  HANDLE logon = CreateEventA(nullptr, TRUE, TRUE, "Local\\VanduLogon");
  CNamedEvent ready("signal-test-ready", FALSE);
  if (ui && logon && ready.IsValid())
    for (;;) ::pause();
  ::_exit(1);
}

class Signals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::filesystem::temp_directory_path() / ("signal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("VANDU_MACHINE", root_.c_str(), 1);
    ::setenv("VANDU_BIN", (std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests").c_str(), 1);
    ASSERT_TRUE(vandu::hostcall::EnsureHost());
  }
  static void TearDownTestSuite() {
    vandu::hostcall::StopHost();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static inline std::filesystem::path root_;
};

TEST_F(Signals, FollowTheEvents) {
  int state = 5;
  EXPECT_FALSE(IsApplicationExist(1));
  EXPECT_FALSE(IsApplicationExist(2));
  EXPECT_FALSE(InvokeAppication(1));
  EXPECT_FALSE(IsSignalOK(1, &state));
  EXPECT_EQ(state, 0);
  for (int which : {0, 3, -1}) {
    state = 5;
    EXPECT_FALSE(IsApplicationExist(which));
    EXPECT_FALSE(InvokeAppication(which));
    EXPECT_FALSE(IsSignalOK(which, &state));
    EXPECT_EQ(state, 0);
  }

  auto ui = std::make_unique<CNamedEvent>("MV_VANDU_UI_EVENT", FALSE);
  auto key = std::make_unique<CNamedEvent>("MV_KEY_EXIST", TRUE);
  ASSERT_TRUE(ui->IsValid());
  EXPECT_FALSE(ui->IsExist());
  EXPECT_TRUE(IsApplicationExist(1));
  EXPECT_FALSE(IsApplicationExist(2));  // same name in the other namespace does not count

  // Raising the console sets its event.
  EXPECT_FALSE(ui->IsSignalled());
  EXPECT_TRUE(InvokeAppication(1));
  EXPECT_TRUE(ui->IsSignalled());
  EXPECT_EQ(ui->Wait(0), WAIT_OBJECT_0);

  EXPECT_TRUE(IsSignalOK(1, &state));
  EXPECT_EQ(state, 0);
  key->Set();
  EXPECT_TRUE(IsSignalOK(1, &state));
  EXPECT_EQ(state, 1);
  key->Reset();
  EXPECT_TRUE(IsSignalOK(1, &state));
  EXPECT_EQ(state, 0);

  // A second object of the same name opens it and knows it existed.
  CNamedEvent again("MV_KEY_EXIST", TRUE);
  EXPECT_TRUE(again.IsExist());
  again.Close();
  EXPECT_FALSE(again.IsValid());
  EXPECT_EQ(again.Wait(0), static_cast<DWORD>(-1));
  EXPECT_FALSE(again.IsSignalled());

  // Gone with the last handle.
  ui.reset();
  key.reset();
  EXPECT_FALSE(IsApplicationExist(1));
  EXPECT_FALSE(IsSignalOK(1, &state));
}

TEST_F(Signals, EventsOfAnotherUserExistButDoNotOpen) {
  ::setenv("SIGNALPOST_HOLD", "1", 1);
  ::setenv("VANDU_USER", "bob", 1);
  std::string line = "signalpost_test --gtest_filter=Holder.Run";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  ::unsetenv("SIGNALPOST_HOLD");
  ::unsetenv("VANDU_USER");
  ASSERT_TRUE(started) << GetLastError();
  for (int i = 0; i < 1000 && !IsNamedEventExist("signal-test-ready", FALSE); ++i) ::usleep(5000);
  ASSERT_TRUE(IsNamedEventExist("signal-test-ready", FALSE));

  int state = 5;
  EXPECT_TRUE(IsApplicationExist(1));
  EXPECT_FALSE(InvokeAppication(1));
  EXPECT_TRUE(IsSignalOK(2, &state));
  EXPECT_EQ(state, 0);  // set, but not ours to wait on

  // A killed process loses its handles, and with them the events.
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 9));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (int i = 0; i < 1000 && IsApplicationExist(1); ++i) ::usleep(5000);
  EXPECT_FALSE(IsApplicationExist(1));
  EXPECT_FALSE(IsSignalOK(2, &state));
}

}  // namespace
