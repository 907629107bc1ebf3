// File data: the runs of clusters a range of a file covers, reads served
// from chunks read ahead, writes sent behind, and size changes.
#include "volume_impl.h"

namespace vandu::fat {

// The device runs of file bytes [off, off+len): contiguous clusters make
// one run. -EIO when the chain ends first.
int Volume::Impl::MapRuns(const Node* n, uint64_t off, size_t len, std::vector<Run>* runs) const {
  while (len) {
    size_t idx = size_t(off / clusterBytes);
    if (idx >= n->chain.size()) return -EIO;
    uint32_t inCluster = uint32_t(off % clusterBytes);
    size_t run = 1;
    uint64_t span = clusterBytes - inCluster;
    while (span < len && idx + run < n->chain.size() && n->chain[idx + run] == n->chain[idx + run - 1] + 1) {
      span += clusterBytes;
      ++run;
    }
    size_t k = size_t(std::min<uint64_t>(span, len));
    const uint64_t at = ClusterLba(n->chain[idx]) * kSectorSize + inCluster;
    if (!runs->empty() && runs->back().at + runs->back().len == at)
      runs->back().len += k;
    else
      runs->push_back({at, k});
    off += k;
    len -= k;
  }
  return 0;
}

// Moves bytes of runs; `in` null with `out` null writes zeros. With
// padTail, the bytes after the last run up to its sector's end lie past
// the end of the file and are written as zeros instead of read first.
bool Volume::Impl::RunsIo(const std::vector<Run>& runs, const uint8_t* in, uint8_t* out, bool padTail) {
  static const std::vector<uint8_t> zeros(1 << 20, 0);
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    if (out) {
      if (!DevRead(r.at, out, r.len)) return false;
      out += r.len;
      continue;
    }
    for (size_t done = 0; done < r.len;) {
      const size_t k = in ? r.len : std::min(r.len - done, zeros.size());
      const bool last = i + 1 == runs.size() && done + k == r.len;
      if (!DevWrite(r.at + done, in ? in : zeros.data(), k, padTail && last)) return false;
      if (in) in += k;
      done += k;
    }
  }
  return true;
}

// One device read of a chunk ended.
void Volume::Impl::EndPart(Node* n, const std::shared_ptr<Chunk>& c, bool ok) {
  std::lock_guard<std::mutex> lock(n->raMu);
  c->ok = c->ok && ok;
  if (--c->pending) return;
  --n->fetching;
  n->raCv.notify_all();
}

// Starts the device reads of a new chunk (counted in n->fetching, with
// its setter-up's hold); the last to end wakes its readers.
void Volume::Impl::Fetch(Node* n, const std::shared_ptr<Chunk>& c) {
  std::vector<Run> runs;
  int r;
  {
    std::lock_guard<std::mutex> lock(mu);
    r = MapRuns(n, c->off, c->len, &runs);
  }
  if (r) return EndPart(n, c, false);
  c->bytes.reset(static_cast<uint8_t*>(std::malloc((c->len + kSectorSize - 1) / kSectorSize * kSectorSize)));
  if (!c->bytes) return EndPart(n, c, false);
  {
    std::lock_guard<std::mutex> lock(n->raMu);
    c->pending += int(runs.size());
  }
  size_t at = 0;
  for (const Run& run : runs) {
    dev->ReadSectorsAsync(run.at / kSectorSize, uint32_t((run.len + kSectorSize - 1) / kSectorSize), &c->bytes[at],
                          [n, c](bool ok) { EndPart(n, c, ok); });
    at += run.len;
  }
  EndPart(n, c, true);
}

// Zero-fills or writes file data at [off, off+len) inside the chain.
int Volume::Impl::DataIo(Node* n, uint64_t off, const uint8_t* in, uint8_t* out, size_t len) {
  std::vector<Run> runs;
  if (int r = MapRuns(n, off, len, &runs)) return r;
  if (RunsIo(runs, in, out)) return 0;
  return out ? -EIO : WriteError();
}

int Volume::Impl::ZeroFill(Node* n, uint64_t from, uint64_t to) {
  std::vector<uint8_t> zero(std::min<uint64_t>(to - from, 1 << 20), 0);
  while (from < to) {
    size_t k = size_t(std::min<uint64_t>(to - from, zero.size()));
    int r = DataIo(n, from, zero.data(), nullptr, k);
    if (r) return r;
    from += k;
  }
  return 0;
}

int Volume::Impl::SetSize(Node* n, uint64_t size) {
  if (size > 0xFFFFFFFFull) return -EFBIG;
  uint64_t need = (size + clusterBytes - 1) / clusterBytes;
  uint64_t old = n->e.size;
  if (need > n->chain.size()) {
    if (need - n->chain.size() > Available()) return -ENOSPC;
    Grow(n->chain, uint32_t(need - n->chain.size()));
  } else if (need < n->chain.size()) {
    FreeFrom(n->chain, size_t(need));
  }
  n->e.cluster = n->chain.empty() ? 0 : n->chain.front();
  if (size > old) {
    int r = ZeroFill(n, old, size);
    if (r) return r;
  }
  n->e.size = uint32_t(size);
  n->e.attr |= kAttrArchive;
  Stamp(n->e, false);
  n->dirty = true;
  return 0;
}

int Volume::Impl::SyncNode(Node* n) {
  if (!n->dirty || n->removed) return 0;
  n->dirty = false;
  return UpdateEntry(n->parent, n->e);
}

ssize_t Volume::Read(Node* n, uint64_t offset, void* out, size_t length) {
  return impl_->Read(n, offset, length, static_cast<uint8_t*>(out), nullptr);
}

ssize_t Volume::ReadBuffer(Node* n, uint64_t offset, size_t length, void** out) {
  *out = nullptr;
  return impl_->Read(n, offset, length, nullptr, out);
}

// Into `p`, or with `owned` into a buffer from malloc left there: a chunk
// the read covers exactly is handed over as it is.
ssize_t Volume::Impl::Read(Node* n, uint64_t offset, size_t length, uint8_t* p, void** owned) {
  std::shared_lock<std::shared_mutex> io(n->io);
  auto& m = *this;
  uint64_t size;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    size = n->e.size;
  }
  if (offset >= size) return 0;
  length = size_t(std::min<uint64_t>(length, size - offset));
  const uint64_t end = offset + length;
  // A read near the last one (the kernel's read-ahead sends several at
  // once, in any order) is served from chunks, the next ones read
  // meanwhile; any other, or any on a device that cannot read in the
  // background, goes straight to the caller.
  std::vector<std::shared_ptr<Chunk>> need, fresh;
  {
    std::lock_guard<std::mutex> ra(n->raMu);
    constexpr uint64_t kNear = kAheadChunks * kChunk;
    auto holding = [n](uint64_t x) {  // the chunk holding byte x, or end()
      auto it = n->chunks.upper_bound(x);
      if (it == n->chunks.begin()) return n->chunks.end();
      --it;
      return it->first + it->second->len > x ? it : n->chunks.end();
    };
    const bool near = m.dev->ReadsInBackground() && (holding(offset) != n->chunks.end() ||
                                                     (offset + kNear >= n->lastEnd && offset <= n->lastEnd + kNear));
    n->lastEnd = end;
    if (near) {
      while (!n->chunks.empty() && n->chunks.begin()->first + kNear + kChunk <= offset)
        n->chunks.erase(n->chunks.begin());
      if (n->chunks.empty()) n->phase = (end + kSectorSize - 1) / kSectorSize * kSectorSize % kChunk;
      // The chunks over [offset, end), then kAheadChunks more. Every chunk
      // starts on a sector and ends on one or at the end of the file.
      size_t ahead = 0;
      for (uint64_t x = offset; x < size && (x < end || ahead < kAheadChunks);) {
        std::shared_ptr<Chunk> c;
        if (auto it = holding(x); it != n->chunks.end()) {
          c = it->second;
        } else {
          uint64_t to = x + kChunk - (x + kChunk - n->phase) % kChunk;  // the next boundary past x
          if (auto next = n->chunks.upper_bound(x); next != n->chunks.end()) to = std::min(to, next->first);
          c = std::make_shared<Chunk>();
          c->off = x / kSectorSize * kSectorSize;  // chunks start on sectors (as do their clusters' bytes)
          c->len = size_t(std::min(to, size) - c->off);
          n->chunks[c->off] = c;
          ++n->fetching;
          fresh.push_back(c);
        }
        if (c->off < end)
          need.push_back(c), ++c->readers;
        else
          ++ahead;
        x = c->off + c->len;
      }
    }
  }
  for (const auto& c : fresh) m.Fetch(n, c);
  fresh.clear();
  // Chunks this read still counts itself among the readers of.
  struct Leave {
    Node* n;
    std::vector<std::shared_ptr<Chunk>>& need;
    size_t from = 0;
    ~Leave() {
      std::lock_guard<std::mutex> ra(n->raMu);
      for (size_t i = from; i < need.size(); ++i) --need[i]->readers;
    }
  } leave{n, need};
  if (owned && !(need.size() == 1 && need[0]->off == offset && need[0]->len == length)) {
    if (!(*owned = std::malloc(length))) return -ENOMEM;
    p = static_cast<uint8_t*>(*owned);
  }
  if (need.empty()) {
    std::vector<Run> runs;
    {
      std::lock_guard<std::mutex> lock(m.mu);
      if (int r = m.MapRuns(n, offset, length, &runs)) return r;
    }
    return m.RunsIo(runs, nullptr, p) ? ssize_t(length) : -EIO;
  }
  for (const auto& c : need) {
    std::unique_lock<std::mutex> ra(n->raMu);
    n->raCv.wait(ra, [&] { return c->pending == 0; });
    ++leave.from;
    --c->readers;
    auto it = n->chunks.find(c->off);
    const bool mine = it != n->chunks.end() && it->second == c;
    if (!c->ok) {
      if (mine) n->chunks.erase(it);  // the next read tries again
      return -EIO;
    }
    // The chunk is the read and no other read waits for it or copies from
    // it: it goes to the caller. (The device's callbacks may still hold
    // the chunk, not its bytes.)
    if (owned && !*owned && c->readers == 0 && need.size() == 1 && c->off == offset && c->len == length) {
      *owned = c->bytes.release();
      if (mine) n->chunks.erase(it);
      return ssize_t(length);
    }
    const uint64_t from = std::max(offset, c->off), to = std::min(end, c->off + c->len);
    if (owned && !*owned) {
      if (!(*owned = std::malloc(length))) return -ENOMEM;
      p = static_cast<uint8_t*>(*owned);
    }
    ++c->readers;  // its bytes stay while they are copied
    ra.unlock();
    std::memcpy(p + (from - offset), &c->bytes[from - c->off], size_t(to - from));
    ra.lock();
    --c->readers;
    c->served += size_t(to - from);
    if (c->served >= c->len) {
      it = n->chunks.find(c->off);
      if (it != n->chunks.end() && it->second == c) n->chunks.erase(it);
    }
  }
  return ssize_t(length);
}

ssize_t Volume::Write(Node* n, uint64_t offset, const void* in, size_t length, std::shared_ptr<uint8_t> owner) {
  std::unique_lock<std::shared_mutex> io(n->io);
  {
    std::lock_guard<std::mutex> ra(n->raMu);
    n->DropWindows();
  }
  auto& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.wbMu);
    if (n->writeError) return n->writeError;
  }
  std::vector<Run> zero, data;
  uint64_t end, oldSize;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (int d = m.BeginChange()) return d;
    if (length == 0) return 0;
    if (offset + length > 0xFFFFFFFFull) {
      if (offset >= 0xFFFFFFFFull) return -EFBIG;
      length = size_t(0xFFFFFFFFull - offset);
    }
    oldSize = n->e.size;
    end = offset + length;
    uint64_t need = (std::max<uint64_t>(end, oldSize) + m.clusterBytes - 1) / m.clusterBytes;
    if (need > n->chain.size()) {
      m.Grow(n->chain, uint32_t(need - n->chain.size()));
      uint64_t room = uint64_t(n->chain.size()) * m.clusterBytes;
      if (room <= offset) {  // nothing fits: give back what was taken
        m.FreeFrom(n->chain, size_t((oldSize + m.clusterBytes - 1) / m.clusterBytes));
        m.FlushFat();
        return -ENOSPC;
      }
      end = std::min(end, room);
      length = size_t(end - offset);
    }
    int r = offset > oldSize ? m.MapRuns(n, oldSize, size_t(offset - oldSize), &zero) : 0;
    if (!r) r = m.MapRuns(n, offset, length, &data);
    if (r) return r;
  }
  // The bytes move without the volume's lock; the entry learns of them
  // after. Writes of whole sectors (or with a tail past the old end) go
  // behind, on a device that keeps the order of what overlaps: a small
  // file's bytes travel in one request while its fsync is on its way.
  const bool behind =
      m.dev->QueuesInOrder() && zero.empty() && offset % kSectorSize == 0 && (end % kSectorSize == 0 || end >= oldSize);
  int failed = 0;
  if (behind)
    m.WriteBehind(n, data, static_cast<const uint8_t*>(in), length, std::move(owner));
  else if (!m.RunsIo(zero, nullptr, nullptr) ||
           !m.RunsIo(data, static_cast<const uint8_t*>(in), nullptr, end >= oldSize))
    failed = Impl::WriteError();
  std::lock_guard<std::mutex> lock(m.mu);
  if (failed) {  // the device failed (full, say): the clusters taken for this write go back
    m.FreeFrom(n->chain, size_t((oldSize + m.clusterBytes - 1) / m.clusterBytes));
    return failed;
  }
  n->e.cluster = n->chain.empty() ? 0 : n->chain.front();
  if (end > n->e.size) n->e.size = uint32_t(end);
  n->e.attr |= kAttrArchive;
  m.Stamp(n->e, false);
  n->dirty = true;
  return ssize_t(length);
}

bool Volume::WritesBehind() const { return impl_->dev->QueuesInOrder(); }
bool Volume::ReadsAhead() const { return impl_->dev->ReadsInBackground(); }

int Volume::Resize(Node* n, uint64_t size) {
  std::unique_lock<std::shared_mutex> io(n->io);
  {
    std::lock_guard<std::mutex> ra(n->raMu);
    n->DropWindows();
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (int d = impl_->BeginChange()) return d;
  // Growing, the FAT goes first; shrinking, the entry stops counting the
  // clusters before the FAT frees them.
  const bool grow = size > n->e.size;
  int r = impl_->SetSize(n, size);
  if (!r && grow) r = impl_->FlushFat();
  if (!r) r = impl_->SyncNode(n);
  if (!r) r = impl_->FlushFat();
  return r;
}

}  // namespace vandu::fat
