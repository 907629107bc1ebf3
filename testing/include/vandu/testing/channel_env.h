// A machine in this test process: a fresh root with the channel driver
// loaded and its devices served to other processes.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "nt/devserver.h"
#include "nt/iomgr.h"
#include "vandu/testing/remove_tree.h"

class ChannelMachineEnv : public ::testing::Environment {
 public:
  explicit ChannelMachineEnv(const char* name) : name_(name) {}
  void SetUp() override {
    std::string tmpl = "/tmp/vandu-" + name_ + "-XXXXXX";
    root_ = mkdtemp(tmpl.data());
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    ASSERT_EQ(vandu::nt::LoadDriver("morvane_com"), STATUS_SUCCESS);
    ASSERT_TRUE(vandu::nt::StartDeviceServer());
  }
  void TearDown() override {
    vandu::nt::StopDeviceServer();
    vandu::test::RemoveTree(root_);
  }
  const std::string& root() const { return root_; }

 private:
  std::string name_, root_;
};
