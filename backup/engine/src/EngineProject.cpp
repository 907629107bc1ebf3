// Backup engine: the project file's entries, the point list and the snapshots.
#include "Engine.h"

namespace backup::engine {

bool BackupEngine::OpenForReading(const std::u16string& set, DWORD* error) {
  archive_->Close();
  return archive_->Open(set.c_str(), password_.c_str(), provider_, error);
}

bool BackupEngine::ReadEntry(const char16_t* entry, Bytes* out) {
  out->clear();
  size_t size = 0;
  DWORD error = 0;
  if (MrvArchiveReadEntry(archive_, entry, nullptr, 0, &size, &error)) return true;  // an empty entry
  if (error != ERROR_MORE_DATA || size > kMaxEntryBytes) return false;
  out->resize(size);
  return MrvArchiveReadEntry(archive_, entry, out->data(), out->size(), &size, nullptr);
}

void BackupEngine::EndReading() {
  archive_->Close();
  if (IResultList* pending = archive_->GetFailureList()) archive_->ReleaseList(pending);
}

bool BackupEngine::ExtractEntryBytes(const std::u16string& set, const char16_t* entry, Bytes* out, DWORD* error) {
  out->clear();
  if (!OpenForReading(set, error)) return false;
  bool ok = ReadEntry(entry, out);
  EndReading();
  return ok;
}

bool BackupEngine::ReplaceEntry(const std::u16string& set, const char16_t* entry, const void* data, size_t size,
                                std::future<bool>* first, const std::u16string* copy, bool* copied) {
  if (copied) *copied = false;
  std::u16string work;
  if (!GetWorkFolder(&work, true)) return false;
  std::u16string local = work + u"\\" + entry;
  std::u16string side = set + u".new";
  // Nothing of `set` stays open in archive_ while it is replaced; with
  // `first`, archive_ may still be flushing the point's archive.
  if (!first) archive_->Close();
  shredder_.Wait(local);
  bool ok;
  {
    ArchiveHolder h;
    ok = h.a && WriteLocal(local, data, size) && CopyFileW(set.c_str(), side.c_str(), FALSE) &&
         h.a->Open(side.c_str(), password_.c_str(), provider_, nullptr);
    if (ok) {
      FailureRecord r;
      ok = h.a->AddFile(local.c_str(), nullptr, nullptr, &r, nullptr) && h.a->Commit();
    }
  }
  shredder_.Shred(local);
  // The copy is on the disk before either name changes; one flush of the
  // folders then makes both names durable.
  const std::u16string copySide = copy ? *copy + u".new" : std::u16string();
  bool haveCopy = ok && copy && CopyFileW(side.c_str(), copySide.c_str(), FALSE) && FlushFile(copySide, nullptr);
  if (first && !first->get()) ok = false;
  if (!copy) {
    ok = ok && MoveFileExW(side.c_str(), set.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  } else {
    ok = ok && MoveFileExW(side.c_str(), set.c_str(), MOVEFILE_REPLACE_EXISTING);
    haveCopy = ok && haveCopy && MoveFileExW(copySide.c_str(), copy->c_str(), MOVEFILE_REPLACE_EXISTING);
    std::vector<std::u16string> folders = {DirOf(set)};
    if (DirOf(*copy) != folders[0]) folders.push_back(DirOf(*copy));
    if (ok && !FlushTogether({}, folders)) ok = haveCopy = false;
    if (!haveCopy) RemoveFile(copySide);
  }
  if (!ok) RemoveFile(side);
  if (copied) *copied = haveCopy;
  return ok;
}

bool BackupEngine::CreateProjectFile(const std::u16string& work) {
  archive_->Close();
  bool ok = archive_->CreateVolumeSet(projectFile_.c_str(), mrv::kCompressionZlib, mrv::kCryptAes256, type_,
                                      password_.c_str(), provider_, 0, 0, 0);
  for (const char16_t* n :
       {u"filelist.txt", u"projectdesctribe.txt", u"backupsource.txt", u"guid.txt", u"projectversion.txt"}) {
    FailureRecord r;
    std::u16string local = work + u"\\" + n;
    ok = ok && archive_->AddFile(local.c_str(), nullptr, nullptr, &r, nullptr);
    ShredFile(local);
  }
  ok = ok && archive_->Commit();
  archive_->Close();
  return ok;
}

bool BackupEngine::LoadPointList(Bytes* source, bool* haveSource) {
  points_.clear();
  if (!Exists(projectFile_) || !OpenForReading(projectFile_, nullptr)) return false;
  Bytes bytes;
  bool ok = ReadEntry(u"filelist.txt", &bytes);
  if (source) *haveSource = ReadEntry(u"backupsource.txt", source);
  EndReading();
  return ok && DecodePointList(std::string(bytes.begin(), bytes.end()), &points_);
}

bool BackupEngine::RewritePointList(std::future<bool>* first, const std::u16string* copy, bool* copied) {
  std::string text = EncodePointList(points_);
  return ReplaceEntry(projectFile_, u"filelist.txt", text.data(), text.size(), first, copy, copied);
}

bool BackupEngine::AppendPoint(const std::string& note, uint64_t volumes,
                               std::vector<std::shared_future<bool>> pending) {
  PointLine p;
  p.stamp = stamp_;
  p.volumeCount = volumes;
  p.note = note;
  points_.push_back(p);
  // The point's files and folder, and the copy of the project file the run
  // began with, are on the disk before the new list replaces the old one;
  // the new list is prepared meanwhile (or first, when no thread can be
  // made: a deferred flush is done when the list waits for it).
  auto flush = [old = projectFile_ + u".old", point = PointFolder(stamp_), project = projectFolder_,
                pending = std::move(pending)] {
    bool ok = FlushTogether({old}, {point, project});
    for (const std::shared_future<bool>& f : pending) ok = f.get() && ok;
    return ok;
  };
  std::future<bool> flushed = std::async(std::launch::async | std::launch::deferred, flush);
  if (RewritePointList(&flushed, listCopy_.empty() ? nullptr : &listCopy_, &listCopied_)) return true;
  points_.pop_back();
  return false;
}

bool BackupEngine::LoadPointSnapshot(const std::string& stamp, std::vector<SnapRecord>* records) {
  records->clear();
  std::u16string set = PointFolder(stamp) + u"\\snap.vkb";
  if (!Exists(set)) return false;
  Bytes bytes;
  if (!ExtractEntryBytes(set, u"snap.txt", &bytes, nullptr)) return false;
  return DecodeSnapshot(bytes, records);
}

namespace {

// Reads a snapshot out as its set takes it in: the header, then each record
// as it is reached. A cancel stops it, and the store then fails.
struct SnapshotStream {
  const std::function<bool(size_t, SnapRecordRef*)>* record = nullptr;
  size_t positions = 0, next = 0;
  BackupCancel cancel = nullptr;
  Bytes pending;
  size_t at = 0;  // pending[0..at) was read
  bool cancelled = false;

  static size_t Read(void* context, BYTE* buffer, size_t capacity) {
    auto* s = static_cast<SnapshotStream*>(context);
    size_t done = 0;
    while (done < capacity) {
      if (s->at == s->pending.size()) {
        s->pending.clear();
        s->at = 0;
        while (s->pending.size() < 4096 && s->next < s->positions) {
          if (Cancelled(s->cancel)) {
            s->cancelled = true;
            return done;
          }
          SnapRecordRef r;
          if ((*s->record)(s->next++, &r)) AppendSnapshotRecord(r, &s->pending);
        }
        if (s->pending.empty()) break;
      }
      const size_t n = std::min(capacity - done, s->pending.size() - s->at);
      std::memcpy(buffer + done, s->pending.data() + s->at, n);
      s->at += n;
      done += n;
    }
    return done;
  }
};

}  // namespace

bool BackupEngine::LoadPointSnapshot(const std::string& stamp, SnapshotRecords* records) {
  records->clear();
  std::u16string set = PointFolder(stamp) + u"\\snap.vkb";
  if (!Exists(set)) return false;
  Bytes bytes;
  if (!ExtractEntryBytes(set, u"snap.txt", &bytes, nullptr)) return false;
  return records->Decode(bytes);
}

bool BackupEngine::StoreSnapshot(const std::u16string& pointFolder, BackupCancel cancel,
                                 std::shared_future<bool>* stored, Bytes* encoded,
                                 std::shared_ptr<SnapshotSource> source) {
  if (Cancelled(cancel)) return false;
  // The list goes into its set from memory: no plain copy of it is ever
  // written to the disk.
  auto bytes = std::make_shared<Bytes>();
  uint64_t size = 0;
  uint32_t count = 0;
  if (source) {
    // The header counts the records and the entry's size is known first.
    size = kSnapHeaderSize;
    for (size_t i = 0; i < source->positions; ++i) {
      if (Cancelled(cancel)) return false;
      SnapRecordRef r;
      if (!source->record(i, &r)) continue;
      size += SnapshotRecordBytes(r);
      ++count;
    }
    AppendSnapshotHeader(count, bytes.get());
  } else {
    *bytes = encoded ? std::move(*encoded) : EncodeSnapshot(snapshot_);
    size = bytes->size();
  }
  std::u16string set = pointFolder + u"\\snap.vkb";
  auto store = [this, bytes, source, set, size, cancel] {
    ArchiveHolder h;
    FailureRecord r;
    WIN32_FILE_ATTRIBUTE_DATA info;
    std::memset(&info, 0, sizeof info);
    info.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    GetSystemTimeAsFileTime(&info.ftLastWriteTime);
    info.ftCreationTime = info.ftLastAccessTime = info.ftLastWriteTime;
    info.nFileSizeHigh = DWORD(size >> 32);
    info.nFileSizeLow = DWORD(size);
    // Whole bytes, or the header followed by the records.
    SnapshotStream stream;
    stream.record = source ? &source->record : nullptr;
    stream.positions = source ? source->positions : 0;
    stream.cancel = cancel;
    stream.pending = std::move(*bytes);
    bool ok = h.a && h.a->CreateVolumeSet(set.c_str(), mrv::kCompressionZlib, mrv::kCryptAes256, type_,
                                          password_.c_str(), provider_, 0, 0, 0);
    ok = ok && MrvArchiveAddStream(h.a, u"snap.txt", &info, SnapshotStream::Read, &stream, &r);
    ok = ok && !stream.cancelled && h.a->Commit();
    return ok;
  };
  if (!stored) return store();
  *stored = std::async(std::launch::async | std::launch::deferred, store).share();
  return true;
}

bool BackupEngine::CheckPoint(const PointLine& p) {
  std::u16string folder = PointFolder(p.stamp);
  if (!Exists(folder) || !Exists(folder + u"\\snap.vkb")) return false;
  std::u16string stem = folder + u"\\backup" + W(p.stamp);
  if (p.volumeCount <= 1) return Exists(stem + u".vkb");
  for (uint64_t v = 1; v <= p.volumeCount; ++v)
    if (!Exists(stem + u"_morvane" + W(std::to_string(v)) + u".vkb")) return false;
  return true;
}

bool BackupEngine::DeletePointFolder(const std::string& stamp) {
  std::u16string folder = PointFolder(stamp);
  bool ok = RemoveFile(BackupArchive(stamp));
  ok = RemoveFile(folder + u"\\snap.vkb") && ok;
  ok = ok && RemoveDirectoryW(folder.c_str());
  if (!ok) ok = DeleteFolderTree(folder, u"");
  return ok && FlushFolder(projectFolder_);
}
}  // namespace backup::engine
