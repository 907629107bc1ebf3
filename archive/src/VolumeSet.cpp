// Volume sets: volume names and headers, data-key wrapping, create, open, append, split, delete.
#include "VolumeSet.h"

#include "DirectoryTables.h"
#include <win32/byteorder.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <win32/codepage.h>

namespace mrv {

namespace {

using le::Get32;
using le::Get64;
using le::Put32;
using le::Put64;

// A caller that wants no error number passes null, and the value is dropped.
void SetError(DWORD* error, DWORD value) {
  if (error) *error = value;
}

// The view only borrows the key bytes, so it has to be used before the caller wipes them.
std::string_view KeyText(const uint8_t key[32]) {
  return std::string_view(reinterpret_cast<const char*>(key), kDataKeySize);
}

// The length test comes first because s.size() - tail.size() would wrap around for a string
// shorter than the ending.
bool EndsWithNoCase(std::u16string_view s, std::u16string_view tail) {
  return s.size() >= tail.size() && vandu::EqualNoCase(s.substr(s.size() - tail.size()), tail);
}

// "..._morvane<digits>.vkb": the stem in front of the ending and the number.
bool SplitVolumeName(const std::u16string& path, std::u16string* stem, uint64_t* number) {
  std::u16string_view ext = kVolumeSetExtension;
  std::u16string_view infix = kVolumeNameInfix;
  if (!EndsWithNoCase(path, ext)) return false;
  size_t end = path.size() - ext.size();
  size_t i = end;
  while (i > 0 && path[i - 1] >= u'0' && path[i - 1] <= u'9') --i;
  // Refuses a name with no digits, and one with more than 18: 18 digits reach at most 10^18 - 1,
  // which fits 64 bits, so the sum below cannot overflow. The last test keeps i - infix.size()
  // from wrapping.
  if (i == end || end - i > 18 || i < infix.size()) return false;
  if (!vandu::EqualNoCase(std::u16string_view(path).substr(i - infix.size(), infix.size()), infix)) return false;
  uint64_t n = 0;
  // For the digits "12", n goes 0, 1, 12. Leading zeros vanish here, so "012" also gives 12, and
  // ListVolumes compares the whole name again for that reason.
  for (size_t k = i; k < end; ++k) n = n * 10 + (path[k] - u'0');
  *stem = path.substr(0, i - infix.size());
  *number = n;
  return true;
}

}  // namespace

// The layout is fixed: the 48 bytes of the wrapped key fill 40 to 87, the protection type is at
// 88, and the last field ends at 97 + 8 = 105. SerializeVolumeHeader writes the same offsets, so a
// change in one needs the same change in the other. Only the magic is checked here; the values are
// judged by the callers.
bool ParseVolumeHeader(const uint8_t raw[105], VolumeHeaderFields* h) {
  if (std::memcmp(raw, kArchiveMagic, kArchiveMagicSize) != 0) return false;
  h->kind = raw[6];
  h->formatByte = raw[7];
  h->compression = Get32(raw + 8);
  h->cryptMode = Get32(raw + 12);
  h->directoryOffset = Get64(raw + 16);
  h->namesOffset = Get64(raw + 24);
  h->directorySize = Get32(raw + 32);
  h->namesSize = Get32(raw + 36);
  std::memcpy(h->wrappedKey, raw + 40, kWrappedKeySize);
  h->protection = raw[88];
  h->splitSize = Get64(raw + 89);
  h->volumeNumber = Get64(raw + 97);
  return true;
}

// Fills every one of the 105 bytes, so the caller's buffer needs no clearing first.
void SerializeVolumeHeader(const VolumeHeaderFields& h, uint8_t raw[105]) {
  std::memcpy(raw, kArchiveMagic, kArchiveMagicSize);
  raw[6] = h.kind;
  raw[7] = h.formatByte;
  Put32(raw + 8, h.compression);
  Put32(raw + 12, h.cryptMode);
  Put64(raw + 16, h.directoryOffset);
  Put64(raw + 24, h.namesOffset);
  Put32(raw + 32, h.directorySize);
  Put32(raw + 36, h.namesSize);
  std::memcpy(raw + 40, h.wrappedKey, kWrappedKeySize);
  raw[88] = h.protection;
  Put64(raw + 89, h.splitSize);
  Put64(raw + 97, h.volumeNumber);
}

// Builds the 48-byte wrapped key in up to two layers: the provider encrypts the data key first,
// then the password key encrypts that result. UnwrapDataKey takes the layers off in the opposite
// order. A key item type without a provider fails, and so does an unknown type.
bool WrapDataKey(uint8_t type, const uint8_t key[32], std::string_view password, IDataKeyProvider* provider,
                 uint8_t out[48]) {
  // Types that do not use all three 16-byte blocks leave the rest as zeros, so the header never
  // carries stray memory.
  std::memset(out, 0, kWrappedKeySize);
  uint8_t inner[32];
  if (type == kProtectPlain || type == kProtectPassword) {
    std::memcpy(inner, key, 32);
  } else if (type == kProtectKeyItem || type == kProtectPasswordAndKeyItem) {
    if (!provider || !provider->Encrypt_Data_Key(key, inner, kDataKeySize)) return false;
  } else {
    return false;
  }
  if (type == kProtectPlain || type == kProtectKeyItem) {
    std::memcpy(out, inner, 32);
  } else {
    // The 32 bytes go out as two separate 16-byte blocks. With password and key item together, the
    // third block holds the encrypted check text, by which UnwrapDataKey recognises a wrong
    // password. With a password alone that block stays zero.
    uint8_t pk[32];
    DeriveArchiveKey(password, pk);
    AesEncryptSchedule s;
    MakeAesEncryptSchedule(pk, 32, &s);
    AesEncipherBlock(inner, out, &s);
    AesEncipherBlock(inner + 16, out + 16, &s);
    if (type == kProtectPasswordAndKeyItem)
      AesEncipherBlock(reinterpret_cast<const uint8_t*>(kWrapCheckText), out + 32, &s);
    SecureWipe(pk, sizeof pk);
    SecureWipe(&s, sizeof s);
  }
  SecureWipe(inner, sizeof inner);
  return true;
}

// With a password alone a wrong password is not noticed here: the function returns true with a
// wrong key. It shows only when the directory's magic does not read back, which is why
// ReadVolumeDirectories reports a bad password for that type.
bool UnwrapDataKey(uint8_t type, const uint8_t wrapped[48], std::string_view password, IDataKeyProvider* provider,
                   uint8_t key[32], DWORD* error) {
  uint8_t inner[48];
  if (type == kProtectPlain || type == kProtectKeyItem) {
    std::memcpy(inner, wrapped, 32);
  } else if (type == kProtectPassword || type == kProtectPasswordAndKeyItem) {
    if (type == kProtectPasswordAndKeyItem && !provider) return false;
    uint8_t pk[32];
    DeriveArchiveKey(password, pk);
    AesDecryptSchedule s;
    MakeAesDecryptSchedule(pk, 32, &s);
    // The third block is deciphered for both password types, but only the type with a key item
    // compares it.
    for (int b = 0; b < 3; ++b) AesDecipherBlock(wrapped + 16 * b, inner + 16 * b, &s);
    SecureWipe(pk, sizeof pk);
    SecureWipe(&s, sizeof s);
    // The check comes before the provider is asked, so a wrong password never reaches the key item
    // with garbage to decrypt.
    if (type == kProtectPasswordAndKeyItem && std::memcmp(inner + 32, kWrapCheckText, 16) != 0) {
      SecureWipe(inner, sizeof inner);
      SetError(error, ARCHIVE_ERR_BAD_PASSWORD);
      return false;
    }
  } else {
    SetError(error, ARCHIVE_ERR_DAMAGED);
    return false;
  }
  bool ok = true;
  // Without a provider the result is false and key stays unset, so callers must not use it unless
  // true is returned.
  if (type == kProtectKeyItem || type == kProtectPasswordAndKeyItem)
    ok = provider && provider->Decrypt_Data_Key(inner, key, kDataKeySize);
  else
    std::memcpy(key, inner, 32);
  SecureWipe(inner, sizeof inner);
  return ok;
}

// Cuts off four characters, the length of ".vkb". A path shorter than that gives an empty stem
// instead of a wrapped length.
std::u16string VolumeSet::Stem() const { return basePath_.substr(0, basePath_.size() >= 4 ? basePath_.size() - 4 : 0); }

// Needs basePath_ to be set already: with base "a.vkb" and n = 2 the name is "a_morvane2.vkb".
std::u16string VolumeSet::VolumeName(uint64_t n) const {
  std::u16string name = Stem() + kVolumeNameInfix;
  std::string digits = std::to_string(n);
  name.append(digits.begin(), digits.end());
  return name + kVolumeSetExtension;
}

// Makes one volume file and appends it to the set only when everything has succeeded, so on
// failure volumes_ is as it was. The numbering looks at the last volume in the set, so volumes
// must be created in order.
bool VolumeSet::CreateVolume(const std::u16string& path, uint32_t compression, uint32_t cryptMode, uint8_t protection) {
  uint8_t key[32];
  // Each volume gets a random data key of its own. That is why RewrapVolumeKeys has to go through
  // the volumes one by one.
  if (!MakeRandomDataKey(key, sizeof key)) return false;
  auto v = std::make_unique<Volume>();
  bool wrapped = WrapDataKey(protection, key, password_, provider_, v->header.wrappedKey);
  std::unique_ptr<ArchiveFile> file;
  if (wrapped) file = ArchiveFile::Create(path.c_str(), cryptMode, KeyText(key), kVolumeHeaderSize, nullptr);
  SecureWipe(key, sizeof key);
  if (!file) return false;
  VolumeHeaderFields& h = v->header;
  h.compression = compression;
  h.cryptMode = cryptMode;
  // The header first written describes an empty directory: it starts at data offset 0, is just the
  // 6 bytes of the magic, and its names table at offset 6 has no bytes. The new file can therefore
  // be opened as an empty volume at once.
  h.directoryOffset = 0;
  h.namesOffset = 6;
  h.directorySize = 6;
  h.namesSize = 0;
  h.protection = protection;
  h.splitSize = splitSize_;
  // 0 marks a set that is not split. In a split set the first volume is 1 and each later one is
  // the last number plus one.
  h.volumeNumber = splitSize_ == 0 ? 0 : (volumes_.empty() ? 1 : volumes_.back()->header.volumeNumber + 1);
  uint8_t raw[kVolumeHeaderSize];
  SerializeVolumeHeader(h, raw);
  bool ok = file->WriteVolumeHeader(raw);
  file->SeekData(0);
  ok = ok && file->Write(kArchiveMagic, kArchiveMagicSize) == kArchiveMagicSize && file->Flush();
  // The file is closed before it is deleted, and a volume that was only half written does not stay
  // on disk.
  if (!ok) {
    file->Close();
    DeleteFileW(path.c_str());
    return false;
  }
  // From here on the header in memory differs from the one on disk: the offset now means the end
  // of the data, so the first entry goes behind the 6 bytes of the empty directory.
  h.directoryOffset = kArchiveMagicSize;
  v->file = std::move(file);
  v->path = path;
  volumes_.push_back(std::move(v));
  return true;
}

// Any set still open is closed first, which also writes its pending directories. The password is
// cut to kMaxPasswordBytes here, in Open and in RewrapVolumeKeys alike, so that a longer one gives
// the same key everywhere.
bool VolumeSet::Create(const std::u16string& path, uint32_t compression, uint32_t cryptMode, uint8_t protection,
                       std::string_view password, IDataKeyProvider* provider, uint64_t splitSize) {
  Close();
  basePath_ = path;
  password_ = std::string(password.substr(0, kMaxPasswordBytes));
  provider_ = provider;
  splitSize_ = splitSize;
  compression_ = compression;
  if (CreateVolume(path, compression, cryptMode, protection)) return true;
  // After a failure the object is back to holding no set. The password is wiped before clear(),
  // which alone would leave its bytes in memory.
  basePath_.clear();
  SecureWipe(password_.data(), password_.size());
  password_.clear();
  provider_ = nullptr;
  splitSize_ = 0;
  return false;
}

// Reports through *exists whether a file was there at all, since Open treats a missing file (look
// for numbered volumes) differently from one that cannot be used (fail). password_ and provider_
// must be set before the call, as the data key is unwrapped with them.
std::unique_ptr<Volume> VolumeSet::OpenOne(const std::u16string& path, DWORD* error, bool* exists) {
  *exists = GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!*exists) return nullptr;
  DWORD openError = 0;
  auto file = ArchiveFile::OpenVolume(path, false, &openError);
  // Volumes on read-only media can still be read.
  if (!file && (openError == ERROR_ACCESS_DENIED || openError == ERROR_WRITE_PROTECT))
    file = ArchiveFile::OpenVolume(path, true, &openError);
  if (!file) {
    SetError(error, openError ? openError : DWORD(ERROR_OPEN_FAILED));
    return nullptr;
  }
  uint8_t raw[kVolumeHeaderSize];
  auto v = std::make_unique<Volume>();
  // A file too short for a volume's header, or of another kind, is no
  // volume (no error number); a header the host cannot read says why.
  SetLastError(0);
  if (!file->ReadVolumeHeader(raw)) {
    const DWORD e = GetLastError();
    if (e != 0 && e != ERROR_HANDLE_EOF) SetError(error, e);
    return nullptr;
  }
  if (!ParseVolumeHeader(raw, &v->header)) return nullptr;
  if (v->header.kind != kKindVolume) return nullptr;
  // Entries added under an unknown method could never be extracted.
  if ((v->header.cryptMode != kCryptNone && v->header.cryptMode != kCryptAes256) ||
      (v->header.compression != kCompressionStored && v->header.compression != kCompressionZlib)) {
    SetError(error, ARCHIVE_ERR_DAMAGED);
    return nullptr;
  }
  uint8_t key[32];
  // The header is read before any key is set, because it holds the wrapped key that the rest of
  // the volume needs.
  if (!UnwrapDataKey(v->header.protection, v->header.wrappedKey, password_, provider_, key, error)) return nullptr;
  file->SetKey(v->header.cryptMode, KeyText(key));
  SecureWipe(key, sizeof key);
  v->file = std::move(file);
  v->path = path;
  return v;
}

// The map puts the volumes in number order, which the loops in Open depend on; the folder listing
// itself promises no such order.
std::map<uint64_t, std::u16string> VolumeSet::ListVolumes() const {
  std::map<uint64_t, std::u16string> found;
  std::u16string stem = Stem();
  size_t slash = stem.find_last_of(u"\\/");
  // The listing returns bare file names, so the folder is put in front again, with its slash. A
  // stem without a slash leaves the path relative.
  std::u16string folder = slash == std::u16string::npos ? std::u16string() : stem.substr(0, slash + 1);
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((stem + kVolumeNameInfix + u"*" + kVolumeSetExtension).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return found;
  do {
    std::u16string path = folder + fd.cFileName;
    std::u16string itsStem;
    uint64_t n = 0;
    // Only the names this set gives its volumes: no leading zeros, no other stem.
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && SplitVolumeName(path, &itsStem, &n) && n >= 1 &&
        vandu::EqualNoCase(std::u16string_view(path), std::u16string_view(VolumeName(n))))
      found.emplace(n, path);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return found;
}

// Takes three kinds of path: a volume that opens, with its neighbours looked up if it is numbered;
// a file that exists but cannot be used, which fails; and a base name with no file, for which the
// volumes are opened from number 1.
bool VolumeSet::Open(const std::u16string& path, std::string_view password, IDataKeyProvider* provider, DWORD* error) {
  Close();
  password_ = std::string(password.substr(0, kMaxPasswordBytes));
  provider_ = provider;
  // Closes the files directly instead of through Close(), so nothing is written to volumes that
  // were only being opened.
  auto fail = [&] {
    for (auto& v : volumes_) v->file->Close();
    volumes_.clear();
    basePath_.clear();
    SecureWipe(password_.data(), password_.size());
    password_.clear();
    provider_ = nullptr;
    return false;
  };
  // Opens volume `number` of the listed set; its header must carry that number.
  auto openNumbered = [&](uint64_t number, const std::u16string& p) {
    bool there = false;
    auto v = OpenOne(p, error, &there);
    if (!v) return false;
    // Catches a volume that was renamed or copied over another one: file number 3 whose header
    // says 5 is refused as damaged.
    if (v->header.volumeNumber != number) {
      v->file->Close();
      SetError(error, ARCHIVE_ERR_DAMAGED);
      return false;
    }
    volumes_.push_back(std::move(v));
    return true;
  };
  bool exists = false;
  bool checkAll = false;
  if (auto first = OpenOne(path, error, &exists)) {
    basePath_ = path;
    uint64_t n = first->header.volumeNumber;
    volumes_.push_back(std::move(first));
    std::u16string stem;
    uint64_t named = 0;
    if (n >= 1 && SplitVolumeName(path, &stem, &named)) {
      // A file whose header says another number than its name is no volume
      // of this set.
      if (named != n) {
        SetError(error, ARCHIVE_ERR_DAMAGED);
        return fail();
      }
      // The base path becomes the name without the number, since ListVolumes and VolumeName both
      // build on it. It has to be set before the loop below.
      basePath_ = stem + kVolumeSetExtension;
      // The volumes are found by listing the folder, each file once: every
      // earlier one there is, then the later ones up to the first gap.
      uint64_t next = n + 1;
      // Say volume 3 was opened and 1, 2, 3, 4 and 6 exist. 1 and 2 are opened, 3 is skipped, 4
      // matches next and raises it to 5, and 6 ends the loop. volumes_ then holds 3, 1, 2, 4 until
      // the sort below.
      for (const auto& [i, p] : ListVolumes()) {
        if (i == n) continue;
        if (i > n && i != next) break;
        if (i > n) ++next;
        if (!openNumbered(i, p)) return fail();
      }
    }
  } else if (exists) {
    return fail();
  } else {
    basePath_ = path;
    checkAll = true;
    uint64_t next = 1;
    for (const auto& [i, p] : ListVolumes()) {
      // The numbers must run from 1 without a gap: with 1, 2 and 4 the loop stops at 4, and
      // without volume 1 nothing is opened and the call fails.
      if (i != next++) break;
      if (!openNumbered(i, p)) return fail();
    }
    if (volumes_.empty()) return fail();
  }
  // All volumes are compared with the one opened first, and the split size must agree in every
  // case. Compression and crypt mode are compared only when the set was opened by its base name.
  const VolumeHeaderFields& h0 = volumes_[0]->header;
  for (auto& v : volumes_) {
    if (v->header.splitSize != h0.splitSize) return fail();
    if (checkAll && (v->header.compression != h0.compression || v->header.cryptMode != h0.cryptMode)) return fail();
  }
  // A set opened through a later volume has that one in front. Everything after this takes
  // volumes_ in number order, with the last one as the volume that grows.
  std::stable_sort(volumes_.begin(), volumes_.end(),
                   [](const auto& a, const auto& b) { return a->header.volumeNumber < b->header.volumeNumber; });
  splitSize_ = volumes_[0]->header.splitSize;
  compression_ = volumes_[0]->header.compression;
  return true;
}

// Loads the entries of all volumes into memory and prepares the set for adding. On an error the
// volumes read before it keep their entries, while out is only complete when true is returned.
bool VolumeSet::ReadVolumeDirectories(EntryRefs* out, DWORD* error) {
  out->clear();
  // A directory that does not read back, also one cut short by the end of
  // its file, is reported by the first volume's protection type.
  uint8_t type = FirstProtection();
  DWORD checkError = type == kProtectPassword ? ARCHIVE_ERR_BAD_PASSWORD
                     : type == kProtectPlain  ? ARCHIVE_ERR_DAMAGED
                                              : ARCHIVE_ERR_WRONG_KEY;
  for (size_t vi = 0; vi < volumes_.size(); ++vi) {
    Volume& v = *volumes_[vi];
    VolumeHeaderFields& h = v.header;
    uint64_t dataSize = v.file->DataSize();
    TableFit fit =
        CheckTables(dataSize, h.directoryOffset, h.directorySize, h.namesOffset, h.namesSize, kVolumeDirEntrySize);
    uint8_t magic[kArchiveMagicSize] = {};
    // The left test guards the subtraction, which would wrap for an offset behind the end of the
    // data. The magic stays zero if it is not read, and then fails the comparison.
    if (h.directoryOffset <= dataSize && dataSize - h.directoryOffset >= kArchiveMagicSize) {
      v.file->SeekData(h.directoryOffset);
      v.file->Read(magic, sizeof magic);
    }
    // In an encrypted volume the magic only comes out right under the right data key, so this
    // comparison is also the check of the password or key item.
    if (std::memcmp(magic, kArchiveMagic, sizeof magic) != 0 || fit == TableFit::kCutShort) {
      SetError(error, checkError);
      return false;
    }
    if (fit != TableFit::kFits) {
      SetError(error, ARCHIVE_ERR_DAMAGED);
      return false;
    }
    // The tables fit the file, so their count bounds what is reserved.
    const size_t count = (h.directorySize - kArchiveMagicSize) / kVolumeDirEntrySize;
    v.entries.clear();
    std::vector<NameSpan> spans;
    spans.reserve(count);
    const uint64_t namesSize = h.namesSize;
    bool ok =
        ReadRecords(*v.file, h.directoryOffset + kArchiveMagicSize, count, kVolumeDirEntrySize, [&](const uint8_t* r) {
          RecordHead head = ParseRecordHead(r);
          Entry e;
          TakeRecordHead(head, &e);
          e.creationTime = {Get32(r + 36), Get32(r + 40)};
          e.lastWriteTime = {Get32(r + 44), Get32(r + 48)};
          e.lastAccessTime = {Get32(r + 52), Get32(r + 56)};
          e.crc32 = Get32(r + 60);
          e.pieceState = r[64];
          // Name lengths count UTF-16 units, hence the 2 here and in the span below. Returning
          // false ends the reading, and the whole volume counts as damaged.
          if (!RecordInRange(head, 2, namesSize, h.directoryOffset) || e.pieceState < kPieceWhole ||
              e.pieceState > kPieceLast)
            return false;
          // Positions count from 1, as VolumeAt expects them.
          e.volumePosition = vi + 1;
          spans.push_back({head.nameOffset, head.nameLength * 2});
          v.entries.push_back(std::move(e));
          return true;
        });
    if (!ok) {
      SetError(error, ARCHIVE_ERR_DAMAGED);
      v.entries.clear();
      return false;
    }
    // Names are filled in after all records are read; span i belongs to entry i, so both lists
    // must grow together. Each character is stored low byte first: 41 00 gives U+0041.
    ReadNames(*v.file, h.namesOffset, spans, [&](size_t i, const uint8_t* n, size_t bytes) {
      EntryName& name = v.entries[i].name;
      name.resize(bytes / 2);
      for (size_t k = 0; k < name.size(); ++k) name[k] = char16_t(n[2 * k] | n[2 * k + 1] << 8);
    });
    v.entriesRead = uint32_t(v.entries.size());
    for (const Entry& e : v.entries) out->push_back(e);
    uint64_t fileSize = 0;
    bool sized = v.file->FileSize(&fileSize);
    // Moves the end of the data behind the tables on disk, so new entries do not overwrite what
    // the header there still points to: 1000 with tables of 136 and 40 bytes becomes 1176. A split
    // volume padded to its full size takes no more data and keeps its offset. Where the offset has
    // moved, the tables can no longer be found through the header in memory.
    if (splitSize_ == 0 || (sized && fileSize < splitSize_))
      h.directoryOffset = h.directoryOffset + h.directorySize + h.namesSize;
  }
  return true;
}

// Walks the same tables as ReadVolumeDirectories but keeps no entries and leaves the headers
// unchanged. It has to run while the headers still point at the tables. An error can come after
// some entries were already visited, and a visitor that stops the walk gives true with *stopped
// set.
bool VolumeSet::VisitVolumeDirectories(const std::function<bool(const Entry&)>& visit, DWORD* error, bool* stopped) {
  *stopped = false;
  uint8_t type = FirstProtection();
  DWORD checkError = type == kProtectPassword ? ARCHIVE_ERR_BAD_PASSWORD
                     : type == kProtectPlain  ? ARCHIVE_ERR_DAMAGED
                                              : ARCHIVE_ERR_WRONG_KEY;
  constexpr size_t kChunkRecords = 1024;
  constexpr uint64_t kNamesChunk = 64 * 1024;
  std::vector<uint8_t> records, names, scratch;
  // One Entry is reused for every record, so a visitor must copy what it wants to keep.
  Entry e;
  for (size_t vi = 0; vi < volumes_.size(); ++vi) {
    Volume& v = *volumes_[vi];
    const VolumeHeaderFields& h = v.header;
    uint64_t dataSize = v.file->DataSize();
    TableFit fit =
        CheckTables(dataSize, h.directoryOffset, h.directorySize, h.namesOffset, h.namesSize, kVolumeDirEntrySize);
    uint8_t magic[kArchiveMagicSize] = {};
    // A failed read may have left part of the magic behind; zeroing it makes the comparison below
    // fail for certain.
    if (h.directoryOffset <= dataSize && dataSize - h.directoryOffset >= kArchiveMagicSize &&
        !v.file->ReadDataAt(h.directoryOffset, magic, sizeof magic, &scratch))
      std::memset(magic, 0, sizeof magic);
    if (std::memcmp(magic, kArchiveMagic, sizeof magic) != 0 || fit == TableFit::kCutShort) {
      SetError(error, checkError);
      return false;
    }
    if (fit != TableFit::kFits) {
      SetError(error, ARCHIVE_ERR_DAMAGED);
      return false;
    }
    const size_t count = (h.directorySize - kArchiveMagicSize) / kVolumeDirEntrySize;
    // names holds the table's bytes [namesAt, namesEnd): a table written in
    // record order is read straight through.
    uint64_t namesAt = 0, namesEnd = 0;
    for (size_t done = 0; done < count;) {
      const size_t n = std::min(count - done, kChunkRecords);
      records.resize(n * kVolumeDirEntrySize);
      // The 64-bit cast keeps the product from being computed in a narrower size_t.
      if (!v.file->ReadDataAt(h.directoryOffset + kArchiveMagicSize + uint64_t(done) * kVolumeDirEntrySize,
                              records.data(), records.size(), &scratch)) {
        SetError(error, ARCHIVE_ERR_DAMAGED);
        return false;
      }
      for (size_t k = 0; k < n; ++k) {
        const uint8_t* r = records.data() + k * kVolumeDirEntrySize;
        RecordHead head = ParseRecordHead(r);
        TakeRecordHead(head, &e);
        e.creationTime = {Get32(r + 36), Get32(r + 40)};
        e.lastWriteTime = {Get32(r + 44), Get32(r + 48)};
        e.lastAccessTime = {Get32(r + 52), Get32(r + 56)};
        e.crc32 = Get32(r + 60);
        e.pieceState = r[64];
        if (!RecordInRange(head, 2, h.namesSize, h.directoryOffset) || e.pieceState < kPieceWhole ||
            e.pieceState > kPieceLast) {
          SetError(error, ARCHIVE_ERR_DAMAGED);
          return false;
        }
        e.volumePosition = vi + 1;
        const uint64_t at = head.nameOffset, bytes = uint64_t(head.nameLength) * 2;
        // A name that is not wholly inside the window moves the window to its start. With 64 KB
        // windows, a 20-byte name at 65530 ends at 65550, past 65536, so the next window begins at
        // 65530. A table in mixed order still works, only with more reads.
        if (at < namesAt || at + bytes > namesEnd) {
          namesAt = at;
          // The window is at least as long as the name itself, so a single name above 64 KB fits
          // too, and it stops at the end of the table.
          namesEnd = std::min<uint64_t>(h.namesSize, at + std::max(kNamesChunk, bytes));
          names.resize(size_t(namesEnd - namesAt));
          if (!v.file->ReadDataAt(h.namesOffset + namesAt, names.data(), names.size(), &scratch))
            std::fill(names.begin(), names.end(), uint8_t(0));
        }
        const uint8_t* p = names.data() + (at - namesAt);
        e.name.resize(size_t(bytes / 2));
        for (size_t c = 0; c < e.name.size(); ++c) e.name[c] = char16_t(p[2 * c] | p[2 * c + 1] << 8);
        if (!visit(e)) {
          *stopped = true;
          return true;
        }
      }
      done += n;
    }
  }
  return true;
}

// Takes the larger of the file's size and the extent written so far, so that data not yet counted
// in the file's size is not missed. *ok speaks only for the size query.
uint64_t VolumeSet::LogicalFileSize(Volume& v, bool* ok) {
  uint64_t size = 0;
  *ok = v.file->FileSize(&size);
  return std::max(size, v.file->WrittenExtent());
}

// Finds the place for one new entry and counts its record and name into the table sizes ahead of
// time, so that AppendVolumeData knows how much room the tables will need. The data follows
// through AppendVolumeData, then the entry through AddVolumeEntry.
bool VolumeSet::ReserveEntry(uint32_t nameBytes, uint64_t* volumePosition, uint64_t* dataOffset) {
  if (volumes_.empty()) return false;
  bool ok = false;
  uint64_t size = LogicalFileSize(*volumes_.back(), &ok);
  if (!ok) return false;
  if (splitSize_ != 0) {
    uint64_t inBlock = volumes_.back()->file->Position() % kArchiveBlockSize;
    // If the entry would reach the split size, the next volume is started first. The sum also
    // counts the position inside the current block.
    if (size + inBlock + nameBytes + kVolumeDirEntrySize >= splitSize_ && !StartNextVolume()) return false;
  }
  // Taken only now, because StartNextVolume may have put a new volume at the end.
  Volume& v = *volumes_.back();
  v.dirty = true;
  *dataOffset = v.header.directoryOffset;
  v.header.directorySize += kVolumeDirEntrySize;
  v.header.namesSize += nameBytes;
  *volumePosition = volumes_.size();
  v.file->SeekData(*dataOffset);
  return true;
}

// Returns 1 when written, 0 on failure and -2 when the volume has no room left; with -2 nothing
// was written and the caller has to go on in another volume.
int VolumeSet::AppendVolumeData(const void* bytes, size_t n) {
  if (volumes_.empty()) return 0;
  Volume& v = *volumes_.back();
  if (splitSize_ != 0) {
    uint64_t used;
    if (v.dirty) {
      // For a changed volume the space in use is the data plus the tables still to be written,
      // which the file's size does not show yet.
      used = v.header.directoryOffset + v.header.directorySize + v.header.namesSize;
    } else {
      bool ok = false;
      used = LogicalFileSize(v, &ok);
      if (!ok) return 0;
    }
    // The first test keeps the subtraction from wrapping when the volume is already over its size.
    if (used >= splitSize_ || splitSize_ - used <= kVolumeRoomReserve) return -2;
  }
  if (v.file->Write(bytes, n) < 0) return 0;
  // directoryOffset is the end of the data and moves with each write, so the directory later lands
  // right behind the last byte.
  v.header.directoryOffset += n;
  return 1;
}

// The sizes in the header are not touched, as ReserveEntry has counted this entry already. The
// returned pointer is good only until the volume's entry list changes again.
const Entry* VolumeSet::AddVolumeEntry(Entry e) {
  if (volumes_.empty()) return nullptr;
  Volume& v = *volumes_.back();
  v.entries.push_back(std::move(e));
  v.dirty = true;
  return &v.entries.back();
}

// The stored path changes only after the rename has worked, so it keeps naming the real file.
bool VolumeSet::RenameVolume(Volume& v, const std::u16string& to) {
  if (!v.file->Rename(v.path, to)) return false;
  v.path = to;
  return true;
}

// Finishes the last volume and opens the next; the order matters. The directory has to be written
// before the file is padded, and the padding must come last because a full-sized file is how
// ReadVolumeDirectories knows a finished volume.
bool VolumeSet::StartNextVolume() {
  if (volumes_.empty()) return false;
  Volume& last = *volumes_.back();
  if (last.dirty && !WriteVolumeDirectory(last)) return false;
  uint64_t size = 0;
  if (!last.file->Flush() || !last.file->FileSize(&size)) return false;
  if (size < splitSize_ && !last.file->PadTo(splitSize_)) return false;
  // While a set has one volume it may carry the plain base name. Once a second is needed, the
  // first takes its numbered name.
  if (volumes_.size() == 1 && !RenameVolume(last, VolumeName(1))) return false;
  last.file->Trim();
  const VolumeHeaderFields& first = volumes_[0]->header;
  // The name uses the same number that CreateVolume writes into the header; Open refuses a volume
  // where the two differ.
  return CreateVolume(VolumeName(last.header.volumeNumber + 1), first.compression, first.cryptMode, first.protection);
}

// Writes the directory, then the names, and the header at the very end, so the header is only
// changed once the tables it points to were written. It does not sync; Commit and RewrapVolumeKeys
// do that afterwards.
bool VolumeSet::WriteVolumeDirectory(Volume& v) {
  // The tables go out a chunk at a time: a large directory is never held
  // a second time in its written form.
  constexpr size_t kChunkRecords = 1024;
  constexpr size_t kChunkBytes = 64 * 1024;
  VolumeHeaderFields& h = v.header;
  uint64_t namesBytes = 0;
  for (const Entry& e : v.entries) namesBytes += e.name.size() * 2;
  // The names table never gets smaller than the size already counted in the header. After entries
  // were deleted, the space their names took is filled with zeros.
  const uint64_t namesSize = std::max<uint64_t>(h.namesSize, namesBytes);
  std::vector<uint8_t> chunk;
  chunk.reserve(std::max(kChunkBytes, kChunkRecords * kVolumeDirEntrySize));
  v.file->SeekData(h.directoryOffset);
  chunk.assign(kArchiveMagic, kArchiveMagic + kArchiveMagicSize);
  uint32_t offset = 0;
  for (size_t i = 0; i < v.entries.size(); ++i) {
    Entry& e = v.entries[i];
    // Offsets are given anew in record order: names of 3 and 5 characters get 0 and 6, and the
    // table takes 16 bytes.
    e.nameOffset = offset;
    offset += uint32_t(e.name.size() * 2);
    const size_t at = chunk.size();
    chunk.resize(at + kVolumeDirEntrySize);
    // Valid for this round only, as the next resize may move the buffer.
    uint8_t* r = chunk.data() + at;
    std::memset(r, 0, kVolumeDirEntrySize);
    Put64(r, e.originalSize);
    Put64(r + 8, e.storedSize);
    Put64(r + 16, e.dataOffset);
    Put32(r + 24, uint32_t(e.name.size()));
    Put32(r + 28, e.nameOffset);
    Put32(r + 32, e.attributes);
    Put32(r + 36, e.creationTime.dwLowDateTime);
    Put32(r + 40, e.creationTime.dwHighDateTime);
    Put32(r + 44, e.lastWriteTime.dwLowDateTime);
    Put32(r + 48, e.lastWriteTime.dwHighDateTime);
    Put32(r + 52, e.lastAccessTime.dwLowDateTime);
    Put32(r + 56, e.lastAccessTime.dwHighDateTime);
    Put32(r + 60, e.crc32);
    r[64] = e.pieceState;
    if (chunk.size() >= kChunkRecords * kVolumeDirEntrySize) {
      if (v.file->Write(chunk.data(), chunk.size()) < 0) return false;
      chunk.clear();
    }
  }
  if (!chunk.empty() && v.file->Write(chunk.data(), chunk.size()) < 0) return false;
  h.directorySize = uint32_t(kArchiveMagicSize + v.entries.size() * kVolumeDirEntrySize);
  h.namesSize = uint32_t(namesSize);
  // The names follow the directory without a gap, so the write position is already right and no
  // seek is needed.
  h.namesOffset = h.directoryOffset + h.directorySize;
  // The names in record order, then zeros up to the table's old size.
  chunk.clear();
  uint64_t written = 0;
  auto flush = [&] {
    written += chunk.size();
    const bool ok = chunk.empty() || v.file->Write(chunk.data(), chunk.size()) >= 0;
    chunk.clear();
    return ok;
  };
  for (const Entry& e : v.entries) {
    for (char16_t c : e.name) {
      chunk.push_back(uint8_t(c));
      chunk.push_back(uint8_t(c >> 8));
    }
    if (chunk.size() >= kChunkBytes && !flush()) return false;
  }
  if (!flush()) return false;
  // With 16 bytes of names and a table of 40, written starts at 16, one chunk of 24 zeros follows,
  // and the loop ends at 40.
  while (written < namesSize) {
    chunk.assign(size_t(std::min<uint64_t>(kChunkBytes, namesSize - written)), 0);
    if (!flush()) return false;
  }
  uint8_t raw[kVolumeHeaderSize];
  SerializeVolumeHeader(h, raw);
  if (!v.file->WriteVolumeHeader(raw)) return false;
  v.dirty = false;
  return true;
}

// Deleted volumes are gone for good only once their folder is synced. The flag stays set after a
// failure, so the next Commit tries again.
bool VolumeSet::SyncRemovedNames() {
  if (!namesChanged_) return true;
  if (!SyncFolder(FolderOfPath(basePath_))) return false;
  namesChanged_ = false;
  return true;
}

// Goes on after a failing volume so that the others are still saved. SyncRemovedNames stands on
// the left of the && so that it runs even when a volume failed.
bool VolumeSet::Commit() {
  bool ok = true;
  for (auto& v : volumes_)
    if ((v->dirty && !WriteVolumeDirectory(*v)) || !v->file->Sync()) ok = false;
  return SyncRemovedNames() && ok;
}

// Writes pending directories and closes every file even if one fails; the result tells whether all
// of it worked. On an empty set it does nothing harmful, so Create and Open call it first.
bool VolumeSet::Close() {
  bool ok = true;
  for (auto& v : volumes_) {
    if (v->dirty && !WriteVolumeDirectory(*v)) ok = false;
    if (!v->file->Close()) ok = false;
  }
  // Has to come before basePath_ is cleared, since the folder to sync is taken from it.
  if (!volumes_.empty() && !SyncRemovedNames()) ok = false;
  namesChanged_ = false;
  volumes_.clear();
  basePath_.clear();
  SecureWipe(password_.data(), password_.size());
  password_.clear();
  provider_ = nullptr;
  splitSize_ = 0;
  return ok;
}

// Changes single fields in the header as it stands on disk. The header in memory may already count
// data and tables that were not written yet, and writing it here would make the file point at a
// directory that is not there.
bool VolumeSet::PatchHeader(Volume& v, const std::function<void(VolumeHeaderFields&)>& patch) {
  uint8_t raw[kVolumeHeaderSize];
  VolumeHeaderFields onDisk;
  if (!v.file->ReadVolumeHeader(raw) || !ParseVolumeHeader(raw, &onDisk)) return false;
  patch(onDisk);
  SerializeVolumeHeader(onDisk, raw);
  return v.file->WriteVolumeHeader(raw);
}

// Drops the matching entries, deletes volumes that this left empty, and closes the gaps in the
// numbering. Shortened directories are only marked dirty here and reach the disk with the next
// Commit or Close.
bool VolumeSet::DeleteVolumeEntries(const std::function<bool(size_t, size_t, const Entry&)>& match, EntryRefs* out) {
  std::vector<bool> emptied(volumes_.size(), false);
  for (size_t vi = 0; vi < volumes_.size(); ++vi) {
    Volume& v = *volumes_[vi];
    size_t before = v.entries.size();
    size_t k = 0;
    for (size_t i = 0; i < v.entries.size(); ++i) {
      // match gets the index from before the deletion. Kept entries move down in place: of A, B, C
      // without B, C goes from 2 to 1, k ends at 2 and the list is cut there.
      if (match(vi, i, v.entries[i])) continue;
      if (k != i) v.entries[k] = std::move(v.entries[i]);
      ++k;
    }
    v.entries.resize(k);
    if (k != before) {
      v.dirty = true;
      v.header.directorySize -= uint32_t((before - k) * kVolumeDirEntrySize);
      // Only a volume that lost its last entry in this call counts; one that was empty before is
      // kept.
      emptied[vi] = k == 0;
    }
  }
  bool ok = true;
  bool dropped = false;
  // Remembered before the volumes go, because the set may need a new first volume with the same
  // settings.
  uint8_t protection = FirstProtection();
  uint32_t cryptMode = volumes_.empty() ? kCryptAes256 : volumes_[0]->header.cryptMode;
  uint32_t compression = volumes_.empty() ? compression_ : volumes_[0]->header.compression;
  std::vector<std::unique_ptr<Volume>> kept;
  for (size_t vi = 0; vi < volumes_.size(); ++vi) {
    if (emptied[vi]) {
      Volume& v = *volumes_[vi];
      v.file->Close();
      if (!DeleteFileW(v.path.c_str())) ok = false;
      dropped = true;
      namesChanged_ = true;
      continue;
    }
    kept.push_back(std::move(volumes_[vi]));
  }
  volumes_ = std::move(kept);
  if (dropped && volumes_.empty()) {
    // A set never stays without a volume: when all are gone, an empty one is made under the base
    // name.
    ok = CreateVolume(basePath_, compression, cryptMode, protection) && ok;
  } else if (dropped) {
    // Works upwards, so the wanted name is already free: with volume 2 of three deleted, the old 3
    // becomes 2 in its name and then in its header. A failure ends the loop, since the next
    // volumes would need names that are still taken.
    for (size_t i = 0; i < volumes_.size(); ++i) {
      Volume& v = *volumes_[i];
      uint64_t number = i + 1;
      std::u16string want = VolumeName(number);
      if (v.path != want && !RenameVolume(v, want)) {
        ok = false;
        break;
      }
      if (v.header.volumeNumber != number) {
        v.header.volumeNumber = number;
        if (!PatchHeader(v, [&](VolumeHeaderFields& h) { h.volumeNumber = number; })) {
          ok = false;
          break;
        }
      }
    }
  }
  out->clear();
  // Positions follow the list, not the old numbers, so entries behind a deleted volume need new
  // ones before out is filled.
  for (size_t i = 0; i < volumes_.size(); ++i)
    for (Entry& e : volumes_[i]->entries) e.volumePosition = i + 1;
  for (auto& v : volumes_)
    for (const Entry& e : v->entries) out->push_back(e);
  return ok;
}

// Changes the password or protection type without touching the stored data: the data keys stay the
// same and only their wrapping in each header is replaced.
bool VolumeSet::RewrapVolumeKeys(std::string_view oldPassword, std::string_view newPassword, IDataKeyProvider* provider,
                                 uint8_t newType, DWORD* error) {
  // The stored password was cut to kMaxPasswordBytes, so the given one is cut before comparing.
  if (volumes_.empty() || oldPassword.substr(0, kMaxPasswordBytes) != password_) return false;
  for (auto& vp : volumes_) {
    Volume& v = *vp;
    uint8_t key[32];
    uint8_t wrapped[kWrappedKeySize];
    if (!UnwrapDataKey(v.header.protection, v.header.wrappedKey, oldPassword.substr(0, kMaxPasswordBytes), provider,
                       key, error))
      return false;
    bool ok = WrapDataKey(newType, key, newPassword.substr(0, kMaxPasswordBytes), provider, wrapped);
    SecureWipe(key, sizeof key);
    if (!ok) return false;
    // The header in memory must change too, or the next WriteVolumeDirectory would put the old
    // wrapping back.
    std::memcpy(v.header.wrappedKey, wrapped, kWrappedKeySize);
    v.header.protection = newType;
    if (!PatchHeader(v, [&](VolumeHeaderFields& h) {
          std::memcpy(h.wrappedKey, wrapped, kWrappedKeySize);
          h.protection = newType;
        }))
      return false;
    if (v.dirty && !WriteVolumeDirectory(v)) return false;
    // Each volume is synced before the next one is changed.
    if (!v.file->Sync()) return false;
  }
  // The set takes over the new password only when every volume has been rewrapped.
  SecureWipe(password_.data(), password_.size());
  password_ = std::string(newPassword.substr(0, kMaxPasswordBytes));
  provider_ = provider;
  return true;
}

// Positions start at 1; 0 and numbers past the last volume give null. The set keeps ownership, so
// the pointer must not outlive the volume.
ArchiveFile* VolumeSet::VolumeAt(uint64_t position) {
  if (position == 0 || position > volumes_.size()) return nullptr;
  return volumes_[position - 1]->file.get();
}

}  // namespace mrv
