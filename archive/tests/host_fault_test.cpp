// Archives written under host faults: an addition or a removal that meets
// one fails, and what the archive held before still opens and extracts whole.
#include <gtest/gtest.h>

#include <win32/codepage.h>
#include <win32/hostfile.h>
#include <win32/machine.h>

#include "SingleArchive.h"
#include "test_support.h"

using namespace mrvtest;

namespace {

namespace hf = vandu::hostfile;

std::string A(const std::u16string& w) { return vandu::WideToGbk(w); }

// Puts the archive back as `before`, opens it, sets the fault on its host
// file, runs `change` (its answer is the result) and clears the fault.
template <class Change>
bool ChangeUnderFault(const std::u16string& arc, const Bytes& before, hf::Fault f, uint32_t after, Change change) {
  EXPECT_TRUE(WriteFileBytes(arc, before));
  mrv::SingleArchive a;
  DWORD err = 0;
  if (!a.Open(A(arc).c_str(), "pw", &err)) {
    ADD_FAILURE() << "the archive does not open before the fault: " << err;
    return false;
  }
  EXPECT_EQ(hf::SetFault(vandu::MachineRoot(), HostPath(arc), f, after), 0);
  const bool ok = change(a);
  a.Close();
  EXPECT_EQ(hf::ClearFaults(vandu::MachineRoot()), 0);
  return ok;
}

struct ClearedFaults {
  ~ClearedFaults() { hf::ClearFaults(vandu::MachineRoot()); }
};

// Each fault from each of the first operations on the archive's file on,
// while a file is added to it and the directory written again.
TEST(HostFaults, AnAdditionThatFailsLeavesTheArchiveAsItWas) {
  ClearedFaults cleared;
  std::u16string dir = NewFolder();
  const Bytes kept1 = RandomBytes(70000, 1), kept2 = RandomBytes(5000, 2), added = RandomBytes(300000, 3);
  ASSERT_TRUE(WriteFileBytes(dir + u"\\k1", kept1));
  ASSERT_TRUE(WriteFileBytes(dir + u"\\k2", kept2));
  ASSERT_TRUE(WriteFileBytes(dir + u"\\new", added));
  const std::u16string arc = dir + u"\\a.vk";
  {
    mrv::SingleArchive a;
    ASSERT_TRUE(a.Create(A(arc).c_str(), 3, 2, "pw", nullptr));
    ASSERT_TRUE(a.AddFile(A(dir + u"\\k1").c_str(), "k1", nullptr, nullptr, nullptr));
    ASSERT_TRUE(a.AddFile(A(dir + u"\\k2").c_str(), "k2", nullptr, nullptr, nullptr));
    ASSERT_TRUE(a.Commit());
    a.Close();
  }
  const Bytes before = ReadFileBytes(arc);
  for (hf::Fault f : {hf::Fault::kNoSpace, hf::Fault::kIo, hf::Fault::kShortWrite, hf::Fault::kVanish}) {
    for (uint32_t after = 0; after < 40; ++after) {
      SCOPED_TRACE(std::string(hf::FaultName(f)) + " after " + std::to_string(after));
      const bool ok = ChangeUnderFault(arc, before, f, after, [&](mrv::SingleArchive& a) {
        return a.AddFile(A(dir + u"\\new").c_str(), "new", nullptr, nullptr, nullptr) && a.Commit();
      });
      if (after == 0) {
        EXPECT_FALSE(ok) << "the addition never met the fault";
      }
      mrv::SingleArchive a;
      DWORD err = 0;
      ASSERT_TRUE(a.Open(A(arc).c_str(), "pw", &err)) << "the archive no longer opens: " << err;
      ASSERT_GE(a.Entries().size(), 2u);
      EXPECT_LE(a.Entries().size(), 3u);
      if (ok) {
        EXPECT_EQ(a.Entries().size(), 3u) << "an addition answered done is not in the archive";
      }
      std::u16string out = NewFolder();
      const Bytes* want[] = {&kept1, &kept2, &added};
      for (size_t i = 0; i < a.Entries().size(); ++i) {
        std::string o = A(out) + "\\" + std::to_string(i);
        ASSERT_TRUE(a.ExtractFile(i, o.c_str(), nullptr, nullptr, &err)) << i << ": " << err;
        EXPECT_TRUE(ReadFileBytes(vandu::GbkToWide(o)) == *want[i]) << "entry " << i << " differs";
      }
    }
  }
}

// A removal rewrites the directory: under each fault the archive opens with
// the old entries or, once the removal answered done, without the removed one.
TEST(HostFaults, ARemovalThatFailsLeavesTheArchiveAsItWas) {
  ClearedFaults cleared;
  std::u16string dir = NewFolder();
  const Bytes data[] = {RandomBytes(40000, 4), RandomBytes(900, 5), RandomBytes(20000, 6)};
  const std::u16string arc = dir + u"\\r.vk";
  {
    mrv::SingleArchive a;
    ASSERT_TRUE(a.Create(A(arc).c_str(), 3, 2, "pw", nullptr));
    for (int i = 0; i < 3; ++i) {
      const std::u16string src = dir + u"\\s" + char16_t(u'0' + i);
      ASSERT_TRUE(WriteFileBytes(src, data[i]));
      ASSERT_TRUE(a.AddFile(A(src).c_str(), "e" + std::to_string(i), nullptr, nullptr, nullptr));
    }
    ASSERT_TRUE(a.Commit());
    a.Close();
  }
  const Bytes before = ReadFileBytes(arc);
  for (hf::Fault f : {hf::Fault::kNoSpace, hf::Fault::kIo, hf::Fault::kShortWrite, hf::Fault::kVanish}) {
    for (uint32_t after = 0; after < 12; ++after) {
      SCOPED_TRACE(std::string(hf::FaultName(f)) + " after " + std::to_string(after));
      const bool ok = ChangeUnderFault(arc, before, f, after, [](mrv::SingleArchive& a) { return a.Remove("e1"); });
      mrv::SingleArchive a;
      DWORD err = 0;
      ASSERT_TRUE(a.Open(A(arc).c_str(), "pw", &err)) << "the archive no longer opens: " << err;
      if (ok) {
        EXPECT_EQ(a.Entries().size(), 2u) << "a removal answered done is undone";
      }
      ASSERT_GE(a.Entries().size(), 2u);
      ASSERT_LE(a.Entries().size(), 3u);
      std::u16string out = NewFolder();
      for (size_t i = 0; i < a.Entries().size(); ++i) {
        const std::string& name = a.Entries()[i].name;
        ASSERT_EQ(name.size(), 2u);
        const Bytes& want = data[name[1] - '0'];
        std::string o = A(out) + "\\" + std::to_string(i);
        ASSERT_TRUE(a.ExtractFile(i, o.c_str(), nullptr, nullptr, &err)) << name << ": " << err;
        EXPECT_TRUE(ReadFileBytes(vandu::GbkToWide(o)) == want) << name << " differs";
      }
    }
  }
}

}  // namespace
