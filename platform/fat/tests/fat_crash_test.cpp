// Crash consistency of the FAT core: every write and flush it makes on a
// recording device is logged while a workload of creates, appends, renames
// and deletes runs; the log is then cut at every flush and at random points
// between flushes (inside multi-sector writes too), each cut is laid onto
// the starting image, and fsck.fat must find it clean or only in need of
// repairs that lose nothing, while every file fsynced before the cut reads
// back whole.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "fat/volume.h"
#include "fat_test_support.h"
#include "fat_volume_io.h"

using namespace vandu::fat;
using namespace fattest;

namespace {

struct Op {
  bool flush = false;
  uint64_t first = 0;
  uint32_t count = 0;
  std::vector<uint8_t> data;
};

// An in-memory disk that logs what reaches it.
class RecordingDevice : public SectorDevice {
 public:
  explicit RecordingDevice(const std::string& image) : bytes_(image.begin(), image.end()) {}
  uint64_t SectorCount() const override { return bytes_.size() / kSectorSize; }
  bool ReadSectors(uint64_t first, uint32_t count, void* out) override {
    if (first + count > SectorCount()) return false;
    std::memcpy(out, &bytes_[first * kSectorSize], size_t(count) * kSectorSize);
    return true;
  }
  bool WriteSectors(uint64_t first, uint32_t count, const void* in) override {
    if (first + count > SectorCount()) return false;
    const auto* p = static_cast<const uint8_t*>(in);
    std::memcpy(&bytes_[first * kSectorSize], p, size_t(count) * kSectorSize);
    log.push_back({false, first, count, std::vector<uint8_t>(p, p + size_t(count) * kSectorSize)});
    return true;
  }
  bool Flush() override {
    log.push_back({true, 0, 0, {}});
    return true;
  }
  std::vector<Op> log;

 private:
  std::vector<uint8_t> bytes_;
};

// A read-only device over an image file, for reading a cut back.
std::shared_ptr<SectorDevice> ReadOnlyImage(const std::string& path) {
  return std::shared_ptr<SectorDevice>(ImageFileDevice::Open(path, true));
}

using Files = std::map<std::string, std::string>;

// What the workload did between two completed flushes.
struct Interval {
  size_t end = 0;                              // log length when the flush that opens it returned
  Files durable;                               // every file as that flush left it
  std::map<std::string, std::string> renamed;  // from -> to
  std::set<std::string> removed, appended, replacedTargets;
};

struct Workload {
  std::vector<Interval> intervals;
  Files final;
};

// Creates, appends, renames (within and across folders, some replacing a
// file) and deletes, with a flush after about every other step. A file is
// touched at most once between two flushes.
void RunWorkload(Volume& v, RecordingDevice& dev, unsigned seed, int steps, Workload& w) {
  std::mt19937 rng(seed);
  Files files;
  const std::vector<std::string> dirs = {"", "/文件夹", "/second folder"};
  EXPECT_EQ(v.MakeDirectory("/文件夹"), 0);
  EXPECT_EQ(v.MakeDirectory("/second folder"), 0);
  EXPECT_EQ(v.Flush(), 0);
  w.intervals.push_back({dev.log.size(), files, {}, {}, {}, {}});
  std::set<std::string> touched;
  int serial = 0;
  auto pickUntouched = [&](std::string* out) {
    std::vector<std::string> c;
    for (auto& [p, d] : files)
      if (!touched.count(p)) c.push_back(p);
    if (c.empty()) return false;
    *out = c[rng() % c.size()];
    return true;
  };
  auto size = [&] {
    unsigned k = rng() % 10;
    return k < 6 ? rng() % 3000 : k < 9 ? 3000 + rng() % 20000 : 40000 + rng() % 30000;
  };
  for (int step = 0; step < steps; ++step) {
    Interval& cur = w.intervals.back();
    const unsigned kind = files.size() < 4 ? 0 : rng() % 10;
    std::string p, q;
    if (kind < 4) {  // create
      std::string name = (rng() % 2 ? "file " : "F") + std::to_string(serial++) + (rng() % 2 ? ".txt" : "");
      p = dirs[rng() % dirs.size()] + "/" + name;
      std::string data = RandomBytes(size(), seed * 1000 + unsigned(serial));
      ASSERT_EQ(WriteAt(v, p, true, 0, data, 7000), 0) << p;
      files[p] = data;
      touched.insert(p);
    } else if (kind < 6 && pickUntouched(&p)) {  // append
      std::string more = RandomBytes(size() + 1, seed * 7000 + unsigned(step));
      ASSERT_EQ(WriteAt(v, p, false, files[p].size(), more, 7000), 0) << p;
      files[p] += more;
      touched.insert(p);
      cur.appended.insert(p);
    } else if (kind < 8 && pickUntouched(&p)) {  // rename, sometimes over another file
      if (rng() % 3 == 0 && pickUntouched(&q) && q != p) {
        cur.replacedTargets.insert(q);
      } else {
        q = dirs[rng() % dirs.size()] + "/renamed " + std::to_string(serial++);
      }
      ASSERT_EQ(v.Rename(p, q), 0) << p << " -> " << q;
      files[q] = files[p];
      files.erase(p);
      touched.insert(p);
      touched.insert(q);
      cur.renamed[p] = q;
    } else if (pickUntouched(&p)) {  // delete
      ASSERT_EQ(v.Remove(p), 0) << p;
      files.erase(p);
      touched.insert(p);
      cur.removed.insert(p);
    }
    if (rng() % 2) {
      ASSERT_EQ(v.Flush(), 0);
      w.intervals.push_back({dev.log.size(), files, {}, {}, {}, {}});
      touched.clear();
    }
  }
  w.final = files;
}

// Empty when every finding of fsck.fat is harmless for a cut in `iv`.
std::string FsckFindings(const std::string& out, const std::map<std::string, std::string>& renamed) {
  std::istringstream in(out);
  std::string line, bad;
  std::vector<std::string> paths;
  std::set<std::string> secondNames;
  auto same = [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; };
  auto renamePair = [&](const std::string& a, const std::string& b) {
    for (auto& [from, to] : renamed)
      if ((same(from, a) && same(to, b)) || (same(from, b) && same(to, a))) return true;
    return false;
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '/') {
      if (line.size() > 5 && line.compare(line.size() - 5, 5, "  and") == 0) line.resize(line.size() - 5);
      paths.push_back(line);
      continue;
    }
    if (line == "  share clusters.") {
      if (paths.size() >= 2 && renamePair(paths[paths.size() - 2], paths.back())) {
        secondNames.insert(paths.back());
        continue;
      }
    } else if (line.rfind("  File size is ", 0) == 0) {
      unsigned long long size = 0, chain = 0;
      const bool more =
          std::sscanf(line.c_str(), "  File size is %llu bytes, cluster chain length is > %llu", &size, &chain) == 2;
      if (!more) std::sscanf(line.c_str(), "  File size is %llu bytes, cluster chain length is %llu", &size, &chain);
      if (more || chain > size || (!paths.empty() && secondNames.count(paths.back()))) continue;
    } else if (HarmlessFsckLine(line)) {
      continue;
    }
    bad += line + "\n";
  }
  return bad;
}

struct Cut {
  size_t op;         // ops [0, op) applied whole
  uint32_t sectors;  // and this many sectors of op `op`
};

struct Checker {
  const std::vector<Op>& log;
  const Workload& w;

  // The interval the cut falls in: the last flush complete before it.
  const Interval& IntervalOf(size_t applied) const {
    size_t i = 0;
    while (i + 1 < w.intervals.size() && w.intervals[i + 1].end <= applied) ++i;
    return w.intervals[i];
  }

  std::string Check(const std::string& image, const Cut& cut) const {
    const Interval& iv = IntervalOf(cut.op);
    std::string out;
    Sh("fsck.fat -n " + Quote(image), &out);
    if (!FsckFindings(out, iv.renamed).empty()) return "fsck.fat:\n" + out;
    int err = 0;
    auto v = Volume::Mount(ReadOnlyImage(image), &err);
    if (!v) return "no mount: " + std::to_string(err);
    for (auto& [path, data] : iv.durable) {
      int e1 = 0;
      std::string got = ReadAll(*v, path, &e1);
      const bool here = e1 == 0;
      if (iv.removed.count(path)) {
        if (here && got != data) return path + ": removed file changed";
      } else if (auto r = iv.renamed.find(path); r != iv.renamed.end()) {
        int e2 = 0;
        std::string there = ReadAll(*v, r->second, &e2);
        if (!(here && got == data) && !(e2 == 0 && there == data))
          return path + ": renamed file lost (to " + r->second + ")";
      } else if (iv.replacedTargets.count(path)) {
        bool fromRenamed = false;
        for (auto& [from, to] : iv.renamed)
          if (to == path && iv.durable.count(from) && here && got == iv.durable.at(from)) fromRenamed = true;
        if (!(here && got == data) && !fromRenamed) return path + ": replaced file neither old nor new";
      } else if (iv.appended.count(path)) {
        if (!here || got.compare(0, data.size(), data) != 0) return path + ": appended file lost its fsynced part";
      } else if (!here || got != data) {
        return path + (here ? ": content differs" : ": missing (" + std::to_string(e1) + ")");
      }
    }
    return {};
  }
};

void Apply(int fd, const Op& op, uint32_t sectors) {
  if (op.flush) return;
  ssize_t n = pwrite(fd, op.data.data(), size_t(sectors) * kSectorSize, off_t(op.first * kSectorSize));
  ASSERT_EQ(n, ssize_t(size_t(sectors) * kSectorSize));
}

// The first sector after the FATs and a FAT12/16 root folder.
uint64_t DataArea(const std::string& image) {
  const auto* boot = reinterpret_cast<const uint8_t*>(image.data());
  const uint32_t fatSectors = (boot[22] | boot[23] << 8) ? uint32_t(boot[22] | boot[23] << 8)
                                                         : uint32_t(boot[36] | boot[37] << 8 | boot[38] << 16);
  return uint64_t(boot[14] | boot[15] << 8) + uint64_t(boot[16]) * fatSectors +
         (uint64_t(boot[17] | boot[18] << 8) * 32 + 511) / 512;
}

// The starting image with the log's first `ops` operations (all by
// default) laid over it, as a file `name`.
std::string WholeLog(const std::string& pristine, const std::string& name, const std::vector<Op>& log,
                     size_t ops = SIZE_MAX) {
  const std::string path = TempRoot() + "/" + name;
  WriteHostFile(path, pristine);
  int fd = open(path.c_str(), O_WRONLY);
  for (size_t k = 0; k < std::min(ops, log.size()); ++k) Apply(fd, log[k], log[k].count);
  close(fd);
  return path;
}

struct Case {
  const char* name;
  uint64_t bytes;
  const char* mkfs;
  FatType type;
  unsigned seed;
};

class CrashCuts : public ::testing::TestWithParam<Case> {};

// The bytes of a fresh image of the case's kind, made by mkfs as "<prefix><name>.img".
std::string Pristine(const char* prefix, const Case& c) {
  return ReadHostFile(MakeImage(std::string(prefix) + c.name + ".img", c.bytes, c.mkfs));
}

TEST_P(CrashCuts, EveryCutIsRepairableAndKeepsFsyncedFiles) {
  const Case& c = GetParam();
  const std::string pristine = Pristine("crash-", c);
  auto dev = std::make_shared<RecordingDevice>(pristine);
  Workload w;
  {
    int err = 0;
    auto v = Volume::Mount(dev, &err);
    ASSERT_TRUE(v) << err;
    ASSERT_EQ(v->type(), c.type);
    RunWorkload(*v, *dev, c.seed, 300, w);
    if (HasFatalFailure()) return;
  }  // a clean unmount ends the log
  const std::vector<Op>& log = dev->log;

  // Cuts: after every flush, and five random points inside every stretch
  // of writes between two flushes.
  std::mt19937 rng(c.seed);
  std::vector<Cut> cuts;
  size_t from = 0;
  for (size_t i = 0; i <= log.size(); ++i) {
    if (i < log.size() && !log[i].flush) continue;
    if (i > from) {
      uint64_t sectors = 0;
      for (size_t k = from; k < i; ++k) sectors += log[k].count;
      for (int r = 0; r < 5 && sectors > 1; ++r) {
        uint64_t at = 1 + rng() % (sectors - 1);
        size_t k = from;
        while (at >= log[k].count) at -= log[k++].count;
        cuts.push_back({k, uint32_t(at)});
      }
    }
    cuts.push_back({std::min(i + 1, log.size()), 0});
    from = i + 1;
  }
  std::sort(cuts.begin(), cuts.end(),
            [](const Cut& a, const Cut& b) { return a.op != b.op ? a.op < b.op : a.sectors < b.sectors; });

  // Workers walk forward through their share of the cuts, each over its own
  // copy of the starting image.
  const Checker checker{log, w};
  const unsigned workers = std::max(2u, std::min(6u, std::thread::hardware_concurrency() / 2));
  std::vector<std::string> failures(workers);
  std::atomic<size_t> checked{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < workers; ++t)
    pool.emplace_back([&, t] {
      const std::string image = TempRoot() + "/cut-" + c.name + "-" + std::to_string(t) + ".img";
      WriteHostFile(image, pristine);
      int fd = open(image.c_str(), O_WRONLY);
      Cut at{0, 0};
      for (size_t i = t; i < cuts.size() && failures[t].empty(); i += workers) {
        const Cut& cut = cuts[i];
        for (size_t k = at.op; k < cut.op; ++k) Apply(fd, log[k], log[k].count);
        if (cut.op < log.size() && cut.sectors) Apply(fd, log[cut.op], cut.sectors);
        at = cut;
        std::string why = checker.Check(image, cut);
        if (!why.empty())
          failures[t] = "cut at op " + std::to_string(cut.op) + " + " + std::to_string(cut.sectors) + " sectors of " +
                        std::to_string(log.size()) + ": " + why;
        ++checked;
      }
      close(fd);
    });
  for (auto& th : pool) th.join();
  for (auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(checked.load(), cuts.size());
  RecordProperty("cuts", int(cuts.size()));
  std::printf("%s: %zu cuts over %zu logged operations\n", c.name, cuts.size(), log.size());

  // The whole log is the clean unmount: fsck finds nothing at all.
  const std::string last = WholeLog(pristine, std::string("cut-") + c.name + "-whole.img", log);
  std::string out;
  EXPECT_TRUE(FsckClean(last, &out)) << out;
  int err = 0;
  auto v = Volume::Mount(ReadOnlyImage(last), &err);
  ASSERT_TRUE(v);
  for (auto& [p, d] : w.final) {
    int e = 0;
    EXPECT_TRUE(ReadAll(*v, p, &e) == d) << p;
  }
}

// Files whose new clusters span several FAT sectors, one of them growing
// into the clusters of a file removed in the same stretch: a cut at every
// sector of every write before the data area (FAT and root folder) of the
// flushes that follow leaves fsck.fat nothing but harmless findings and
// every fsynced byte in place.
TEST_P(CrashCuts, EverySectorOfTheFatWritesOfGrowingFilesIsACut) {
  const Case& c = GetParam();
  const std::string pristine = Pristine("grow-", c);
  const uint64_t dataArea = DataArea(pristine);
  auto dev = std::make_shared<RecordingDevice>(pristine);
  Workload w;
  Files files;
  {
    int err = 0;
    auto v = Volume::Mount(dev, &err);
    ASSERT_TRUE(v) << err;
    auto step = [&](const std::string& path, bool create, const std::string& bytes) {
      ASSERT_EQ(WriteAt(*v, path, create, create ? 0 : files[path].size(), bytes, 7000), 0) << path;
      files[path] += bytes;
    };
    step("/a.bin", true, RandomBytes(3000, 1));
    step("/b.bin", true, RandomBytes(90000, 2));
    step("/c.bin", true, RandomBytes(2000, 3));
    ASSERT_EQ(v->Flush(), 0);
    w.intervals.push_back({dev->log.size(), files, {}, {}, {}, {}});
    ASSERT_EQ(v->Remove("/b.bin"), 0);
    files.erase("/b.bin");
    step("/a.bin", false, RandomBytes(300000, 4));
    step("/c.bin", false, RandomBytes(200000, 5));
    step("/d.bin", true, RandomBytes(150000, 6));
    ASSERT_EQ(v->Flush(), 0);
    w.intervals.push_back({dev->log.size(), files, {}, {}, {}, {}});
    w.intervals[0].appended = {"/a.bin", "/c.bin"};
    w.intervals[0].removed = {"/b.bin"};
    step("/a.bin", false, RandomBytes(70000, 7));
    ASSERT_EQ(v->Flush(), 0);
    w.intervals[1].appended = {"/a.bin"};
    w.intervals.push_back({dev->log.size(), files, {}, {}, {}, {}});
  }
  w.final = files;
  const std::vector<Op>& log = dev->log;
  std::string image = TempRoot() + "/grow-cut-" + c.name + ".img";
  WriteHostFile(image, pristine);
  int fd = open(image.c_str(), O_WRONLY);
  const Checker checker{log, w};
  size_t cuts = 0;
  for (size_t k = 0; k < log.size(); ++k) {
    if (k >= w.intervals[0].end && !log[k].flush && log[k].first < dataArea) {
      for (uint32_t n = 1; n < log[k].count; ++n) {
        Apply(fd, log[k], n);
        ASSERT_EQ(checker.Check(image, {k, n}), "") << "cut at op " << k << " + " << n << " sectors of " << log.size();
        ++cuts;
      }
    }
    Apply(fd, log[k], log[k].count);
    if (k + 1 >= w.intervals[0].end) {
      ASSERT_EQ(checker.Check(image, {k + 1, 0}), "") << "cut after op " << k << " of " << log.size();
      ++cuts;
    }
  }
  close(fd);
  std::printf("%s: %zu cuts\n", c.name, cuts);
}

// A device that queues writes and ends them in any order where they do not
// overlap (as a box's image reaches the disk between two syncs of its host
// file); reads, plain writes and flushes wait for the queue. Writes that
// start below sector `failBelow` fail.
class QueuedDevice : public SectorDevice {
 public:
  QueuedDevice(std::shared_ptr<RecordingDevice> disk, unsigned seed)
      : disk(std::move(disk)), rng_(seed), worker_([this] { Work(); }) {}
  ~QueuedDevice() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  uint64_t SectorCount() const override { return disk->SectorCount(); }
  bool ReadSectors(uint64_t first, uint32_t count, void* out) override {
    Drain();
    return disk->ReadSectors(first, count, out);
  }
  bool WriteSectors(uint64_t first, uint32_t count, const void* in) override {
    Drain();
    return first >= failBelow && disk->WriteSectors(first, count, in);
  }
  bool QueuesInOrder() const override { return true; }
  void WriteSectorsAsync(uint64_t first, uint32_t count, const void* in, std::function<void(bool)> done) override {
    const auto* p = static_cast<const uint8_t*>(in);
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back({first, count, std::vector<uint8_t>(p, p + size_t(count) * kSectorSize), std::move(done)});
    }
    cv_.notify_all();
  }
  bool Flush() override {
    Drain();
    return disk->Flush();
  }
  std::shared_ptr<RecordingDevice> disk;
  std::atomic<uint64_t> failBelow{0};

 private:
  struct Pending {
    uint64_t first;
    uint32_t count;
    std::vector<uint8_t> data;
    std::function<void(bool)> done;
  };
  // Ends queued writes one at a time, a random one each time.
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // Any write that overlaps no earlier one still queued.
      size_t i = rng_() % queue_.size();
      for (size_t k = 0; k < i; ++k)
        if (queue_[k].first < queue_[i].first + queue_[i].count &&
            queue_[i].first < queue_[k].first + queue_[k].count) {
          i = k;
          k = size_t(-1);
        }
      Pending w = std::move(queue_[i]);
      queue_.erase(queue_.begin() + ptrdiff_t(i));
      ++busy_;
      lock.unlock();
      const bool ok = w.first >= failBelow && disk->WriteSectors(w.first, w.count, w.data.data());
      w.done(ok);
      lock.lock();
      --busy_;
      cv_.notify_all();
    }
  }
  void Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pending> queue_;
  int busy_ = 0;
  bool stop_ = false;
  std::mt19937 rng_;
  std::thread worker_;
};

// Lays the log over the starting image as `image`, op by op, and checks
// the cut after each op where `at` says so; the first finding, or empty.
std::string CheckWalk(const std::string& pristine, const std::string& image, const Checker& checker,
                      const std::function<bool(size_t)>& at) {
  WriteHostFile(image, pristine);
  int fd = open(image.c_str(), O_WRONLY);
  std::string why;
  for (size_t k = 0; k < checker.log.size() && why.empty(); ++k) {
    Apply(fd, checker.log[k], checker.log[k].count);
    if (at(k) && !(why = checker.Check(image, {k + 1, 0})).empty())
      why = "cut after op " + std::to_string(k) + " of " + std::to_string(checker.log.size()) + ": " + why;
  }
  close(fd);
  return why;
}

// Checks a cut of the log after its first `ops` operations.
std::string CheckPrefix(const std::string& pristine, const std::string& name, const Checker& checker, size_t ops) {
  return checker.Check(WholeLog(pristine, name, checker.log, ops), {ops, 0});
}

// On a device that ends writes in any order between flushes, every flush
// still leaves a disk that needs no repair beyond a crash's and holds every
// file flushed before.
TEST_P(CrashCuts, EveryFlushOfAQueuedDeviceKeepsFsyncedFiles) {
  const Case& c = GetParam();
  const std::string pristine = Pristine("queued-", c);
  auto disk = std::make_shared<RecordingDevice>(pristine);
  Workload w;
  {
    auto dev = std::make_shared<QueuedDevice>(disk, c.seed);
    int err = 0;
    auto v = Volume::Mount(dev, &err);
    ASSERT_TRUE(v) << err;
    RunWorkload(*v, *disk, c.seed + 10, 120, w);
    if (HasFatalFailure()) return;
  }
  const Checker checker{disk->log, w};
  size_t cuts = 0;
  for (size_t i = 0; i < disk->log.size(); ++i)
    if (disk->log[i].flush && i + 1 >= w.intervals[0].end) {
      ASSERT_EQ(CheckPrefix(pristine, std::string("queued-cut-") + c.name + ".img", checker, i + 1), "")
          << "cut after flush " << i << " of " << disk->log.size();
      ++cuts;
    }
  std::printf("%s: %zu flushes\n", c.name, cuts);
  const std::string last = WholeLog(pristine, std::string("queued-whole-") + c.name + ".img", disk->log);
  std::string out;
  EXPECT_TRUE(FsckClean(last, &out)) << out;
}

// Writes of the FAT and of the root folder's entries that fail on their way
// make every flush fail until they are written again; the flush that
// succeeds leaves every file whole.
TEST_P(CrashCuts, FailedQueuedWritesAreWrittenAgainBeforeAFlushSucceeds) {
  const Case& c = GetParam();
  const std::string pristine = Pristine("qfail-", c);
  const uint64_t dataArea = DataArea(pristine);
  auto disk = std::make_shared<RecordingDevice>(pristine);
  auto dev = std::make_shared<QueuedDevice>(disk, c.seed);
  Files files;
  int err = 0;
  auto v = Volume::Mount(dev, &err);
  ASSERT_TRUE(v) << err;
  files["/kept.bin"] = RandomBytes(5000, 1);
  ASSERT_EQ(WriteAll(*v, "/kept.bin", files["/kept.bin"]), 0);
  ASSERT_EQ(v->Flush(), 0);
  dev->failBelow = dataArea;
  for (int i = 0; i < 3; ++i) {
    const std::string path = "/new file " + std::to_string(i) + ".bin";
    files[path] = RandomBytes(9000 + 5000 * i, 2 + i);
    ASSERT_EQ(WriteAll(*v, path, files[path]), 0);
  }
  const std::string more = RandomBytes(20000, 9);
  ASSERT_EQ(WriteAt(*v, "/kept.bin", false, 5000, more), 0);
  files["/kept.bin"] += more;
  EXPECT_EQ(v->Flush(), -EIO);
  EXPECT_EQ(v->Flush(), -EIO);
  dev->failBelow = 0;
  ASSERT_EQ(v->Flush(), 0);
  Workload w;
  w.intervals.push_back({disk->log.size(), files, {}, {}, {}, {}});
  w.final = files;
  const Checker checker{disk->log, w};
  EXPECT_EQ(CheckPrefix(pristine, std::string("qfail-cut-") + c.name + ".img", checker, disk->log.size()), "");
}

// A new file's entry waits for the next write of its sector or the next
// flush: files created empty, beside a file written and one removed in the
// same sector, are all on the disk after the flush, and every cut on the
// way leaves fsck.fat nothing but harmless findings.
TEST_P(CrashCuts, HeldBackEntriesReachTheDiskWithTheirSectorOrTheFlush) {
  const Case& c = GetParam();
  const std::string pristine = Pristine("held-", c);
  auto dev = std::make_shared<RecordingDevice>(pristine);
  Workload w;
  Files files = {{"/old.bin", RandomBytes(2000, 1)}};
  {
    int err = 0;
    auto v = Volume::Mount(dev, &err);
    ASSERT_TRUE(v) << err;
    ASSERT_EQ(WriteAll(*v, "/old.bin", files["/old.bin"]), 0);
    ASSERT_EQ(v->Flush(), 0);
    w.intervals.push_back({dev->log.size(), files, {}, {}, {}, {}});
    ASSERT_EQ(WriteAll(*v, "/empty one.txt", ""), 0);
    ASSERT_EQ(v->Remove("/old.bin"), 0);  // writes the sector, the held-back entry with it
    ASSERT_EQ(WriteAll(*v, "/written.bin", RandomBytes(3000, 2)), 0);
    ASSERT_EQ(WriteAll(*v, "/E2", ""), 0);  // only the flush writes it
    ASSERT_EQ(v->Flush(), 0);
    w.intervals[0].removed = {"/old.bin"};
    files.erase("/old.bin");
    files["/empty one.txt"] = files["/E2"] = "";
    files["/written.bin"] = RandomBytes(3000, 2);
    w.intervals.push_back({dev->log.size(), files, {}, {}, {}, {}});
  }
  w.final = files;
  const Checker checker{dev->log, w};
  const std::string image = TempRoot() + "/held-cut-" + c.name + ".img";
  EXPECT_EQ(CheckWalk(pristine, image, checker, [&](size_t k) { return k + 1 >= w.intervals[0].end; }), "");
  const std::set<std::string> want = {"/empty one.txt", "/E2", "/written.bin"};
  EXPECT_EQ(MtoolsPaths(image), want);
}

// Spares are written with zeros as they are taken, ahead of the files that
// come to use them: on a device that ends writes in any order where they do
// not overlap, those writes never reach a file's bytes, and every flush
// leaves the files flushed before whole.
TEST_P(CrashCuts, ZeroedSparesNeverReachTheBytesOfFiles) {
  const Case& c = GetParam();
  if (c.type == FatType::Fat12) GTEST_SKIP() << "FAT12 keeps no spares";
  const std::string pristine = Pristine("spares-", c);
  const uint64_t dataArea = DataArea(pristine);
  auto disk = std::make_shared<RecordingDevice>(pristine);
  Workload w;
  Files files;
  {
    auto dev = std::make_shared<QueuedDevice>(disk, c.seed);
    int err = 0;
    auto v = Volume::Mount(dev, &err);
    ASSERT_TRUE(v) << err;
    for (int i = 0; i < 200; ++i) {
      const std::string path = "/f" + std::to_string(i);
      files[path] = RandomBytes(1 + uint32_t(i) * 2654435761u % 3000, unsigned(i));
      ASSERT_EQ(WriteAll(*v, path, files[path]), 0) << path;
      ASSERT_EQ(v->Flush(), 0);
      w.intervals.push_back({disk->log.size(), files, {}, {}, {}, {}});
    }
  }
  w.final = files;
  size_t zeroed = 0;
  for (const Op& op : disk->log)
    zeroed += !op.flush && op.first >= dataArea &&
              std::all_of(op.data.begin(), op.data.end(), [](uint8_t b) { return b == 0; });
  EXPECT_GT(zeroed, 2u);  // spares were taken again and again
  // Checked after every fifth flush.
  const Checker checker{disk->log, w};
  size_t flushes = 0;
  EXPECT_EQ(CheckWalk(pristine, TempRoot() + "/spares-cut-" + c.name + ".img", checker,
                      [&](size_t i) {
                        return disk->log[i].flush && i + 1 >= w.intervals[0].end &&
                               (++flushes % 5 == 0 || i + 1 == disk->log.size());
                      }),
            "");
}

INSTANTIATE_TEST_SUITE_P(Types, CrashCuts,
                         ::testing::Values(Case{"fat12", 1536 << 10, "-F 12 -s 1", FatType::Fat12, 1},
                                           Case{"fat16", 8 << 20, "-F 16 -s 1", FatType::Fat16, 2},
                                           Case{"fat32", 34 << 20, "-F 32 -s 1", FatType::Fat32, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
