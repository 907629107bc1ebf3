// FAT12/16/32 over a sector device. The whole active FAT is held in memory
// and written to every copy on flush; directories are read whole into a
// cache and written back sector by sector; file data moves in runs of
// contiguous clusters straight to and from the device, outside the volume's
// lock: each open file has a lock of its own that reads share and writes
// and size changes take alone. Readers going through a file are served
// from chunks read ahead with several device requests in flight.
#include "volume_impl.h"

#include "win32/codepage.h"

namespace vandu::fat {

Volume::Volume(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Volume::~Volume() {
  Flush(true);
  for (auto& [k, n] : impl_->open) delete n;
}

bool Volume::IsFatBootSector(const uint8_t* s) {
  if (s[510] != 0x55 || s[511] != 0xAA) return false;
  if (s[0] != 0xEB && s[0] != 0xE9) return false;
  uint16_t bps = le::Get16(s + 11);
  uint8_t spc = s[13];
  if (bps < 512 || bps > 4096 || (bps & (bps - 1))) return false;
  if (spc == 0 || (spc & (spc - 1))) return false;
  if (le::Get16(s + 14) == 0 || s[16] == 0) return false;
  if (le::Get16(s + 22) == 0 && le::Get32(s + 36) == 0) return false;
  return le::Get16(s + 19) != 0 || le::Get32(s + 32) != 0;
}

std::unique_ptr<Volume> Volume::Mount(std::shared_ptr<SectorDevice> device, int* error) {
  int dummy;
  if (!error) error = &dummy;
  uint8_t s[kSectorSize];
  if (!device || device->SectorCount() == 0 || !device->ReadSectors(0, 1, s)) return *error = -EIO, nullptr;
  if (!IsFatBootSector(s) || le::Get16(s + 11) != kSectorSize) return *error = -EINVAL, nullptr;
  auto m = std::make_unique<Impl>();
  m->dev = device;
  m->spc = s[13];
  m->reserved = le::Get16(s + 14);
  m->nfats = s[16];
  m->rootEntries = le::Get16(s + 17);
  m->totalSectors = le::Get16(s + 19) ? le::Get16(s + 19) : le::Get32(s + 32);
  m->fatSectors = le::Get16(s + 22) ? le::Get16(s + 22) : le::Get32(s + 36);
  m->rootSectors = (m->rootEntries * kSlot + kSectorSize - 1) / kSectorSize;
  m->rootStart = m->reserved + uint64_t(m->nfats) * m->fatSectors;
  m->dataStart = m->rootStart + m->rootSectors;
  if (m->totalSectors > device->SectorCount() || m->dataStart >= m->totalSectors) return *error = -EINVAL, nullptr;
  uint64_t clusters = (m->totalSectors - m->dataStart) / m->spc;
  m->clusterBytes = m->spc * kSectorSize;
  if (clusters < 4085)
    m->type = FatType::Fat12;
  else if (clusters < 65525)
    m->type = FatType::Fat16;
  else
    m->type = FatType::Fat32;
  const uint8_t* ext = s + 36;
  if (m->type == FatType::Fat32) {
    if (m->rootEntries != 0 || le::Get16(s + 22) != 0) return *error = -EINVAL, nullptr;
    uint16_t flags = le::Get16(s + 40);
    m->mirror = !(flags & 0x80);
    m->activeFat = flags & 0x0F;
    if (m->activeFat >= m->nfats) return *error = -EINVAL, nullptr;
    m->rootCluster = le::Get32(s + 44);
    m->fsInfo = le::Get16(s + 48);
    ext = s + 64;
  }
  if (clusters > 0x0FFFFFF5) return *error = -EINVAL, nullptr;
  m->clusterCount = uint32_t(clusters);
  uint64_t fatBytes = uint64_t(m->fatSectors) * kSectorSize;
  uint64_t needBytes = m->type == FatType::Fat12   ? ((uint64_t(m->clusterCount) + 2) * 3 + 1) / 2
                       : m->type == FatType::Fat16 ? (uint64_t(m->clusterCount) + 2) * 2
                                                   : (uint64_t(m->clusterCount) + 2) * 4;
  if (fatBytes < needBytes) return *error = -EINVAL, nullptr;
  // Only the part of each FAT that maps clusters is read and written.
  const uint32_t usedSectors = uint32_t((needBytes + kSectorSize - 1) / kSectorSize);
  if (m->type == FatType::Fat32 && !m->ValidCluster(m->rootCluster)) return *error = -EINVAL, nullptr;
  if (ext[2] == 0x29) {  // extended boot signature: serial and label present
    m->serial = le::Get32(ext + 3);
    std::memcpy(m->bootLabel, ext + 7, 11);
  } else {
    std::memset(m->bootLabel, ' ', 11);
  }
  m->fat.resize(size_t(usedSectors) * kSectorSize);
  if (!m->DevRead((m->reserved + uint64_t(m->activeFat) * m->fatSectors) * kSectorSize, m->fat.data(), m->fat.size()))
    return *error = -EIO, nullptr;
  m->fatDirty.Reset(usedSectors);
  const uint32_t cleanBit = m->CleanBit();
  const uint32_t entry1 = m->type == FatType::Fat16   ? le::Get16(&m->fat[2])
                          : m->type == FatType::Fat32 ? le::Get32(&m->fat[4])
                                                      : 0;
  m->dirtyAtMount = (s[m->type == FatType::Fat32 ? 65 : 37] & 1) || (cleanBit && !(entry1 & cleanBit));
  m->dirty = m->dirtyAtMount;
  for (uint32_t c = 2; c < m->clusterCount + 2; ++c)
    if (m->Get(c) == 0) ++m->freeCount;
  if (m->type == FatType::Fat32 && m->fsInfo && m->fsInfo < m->reserved) {
    uint8_t* fi = m->fsInfoSec;
    if (device->ReadSectors(m->fsInfo, 1, fi) && le::Get32(fi) == 0x41615252 && le::Get32(fi + 484) == 0x61417272) {
      m->fsInfoValid = true;
      if (m->ValidCluster(le::Get32(fi + 492))) m->nextFree = le::Get32(fi + 492);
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
  if (int d = m.BeginChange()) return d;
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
    if (!m.dev->WriteSectors(0, 1, s)) return Impl::WriteError();
    const uint32_t backup = m.type == FatType::Fat32 ? le::Get16(s + 50) : 0;
    if (backup && backup < m.reserved) {
      if (!m.dev->ReadSectors(backup, 1, s)) return -EIO;
      if (IsFatBootSector(s) && s[ext + 2] == 0x29) {
        std::memcpy(s + ext + 7, field, 11);
        if (!m.dev->WriteSectors(backup, 1, s)) return Impl::WriteError();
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
  auto& m = *impl_;
  return m.AtPath(path, Impl::kRead, [&](Impl::Found& f) {
    auto& [key, e, root] = f;
    if (root) {
      *info = FileInfo{};
      info->attributes = kAttrDirectory;
      return 0;
    }
    if (Node* n = m.OpenNode(key, e)) e = n->e;
    *info = Impl::InfoOf(e);
    return 0;
  });
}

int Volume::List(const std::string& path, std::vector<FileInfo>* entries) {
  auto& m = *impl_;
  return m.AtPath(path, Impl::kRead, [&](Impl::Found& f) {
    auto& [key, e, root] = f;
    int r = 0;
    uint32_t dir = m.rootKey();
    if (!root) {
      if (!(e.attr & kAttrDirectory)) return -ENOTDIR;
      if (!m.ValidCluster(e.cluster)) return -EIO;
      dir = e.cluster;
    }
    Dir* d;
    r = m.LoadDir(dir, &d);
    if (r) return r;
    std::vector<Entry> list = Impl::Entries(*d);
    entries->clear();
    for (auto& x : list) {
      if (Node* n = m.OpenNode(dir, x)) x = n->e;
      entries->push_back(Impl::InfoOf(x));
    }
    return 0;
  });
}

int Volume::MakeDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto& m = *impl_;
  if (int d = m.BeginChange()) return d;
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
    const int error = Impl::WriteError();
    m.FreeFrom(chain, 0);
    return error;
  }
  if ((r = m.FlushFat())) return r;  // the cluster is taken before an entry names it
  if ((r = m.AddEntry(key, name, e))) {
    m.FreeFrom(chain, 0);
    return r;
  }
  return m.FlushFat();
}

int Volume::RemoveDirectory(const std::string& path) {
  auto& m = *impl_;
  return m.AtPath(path, Impl::kChange, [&](Impl::Found& f) {
    auto& [key, e, root] = f;
    int r = 0;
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
  });
}

int Volume::Remove(const std::string& path) {
  auto& m = *impl_;
  return m.AtPath(path, Impl::kChange, [&](Impl::Found& f) {
    auto& [key, e, root] = f;
    int r = 0;
    if (root || (e.attr & kAttrDirectory)) return -EISDIR;
    if ((r = m.DropEntry(key, e))) return r;
    if (Node* n = m.OpenNode(key, e)) {  // clusters go when the last handle closes
      n->removed = true;
      m.open.erase({key, e.offset});
      return 0;
    }
    if ((r = m.FreeChainOf(e.cluster))) return r;
    return m.FlushFat();
  });
}

int Volume::Rename(const std::string& from, const std::string& to) {
  auto& m = *impl_;
  return m.AtPath(from, Impl::kChange, [&](Impl::Found& f) {
    auto& [fromKey, src, root] = f;
    uint32_t toKey;
    Entry dst;
    bool found;
    std::u16string name;
    int r = 0;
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
        uint32_t up = le::Get16(&d->data[kSlot + 26]) | uint32_t(le::Get16(&d->data[kSlot + 20])) << 16;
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
        le::Put16(&d->data[kSlot + 26], uint16_t(up));
        le::Put16(&d->data[kSlot + 20], uint16_t(up >> 16));
        if ((r = m.WriteDir(*d, kSlot, 2 * kSlot))) return r;
      }
    }
    return m.FlushFat();
  });
}

int Volume::SetAttributes(const std::string& path, uint8_t attributes) {
  auto& m = *impl_;
  return m.AtPath(path, Impl::kChange, [&](Impl::Found& f) {
    auto& [key, e, root] = f;
    if (root) return 0;
    const uint8_t keep = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive;
    if (Node* n = m.OpenNode(key, e)) {
      n->e.attr = uint8_t((n->e.attr & ~keep) | (attributes & keep));
      n->dirty = true;
      return m.SyncNode(n);
    }
    e.attr = uint8_t((e.attr & ~keep) | (attributes & keep));
    return m.UpdateEntry(key, e);
  });
}

int Volume::SetTimes(const std::string& path, int64_t creation, int64_t access, int64_t write) {
  auto& m = *impl_;
  return m.AtPath(path, Impl::kChange, [&](Impl::Found& f) {
    auto& [key, e, root] = f;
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
  });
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
  int lost;
  {
    std::lock_guard<std::mutex> wb(m.wbMu);
    lost = std::exchange(m.wbError, 0);
  }
  if (!r && !(r = batch)) m.sparesDurable = true;
  if (clean && !r && m.dirty && !m.dirtyAtMount) {
    if ((r = m.WriteDirtyFlag(false)) == 0 && !m.dev->Flush()) r = -EIO;
    if (!r) m.dirty = false;
  }
  return lost && !r ? lost : r;
}

int Volume::Flush(Node* n) {
  int r = Flush();
  std::lock_guard<std::mutex> lock(impl_->wbMu);
  return r ? r : n->writeError;
}

}  // namespace vandu::fat
