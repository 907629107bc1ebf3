// Device writes of the volume: metadata kept in order on devices that queue
// in order, batches ended by one flush, file bytes written behind, and
// unaligned device byte ranges.
#include "volume_impl.h"

namespace vandu::fat {

void Volume::Impl::WaitWrites(Node* n) {
  std::unique_lock<std::mutex> lock(wbMu);
  wbCv.wait(lock, [&] { return n ? n->writing == 0 : wbCount == 0; });
}

// Sends file bytes of sector-aligned runs from a copy, or from `in` itself
// when `owner` holds it; the tail of the last sector is zeros (it lies past
// the end of the file).
void Volume::Impl::WriteBehind(Node* n, const std::vector<Run>& runs, const uint8_t* in, size_t length,
                               std::shared_ptr<uint8_t> owner) {
  const size_t bytes = (length + kSectorSize - 1) / kSectorSize * kSectorSize;
  {
    std::unique_lock<std::mutex> lock(wbMu);
    wbCv.wait(lock, [&] { return wbCount == 0 || wbBytes + bytes <= kWriteBehind; });
    wbBytes += bytes;
    wbCount += int(runs.size());
    n->writing += int(runs.size());
  }
  std::shared_ptr<uint8_t> copy = std::move(owner);
  uint8_t* from = const_cast<uint8_t*>(in);
  if (!copy) {
    copy = std::shared_ptr<uint8_t>(static_cast<uint8_t*>(std::malloc(bytes)), std::free);
    if (!copy) {
      for (size_t i = 0; i < runs.size(); ++i) WroteBehind(n, false, i ? 0 : bytes);
      return;
    }
    from = copy.get();
    std::memcpy(from, in, length);
  }
  std::memset(from + length, 0, bytes - length);
  size_t at = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const uint32_t sectors = uint32_t((runs[i].len + kSectorSize - 1) / kSectorSize);
    const size_t share = i ? 0 : bytes;
    dev->WriteSectorsAsync(runs[i].at / kSectorSize, sectors, from + at,
                           [this, n, copy, share](bool ok) { WroteBehind(n, ok, share); });
    at += runs[i].len;
  }
}

void Volume::Impl::WroteBehind(Node* n, bool ok, size_t bytes) {
  const int error = ok ? 0 : WriteError();
  std::lock_guard<std::mutex> lock(wbMu);
  wbBytes -= bytes;
  --wbCount;
  --n->writing;
  if (error) wbError = n->writeError = error;
  wbCv.notify_all();
}

// With `dir`, the write holds that folder's sectors from `first` on.
bool Volume::Impl::MetaWrite(uint64_t lba, uint32_t count, const void* data, const Dir* dir, uint32_t first) {
  if (!dev->QueuesInOrder() || !(batching || dir)) return dev->WriteSectors(lba, count, data);
  const size_t bytes = size_t(count) * kSectorSize;
  auto copy = std::shared_ptr<uint8_t>(static_cast<uint8_t*>(std::malloc(bytes)), std::free);
  if (!copy) return false;
  std::memcpy(copy.get(), data, bytes);
  {
    std::lock_guard<std::mutex> lock(wbMu);
    ++wbCount;
  }
  const uint32_t key = dir ? dir->key : 0;
  const bool entries = dir != nullptr;
  dev->WriteSectorsAsync(lba, count, copy.get(), [this, copy, key, entries, first, count](bool ok) {
    const int error = ok ? 0 : WriteError();
    std::lock_guard<std::mutex> lock(wbMu);
    --wbCount;
    if (!ok && entries) {
      for (uint32_t i = 0; i < count; ++i) rewrite.insert({key, first + i});
      rewriteError = error;
    } else if (!ok) {
      batchError = error;
    }
    wbCv.notify_all();
  });
  return true;
}

// During a flush: entry sectors whose write failed, written again.
void Volume::Impl::Rewrite() {
  std::set<std::pair<uint32_t, uint32_t>> again;
  {
    std::lock_guard<std::mutex> lock(wbMu);
    again.swap(rewrite);
  }
  for (auto [key, sector] : again) {
    auto it = dirs.find(key);
    if (it == dirs.end()) continue;  // the folder is gone
    if (!MetaWrite(it->second.lbas[sector], 1, &it->second.data[size_t(sector) * kSectorSize], &it->second, sector)) {
      const int error = WriteError();
      std::lock_guard<std::mutex> lock(wbMu);
      rewrite.insert({key, sector});
      rewriteError = error;
    }
  }
}

// The batch's writes and a flush of the device. Where the device's
// flush covers what is queued before it, it goes out at once and the
// writes' results are taken after it.
int Volume::Impl::FlushBatch() {
  const bool early = batching;
  const bool flushed = early && dev->Flush();
  const int r = EndBatch();
  return r ? r : (early ? flushed : dev->Flush()) ? 0 : -EIO;
}

int Volume::Impl::EndBatch() {
  WaitWrites();
  int error;
  {
    std::lock_guard<std::mutex> lock(wbMu);
    error = std::exchange(batchError, 0);
    if (!error && !rewrite.empty()) error = rewriteError;
  }
  const bool failed = error != 0;
  if (failed) {
    // The oldest copy of a sector written twice is what the disk may hold.
    for (auto it = batchFat.rbegin(); it != batchFat.rend(); ++it) {
      fatDirty.Mark(it->first);
      if (!it->second.empty()) fatOnDisk[it->first] = std::move(it->second);
    }
    if (batchHints) std::memcpy(fsInfoSec + 488, oldHints, 8);
  }
  batchFat.clear();
  batchHints = false;
  return error;
}

bool Volume::Impl::DevRead(uint64_t off, void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  uint8_t sec[kSectorSize];
  while (len) {
    uint64_t lba = off / kSectorSize;
    uint32_t in = uint32_t(off % kSectorSize);
    if (in == 0 && len >= kSectorSize) {
      uint64_t n = std::min<uint64_t>(len / kSectorSize, 8192);
      if (!dev->ReadSectors(lba, uint32_t(n), p)) return false;
      p += n * kSectorSize, off += n * kSectorSize, len -= n * kSectorSize;
      continue;
    }
    if (!dev->ReadSectors(lba, 1, sec)) return false;
    size_t k = std::min<size_t>(len, kSectorSize - in);
    std::memcpy(p, sec + in, k);
    p += k, off += k, len -= k;
  }
  return true;
}

bool Volume::Impl::DevWrite(uint64_t off, const void* data, size_t len, bool padTail) {
  auto* p = static_cast<const uint8_t*>(data);
  uint8_t sec[kSectorSize];
  while (len) {
    uint64_t lba = off / kSectorSize;
    uint32_t in = uint32_t(off % kSectorSize);
    if (in == 0 && len >= kSectorSize) {
      uint64_t n = std::min<uint64_t>(len / kSectorSize, 8192);
      if (!dev->WriteSectors(lba, uint32_t(n), p)) return false;
      p += n * kSectorSize, off += n * kSectorSize, len -= n * kSectorSize;
      continue;
    }
    size_t k = std::min<size_t>(len, kSectorSize - in);
    if (padTail && in == 0 && k == len)
      std::memset(sec, 0, kSectorSize);
    else if (!dev->ReadSectors(lba, 1, sec))
      return false;
    std::memcpy(sec + in, p, k);
    if (!dev->WriteSectors(lba, 1, sec)) return false;
    p += k, off += k, len -= k;
  }
  return true;
}

}  // namespace vandu::fat
