// The volume's state and its parts, shared by the files of the FAT driver:
// names and times (volume_names.cpp), the FAT and its allocation
// (volume_fat.cpp), folders and their entries (volume_dir.cpp), device
// writes in order and in batches (volume_io.cpp), file data with read-ahead
// and write-behind (volume_data.cpp), and the file-system calls (volume.cpp).
#pragma once

#include "fat/volume.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <win32/byteorder.h>

namespace vandu::fat {

constexpr uint32_t kSlot = 32;
constexpr uint32_t kMaxDirBytes = 65536 * kSlot;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kNtLowerBase = 0x08;
constexpr uint8_t kNtLowerExt = 0x10;

// Names (volume_names.cpp): UTF-8 paths and UTF-16 names, upper case as FAT
// compares names, the rules of long and short names and the checksum that
// ties a long name to its short entry.
std::u16string Utf16(const std::string& s);
std::string Utf8(const std::u16string& s);
char16_t Upper(char16_t c);
std::u16string UpperName(const std::u16string& a);
bool SameName(const std::u16string& a, const std::u16string& b);
bool ValidLongName(const std::u16string& n);
bool ShortChar(char16_t c);
uint8_t Checksum(const uint8_t* name);
// The 8.3 name shown for an entry without a long name.
std::u16string ShortDisplay(const uint8_t* sn, uint8_t nt);
// DOS dates and times against nanoseconds since 1970.
int64_t FromDos(uint16_t date, uint16_t time, uint8_t tenth);
void ToDos(int64_t ns, uint16_t* date, uint16_t* time, uint8_t* tenth);
int64_t NowNs();
// The parts of a '/'-separated path; *ok false when one is not a name.
std::vector<std::u16string> SplitPath(const std::string& path, bool* ok);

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
  int pending = 1;                         // device reads not yet ended, and its setter-up (under the node's raMu)
  bool ok = true;
  size_t served = 0;  // bytes handed to readers
  int readers = 0;    // reads waiting for it or copying from it (under raMu)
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
  // Chunks read ahead for a reader going through the file, by offset,
  // under raMu; they do not overlap. Whoever changes the chain holds `io`
  // alone and drops them; reads still filling a dropped chunk end into it.
  std::mutex raMu;
  std::condition_variable raCv;
  std::map<uint64_t, std::shared_ptr<Chunk>> chunks;
  int fetching = 0;      // chunks whose device reads have not all ended
  uint64_t lastEnd = 0;  // where the last read ended
  // New chunks end at multiples of kChunk past this: where the read that
  // started the window ended, so that the kernel's read-ahead requests
  // (of one size, one after another) each take one chunk whole.
  uint64_t phase = 0;
  // Writes of the node still on their way to the device, and the error of
  // one that failed, 0 while none did (under the volume's wbMu).
  int writing = 0;
  int writeError = 0;

  // Waits for the device reads in flight: they end under raMu.
  void EndFetch() {
    std::unique_lock<std::mutex> lock(raMu);
    raCv.wait(lock, [this] { return fetching == 0; });
  }
  void DropWindows() { chunks.clear(); }  // under raMu
  ~Node() { EndFetch(); }
};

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
  // No free slot lies before this offset: a search for free slots starts
  // here. Lowered by every change that frees slots.
  uint32_t freeFrom = 0;
  uint64_t used = 0;  // when it was last looked up (the volume's dirClock)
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
  // Folders read, by key: at most kDirCache, the least recently used going first.
  static constexpr size_t kDirCache = 512;
  std::map<uint32_t, Dir> dirs;
  uint64_t dirClock = 0;
  void TrimDirs();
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
  int wbError = 0;

  void WaitWrites(Node* n = nullptr);
  // Sends file bytes of sector-aligned runs from a copy; the tail of the
  // last sector is zeros (it lies past the end of the file).
  void WriteBehind(Node* n, const std::vector<Run>& runs, const uint8_t* in, size_t length,
                   std::shared_ptr<uint8_t> owner);
  void WroteBehind(Node* n, bool ok, size_t bytes);

  // On a device that keeps the order of what overlaps, metadata writes are
  // sent from copies without waiting. Entry sectors always: one whose write
  // fails is kept (with its folder in the cache) and written again by the
  // next flush, which fails until that write succeeds. The FAT and FSInfo
  // during a flush: a flush's writes go out together with the file writes
  // still on their way and are all waited for once before the device's
  // flush (EndBatch); when one failed, the FAT sectors and hints the batch
  // wrote are marked to be written again and the flush fails.
  bool batching = false;
  int batchError = 0;                                               // under wbMu: a failed write's error
  std::set<std::pair<uint32_t, uint32_t>> rewrite;                  // (folder, sector), under wbMu
  int rewriteError = -EIO;                                          // why the last of them failed, under wbMu
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> batchFat;  // sectors written, with what the disk held
  bool batchHints = false;
  uint8_t oldHints[8] = {};  // FSInfo's hints before the batch

  // With `dir`, the write holds that folder's sectors from `first` on.
  bool MetaWrite(uint64_t lba, uint32_t count, const void* data, const Dir* dir = nullptr, uint32_t first = 0);
  // During a flush: entry sectors whose write failed, written again.
  void Rewrite();
  // The batch's writes and a flush of the device. Where the device's
  // flush covers what is queued before it, it goes out at once and the
  // writes' results are taken after it.
  int FlushBatch();
  int EndBatch();

  uint32_t rootKey() const { return type == FatType::Fat32 ? rootCluster : 0; }
  uint32_t eocMin() const { return type == FatType::Fat12 ? 0xFF8 : type == FatType::Fat16 ? 0xFFF8 : 0x0FFFFFF8; }
  uint32_t badMark() const { return eocMin() - 1; }
  uint32_t eoc() const { return type == FatType::Fat12 ? 0xFFF : type == FatType::Fat16 ? 0xFFFF : 0x0FFFFFFF; }
  bool ValidCluster(uint32_t c) const { return c >= 2 && c < clusterCount + 2; }
  uint64_t ClusterLba(uint32_t c) const { return dataStart + uint64_t(c - 2) * spc; }

  // ---- device bytes
  // The error of a device write that has just failed (see SectorDevice).
  static int WriteError() { return errno == ENOSPC ? -ENOSPC : -EIO; }
  bool DevRead(uint64_t off, void* out, size_t len);
  bool DevWrite(uint64_t off, const void* data, size_t len, bool padTail = false);

  // ---- FAT
  uint32_t Get(uint32_t c) const;
  void Set(uint32_t c, uint32_t v);
  // Before a FAT16/32 sector changes: what the disk holds of it, kept until
  // the sector is written.
  void TouchFatSector(uint32_t s);

  int LoadChain(uint32_t first, std::vector<uint32_t>* out);

  uint32_t FindFree(uint32_t prefer);

  // Appends up to n clusters to chain (linking them); returns how many.
  uint32_t Grow(std::vector<uint32_t>& chain, uint32_t n);

  uint64_t Available() const { return uint64_t(freeCount) + spare.size(); }

  // Takes free clusters as spares, in ascending order from the next free
  // one (handed out lowest first); they reach the disk with the FAT. Not on
  // FAT12, whose entries may straddle two sectors: half an end mark written
  // before a crash would read as a cluster number.
  void ReserveSpares();
  // New spares (ascending) are written once with zeros, in runs of up to
  // 1 MiB: a free cluster's bytes are nobody's, and on a box whose image
  // file has holes the host then finds their blocks in place when files
  // come to use them, so that a file's sync needs no allocation on the
  // host. Only where the writes queue in order ahead of the files' own
  // (they are not waited for); a failed one is left to the file's write.
  void PrepareClusters(const std::vector<uint32_t>& clusters);
  void ReleaseSpares();

  void FreeFrom(std::vector<uint32_t>& chain, size_t keep);

  // FAT sector of cluster c's entry (its first byte).
  uint32_t FatSectorOf(uint32_t c) const;

  // Dirty FAT sectors in an order where a sector that links a chain into a
  // cluster comes after the sector that holds that cluster's own entry, so a
  // crash between two sector writes never leaves a chain running into a
  // free cluster. Frees need no order: their entries went first.
  std::vector<uint32_t> FatWriteOrder();
  // The same over the sectors of `among`, which are `members` (ascending).
  std::vector<uint32_t> FatWriteOrder(const std::vector<bool>& among, const std::vector<uint32_t>& members);

  // FAT16/32, whose sectors hold whole entries: the dirty sectors of each
  // copy go out in runs of consecutive sectors, then again, one by one in
  // FatWriteOrder, those holding a link that the runs left out. Left out is
  // every new link from a cluster taken on the disk into another dirty
  // sector: so the chains of files and folders stay as they were until the
  // clusters they come to hold are marked taken; a cut inside the runs
  // leaves only chains no entry reaches (a checker reclaims them). The
  // sectors written, ascending, in *order.
  int FlushFatInRuns(std::vector<uint32_t>* order);

  // FSInfo's hints are written with fsInfo only (on flushes): they are hints.
  int FlushFat(bool withFsInfo = false);

  // ---- dirty flag: bit 0 of the boot sector's reserved byte, and the
  // clean-shutdown bit of FAT entry 1 on FAT16/32, in every copy.
  uint32_t CleanBit() const { return type == FatType::Fat16 ? 0x8000 : type == FatType::Fat32 ? 0x08000000 : 0; }
  int WriteDirtyFlag(bool set);
  // Before the first change after a mount or a clean flush: the flag
  // reaches the disk ahead of anything it covers.
  int Modify();
  // Before a change of the file system: -EROFS on a read-only device, else
  // what Modify answers.
  int BeginChange() { return dev->ReadOnly() ? -EROFS : Modify(); }

  // ---- directories
  int LoadDir(uint32_t key, Dir** out);

  // Byte range [from, to); `parsedToo` when the caller has brought the
  // parsed entries up to date itself.
  int WriteDir(Dir& d, uint32_t from, uint32_t to, bool parsedToo = false);
  // Writes the sectors of new entries still held back.
  int WriteUnwritten();

  static bool IsLabelEntry(const uint8_t* p);

  // Entries of a folder; *label gets the OEM bytes of the root's label entry.
  static void Parse(const Dir& d, std::vector<Entry>* out, std::string* label);

  static std::string ShortKey(const uint8_t* sn) { return std::string(reinterpret_cast<const char*>(sn), 11); }

  static void Index(Dir& d, const Entry& e);

  static void Unindex(Dir& d, const Entry& e);

  // Where a parsed entry whose short entry is at `offset` is or would go.
  static std::vector<Entry>::iterator PlaceOf(Dir& d, uint32_t offset);

  // The parsed entry whose short entry is at `offset`.
  static Entry* AtOffset(Dir& d, uint32_t offset);

  // Drops the parsed entry whose short entry is at `offset`, if any.
  static void EraseParsed(Dir& d, uint32_t offset);

  static const std::vector<Entry>& Entries(Dir& d);

  // The first entry in the folder's order whose long or short name is
  // `name`, in any case.
  int Find(uint32_t dirKey, const std::u16string& name, Entry* out, bool* found);

  // Resolves the folder holding the last component; *name gets it.
  int ResolveParent(const std::string& path, uint32_t* dirKey, std::u16string* name);

  // path -> entry; *isRoot for "/".
  int Lookup(const std::string& path, uint32_t* dirKey, Entry* e, bool* isRoot);

  // A path as found: its folder's key, its entry, whether it is the root.
  struct Found {
    uint32_t key = 0;
    Entry e{};
    bool root = false;
  };
  enum Access { kRead, kChange };
  // Runs body(found) under the volume's lock once `path` is found; a change
  // first makes sure the volume may be changed. Lookup and refusal answer
  // their errors without running body.
  template <class Body>
  int AtPath(const std::string& path, Access access, Body&& body) {
    std::lock_guard<std::mutex> lock(mu);
    if (access == kChange)
      if (int d = BeginChange()) return d;
    Found f;
    if (int r = Lookup(path, &f.key, &f.e, &f.root)) return r;
    return body(f);
  }

  Node* OpenNode(uint32_t dirKey, const Entry& e);

  void MakeShortName(uint32_t dirKey, const std::u16string& name, uint8_t* sn, bool* needLong, uint32_t ignore);

  // Finds `slots` free consecutive slots in a folder (growing a
  // subdirectory or a FAT32 root by a cluster when none are left).
  int FreeSlots(uint32_t dirKey, uint32_t slots, Dir** out, uint32_t* at);

  // Writes a new entry (long-name slots and short entry) into a folder.
  // `later`: the entry (of a file that names no cluster yet) is held back
  // in `unwritten`.
  int AddEntry(uint32_t dirKey, const std::u16string& name, Entry& e, uint32_t ignore = UINT32_MAX, bool later = false);

  // Writes an entry over its own slots under a name with the same short
  // name and as many slots (a case-only rename).
  int RewriteEntry(uint32_t dirKey, const std::u16string& name, Entry& e);

  // The slots go out in ascending order, the short entry last.
  int PutEntry(Dir& d, uint32_t at, uint32_t slots, const std::u16string& name, Entry& e, bool later = false);

  static void PutShort(uint8_t* p, const Entry& e);

  int UpdateEntry(uint32_t dirKey, const Entry& e);

  // The short entry goes first: a crash after it leaves only long-name
  // parts without an owner, which checkers drop, and never a file visible
  // under its short name alone.
  int DropEntry(uint32_t dirKey, const Entry& e);

  int FreeChainOf(uint32_t first);

  void Stamp(Entry& e, bool create);

  static FileInfo InfoOf(const Entry& e);

  int IsEmptyDir(uint32_t key, bool* empty);

  // The device runs of file bytes [off, off+len): contiguous clusters make
  // one run. -EIO when the chain ends first.
  int MapRuns(const Node* n, uint64_t off, size_t len, std::vector<Run>* runs) const;

  // Moves bytes of runs; `in` null with `out` null writes zeros. With
  // padTail, the bytes after the last run up to its sector's end lie past
  // the end of the file and are written as zeros instead of read first.
  bool RunsIo(const std::vector<Run>& runs, const uint8_t* in, uint8_t* out, bool padTail = false);

  // One device read of a chunk ended.
  static void EndPart(Node* n, const std::shared_ptr<Chunk>& c, bool ok);
  // Starts the device reads of a new chunk (counted in n->fetching, with
  // its setter-up's hold); the last to end wakes its readers.
  void Fetch(Node* n, const std::shared_ptr<Chunk>& c);

  // Zero-fills or writes file data at [off, off+len) inside the chain.
  int DataIo(Node* n, uint64_t off, const uint8_t* in, uint8_t* out, size_t len);

  int ZeroFill(Node* n, uint64_t from, uint64_t to);

  int SetSize(Node* n, uint64_t size);

  ssize_t Read(Node* n, uint64_t offset, size_t length, uint8_t* p, void** owned);

  int SyncNode(Node* n);
};

}  // namespace vandu::fat
