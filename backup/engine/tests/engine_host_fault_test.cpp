// Backup engine: a run whose project folder meets a host fault fails with its
// error, and the project still opens with every earlier point restoring whole.
#include <gtest/gtest.h>

#include <win32/hostfile.h>
#include <win32/machine.h>

#include "engine_fixture.h"

using namespace bktest;

namespace {

namespace hf = vandu::hostfile;

// Sets one host fault on the project folder before a second backup, for four faults at three
// depths, and checks that the first point survives. Each round makes its own project, takes a good
// point, runs into the fault, clears it, then reopens the project and restores every point listed.
// The destructor clears the faults too, because a failed ASSERT leaves the test before the inline
// clear.
struct ClearedFaults {
  ~ClearedFaults() { hf::ClearFaults(vandu::MachineRoot()); }
};

TEST(HostFaults, ARunThatMeetsAFaultKeepsEveryEarlierPoint) {
  ClearedFaults cleared;
  for (hf::Fault f : {hf::Fault::kNoSpace, hf::Fault::kIo, hf::Fault::kShortWrite, hf::Fault::kVanish}) {
    for (uint32_t after : {0u, 6u, 30u}) {
      SCOPED_TRACE(std::string(hf::FaultName(f)) + " after " + std::to_string(after));
      Project p = MakeProject();
      const Bytes first = RandomBytes(200000, after + 1), second = RandomBytes(150000, after + 2),
                  added = RandomBytes(400000, after + 3);
      ASSERT_TRUE(WriteFileBytes(p.source + u"\\a.bin", first));
      DWORD err = 0;
      ASSERT_TRUE(RunBackup(p, "pw", &err)) << err;
      NextSecond();
      ASSERT_TRUE(WriteFileBytes(p.source + u"\\a.bin", second));
      ASSERT_TRUE(WriteFileBytes(p.source + u"\\b.bin", added));

      ASSERT_EQ(hf::SetFault(vandu::MachineRoot(), HostPath(p.folder), f, after), 0);
      err = 0;
      const BOOL ok = RunBackup(p, "pw", &err);
      ASSERT_EQ(hf::ClearFaults(vandu::MachineRoot()), 0);
      // With 0 the run must fail; with 6 or 30 it may finish first, so both outcomes are accepted.
      if (after == 0) {
        EXPECT_FALSE(ok) << "the run never met the fault";
      }
      if (!ok) {
        EXPECT_NE(err, 0u) << "a failed run says why";
      }

      Engine e = Open(p.file, "pw");
      ASSERT_TRUE(e) << "the project no longer opens";
      const auto stamps = PointStamps(e.get());
      e.reset();
      ASSERT_GE(stamps.size(), 1u) << "the earlier point is gone";
      ASSERT_LE(stamps.size(), 2u);
      if (ok) {
        EXPECT_EQ(stamps.size(), 2u) << "a run answered done left no point";
      }
      for (size_t i = 0; i < stamps.size(); ++i) {
        SCOPED_TRACE("point " + std::to_string(i));
        std::u16string out = NewFolder();
        ASSERT_TRUE(Restore(p, stamps[i], out, &err)) << err;
        // Point 0 has the first a.bin and no b.bin. A second point, even one left by a failed run,
        // must hold both newer files whole.
        EXPECT_TRUE(ReadFileBytes(out + u"\\a.bin") == (i == 0 ? first : second));
        EXPECT_EQ(Exists(out + u"\\b.bin"), i == 1);
        if (i == 1) {
          EXPECT_TRUE(ReadFileBytes(out + u"\\b.bin") == added);
        }
      }
    }
  }
}

}  // namespace
