// Tests of vandu::Secret: its storage wiped however it is let go, locked while it lives, text and clone.
#include "Secret.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <windows.h>

// The secret's storage is the only aligned allocation here: the replaced
// aligned operator delete keeps what a block held when it was handed back,
// so the test sees what the process would have left in freed memory.
namespace {
std::vector<std::vector<uint8_t>> g_freed;
std::vector<std::pair<void*, size_t>> g_live;
}  // namespace

void* operator new(size_t n, std::align_val_t a) {
  const size_t align = static_cast<size_t>(a);
  void* p = std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  g_live.emplace_back(p, n);
  return p;
}

void operator delete(void* p, std::align_val_t) noexcept {
  for (auto it = g_live.begin(); it != g_live.end(); ++it)
    if (it->first == p) {
      const auto* b = static_cast<const uint8_t*>(p);
      g_freed.emplace_back(b, b + it->second);
      g_live.erase(it);
      break;
    }
  std::free(p);
}

void operator delete(void* p, size_t, std::align_val_t a) noexcept { operator delete(p, a); }

namespace {

using vandu::Secret;

static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>);
static_assert(std::is_nothrow_move_constructible_v<Secret> && std::is_nothrow_move_assignable_v<Secret>);

bool AllZero(const std::vector<uint8_t>& b) {
  for (uint8_t c : b)
    if (c) return false;
  return !b.empty();
}

// Every way a secret lets go of its storage leaves zeros behind, the
// optimiser notwithstanding (this file and the type are built with -O2).
TEST(Secret, StorageIsWipedWheneverItIsLetGo) {
  const char kPassword[] = "pa55-w0rd";
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"destroyed", [&] { Secret s = Secret::FromText(kPassword); }},
      {"cleared",
       [&] {
         Secret s = Secret::FromText(kPassword);
         s.Clear();
         EXPECT_TRUE(s.empty());
       }},
      {"grown",
       [&] {
         Secret s = Secret::FromText(kPassword);
         s.Resize(4096);
         EXPECT_STREQ(s.c_str(), kPassword);
       }},
      {"assigned a longer one",
       [&] {
         Secret s = Secret::FromText(kPassword);
         s.AssignText("a much longer pass phrase than before");
       }},
      {"moved onto",
       [&] {
         Secret s = Secret::FromText(kPassword);
         s = Secret::FromText("other");
       }},
  };
  for (const Case& c : cases) {
    g_freed.clear();
    c.run();
    ASSERT_FALSE(g_freed.empty()) << c.what;
    for (const auto& block : g_freed) {
      EXPECT_TRUE(AllZero(block)) << c.what;
      const std::string seen(block.begin(), block.end());
      EXPECT_EQ(seen.find("pa55"), std::string::npos) << c.what;
    }
  }
}

// Bytes that a shorter value or a shrink no longer uses are wiped in place.
TEST(Secret, ShorterContentsLeaveNothingBehind) {
  Secret s = Secret::FromText("0123456789");
  s.AssignText("ab");
  EXPECT_EQ(s.size(), 2u);
  EXPECT_STREQ(s.c_str(), "ab");
  for (size_t i = 2; i <= 10; ++i) EXPECT_EQ(s.data()[i], 0) << i;
  s.AssignText("0123456789");
  s.Resize(3);
  EXPECT_EQ(s.view(), "012");
  for (size_t i = 3; i <= 10; ++i) EXPECT_EQ(s.data()[i], 0) << i;
  // A value taken from the secret itself.
  s.AssignText("abcdef");
  s.Assign(s.data() + 2, 3);
  EXPECT_EQ(s.view(), "cde");
}

uint64_t LockedKilobytes() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmLck:")) return std::stoull(line.substr(6));
  return 0;
}

// The storage is locked while the secret lives, and unlocked after.
TEST(Secret, StorageIsLockedWhileItLives) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's mlock locks nothing";
#endif
  const uint64_t before = LockedKilobytes();
  {
    Secret s(64 * 1024);
    if (!s.Locked()) GTEST_SKIP() << "the host refuses to lock 64 KiB (RLIMIT_MEMLOCK)";
    EXPECT_GE(LockedKilobytes(), before + 64);
    Secret moved = std::move(s);
    EXPECT_TRUE(moved.Locked());
    EXPECT_FALSE(s.Locked());
    EXPECT_TRUE(s.empty());
  }
  EXPECT_EQ(LockedKilobytes(), before);
}

TEST(Secret, TextCloneAndComparison) {
  Secret empty;
  EXPECT_STREQ(empty.c_str(), "");
  EXPECT_STREQ(empty.chars(), "");
  EXPECT_EQ(empty.TextLength(), 0u);
  Secret fixed(12);
  std::strcpy(fixed.chars(), "abc");
  EXPECT_EQ(fixed.size(), 12u);
  EXPECT_EQ(fixed.TextLength(), 3u);
  Secret copy = fixed.Clone();
  EXPECT_NE(copy.data(), fixed.data());
  EXPECT_TRUE(copy == fixed);
  copy.data()[11] = 1;
  EXPECT_FALSE(copy == fixed);
  EXPECT_FALSE(Secret::FromText("abc") == Secret::FromText("abcd"));
  EXPECT_TRUE(Secret::FromText(nullptr).empty());
  struct Record {
    uint8_t key[16];
  };
  EXPECT_EQ(Secret(8).As<Record>(), nullptr);
  EXPECT_NE(Secret(16).As<Record>(), nullptr);
}

}  // namespace
