// The machine of the in-process driver tests: a fresh root, the entropy pool
// and the mount manager and VexDisk loaded in this process.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "crypto/rand_pool.h"
#include "nt/iomgr.h"
#include "win32/files.h"
#include "vandu/testing/remove_tree.h"

class VdiskEnv : public ::testing::Environment {
 public:
  explicit VdiskEnv(std::string* root) : root_(root) {}
  void SetUp() override {
    char tmpl[] = "/tmp/vandu-vdisk-XXXXXX";
    *root_ = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root_->c_str(), 1);
    ASSERT_TRUE(vandu::EnsureMachineLayout());
    ASSERT_EQ(rand_pool_init(), 0);
    ASSERT_EQ(vandu::nt::LoadDriver("mountmgr"), STATUS_SUCCESS);
    ASSERT_EQ(vandu::nt::LoadDriver("VexDisk"), STATUS_SUCCESS);
  }
  // The drivers stay loaded: an unloaded module stays mapped for the life
  // of the host anyway.
  void TearDown() override { vandu::test::RemoveTree(*root_); }

 private:
  std::string* root_;
};
