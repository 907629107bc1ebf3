#include "AddPipeline.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "ArchiveConstants.h"

namespace mrv {
namespace {

constexpr size_t kSegmentBytes = 1 << 20;
constexpr size_t kBufferBudget = 64u << 20;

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

bool Cancelled(ArchiveCancel cancel) { return cancel && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0; }

thread_local SourceReader* tReader = nullptr;
thread_local z_stream* tStream = nullptr;

}  // namespace

AddPipeline::AddPipeline(std::vector<std::unique_ptr<SourceJob>> jobs, uint32_t compression, ArchiveCancel cancel)
    : jobs_(std::move(jobs)), compression_(compression), cancel_(cancel) {
  size_t n = std::min<size_t>(jobs_.size(), std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8));
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Worker(); });
}

AddPipeline::~AddPipeline() {
  Abort();
  for (auto& t : threads_) t.join();
}

void AddPipeline::Abort() {
  std::lock_guard<std::mutex> hold(lock_);
  abort_ = true;
  changed_.notify_all();
}

void AddPipeline::Worker() {
  SourceReader reader;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  bool zReady = compression_ == kCompressionZlib && deflateInit(&zs, 1) == Z_OK;
  tReader = &reader;
  tStream = zReady ? &zs : nullptr;
  for (;;) {
    size_t i = next_.fetch_add(1);
    if (i >= jobs_.size()) break;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (abort_) break;
    }
    Produce(i);
  }
  if (zReady) deflateEnd(&zs);
  tReader = nullptr;
  tStream = nullptr;
}

void AddPipeline::Publish(size_t index, Segment& seg, bool last) {
  SourceJob& job = *jobs_[index];
  std::unique_lock<std::mutex> hold(lock_);
  if (!seg.chunks.empty() && !job.abandoned) {
    buffered_ += seg.data.size();
    job.segments.push_back(std::move(seg));
  }
  if (last) job.finished = true;
  changed_.notify_all();
  if (last) return;
  // Jobs behind the writer's wait while too much is buffered.
  changed_.wait(hold, [&] { return abort_ || index <= head_ || buffered_ < kBufferBudget; });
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
  Segment seg;
  seg.data.reserve(kSegmentBytes + 2 * kChunkSize);
  auto stopped = [&] {
    if (Cancelled(cancel_)) return true;
    std::lock_guard<std::mutex> hold(lock_);
    return abort_ || job.abandoned;
  };
  bool ok = true;
  if (compression_ == kCompressionZlib) {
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
        zs->next_in = in;
        zs->avail_in = uInt(n);
        bool first = true;
        do {
          size_t at = seg.data.size();
          seg.data.resize(at + kChunkSize);
          zs->next_out = seg.data.data() + at;
          zs->avail_out = kChunkSize;
          deflate(zs, flush);
          size_t have = kChunkSize - zs->avail_out;
          seg.data.resize(at + have);
          seg.chunks.push_back({uint32_t(at), uint32_t(have), uint32_t(n), first});
          first = false;
        } while (zs->avail_out == 0);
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
  changed_.notify_all();
  return true;
}

void AddPipeline::Release(size_t i) {
  std::lock_guard<std::mutex> hold(lock_);
  SourceJob& job = *jobs_[i];
  for (auto& s : job.segments) buffered_ -= s.data.size();
  job.segments.clear();
  job.abandoned = true;
  head_ = i + 1;
  changed_.notify_all();
}

}  // namespace mrv
