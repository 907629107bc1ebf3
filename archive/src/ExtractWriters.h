// The writers of extracted files: a pool of worker threads that each read,
// decipher, inflate, check and write whole files, several files at once, and
// a writer thread that lets one large file be written while it is inflated.
#pragma once
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ArchiveRecords.h"
#include "VolumeSet.h"

namespace mrv {

// A file whose stored bytes exceed this is written by its own writer thread
// while its worker inflates, and is started before the smaller ones.
constexpr uint64_t kLargeStoredFile = 4u << 20;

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

// The same interface as OutputWriter, writing in the calling thread into
// one buffer kept from file to file: for files that are written in a few
// calls.
class DirectWriter {
 public:
  DirectWriter(HANDLE h, std::vector<uint8_t>* buffer) : h_(h), buffer_(buffer) {
    if (buffer_->size() < OutputWriter::kBufferSize) buffer_->resize(OutputWriter::kBufferSize);
  }
  std::vector<uint8_t> Acquire() { return std::move(*buffer_); }
  bool Submit(std::vector<uint8_t> b, size_t n) {
    DWORD done = 0;
    if (!failure_ && n && (!WriteFile(h_, b.data(), DWORD(n), &done, nullptr) || done != n))
      failure_ = GetLastError() ? GetLastError() : DWORD(ERROR_DISK_FULL);
    if (!failure_) crc_ = crc32(crc_, b.data(), uInt(n));
    *buffer_ = std::move(b);
    return !failure_;
  }
  DWORD Finish() { return failure_; }
  uint32_t Crc() const { return crc_; }

 private:
  HANDLE h_;
  std::vector<uint8_t>* buffer_;
  DWORD failure_ = 0;
  uint32_t crc_ = crc32(0, nullptr, 0);
};

// The same interface, copying into a buffer of the caller's that holds the
// whole file.
class MemoryWriter {
 public:
  MemoryWriter(uint8_t* to, size_t capacity) : to_(to), capacity_(capacity) {}
  ~MemoryWriter() { SecureWipe(buffer_.data(), buffer_.size()); }
  std::vector<uint8_t> Acquire() {
    if (buffer_.size() < kChunk) buffer_.resize(kChunk);
    return std::move(buffer_);
  }
  bool Submit(std::vector<uint8_t> b, size_t n) {
    if (!failure_ && n > capacity_ - used_) failure_ = ERROR_FILE_CORRUPT;
    if (!failure_ && n) {
      std::memcpy(to_ + used_, b.data(), n);
      used_ += n;
      crc_ = crc32(crc_, b.data(), uInt(n));
    }
    buffer_ = std::move(b);
    return !failure_;
  }
  DWORD Finish() { return failure_; }
  uint32_t Crc() const { return crc_; }
  size_t Used() const { return used_; }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  uint8_t* to_;
  size_t capacity_, used_ = 0;
  std::vector<uint8_t> buffer_;
  DWORD failure_ = 0;
  uint32_t crc_ = crc32(0, nullptr, 0);
};

// Rebuilds files on worker threads. Every worker reads the stored bytes of
// its file from the volumes itself (reads at an offset, deciphered in the
// worker), so that reading, inflating and writing of several files overlap.
// Large files are started first, in the order submitted; small ones are
// taken folder by folder in that order, each worker from a folder no other
// worker is writing in when there is one (files made side by side in one
// folder wait for each other on the host's lock of that folder). Two files
// of one name (without regard to case) are never written at once, and the
// later one is started after the earlier one has ended.
class RebuildPool {
 public:
  struct Piece {
    const ArchiveFile* file;
    uint64_t offset;  // in the volume's data area
    uint64_t size;    // stored bytes
  };
  struct Task {
    size_t order = 0;
    std::u16string path;
    std::vector<Piece> pieces;
    uint64_t storedSize = 0;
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

  // `progress` (may be null) grows by the stored bytes read.
  RebuildPool(ArchiveCancel cancel, ULONGLONG* progress) : cancel_(cancel), progress_(progress) {}
  ~RebuildPool() { Drain(); }

  void Submit(Task t) {
    std::u16string key = FoldedName(t.path);
    std::unique_lock<std::mutex> hold(lock_);
    // One worker more for each file up to the limit: a single entry takes
    // one thread.
    if (threads_.size() < workerLimit_) threads_.emplace_back([this] { Work(); });
    // Bounded memory, and files of one name one after the other.
    room_.wait(hold, [&] { return smallCount_ + large_.size() < kQueueLimit && !busy_.count(key); });
    if (t.storedSize > kLargeStoredFile) {
      large_.push_back(std::move(t));
    } else {
      std::u16string folder = FolderOf(key);
      std::deque<Task>& q = small_[folder];
      if (q.empty()) smallOrder_.push_back(std::move(folder));
      q.push_back(std::move(t));
      ++smallCount_;
    }
    busy_.insert(std::move(key));
    ready_.notify_one();
  }

  // Reads the task's file into `to` (which holds its original size) on the
  // calling thread; 0, or why it cannot be read.
  DWORD ReadInto(const Task& t, uint8_t* to, size_t capacity) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return ERROR_NOT_ENOUGH_MEMORY;
    Buffers buffers;
    MemoryWriter writer(to, capacity);
    bool cancelled = false;
    DWORD failure = Decode(t, zs, buffers, writer, &cancelled);
    inflateEnd(&zs);
    if (!failure) failure = writer.Finish();
    if (!failure && cancelled) failure = ERROR_CANCELLED;
    if (!failure && (writer.Crc() != t.crc || writer.Used() != t.originalSize)) failure = ERROR_CRC;
    return failure;
  }

  bool DiskFull() {
    std::lock_guard<std::mutex> hold(lock_);
    return diskFull_;
  }

  // Waits for every task and stops the workers; the files that were not
  // rebuilt (cancelled or skipped ones without a record).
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
  static constexpr size_t kQueueLimit = 4096;
  static constexpr size_t kReadChunk = 1u << 20;
  // Asked once: the count is read from the host's files on every call.
  const size_t workerLimit_ = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);

  static std::u16string FoldedName(const std::u16string& path) {
    std::u16string key = path;
    for (char16_t& c : key)
      if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return key;
  }

  static std::u16string FolderOf(const std::u16string& key) {
    size_t slash = key.find_last_of(u'\\');
    return slash == std::u16string::npos ? std::u16string() : key.substr(0, slash);
  }

  // The next small file and its folder (lock held, one queued).
  Task TakeSmall(std::u16string* folder) {
    auto pick = std::find_if(smallOrder_.begin(), smallOrder_.end(),
                             [&](const std::u16string& f) { return !writing_.count(f); });
    if (pick == smallOrder_.end()) pick = smallOrder_.begin();
    *folder = *pick;
    auto q = small_.find(*pick);
    Task t = std::move(q->second.front());
    q->second.pop_front();
    --smallCount_;
    if (q->second.empty()) {
      small_.erase(q);
      smallOrder_.erase(pick);
    }
    return t;
  }

  struct Buffers {
    std::vector<uint8_t> in, scratch, out;
    ~Buffers() {
      // Deciphered archive bytes do not stay in freed memory.
      SecureWipe(in.data(), in.size());
      SecureWipe(scratch.data(), scratch.size());
    }
  };

  void Work() {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    bool zReady = inflateInit2(&zs, -MAX_WBITS) == Z_OK;
    Buffers buffers;
    for (;;) {
      Task t;
      std::u16string folder;
      bool skip;
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [&] { return !large_.empty() || smallCount_ || closing_; });
        if (large_.empty() && !smallCount_) break;
        if (!large_.empty()) {
          t = std::move(large_.front());
          large_.pop_front();
          folder = FolderOf(FoldedName(t.path));
        } else {
          t = TakeSmall(&folder);
        }
        ++writing_[folder];
        room_.notify_all();
        skip = diskFull_ || Cancelled(cancel_);  // extraction stops at a full disk
      }
      Result r{t.order, false, {}};
      std::memset(&r.record, 0, sizeof r.record);
      if (!skip) {
        if (!zReady)
          FillRecord(&r.record, t.path, kFailureExtract, ERROR_NOT_ENOUGH_MEMORY);
        else
          r.ok = Rebuild(t, zs, buffers, &r.record);
      }
      const std::u16string key = FoldedName(t.path);
      std::lock_guard<std::mutex> hold(lock_);
      if (r.record.error == ERROR_DISK_FULL || r.record.error == ERROR_HANDLE_DISK_FULL) diskFull_ = true;
      busy_.erase(key);
      if (auto w = writing_.find(folder); w != writing_.end() && --w->second == 0) writing_.erase(w);
      if (!r.ok) results_.push_back(r);
      room_.notify_all();
    }
    if (zReady) inflateEnd(&zs);
  }

  void AddProgress(uint64_t n) {
    if (!progress_) return;
    std::lock_guard<std::mutex> hold(progressLock_);
    *progress_ += n;
  }

  // Opens the output file. A new name is made at once; a name that is taken
  // is replaced unless it is a link (what is written there would land
  // elsewhere) or a folder.
  HANDLE OpenOutput(const Task& t, FailureRecord* record, bool* mayDelete) {
    *mayDelete = true;
    HANDLE out = CreateFileW(t.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out != INVALID_HANDLE_VALUE) return out;
    DWORD error = GetLastError();
    // A read-only file of that name is refused with ERROR_ACCESS_DENIED.
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
      DWORD a = GetFileAttributesW(t.path.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        *mayDelete = false;
        FillRecord(record, t.path, kFailureExtract, ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
      out = CreateFileW(t.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (out == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        // A read-only file of that name is replaced.
        SetFileAttributesW(t.path.c_str(), FILE_ATTRIBUTE_NORMAL);
        out = CreateFileW(t.path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      }
      error = GetLastError();
    }
    if (out == INVALID_HANDLE_VALUE) {
      *mayDelete = false;
      FillRecord(record, t.path, kFailureExtract, error);
    }
    return out;
  }

  // Deflate with a window of at most 32 KiB, no preset dictionary, and the
  // header check (RFC 1950).
  static bool ZlibHeader(const uint8_t h[2]) {
    return (h[0] & 0x0F) == 8 && (h[0] >> 4) <= 7 && ((h[0] << 8) | h[1]) % 31 == 0 && !(h[1] & 0x20);
  }

  static DWORD ReadError() { return GetLastError() ? GetLastError() : DWORD(ERROR_READ_FAULT); }

  // Reads, inflates and hands the file's bytes to the writer. 0, or why the
  // file cannot be rebuilt; a write error is the writer's.
  template <class Writer>
  DWORD Decode(const Task& t, z_stream& zs, Buffers& b, Writer& writer, bool* cancelled) {
    // Bytes handed to the writer; never more than the entry's size.
    uint64_t produced = 0;
    if (t.compression == kCompressionStored) {
      for (const Piece& p : t.pieces) {
        for (uint64_t at = 0; at < p.size;) {
          if (Cancelled(cancel_)) {
            *cancelled = true;
            return 0;
          }
          std::vector<uint8_t> out = writer.Acquire();
          size_t n = size_t(std::min<uint64_t>(p.size - at, out.size()));
          if (n > t.originalSize - produced) return ERROR_FILE_CORRUPT;
          if (!p.file->ReadDataAt(p.offset + at, out.data(), n, &b.scratch)) return ReadError();
          AddProgress(n);
          at += n;
          produced += n;
          if (!writer.Submit(std::move(out), n)) return 0;
        }
      }
    } else {
      if (inflateReset(&zs) != Z_OK) return ERROR_NOT_ENOUGH_MEMORY;
      // The stream's two-byte zlib header is checked here and the deflate
      // data inflated raw: the CRC of the entry covers the bytes, so the
      // stream's Adler-32 is not computed a second time.
      uint8_t header[2];
      size_t headerHave = 0;
      int z = Z_OK;
      for (size_t pi = 0; pi < t.pieces.size() && z != Z_STREAM_END; ++pi) {
        const Piece& p = t.pieces[pi];
        for (uint64_t at = 0; at < p.size && z != Z_STREAM_END;) {
          if (Cancelled(cancel_)) {
            *cancelled = true;
            return 0;
          }
          // The read buffer grows to what the entries need, up to one chunk.
          const size_t want = size_t(std::min<uint64_t>(p.size - at, kReadChunk));
          if (b.in.size() < want) {
            SecureWipe(b.in.data(), b.in.size());
            std::vector<uint8_t>(want).swap(b.in);
          }
          size_t n = size_t(std::min<uint64_t>(p.size - at, b.in.size()));
          if (!p.file->ReadDataAt(p.offset + at, b.in.data(), n, &b.scratch)) return ReadError();
          AddProgress(n);
          at += n;
          zs.next_in = b.in.data();
          zs.avail_in = uInt(n);
          if (headerHave < 2) {
            while (headerHave < 2 && zs.avail_in) {
              header[headerHave++] = *zs.next_in++;
              --zs.avail_in;
            }
            if (headerHave == 2 && (!ZlibHeader(header) || inflateReset2(&zs, -((header[0] >> 4) + 8)) != Z_OK))
              return ERROR_CRC;
            if (zs.avail_in == 0) continue;
          }
          do {
            std::vector<uint8_t> out = writer.Acquire();
            zs.next_out = out.data();
            zs.avail_out = uInt(out.size());
            z = inflate(&zs, Z_NO_FLUSH);
            if (z != Z_OK && z != Z_STREAM_END && z != Z_BUF_ERROR) {
              writer.Submit(std::move(out), 0);
              return ERROR_CRC;
            }
            size_t have = out.size() - zs.avail_out;
            bool full = zs.avail_out == 0;
            if (have > t.originalSize - produced) {
              writer.Submit(std::move(out), 0);
              return ERROR_FILE_CORRUPT;
            }
            produced += have;
            if (!writer.Submit(std::move(out), have)) return 0;
            if (z == Z_BUF_ERROR) break;
            if (!full && zs.avail_in == 0) break;
          } while (z != Z_STREAM_END);
        }
      }
      if (z != Z_STREAM_END) return ERROR_CRC;
    }
    return produced == t.originalSize ? 0 : DWORD(ERROR_FILE_CORRUPT);
  }

  bool Rebuild(const Task& t, z_stream& zs, Buffers& b, FailureRecord* record) {
    bool mayDelete = false;
    HANDLE out = OpenOutput(t, record, &mayDelete);
    if (out == INVALID_HANDLE_VALUE) return false;
    bool cancelled = false;
    DWORD failure = 0;
    uint32_t crc = 0;
    if (t.storedSize > kLargeStoredFile) {
      OutputWriter writer(out);
      failure = Decode(t, zs, b, writer, &cancelled);
      if (DWORD writeError = writer.Finish()) failure = writeError;
      crc = writer.Crc();
    } else {
      DirectWriter writer(out, &b.out);
      failure = Decode(t, zs, b, writer, &cancelled);
      if (DWORD writeError = writer.Finish()) failure = writeError;
      crc = writer.Crc();
    }
    if (!failure && !cancelled && crc != t.crc) failure = ERROR_CRC;
    if (!failure && !cancelled && t.setTimes) SetFileTime(out, &t.created, &t.accessed, &t.written);
    CloseHandle(out);
    if (failure || cancelled) {
      // A file that was not rebuilt whole is not left behind.
      if (mayDelete) DeleteFileW(t.path.c_str());
      if (failure) FillRecord(record, t.path, kFailureExtract, failure);
      return false;
    }
    // A file made with CREATE_NEW or CREATE_ALWAYS has FILE_ATTRIBUTE_ARCHIVE already.
    if (t.attributes != FILE_ATTRIBUTE_ARCHIVE) SetFileAttributesW(t.path.c_str(), t.attributes);
    return true;
  }

  ArchiveCancel cancel_;
  ULONGLONG* progress_;
  std::mutex lock_, progressLock_;
  std::condition_variable ready_, room_;
  std::deque<Task> large_;
  std::unordered_map<std::u16string, std::deque<Task>> small_;  // by folder
  std::deque<std::u16string> smallOrder_;                       // folders in small_, first submitted first
  size_t smallCount_ = 0;
  std::unordered_map<std::u16string, size_t> writing_;  // workers at a file, by folder
  std::unordered_set<std::u16string> busy_;
  std::vector<Result> results_;
  std::vector<std::thread> threads_;
  bool diskFull_ = false;
  bool closing_ = false;
};

}  // namespace mrv
