// The add pipeline: worker threads that read and deflate sources ahead of the archive writer.
#include "AddPipeline.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "ArchiveConstants.h"
#include "ArchiveRecords.h"

namespace mrv {
namespace {

constexpr size_t kSegmentBytes = 1 << 20;
// Memory held by output waiting for the writer and by slices on their way.
constexpr size_t kBufferBudget = 16u << 20;
// Output of sources behind the writer's after which no further source is
// begun: a tree of small files is read ahead this far, not to its end (a
// hundred files of some kilobytes keep the workers busy; 2 MiB held 1.5 MiB
// more at the peak of a run of 40,000 files, in no less time).
constexpr size_t kAheadBudget = 512u << 10;
// Output up to this size is copied out of its slab to a buffer of its size.
constexpr size_t kSmallSegment = 64u << 10;
// Compressed sources from this size on are sliced.
constexpr uint64_t kSliceFrom = 1u << 20;
constexpr size_t kSliceReads = 256;
constexpr size_t kWindow = 32768;

// Reads a source in large blocks and hands it out in reads of at most the
// requested size, as single reads of that size would. A read that comes
// back short once the file's listed size is in has met its end: it is not
// asked again (a small file costs one read); a short read before that (a
// file system that answers in pieces) is followed by another, and a read
// of nothing always ends the file. The buffer is not cleared: only what is
// read into it is touched.
class SourceReader {
 public:
  static constexpr size_t kBlock = 256 * 1024;
  SourceReader() : buf_(new uint8_t[kBlock]) {}
  void Reset(HANDLE h, uint64_t listed = UINT64_MAX) {
    h_ = h;
    pos_ = len_ = 0;
    end_ = false;
    read_ = nullptr;
    listed_ = listed;
    total_ = 0;
  }
  // A source that the caller's function reads out, straight into the
  // reads; it has ended once the function gives nothing.
  void Reset(MrvReadSource read, void* context) {
    Reset(INVALID_HANDLE_VALUE);
    read_ = read;
    context_ = context;
  }
  size_t Read(uint8_t* out, size_t n) {
    if (read_) {
      size_t done = 0;
      while (done < n && !end_) {
        const size_t got = read_(context_, out + done, n - done);
        if (got == 0 || got > n - done) end_ = true;
        if (got <= n - done) done += got;
      }
      return done;
    }
    size_t done = 0;
    while (done < n) {
      if (pos_ == len_) {
        pos_ = len_ = 0;
        if (end_) break;
        DWORD got = 0;
        if (!ReadFile(h_, buf_.get(), DWORD(kBlock), &got, nullptr)) got = 0;
        total_ += got;
        if (got < kBlock && total_ >= listed_) end_ = true;
        if (got == 0) break;
        len_ = got;
      }
      size_t take = std::min(n - done, len_ - pos_);
      std::memcpy(out + done, buf_.get() + pos_, take);
      pos_ += take;
      done += take;
    }
    return done;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0, len_ = 0;
  bool end_ = false;
  MrvReadSource read_ = nullptr;
  void* context_ = nullptr;
  uint64_t listed_ = UINT64_MAX, total_ = 0;
};

// Deflates one read into chunks of at most one output buffer each, calling
// again while the buffer comes back full; into the segment's slab. False if
// the slab has no room (the segments are handed on well before that).
bool DeflateRead(z_stream* zs, const uint8_t* in, uint32_t n, int flush, Segment& seg) {
  zs->next_in = const_cast<uint8_t*>(in);
  zs->avail_in = n;
  bool first = true;
  do {
    size_t at = seg.size;
    if (SlabPool::kSlabBytes - at < kChunkSize) return false;
    zs->next_out = seg.slab.get() + at;
    zs->avail_out = kChunkSize;
    deflate(zs, flush);
    size_t have = kChunkSize - zs->avail_out;
    seg.size = at + have;
    seg.chunks.push_back({uint32_t(at), uint32_t(have), n, first});
    first = false;
  } while (zs->avail_out == 0);
  return true;
}

// The segment to hand on from a worker's `work`: a small one copied out of
// the slab (which `work` keeps), a large one with the slab itself. `work`
// is left empty.
Segment Finish(Segment& work) {
  Segment out;
  out.size = work.size;
  out.chunks.assign(work.chunks.begin(), work.chunks.end());
  if (work.size <= kSmallSegment)
    out.data.assign(work.slab.get(), work.slab.get() + work.size);
  else
    out.slab = std::move(work.slab);
  work.size = 0;
  work.chunks.clear();
  return out;
}

thread_local SourceReader* tReader = nullptr;
thread_local z_stream* tStream = nullptr;
// Raw deflate for slices, made by the worker's first slice (most runs
// slice nothing).
thread_local z_stream* tRaw = nullptr;
thread_local bool tRawReady = false;

}  // namespace

Slab& Slab::operator=(Slab&& o) noexcept {
  if (this != &o) {
    Drop();
    pool_ = o.pool_;
    bytes_ = o.bytes_;
    o.bytes_ = nullptr;
  }
  return *this;
}

void Slab::Drop() {
  if (bytes_) pool_->Give(bytes_);
  bytes_ = nullptr;
}

SlabPool::~SlabPool() {
  for (uint8_t* p : free_) delete[] p;
}

Slab SlabPool::Take() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!free_.empty()) {
      uint8_t* p = free_.back();
      free_.pop_back();
      return Slab(this, p);
    }
    made_++;
  }
  return Slab(this, new uint8_t[kSlabBytes]);
}

void SlabPool::Give(uint8_t* bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  free_.push_back(bytes);
}

size_t SlabPool::Made() const {
  std::lock_guard<std::mutex> hold(lock_);
  return made_;
}

AddPipeline::AddPipeline(std::vector<std::unique_ptr<SourceJob>> jobs, uint32_t compression, ArchiveCancel cancel,
                         size_t threads)
    : jobs_(std::move(jobs)), compression_(compression), cancel_(cancel) {
  if (threads == 0) threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  workers_ = std::max<size_t>(1, threads);
  size_t n = std::min<size_t>(jobs_.size(), workers_);
  // Workers add helpers to threads_ with the lock held.
  std::lock_guard<std::mutex> hold(lock_);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Worker(); });
}

AddPipeline::~AddPipeline() {
  Abort();
  // No helper is started once abort_ is set; the list is complete here.
  for (auto& t : threads_) t.join();
}

size_t AddPipeline::Buffered() {
  std::lock_guard<std::mutex> hold(lock_);
  return buffered_;
}

void AddPipeline::Abort() {
  std::lock_guard<std::mutex> hold(lock_);
  abort_ = true;
  changed_.notify_all();
}

void AddPipeline::Worker() {
  SourceReader reader;
  z_stream zs, raw;
  std::memset(&zs, 0, sizeof zs);
  std::memset(&raw, 0, sizeof raw);
  bool zReady = compression_ == kCompressionZlib && deflateInit(&zs, 1) == Z_OK;
  tReader = &reader;
  tStream = zReady ? &zs : nullptr;
  tRaw = &raw;
  tRawReady = false;
  // Slices waiting come first: they belong to a source the writer needs.
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (!tasks_.empty()) {
      SliceTask* t = tasks_.front();
      tasks_.pop_front();
      hold.unlock();
      RunSlice(t);
      hold.lock();
      continue;
    }
    if (abort_) break;
    size_t i = next_.load();
    if (i < jobs_.size() && (i <= head_ || buffered_ < kAheadBudget)) {
      next_.store(i + 1);
      producing_++;
      hold.unlock();
      Produce(i);
      hold.lock();
      producing_--;
      changed_.notify_all();
      continue;
    }
    if (i >= jobs_.size() && producing_ == 0) break;
    changed_.wait(hold);
  }
  hold.unlock();
  if (zReady) deflateEnd(&zs);
  if (tRawReady) deflateEnd(&raw);
  tRawReady = false;
  tReader = nullptr;
  tStream = nullptr;
  tRaw = nullptr;
}

void AddPipeline::Buffer(SourceJob& job, Segment seg) {
  buffered_ += seg.Held();
  job.buffered += seg.Held();
  job.segments.push_back(std::move(seg));
}

// The writer's job may buffer while its own bytes (published, and slices
// on their way) are within the budget: the writer drains them, whatever the
// jobs behind it hold. The others may while the bytes of all jobs are.
bool AddPipeline::MayBuffer(size_t index) const {
  const SourceJob& job = *jobs_[index];
  return index <= head_ ? job.buffered + job.slicesBytes < kBufferBudget : buffered_ + slicing_ < kBufferBudget;
}

void AddPipeline::PublishSlices(SourceJob& job) {
  while (!job.slices.empty() && job.slices.front()->done) {
    std::unique_ptr<SliceTask> t = std::move(job.slices.front());
    job.slices.pop_front();
    job.slicesOut--;
    job.slicesBytes -= t->counted;
    slicing_ -= t->counted;
    if (!job.abandoned && !t->out.chunks.empty()) Buffer(job, std::move(t->out));
  }
}

void AddPipeline::RunSlice(SliceTask* task) {
  SourceJob& job = *jobs_[task->job];
  if (!tRawReady && tRaw && compression_ == kCompressionZlib)
    tRawReady = deflateInit2(tRaw, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  z_stream* zs = tRawReady ? tRaw : nullptr;
  bool ok = zs && deflateReset(zs) == Z_OK &&
            (task->dictionary == 0 || deflateSetDictionary(zs, task->input.get(), uInt(task->dictionary)) == Z_OK);
  Segment work;
  if (ok) {
    work.slab = pool_.Take();
    size_t pos = task->dictionary;
    for (size_t k = 0; k < task->reads.size() && ok; ++k) {
      const uint32_t n = task->reads[k];
      const bool lastRead = k + 1 == task->reads.size();
      const int flush = !lastRead ? Z_NO_FLUSH : task->last ? Z_FINISH : Z_SYNC_FLUSH;
      ok = DeflateRead(zs, task->input.get() + pos, n, flush, work);
      pos += n;
    }
  }
  task->input.Drop();
  if (ok) task->out = Finish(work);
  work.slab.Drop();
  std::lock_guard<std::mutex> hold(lock_);
  if (!ok) job.sliceFailed = true;
  task->done = true;
  PublishSlices(job);
  changed_.notify_all();
}

bool AddPipeline::ProduceSliced(size_t index, HANDLE h, uint32_t* crcOut) {
  SourceJob& job = *jobs_[index];
  SourceReader& reader = *tReader;
  reader.Reset(h, (uint64_t(job.info.nFileSizeHigh) << 32) | job.info.nFileSizeLow);
  uint32_t crc = crc32(0, nullptr, 0);
  uLong adler = adler32(0, nullptr, 0);
  const size_t inFlight = 2 * workers_ + 2;
  auto push = [&](const uint8_t* bytes, uint32_t n) {
    Segment s;
    s.data.assign(bytes, bytes + n);
    s.size = n;
    s.chunks.push_back({0, n, 0, false});
    Buffer(job, std::move(s));
    changed_.notify_all();
  };
  {
    // The zlib header of level 1 with the default window.
    const uint8_t header[2] = {0x78, 0x01};
    std::lock_guard<std::mutex> hold(lock_);
    if (!job.abandoned) push(header, 2);
  }
  std::vector<uint8_t> window;
  window.reserve(kWindow);
  bool ok = true, last = false;
  std::unique_lock<std::mutex> hold(lock_, std::defer_lock);
  // Runs a waiting slice, or waits for a change; with the lock held.
  auto helpOrWait = [&] {
    if (tasks_.empty()) {
      changed_.wait(hold);
      return;
    }
    SliceTask* other = tasks_.front();
    tasks_.pop_front();
    hold.unlock();
    RunSlice(other);
    hold.lock();
  };
  while (!last) {
    // A slice's slab is counted from before it is read.
    hold.lock();
    for (;;) {
      if (abort_ || job.abandoned || Cancelled(cancel_)) {
        ok = false;
        break;
      }
      if (job.slicesOut < inFlight && MayBuffer(index)) break;
      helpOrWait();
    }
    if (ok) {
      job.slicesOut++;
      job.slicesBytes += SlabPool::kSlabBytes;
      slicing_ += SlabPool::kSlabBytes;
      // Fewer sources than workers: helpers take the slices.
      if (threads_.size() < workers_) {
        try {
          threads_.emplace_back([this] { Worker(); });
        } catch (const std::system_error&) {}
      }
    }
    hold.unlock();
    if (!ok) break;
    auto task = std::make_unique<SliceTask>();
    task->job = index;
    task->counted = SlabPool::kSlabBytes;
    task->input = pool_.Take();
    uint8_t* in = task->input.get();
    std::memcpy(in, window.data(), window.size());
    task->dictionary = task->inputSize = window.size();
    task->reads.reserve(kSliceReads);
    for (size_t r = 0; r < kSliceReads && !last; ++r) {
      size_t at = task->inputSize;
      size_t n = reader.Read(in + at, kChunkSize);
      task->inputSize = at + n;
      task->reads.push_back(uint32_t(n));
      crc = crc32(crc, in + at, uInt(n));
      adler = adler32(adler, in + at, uInt(n));
      if (n < kChunkSize) last = true;
    }
    task->last = last;
    const size_t keep = std::min(kWindow, task->inputSize);
    window.assign(in + task->inputSize - keep, in + task->inputSize);
    hold.lock();
    tasks_.push_back(task.get());
    job.slices.push_back(std::move(task));
    changed_.notify_all();
    hold.unlock();
  }
  hold.lock();
  while (job.slicesOut > 0) helpOrWait();
  if (job.sliceFailed) ok = false;
  if (ok && !job.abandoned) {
    const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
    push(trailer, 4);
  }
  hold.unlock();
  *crcOut = crc;
  return ok;
}

void AddPipeline::Publish(size_t index, Segment& seg, bool last) {
  SourceJob& job = *jobs_[index];
  Segment out;
  if (!seg.chunks.empty()) out = Finish(seg);
  std::unique_lock<std::mutex> hold(lock_);
  if (!out.chunks.empty() && !job.abandoned) Buffer(job, std::move(out));
  if (last) job.finished = true;
  changed_.notify_all();
  if (last) return;
  // Jobs behind the writer's wait while too much is buffered.
  changed_.wait(hold, [&] { return abort_ || MayBuffer(index); });
  hold.unlock();
  if (!seg.slab) seg.slab = pool_.Take();
}

void AddPipeline::Produce(size_t index) {
  SourceJob& job = *jobs_[index];
  WIN32_FILE_ATTRIBUTE_DATA info;
  bool found = true;
  DWORD lookupError = 0;
  if (job.known) {
    info = job.info;  // set before the workers began
  } else {
    found = GetFileAttributesExW(job.path.c_str(), GetFileExInfoStandard, &info);
    lookupError = found ? 0 : GetLastError();
  }
  // Once a job is finished the writer may release it: nothing of it is
  // touched after that.
  const bool done = !found || job.skip;
  if (!job.known || done) {
    std::lock_guard<std::mutex> hold(lock_);
    job.lookedUp = true;
    job.found = found;
    job.lookupError = lookupError;
    if (found) job.info = info;
    if (done) job.openDone = job.finished = true;
    changed_.notify_all();
  }
  if (done) return;

  // Read-only, hidden and system sources are opened as normal files and get
  // their attributes back afterwards.
  const bool inMemory = job.read != nullptr;
  const DWORD saved = info.dwFileAttributes;
  const bool special = !inMemory && (saved & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  if (special) SetFileAttributesW(job.path.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (!inMemory)
    h = CreateFileW(job.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  DWORD openError = !inMemory && h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (h == INVALID_HANDLE_VALUE && special) SetFileAttributesW(job.path.c_str(), saved);
  const bool opened = inMemory || h != INVALID_HANDLE_VALUE;
  {
    // An opened source's first output (every source publishes some, or its
    // end, and tells) wakes the writer: one hand-off a small file, not two.
    std::lock_guard<std::mutex> hold(lock_);
    job.openDone = true;
    job.opened = opened;
    job.openError = openError;
    if (!job.opened) {
      job.finished = true;
      changed_.notify_all();
    }
  }
  if (!opened) return;

  SourceReader& reader = *tReader;
  const uint64_t listed = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (inMemory)
    reader.Reset(job.read, job.readContext);
  else
    reader.Reset(h, listed);
  uint8_t in[kChunkSize];
  uint32_t crc = crc32(0, nullptr, 0);
  const uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // Output is made in a slab; a small source's is handed on in a buffer of
  // its size, so jobs waiting behind the writer hold only what they made.
  Segment seg;
  auto stopped = [&] {
    if (Cancelled(cancel_)) return true;
    std::lock_guard<std::mutex> hold(lock_);
    return abort_ || job.abandoned;
  };
  bool ok = true;
  const bool sliced = !inMemory && compression_ == kCompressionZlib && size >= kSliceFrom;
  if (!sliced) seg.slab = pool_.Take();
  if (sliced) {
    ok = ProduceSliced(index, h, &crc);
  } else if (compression_ == kCompressionZlib) {
    z_stream* zs = tStream;
    if (!zs || deflateReset(zs) != Z_OK) {
      ok = false;
    } else {
      bool finishedStream = false;
      for (;;) {
        size_t n = reader.Read(in, sizeof in);
        if (n == 0 && finishedStream) break;
        crc = crc32(crc, in, uInt(n));
        int flush = n < sizeof in ? Z_FINISH : Z_NO_FLUSH;
        if (!DeflateRead(zs, in, uint32_t(n), flush, seg)) {
          ok = false;
          break;
        }
        if (flush == Z_FINISH) finishedStream = true;
        if (seg.size >= kSegmentBytes) {
          if (stopped()) {
            ok = false;
            break;
          }
          Publish(index, seg, false);
        }
      }
    }
  } else {
    for (;;) {
      size_t at = seg.size;
      size_t n = reader.Read(seg.slab.get() + at, kChunkSize);
      if (n == 0) break;
      crc = crc32(crc, seg.slab.get() + at, uInt(n));
      seg.size = at + n;
      seg.chunks.push_back({uint32_t(at), uint32_t(n), uint32_t(n), true});
      if (seg.size >= kSegmentBytes) {
        if (stopped()) {
          ok = false;
          break;
        }
        Publish(index, seg, false);
      }
    }
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (special) SetFileAttributesW(job.path.c_str(), saved);
  {
    std::lock_guard<std::mutex> hold(lock_);
    job.crc = crc;
    job.incomplete = !ok;
  }
  if (!ok) {
    seg.size = 0;
    seg.chunks.clear();
  }
  Publish(index, seg, true);
}

void AddPipeline::WaitLookup(size_t i) {
  std::unique_lock<std::mutex> hold(lock_);
  head_ = i;
  changed_.notify_all();
  changed_.wait(hold, [&] { return jobs_[i]->lookedUp; });
}

void AddPipeline::WaitOpen(size_t i) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return jobs_[i]->openDone; });
}

bool AddPipeline::NextSegment(size_t i, Segment* out) {
  std::unique_lock<std::mutex> hold(lock_);
  SourceJob& job = *jobs_[i];
  changed_.wait(hold, [&] { return !job.segments.empty() || job.finished; });
  if (job.segments.empty()) return false;
  *out = std::move(job.segments.front());
  job.segments.pop_front();
  buffered_ -= out->Held();
  job.buffered -= out->Held();
  changed_.notify_all();
  return true;
}

void AddPipeline::Release(size_t i) {
  std::lock_guard<std::mutex> hold(lock_);
  SourceJob& job = *jobs_[i];
  buffered_ -= job.buffered;
  job.buffered = 0;
  job.segments.clear();
  job.abandoned = true;
  head_ = i + 1;
  // A finished job is no worker's any more: its memory goes now, so that a
  // large tree does not keep every source's state to the end.
  if (job.finished && job.slicesOut == 0) jobs_[i].reset();
  changed_.notify_all();
}

}  // namespace mrv
