// Folders: read whole into a cache, parsed and found by name, their slots
// and entries (long and short names) written back sector by sector.
#include "volume_impl.h"

namespace vandu::fat {

// The older half of the folders goes, but for those holding entries not
// yet written or to be written again. A failed entry write keeps its
// folder: the writes on their way end first.
void Volume::Impl::TrimDirs() {
  WaitWrites();
  std::set<uint32_t> held;
  {
    std::lock_guard<std::mutex> lock(wbMu);
    for (const auto& [key, sector] : rewrite) held.insert(key);
  }
  for (const auto& [key, sector] : unwritten) held.insert(key);
  std::vector<uint64_t> stamps;
  stamps.reserve(dirs.size());
  for (const auto& [key, d] : dirs) stamps.push_back(d.used);
  auto mid = stamps.begin() + ptrdiff_t(stamps.size() / 2);
  std::nth_element(stamps.begin(), mid, stamps.end());
  const uint64_t keepFrom = *mid;
  for (auto it = dirs.begin(); it != dirs.end();)
    if (it->second.used < keepFrom && !held.count(it->first))
      it = dirs.erase(it);
    else
      ++it;
}

int Volume::Impl::LoadDir(uint32_t key, Dir** out) {
  auto it = dirs.find(key);
  if (it != dirs.end()) {
    it->second.used = ++dirClock;
    return *out = &it->second, 0;
  }
  if (dirs.size() >= kDirCache) TrimDirs();
  Dir d;
  d.used = ++dirClock;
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
int Volume::Impl::WriteDir(Dir& d, uint32_t from, uint32_t to, bool parsedToo) {
  if (!parsedToo) d.parsed = false, d.freeFrom = 0;
  const uint32_t last = (to + kSectorSize - 1) / kSectorSize;
  for (uint32_t s = from / kSectorSize, t; s < last; s = t) {
    for (t = s + 1; t < last && d.lbas[t] == d.lbas[t - 1] + 1;) ++t;
    if (!MetaWrite(d.lbas[s], t - s, &d.data[size_t(s) * kSectorSize], &d, s)) return WriteError();
    if (!unwritten.empty())
      for (uint32_t k = s; k < t; ++k) unwritten.erase({d.key, k});
  }
  return 0;
}

// Writes the sectors of new entries still held back.
int Volume::Impl::WriteUnwritten() {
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

bool Volume::Impl::IsLabelEntry(const uint8_t* p) {
  return (p[11] & 0x3F) != kAttrLongName && (p[11] & (kAttrVolumeId | kAttrDirectory)) == kAttrVolumeId;
}

// Entries of a folder; *label gets the OEM bytes of the root's label entry.
void Volume::Impl::Parse(const Dir& d, std::vector<Entry>* out, std::string* label) {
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
      for (int k = 0; k < 13; ++k) lfn[size_t(ord - 1) * 13 + k] = char16_t(le::Get16(p + pos[k]));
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
    e.ctime = le::Get16(p + 14);
    e.cdate = le::Get16(p + 16);
    e.adate = le::Get16(p + 18);
    e.wtime = le::Get16(p + 22);
    e.wdate = le::Get16(p + 24);
    e.cluster = le::Get16(p + 26) | uint32_t(le::Get16(p + 20)) << 16;
    e.size = le::Get32(p + 28);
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

void Volume::Impl::Index(Dir& d, const Entry& e) {
  std::u16string name = UpperName(e.name), shortName = UpperName(ShortDisplay(e.sn, 0));
  if (shortName != name) d.byName.emplace(std::move(shortName), e.offset);
  d.byName.emplace(std::move(name), e.offset);
  ++d.shortNames[ShortKey(e.sn)];
}

void Volume::Impl::Unindex(Dir& d, const Entry& e) {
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
std::vector<Entry>::iterator Volume::Impl::PlaceOf(Dir& d, uint32_t offset) {
  return std::lower_bound(d.entries.begin(), d.entries.end(), offset,
                          [](const Entry& e, uint32_t o) { return e.offset < o; });
}

// The parsed entry whose short entry is at `offset`.
Entry* Volume::Impl::AtOffset(Dir& d, uint32_t offset) {
  auto it = PlaceOf(d, offset);
  return it != d.entries.end() && it->offset == offset ? &*it : nullptr;
}

// Drops the parsed entry whose short entry is at `offset`, if any.
void Volume::Impl::EraseParsed(Dir& d, uint32_t offset) {
  if (Entry* e = AtOffset(d, offset)) {
    Unindex(d, *e);
    d.entries.erase(d.entries.begin() + (e - d.entries.data()));
  }
}

const std::vector<Entry>& Volume::Impl::Entries(Dir& d) {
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
int Volume::Impl::Find(uint32_t dirKey, const std::u16string& name, Entry* out, bool* found) {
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
int Volume::Impl::ResolveParent(const std::string& path, uint32_t* dirKey, std::u16string* name) {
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
int Volume::Impl::Lookup(const std::string& path, uint32_t* dirKey, Entry* e, bool* isRoot) {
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

Node* Volume::Impl::OpenNode(uint32_t dirKey, const Entry& e) {
  auto it = open.find({dirKey, e.offset});
  return it == open.end() ? nullptr : it->second;
}

void Volume::Impl::MakeShortName(uint32_t dirKey, const std::u16string& name, uint8_t* sn, bool* needLong,
                                 uint32_t ignore) {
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
  if (LoadDir(dirKey, &d) == 0)
    Entries(*d);
  else
    d = nullptr;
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
int Volume::Impl::FreeSlots(uint32_t dirKey, uint32_t slots, Dir** out, uint32_t* at) {
  Dir* d;
  int r = LoadDir(dirKey, &d);
  if (r) return r;
  for (;;) {
    uint32_t run = 0;
    bool end = false, seen = false;
    for (uint32_t off = d->freeFrom; off + kSlot <= d->data.size(); off += kSlot) {
      uint8_t b = d->data[off];
      if (b == 0) end = true;
      if (end || b == 0xE5) {
        if (!seen) d->freeFrom = off, seen = true;
        if (++run == slots) {
          *at = off - (slots - 1) * kSlot;
          *out = d;
          return 0;
        }
      } else {
        run = 0;
      }
    }
    if (!seen) d->freeFrom = uint32_t(d->data.size());
    if (dirKey == 0 || d->data.size() + clusterBytes > kMaxDirBytes) return -ENOSPC;
    std::vector<uint32_t> chain = d->clusters;
    if (Grow(chain, 1) != 1) return -ENOSPC;
    uint32_t c = chain.back();
    std::vector<uint8_t> zero(clusterBytes, 0);
    if (!DevWrite(ClusterLba(c) * kSectorSize, zero.data(), zero.size())) return WriteError();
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
int Volume::Impl::AddEntry(uint32_t dirKey, const std::u16string& name, Entry& e, uint32_t ignore, bool later) {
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
int Volume::Impl::RewriteEntry(uint32_t dirKey, const std::u16string& name, Entry& e) {
  Dir* d;
  int r = LoadDir(dirKey, &d);
  if (r) return r;
  if (e.offset + kSlot > d->data.size()) return -EIO;
  return PutEntry(*d, e.slotStart, (e.offset - e.slotStart) / kSlot + 1, name, e);
}

// The slots go out in ascending order, the short entry last.
int Volume::Impl::PutEntry(Dir& d, uint32_t at, uint32_t slots, const std::u16string& name, Entry& e, bool later) {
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
      le::Put16(p + pos[k], ch);
    }
  }
  e.slotStart = at;
  e.offset = at + (slots - 1) * kSlot;
  PutShort(&d.data[e.offset], e);
  if (at <= d.freeFrom && d.freeFrom <= e.offset) d.freeFrom = e.offset + kSlot;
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

void Volume::Impl::PutShort(uint8_t* p, const Entry& e) {
  std::memcpy(p, e.sn, 11);
  p[11] = e.attr;
  p[12] = e.nt;
  p[13] = e.ctenth;
  le::Put16(p + 14, e.ctime);
  le::Put16(p + 16, e.cdate);
  le::Put16(p + 18, e.adate);
  le::Put16(p + 20, uint16_t(e.cluster >> 16));
  le::Put16(p + 22, e.wtime);
  le::Put16(p + 24, e.wdate);
  le::Put16(p + 26, uint16_t(e.cluster));
  le::Put32(p + 28, (e.attr & kAttrDirectory) ? 0 : e.size);
}

int Volume::Impl::UpdateEntry(uint32_t dirKey, const Entry& e) {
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
int Volume::Impl::DropEntry(uint32_t dirKey, const Entry& e) {
  Dir* d;
  int r = LoadDir(dirKey, &d);
  if (r) return r;
  for (uint32_t off = e.slotStart; off <= e.offset; off += kSlot) d->data[off] = 0xE5;
  d->freeFrom = std::min(d->freeFrom, e.slotStart);
  if (d->parsed) EraseParsed(*d, e.offset);
  if ((r = WriteDir(*d, e.offset, e.offset + kSlot, true))) return r;
  return e.slotStart / kSectorSize == e.offset / kSectorSize ? 0 : WriteDir(*d, e.slotStart, e.offset, true);
}

int Volume::Impl::FreeChainOf(uint32_t first) {
  std::vector<uint32_t> chain;
  int r = LoadChain(first, &chain);
  if (r) return r;
  FreeFrom(chain, 0);
  return 0;
}

void Volume::Impl::Stamp(Entry& e, bool create) {
  int64_t now = NowNs();
  ToDos(now, &e.wdate, &e.wtime, nullptr);
  e.adate = e.wdate;
  if (create) ToDos(now, &e.cdate, &e.ctime, &e.ctenth);
}

FileInfo Volume::Impl::InfoOf(const Entry& e) {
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

int Volume::Impl::IsEmptyDir(uint32_t key, bool* empty) {
  Dir* d;
  int r = LoadDir(key, &d);
  if (r) return r;
  *empty = Entries(*d).empty();
  return 0;
}

}  // namespace vandu::fat
