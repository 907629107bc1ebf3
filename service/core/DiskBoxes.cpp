// The safe boxes of DISK_SERVICE: the registry built from the box list
// files, mounting and unmounting, creation, deletion, renaming and fixed
// letters, and the boxes of drives that clients report added or removed.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>

#include "BoxList.h"
#include "DebugTrace.h"
#include "DiskService.h"
#include "ManagerItem.h"
#include "Secret.h"
#include "StorageFolders.h"
#include "VolumeCreate.h"
#include "crypto/secure.h"

namespace {

bool IsLetter(char c) { return c >= 'A' && c <= 'Z'; }

uint32_t LetterBit(char letter) { return IsLetter(letter) ? 1u << (letter - 'A') : 0; }

void CopyField(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  std::memcpy(field, text, strnlen(text, size - 1));
}

// The entries whose list record is looked for in `list`: by image path, so
// a record position that changed since the registry was read is no harm.
DISK_LIST::Record* RecordOf(DISK_LIST& list, const DISK_ENTRY& entry) {
  for (size_t i = 0; i < list.GetCount(); ++i) {
    DISK_LIST::Record* r = list.GetRecord(i);
    if (lstrcmpiA(r->imagePath.c_str(), entry.szImagePath) == 0) return r;
  }
  return nullptr;
}

void SetVolumeLabelOf(char letter, const char* name) {
  char root[4];
  std::snprintf(root, sizeof root, "%c:\\", letter);
  if (!SetVolumeLabelA(root, name)) DebugTrace("SetVolumeLabel(%s) failed: %d\n", root, (int)GetLastError());
}

}  // namespace

bool IsValidBoxName(const char* name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  size_t n = std::strlen(name);
  if (n > sizeof(DISK_ENTRY::szName) - 1) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c >= 0x81 && c <= 0xFE) {  // a double-byte character of the local code page
      if (i + 1 >= n || p[i + 1] < 0x40 || p[i + 1] == 0x7F || p[i + 1] == 0xFF) return false;
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", c)) return false;
  }
  return true;
}

// --- Notifications -------------------------------------------------------------------

void DISK_SERVICE::Native_Notify_Disk_Mounted(char letter, uint8_t flag) {
  const uint8_t payload[2] = {static_cast<uint8_t>(letter), flag};
  Notify(NotifyHeader(NOTIFY_DISK_MOUTED, sizeof payload), payload);
}

void DISK_SERVICE::Native_Notify_Disk_All_Mounted(const std::vector<uint8_t>& records) {
  // One message holds 28 boxes; a client that receives 28 reads the rest
  // with the paged list request.
  const size_t fit = MAX_PAYLOAD_SIZE / sizeof(DISK_ENTRY) * sizeof(DISK_ENTRY);
  const size_t n = std::min(records.size(), fit);
  Notify(NotifyHeader(NOTIFY_DISK_ALL_MOUNTED, static_cast<uint32_t>(n)), n ? records.data() : nullptr);
}

void DISK_SERVICE::Native_Notify_Disk_All_Unmounted(uint32_t mask) {
  Notify(NotifyHeader(NOTIFY_DISK_ALL_UNMOUNTED, sizeof mask), &mask);
}

void DISK_SERVICE::Native_Notify_Disk_Unmounted(char letter) {
  const uint8_t payload = static_cast<uint8_t>(letter);
  Notify(NotifyHeader(NOTIFY_DISK_UNMOUNTED, 1), &payload);
}

void DISK_SERVICE::Native_Notify_Mount_Failed(const MOUNT_FAILED_RECORD& record) {
  Notify(NotifyHeader(NOTIFY_DISK_MOUNT_FAILED, sizeof record), &record);
}

// --- The registry --------------------------------------------------------------------

std::string DISK_SERVICE::LoggedOnIdentity() {
  if (!m_key_manager.HaveActiveKey()) return {};
  std::string identity = m_key_manager.GetIdentityString();
  if (identity.size() > 63) identity.resize(63);
  return IsValidIdentity(identity.c_str()) ? identity : std::string();
}

DISK_ENTRY* DISK_SERVICE::LockEntry(int32_t index) {
  LockDiskList();
  if (index >= 0 && static_cast<size_t>(index) < m_DiskList.Count()) return m_DiskList.At(static_cast<size_t>(index));
  UnlockDiskList();
  return nullptr;
}

BOOL DISK_SERVICE::LoadDiskInfo(const char* identity) {
  uint8_t table[26];
  GetRealLogicalDrives(table);
  LockDiskList();
  if (!m_DiskList.LoadDiskInfo(identity, table)) DebugTrace("LoadDiskInfo: identity refused; the registry is empty.\n");
  UnlockDiskList();
  return TRUE;
}

BOOL DISK_SERVICE::LoadDiskListInfo() { return LoadDiskInfo(m_key_manager.GetIdentityString().c_str()); }

std::vector<uint8_t> DISK_SERVICE::GetDisksList() {
  LockDiskList();
  std::vector<uint8_t> copy = m_DiskList.GetDisksList();
  UnlockDiskList();
  return copy;
}

std::vector<uint8_t> DISK_SERVICE::GetDisksPage(size_t first, size_t max) {
  LockDiskList();
  std::vector<uint8_t> page = m_DiskList.GetDisksPage(first, max);
  UnlockDiskList();
  return page;
}

BOOL DISK_SERVICE::GetVolomeState() {
  LockDiskList();
  for (size_t i = 0; i < m_DiskList.Count(); ++i) {
    DISK_ENTRY* e = m_DiskList.At(i);
    int drive = -1;
    uint64_t size = 0;
    if (m_VirtualDriver.IsMountedVolumeByPath(e->szImagePath, &drive, &size) && drive >= 0 && drive < 26) {
      e->bMounted = 1;
      e->nDrive = static_cast<char>('A' + drive);
      e->nSize = size;
    }
  }
  UnlockDiskList();
  return TRUE;
}

void DISK_SERVICE::GetRealLogicalDrives(uint8_t table[26]) {
  const DWORD boxes = m_VirtualDriver.IsOpen() ? m_VirtualDriver.MountedDrives() : 0;
  ::GetRealLogicalDrives(table, [boxes](int d) { return (boxes & (1u << d)) != 0; });
}

// --- Mounting ------------------------------------------------------------------------

char DISK_SERVICE::MountDisk(const DISK_ENTRY& entry, uint32_t* mask, uint8_t broadcast, BOOL otherAllowed,
                             uint32_t* error) {
  *mask = 0;
  if (error) *error = MOUNT_ERROR_NONE;
  auto fail = [&](uint32_t code) {
    if (error) *error = code;
    return char(0);
  };
  std::unique_lock choosing(m_mount_lock);
  int mountedOn = -1;
  const BOOL mounted = m_VirtualDriver.IsMountedVolumeByPath(entry.szImagePath, &mountedOn);

  const char fixed = IsLetter(entry.nFixedDrive) ? entry.nFixedDrive : 0;
  const bool fixedFree = fixed && VIRTUAL_DRIVER::IsDriveFree(fixed - 'A');
  int drive = fixedFree ? fixed - 'A' : 27;
  if (!fixedFree && (!fixed || otherAllowed)) drive = VIRTUAL_DRIVER::GetFirstFreeDrive();
  if (mounted) return fail(MOUNT_ERROR_ALREADY_MOUNTED);

  uint32_t version = 0, flag = 0, n = 0;
  uint8_t wrapped[VOLUME_KEY_MAX] = {};
  vandu::Secret key(VOLUME_KEY_MAX + 1);  // the box's data key, in locked memory only
  char letter = 0;
  if (!ReadVolumeKeyBlock(entry.szImagePath, &version, &flag, wrapped, sizeof wrapped, &n) || n == 0 ||
      n > VOLUME_KEY_MAX || !m_key_manager.Decrypt_Data_Key(wrapped, static_cast<int>(n), key.data())) {
    fail(MOUNT_ERROR_KEY);
  } else if (!ClearCompressAttribute(entry.szImagePath)) {
    fail(MOUNT_ERROR_COMPRESSION);
  } else if (fixed && !fixedFree && !otherAllowed) {
    fail(MOUNT_ERROR_LETTER_IN_USE);
  } else {
    key.data()[VOLUME_KEY_MAX] = 0;
    const VDISK_MOUNT_OPTIONS options{FALSE, FALSE};
    const int r = m_VirtualDriver.MountVolume(nullptr, TRUE, drive, entry.szImagePath, key.c_str(), TRUE, FALSE,
                                              options, static_cast<int>(GetReservedAreaSize(version, flag)), FALSE);
    choosing.unlock();
    if (r > 0) {
      letter = static_cast<char>('A' + drive);
      SetVolumeLabelOf(letter, entry.szName);
      ForgetUnclaimed(LetterBit(letter));  // what was left on the letter has gone
      Native_Notify_Disk_Mounted(letter, broadcast);
      *mask = LetterBit(letter);
    }
  }
  secure_wipe(wrapped, sizeof wrapped);
  return letter;
}

void DISK_SERVICE::MountDriversByIdentify(const char* identity) {
  LoadDiskInfo(identity);
  LockDiskList();
  const std::vector<DISK_ENTRY> copies = m_DiskList.Entries();
  UnlockDiskList();
  for (const DISK_ENTRY& e : copies) {
    uint32_t mask = 0;
    MountDisk(e, &mask, 0, TRUE, nullptr);
  }
  GetVolomeState();
  Native_Notify_Disk_All_Mounted(GetDisksList());
}

void DISK_SERVICE::MountDriversByIdentify(const char* identity, std::vector<MOUNT_RESULT>* results) {
  LoadDiskInfo(identity);
  LockDiskList();
  const std::vector<DISK_ENTRY> copies = m_DiskList.Entries();
  UnlockDiskList();
  // Boxes with a fixed letter first (the last of them first), then the others.
  std::deque<size_t> order;
  for (size_t i = 0; i < copies.size(); ++i) {
    if (IsLetter(copies[i].nFixedDrive))
      order.push_front(i);
    else
      order.push_back(i);
  }
  for (size_t i : order) {
    const DISK_ENTRY& e = copies[i];
    MOUNT_RESULT r{};
    r.index = static_cast<uint32_t>(i);
    r.fixedDrive = e.nFixedDrive;
    uint32_t mask = 0, error = 0;
    r.mountedDrive = MountDisk(e, &mask, 0, FALSE, &error);
    CopyField(r.name, sizeof r.name, e.szName);
    if (!r.mountedDrive) r.state = static_cast<uint8_t>(error);
    results->push_back(r);
  }
  GetVolomeState();
  Native_Notify_Disk_All_Mounted(GetDisksList());
}

BOOL DISK_SERVICE::MountDriveByIndex(uint32_t index, BOOL otherAllowed, MOUNT_RESULT* result) {
  LockDiskList();
  const bool found = index < m_DiskList.Count();
  DISK_ENTRY copy = found ? *m_DiskList.At(index) : DISK_ENTRY{};
  UnlockDiskList();
  if (!found) {
    GetVolomeState();
    return FALSE;
  }
  *result = MOUNT_RESULT{};
  result->index = index;
  result->fixedDrive = copy.nFixedDrive;
  uint32_t mask = 0, error = 0;
  result->mountedDrive = MountDisk(copy, &mask, 1, otherAllowed, &error);
  CopyField(result->name, sizeof result->name, copy.szName);
  if (!result->mountedDrive) result->state = static_cast<uint8_t>(error);
  GetVolomeState();
  return TRUE;
}

BOOL DISK_SERVICE::MountDriveByImagePath(const char* path, MOUNT_RESULT* result) {
  LockDiskList();
  const int index = m_DiskList.FindByImagePath(path);
  UnlockDiskList();
  if (index < 0) {
    GetVolomeState();
    return FALSE;
  }
  // The registry may change between the two locks: mount what the index names now.
  return MountDriveByIndex(static_cast<uint32_t>(index), TRUE, result);
}

BOOL DISK_SERVICE::UnmountDrive(char letter) {
  if (!IsLetter(letter)) return FALSE;
  int result = 0;
  if (!m_VirtualDriver.DismountVolume(letter - 'A', TRUE, &result)) return FALSE;
  ForgetUnclaimed(LetterBit(letter));
  Native_Notify_Disk_Unmounted(letter);
  return TRUE;
}

void DISK_SERVICE::UnMountAll() {
  DWORD mask = 0;
  m_VirtualDriver.DismountAll(nullptr, TRUE, &mask);
  ForgetUnclaimed(0xFFFFFFFF);
  Native_Notify_Disk_All_Unmounted(mask);
}

// --- Volumes left by an earlier service ---------------------------------------------

void DISK_SERVICE::ForgetUnclaimed(DWORD mask) {
  std::lock_guard lock(m_unclaimed_lock);
  m_unclaimed &= ~mask;
}

DWORD DISK_SERVICE::UnclaimedVolumes() {
  std::lock_guard lock(m_unclaimed_lock);
  return m_unclaimed;
}

void DISK_SERVICE::TakeBackVolumes(DWORD claimMs) {
  if (!m_VirtualDriver.IsOpen() || m_claim_thread) return;
  const DWORD held = m_VirtualDriver.MountedDrives();
  if (!held) return;
  DebugTrace("TakeBackVolumes: the driver holds volumes 0x%x of an earlier service.\n", static_cast<unsigned>(held));
  {
    std::lock_guard lock(m_unclaimed_lock);
    m_unclaimed = held;
  }
  m_claim_ms = claimMs;
  m_claim_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (m_claim_stop) m_claim_thread = CreateThread(nullptr, 0, ClaimProc, this, 0, nullptr);
  if (!m_claim_thread) CloseUnclaimed();  // nothing would close them later
}

DWORD WINAPI DISK_SERVICE::ClaimProc(LPVOID param) {
  auto* self = static_cast<DISK_SERVICE*>(param);
  if (WaitForSingleObject(self->m_claim_stop, self->m_claim_ms) == WAIT_TIMEOUT) self->CloseUnclaimed();
  return 0;
}

void DISK_SERVICE::CloseUnclaimed() {
  DWORD held = 0;
  {
    std::lock_guard lock(m_unclaimed_lock);
    held = m_unclaimed;
    m_unclaimed = 0;
  }
  held &= m_VirtualDriver.MountedDrives();
  if (!held) return;
  if (m_key_manager.IsLogonKey()) {
    // The registry of the logged-on identity, rebuilt: its boxes are claimed.
    LoadDiskListInfo();
    LockDiskList();
    for (size_t i = 0; i < m_DiskList.Count(); ++i) {
      int drive = -1;
      if (m_VirtualDriver.IsMountedVolumeByPath(m_DiskList.At(i)->szImagePath, &drive) && drive >= 0 && drive < 26)
        held &= ~(1u << drive);
    }
    UnlockDiskList();
    GetVolomeState();
  }
  for (int d = 0; d < 26; ++d) {
    if (!(held & (1u << d))) continue;
    int result = 0;
    if (m_VirtualDriver.DismountVolume(d, TRUE, &result)) {
      DebugTrace("CloseUnclaimed: closed the volume on %c: that nobody claimed.\n", 'A' + d);
      Native_Notify_Disk_Unmounted(static_cast<char>('A' + d));
    } else {
      DebugTrace("CloseUnclaimed: the volume on %c: did not close (%d).\n", 'A' + d, result);
    }
  }
}

// --- Creating, deleting, renaming ------------------------------------------------------

BOOL DISK_SERVICE::CreateDisk(ManagerItem* connection, uint32_t sizeMiB, const char* name, char hostLetter,
                              uint32_t window, char* fixedLetter) {
  FORMAT_PARAMS p;
  p.end_posted_by_caller = true;
  auto end = [&](int32_t code) {
    if (connection) connection->PostMessage(window, WM_FORMAT_THREAD_END, static_cast<uint32_t>(code), 0);
    secure_wipe(p.key_text, sizeof p.key_text);
    secure_wipe(p.wrapped_key, sizeof p.wrapped_key);
    return code == 0;
  };
  const char fixed = fixedLetter && IsLetter(*fixedLetter) ? *fixedLetter : 0;
  if (!m_key_manager.HaveActiveKey()) return end(CREATE_END_NO_KEY);
  // The box is recorded in the list file of the logged-on identity.
  const std::string identity = LoggedOnIdentity();
  if (identity.empty()) return end(CREATE_END_NOT_LOGGED_ON);
  if (sizeMiB == 0 || !IsValidBoxName(name)) return end(CREATE_END_BAD_PARAMETERS);
  const char host = static_cast<char>(std::toupper(static_cast<unsigned char>(hostLetter)));
  if (!IsLetter(host)) return end(CREATE_END_NO_FOLDER);

  p.window = window;
  p.driver = &m_VirtualDriver;
  p.name = name;
  p.host_letter = host;
  char root[3] = {host, ':', 0};
  uint32_t number = 0;
  bool created = false;
  // The number stays taken from its choice until the box is recorded or
  // given up, so creations at the same time get an image each.
  {
    std::lock_guard lock(m_creating_lock);
    if (!::GetFreeFileName(root, &p.image_path, &number, &created,
                           [this](const std::string& path) { return m_creating.count(path) != 0; }))
      return end(CREATE_END_NO_FOLDER);
    m_creating.insert(p.image_path);
  }
  struct Release {
    DISK_SERVICE* self;
    std::string path;
    ~Release() {
      std::lock_guard lock(self->m_creating_lock);
      self->m_creating.erase(path);
    }
  } release{this, p.image_path};
  if (created) m_folder_guard.AddDrive(host);
  // Made under its unfinished name; it becomes the box once recorded.
  const std::string image = p.image_path;
  p.image_path = image + IMAGE_MAKING_SUFFIX;
  p.image_number = number;
  p.size_mib = sizeMiB;
  p.size_bytes = static_cast<uint64_t>(sizeMiB) * 1048576u;

  const int length = m_key_manager.GetEALength();
  if (length <= 0 || length > static_cast<int>(VOLUME_KEY_MAX)) return end(CREATE_END_KEY_FAILED);
  m_key_manager.Create_Data_Key(p.key_text, length);
  p.key_text[length] = 0;
  const int cipher = m_key_manager.GetEA();
  if (cipher < 0) return end(CREATE_END_KEY_FAILED);
  p.cipher_set = static_cast<uint32_t>(cipher);
  // The text is wrapped zero-filled to whole 16-byte blocks.
  const uint32_t wrappedLength = WrappedKeyLength(static_cast<uint32_t>(strnlen(p.key_text, VOLUME_KEY_MAX)));
  if (wrappedLength == 0 || wrappedLength > VOLUME_KEY_MAX ||
      !m_key_manager.Encrypt_Data_Key(p.key_text, static_cast<int>(wrappedLength), p.wrapped_key))
    return end(CREATE_END_KEY_FAILED);
  p.reserved_size = VOLUME_RESERVED_AREA;
  p.key_block_version = VOLUME_KEY_BLOCK_VERSION;
  p.key_block_flag = 0;
  p.connection = connection;
  p.service = this;
  if (!CreateVolumeOnDrive(&p)) return end(-1);

  // Recorded before the end is posted: a box the list cannot hold is removed.
  // The list file is read, added to and written back, and the image named,
  // under the box-list lock, as every other change of a list file is: a
  // creation at the same time, or a registry load that drops records
  // without an image, would otherwise lose this record.
  std::string boxName = name;
  {
    LockDiskList();
    DISK_LIST list;
    LoadDiskListFile(list, static_cast<uint32_t>(host - 'A'), NEW_BOX_FOLDER, identity.c_str());
    list.AddDisk(static_cast<int32_t>(number), boxName, fixed);
    if (!list.Save()) {
      DebugTrace("CreateDisk: the box list could not be saved (%d).\n", (int)GetLastError());
      UnlockDiskList();
      DeleteFileA(p.image_path.c_str());
      return end(CREATE_END_NOT_RECORDED);
    }
    // A stop between the save and the rename is finished at the next start.
    if (!MoveFileExA(p.image_path.c_str(), image.c_str(), MOVEFILE_WRITE_THROUGH)) {
      DebugTrace("CreateDisk: the image could not be named (%d).\n", (int)GetLastError());
      list.RemoveRecord(list.GetCount() - 1);
      list.Save();
      UnlockDiskList();
      DeleteFileA(p.image_path.c_str());
      return end(CREATE_END_NOT_RECORDED);
    }
    UnlockDiskList();
  }
  p.image_path = image;
  const std::string key(p.key_text);
  end(0);

  // A key that left while the image was made took its boxes with it: the
  // new box stays closed (it is recorded and opens when the key is back).
  if (!m_key_manager.HaveActiveKey() || LoggedOnIdentity() != identity) {
    secure_wipe(const_cast<char*>(key.data()), key.size());
    LoadDiskInfo(identity.c_str());
    return FALSE;
  }
  std::unique_lock choosing(m_mount_lock);
  const int drive =
      fixed && VIRTUAL_DRIVER::IsDriveFree(fixed - 'A') ? fixed - 'A' : VIRTUAL_DRIVER::GetFirstFreeDrive();
  const VDISK_MOUNT_OPTIONS options{FALSE, FALSE};
  const int r = m_VirtualDriver.MountVolume(nullptr, TRUE, drive, p.image_path.c_str(), key.c_str(), TRUE, FALSE,
                                            options, VOLUME_RESERVED_AREA, FALSE);
  choosing.unlock();
  secure_wipe(const_cast<char*>(key.data()), key.size());
  BOOL ok = FALSE;
  if (r > 0) {
    const char letter = static_cast<char>('A' + drive);
    SetVolumeLabelOf(letter, boxName.c_str());
    Native_Notify_Disk_Mounted(letter, 1);
    if (fixedLetter) *fixedLetter = letter;
    ok = TRUE;
  }
  LoadDiskInfo(identity.c_str());
  GetVolomeState();
  return ok;
}

BOOL DISK_SERVICE::DeleteDisk(int32_t index) {
  const std::string identity = LoggedOnIdentity();
  if (identity.empty()) return FALSE;
  DISK_ENTRY* locked = LockEntry(index);
  if (!locked) return FALSE;
  const DISK_ENTRY entry = *locked;
  // A box that may not be deleted stays open.
  if (!CanDeleteBoxFiles(entry, identity.c_str())) {
    DebugTrace("DeleteDisk: %s refused (%d).\n", entry.szImagePath, (int)GetLastError());
    UnlockDiskList();
    return FALSE;
  }
  // The driver knows whether the box is open; the registry's flag may be stale.
  int drive = -1;
  if (m_VirtualDriver.IsMountedVolumeByPath(entry.szImagePath, &drive) &&
      !UnmountDrive(static_cast<char>('A' + drive))) {
    UnlockDiskList();
    return FALSE;
  }
  const BOOL deleted = DeleteBoxFiles(entry, identity.c_str());
  if (!deleted) DebugTrace("DeleteDisk: %s not deleted (%d).\n", entry.szImagePath, (int)GetLastError());
  // Gone from the list before anyone can read it again: a client that sees
  // the image gone never gets a list still holding it, whose positions it
  // would then send (the list is read again from the storage folders below).
  if (const int at = deleted ? m_DiskList.FindByImagePath(entry.szImagePath) : -1; at >= 0)
    m_DiskList.Remove(static_cast<size_t>(at));
  UnlockDiskList();
  LoadDiskInfo(identity.c_str());
  GetVolomeState();
  return deleted;
}

BOOL DISK_SERVICE::SetVDiskVolumeLabel(int32_t index, const char* label) {
  const std::string identity = LoggedOnIdentity();
  if (identity.empty() || !IsValidBoxName(label)) return FALSE;
  DISK_ENTRY* e = LockEntry(index);
  if (!e) return FALSE;
  // The name changes once the list file holds it: a list that cannot be
  // read or saved leaves box, list and volume as they were.
  char name[sizeof e->szName];
  CopyField(name, sizeof name, label);
  DISK_LIST list;
  LoadDiskListFile(list, e->nStorageDrive, e->szFolder, identity.c_str());
  // A list without the box's record (gone, or not found) holds no new name.
  BOOL saved = FALSE;
  if (DISK_LIST::Record* r = list.ReadFailed() ? nullptr : RecordOf(list, *e)) {
    r->name = name;
    std::memset(r->bytes.name, 0, sizeof r->bytes.name);
    std::memcpy(r->bytes.name, name, std::min(std::strlen(name), sizeof r->bytes.name));
    r->bytes.terminator = 0;
    saved = list.Save();
  }
  if (saved) {
    CopyField(e->szName, sizeof e->szName, name);
    int drive = -1;
    if (m_VirtualDriver.IsMountedVolumeByPath(e->szImagePath, &drive) && drive >= 0)
      SetVolumeLabelOf(static_cast<char>('A' + drive), e->szName);
  }
  UnlockDiskList();
  return saved;
}

BOOL DISK_SERVICE::SetVDiskMountDrive(int32_t index, char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  const std::string identity = LoggedOnIdentity();
  if (identity.empty()) return FALSE;
  DISK_ENTRY* e = LockEntry(index);
  if (!e) return FALSE;
  const bool valid = IsLetter(letter);
  if (!valid) letter = 0;
  // As a rename: the letter changes once the list file holds it, and a list
  // that cannot be read or saved leaves box and list as they were.
  DISK_LIST list;
  LoadDiskListFile(list, e->nStorageDrive, e->szFolder, identity.c_str());
  DISK_LIST::Record* r = list.ReadFailed() ? nullptr : RecordOf(list, *e);
  if (r) r->bytes.fixedLetter = static_cast<uint32_t>(static_cast<int32_t>(letter));
  if (!r || !list.Save()) {
    UnlockDiskList();
    return FALSE;
  }
  e->nFixedDrive = letter;
  uint8_t remounted = 0;
  int drive = -1;
  const bool mounted = m_VirtualDriver.IsMountedVolumeByPath(e->szImagePath, &drive) && drive >= 0;
  const char old = mounted ? static_cast<char>('A' + drive) : e->nDrive;
  if (valid && letter != old && mounted && UnmountDrive(old)) {
    e->bMounted = 0;
    uint32_t mask = 0;
    const char now = MountDisk(*e, &mask, 0, TRUE, nullptr);
    // The box may land elsewhere when the new letter is taken.
    e->nDrive = now ? now : letter;
    e->bMounted = now ? 1 : 0;
    remounted = 1;
  }
  const char current = e->nDrive;
  const bool nowMounted = e->bMounted && remounted;
  UnlockDiskList();
  // Only a box that was mounted again is announced.
  if (nowMounted) Native_Notify_Disk_Mounted(current, remounted);
  return TRUE;
}

// --- Drives reported by clients ---------------------------------------------------------

void DISK_SERVICE::NativeDriveMounted(uint32_t mask, BOOL added) {
  const std::string identity = LoggedOnIdentity();
  if (identity.empty()) return;
  const DWORD boxDrives = m_VirtualDriver.IsOpen() ? m_VirtualDriver.MountedDrives() : 0;
  if (!added) {
    LockDiskList();
    for (size_t i = 0; i < m_DiskList.Count();) {
      const DISK_ENTRY& e = *m_DiskList.At(i);
      const uint32_t bit = e.nStorageDrive < 26 ? 1u << e.nStorageDrive : 0;
      if ((boxDrives & bit) || !(mask & bit)) {
        ++i;
        continue;
      }
      int drive = -1;
      if (m_VirtualDriver.IsMountedVolumeByPath(e.szImagePath, &drive) && drive >= 0)
        UnmountDrive(static_cast<char>('A' + drive));
      m_DiskList.Remove(i);
    }
    UnlockDiskList();
    GetVolomeState();
    return;
  }
  for (uint32_t d = 0; d < 26; ++d) {
    if (!(mask & (1u << d)) || (boxDrives & (1u << d))) continue;
    for (const char* folder : STORAGE_FOLDER_NAMES) {
      DISK_LIST list;
      LoadDiskListFile(list, d, folder, identity.c_str());
      for (size_t i = 0; i < list.GetCount(); ++i) {
        const DISK_ENTRY e = BOX_REGISTRY::EntryOf(*list.GetRecord(i), folder, d, i);
        LockDiskList();
        const BOOL isNew = m_DiskList.AddDiskEntry(e);
        UnlockDiskList();
        if (!isNew) continue;
        uint32_t boxMask = 0, error = 0;
        if (MountDisk(e, &boxMask, 1, TRUE, &error)) continue;
        MOUNT_FAILED_RECORD f{};
        f.result.index = static_cast<uint32_t>(i);
        f.result.fixedDrive = e.nFixedDrive;
        f.result.state = static_cast<uint8_t>(error);
        CopyField(f.result.name, sizeof f.result.name, e.szName);
        CopyField(f.imagePath, sizeof f.imagePath, e.szImagePath);
        Native_Notify_Mount_Failed(f);
      }
    }
  }
  GetVolomeState();
}
