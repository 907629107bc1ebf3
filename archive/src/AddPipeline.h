// Reading and compressing source files ahead of the archive writer.
//
// Worker threads look each source up, open it, read it in reads of 4096
// bytes and turn every read into the chunks a single-threaded writer would
// append (the deflate output of each call with a 4096-byte output buffer, or
// the read itself when storing). The writer takes the jobs in order and
// replays their chunks, so the archive's bytes, its pieces and its volume
// splits are those of one thread doing everything. Buffered output of jobs
// behind the one being written is bounded.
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
  uint32_t offset;     // into the segment's data
  uint32_t length;
  uint32_t readBytes;  // length of the source read that produced it
  bool firstOfRead;    // the first chunk of that read
};

struct Segment {
  std::vector<uint8_t> data;
  std::vector<Chunk> chunks;
};

struct SourceJob {
  std::u16string path;
  bool skip = false;  // looked up, but not read

  // Filled by the worker; guarded by the pipeline's lock.
  bool lookedUp = false;
  bool found = false;
  DWORD lookupError = 0;
  WIN32_FILE_ATTRIBUTE_DATA info{};
  bool openDone = false;
  bool opened = false;
  DWORD openError = 0;
  std::deque<Segment> segments;
  bool finished = false;
  bool incomplete = false;  // stopped before the end of the source
  bool abandoned = false;   // the writer gave the job up
  uint32_t crc = 0;
};

class AddPipeline {
 public:
  // compression: 1 stored, 3 zlib level 1.
  AddPipeline(std::vector<std::unique_ptr<SourceJob>> jobs, uint32_t compression, ArchiveCancel cancel);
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

 private:
  void Worker();
  void Produce(size_t index);
  void Publish(size_t index, Segment& seg, bool last);

  std::vector<std::unique_ptr<SourceJob>> jobs_;
  uint32_t compression_;
  ArchiveCancel cancel_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::atomic<size_t> next_{0};
  size_t head_ = 0;        // job the writer is at
  size_t buffered_ = 0;    // bytes of published segments not yet taken
  bool abort_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mrv
