// Reading and compressing source files ahead of the archive writer.
//
// Worker threads look each source up (unless its listing was given), open
// it, read it in reads of 4096 bytes (served from one large read of the
// file) and turn every read into the chunks a single-threaded writer would
// append (the deflate output of each call with a 4096-byte output buffer, or
// the read itself when storing). The writer takes the jobs in order and
// replays their chunks, so the archive's bytes, its pieces and its volume
// splits are those of one thread doing everything. Buffered output of jobs
// behind the one being written is bounded.
//
// A large compressed source is cut into slices of 256 reads, compressed by
// any free worker: each slice is raw deflate primed with the 32 KiB before
// it and ended with a sync flush, the last one finishing; a zlib header
// and the Adler-32 trailer frame them into one zlib stream. The slicing
// depends only on the source's size and bytes, never on the workers, so
// the output is the same with one worker as with eight.
#pragma once
#include <win32/types.h>
#include <win32/files.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MrvArchive.h"

namespace mrv {

struct Chunk {
  uint32_t offset;  // into the segment's data
  uint32_t length;
  uint32_t readBytes;  // length of the source read that produced it
  bool firstOfRead;    // the first chunk of that read
};

class SlabPool;

// A buffer of kSlabBytes from the pipeline's pool, given back when dropped.
class Slab {
 public:
  Slab() = default;
  Slab(SlabPool* pool, uint8_t* bytes) : pool_(pool), bytes_(bytes) {}
  Slab(Slab&& o) noexcept : pool_(o.pool_), bytes_(o.bytes_) { o.bytes_ = nullptr; }
  Slab& operator=(Slab&& o) noexcept;
  ~Slab() { Drop(); }
  uint8_t* get() const { return bytes_; }
  explicit operator bool() const { return bytes_ != nullptr; }
  void Drop();

 private:
  SlabPool* pool_ = nullptr;
  uint8_t* bytes_ = nullptr;
};

// Large buffers of the workers, all of one size, reused: they are made once
// and come back to the pool whichever thread drops them, so that no
// thread's allocator keeps memory another thread freed.
class SlabPool {
 public:
  static constexpr size_t kSlabBytes = (1u << 20) + (128u << 10);
  SlabPool() = default;
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;
  ~SlabPool();
  Slab Take();
  void Give(uint8_t* bytes);
  size_t Made() const;  // slabs allocated so far

 private:
  mutable std::mutex lock_;
  std::vector<uint8_t*> free_;
  size_t made_ = 0;
};

// Output of a worker: a small one is held exactly in `data`, a large one in
// a slab.
struct Segment {
  Slab slab;
  std::vector<uint8_t> data;
  size_t size = 0;  // bytes in use
  std::vector<Chunk> chunks;
  const uint8_t* Bytes() const { return slab ? slab.get() : data.data(); }
  // Memory it holds, as counted against the pipeline's budget.
  size_t Held() const { return (slab ? SlabPool::kSlabBytes : data.capacity()) + chunks.capacity() * sizeof(Chunk); }
};

// A first-in first-out list that allocates nothing while empty.
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  T& front() { return items_[head_]; }
  void push_back(T v) { items_.push_back(std::move(v)); }
  void pop_front() {
    items_[head_++] = T();
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 64 && 2 * head_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + std::ptrdiff_t(head_));
      head_ = 0;
    }
  }
  void clear() {
    std::vector<T>().swap(items_);
    head_ = 0;
  }

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};

struct SliceTask;

struct SourceJob {
  std::u16string path;
  bool skip = false;   // looked up, but not read
  bool known = false;  // `info` given with the job: no look-up
  // A source the caller reads out (`info`, its listing, is known): never
  // opened, and stored in one stream that is never sliced.
  MrvReadSource read = nullptr;
  void* readContext = nullptr;

  // Filled by the worker; guarded by the pipeline's lock.
  bool lookedUp = false;
  bool found = false;
  DWORD lookupError = 0;
  WIN32_FILE_ATTRIBUTE_DATA info{};
  bool openDone = false;
  bool opened = false;
  DWORD openError = 0;
  Fifo<Segment> segments;
  size_t buffered = 0;  // memory `segments` hold
  bool finished = false;
  bool incomplete = false;  // stopped before the end of the source
  bool sliceFailed = false;
  bool abandoned = false;  // the writer gave the job up
  uint32_t crc = 0;
  // Sliced sources: compressed slices waiting for those before them.
  Fifo<std::unique_ptr<SliceTask>> slices;
  size_t slicesOut = 0;    // handed out and not yet published
  size_t slicesBytes = 0;  // their memory, counted until they are published
};

// One slice of a sliced source: its reads, after the dictionary.
struct SliceTask {
  size_t job = 0;
  Slab input;  // dictionary, then the reads
  size_t inputSize = 0;
  size_t dictionary = 0;
  std::vector<uint32_t> reads;
  bool last = false;  // ends the stream
  bool done = false;
  size_t counted = 0;  // bytes it adds to the pipeline's count until published
  Segment out;
};

class AddPipeline {
 public:
  // compression: 1 stored, 3 zlib level 1.
  // threads 0: one per processor, at most 8.
  AddPipeline(std::vector<std::unique_ptr<SourceJob>> jobs, uint32_t compression, ArchiveCancel cancel,
              size_t threads = 0);
  ~AddPipeline();

  size_t Count() const { return jobs_.size(); }
  SourceJob& Job(size_t i) { return *jobs_[i]; }

  // The writer's side, for the job it is at (in order).
  void WaitLookup(size_t i);
  void WaitOpen(size_t i);
  // Takes the next segment of job i; false when the job has no more.
  bool NextSegment(size_t i, Segment* out);
  // The writer is done with job i (whatever it consumed).
  void Release(size_t i);
  // Stops every worker at its next chunk.
  void Abort();
  // Slabs the pool has allocated (they bound the pipeline's large buffers).
  size_t SlabsMade() const { return pool_.Made(); }
  // Memory of output waiting for the writer, and the sources begun.
  size_t Buffered();
  size_t Begun() const { return next_.load(); }

 private:
  void Worker();
  void Produce(size_t index);
  void Publish(size_t index, Segment& seg, bool last);
  bool ProduceSliced(size_t index, HANDLE h, uint32_t* crc);
  // Compresses a slice and publishes what is ready; without the lock.
  void RunSlice(SliceTask* task);
  // Moves finished slices at the front of job i to its segments.
  void PublishSlices(SourceJob& job);
  void Buffer(SourceJob& job, Segment seg);  // with the lock held
  bool MayBuffer(size_t index) const;        // with the lock held

  SlabPool pool_;  // before jobs_: their segments give slabs back to it
  std::vector<std::unique_ptr<SourceJob>> jobs_;
  uint32_t compression_;
  ArchiveCancel cancel_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::atomic<size_t> next_{0};
  size_t head_ = 0;      // job the writer is at
  size_t buffered_ = 0;  // bytes of published segments not yet taken
  size_t slicing_ = 0;   // input bytes of slices of every job not yet published
  bool abort_ = false;
  std::deque<SliceTask*> tasks_;  // slices nobody compresses yet
  size_t producing_ = 0;          // sources being read
  size_t workers_ = 1;
  std::vector<std::thread> threads_;
};

}  // namespace mrv
