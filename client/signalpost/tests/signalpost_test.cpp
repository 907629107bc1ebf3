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
#include "win32/sync.h"

namespace {

class Signals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::filesystem::temp_directory_path() / ("signal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("VANDU_MACHINE", root_.c_str(), 1);
    ASSERT_TRUE(vandu::hostcall::EnsureHost());
  }
  static void TearDownTestSuite() {
    vandu::hostcall::Reply reply;
    vandu::hostcall::Call(vandu::hostcall::kStop, {}, &reply);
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

}  // namespace
