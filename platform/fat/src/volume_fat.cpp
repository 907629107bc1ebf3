// The FAT in memory: chains, free clusters and spares, the order and runs
// in which changed FAT sectors reach every copy, and the dirty flag.
#include "volume_impl.h"

namespace vandu::fat {

uint32_t Volume::Impl::Get(uint32_t c) const {
  switch (type) {
    case FatType::Fat12: {
      size_t o = c + c / 2;
      uint32_t v = fat[o] | fat[o + 1] << 8;
      return c & 1 ? v >> 4 : v & 0xFFF;
    }
    case FatType::Fat16: return le::Get16(&fat[c * 2]);
    default: return le::Get32(&fat[c * 4]) & 0x0FFFFFFF;
  }
}

void Volume::Impl::Set(uint32_t c, uint32_t v) {
  size_t o;
  switch (type) {
    case FatType::Fat12:
      o = c + c / 2;
      if (c & 1) {
        fat[o] = uint8_t((fat[o] & 0x0F) | (v << 4));
        fat[o + 1] = uint8_t(v >> 4);
      } else {
        fat[o] = uint8_t(v);
        fat[o + 1] = uint8_t((fat[o + 1] & 0xF0) | ((v >> 8) & 0x0F));
      }
      fatDirty.Mark(uint32_t((o + 1) / kSectorSize));
      break;
    case FatType::Fat16:
      o = c * 2;
      TouchFatSector(uint32_t(o / kSectorSize));
      le::Put16(&fat[o], uint16_t(v));
      break;
    default:
      o = c * 4;
      TouchFatSector(uint32_t(o / kSectorSize));
      le::Put32(&fat[o], (le::Get32(&fat[o]) & 0xF0000000) | (v & 0x0FFFFFFF));
      break;
  }
  fatDirty.Mark(uint32_t(o / kSectorSize));
}

// Before a FAT16/32 sector changes: what the disk holds of it, kept until
// the sector is written.
void Volume::Impl::TouchFatSector(uint32_t s) {
  if (fatDirty[s]) return;
  fatDirty.Mark(s);
  fatOnDisk[s].assign(fat.begin() + ptrdiff_t(s) * kSectorSize, fat.begin() + ptrdiff_t(s + 1) * kSectorSize);
}

int Volume::Impl::LoadChain(uint32_t first, std::vector<uint32_t>* out) {
  out->clear();
  for (uint32_t c = first; c;) {
    if (!ValidCluster(c) || out->size() >= clusterCount) return -EIO;  // bad number or a cycle
    out->push_back(c);
    uint32_t n = Get(c);
    if (n >= eocMin()) break;
    c = n;
    if (c == 0) return -EIO;  // chain runs into a free cluster
  }
  return 0;
}

uint32_t Volume::Impl::FindFree(uint32_t prefer) {
  if (ValidCluster(prefer) && Get(prefer) == 0) return prefer;
  for (uint32_t i = 0; i < clusterCount; ++i) {
    uint32_t c = 2 + (nextFree - 2 + i) % clusterCount;
    if (Get(c) == 0) return c;
  }
  return 0;
}

// Appends up to n clusters to chain (linking them); returns how many.
uint32_t Volume::Impl::Grow(std::vector<uint32_t>& chain, uint32_t n) {
  uint32_t got = 0;
  while (got < n && (freeCount || !spare.empty())) {
    uint32_t c;
    if (!spare.empty()) {
      c = spare.back();
      spare.pop_back();
      needBarrier |= !sparesDurable;
    } else {
      c = FindFree(chain.empty() ? nextFree : chain.back() + 1);
      if (!c) break;
      Set(c, eoc());
      --freeCount;
      nextFree = c + 1 < clusterCount + 2 ? c + 1 : 2;
      needBarrier = true;
    }
    if (!chain.empty()) Set(chain.back(), c);
    chain.push_back(c);
    ++got;
  }
  return got;
}

// Takes free clusters as spares, in ascending order from the next free
// one (handed out lowest first); they reach the disk with the FAT. Not on
// FAT12, whose entries may straddle two sectors: half an end mark written
// before a crash would read as a cluster number.
void Volume::Impl::ReserveSpares() {
  if (type == FatType::Fat12) return;
  const uint32_t want = std::max<uint32_t>(16, std::min<uint32_t>(256, (4u << 20) / clusterBytes));
  if (spare.size() >= want / 4) return;
  std::vector<uint32_t> got;
  while (got.size() < want && freeCount > want) {  // the last free clusters stay plain
    const uint32_t c = FindFree(got.empty() ? nextFree : got.back() + 1);
    if (!c) break;
    Set(c, eoc());
    --freeCount;
    nextFree = c + 1 < clusterCount + 2 ? c + 1 : 2;
    got.push_back(c);
  }
  if (got.empty()) return;
  spare.insert(spare.begin(), got.rbegin(), got.rend());
  sparesDurable = false;
  PrepareClusters(got);
}

// New spares (ascending) are written once with zeros, in runs of up to
// 1 MiB: a free cluster's bytes are nobody's, and on a box whose image
// file has holes the host then finds their blocks in place when files
// come to use them, so that a file's sync needs no allocation on the
// host. Only where the writes queue in order ahead of the files' own
// (they are not waited for); a failed one is left to the file's write.
void Volume::Impl::PrepareClusters(const std::vector<uint32_t>& clusters) {
  if (!dev->QueuesInOrder()) return;
  static const std::vector<uint8_t> zeros(1u << 20, 0);
  const size_t most = zeros.size() / clusterBytes;
  for (size_t i = 0, j; i < clusters.size(); i = j) {
    for (j = i + 1; j < clusters.size() && clusters[j] == clusters[j - 1] + 1 && j - i < most;) ++j;
    {
      std::lock_guard<std::mutex> lock(wbMu);
      ++wbCount;
    }
    dev->WriteSectorsAsync(ClusterLba(clusters[i]), uint32_t(j - i) * spc, zeros.data(), [this](bool) {
      std::lock_guard<std::mutex> lock(wbMu);
      --wbCount;
      wbCv.notify_all();
    });
  }
}

void Volume::Impl::ReleaseSpares() {
  for (uint32_t c : spare) {
    Set(c, 0);
    ++freeCount;
  }
  spare.clear();
}

void Volume::Impl::FreeFrom(std::vector<uint32_t>& chain, size_t keep) {
  for (size_t i = keep; i < chain.size(); ++i) {
    Set(chain[i], 0);
    ++freeCount;
  }
  chain.resize(keep);
  if (keep) Set(chain.back(), eoc());
}

// FAT sector of cluster c's entry (its first byte).
uint32_t Volume::Impl::FatSectorOf(uint32_t c) const {
  size_t o = type == FatType::Fat12 ? c + c / 2 : type == FatType::Fat16 ? size_t(c) * 2 : size_t(c) * 4;
  return uint32_t(o / kSectorSize);
}

// Dirty FAT sectors in an order where a sector that links a chain into a
// cluster comes after the sector that holds that cluster's own entry, so a
// crash between two sector writes never leaves a chain running into a
// free cluster. Frees need no order: their entries went first.
std::vector<uint32_t> Volume::Impl::FatWriteOrder() {
  const std::vector<uint32_t> dirty = fatDirty.Sorted();
  return FatWriteOrder(fatDirty.bits, dirty);
}

// The same over the sectors of `among`, which are `members` (ascending).
std::vector<uint32_t> Volume::Impl::FatWriteOrder(const std::vector<bool>& among,
                                                  const std::vector<uint32_t>& members) {
  std::vector<uint32_t> order;
  std::vector<uint8_t> state(fatDirty.size(), 0);  // 1 visiting, 2 placed
  const uint32_t perSector = type == FatType::Fat12 ? kSectorSize * 2 / 3 : type == FatType::Fat16 ? 256 : 128;
  auto firstCluster = [&](uint32_t s) {
    return std::max<uint32_t>(type == FatType::Fat12 ? s * kSectorSize * 2 / 3 : s * perSector, 2);
  };
  // Depth-first, with an explicit stack of (sector, next cluster to look at).
  auto place = [&](uint32_t root) {
    std::vector<std::pair<uint32_t, uint32_t>> stack{{root, firstCluster(root)}};
    state[root] = 1;
    while (!stack.empty()) {
      const uint32_t s = stack.back().first;
      const uint32_t end = std::min<uint32_t>(firstCluster(s) + perSector + 1, clusterCount + 2);
      bool pushed = false;
      for (uint32_t c = stack.back().second; c < end; ++c) {
        if (FatSectorOf(c) != s) continue;
        const uint32_t next = Get(c);
        if (!ValidCluster(next)) continue;
        const uint32_t t = FatSectorOf(next);
        if (t != s && among[t] && state[t] == 0) {
          state[t] = 1;
          stack.back().second = c + 1;
          stack.push_back({t, firstCluster(t)});
          pushed = true;
          break;
        }
      }
      if (pushed) continue;
      state[s] = 2;
      order.push_back(s);
      stack.pop_back();
    }
  };
  for (auto s = members.rbegin(); s != members.rend(); ++s)
    if (state[*s] == 0) place(*s);
  return order;
}

// FAT16/32, whose sectors hold whole entries: the dirty sectors of each
// copy go out in runs of consecutive sectors, then again, one by one in
// FatWriteOrder, those holding a link that the runs left out. Left out is
// every new link from a cluster taken on the disk into another dirty
// sector: so the chains of files and folders stay as they were until the
// clusters they come to hold are marked taken; a cut inside the runs
// leaves only chains no entry reaches (a checker reclaims them). The
// sectors written, ascending, in *order.
int Volume::Impl::FlushFatInRuns(std::vector<uint32_t>* order) {
  const uint32_t width = type == FatType::Fat16 ? 2 : 4, perSector = kSectorSize / width;
  std::vector<bool> held(fatDirty.size(), false);
  std::vector<uint32_t> heldList;
  std::vector<uint8_t> runs;  // the dirty sectors' bytes as the runs write them
  const std::vector<uint32_t> dirty = fatDirty.Sorted();
  for (uint32_t s : dirty) {
    order->push_back(s);
    const size_t at = runs.size();
    runs.insert(runs.end(), fat.begin() + ptrdiff_t(s) * kSectorSize, fat.begin() + ptrdiff_t(s + 1) * kSectorSize);
    const std::vector<uint8_t>& disk = fatOnDisk[s];
    for (uint32_t i = 0; i < perSector; ++i) {
      const uint32_t c = s * perSector + i;
      if (c < 2 || c >= clusterCount + 2) continue;
      const uint32_t next = Get(c);
      if (!ValidCluster(next)) continue;
      const uint32_t t = FatSectorOf(next);
      const uint32_t was = width == 2 ? le::Get16(&disk[i * 2]) : le::Get32(&disk[i * 4]) & 0x0FFFFFFF;
      if (t == s || !fatDirty[t] || was == 0 || was == next) continue;
      std::memcpy(&runs[at + i * width], &disk[i * width], width);
      if (!held[s]) heldList.push_back(s);
      held[s] = true;
    }
  }
  const std::vector<uint32_t> last = FatWriteOrder(held, heldList);
  for (uint32_t k = 0; k < nfats; ++k) {
    const uint32_t f = k == 0 ? activeFat : (k <= activeFat ? k - 1 : k);
    if (!mirror && f != activeFat) continue;
    const uint64_t base = reserved + uint64_t(f) * fatSectors;
    for (size_t i = 0; i < order->size();) {
      size_t j = i + 1;
      while (j < order->size() && (*order)[j] == (*order)[j - 1] + 1) ++j;
      if (!MetaWrite(base + (*order)[i], uint32_t(j - i), &runs[i * kSectorSize])) return WriteError();
      i = j;
    }
    for (uint32_t s : last)
      if (!MetaWrite(base + s, 1, &fat[size_t(s) * kSectorSize])) return WriteError();
  }
  return 0;
}

// FSInfo's hints are written with fsInfo only (on flushes): they are hints.
int Volume::Impl::FlushFat(bool withFsInfo) {
  // The active copy first, whole, then the others: after a crash the
  // first FAT is the newest, which is the one checkers take.
  std::vector<uint32_t> order;
  if (type == FatType::Fat12) {
    order = FatWriteOrder();
    for (uint32_t k = 0; k < nfats; ++k) {
      const uint32_t f = k == 0 ? activeFat : (k <= activeFat ? k - 1 : k);
      if (!mirror && f != activeFat) continue;
      for (uint32_t s : order)
        if (!MetaWrite(reserved + uint64_t(f) * fatSectors + s, 1, &fat[size_t(s) * kSectorSize])) return WriteError();
    }
  } else if (int r = FlushFatInRuns(&order)) {
    return r;
  }
  for (uint32_t s : order) {
    if (batching) {
      auto it = fatOnDisk.find(s);
      batchFat.emplace_back(s, it == fatOnDisk.end() ? std::vector<uint8_t>() : std::move(it->second));
    }
    fatDirty.Clear(s);
  }
  fatOnDisk.clear();
  uint8_t* sec = fsInfoSec;
  if (withFsInfo && fsInfoValid && (le::Get32(sec + 488) != freeCount || le::Get32(sec + 492) != nextFree)) {
    if (batching && !batchHints) {
      std::memcpy(oldHints, sec + 488, 8);
      batchHints = true;
    }
    le::Put32(sec + 488, freeCount);
    le::Put32(sec + 492, nextFree);
    if (!MetaWrite(fsInfo, 1, sec)) {
      const int error = WriteError();
      fsInfoValid = false;  // read again before the next write
      return error;
    }
  }
  return 0;
}

int Volume::Impl::WriteDirtyFlag(bool set) {
  const uint32_t at = type == FatType::Fat32 ? 65 : 37;
  uint8_t s[kSectorSize];
  if (!dev->ReadSectors(0, 1, s)) return -EIO;
  s[at] = uint8_t(set ? s[at] | 1 : s[at] & ~1);
  if (!dev->WriteSectors(0, 1, s)) return WriteError();
  // FAT32's backup boot sector follows, so that the two still agree.
  if (const uint32_t backup = type == FatType::Fat32 ? le::Get16(s + 50) : 0; backup && backup < reserved) {
    if (!dev->ReadSectors(backup, 1, s)) return -EIO;
    if (Volume::IsFatBootSector(s)) {
      s[at] = uint8_t(set ? s[at] | 1 : s[at] & ~1);
      if (!dev->WriteSectors(backup, 1, s)) return WriteError();
    }
  }
  if (uint32_t bit = CleanBit()) {
    TouchFatSector(0);
    uint8_t* e1 = &fat[type == FatType::Fat16 ? 2 : 4];
    if (type == FatType::Fat16)
      le::Put16(e1, uint16_t(set ? le::Get16(e1) & ~bit : le::Get16(e1) | bit));
    else
      le::Put32(e1, set ? le::Get32(e1) & ~bit : le::Get32(e1) | bit);
    if (int r = FlushFat()) return r;
  }
  return 0;
}

// Before the first change after a mount or a clean flush: the flag
// reaches the disk ahead of anything it covers.
int Volume::Impl::Modify() {
  if (dirty) return 0;
  if (int r = WriteDirtyFlag(true)) return r;
  if (!dev->Flush()) return -EIO;
  dirty = true;
  return 0;
}

}  // namespace vandu::fat
