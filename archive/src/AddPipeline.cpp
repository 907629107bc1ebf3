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
constexpr size_t kBufferBudget = 64u << 20;
// Compressed sources from this size on are sliced.
constexpr uint64_t kSliceFrom = 1u << 20;
constexpr size_t kSliceReads = 256;
constexpr size_t kWindow = 32768;

// Reads a source in large blocks and hands it out in reads of at most the
// requested size, as single reads of that size would.
class SourceReader {
 public:
  SourceReader() : buf_(256 * 1024) {}
  void Reset(HANDLE h) {
    h_ = h;
    pos_ = len_ = 0;
  }
  size_t Read(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (pos_ == len_) {
        pos_ = len_ = 0;
        DWORD got = 0;
        if (!ReadFile(h_, buf_.data(), DWORD(buf_.size()), &got, nullptr)) got = 0;
        if (got == 0) break;
        len_ = got;
      }
      size_t take = std::min(n - done, len_ - pos_);
      std::memcpy(out + done, buf_.data() + pos_, take);
      pos_ += take;
      done += take;
    }
    return done;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
};

// Deflates one read into chunks of at most one output buffer each, calling
// again while the buffer comes back full.
void DeflateRead(z_stream* zs, const uint8_t* in, uint32_t n, int flush, Segment& seg) {
  zs->next_in = const_cast<uint8_t*>(in);
  zs->avail_in = n;
  bool first = true;
  do {
    size_t at = seg.data.size();
    seg.data.resize(at + kChunkSize);
    zs->next_out = seg.data.data() + at;
    zs->avail_out = kChunkSize;
    deflate(zs, flush);
    size_t have = kChunkSize - zs->avail_out;
    seg.data.resize(at + have);
    seg.chunks.push_back({uint32_t(at), uint32_t(have), n, first});
    first = false;
  } while (zs->avail_out == 0);
}

thread_local SourceReader* tReader = nullptr;
thread_local z_stream* tStream = nullptr;
thread_local z_stream* tRaw = nullptr;  // raw deflate for slices

}  // namespace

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
  bool rawReady = compression_ == kCompressionZlib && deflateInit2(&raw, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  tReader = &reader;
  tStream = zReady ? &zs : nullptr;
  tRaw = rawReady ? &raw : nullptr;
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
    if (i < jobs_.size()) {
      next_.store(i + 1);
      producing_++;
      hold.unlock();
      Produce(i);
      hold.lock();
      producing_--;
      changed_.notify_all();
      continue;
    }
    if (producing_ == 0) break;
    changed_.wait(hold);
  }
  hold.unlock();
  if (zReady) deflateEnd(&zs);
  if (rawReady) deflateEnd(&raw);
  tReader = nullptr;
  tStream = nullptr;
  tRaw = nullptr;
}

void AddPipeline::Buffer(SourceJob& job, Segment seg) {
  buffered_ += seg.data.size();
  job.buffered += seg.data.size();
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
  z_stream* zs = tRaw;
  bool ok = zs && deflateReset(zs) == Z_OK &&
            (task->dictionary == 0 || deflateSetDictionary(zs, task->input.data(), uInt(task->dictionary)) == Z_OK);
  Segment& seg = task->out;
  if (ok) {
    seg.data.reserve(task->input.size() - task->dictionary + 2 * kChunkSize);
    size_t pos = task->dictionary;
    for (size_t k = 0; k < task->reads.size(); ++k) {
      const uint32_t n = task->reads[k];
      const bool lastRead = k + 1 == task->reads.size();
      const int flush = !lastRead ? Z_NO_FLUSH : task->last ? Z_FINISH : Z_SYNC_FLUSH;
      DeflateRead(zs, task->input.data() + pos, n, flush, seg);
      pos += n;
    }
  }
  std::vector<uint8_t>().swap(task->input);
  std::lock_guard<std::mutex> hold(lock_);
  if (!ok) job.sliceFailed = true;
  task->done = true;
  PublishSlices(job);
  changed_.notify_all();
}

bool AddPipeline::ProduceSliced(size_t index, HANDLE h, uint32_t* crcOut) {
  SourceJob& job = *jobs_[index];
  SourceReader& reader = *tReader;
  reader.Reset(h);
  uint32_t crc = crc32(0, nullptr, 0);
  uLong adler = adler32(0, nullptr, 0);
  const size_t inFlight = 2 * workers_ + 2;
  auto push = [&](const uint8_t* bytes, uint32_t n) {
    Segment s;
    s.data.assign(bytes, bytes + n);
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
    auto task = std::make_unique<SliceTask>();
    task->job = index;
    task->input.reserve(window.size() + kSliceReads * kChunkSize);
    task->input = window;
    task->dictionary = window.size();
    for (size_t r = 0; r < kSliceReads && !last; ++r) {
      size_t at = task->input.size();
      task->input.resize(at + kChunkSize);
      size_t n = reader.Read(task->input.data() + at, kChunkSize);
      task->input.resize(at + n);
      task->reads.push_back(uint32_t(n));
      crc = crc32(crc, task->input.data() + at, uInt(n));
      adler = adler32(adler, task->input.data() + at, uInt(n));
      if (n < kChunkSize) last = true;
    }
    task->last = last;
    const size_t keep = std::min(kWindow, task->input.size());
    window.assign(task->input.end() - static_cast<std::ptrdiff_t>(keep), task->input.end());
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
      task->counted = task->input.capacity();
      job.slicesBytes += task->counted;
      slicing_ += task->counted;
      tasks_.push_back(task.get());
      job.slices.push_back(std::move(task));
      job.slicesOut++;
      // Fewer sources than workers: helpers take the slices.
      if (threads_.size() < workers_) {
        try {
          threads_.emplace_back([this] { Worker(); });
        } catch (const std::system_error&) {
        }
      }
      changed_.notify_all();
    }
    hold.unlock();
    if (!ok) break;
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
  std::unique_lock<std::mutex> hold(lock_);
  if (!seg.chunks.empty() && !job.abandoned) Buffer(job, std::move(seg));
  if (last) job.finished = true;
  changed_.notify_all();
  if (last) return;
  // Jobs behind the writer's wait while too much is buffered.
  changed_.wait(hold, [&] { return abort_ || MayBuffer(index); });
  seg = Segment();
  seg.data.reserve(kSegmentBytes + 2 * kChunkSize);
}

void AddPipeline::Produce(size_t index) {
  SourceJob& job = *jobs_[index];
  WIN32_FILE_ATTRIBUTE_DATA info;
  bool found = GetFileAttributesExW(job.path.c_str(), GetFileExInfoStandard, &info);
  DWORD lookupError = found ? 0 : GetLastError();
  {
    std::lock_guard<std::mutex> hold(lock_);
    job.lookedUp = true;
    job.found = found;
    job.lookupError = lookupError;
    if (found) job.info = info;
    if (!found || job.skip) job.openDone = job.finished = true;
    changed_.notify_all();
  }
  if (!found || job.skip) return;

  // Read-only, hidden and system sources are opened as normal files and get
  // their attributes back afterwards.
  const DWORD saved = info.dwFileAttributes;
  const bool special = saved & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  if (special) SetFileAttributesW(job.path.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE h = CreateFileW(job.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  DWORD openError = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    job.openDone = true;
    job.opened = h != INVALID_HANDLE_VALUE;
    job.openError = openError;
    if (!job.opened) job.finished = true;
    changed_.notify_all();
  }
  if (h == INVALID_HANDLE_VALUE) {
    if (special) SetFileAttributesW(job.path.c_str(), saved);
    return;
  }

  SourceReader& reader = *tReader;
  reader.Reset(h);
  uint8_t in[kChunkSize];
  uint32_t crc = crc32(0, nullptr, 0);
  const uint64_t size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // A small source's one segment is sized to it: jobs waiting behind the
  // writer hold only what they made.
  Segment seg;
  seg.data.reserve(size_t(std::min<uint64_t>(size, kSegmentBytes)) + 2 * kChunkSize);
  auto stopped = [&] {
    if (Cancelled(cancel_)) return true;
    std::lock_guard<std::mutex> hold(lock_);
    return abort_ || job.abandoned;
  };
  bool ok = true;
  if (compression_ == kCompressionZlib && size >= kSliceFrom) {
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
        DeflateRead(zs, in, uint32_t(n), flush, seg);
        if (flush == Z_FINISH) finishedStream = true;
        if (seg.data.size() >= kSegmentBytes) {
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
      size_t n = reader.Read(in, sizeof in);
      if (n == 0) break;
      crc = crc32(crc, in, uInt(n));
      size_t at = seg.data.size();
      seg.data.insert(seg.data.end(), in, in + n);
      seg.chunks.push_back({uint32_t(at), uint32_t(n), uint32_t(n), true});
      if (seg.data.size() >= kSegmentBytes) {
        if (stopped()) {
          ok = false;
          break;
        }
        Publish(index, seg, false);
      }
    }
  }
  CloseHandle(h);
  if (special) SetFileAttributesW(job.path.c_str(), saved);
  {
    std::lock_guard<std::mutex> hold(lock_);
    job.crc = crc;
    job.incomplete = !ok;
  }
  if (!ok) seg = Segment();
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
  buffered_ -= out->data.size();
  job.buffered -= out->data.size();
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
  changed_.notify_all();
}

}  // namespace mrv
