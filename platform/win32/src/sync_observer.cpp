// The test hook told of every file or folder whose fsync has returned.
#include "win32/sync_observer.h"

#include <mutex>

namespace vandu::win32 {
namespace {

std::mutex& Lock() {
  static std::mutex m;
  return m;
}

SyncObserver& Observer() {
  static SyncObserver o;
  return o;
}

}  // namespace

void SetSyncObserver(SyncObserver observer) {
  std::lock_guard<std::mutex> g(Lock());
  Observer() = std::move(observer);
}

void NoteSynced(const std::string& hostPath) {
  SyncObserver o;
  {
    std::lock_guard<std::mutex> g(Lock());
    o = Observer();
  }
  if (o) o(hostPath);
}

}  // namespace vandu::win32
