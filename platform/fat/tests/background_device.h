// An image device whose asynchronous reads end on a thread of its own, as
// the box's volume device's do, so that the volume reads ahead of readers.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fat/sector_device.h"

namespace fattest {

// Queues each asynchronous read as a job that one worker thread runs in the order asked, ending
// with the caller's callback on that thread. Plain reads, writes and flushes go straight to the
// image on the calling thread and don't wait for queued jobs. One mutex guards the queue and the
// stop flag.
class BackgroundReadsDevice : public vandu::fat::SectorDevice {
 public:
  static std::shared_ptr<BackgroundReadsDevice> Open(const std::string& image) {
    std::unique_ptr<vandu::fat::ImageFileDevice> disk(vandu::fat::ImageFileDevice::Open(image));
    return disk ? std::make_shared<BackgroundReadsDevice>(std::move(disk)) : nullptr;
  }
  explicit BackgroundReadsDevice(std::unique_ptr<vandu::fat::ImageFileDevice> disk)
      : disk_(std::move(disk)), worker_([this] { Serve(); }) {}
  ~BackgroundReadsDevice() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  uint64_t SectorCount() const override { return disk_->SectorCount(); }
  bool ReadSectors(uint64_t first, uint32_t count, void* out) override { return disk_->ReadSectors(first, count, out); }
  void ReadSectorsAsync(uint64_t first, uint32_t count, void* out, std::function<void(bool)> done) override {
    ++asyncReads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The job holds only the pointer, so the buffer must stay valid until done is called.
      queue_.push_back(
          [this, first, count, out, done = std::move(done)] { done(disk_->ReadSectors(first, count, out)); });
    }
    cv_.notify_all();
  }
  bool ReadsInBackground() const override { return true; }
  bool WriteSectors(uint64_t first, uint32_t count, const void* in) override {
    return disk_->WriteSectors(first, count, in);
  }
  bool Flush() override { return disk_->Flush(); }
  std::atomic<int> asyncReads{0};  // reads asked for in the background

 private:
  void Serve() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Stopping takes effect only on an empty queue, so reads still queued at destruction run
      // before the join returns.
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // Unlocked during the job, so that done can ask for another read, which takes this mutex,
      // without deadlock.
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::unique_ptr<vandu::fat::ImageFileDevice> disk_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  // Declared last because the thread starts during construction and uses the members above at
  // once.
  std::thread worker_;
};

}  // namespace fattest
