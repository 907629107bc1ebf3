// The writers of extracted files: a pool that rebuilds small files on worker
// threads, and a writer thread for one large file.
#pragma once
#include <zlib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveRecords.h"
#include "VolumeSet.h"

namespace mrv {

constexpr size_t kExtractChunk = 64 * 1024;

// Rebuilds small files on worker threads: the writer reads and deciphers
// each file's stored bytes in order, the workers create the files, inflate,
// check and close them. Creating many files is then no longer one at a time.
class RebuildPool {
 public:
  struct Task {
    size_t order = 0;
    std::u16string path;
    std::vector<uint8_t> stored;
    uint32_t compression = kCompressionZlib;
    uint32_t crc = 0;
    uint64_t originalSize = 0;
    bool setTimes = false;
    FILETIME created{}, accessed{}, written{};
    DWORD attributes = 0;
  };
  struct Result {
    size_t order;
    bool ok;
    FailureRecord record;
  };

  explicit RebuildPool(ArchiveCancel cancel) : cancel_(cancel) {}
  ~RebuildPool() { Drain(); }

  void Submit(Task t) {
    std::unique_lock<std::mutex> hold(lock_);
    if (threads_.empty()) {
      size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
      for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
    }
    // Bounded memory, and never two writers of one path at once.
    room_.wait(hold, [&] { return queuedBytes_ < kQueueBudget && !busy_.count(t.path); });
    queuedBytes_ += t.stored.size();
    busy_.insert(t.path);
    tasks_.push_back(std::move(t));
    ready_.notify_one();
  }

  bool DiskFull() {
    std::lock_guard<std::mutex> hold(lock_);
    return diskFull_;
  }

  // Waits for every task and stops the workers.
  std::vector<Result> Drain() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      closing_ = true;
      ready_.notify_all();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard<std::mutex> hold(lock_);
    closing_ = false;
    return std::move(results_);
  }

 private:
  static constexpr size_t kQueueBudget = 64u << 20;

  void Work() {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    bool zReady = inflateInit(&zs) == Z_OK;
    std::vector<uint8_t> buf(kExtractChunk);
    for (;;) {
      Task t;
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [&] { return !tasks_.empty() || closing_; });
        if (tasks_.empty()) break;
        t = std::move(tasks_.front());
        tasks_.pop_front();
      }
      Result r{t.order, false, {}};
      std::memset(&r.record, 0, sizeof r.record);
      bool skip;
      {
        std::lock_guard<std::mutex> hold(lock_);
        skip = diskFull_;  // extraction stops at a full disk
      }
      if (!skip) r.ok = zReady && Rebuild(t, zs, buf, &r.record);
      std::lock_guard<std::mutex> hold(lock_);
      if (r.record.error == ERROR_DISK_FULL || r.record.error == ERROR_HANDLE_DISK_FULL) diskFull_ = true;
      queuedBytes_ -= t.stored.size();
      busy_.erase(t.path);
      results_.push_back(r);
      room_.notify_all();
    }
    if (zReady) inflateEnd(&zs);
  }

  bool Rebuild(const Task& t, z_stream& zs, std::vector<uint8_t>& buf, FailureRecord* record) {
    HANDLE out = CreateFileW(t.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
      SetFileAttributesW(t.path.c_str(), FILE_ATTRIBUTE_NORMAL);
      out = CreateFileW(t.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (out == INVALID_HANDLE_VALUE) {
      FillRecord(record, t.path, kFailureExtract, GetLastError());
      return false;
    }
    DWORD failure = 0;
    bool cancelled = false;
    uint32_t crc = crc32(0, nullptr, 0);
    uint64_t written = 0;
    auto put = [&](const uint8_t* p, size_t n) {
      // Never more than the entry says: the entry is damaged.
      if (n > t.originalSize - written) {
        failure = ERROR_FILE_CORRUPT;
        return false;
      }
      written += n;
      DWORD done = 0;
      if (n && (!WriteFile(out, p, DWORD(n), &done, nullptr) || done != n)) {
        failure = GetLastError() ? GetLastError() : DWORD(ERROR_DISK_FULL);
        return false;
      }
      crc = crc32(crc, p, uInt(n));
      return true;
    };
    if (t.compression == kCompressionStored) {
      for (size_t at = 0; at < t.stored.size() && !failure;) {
        if (Cancelled(cancel_)) {
          cancelled = true;
          break;
        }
        size_t n = std::min(t.stored.size() - at, buf.size());
        put(t.stored.data() + at, n);
        at += n;
      }
    } else if (inflateReset(&zs) != Z_OK) {
      failure = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      zs.next_in = const_cast<uint8_t*>(t.stored.data());
      zs.avail_in = uInt(t.stored.size());
      int z = Z_OK;
      do {
        if (Cancelled(cancel_)) {
          cancelled = true;
          break;
        }
        zs.next_out = buf.data();
        zs.avail_out = uInt(buf.size());
        z = inflate(&zs, Z_FINISH);
        if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) break;
        if (!put(buf.data(), buf.size() - zs.avail_out)) break;
      } while (z != Z_STREAM_END && zs.avail_out == 0);
      if (!failure && !cancelled && z != Z_STREAM_END) failure = ERROR_CRC;
    }
    if (!failure && !cancelled && written != t.originalSize) failure = ERROR_FILE_CORRUPT;
    if (!failure && !cancelled && crc != t.crc) failure = ERROR_CRC;
    if (!failure && !cancelled && t.setTimes) SetFileTime(out, &t.created, &t.accessed, &t.written);
    CloseHandle(out);
    if (failure || cancelled) {
      DeleteFileW(t.path.c_str());
      if (failure) FillRecord(record, t.path, kFailureExtract, failure);
      return false;
    }
    // A file made with CREATE_ALWAYS has FILE_ATTRIBUTE_ARCHIVE already.
    if (t.attributes != FILE_ATTRIBUTE_ARCHIVE) SetFileAttributesW(t.path.c_str(), t.attributes);
    return true;
  }

  ArchiveCancel cancel_;
  std::mutex lock_;
  std::condition_variable ready_, room_;
  std::deque<Task> tasks_;
  std::unordered_set<std::u16string> busy_;
  std::vector<Result> results_;
  std::vector<std::thread> threads_;
  size_t queuedBytes_ = 0;
  bool diskFull_ = false;
  bool closing_ = false;
};

// Writes a rebuilt file on its own thread, with its CRC, while the caller
// reads, deciphers and inflates the next part.
class OutputWriter {
 public:
  static constexpr size_t kBufferSize = 256 * 1024;

  explicit OutputWriter(HANDLE h) : h_(h), thread_([this] { Run(); }) {}
  ~OutputWriter() { Finish(); }

  // A buffer of kBufferSize bytes to fill; waits while enough are queued.
  std::vector<uint8_t> Acquire() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return queue_.size() < 4 || failure_; });
    if (!spare_.empty()) {
      std::vector<uint8_t> b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    return std::vector<uint8_t>(kBufferSize);
  }
  // Queues the first n bytes of b; false once a write has failed.
  bool Submit(std::vector<uint8_t> b, size_t n) {
    std::lock_guard<std::mutex> hold(lock_);
    if (failure_) return false;
    if (n) queue_.push_back({std::move(b), n});
    changed_.notify_all();
    return true;
  }
  // Waits until everything is written; the system error of a failed write.
  DWORD Finish() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      closing_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return failure_;
  }
  uint32_t Crc() const { return crc_; }

 private:
  void Run() {
    for (;;) {
      std::pair<std::vector<uint8_t>, size_t> item;
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      DWORD done = 0;
      DWORD error = 0;
      if (!failure_ && (!WriteFile(h_, item.first.data(), DWORD(item.second), &done, nullptr) || done != item.second))
        error = GetLastError() ? GetLastError() : DWORD(ERROR_DISK_FULL);
      if (!error) crc_ = crc32(crc_, item.first.data(), uInt(item.second));
      std::lock_guard<std::mutex> hold(lock_);
      if (error && !failure_) failure_ = error;
      spare_.push_back(std::move(item.first));
      changed_.notify_all();
    }
  }

  HANDLE h_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::pair<std::vector<uint8_t>, size_t>> queue_;
  std::vector<std::vector<uint8_t>> spare_;
  DWORD failure_ = 0;
  uint32_t crc_ = crc32(0, nullptr, 0);
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace mrv
