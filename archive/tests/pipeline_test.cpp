// The add pipeline: the chunks of every source are the same whatever the
// number of workers, each is at most one output buffer, and the stream of a
// compressed source inflates (zlib's own inflater and zlib-flate) to it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "AddPipeline.h"
#include "ArchiveConstants.h"
#include "test_support.h"

using namespace mrvtest;

namespace {

// One job for each path, in order.
std::vector<std::unique_ptr<mrv::SourceJob>> JobsOf(const std::vector<std::u16string>& paths) {
  std::vector<std::unique_ptr<mrv::SourceJob>> jobs;
  for (const auto& p : paths) {
    jobs.push_back(std::make_unique<mrv::SourceJob>());
    jobs.back()->path = p;
  }
  return jobs;
}

struct Output {
  Bytes bytes;
  std::vector<uint32_t> lengths, reads;
  uint64_t readTotal = 0;
  uint32_t crc = 0;
};

std::vector<Output> RunPipeline(const std::vector<std::u16string>& paths, uint32_t compression, size_t threads) {
  mrv::AddPipeline pipeline(JobsOf(paths), compression, nullptr, threads);
  std::vector<Output> out(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    pipeline.WaitLookup(i);
    pipeline.WaitOpen(i);
    mrv::Segment seg;
    while (pipeline.NextSegment(i, &seg)) {
      for (const mrv::Chunk& c : seg.chunks) {
        out[i].bytes.insert(out[i].bytes.end(), seg.Bytes() + c.offset, seg.Bytes() + c.offset + c.length);
        out[i].lengths.push_back(c.length);
        out[i].reads.push_back(c.firstOfRead ? c.readBytes : 0);
        if (c.firstOfRead) out[i].readTotal += c.readBytes;
      }
    }
    out[i].crc = pipeline.Job(i).crc;
    EXPECT_FALSE(pipeline.Job(i).incomplete);
    pipeline.Release(i);
  }
  return out;
}

Bytes TextBytes(size_t n) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(s.size() % 7919) + " of a compressible text file\n";
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

}  // namespace

TEST(AddPipeline, ChunksDoNotDependOnWorkersAndInflateToTheSource) {
  std::u16string dir = NewFolder();
  struct Case {
    const char16_t* name;
    Bytes data;
  };
  Bytes mixed = TextBytes(3u << 20);
  Bytes noise = RandomBytes(2u << 20, 7);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  mixed.resize(mixed.size() + 4321, 'z');
  std::vector<Case> cases = {
      {u"empty", {}},
      {u"small", TextBytes(70000)},
      {u"text_exact_slices", TextBytes(8u << 20)},  // a multiple of the slice: finished by an empty read
      {u"random", RandomBytes((5u << 20) + 17, 3)},
      {u"mixed", mixed},
      {u"just_below_slicing", TextBytes((1u << 20) - 1)},
      {u"few_slices", TextBytes((3u << 20) + 99)},
  };
  std::vector<std::u16string> paths;
  for (const Case& c : cases) {
    paths.push_back(dir + u"\\" + c.name);
    ASSERT_TRUE(WriteFileBytes(paths.back(), c.data));
  }
  for (uint32_t compression : {mrv::kCompressionStored, mrv::kCompressionZlib}) {
    SCOPED_TRACE(testing::Message() << "compression " << compression);
    std::vector<Output> one = RunPipeline(paths, compression, 1);
    for (size_t threads : {2u, 8u}) {
      std::vector<Output> many = RunPipeline(paths, compression, threads);
      for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "threads " << threads << " source " << i);
        EXPECT_EQ(many[i].bytes, one[i].bytes);
        EXPECT_EQ(many[i].lengths, one[i].lengths);
        EXPECT_EQ(many[i].reads, one[i].reads);
      }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "source " << i);
      const Bytes& src = cases[i].data;
      EXPECT_EQ(one[i].readTotal, src.size());
      EXPECT_EQ(one[i].crc, crc32(crc32(0, nullptr, 0), src.data(), uInt(src.size())));
      for (uint32_t n : one[i].lengths) EXPECT_LE(n, mrv::kChunkSize);
      if (compression == mrv::kCompressionStored) {
        EXPECT_EQ(one[i].bytes, src);
        continue;
      }
      Bytes back(src.size() + 1);
      uLongf n = back.size();
      ASSERT_EQ(uncompress(back.data(), &n, one[i].bytes.data(), uLong(one[i].bytes.size())), Z_OK);
      back.resize(n);
      EXPECT_EQ(back, src);
      // An independent inflater agrees.
      std::u16string z = dir + u"\\stream.z";
      ASSERT_TRUE(WriteFileBytes(z, one[i].bytes));
      std::string flated;
      ASSERT_EQ(mrvtest::Run("zlib-flate -uncompress < '" + HostPath(z) + "' | sha256sum", &flated), 0);
      std::u16string plain = dir + u"\\plain";
      ASSERT_TRUE(WriteFileBytes(plain, src));
      std::string expect;
      ASSERT_EQ(mrvtest::Run("sha256sum < '" + HostPath(plain) + "'", &expect), 0);
      EXPECT_EQ(flated, expect);
    }
  }
}

// With a writer that is slow on its first source, the sources behind it
// are read ahead only up to the budget, and every large buffer is reused:
// the pool allocates far fewer slabs than the bytes that pass through it.
TEST(AddPipeline, LargeBuffersAreBoundedAndReused) {
  std::u16string dir = NewFolder();
  std::vector<std::u16string> paths;
  std::vector<Bytes> sources;
  for (uint32_t i = 0; i < 10; ++i) {
    sources.push_back(i % 2 ? RandomBytes(8u << 20, 40 + i) : TextBytes((8u << 20) + 1000 * i));
    paths.push_back(dir + u"\\big" + std::u16string(1, char16_t(u'0' + i)));
    ASSERT_TRUE(WriteFileBytes(paths.back(), sources.back()));
  }
  for (uint32_t compression : {mrv::kCompressionStored, mrv::kCompressionZlib}) {
    SCOPED_TRACE(testing::Message() << "compression " << compression);
    mrv::AddPipeline pipeline(JobsOf(paths), compression, nullptr, 8);
    for (size_t i = 0; i < paths.size(); ++i) {
      pipeline.WaitLookup(i);
      pipeline.WaitOpen(i);
      mrv::Segment seg;
      uint64_t read = 0;
      while (pipeline.NextSegment(i, &seg)) {
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (const mrv::Chunk& c : seg.chunks)
          if (c.firstOfRead) read += c.readBytes;
      }
      EXPECT_EQ(read, sources[i].size()) << i;
      EXPECT_FALSE(pipeline.Job(i).incomplete);
      pipeline.Release(i);
    }
    // 80 MiB went through; 16 MiB of budget for the writer's source and as
    // much for the others, and two slabs for each worker at work.
    EXPECT_LE(pipeline.SlabsMade(), 48u);
  }
}

// With a writer that stops at its first source, the small sources behind it
// are read ahead only so far (about 2 MiB of their output and one source a
// worker), not to the end of the list: a tree of small files is never held
// in memory whole.
TEST(AddPipeline, SmallSourcesAreReadAheadOnlySoFar) {
  std::u16string dir = NewFolder();
  std::vector<std::u16string> paths;
  constexpr size_t kSources = 1200, kSize = 16 << 10;  // 19 MiB in all
  for (size_t i = 0; i < kSources; ++i) {
    const std::string n = std::to_string(i);
    paths.push_back(dir + u"\\s" + std::u16string(n.begin(), n.end()));
    ASSERT_TRUE(WriteFileBytes(paths.back(), RandomBytes(kSize, uint32_t(i))));
  }
  for (uint32_t compression : {mrv::kCompressionStored, mrv::kCompressionZlib}) {
    SCOPED_TRACE(testing::Message() << "compression " << compression);
    mrv::AddPipeline pipeline(JobsOf(paths), compression, nullptr, 8);
    pipeline.WaitLookup(0);
    pipeline.WaitOpen(0);
    // The workers settle while the writer waits.
    size_t begun = 0;
    for (int k = 0; k < 200 && pipeline.Begun() != begun; ++k) {
      begun = pipeline.Begun();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(pipeline.Buffered(), (2u << 20) + 8 * (kSize + 4096));
    EXPECT_LT(pipeline.Begun(), kSources / 4);
    // The rest comes through whole once the writer goes on.
    uint64_t read = 0;
    for (size_t i = 0; i < kSources; ++i) {
      pipeline.WaitLookup(i);
      pipeline.WaitOpen(i);
      mrv::Segment seg;
      while (pipeline.NextSegment(i, &seg))
        for (const mrv::Chunk& c : seg.chunks)
          if (c.firstOfRead) read += c.readBytes;
      EXPECT_FALSE(pipeline.Job(i).incomplete);
      pipeline.Release(i);
    }
    EXPECT_EQ(read, uint64_t(kSources) * kSize);
  }
}
