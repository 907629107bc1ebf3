// BackupEngine: backup projects of a source folder in volume sets. Every
// operation reloads what it needs from the project folder; the project file
// and the snapshots are only ever replaced whole (written to a side copy,
// then renamed over), so a failed step never leaves a half-updated project.
#include "Engine.h"

namespace backup::engine {

// The tag joins the process id with a counter shared by the engines of the process, so two engines
// in process 1234 get "1234-1" and "1234-2". The counter is atomic because engines may be created
// on different threads. WorkPath uses the tag as the sub-folder name that keeps their working
// copies apart.
BackupEngine::BackupEngine() : archive_(create_MrvArchive()) {
  static std::atomic<unsigned> engines{0};
  workTag_ = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++engines);
}

// ClearWork comes first because it waits for the shredder, which still works on this engine's
// copies. The archive object goes back through its own delete function, not through `delete`.
BackupEngine::~BackupEngine() {
  ClearWork();
  if (archive_) {
    archive_->Close();
    delete_MrvArchive(archive_);
  }
  SecureWipe(password_);
}

// Works without a password and without touching the engine's state. The protection type is byte 88
// of the first 105 bytes and must be 1 to 4; a shorter file fails. The GUID comes from
// ProjectInfo.DB beside the project file. When that cannot be read, the buffer stays zeroed and
// the call still succeeds, so a caller must be ready for an empty GUID.
BOOL BackupEngine::ReadProjectHeader(LPCWSTR projectFile, BYTE* protectionType, LPSTR guid, DWORD guidLength) {
  if (!projectFile || !protectionType) return FALSE;
  std::u16string file = projectFile;
  HANDLE h =
      CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  uint8_t header[105];
  DWORD got = 0;
  bool ok = ReadFile(h, header, sizeof header, &got, nullptr) && got == sizeof header;
  CloseHandle(h);
  if (!ok || header[88] < 1 || header[88] > 4) return FALSE;
  *protectionType = header[88];
  if (guid && guidLength) {
    // Zeroing the buffer and copying at most guidLength - 1 bytes keeps the text terminated: a
    // buffer of 40 takes up to 39 characters.
    std::memset(guid, 0, guidLength);
    size_t slash = file.find_last_of(u'\\');
    std::u16string info = (slash == std::u16string::npos ? u"" : file.substr(0, slash + 1)) + u"ProjectInfo.DB";
    Bytes text;
    if (ReadLocal(info, &text, 4096) && !text.empty())
      std::memcpy(guid, text.data(), std::min<size_t>(text.size(), guidLength - 1));
  }
  return TRUE;
}

// Returns indexes into the point list. Later points refer to files in earlier archives, so once
// one point fails its check the rest are listed without being checked: with five points and a
// fault at index 2, the result is 2, 3, 4. An empty list means that no point failed; null means
// the list could not be loaded or allocated.
IBrokenPointList* BackupEngine::GetBrokenPoints() {
  Scope scope(this);
  if (!LoadPointList()) return nullptr;
  auto* list = new (std::nothrow) BrokenPointList;
  if (!list) return nullptr;
  bool broken = false;
  for (size_t i = 0; i < points_.size(); ++i) {
    if (!broken && !CheckPoint(points_[i])) broken = true;
    if (broken) list->items.push_back(DWORD(i));
  }
  return list;
}

// Makes the given project the engine's current one. Past the argument check, the former password,
// provider and GUID are dropped before anything is read, so a failed open cannot leave them paired
// with the new paths. guid_ and type_ are set only at the end, once the entries have been read and
// the version accepted.
BOOL BackupEngine::OpenProject(LPCWSTR projectFile, LPCSTR password, IDataKeyProvider* provider, BYTE* protectionType,
                               LPSTR guid, DWORD guidLength, LPWSTR source, DWORD sourceLength, LPSTR description,
                               DWORD descriptionLength, DWORD* error) {
  Scope scope(this);
  if (!archive_ || !protectionType || !projectFile) return FALSE;
  SecureWipe(password_);
  provider_ = nullptr;
  guid_.clear();
  std::u16string file = projectFile;
  std::string pw = password ? password : "";
  if (file.size() >= kMaxPath || pw.size() > mrv::kMaxPasswordBytes) {
    SecureWipe(pw);
    SetError(error, BACKUP_ERR_STRING);
    return FALSE;
  }
  size_t slash = file.find_last_of(u'\\');
  if (slash == std::u16string::npos) {
    SecureWipe(pw);
    SetError(error, BACKUP_ERR_STRING);
    return FALSE;
  }
  projectFile_ = file;
  projectFolder_ = file.substr(0, slash);
  projectName_ = file.substr(slash + 1);
  // The extension is matched without regard to case, so both "Box.ibp" and "Box.IBP" give the name
  // "Box"; a name with another ending is kept whole.
  if (projectName_.size() >= 4 && vandu::EqualNoCase(projectName_.substr(projectName_.size() - 4), u".ibp"))
    projectName_.resize(projectName_.size() - 4);
  password_ = pw;
  SecureWipe(pw);
  provider_ = provider;
  if (!Exists(projectFile_)) {
    SetError(error, BACKUP_ERR_NO_PROJECT);
    return FALSE;
  }
  // One pass over the project file reads its entries and protection.
  if (!OpenForReading(projectFile_, error)) return FALSE;
  // Ends the reading on each early return below. The `open` flag lets End be called by hand before
  // the destructor without closing twice.
  struct Reading {
    BackupEngine* e;
    bool open = true;
    void End() {
      if (open) e->EndReading();
      open = false;
    }
    ~Reading() { End(); }
  } reading{this};
  Bytes bytes;
  if (!ReadEntry(u"projectdesctribe.txt", &bytes)) return FALSE;
  if (description && descriptionLength) {
    std::memset(description, 0, descriptionLength);
    if (bytes.size() > descriptionLength) return FALSE;
    if (!bytes.empty()) std::memcpy(description, bytes.data(), bytes.size());
  }
  if (!ReadEntry(u"guid.txt", &bytes)) {
    SetError(error, BACKUP_ERR_READ_GUID);
    return FALSE;
  }
  std::string guidText(bytes.begin(), bytes.end());
  // Drops a line ending and what follows it. With none, find_first_of gives npos and substr keeps
  // the whole text.
  guidText = guidText.substr(0, guidText.find_first_of("\r\n"));
  if (guid && guidLength) {
    std::memset(guid, 0, guidLength);
    if (!guidText.empty()) std::memcpy(guid, guidText.data(), std::min<size_t>(guidText.size(), guidLength - 1));
  }
  if (!ReadEntry(u"backupsource.txt", &bytes)) {
    SetError(error, BACKUP_ERR_READ_SOURCE);
    return FALSE;
  }
  // The entry holds raw UTF-16 without a terminator, hence half as many characters as bytes.
  // Noting the drive here lets later working copies go to the source's own drive.
  NoteSource(std::u16string(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2));
  if (source && sourceLength) {
    // sourceLength counts characters while memset counts bytes, hence the factor of two.
    std::memset(source, 0, sourceLength * 2);
    if (bytes.size() >= 2) std::memcpy(source, bytes.data(), std::min<size_t>(bytes.size() / 2, sourceLength - 1) * 2);
  }
  if (!ReadEntry(u"projectversion.txt", &bytes) || !CheckVersion(bytes)) {
    SetError(error, BACKUP_ERR_READ_VERSION);
    return FALSE;
  }
  BYTE type = 0;
  if (!archive_->GetProtectionType(&type)) {
    SetError(error, BACKUP_ERR_READ_PROTECTION);
    return FALSE;
  }
  // The protection type is asked before this point, while the set is still open.
  reading.End();
  // Credentials the type does not use are not kept. ChangePassword compares the old password with
  // password_, so for a plain or key-item project it expects an empty or null one.
  if (type == mrv::kProtectPlain || type == mrv::kProtectKeyItem) SecureWipe(password_);
  if (type == mrv::kProtectPlain || type == mrv::kProtectPassword) provider_ = nullptr;
  // 39 is also the length to which CreateProject cuts a GUID.
  if (guidText.size() > 39) {
    SetError(error, BACKUP_ERR_STRING);
    return FALSE;
  }
  // The work folder's name depends on guid_, so what was made under the name without a GUID must
  // go before guid_ is set; afterwards WorkPath points elsewhere.
  ClearWork();
  guid_ = guidText;
  type_ = type;
  *protectionType = type;
  return TRUE;
}

// Copies points_ into a list the caller gives back with ReleasePointList. The note buffer is
// zero-filled and takes at most 99 bytes, so a note of 150 bytes is cut and still terminated.
IPointList* BackupEngine::GetPointList(DWORD*) {
  Scope scope(this);
  if (!archive_ || !LoadPointList()) return nullptr;
  auto* list = new (std::nothrow) PointList;
  if (!list) return nullptr;
  for (const PointLine& p : points_) {
    BackupPoint b;
    std::memset(&b, 0, sizeof b);
    std::memcpy(b.stamp, p.stamp.data(), std::min<size_t>(p.stamp.size(), 14));
    b.volumeCount = p.volumeCount;
    b.note = new (std::nothrow) char[100]();
    if (!b.note) {
      delete list;
      return nullptr;
    }
    std::memcpy(b.note, p.note.data(), std::min<size_t>(p.note.size(), 99));
    list->items.push_back(b);
  }
  return list;
}

// Lists the files and folders recorded in one point's snapshot. Unlike the notes in GetPointList,
// names are never cut: each buffer is allocated one character longer than its name, and
// zero-filled.
IPointFileList* BackupEngine::GetPointFileList(LPCWSTR stamp, void*) {
  Scope scope(this);
  if (!stamp) return nullptr;
  std::vector<SnapRecord> records;
  if (!LoadPointSnapshot(A(stamp), &records)) return nullptr;
  auto* list = new (std::nothrow) PointFileList;
  if (!list) return nullptr;
  for (const SnapRecord& r : records) {
    PointFileRecord p;
    std::memset(&p, 0, sizeof p);
    for (size_t i = 0; i < 14 && i < r.stamp.size(); ++i) p.stamp[i] = r.stamp[i];
    p.storedSize = r.storedSize;
    p.originalSize = r.originalSize;
    p.name = new (std::nothrow) WCHAR[r.name.size() + 1]();
    if (!p.name) {
      delete list;
      return nullptr;
    }
    std::memcpy(p.name, r.name.data(), r.name.size() * 2);
    list->items.push_back(p);
  }
  return list;
}

// Creates the folder, the project file and ProjectInfo.DB, and makes the new project the current
// one. A folder that already exists is refused, which is what allows the failure paths below to
// delete the whole folder: it holds nothing from before this call.
BOOL BackupEngine::CreateProject(LPCWSTR folderArg, LPCSTR description, LPCSTR guid, LPCWSTR source, LPCSTR password,
                                 IDataKeyProvider* provider, BYTE protectionType, DWORD* error) {
  if (!archive_ || !folderArg) return FALSE;
  SecureWipe(password_);
  provider_ = nullptr;
  std::u16string folder = StripSlashes(folderArg);
  if (folder.size() >= kMaxPath) {
    SetError(error, BACKUP_ERR_STRING);
    return FALSE;
  }
  projectFolder_ = folder;
  guid_ = std::string(guid ? guid : "").substr(0, 39);
  if (protectionType < mrv::kProtectPlain || protectionType > mrv::kProtectPasswordAndKeyItem) return FALSE;
  if (protectionType == mrv::kProtectPassword || protectionType == mrv::kProtectPasswordAndKeyItem)
    password_ = std::string(password ? password : "").substr(0, mrv::kMaxPasswordBytes);
  if (protectionType == mrv::kProtectKeyItem || protectionType == mrv::kProtectPasswordAndKeyItem) {
    if (!provider) {
      SetError(error, BACKUP_ERR_NO_KEY_PROVIDER);
      return FALSE;
    }
    provider_ = provider;
  }
  // The folder's last part names the project: "G:\Data\Box" gives "G:\Data\Box\Box.ibp". A path
  // without a backslash, such as "G:", has no such part and is refused.
  size_t slash = folder.find_last_of(u'\\');
  if (slash == std::u16string::npos || slash + 1 == folder.size()) {
    SetError(error, BACKUP_ERR_STRING);
    return FALSE;
  }
  projectName_ = folder.substr(slash + 1);
  projectFile_ = folder + u"\\" + projectName_ + u".ibp";
  if (projectFile_.size() >= kMaxPath) {
    SetError(error, BACKUP_ERR_STRING);
    return FALSE;
  }
  type_ = protectionType;
  if (Exists(folder)) {
    SetError(error, BACKUP_ERR_PROJECT_EXISTS);
    return FALSE;
  }
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    SetError(error, BACKUP_ERR_CREATE_PROJECT);
    return FALSE;
  }
  Scope scope(this);
  std::u16string work;
  std::string desc = description ? description : "";
  std::u16string src = source ? source : u"";
  NoteSource(src);
  Bytes version = EncodeVersion();
  // Pairs each initial entry with the error reported when it cannot be written. The items only
  // point at desc, src, guid_ and version, which must stay unchanged until the loop ends. The file
  // list starts empty because there are no points yet.
  struct Item {
    const char16_t* name;
    const void* data;
    size_t size;
    DWORD code;
  } items[] = {
      {u"projectdesctribe.txt", desc.data(), desc.size(), BACKUP_ERR_CREATE_DESCRIPTION},
      {u"filelist.txt", "", 0, BACKUP_ERR_CREATE_FILELIST},
      {u"guid.txt", guid_.data(), guid_.size(), BACKUP_ERR_CREATE_GUID},
      {u"backupsource.txt", src.data(), src.size() * 2, BACKUP_ERR_WRITE_SOURCE},
      {u"projectversion.txt", version.data(), version.size(), BACKUP_ERR_WRITE_VERSION},
  };
  // A failure here is reported by the loop's first pass, with the description's error code.
  bool ok = GetWorkFolder(&work);
  for (const Item& it : items) {
    if (!ok || !WriteLocal(work + u"\\" + it.name, it.data, it.size)) {
      SetError(error, it.code);
      DeleteFolderTree(folder, u"");
      return FALSE;
    }
  }
  if (!CreateProjectFile(work)) {
    SetError(error, BACKUP_ERR_CREATE_PROJECT_FILE);
    DeleteFolderTree(folder, u"");
    return FALSE;
  }
  // Holds the GUID outside the project file, where ReadProjectHeader can read it without a
  // password.
  std::u16string info = folder + u"\\ProjectInfo.DB";
  HANDLE h = CreateFileW(info.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  DWORD done = 0;
  bool written =
      guid_.empty() || (WriteFile(h, guid_.data(), DWORD(guid_.size()), &done, nullptr) && done == guid_.size());
  // The flush stands on the left of && so that it runs even after a failed write. Then the project
  // folder and its parent are flushed, because the new names live in those two folders.
  written = FlushFileBuffers(h) && written;
  CloseHandle(h);
  written = written && FlushFolder(folder) && FlushFolder(DirOf(folder));
  return written ? TRUE : FALSE;
}

// Changes the protection of the project file and, for each point, of its backup archive and its
// snapshot set: three points make seven sets. The old password is compared with the one held in
// memory, a null one counting as empty.
BOOL BackupEngine::ChangePassword(LPCSTR oldPassword, LPCSTR newPassword, IDataKeyProvider* provider, BYTE newType,
                                  DWORD* error) {
  Scope scope(this);
  if (!archive_) return FALSE;
  if (std::string(oldPassword ? oldPassword : "") != password_) {
    SetError(error, BACKUP_ERR_OLD_PASSWORD);
    return FALSE;
  }
  if (!LoadPointList()) {
    SetError(error, BACKUP_ERR_POINT_LIST);
    return FALSE;
  }
  std::vector<std::u16string> sets = {projectFile_};
  for (const PointLine& p : points_) {
    sets.push_back(BackupArchive(p.stamp));
    sets.push_back(PointFolder(p.stamp) + u"\\snap.vkb");
  }
  // Every archive must open before any is changed; a later failure puts
  // back the old protection on those already changed.
  archive_->Close();
  for (size_t i = 0; i < sets.size(); ++i) {
    DWORD code = 0;
    if (!archive_->Open(sets[i].c_str(), password_.c_str(), provider_, &code)) {
      // A failure on the project file itself gets a fixed code; for a point's set the archive's
      // own code is passed on.
      SetError(error, i == 0 ? DWORD(BACKUP_ERR_OPEN_ARCHIVE) : code);
      return FALSE;
    }
    archive_->Close();
  }
  std::string pw = newPassword ? newPassword : "";
  // Sets already changed open only with the new protection, so the way back uses the new provider,
  // or the current one when none was given.
  IDataKeyProvider* back = provider ? provider : provider_;
  for (size_t i = 0; i < sets.size(); ++i) {
    DWORD code = 0;
    bool ok = archive_->Open(sets[i].c_str(), password_.c_str(), provider_, &code) &&
              archive_->ChangeProtection(password_.c_str(), pw.c_str(), provider, newType, &code);
    archive_->Close();
    if (!ok) {
      // If the third set fails (i = 2), sets 0 and 1 are opened with the new password and returned
      // to the old password and type_. The code reported stays that of the failed change, not of
      // the way back.
      for (size_t k = 0; k < i; ++k) {
        if (archive_->Open(sets[k].c_str(), pw.c_str(), back, nullptr))
          archive_->ChangeProtection(pw.c_str(), password_.c_str(), provider_ ? provider_ : provider, type_, nullptr);
        archive_->Close();
      }
      SecureWipe(pw);
      SetError(error, code ? code : DWORD(BACKUP_ERR_CHANGE_PASSWORD));
      return FALSE;
    }
  }
  SecureWipe(pw);
  return TRUE;
}

// GetRestoreSize hands SnapshotSize a null prefix, so a null one here becomes an empty string to
// keep the two requests distinct.
BOOL BackupEngine::GetExtractSize(LPCWSTR stamp, LPCWSTR prefix, ULONGLONG* size) {
  return SnapshotSize(stamp, prefix ? prefix : u"", size);
}

// Hands out a copy, which stays valid when the next run clears failures_ in ResetRun.
IResultList* BackupEngine::GetFailureList() {
  auto* list = new (std::nothrow) FailureList;
  if (list) list->items = failures_;
  return list;
}

// Gives the folder shared by the engines of one project, under the source's drive or the temporary
// folder, without creating it. An empty result means the temporary path could not be had, and
// callers must check for it.
std::u16string BackupEngine::WorkBase(bool temporary) {
  std::u16string base;
  if (!workDrive_.empty() && !temporary) {
    base = workDrive_ + u"\\" + kWorkFolder + u"\\";
  } else {
    WCHAR temp[kMaxPath];
    DWORD n = GetTempPathW(kMaxPath, temp);
    if (n == 0 || n >= kMaxPath) return u"";
    base.assign(temp, n);
    if (base.back() != u'\\') base += u'\\';
  }
  return base + (guid_.empty() ? std::u16string(u"VANDU_BACKUP_TEMP") : W(guid_));
}

std::u16string BackupEngine::WorkPath(bool temporary) {
  std::u16string base = WorkBase(temporary);
  return base.empty() ? base : base + u"\\" + W(workTag_);
}

// A source without a drive letter, such as a network path, leaves the drive noted earlier in
// place.
void BackupEngine::NoteSource(const std::u16string& source) {
  if (source.size() >= 2 && source[1] == u':' && std::isalpha(static_cast<unsigned char>(source[0])))
    workDrive_ = source.substr(0, 2);
}

// Creates the levels from the outside in, as CreateDirectoryW makes one level at a time. `away` is
// true only for bookkeeping entries whose noted drive has no root to be found.
bool BackupEngine::GetWorkFolder(std::u16string* out, bool bookkeeping) {
  const bool away =
      bookkeeping && !workDrive_.empty() && GetFileAttributesW((workDrive_ + u"\\").c_str()) == INVALID_FILE_ATTRIBUTES;
  std::u16string base = WorkBase(away);
  std::u16string path = WorkPath(away);
  if (path.empty() || path.size() >= kMaxPath) return false;
  if (!workDrive_.empty() && !away) {
    std::u16string top = workDrive_ + u"\\" + kWorkFolder;
    // The attributes are set only when this call made the folder. A failure to create it is not
    // tested here, as creating the base below it then fails too.
    if (!IsFolder(top) && CreateDirectoryW(top.c_str(), nullptr))
      SetFileAttributesW(top.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  }
  // Another engine may create the shared base between the test and the call, so a failed creation
  // is followed by a second look. The next level carries this engine's tag and needs none.
  if (!IsFolder(base) && !CreateDirectoryW(base.c_str(), nullptr) && !IsFolder(base)) return false;
  if (!IsFolder(path) && !CreateDirectoryW(path.c_str(), nullptr)) return false;
  *out = path;
  return true;
}

// Both places are cleared because GetWorkFolder may have used either. Folders go from the inside
// out, and RemoveDirectoryW refuses one that is not empty, so another engine's copies keep the
// shared levels alive.
void BackupEngine::ClearWork() {
  shredder_.WaitAll();
  for (bool temporary : {false, true}) {
    std::u16string path = WorkPath(temporary);
    if (path.empty()) continue;
    if (IsFolder(path)) DeleteFolderTree(path, u"", true);
    RemoveDirectoryW(WorkBase(temporary).c_str());  // only when no other engine uses it
    if (!temporary && !workDrive_.empty()) RemoveDirectoryW((workDrive_ + u"\\" + kWorkFolder).c_str());
  }
}

// Backup calls this at its start rather than its end, so a run's failures can still be fetched
// after it. Records pending in the archive object are taken and released unread, so that they do
// not show up as failures of the new run.
void BackupEngine::ResetRun() {
  if (archive_) {
    if (IResultList* pending = archive_->GetFailureList()) archive_->ReleaseList(pending);
  }
  failures_.clear();
  points_.clear();
  snapshot_.clear();
  previous_.clear();
  tree_.clear();
  storedInRun_.clear();
  added_.clear();
  addedFirst_ = 0;
  listCopy_.clear();
  listCopied_ = false;
}

// Appends to `out`, keeping what it already holds. Records are copied before the list is released.
void BackupEngine::Harvest(std::vector<FailureRecord>* out) {
  IResultList* list = archive_->GetFailureList();
  if (!list) return;
  for (DWORD i = 0; i < list->GetCount(); ++i) {
    FailureRecord r;
    list->GetAt(&r, i);
    out->push_back(r);
  }
  archive_->ReleaseList(list);
}

// CreateBackupArchive builds this same name by itself from stamp_, so the two must change
// together. The stamp stands in both the folder and the file name: "20240102030405" gives
// "backup20240102030405.vkb".
std::u16string BackupEngine::BackupArchive(const std::string& stamp) {
  return PointFolder(stamp) + u"\\backup" + W(stamp) + u".vkb";
}

struct ErrorText {
  DWORD code;
  const char* text;  // UTF-8
};
constexpr ErrorText kErrorTexts[] = {
    {11, "工程已存在"},
    {12, "创建工程失败"},
    {13, "创建工程描述文件失败"},
    {14, "创建文件列表文件失败"},
    {15, "创建GUID文件失败"},
    {16, "创建快照文件失败"},
    {21, "工程不存在"},
    {22, "获取工程描述失败"},
    {23, "获取GUID值失败"},
    {24, "获取备份源路径失败"},
    {31, "解压快照文件失败"},
    {32, "读取快照文件失败"},
    {41, "解压文件列表文件失败"},
    {42, "读取文件列表文件失败"},
    {51, "创建关联文件副本失败"},
    {52, "创建备份文件夹失败"},
    {53, "全备份失败"},
    {54, "增量备份失败"},
    {55, "备份关联文件失败"},
    {61, "旧口令错误"},
    {62, "修改口令出错"},
    {71, "删除备份文件失败"},
    {101, "获取文件列表内容失败"},
    {102, "获取备份快照内容失败"},
    {103, "备份时间点不存在"},
    {104, "排序失败"},
    {105, "字符串操作失败"},
    {106, "文件路径错误"},
    {107, "打开打包文件失败"},
    {108, "解压打包文件失败"},
    {109, "向打包文件中添加文件夹失败"},
    {110, "向打包文件中添加文件失败"},
    {111, "创建打包文件失败"},
};

// Writes the text as GBK, with a general text for a code not in the table. A short buffer gets a
// cut, terminated text and FALSE: the five characters for code 11 take 10 bytes, so a buffer of 11
// holds them, while one of 9 gets four characters.
BOOL BackupEngine::GetErrorText(DWORD code, LPSTR buffer, DWORD length) {
  const char* text = "未知错误";
  for (const ErrorText& e : kErrorTexts)
    if (e.code == code) text = e.text;
  std::string gbk = vandu::Utf8ToGbk(text);
  if (!buffer || length == 0) return FALSE;
  size_t n = std::min<size_t>(gbk.size(), length - 1);
  std::memcpy(buffer, gbk.data(), n);
  buffer[n] = 0;
  return n == gbk.size() ? TRUE : FALSE;
}

}  // namespace backup::engine

extern "C" {

// Returns null when memory runs out. The object is given back through Release, which deletes it
// inside this library.
__attribute__((visibility("default"))) IBC* CreateIBC() { return new (std::nothrow) backup::engine::BackupEngine; }
__attribute__((visibility("default"))) int BackupInit() {
  // A run's large buffers go back as they are freed, not at its end.
  vandu::KeepLargeBlocksMapped();
  return MrvArchiveInit();
}
__attribute__((visibility("default"))) void BackupExit() { MrvArchiveExit(); }
}
