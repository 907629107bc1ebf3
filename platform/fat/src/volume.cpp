// FAT12/16/32 over a sector device. The whole active FAT is held in memory
// and written to every copy on flush; directories are read whole into a
// cache and written back sector by sector; file data moves in runs of
// contiguous clusters straight to and from the device, outside the volume's
// lock: each open file has a lock of its own that reads share and writes
// and size changes take alone. Readers going through a file are served
// from chunks read ahead with several device requests in flight.
#include "fat/volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>
#include <utility>
#include <set>
#include <shared_mutex>
#include <condition_variable>

#include "win32/codepage.h"

namespace vandu::fat {
namespace {

constexpr uint32_t kSlot = 32;
constexpr uint32_t kMaxDirBytes = 65536 * kSlot;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kNtLowerBase = 0x08;
constexpr uint8_t kNtLowerExt = 0x10;

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp;
    size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if ((c >> 5) == 6) cp = c & 0x1F, n = 2;
    else if ((c >> 4) == 14) cp = c & 0x0F, n = 3;
    else if ((c >> 3) == 30) cp = c & 0x07, n = 4;
    else return u"";
    if (i + n > s.size()) return u"";
    for (size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return u"";
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18);
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

char16_t Upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
    return char16_t(c - 32);
  if (c >= 0x450 && c <= 0x45F) return char16_t(c - 80);
  return c;
}

std::u16string UpperName(const std::u16string& a) {
  std::u16string u(a);
  for (char16_t& c : u) c = Upper(c);
  return u;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

bool ValidLongName(const std::u16string& n) {
  if (n.empty() || n.size() > 255 || n == u"." || n == u"..") return false;
  for (char16_t c : n)
    if (c < 0x20 || std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos) return false;
  return n.back() != u' ' && n.back() != u'.';
}

bool ShortChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

uint8_t Checksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// The 8.3 name shown for an entry without a long name.
std::u16string ShortDisplay(const uint8_t* sn, uint8_t nt) {
  std::u16string base, ext;
  for (int i = 0; i < 8; ++i) {
    uint8_t c = (i == 0 && sn[0] == 0x05) ? 0xE5 : sn[i];
    base += char16_t((nt & kNtLowerBase) && c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  for (int i = 8; i < 11; ++i) ext += char16_t((nt & kNtLowerExt) && sn[i] >= 'A' && sn[i] <= 'Z' ? sn[i] + 32 : sn[i]);
  while (!base.empty() && base.back() == u' ') base.pop_back();
  while (!ext.empty() && ext.back() == u' ') ext.pop_back();
  return ext.empty() ? base : base + u"." + ext;
}

int64_t FromDos(uint16_t date, uint16_t time, uint8_t tenth) {
  if (date == 0) return 0;
  struct tm t {};
  t.tm_year = 80 + (date >> 9);
  t.tm_mon = ((date >> 5) & 15) - 1;
  t.tm_mday = date & 31;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 63;
  t.tm_sec = (time & 31) * 2;
  t.tm_isdst = -1;
  time_t s = mktime(&t);
  return int64_t(s) * 1000000000 + int64_t(tenth) * 10000000;
}

void ToDos(int64_t ns, uint16_t* date, uint16_t* time, uint8_t* tenth) {
  time_t s = time_t(ns / 1000000000);
  struct tm t {};
  localtime_r(&s, &t);
  if (t.tm_year < 80) {  // before 1980: the earliest date FAT holds
    t = {};
    t.tm_year = 80, t.tm_mday = 1;
    ns = 0, s = 0;
  }
  if (t.tm_year > 207) t.tm_year = 207;
  *date = uint16_t((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  if (time) *time = uint16_t(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  if (tenth) *tenth = uint8_t((t.tm_sec & 1) * 100 + (ns % 1000000000) / 10000000);
}

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<std::u16string> SplitPath(const std::string& path, bool* ok) {
  std::vector<std::u16string> parts;
  *ok = true;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      std::u16string p = Utf16(path.substr(i, j - i));
      if (p.empty()) *ok = false;
      parts.push_back(p);
    }
    i = j + 1;
  }
  return parts;
}

}  // namespace

struct Entry {
  std::u16string name;
  uint8_t sn[11] = {};
  uint8_t attr = 0, nt = 0, ctenth = 0;
  uint16_t ctime = 0, cdate = 0, adate = 0, wtime = 0, wdate = 0;
  uint32_t cluster = 0, size = 0;
  uint32_t slotStart = 0, offset = 0;  // byte offsets of the first slot and the short entry
};

// File bytes [off, off + len) read ahead, in whole sectors.
struct Chunk {
  uint64_t off = 0;
  size_t len = 0;
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t[], Free> bytes;  // from malloc: it may be handed over whole
  int pending = 1;  // device reads not yet ended, and its setter-up (under the node's raMu)
  bool ok = true;
  size_t served = 0;  // bytes handed to readers
};

struct Node {
  uint32_t parent = 0;  // directory key of the entry's folder
  Entry e;
  std::vector<uint32_t> chain;
  int opens = 0;
  bool removed = false;
  bool dirty = false;
  // Data transfers hold `io` shared; writes and size changes hold it alone,
  // so the chain and the size stay put while bytes move outside the
  // volume's lock.
  std::shared_mutex io;
  // Chunks read ahead for a reader going through the file, by offset
  // (multiples of kChunk), under raMu. Whoever changes the chain holds `io`
  // alone and drops them; reads still filling a dropped chunk end into it.
  std::mutex raMu;
  std::condition_variable raCv;
  std::map<uint64_t, std::shared_ptr<Chunk>> chunks;
  int fetching = 0;      // chunks whose device reads have not all ended
  uint64_t lastEnd = 0;  // where the last read ended
  // Writes of the node still on their way to the device, and whether one
  // failed (under the volume's wbMu).
  int writing = 0;
  bool writeFailed = false;

  // Waits for the device reads in flight: they end under raMu.
  void EndFetch() {
    std::unique_lock<std::mutex> lock(raMu);
    raCv.wait(lock, [this] { return fetching == 0; });
  }
  void DropWindows() { chunks.clear(); }  // under raMu
  ~Node() { EndFetch(); }
};

namespace {
// Readers going through a file get it in chunks of kChunk, with the next
// kAheadChunks chunks read meanwhile.
constexpr size_t kChunk = 1u << 20;
constexpr size_t kAheadChunks = 8;
// Bytes of writes on their way to the device at most.
constexpr size_t kWriteBehind = 16u << 20;
// Bytes of a file at a place on the device.
struct Run {
  uint64_t at;  // device byte offset
  size_t len;
};
}  // namespace

struct Dir {
  uint32_t key = 0;
  std::vector<uint8_t> data;
  std::vector<uint64_t> lbas;  // one per sector of data
  std::vector<uint32_t> clusters;
  // The entries as parsed, in the order of their offsets, and found by
  // name: each under its long and its short name, upper-cased (the offset
  // of its short entry), and the count of each short name. Kept up to date
  // by changes of entries, dropped by any other change of data.
  bool parsed = false;
  std::vector<Entry> entries;
  std::unordered_multimap<std::u16string, uint32_t> byName;
  std::unordered_map<std::string, uint32_t> shortNames;
};

struct Volume::Impl {
  std::shared_ptr<SectorDevice> dev;
  std::mutex mu;
  FatType type = FatType::Fat12;
  uint32_t spc = 0, reserved = 0, nfats = 0, rootEntries = 0, fatSectors = 0;
  uint32_t rootCluster = 0, fsInfo = 0, serial = 0, activeFat = 0;
  bool mirror = true;
  uint64_t totalSectors = 0, rootStart = 0, dataStart = 0;
  uint32_t rootSectors = 0, clusterCount = 0, clusterBytes = 0;
  uint8_t bootLabel[11] = {};
  std::vector<uint8_t> fat;
  // The FAT sectors changed since they were last written, also listed so
  // that a flush visits them alone and not the whole FAT.
  struct DirtySectors {
    std::vector<bool> bits;
    std::vector<uint32_t> list;  // may hold cleared or repeated sectors
    bool operator[](uint32_t s) const { return bits[s]; }
    size_t size() const { return bits.size(); }
    void Reset(size_t n) {
      bits.assign(n, false);
      list.clear();
    }
    void Mark(uint32_t s) {
      if (!bits[s]) list.push_back(s);
      bits[s] = true;
    }
    void Clear(uint32_t s) { bits[s] = false; }
    // The dirty sectors, ascending.
    const std::vector<uint32_t>& Sorted() {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      list.erase(std::remove_if(list.begin(), list.end(), [&](uint32_t s) { return !bits[s]; }), list.end());
      return list;
    }
  };
  DirtySectors fatDirty;
  std::map<uint32_t, std::vector<uint8_t>> fatOnDisk;  // FAT16/32 dirty sectors as on the disk
  uint32_t freeCount = 0, nextFree = 2;
  // Spare clusters: marked end-of-chain in the FAT on the disk but owned by
  // no file, so that an entry may name them without the FAT's flush first
  // (after a crash a checker reclaims them; a clean unmount frees them).
  std::vector<uint32_t> spare;
  bool sparesDurable = false;
  // A cluster was taken outside the spares since the last flush that
  // followed the FAT's writes: entries naming it wait for another.
  bool needBarrier = false;
  // FSInfo as last read or written.
  uint8_t fsInfoSec[kSectorSize] = {};
  bool fsInfoValid = false;
  bool dirty = false;         // the volume's dirty flag is set on the device
  bool dirtyAtMount = false;  // it was already set: left set for a checker
  std::map<uint32_t, Dir> dirs;
  // Sectors (folder, sector) holding new entries of files not yet written:
  // they go out with the next write of the sector or the next flush, so
  // that a file created and fsynced costs one write of its entry.
  std::set<std::pair<uint32_t, uint32_t>> unwritten;
  std::map<std::pair<uint32_t, uint32_t>, Node*> open;
  // Writes on their way to a device that keeps their order (under wbMu):
  // a write returns once its clusters are taken and its bytes copied; a
  // flush waits for them all and reports a failure among them once.
  std::mutex wbMu;
  std::condition_variable wbCv;
  size_t wbBytes = 0;
  int wbCount = 0;
  bool wbFailed = false;

  void WaitWrites(Node* n = nullptr) {
    std::unique_lock<std::mutex> lock(wbMu);
    wbCv.wait(lock, [&] { return n ? n->writing == 0 : wbCount == 0; });
  }
  // Sends file bytes of sector-aligned runs from a copy; the tail of the
  // last sector is zeros (it lies past the end of the file).
  void WriteBehind(Node* n, const std::vector<Run>& runs, const uint8_t* in, size_t length) {
    const size_t bytes = (length + kSectorSize - 1) / kSectorSize * kSectorSize;
    {
      std::unique_lock<std::mutex> lock(wbMu);
      wbCv.wait(lock, [&] { return wbCount == 0 || wbBytes + bytes <= kWriteBehind; });
      wbBytes += bytes;
      wbCount += int(runs.size());
      n->writing += int(runs.size());
    }
    auto copy = std::shared_ptr<uint8_t>(static_cast<uint8_t*>(std::malloc(bytes)), std::free);
    if (!copy) {
      for (size_t i = 0; i < runs.size(); ++i) WroteBehind(n, false, i ? 0 : bytes);
      return;
    }
    std::memcpy(copy.get(), in, length);
    std::memset(copy.get() + length, 0, bytes - length);
    size_t at = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      const uint32_t sectors = uint32_t((runs[i].len + kSectorSize - 1) / kSectorSize);
      const size_t share = i ? 0 : bytes;
      dev->WriteSectorsAsync(runs[i].at / kSectorSize, sectors, copy.get() + at,
                             [this, n, copy, share](bool ok) { WroteBehind(n, ok, share); });
      at += runs[i].len;
    }
  }
  void WroteBehind(Node* n, bool ok, size_t bytes) {
    std::lock_guard<std::mutex> lock(wbMu);
    wbBytes -= bytes;
    --wbCount;
    --n->writing;
    if (!ok) wbFailed = n->writeFailed = true;
    wbCv.notify_all();
  }

  // On a device that keeps the order of what overlaps, metadata writes are
  // sent from copies without waiting. Entry sectors always: one whose write
  // fails is kept (with its folder in the cache) and written again by the
  // next flush, which fails until that write succeeds. The FAT and FSInfo
  // during a flush: a flush's writes go out together with the file writes
  // still on their way and are all waited for once before the device's
  // flush (EndBatch); when one failed, the FAT sectors and hints the batch
  // wrote are marked to be written again and the flush fails.
  bool batching = false;
  bool batchFailed = false;                          // under wbMu
  std::set<std::pair<uint32_t, uint32_t>> rewrite;   // (folder, sector), under wbMu
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> batchFat;  // sectors written, with what the disk held
  bool batchHints = false;
  uint8_t oldHints[8] = {};  // FSInfo's hints before the batch

  // With `dir`, the write holds that folder's sectors from `first` on.
  bool MetaWrite(uint64_t lba, uint32_t count, const void* data, const Dir* dir = nullptr, uint32_t first = 0) {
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
      std::lock_guard<std::mutex> lock(wbMu);
      --wbCount;
      if (!ok && entries)
        for (uint32_t i = 0; i < count; ++i) rewrite.insert({key, first + i});
      else if (!ok)
        batchFailed = true;
      wbCv.notify_all();
    });
    return true;
  }
  // During a flush: entry sectors whose write failed, written again.
  void Rewrite() {
    std::set<std::pair<uint32_t, uint32_t>> again;
    {
      std::lock_guard<std::mutex> lock(wbMu);
      again.swap(rewrite);
    }
    for (auto [key, sector] : again) {
      auto it = dirs.find(key);
      if (it == dirs.end()) continue;  // the folder is gone
      if (!MetaWrite(it->second.lbas[sector], 1, &it->second.data[size_t(sector) * kSectorSize], &it->second, sector)) {
        std::lock_guard<std::mutex> lock(wbMu);
        rewrite.insert({key, sector});
      }
    }
  }
  // The batch's writes and a flush of the device. Where the device's
  // flush covers what is queued before it, it goes out at once and the
  // writes' results are taken after it.
  int FlushBatch() {
    const bool early = batching;
    const bool flushed = early && dev->Flush();
    const int r = EndBatch();
    return r ? r : (early ? flushed : dev->Flush()) ? 0 : -EIO;
  }
  int EndBatch() {
    WaitWrites();
    bool failed;
    {
      std::lock_guard<std::mutex> lock(wbMu);
      failed = std::exchange(batchFailed, false) || !rewrite.empty();
    }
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
    return failed ? -EIO : 0;
  }

  uint32_t rootKey() const { return type == FatType::Fat32 ? rootCluster : 0; }
  uint32_t eocMin() const { return type == FatType::Fat12 ? 0xFF8 : type == FatType::Fat16 ? 0xFFF8 : 0x0FFFFFF8; }
  uint32_t badMark() const { return eocMin() - 1; }
  uint32_t eoc() const { return type == FatType::Fat12 ? 0xFFF : type == FatType::Fat16 ? 0xFFFF : 0x0FFFFFFF; }
  bool ValidCluster(uint32_t c) const { return c >= 2 && c < clusterCount + 2; }
  uint64_t ClusterLba(uint32_t c) const { return dataStart + uint64_t(c - 2) * spc; }

  // ---- device bytes
  bool DevRead(uint64_t off, void* out, size_t len) {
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
  bool DevWrite(uint64_t off, const void* data, size_t len, bool padTail = false) {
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
      if (padTail && in == 0 && k == len) std::memset(sec, 0, kSectorSize);
      else if (!dev->ReadSectors(lba, 1, sec)) return false;
      std::memcpy(sec + in, p, k);
      if (!dev->WriteSectors(lba, 1, sec)) return false;
      p += k, off += k, len -= k;
    }
    return true;
  }

  // ---- FAT
  uint32_t Get(uint32_t c) const {
    switch (type) {
      case FatType::Fat12: {
        size_t o = c + c / 2;
        uint32_t v = fat[o] | fat[o + 1] << 8;
        return c & 1 ? v >> 4 : v & 0xFFF;
      }
      case FatType::Fat16: return Le16(&fat[c * 2]);
      default: return Le32(&fat[c * 4]) & 0x0FFFFFFF;
    }
  }
  void Set(uint32_t c, uint32_t v) {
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
        Put16(&fat[o], uint16_t(v));
        break;
      default:
        o = c * 4;
        TouchFatSector(uint32_t(o / kSectorSize));
        Put32(&fat[o], (Le32(&fat[o]) & 0xF0000000) | (v & 0x0FFFFFFF));
        break;
    }
    fatDirty.Mark(uint32_t(o / kSectorSize));
  }
  // Before a FAT16/32 sector changes: what the disk holds of it, kept until
  // the sector is written.
  void TouchFatSector(uint32_t s) {
    if (fatDirty[s]) return;
    fatDirty.Mark(s);
    fatOnDisk[s].assign(fat.begin() + ptrdiff_t(s) * kSectorSize, fat.begin() + ptrdiff_t(s + 1) * kSectorSize);
  }

  int LoadChain(uint32_t first, std::vector<uint32_t>* out) {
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

  uint32_t FindFree(uint32_t prefer) {
    if (ValidCluster(prefer) && Get(prefer) == 0) return prefer;
    for (uint32_t i = 0; i < clusterCount; ++i) {
      uint32_t c = 2 + (nextFree - 2 + i) % clusterCount;
      if (Get(c) == 0) return c;
    }
    return 0;
  }

  // Appends up to n clusters to chain (linking them); returns how many.
  uint32_t Grow(std::vector<uint32_t>& chain, uint32_t n) {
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

  uint64_t Available() const { return uint64_t(freeCount) + spare.size(); }

  // Takes free clusters as spares, in ascending order from the next free
  // one (handed out lowest first); they reach the disk with the FAT. Not on
  // FAT12, whose entries may straddle two sectors: half an end mark written
  // before a crash would read as a cluster number.
  void ReserveSpares() {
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
  void PrepareClusters(const std::vector<uint32_t>& clusters) {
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
  void ReleaseSpares() {
    for (uint32_t c : spare) {
      Set(c, 0);
      ++freeCount;
    }
    spare.clear();
  }

  void FreeFrom(std::vector<uint32_t>& chain, size_t keep) {
    for (size_t i = keep; i < chain.size(); ++i) {
      Set(chain[i], 0);
      ++freeCount;
    }
    chain.resize(keep);
    if (keep) Set(chain.back(), eoc());
  }

  // FAT sector of cluster c's entry (its first byte).
  uint32_t FatSectorOf(uint32_t c) const {
    size_t o = type == FatType::Fat12 ? c + c / 2 : type == FatType::Fat16 ? size_t(c) * 2 : size_t(c) * 4;
    return uint32_t(o / kSectorSize);
  }

  // Dirty FAT sectors in an order where a sector that links a chain into a
  // cluster comes after the sector that holds that cluster's own entry, so a
  // crash between two sector writes never leaves a chain running into a
  // free cluster. Frees need no order: their entries went first.
  std::vector<uint32_t> FatWriteOrder() {
    const std::vector<uint32_t> dirty = fatDirty.Sorted();
    return FatWriteOrder(fatDirty.bits, dirty);
  }
  // The same over the sectors of `among`, which are `members` (ascending).
  std::vector<uint32_t> FatWriteOrder(const std::vector<bool>& among, const std::vector<uint32_t>& members) {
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
  int FlushFatInRuns(std::vector<uint32_t>* order) {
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
        const uint32_t was = width == 2 ? Le16(&disk[i * 2]) : Le32(&disk[i * 4]) & 0x0FFFFFFF;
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
        if (!MetaWrite(base + (*order)[i], uint32_t(j - i), &runs[i * kSectorSize])) return -EIO;
        i = j;
      }
      for (uint32_t s : last)
        if (!MetaWrite(base + s, 1, &fat[size_t(s) * kSectorSize])) return -EIO;
    }
    return 0;
  }

  // FSInfo's hints are written with fsInfo only (on flushes): they are hints.
  int FlushFat(bool withFsInfo = false) {
    // The active copy first, whole, then the others: after a crash the
    // first FAT is the newest, which is the one checkers take.
    std::vector<uint32_t> order;
    if (type == FatType::Fat12) {
      order = FatWriteOrder();
      for (uint32_t k = 0; k < nfats; ++k) {
        const uint32_t f = k == 0 ? activeFat : (k <= activeFat ? k - 1 : k);
        if (!mirror && f != activeFat) continue;
        for (uint32_t s : order)
          if (!MetaWrite(reserved + uint64_t(f) * fatSectors + s, 1, &fat[size_t(s) * kSectorSize]))
            return -EIO;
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
    if (withFsInfo && fsInfoValid && (Le32(sec + 488) != freeCount || Le32(sec + 492) != nextFree)) {
      if (batching && !batchHints) {
        std::memcpy(oldHints, sec + 488, 8);
        batchHints = true;
      }
      Put32(sec + 488, freeCount);
      Put32(sec + 492, nextFree);
      if (!MetaWrite(fsInfo, 1, sec)) {
        fsInfoValid = false;  // read again before the next write
        return -EIO;
      }
    }
    return 0;
  }

  // ---- dirty flag: bit 0 of the boot sector's reserved byte, and the
  // clean-shutdown bit of FAT entry 1 on FAT16/32, in every copy.
  uint32_t CleanBit() const { return type == FatType::Fat16 ? 0x8000 : type == FatType::Fat32 ? 0x08000000 : 0; }
  int WriteDirtyFlag(bool set) {
    const uint32_t at = type == FatType::Fat32 ? 65 : 37;
    uint8_t s[kSectorSize];
    if (!dev->ReadSectors(0, 1, s)) return -EIO;
    s[at] = uint8_t(set ? s[at] | 1 : s[at] & ~1);
    if (!dev->WriteSectors(0, 1, s)) return -EIO;
    // FAT32's backup boot sector follows, so that the two still agree.
    if (const uint32_t backup = type == FatType::Fat32 ? Le16(s + 50) : 0; backup && backup < reserved) {
      if (!dev->ReadSectors(backup, 1, s)) return -EIO;
      if (Volume::IsFatBootSector(s)) {
        s[at] = uint8_t(set ? s[at] | 1 : s[at] & ~1);
        if (!dev->WriteSectors(backup, 1, s)) return -EIO;
      }
    }
    if (uint32_t bit = CleanBit()) {
      TouchFatSector(0);
      uint8_t* e1 = &fat[type == FatType::Fat16 ? 2 : 4];
      if (type == FatType::Fat16) Put16(e1, uint16_t(set ? Le16(e1) & ~bit : Le16(e1) | bit));
      else Put32(e1, set ? Le32(e1) & ~bit : Le32(e1) | bit);
      if (int r = FlushFat()) return r;
    }
    return 0;
  }
  // Before the first change after a mount or a clean flush: the flag
  // reaches the disk ahead of anything it covers.
  int Modify() {
    if (dirty) return 0;
    if (int r = WriteDirtyFlag(true)) return r;
    if (!dev->Flush()) return -EIO;
    dirty = true;
    return 0;
  }

  // ---- directories
  int LoadDir(uint32_t key, Dir** out) {
    auto it = dirs.find(key);
    if (it != dirs.end()) return *out = &it->second, 0;
    if (dirs.size() > 512) {
      WriteUnwritten();
      WaitWrites();  // a failed entry write keeps its folder
      std::lock_guard<std::mutex> lock(wbMu);
      if (rewrite.empty() && unwritten.empty()) dirs.clear();
    }
    Dir d;
    if (key == 0) {
      if (type == FatType::Fat32) return -EIO;
      for (uint32_t i = 0; i < rootSectors; ++i) d.lbas.push_back(rootStart + i);
    } else {
      int r = LoadChain(key, &d.clusters);
      if (r) return r;
      if (uint64_t(d.clusters.size()) * clusterBytes > kMaxDirBytes + clusterBytes) return -EIO;
      for (uint32_t c : d.clusters)
        for (uint32_t i = 0; i < spc; ++i) d.lbas.push_back(ClusterLba(c) + i);
    }
    d.data.resize(d.lbas.size() * kSectorSize);
    // Runs of consecutive sectors in one read.
    for (size_t i = 0; i < d.lbas.size();) {
      size_t j = i + 1;
      while (j < d.lbas.size() && d.lbas[j] == d.lbas[j - 1] + 1 && j - i < 4096) ++j;
      if (!dev->ReadSectors(d.lbas[i], uint32_t(j - i), &d.data[i * kSectorSize])) return -EIO;
      i = j;
    }
    d.key = key;
    auto [pos, _] = dirs.emplace(key, std::move(d));
    *out = &pos->second;
    return 0;
  }

  // Byte range [from, to); `parsedToo` when the caller has brought the
  // parsed entries up to date itself.
  int WriteDir(Dir& d, uint32_t from, uint32_t to, bool parsedToo = false) {
    if (!parsedToo) d.parsed = false;
    const uint32_t last = (to + kSectorSize - 1) / kSectorSize;
    for (uint32_t s = from / kSectorSize, t; s < last; s = t) {
      for (t = s + 1; t < last && d.lbas[t] == d.lbas[t - 1] + 1;) ++t;
      if (!MetaWrite(d.lbas[s], t - s, &d.data[size_t(s) * kSectorSize], &d, s)) return -EIO;
      if (!unwritten.empty())
        for (uint32_t k = s; k < t; ++k) unwritten.erase({d.key, k});
    }
    return 0;
  }
  // Writes the sectors of new entries still held back.
  int WriteUnwritten() {
    int r = 0;
    for (auto it = unwritten.begin(); it != unwritten.end();) {
      const auto [key, sector] = *it++;
      auto d = dirs.find(key);
      if (d == dirs.end()) {
        unwritten.erase({key, sector});  // the folder is gone
        continue;
      }
      if (int e = WriteDir(d->second, sector * kSectorSize, (sector + 1) * kSectorSize, true)) r = e;
    }
    return r;
  }

  static bool IsLabelEntry(const uint8_t* p) {
    return (p[11] & 0x3F) != kAttrLongName && (p[11] & (kAttrVolumeId | kAttrDirectory)) == kAttrVolumeId;
  }

  // Entries of a folder; *label gets the OEM bytes of the root's label entry.
  static void Parse(const Dir& d, std::vector<Entry>* out, std::string* label) {
    std::u16string lfn;
    int expect = 0;
    uint8_t sum = 0;
    uint32_t start = 0;
    for (uint32_t off = 0; off + kSlot <= d.data.size(); off += kSlot) {
      const uint8_t* p = &d.data[off];
      if (p[0] == 0) break;
      if (p[0] == 0xE5) {
        expect = 0;
        continue;
      }
      if ((p[11] & 0x3F) == kAttrLongName) {
        int ord = p[0] & 0x3F;
        if (p[0] & 0x40) {
          if (ord < 1 || ord > 20) {
            expect = 0;
            continue;
          }
          lfn.assign(size_t(ord) * 13, u'\0');
          expect = ord;
          sum = p[13];
          start = off;
        } else if (ord != expect - 1 || p[13] != sum || ord < 1) {
          expect = 0;
          continue;
        } else {
          expect = ord;
        }
        static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int k = 0; k < 13; ++k) lfn[size_t(ord - 1) * 13 + k] = char16_t(Le16(p + pos[k]));
        continue;
      }
      if (p[11] & kAttrVolumeId) {
        if (IsLabelEntry(p) && label) {
          label->assign(reinterpret_cast<const char*>(p), 11);
          if (p[0] == 0x05) (*label)[0] = char(0xE5);  // a lead byte 0xE5 is stored as 0x05
        }
        expect = 0;
        continue;
      }
      Entry e;
      std::memcpy(e.sn, p, 11);
      e.attr = p[11];
      e.nt = p[12];
      e.ctenth = p[13];
      e.ctime = Le16(p + 14);
      e.cdate = Le16(p + 16);
      e.adate = Le16(p + 18);
      e.wtime = Le16(p + 22);
      e.wdate = Le16(p + 24);
      e.cluster = Le16(p + 26) | uint32_t(Le16(p + 20)) << 16;
      e.size = Le32(p + 28);
      e.offset = off;
      e.slotStart = off;
      if (expect == 1 && Checksum(p) == sum) {
        size_t end = lfn.find(u'\0');
        e.name = lfn.substr(0, end);
        e.slotStart = start;
      }
      expect = 0;
      if (e.name.empty()) e.name = ShortDisplay(p, e.nt);
      if (e.name == u"." || e.name == u"..") continue;
      out->push_back(std::move(e));
    }
  }

  static std::string ShortKey(const uint8_t* sn) { return std::string(reinterpret_cast<const char*>(sn), 11); }

  static void Index(Dir& d, const Entry& e) {
    std::u16string name = UpperName(e.name), shortName = UpperName(ShortDisplay(e.sn, 0));
    if (shortName != name) d.byName.emplace(std::move(shortName), e.offset);
    d.byName.emplace(std::move(name), e.offset);
    ++d.shortNames[ShortKey(e.sn)];
  }

  static void Unindex(Dir& d, const Entry& e) {
    for (const std::u16string& key : {UpperName(e.name), UpperName(ShortDisplay(e.sn, 0))}) {
      auto [from, to] = d.byName.equal_range(key);
      for (auto it = from; it != to; ++it)
        if (it->second == e.offset) {
          d.byName.erase(it);
          break;
        }
    }
    auto it = d.shortNames.find(ShortKey(e.sn));
    if (it != d.shortNames.end() && --it->second == 0) d.shortNames.erase(it);
  }

  // Where a parsed entry whose short entry is at `offset` is or would go.
  static std::vector<Entry>::iterator PlaceOf(Dir& d, uint32_t offset) {
    return std::lower_bound(d.entries.begin(), d.entries.end(), offset,
                            [](const Entry& e, uint32_t o) { return e.offset < o; });
  }

  // The parsed entry whose short entry is at `offset`.
  static Entry* AtOffset(Dir& d, uint32_t offset) {
    auto it = PlaceOf(d, offset);
    return it != d.entries.end() && it->offset == offset ? &*it : nullptr;
  }

  // Drops the parsed entry whose short entry is at `offset`, if any.
  static void EraseParsed(Dir& d, uint32_t offset) {
    if (Entry* e = AtOffset(d, offset)) {
      Unindex(d, *e);
      d.entries.erase(d.entries.begin() + (e - d.entries.data()));
    }
  }

  static const std::vector<Entry>& Entries(Dir& d) {
    if (!d.parsed) {
      d.entries.clear();
      d.byName.clear();
      d.shortNames.clear();
      Parse(d, &d.entries, nullptr);
      for (const Entry& e : d.entries) Index(d, e);
      d.parsed = true;
    }
    return d.entries;
  }

  // The first entry in the folder's order whose long or short name is
  // `name`, in any case.
  int Find(uint32_t dirKey, const std::u16string& name, Entry* out, bool* found) {
    Dir* d;
    int r = LoadDir(dirKey, &d);
    if (r) return r;
    Entries(*d);
    *found = false;
    auto [from, to] = d->byName.equal_range(UpperName(name));
    uint32_t first = UINT32_MAX;
    for (auto it = from; it != to; ++it) first = std::min(first, it->second);
    if (const Entry* e = first == UINT32_MAX ? nullptr : AtOffset(*d, first)) {
      *out = *e;
      *found = true;
    }
    return 0;
  }

  // Resolves the folder holding the last component; *name gets it.
  int ResolveParent(const std::string& path, uint32_t* dirKey, std::u16string* name) {
    bool ok;
    auto parts = SplitPath(path, &ok);
    if (!ok) return -EINVAL;
    if (parts.empty()) return -EINVAL;
    uint32_t key = rootKey();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      Entry e;
      bool found;
      int r = Find(key, parts[i], &e, &found);
      if (r) return r;
      if (!found) return -ENOENT;
      if (!(e.attr & kAttrDirectory)) return -ENOTDIR;
      if (!ValidCluster(e.cluster)) return -EIO;
      key = e.cluster;
    }
    *dirKey = key;
    *name = parts.back();
    return 0;
  }

  // path -> entry; *isRoot for "/".
  int Lookup(const std::string& path, uint32_t* dirKey, Entry* e, bool* isRoot) {
    bool ok;
    auto parts = SplitPath(path, &ok);
    if (!ok) return -ENOENT;
    *isRoot = parts.empty();
    if (*isRoot) return 0;
    std::u16string name;
    int r = ResolveParent(path, dirKey, &name);
    if (r) return r;
    bool found;
    r = Find(*dirKey, name, e, &found);
    if (r) return r;
    return found ? 0 : -ENOENT;
  }

  Node* OpenNode(uint32_t dirKey, const Entry& e) {
    auto it = open.find({dirKey, e.offset});
    return it == open.end() ? nullptr : it->second;
  }

  void MakeShortName(uint32_t dirKey, const std::u16string& name, uint8_t* sn, bool* needLong, uint32_t ignore) {
    std::u16string up;
    bool lossy = false;
    for (char16_t c : name) {
      char16_t u = Upper(c);
      if (u == u' ') {
        lossy = true;
        continue;
      }
      if (u != u'.' && !ShortChar(u)) {
        u = u'_';
        lossy = true;
      }
      up += u;
    }
    size_t lead = up.find_first_not_of(u'.');
    if (lead != 0) lossy = true;
    up = lead == std::u16string::npos ? u"" : up.substr(lead);
    size_t dot = up.rfind(u'.');
    std::u16string base = up.substr(0, std::min(up.find(u'.'), dot)), ext;
    if (dot != std::u16string::npos) ext = up.substr(dot + 1);
    if (dot != std::u16string::npos && up.find(u'.') != dot) lossy = true;  // more than one period
    if (base.size() > 8 || ext.size() > 3) lossy = true;
    base = base.substr(0, 8);
    ext = ext.substr(0, 3);
    if (base.empty()) {
      base.assign(1, u'_');
      lossy = true;
    }
    std::memset(sn, ' ', 11);
    for (size_t i = 0; i < base.size(); ++i) sn[i] = uint8_t(base[i]);
    for (size_t i = 0; i < ext.size(); ++i) sn[8 + i] = uint8_t(ext[i]);
    *needLong = lossy || name != ShortDisplay(sn, 0);
    Dir* d = nullptr;
    if (LoadDir(dirKey, &d) == 0) Entries(*d);
    else d = nullptr;
    const Entry* skipped = d ? AtOffset(*d, ignore) : nullptr;
    auto taken = [&](const uint8_t* s) {
      if (!d) return false;
      auto it = d->shortNames.find(ShortKey(s));
      const uint32_t n = it == d->shortNames.end() ? 0 : it->second;
      return n > (skipped && std::memcmp(skipped->sn, s, 11) == 0 ? 1u : 0u);
    };
    if (!lossy && !taken(sn)) return;
    *needLong = true;  // the name is only in the long entry now
    // Tails are tried in turn against the folder's short names: four on the
    // name's own stem, then, as Windows does, on its first two characters
    // and four hex digits of a hash of the long name, so that a folder of
    // many alike names does not try every tail for each new one.
    auto tails = [&](const std::u16string& stem, uint32_t from, uint32_t to) {
      for (uint32_t n = from; n < to; ++n) {
        std::string tail = "~" + std::to_string(n);
        size_t keep = std::min(stem.size(), 8 - tail.size());
        std::memset(sn, ' ', 8);
        for (size_t i = 0; i < keep; ++i) sn[i] = uint8_t(stem[i]);
        std::memcpy(sn + keep, tail.data(), tail.size());
        if (!taken(sn)) return true;
      }
      return false;
    };
    if (tails(base, 1, 5)) return;
    uint32_t hash = 2166136261u;  // FNV-1a
    for (char16_t c : name) hash = (hash ^ c) * 16777619u;
    static const char kHex[] = "0123456789ABCDEF";
    std::u16string stem = base.substr(0, 2);
    for (int shift = 12; shift >= 0; shift -= 4) stem += char16_t(kHex[((hash ^ (hash >> 16)) >> shift) & 15]);
    tails(stem, 1, 1000000);
  }

  // Finds `slots` free consecutive slots in a folder (growing a
  // subdirectory or a FAT32 root by a cluster when none are left).
  int FreeSlots(uint32_t dirKey, uint32_t slots, Dir** out, uint32_t* at) {
    Dir* d;
    int r = LoadDir(dirKey, &d);
    if (r) return r;
    for (;;) {
      uint32_t run = 0;
      bool end = false;
      for (uint32_t off = 0; off + kSlot <= d->data.size(); off += kSlot) {
        uint8_t b = d->data[off];
        if (b == 0) end = true;
        if (end || b == 0xE5) {
          if (++run == slots) {
            *at = off - (slots - 1) * kSlot;
            *out = d;
            return 0;
          }
        } else {
          run = 0;
        }
      }
      if (dirKey == 0 || d->data.size() + clusterBytes > kMaxDirBytes) return -ENOSPC;
      std::vector<uint32_t> chain = d->clusters;
      if (Grow(chain, 1) != 1) return -ENOSPC;
      uint32_t c = chain.back();
      std::vector<uint8_t> zero(clusterBytes, 0);
      if (!DevWrite(ClusterLba(c) * kSectorSize, zero.data(), zero.size())) return -EIO;
      if (int f = FlushFat()) return f;  // the folder's chain holds the cluster before entries go in
      d->clusters = chain;
      for (uint32_t i = 0; i < spc; ++i) d->lbas.push_back(ClusterLba(c) + i);
      d->data.insert(d->data.end(), zero.begin(), zero.end());
      d->parsed = false;
    }
  }

  // Writes a new entry (long-name slots and short entry) into a folder.
  // `later`: the entry (of a file that names no cluster yet) is held back
  // in `unwritten`.
  int AddEntry(uint32_t dirKey, const std::u16string& name, Entry& e, uint32_t ignore = UINT32_MAX,
               bool later = false) {
    bool needLong;
    MakeShortName(dirKey, name, e.sn, &needLong, ignore);
    uint32_t slots = 1 + (needLong ? uint32_t((name.size() + 12) / 13) : 0);
    Dir* d;
    uint32_t at;
    int r = FreeSlots(dirKey, slots, &d, &at);
    if (r) return r;
    return PutEntry(*d, at, slots, name, e, later);
  }

  // Writes an entry over its own slots under a name with the same short
  // name and as many slots (a case-only rename).
  int RewriteEntry(uint32_t dirKey, const std::u16string& name, Entry& e) {
    Dir* d;
    int r = LoadDir(dirKey, &d);
    if (r) return r;
    if (e.offset + kSlot > d->data.size()) return -EIO;
    return PutEntry(*d, e.slotStart, (e.offset - e.slotStart) / kSlot + 1, name, e);
  }

  // The slots go out in ascending order, the short entry last.
  int PutEntry(Dir& d, uint32_t at, uint32_t slots, const std::u16string& name, Entry& e, bool later = false) {
    e.nt = 0;
    e.name = name;
    uint8_t sum = Checksum(e.sn);
    for (uint32_t i = 0; i + 1 < slots; ++i) {
      uint32_t ord = slots - 1 - i;  // slots are stored last part first
      uint8_t* p = &d.data[at + i * kSlot];
      std::memset(p, 0, kSlot);
      p[0] = uint8_t(ord | (i == 0 ? 0x40 : 0));
      p[11] = kAttrLongName;
      p[13] = sum;
      static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (int k = 0; k < 13; ++k) {
        size_t ci = size_t(ord - 1) * 13 + k;
        uint16_t ch = ci < name.size() ? name[ci] : ci == name.size() ? 0 : 0xFFFF;
        Put16(p + pos[k], ch);
      }
    }
    e.slotStart = at;
    e.offset = at + (slots - 1) * kSlot;
    PutShort(&d.data[e.offset], e);
    // The slots were free: the entry joins the parsed ones where its offset puts it.
    if (d.parsed) {
      EraseParsed(d, e.offset);
      d.entries.insert(PlaceOf(d, e.offset), e);
      Index(d, e);
    }
    if (later) {
      for (uint32_t k = at / kSectorSize; k <= e.offset / kSectorSize; ++k) unwritten.insert({d.key, k});
      return 0;
    }
    return WriteDir(d, at, e.offset + kSlot, true);
  }

  static void PutShort(uint8_t* p, const Entry& e) {
    std::memcpy(p, e.sn, 11);
    p[11] = e.attr;
    p[12] = e.nt;
    p[13] = e.ctenth;
    Put16(p + 14, e.ctime);
    Put16(p + 16, e.cdate);
    Put16(p + 18, e.adate);
    Put16(p + 20, uint16_t(e.cluster >> 16));
    Put16(p + 22, e.wtime);
    Put16(p + 24, e.wdate);
    Put16(p + 26, uint16_t(e.cluster));
    Put32(p + 28, (e.attr & kAttrDirectory) ? 0 : e.size);
  }

  int UpdateEntry(uint32_t dirKey, const Entry& e) {
    Dir* d;
    int r = LoadDir(dirKey, &d);
    if (r) return r;
    if (e.offset + kSlot > d->data.size()) return -EIO;
    PutShort(&d->data[e.offset], e);
    // The name stays: only the short entry's fields change.
    if (d->parsed)
      if (Entry* x = AtOffset(*d, e.offset)) {
        Unindex(*d, *x);
        std::u16string name = std::move(x->name);
        const uint32_t start = x->slotStart;
        *x = e;
        x->name = std::move(name);
        x->slotStart = start;
        Index(*d, *x);
      }
    return WriteDir(*d, e.offset, e.offset + kSlot, true);
  }

  // The short entry goes first: a crash after it leaves only long-name
  // parts without an owner, which checkers drop, and never a file visible
  // under its short name alone.
  int DropEntry(uint32_t dirKey, const Entry& e) {
    Dir* d;
    int r = LoadDir(dirKey, &d);
    if (r) return r;
    for (uint32_t off = e.slotStart; off <= e.offset; off += kSlot) d->data[off] = 0xE5;
    if (d->parsed) EraseParsed(*d, e.offset);
    if ((r = WriteDir(*d, e.offset, e.offset + kSlot, true))) return r;
    return e.slotStart / kSectorSize == e.offset / kSectorSize ? 0 : WriteDir(*d, e.slotStart, e.offset, true);
  }

  int FreeChainOf(uint32_t first) {
    std::vector<uint32_t> chain;
    int r = LoadChain(first, &chain);
    if (r) return r;
    FreeFrom(chain, 0);
    return 0;
  }

  void Stamp(Entry& e, bool create) {
    int64_t now = NowNs();
    ToDos(now, &e.wdate, &e.wtime, nullptr);
    e.adate = e.wdate;
    if (create) ToDos(now, &e.cdate, &e.ctime, &e.ctenth);
  }

  static FileInfo InfoOf(const Entry& e) {
    FileInfo i;
    i.name = Utf8(e.name);
    i.shortName = Utf8(ShortDisplay(e.sn, 0));
    i.attributes = e.attr & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive);
    i.size = (e.attr & kAttrDirectory) ? 0 : e.size;
    i.creation = FromDos(e.cdate, e.ctime, e.ctenth);
    i.lastWrite = FromDos(e.wdate, e.wtime, 0);
    i.lastAccess = FromDos(e.adate, 0, 0);
    return i;
  }

  int IsEmptyDir(uint32_t key, bool* empty) {
    Dir* d;
    int r = LoadDir(key, &d);
    if (r) return r;
    *empty = Entries(*d).empty();
    return 0;
  }

  // The device runs of file bytes [off, off+len): contiguous clusters make
  // one run. -EIO when the chain ends first.
  int MapRuns(const Node* n, uint64_t off, size_t len, std::vector<Run>* runs) const {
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
      if (!runs->empty() && runs->back().at + runs->back().len == at) runs->back().len += k;
      else runs->push_back({at, k});
      off += k;
      len -= k;
    }
    return 0;
  }

  // Moves bytes of runs; `in` null with `out` null writes zeros. With
  // padTail, the bytes after the last run up to its sector's end lie past
  // the end of the file and are written as zeros instead of read first.
  bool RunsIo(const std::vector<Run>& runs, const uint8_t* in, uint8_t* out, bool padTail = false) {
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
  static void EndPart(Node* n, const std::shared_ptr<Chunk>& c, bool ok) {
    std::lock_guard<std::mutex> lock(n->raMu);
    c->ok = c->ok && ok;
    if (--c->pending) return;
    --n->fetching;
    n->raCv.notify_all();
  }
  // Starts the device reads of a new chunk (counted in n->fetching, with
  // its setter-up's hold); the last to end wakes its readers.
  void Fetch(Node* n, const std::shared_ptr<Chunk>& c) {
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
  int DataIo(Node* n, uint64_t off, const uint8_t* in, uint8_t* out, size_t len) {
    std::vector<Run> runs;
    if (int r = MapRuns(n, off, len, &runs)) return r;
    return RunsIo(runs, in, out) ? 0 : -EIO;
  }

  int ZeroFill(Node* n, uint64_t from, uint64_t to) {
    std::vector<uint8_t> zero(std::min<uint64_t>(to - from, 1 << 20), 0);
    while (from < to) {
      size_t k = size_t(std::min<uint64_t>(to - from, zero.size()));
      int r = DataIo(n, from, zero.data(), nullptr, k);
      if (r) return r;
      from += k;
    }
    return 0;
  }

  int SetSize(Node* n, uint64_t size) {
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

  ssize_t Read(Node* n, uint64_t offset, size_t length, uint8_t* p, void** owned);

  int SyncNode(Node* n) {
    if (!n->dirty || n->removed) return 0;
    n->dirty = false;
    return UpdateEntry(n->parent, n->e);
  }
};

Volume::Volume(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Volume::~Volume() {
  Flush(true);
  for (auto& [k, n] : impl_->open) delete n;
}

bool Volume::IsFatBootSector(const uint8_t* s) {
  if (s[510] != 0x55 || s[511] != 0xAA) return false;
  if (s[0] != 0xEB && s[0] != 0xE9) return false;
  uint16_t bps = Le16(s + 11);
  uint8_t spc = s[13];
  if (bps < 512 || bps > 4096 || (bps & (bps - 1))) return false;
  if (spc == 0 || (spc & (spc - 1))) return false;
  if (Le16(s + 14) == 0 || s[16] == 0) return false;
  if (Le16(s + 22) == 0 && Le32(s + 36) == 0) return false;
  return Le16(s + 19) != 0 || Le32(s + 32) != 0;
}

std::unique_ptr<Volume> Volume::Mount(std::shared_ptr<SectorDevice> device, int* error) {
  int dummy;
  if (!error) error = &dummy;
  uint8_t s[kSectorSize];
  if (!device || device->SectorCount() == 0 || !device->ReadSectors(0, 1, s)) return *error = -EIO, nullptr;
  if (!IsFatBootSector(s) || Le16(s + 11) != kSectorSize) return *error = -EINVAL, nullptr;
  auto m = std::make_unique<Impl>();
  m->dev = device;
  m->spc = s[13];
  m->reserved = Le16(s + 14);
  m->nfats = s[16];
  m->rootEntries = Le16(s + 17);
  m->totalSectors = Le16(s + 19) ? Le16(s + 19) : Le32(s + 32);
  m->fatSectors = Le16(s + 22) ? Le16(s + 22) : Le32(s + 36);
  m->rootSectors = (m->rootEntries * kSlot + kSectorSize - 1) / kSectorSize;
  m->rootStart = m->reserved + uint64_t(m->nfats) * m->fatSectors;
  m->dataStart = m->rootStart + m->rootSectors;
  if (m->totalSectors > device->SectorCount() || m->dataStart >= m->totalSectors) return *error = -EINVAL, nullptr;
  uint64_t clusters = (m->totalSectors - m->dataStart) / m->spc;
  m->clusterBytes = m->spc * kSectorSize;
  if (clusters < 4085) m->type = FatType::Fat12;
  else if (clusters < 65525) m->type = FatType::Fat16;
  else m->type = FatType::Fat32;
  const uint8_t* ext = s + 36;
  if (m->type == FatType::Fat32) {
    if (m->rootEntries != 0 || Le16(s + 22) != 0) return *error = -EINVAL, nullptr;
    uint16_t flags = Le16(s + 40);
    m->mirror = !(flags & 0x80);
    m->activeFat = flags & 0x0F;
    if (m->activeFat >= m->nfats) return *error = -EINVAL, nullptr;
    m->rootCluster = Le32(s + 44);
    m->fsInfo = Le16(s + 48);
    ext = s + 64;
  }
  if (clusters > 0x0FFFFFF5) return *error = -EINVAL, nullptr;
  m->clusterCount = uint32_t(clusters);
  uint64_t fatBytes = uint64_t(m->fatSectors) * kSectorSize;
  uint64_t needBytes = m->type == FatType::Fat12 ? ((uint64_t(m->clusterCount) + 2) * 3 + 1) / 2
                       : m->type == FatType::Fat16 ? (uint64_t(m->clusterCount) + 2) * 2
                                                   : (uint64_t(m->clusterCount) + 2) * 4;
  if (fatBytes < needBytes) return *error = -EINVAL, nullptr;
  // Only the part of each FAT that maps clusters is read and written.
  const uint32_t usedSectors = uint32_t((needBytes + kSectorSize - 1) / kSectorSize);
  if (m->type == FatType::Fat32 && !m->ValidCluster(m->rootCluster)) return *error = -EINVAL, nullptr;
  if (ext[2] == 0x29) {  // extended boot signature: serial and label present
    m->serial = Le32(ext + 3);
    std::memcpy(m->bootLabel, ext + 7, 11);
  } else {
    std::memset(m->bootLabel, ' ', 11);
  }
  m->fat.resize(size_t(usedSectors) * kSectorSize);
  if (!m->DevRead((m->reserved + uint64_t(m->activeFat) * m->fatSectors) * kSectorSize, m->fat.data(), m->fat.size()))
    return *error = -EIO, nullptr;
  m->fatDirty.Reset(usedSectors);
  const uint32_t cleanBit = m->CleanBit();
  const uint32_t entry1 = m->type == FatType::Fat16 ? Le16(&m->fat[2]) : m->type == FatType::Fat32 ? Le32(&m->fat[4]) : 0;
  m->dirtyAtMount = (s[m->type == FatType::Fat32 ? 65 : 37] & 1) || (cleanBit && !(entry1 & cleanBit));
  m->dirty = m->dirtyAtMount;
  for (uint32_t c = 2; c < m->clusterCount + 2; ++c)
    if (m->Get(c) == 0) ++m->freeCount;
  if (m->type == FatType::Fat32 && m->fsInfo && m->fsInfo < m->reserved) {
    uint8_t* fi = m->fsInfoSec;
    if (device->ReadSectors(m->fsInfo, 1, fi) && Le32(fi) == 0x41615252 && Le32(fi + 484) == 0x61417272) {
      m->fsInfoValid = true;
      if (m->ValidCluster(Le32(fi + 492))) m->nextFree = Le32(fi + 492);
    }
  }
  *error = 0;
  return std::unique_ptr<Volume>(new Volume(std::move(m)));
}

FatType Volume::type() const { return impl_->type; }
const char* Volume::FsName() const { return impl_->type == FatType::Fat32 ? "FAT32" : "FAT"; }
uint32_t Volume::Serial() const { return impl_->serial; }

std::string Volume::Label() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::string label;
  Dir* d;
  if (impl_->LoadDir(impl_->rootKey(), &d) == 0) {
    std::vector<Entry> list;
    Impl::Parse(*d, &list, &label);
  }
  if (label.empty()) {
    label.assign(reinterpret_cast<const char*>(impl_->bootLabel), 11);
    if (label == "NO NAME    ") label.clear();
  }
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return GbkToUtf8(label);
}

int Volume::SetLabel(const std::string& label) {
  std::u16string wide = Utf16(label);
  if (wide.empty() && !label.empty()) return -EINVAL;  // not UTF-8
  for (char16_t& c : wide) {
    if (c < 0x20 || c == 0x7F || std::u16string_view(u"*?.,;:/\\|+=<>[]\"").find(c) != std::u16string_view::npos)
      return -EINVAL;
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  }
  while (!wide.empty() && wide.back() == u' ') wide.pop_back();
  const std::string oem = WideToGbk(wide);
  if (GbkToWide(oem) != wide) return -EINVAL;  // no form in the code page
  if (oem.size() > 11) return -ENAMETOOLONG;
  uint8_t name[11];
  std::memset(name, ' ', 11);
  std::memcpy(name, oem.data(), oem.size());

  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& m = *impl_;
  if (m.dev->ReadOnly()) return -EROFS;
  if (int d = m.Modify()) return d;
  // The root's label entry: the first one is rewritten, any others go.
  Dir* d;
  int r = m.LoadDir(m.rootKey(), &d);
  if (r) return r;
  std::vector<uint32_t> found;
  for (uint32_t off = 0; off + kSlot <= d->data.size() && d->data[off] != 0; off += kSlot)
    if (d->data[off] != 0xE5 && Impl::IsLabelEntry(&d->data[off])) found.push_back(off);
  size_t drop = 0;
  if (!oem.empty()) {
    uint32_t at;
    if (!found.empty()) {
      at = found[0];
      drop = 1;
    } else if ((r = m.FreeSlots(m.rootKey(), 1, &d, &at))) {
      return r;
    }
    Entry e;
    std::memcpy(e.sn, name, 11);
    if (e.sn[0] == 0xE5) e.sn[0] = 0x05;
    e.attr = kAttrVolumeId;
    m.Stamp(e, true);
    Impl::PutShort(&d->data[at], e);
    if ((r = m.WriteDir(*d, at, at + kSlot))) return r;
  }
  for (size_t i = drop; i < found.size(); ++i) {
    d->data[found[i]] = 0xE5;
    if ((r = m.WriteDir(*d, found[i], found[i] + kSlot))) return r;
  }
  if ((r = m.FlushFat())) return r;  // a FAT32 root may have grown

  // The boot sector's copy, and that of its FAT32 backup.
  const uint8_t* field = oem.empty() ? reinterpret_cast<const uint8_t*>("NO NAME    ") : name;
  const uint32_t ext = m.type == FatType::Fat32 ? 64 : 36;
  uint8_t s[kSectorSize];
  if (!m.dev->ReadSectors(0, 1, s)) return -EIO;
  if (s[ext + 2] == 0x29) {
    std::memcpy(s + ext + 7, field, 11);
    if (!m.dev->WriteSectors(0, 1, s)) return -EIO;
    const uint32_t backup = m.type == FatType::Fat32 ? Le16(s + 50) : 0;
    if (backup && backup < m.reserved) {
      if (!m.dev->ReadSectors(backup, 1, s)) return -EIO;
      if (IsFatBootSector(s) && s[ext + 2] == 0x29) {
        std::memcpy(s + ext + 7, field, 11);
        if (!m.dev->WriteSectors(backup, 1, s)) return -EIO;
      }
    }
  }
  std::memcpy(m.bootLabel, field, 11);
  return m.dev->Flush() ? 0 : -EIO;
}

SpaceInfo Volume::Space() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return {impl_->clusterBytes, impl_->clusterCount, impl_->Available()};
}

int Volume::Stat(const std::string& path, FileInfo* info) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  uint32_t key;
  Entry e;
  bool root;
  int r = impl_->Lookup(path, &key, &e, &root);
  if (r) return r;
  if (root) {
    *info = FileInfo{};
    info->attributes = kAttrDirectory;
    return 0;
  }
  if (Node* n = impl_->OpenNode(key, e)) e = n->e;
  *info = Impl::InfoOf(e);
  return 0;
}

int Volume::List(const std::string& path, std::vector<FileInfo>* entries) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  uint32_t key;
  Entry e;
  bool root;
  int r = impl_->Lookup(path, &key, &e, &root);
  if (r) return r;
  uint32_t dir = impl_->rootKey();
  if (!root) {
    if (!(e.attr & kAttrDirectory)) return -ENOTDIR;
    if (!impl_->ValidCluster(e.cluster)) return -EIO;
    dir = e.cluster;
  }
  Dir* d;
  r = impl_->LoadDir(dir, &d);
  if (r) return r;
  std::vector<Entry> list = Impl::Entries(*d);
  entries->clear();
  for (auto& x : list) {
    if (Node* n = impl_->OpenNode(dir, x)) x = n->e;
    entries->push_back(Impl::InfoOf(x));
  }
  return 0;
}

int Volume::MakeDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& m = *impl_;
  if (m.dev->ReadOnly()) return -EROFS;
  if (int d = m.Modify()) return d;
  uint32_t key;
  std::u16string name;
  int r = m.ResolveParent(path, &key, &name);
  if (r) return r;
  if (!ValidLongName(name)) return -EINVAL;
  Entry e;
  bool found;
  if ((r = m.Find(key, name, &e, &found))) return r;
  if (found) return -EEXIST;
  std::vector<uint32_t> chain;
  if (m.Grow(chain, 1) != 1) return -ENOSPC;
  e = Entry{};
  e.attr = kAttrDirectory;
  e.cluster = chain[0];
  m.Stamp(e, true);
  std::vector<uint8_t> block(m.clusterBytes, 0);
  Entry dot = e, dotdot = e;
  std::memset(dot.sn, ' ', 11);
  dot.sn[0] = '.';
  std::memcpy(dotdot.sn, dot.sn, 11);
  dotdot.sn[1] = '.';
  dotdot.cluster = key == m.rootKey() ? 0 : key;
  Impl::PutShort(&block[0], dot);
  Impl::PutShort(&block[kSlot], dotdot);
  if (!m.DevWrite(m.ClusterLba(e.cluster) * kSectorSize, block.data(), block.size())) {
    m.FreeFrom(chain, 0);
    return -EIO;
  }
  if ((r = m.FlushFat())) return r;  // the cluster is taken before an entry names it
  if ((r = m.AddEntry(key, name, e))) {
    m.FreeFrom(chain, 0);
    return r;
  }
  return m.FlushFat();
}

int Volume::RemoveDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& m = *impl_;
  if (m.dev->ReadOnly()) return -EROFS;
  if (int d = m.Modify()) return d;
  uint32_t key;
  Entry e;
  bool root;
  int r = m.Lookup(path, &key, &e, &root);
  if (r) return r;
  if (root) return -EBUSY;
  if (!(e.attr & kAttrDirectory)) return -ENOTDIR;
  if (!m.ValidCluster(e.cluster)) return -EIO;
  bool empty;
  if ((r = m.IsEmptyDir(e.cluster, &empty))) return r;
  if (!empty) return -ENOTEMPTY;
  if ((r = m.DropEntry(key, e))) return r;
  m.dirs.erase(e.cluster);
  if ((r = m.FreeChainOf(e.cluster))) return r;
  return m.FlushFat();
}

int Volume::Remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& m = *impl_;
  if (m.dev->ReadOnly()) return -EROFS;
  if (int d = m.Modify()) return d;
  uint32_t key;
  Entry e;
  bool root;
  int r = m.Lookup(path, &key, &e, &root);
  if (r) return r;
  if (root || (e.attr & kAttrDirectory)) return -EISDIR;
  if ((r = m.DropEntry(key, e))) return r;
  if (Node* n = m.OpenNode(key, e)) {  // clusters go when the last handle closes
    n->removed = true;
    m.open.erase({key, e.offset});
    return 0;
  }
  if ((r = m.FreeChainOf(e.cluster))) return r;
  return m.FlushFat();
}

int Volume::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& m = *impl_;
  if (m.dev->ReadOnly()) return -EROFS;
  if (int d = m.Modify()) return d;
  uint32_t fromKey, toKey;
  Entry src, dst;
  bool root, found;
  std::u16string name;
  int r = m.Lookup(from, &fromKey, &src, &root);
  if (r) return r;
  if (root) return -EBUSY;
  if ((r = m.ResolveParent(to, &toKey, &name))) return r;
  if (!ValidLongName(name)) return -EINVAL;
  const bool isDir = src.attr & kAttrDirectory;
  if (isDir) {  // not into itself or below
    uint32_t k = toKey;
    for (uint32_t guard = 0; k != m.rootKey() && guard < 4096; ++guard) {
      if (k == src.cluster) return -EINVAL;
      Dir* d;
      if ((r = m.LoadDir(k, &d))) return r;
      if (d->data.size() < 2 * kSlot) return -EIO;
      uint32_t up = Le16(&d->data[kSlot + 26]) | uint32_t(Le16(&d->data[kSlot + 20])) << 16;
      k = up == 0 ? m.rootKey() : up;
    }
  }
  if ((r = m.Find(toKey, name, &dst, &found))) return r;
  const bool same = found && toKey == fromKey && dst.offset == src.offset;
  if (found && !same) {
    if (dst.attr & kAttrDirectory) {
      if (!isDir) return -EISDIR;
      bool empty;
      if ((r = m.IsEmptyDir(dst.cluster, &empty))) return r;
      if (!empty) return -ENOTEMPTY;
    } else if (isDir) {
      return -ENOTDIR;
    }
  }
  if (same && src.name == name) return 0;
  // A replaced target goes once the new entry is on the disk; its clusters
  // are freed after its entry.
  auto dropTarget = [&]() -> int {
    if (!found || same) return 0;
    if (int e = m.DropEntry(toKey, dst)) return e;
    if (Node* old = m.OpenNode(toKey, dst)) {
      old->removed = true;
      m.open.erase({toKey, dst.offset});
      return 0;
    }
    if (dst.attr & kAttrDirectory) m.dirs.erase(dst.cluster);
    return m.FreeChainOf(dst.cluster);
  };
  Node* node = m.OpenNode(fromKey, src);
  if (node) src = node->e;
  // The new entry is written before the old one goes, so a crash between
  // leaves the file under one name or both, never under none. A case-only
  // rename in its own folder keeps its short name and so rewrites the old
  // slots in place when the new name needs as many, else drops them first.
  Entry moved = src;
  const bool caseOnly = toKey == fromKey && SameName(src.name, name);
  bool needLong = false;
  uint8_t sn[11];
  if (caseOnly) m.MakeShortName(toKey, name, sn, &needLong, src.offset);
  const uint32_t oldSlots = (src.offset - src.slotStart) / kSlot + 1;
  if (caseOnly && std::memcmp(sn, src.sn, 11) == 0 &&
      1 + (needLong ? uint32_t((name.size() + 12) / 13) : 0) == oldSlots) {
    if ((r = dropTarget()) || (r = m.RewriteEntry(toKey, name, moved))) return r;
  } else if (caseOnly) {
    if ((r = dropTarget())) return r;
    if ((r = m.DropEntry(fromKey, src))) return r;
    if ((r = m.AddEntry(toKey, name, moved, src.offset))) {
      Entry back = src;
      if (m.AddEntry(fromKey, src.name, back) == 0 && node) {
        m.open.erase({fromKey, src.offset});
        node->e = back;
        m.open[{fromKey, back.offset}] = node;
      }
      return r;
    }
  } else {
    if ((r = m.AddEntry(toKey, name, moved))) return r;
    if ((r = dropTarget())) return r;
    if ((r = m.DropEntry(fromKey, src))) return r;
  }
  if (node) {
    m.open.erase({fromKey, src.offset});
    node->parent = toKey;
    node->e = moved;
    m.open[{toKey, moved.offset}] = node;
  }
  if (isDir && toKey != fromKey && m.ValidCluster(src.cluster)) {
    Dir* d;
    if ((r = m.LoadDir(src.cluster, &d))) return r;
    if (d->data.size() >= 2 * kSlot && d->data[kSlot] == '.' && d->data[kSlot + 1] == '.') {
      uint32_t up = toKey == m.rootKey() ? 0 : toKey;
      Put16(&d->data[kSlot + 26], uint16_t(up));
      Put16(&d->data[kSlot + 20], uint16_t(up >> 16));
      if ((r = m.WriteDir(*d, kSlot, 2 * kSlot))) return r;
    }
  }
  return m.FlushFat();
}

int Volume::SetAttributes(const std::string& path, uint8_t attributes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& m = *impl_;
  if (m.dev->ReadOnly()) return -EROFS;
  if (int d = m.Modify()) return d;
  uint32_t key;
  Entry e;
  bool root;
  int r = m.Lookup(path, &key, &e, &root);
  if (r) return r;
  if (root) return 0;
  const uint8_t keep = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
  if (Node* n = m.OpenNode(key, e)) {
    n->e.attr = uint8_t((n->e.attr & ~keep) | (attributes & keep));
    n->dirty = true;
    return m.SyncNode(n);
  }
  e.attr = uint8_t((e.attr & ~keep) | (attributes & keep));
  return m.UpdateEntry(key, e);
}

int Volume::SetTimes(const std::string& path, int64_t creation, int64_t access, int64_t write) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& m = *impl_;
  if (m.dev->ReadOnly()) return -EROFS;
  if (int d = m.Modify()) return d;
  uint32_t key;
  Entry e;
  bool root;
  int r = m.Lookup(path, &key, &e, &root);
  if (r) return r;
  if (root) return 0;
  Node* n = m.OpenNode(key, e);
  Entry& t = n ? n->e : e;
  if (creation >= 0) ToDos(creation, &t.cdate, &t.ctime, &t.ctenth);
  if (access >= 0) ToDos(access, &t.adate, nullptr, nullptr);
  if (write >= 0) ToDos(write, &t.wdate, &t.wtime, nullptr);
  if (n) {
    n->dirty = true;
    return m.SyncNode(n);
  }
  return m.UpdateEntry(key, e);
}

int Volume::Truncate(const std::string& path, uint64_t size) {
  Node* n;
  int r = Open(path, false, false, &n);
  if (r) return r;
  r = Resize(n, size);
  Close(n);
  return r;
}

int Volume::Open(const std::string& path, bool create, bool exclusive, Node** out) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& m = *impl_;
  uint32_t key;
  std::u16string name;
  int r = m.ResolveParent(path, &key, &name);
  if (r) return r == -EINVAL ? -EISDIR : r;
  Entry e;
  bool found;
  if ((r = m.Find(key, name, &e, &found))) return r;
  if (found && create && exclusive) return -EEXIST;
  if (!found) {
    if (!create) return -ENOENT;
    if (m.dev->ReadOnly()) return -EROFS;
    if (!ValidLongName(name)) return -EINVAL;
    if (int d = m.Modify()) return d;
    e = Entry{};
    e.attr = kAttrArchive;
    m.Stamp(e, true);
    if ((r = m.AddEntry(key, name, e, UINT32_MAX, true))) return r;
  }
  if (e.attr & kAttrDirectory) return -EISDIR;
  Node* n = m.OpenNode(key, e);
  if (!n) {
    auto fresh = std::make_unique<Node>();
    fresh->parent = key;
    fresh->e = e;
    if ((r = m.LoadChain(e.cluster, &fresh->chain))) return r;
    if (uint64_t(fresh->chain.size()) * m.clusterBytes < e.size) return -EIO;  // chain shorter than the file
    n = fresh.release();
    m.open[{key, e.offset}] = n;
  }
  ++n->opens;
  *out = n;
  return 0;
}

void Volume::Close(Node* n) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& m = *impl_;
  if ((n->dirty || (n->removed && n->opens == 1)) && !m.dev->ReadOnly()) m.Modify();
  // Clusters a write added reach the FAT before the entry that counts them.
  m.FlushFat();
  m.SyncNode(n);
  if (--n->opens > 0) return;
  n->EndFetch();  // it may still read the chain
  m.WaitWrites(n);
  if (n->removed) {
    m.FreeFrom(n->chain, 0);
  } else {
    m.open.erase({n->parent, n->e.offset});
  }
  m.FlushFat();
  delete n;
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
  // meanwhile; any other goes straight to the caller.
  std::vector<std::shared_ptr<Chunk>> need, fresh;
  {
    std::lock_guard<std::mutex> ra(n->raMu);
    constexpr uint64_t kNear = kAheadChunks * kChunk;
    const bool near = n->chunks.count(offset / kChunk * kChunk) ||
                      (offset + kNear >= n->lastEnd && offset <= n->lastEnd + kNear);
    n->lastEnd = end;
    if (near) {
      while (!n->chunks.empty() && n->chunks.begin()->first + kNear + kChunk <= offset)
        n->chunks.erase(n->chunks.begin());
      const uint64_t last = (end - 1) / kChunk;
      const uint64_t stop = std::min<uint64_t>((size + kChunk - 1) / kChunk, last + 1 + kAheadChunks);
      for (uint64_t i = offset / kChunk; i < stop; ++i) {
        std::shared_ptr<Chunk>& c = n->chunks[i * kChunk];
        if (!c) {
          c = std::make_shared<Chunk>();
          c->off = i * kChunk;
          c->len = size_t(std::min<uint64_t>(kChunk, size - c->off));
          ++n->fetching;
          fresh.push_back(c);
        }
        if (i <= last) need.push_back(c);
      }
    }
  }
  for (const auto& c : fresh) m.Fetch(n, c);
  fresh.clear();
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
    auto it = n->chunks.find(c->off);
    const bool mine = it != n->chunks.end() && it->second == c;
    if (!c->ok) {
      if (mine) n->chunks.erase(it);  // the next read tries again
      return -EIO;
    }
    // The chunk is the read and nobody else waits for it: it goes to the caller.
    if (owned && !*owned && c.use_count() == (mine ? 2 : 1)) {
      *owned = c->bytes.release();
      if (mine) n->chunks.erase(it);
      return ssize_t(length);
    }
    const uint64_t from = std::max(offset, c->off), to = std::min(end, c->off + c->len);
    if (owned && !*owned) {
      if (!(*owned = std::malloc(length))) return -ENOMEM;
      p = static_cast<uint8_t*>(*owned);
    }
    ra.unlock();
    std::memcpy(p + (from - offset), &c->bytes[from - c->off], size_t(to - from));
    ra.lock();
    c->served += size_t(to - from);
    if (c->served >= c->len) {
      it = n->chunks.find(c->off);
      if (it != n->chunks.end() && it->second == c) n->chunks.erase(it);
    }
  }
  return ssize_t(length);
}

ssize_t Volume::Write(Node* n, uint64_t offset, const void* in, size_t length) {
  std::unique_lock<std::shared_mutex> io(n->io);
  {
    std::lock_guard<std::mutex> ra(n->raMu);
    n->DropWindows();
  }
  auto& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.wbMu);
    if (n->writeFailed) return -EIO;
  }
  std::vector<Run> zero, data;
  uint64_t end, oldSize;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.dev->ReadOnly()) return -EROFS;
    if (int d = m.Modify()) return d;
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
  const bool behind = m.dev->QueuesInOrder() && zero.empty() &&
                      offset % kSectorSize == 0 && (end % kSectorSize == 0 || end >= oldSize);
  bool ok = true;
  if (behind) m.WriteBehind(n, data, static_cast<const uint8_t*>(in), length);
  else ok = m.RunsIo(zero, nullptr, nullptr) && m.RunsIo(data, static_cast<const uint8_t*>(in), nullptr, end >= oldSize);
  std::lock_guard<std::mutex> lock(m.mu);
  if (!ok) {  // the device failed (full, say): the clusters taken for this write go back
    m.FreeFrom(n->chain, size_t((oldSize + m.clusterBytes - 1) / m.clusterBytes));
    return -EIO;
  }
  n->e.cluster = n->chain.empty() ? 0 : n->chain.front();
  if (end > n->e.size) n->e.size = uint32_t(end);
  n->e.attr |= kAttrArchive;
  m.Stamp(n->e, false);
  n->dirty = true;
  return ssize_t(length);
}

int Volume::Resize(Node* n, uint64_t size) {
  std::unique_lock<std::shared_mutex> io(n->io);
  {
    std::lock_guard<std::mutex> ra(n->raMu);
    n->DropWindows();
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->dev->ReadOnly()) return -EROFS;
  if (int d = impl_->Modify()) return d;
  // Growing, the FAT goes first; shrinking, the entry stops counting the
  // clusters before the FAT frees them.
  const bool grow = size > n->e.size;
  int r = impl_->SetSize(n, size);
  if (!r && grow) r = impl_->FlushFat();
  if (!r) r = impl_->SyncNode(n);
  if (!r) r = impl_->FlushFat();
  return r;
}

int Volume::StatNode(Node* n, FileInfo* info) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  *info = Impl::InfoOf(n->e);
  return 0;
}

size_t Volume::OpenCount() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->open.size();
}

int Volume::Flush(bool clean) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& m = *impl_;
  if (m.dev->ReadOnly()) return 0;
  m.batching = m.dev->QueuesInOrder();
  m.Rewrite();
  if (clean) m.ReleaseSpares();
  // The FAT is written before the entries that count its new clusters, and
  // both are on the disk before the call returns. Clusters taken outside
  // the spares are on the disk before an entry names them; spares are
  // already marked taken there, so their links go with the entries.
  int r = m.FlushFat();
  if (m.needBarrier && !r) {
    if (!(r = m.FlushBatch())) m.needBarrier = false;
  }
  for (auto& [k, n] : m.open)
    if (int e = m.SyncNode(n)) r = e;
  if (int e = m.WriteUnwritten()) r = e;
  if (!clean && m.dirty) m.ReserveSpares();
  if (int e = m.FlushFat(true); e && !r) r = e;
  // File writes still on their way end here too.
  const int batch = m.FlushBatch();
  m.batching = false;
  bool lost;
  {
    std::lock_guard<std::mutex> wb(m.wbMu);
    lost = std::exchange(m.wbFailed, false);
  }
  if (!r && !(r = batch)) m.sparesDurable = true;
  if (clean && !r && m.dirty && !m.dirtyAtMount) {
    if ((r = m.WriteDirtyFlag(false)) == 0 && !m.dev->Flush()) r = -EIO;
    if (!r) m.dirty = false;
  }
  return lost && !r ? -EIO : r;
}

int Volume::Flush(Node* n) {
  int r = Flush();
  std::lock_guard<std::mutex> lock(impl_->wbMu);
  return r ? r : n->writeFailed ? -EIO : 0;
}

}  // namespace vandu::fat
