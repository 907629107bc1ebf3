// IRemoteService: one request per operation, its reply copied into the
// caller's buffers, never beyond the sizes the caller gave.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <new>

#include "RemoteServiceStub.h"

namespace {

// Counts the ending NUL: "abc" gives 4 and an empty text 1, so a text request carries at least one
// byte.
uint32_t TextLength(const char* text) { return static_cast<uint32_t>(std::strlen(text)) + 1; }

// Keeps the low 32 bits of the handle, the width of the window field in the records. Only a handle
// that fits in them can come back whole in a posted-message notification.
uint32_t WindowValue(HWND window) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window)); }

// At most `size` - 1 characters into a zero-padded, NUL-ended field.
void CopyName(char* field, size_t size, const char* text) {
  // strncpy writes no NUL when the text fills its count, so the end comes from this clearing. Ten
  // characters into an 8-byte field leave seven and a NUL; a null text leaves the field all zero.
  std::memset(field, 0, size);
  if (text) std::strncpy(field, text, size - 1);
}

}  // namespace

// ---- helpers ----

BOOL CRemoteServiceStub::Request(PENDING_REQUEST& record, const void* payload) {
  // TRUE needs both a completed exchange and STATUS_OK. The two failures look alike to the
  // callers, which read the response only after TRUE.
  return SendRequest(&record, payload) && record.response.status == STATUS_OK;
}

// For operations whose whole answer is the status: a refusal, a "no" and a lost connection are all
// FALSE.
BOOL CRemoteServiceStub::StatusRequest(uint16_t code) {
  PENDING_REQUEST r(TYPE_REQUEST, code, 0);
  return Request(r, nullptr);
}

BOOL CRemoteServiceStub::TextRequest(uint16_t code, const char* text) {
  // A null text is sent as an empty one, a single NUL byte, rather than refused here.
  if (!text) text = "";
  PENDING_REQUEST r(TYPE_REQUEST, code, TextLength(text));
  return Request(r, text);
}

// The payload can point at the parameter because SendRequest returns only after the exchange has
// ended.
BOOL CRemoteServiceStub::ValueRequest(uint16_t code, DWORD value) {
  PENDING_REQUEST r(TYPE_REQUEST, code, sizeof value);
  return Request(r, &value);
}

// A notification gets no response, so TRUE means the bytes were sent, not that the service acted
// on them.
BOOL CRemoteServiceStub::Report(uint16_t code, const void* payload, uint32_t length) {
  PENDING_REQUEST r(TYPE_NOTIFY, code, length);
  return SendReport(&r, payload);
}

// The length reported is the count of reply bytes that fit, NUL included, not the text's length. A
// reply of "bob" with its NUL into 16 bytes gives length 4; into 3 bytes it leaves "bo" with
// length 3. Without a buffer the length stays 0 and the result is still TRUE.
BOOL CRemoteServiceStub::TextReply(uint16_t code, char* buffer, DWORD size, DWORD* length) {
  if (length) *length = 0;
  PENDING_REQUEST r(TYPE_REQUEST, code, 0);
  if (!Request(r, nullptr)) return FALSE;
  if (buffer && size) {
    const DWORD n = std::min<DWORD>(DWORD{r.response.length}, size);
    DWORD i = 0;
    // Stops at the first NUL, so whatever follows it in the reply never reaches the caller.
    for (; i < n && r.responsePayload[i]; ++i) buffer[i] = static_cast<char>(r.responsePayload[i]);
    // Clears the whole rest of the buffer, so no earlier content stays behind a shorter text.
    std::memset(buffer + i, 0, size - i);
    // Needed when the text fills the buffer: the loop then stopped at `size` and the clearing
    // above covered nothing.
    buffer[size - 1] = 0;
    if (length) *length = n;
  }
  return TRUE;
}

// Cuts the reply to `size` without saying so: a 40-byte reply into 32 bytes returns TRUE with
// length 32. Bytes of the buffer past the returned length are left as they were.
BOOL CRemoteServiceStub::BytesReply(uint16_t code, BYTE* buffer, DWORD size, DWORD* length) {
  if (length) *length = 0;
  PENDING_REQUEST r(TYPE_REQUEST, code, 0);
  if (!Request(r, nullptr)) return FALSE;
  const DWORD n = buffer ? std::min<DWORD>(DWORD{r.response.length}, size) : 0;
  if (n) std::memcpy(buffer, r.responsePayload, n);
  if (length) *length = n;
  return TRUE;
}

// Shared by both directions, which differ only in the request code. The block goes out behind its
// 4-byte length, and `out` is written only on success.
BOOL CRemoteServiceStub::DataKey(uint16_t code, const BYTE* in, BYTE* out, DWORD n) {
  // Compared by subtraction, so a huge n cannot wrap the sum below into a small allocation.
  if (!in || !out || n > MAX_PAYLOAD_SIZE - sizeof(DATA_BLOCK_HEADER)) return FALSE;
  const uint32_t length = n + sizeof(DATA_BLOCK_HEADER);
  std::unique_ptr<BYTE[]> payload(new (std::nothrow) BYTE[length]);
  if (!payload) return FALSE;
  std::memcpy(payload.get(), &n, 4);
  std::memcpy(payload.get() + 4, in, n);
  PENDING_REQUEST r(TYPE_REQUEST, code, length);
  // The answer must be exactly as long as the input; any other length counts as failure, so `out`
  // never gets a partial block.
  BOOL ok = Request(r, payload.get()) && r.response.length == n;
  if (ok && n) std::memcpy(out, r.responsePayload, n);
  // The copy holds the caller's data, so it is wiped on success and failure alike before the
  // memory is freed.
  SecureWipe(payload.get(), length);
  return ok;
}

// The answer must hold at least the 4-byte result. On failure *result is 0, so callers have to
// look at the return value to tell that from a reported 0.
BOOL CRemoteServiceStub::KeyDrop(uint16_t code, DWORD* result) {
  if (result) *result = 0;
  PENDING_REQUEST r(TYPE_REQUEST, code, 0);
  if (!Request(r, nullptr) || r.response.length < 4) return FALSE;
  if (result) std::memcpy(result, r.responsePayload, 4);
  return TRUE;
}

BOOL CRemoteServiceStub::Mount(PENDING_REQUEST& record, const void* payload, MOUNT_RESULT* result) {
  if (!Request(record, payload)) return FALSE;
  // A shorter answer still returns TRUE but leaves *result untouched, so a caller that reads it
  // should initialise it first.
  if (result && record.response.length >= sizeof(MOUNT_RESULT))
    std::memcpy(result, record.responsePayload, sizeof(MOUNT_RESULT));
  return TRUE;
}

// ---- operations ----

int CRemoteServiceStub::GetEA() {
  BYTE block[32] = {};
  DWORD length = 0;
  // With fewer than 4 bytes block[3] did not come from the key, so a failed or short query falls
  // back to 4.
  if (!Query_Capability(block, sizeof block, &length) || length < 4) return 4;
  // Byte 3 is the cipher of new boxes: 4 is the 128-bit choice.
  if (block[3] == 4) return 4;
  // 1 to 3 and 5 to 7 give 1; 0 and anything from 8 up give 4.
  return block[3] >= 1 && block[3] <= 7 ? 1 : 4;
}

BOOL CRemoteServiceStub::Decrypt_Data_Key(const BYTE* in, BYTE* out, DWORD n) {
  return DataKey(REQUEST_DECRYPT_DATA, in, out, n);
}

BOOL CRemoteServiceStub::Encrypt_Data_Key(const BYTE* in, BYTE* out, DWORD n) {
  return DataKey(REQUEST_ENCRYPT_DATA, in, out, n);
}

BOOL CRemoteServiceStub::SetVDiskMountDrive(DWORD index, char drive) {
  VDISK_DRIVE_PARAMS p{index, drive};
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_SET_VDISK_DRIVE, sizeof p);
  return Request(r, &p);
}

BOOL CRemoteServiceStub::CreateDisk2(DWORD sizeMiB, char fixedDrive, DWORD reserved1, DWORD reserved2, const char* name,
                                     char hostDrive, HWND progressWindow) {
  // Zeroed first because the record is sent as raw bytes, so no stack content travels in parts
  // left unset.
  CREATE_DISK_2_PARAMS p{};
  p.capacityMiB = sizeMiB;
  CopyName(p.name, sizeof p.name, name);
  p.hostDrive = hostDrive;
  p.fixedDrive = fixedDrive;
  p.unused1 = reserved1;
  p.unused2 = reserved2;
  p.window = WindowValue(progressWindow);
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_CREATE_DISK_2, sizeof p);
  return Request(r, &p);
}

BOOL CRemoteServiceStub::flush_immediate() { return StatusRequest(REQUEST_FLUSH_IMMEDIATE); }

BOOL CRemoteServiceStub::Login(const char* password) {
  if (!TextRequest(REQUEST_LOGON, password)) {
    // A failed attempt also drops the logged-on state of an earlier successful one.
    m_loggedOn = FALSE;
    return FALSE;
  }
  m_loggedOn = TRUE;
  // The result is not checked: a logon stands even when this query fails. The cached length is
  // then 0, and Set_Capability updates nothing in the cache.
  Query_Capability(m_capability, sizeof m_capability, &m_capabilityLength);
  return TRUE;
}

BOOL CRemoteServiceStub::CreateDisk(DWORD sizeMiB, const char* name, char hostDrive, HWND progressWindow) {
  CREATE_DISK_PARAMS p{};
  p.capacityMiB = sizeMiB;
  CopyName(p.name, sizeof p.name, name);
  p.hostDrive = hostDrive;
  p.window = WindowValue(progressWindow);
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_CREATE_DISK, sizeof p);
  return Request(r, &p);
}

// Works like BytesReply, except that the request carries the pass phrase.
BOOL CRemoteServiceStub::Backup(const char* passPhrase, BYTE* buffer, DWORD size, DWORD* length) {
  if (length) *length = 0;
  if (!passPhrase) passPhrase = "";
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_GET_BACKUP_INFO, TextLength(passPhrase));
  if (!Request(r, passPhrase)) return FALSE;
  // Without a buffer nothing is copied and the length is 0, but the request is still made and its
  // status returned.
  const DWORD n = buffer ? std::min<DWORD>(DWORD{r.response.length}, size) : 0;
  if (n) std::memcpy(buffer, r.responsePayload, n);
  if (length) *length = n;
  return TRUE;
}

BOOL CRemoteServiceStub::Query_Identity(char* buffer, DWORD size, DWORD* length) {
  return TextReply(REQUEST_GET_IDENTITY, buffer, size, length);
}

BOOL CRemoteServiceStub::GetVersion(DWORD* major, DWORD* minor) {
  // Both are cleared up front, so every failure path leaves zeros.
  if (major) *major = 0;
  if (minor) *minor = 0;
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_GET_KEY_VERSION, 0);
  // The size must match exactly, since the reply is copied over the whole structure.
  if (!Request(r, nullptr) || r.response.length != sizeof(KEY_VERSION)) return FALSE;
  KEY_VERSION v;
  std::memcpy(&v, r.responsePayload, sizeof v);
  if (major) *major = v.major;
  if (minor) *minor = v.minor;
  return TRUE;
}

BOOL CRemoteServiceStub::HaveActiveKey() { return StatusRequest(REQUEST_HAS_ACTIVE_KEY); }

BOOL CRemoteServiceStub::MountDriversByIdentify() { return StatusRequest(REQUEST_MOUNTED_DISKS); }

BOOL CRemoteServiceStub::GetRealLogicalDrives(BYTE* buffer, DWORD size) {
  // The reply's length is not returned, so clearing first is what makes a short or failed answer
  // read as zeros rather than old bytes.
  if (buffer && size) std::memset(buffer, 0, size);
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_GET_REAL_LOGICAL_DRIVES, 0);
  if (!Request(r, nullptr)) return FALSE;
  const DWORD n = buffer ? std::min<DWORD>(DWORD{r.response.length}, size) : 0;
  if (n) std::memcpy(buffer, r.responsePayload, n);
  return TRUE;
}

BOOL CRemoteServiceStub::DeleteDisk(DWORD index) { return ValueRequest(REQUEST_DELETE_DISK, index); }

BOOL CRemoteServiceStub::Test_Key_Password(const char* password) {
  return TextRequest(REQUEST_TEST_PASSWORD, password);
}

BOOL CRemoteServiceStub::Change_Password(const char* password) {
  return TextRequest(REQUEST_CHANGE_PASSWORD, password);
}

BOOL CRemoteServiceStub::Query_Capability(BYTE* buffer, DWORD size, DWORD* length) {
  return BytesReply(REQUEST_GET_KEY_CAPACITYS, buffer, size, length);
}

BOOL CRemoteServiceStub::IsInitialize() { return StatusRequest(REQUEST_QUERY_IF_INITIALIZE); }

BOOL CRemoteServiceStub::Logout() {
  // Cleared before the request, so this side counts as logged off even when the service cannot be
  // reached. The response to this request also ends the receive thread and with it the connection.
  m_loggedOn = FALSE;
  return StatusRequest(REQUEST_LOGOUT);
}

BOOL CRemoteServiceStub::HasFlashDisk() { return StatusRequest(REQUEST_HAS_FLASH_DISK); }

BOOL CRemoteServiceStub::Set_Capability(const BYTE* block, DWORD length) {
  // SendRequest refuses a length without a payload, so a null block becomes an empty request.
  if (!block) length = 0;
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_SET_KEY_CAPACITYS, length);
  if (!Request(r, block)) return FALSE;
  // Keeps the cached copy in step once the service has accepted the block, but only within the
  // length Login read. With 32 bytes cached, a 40-byte block updates 32 and an 8-byte one just the
  // first 8.
  const DWORD n = std::min<DWORD>(length, m_capabilityLength);
  if (n) std::memcpy(m_capability, block, n);
  return TRUE;
}

BOOL CRemoteServiceStub::SetVDiskVolumeLabel(DWORD index, const char* name) {
  VOLUME_LABEL_PARAMS p{};
  p.index = index;
  CopyName(p.name, sizeof p.name, name);
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_SET_VOLUME_LABEL, sizeof p);
  return Request(r, &p);
}

BOOL CRemoteServiceStub::Restore_Key(const BYTE* keyDataRecord, const char* password) {
  RESTORE_KEY_RECORD p{};
  // A null record is sent as zeros; a given one must have the full size of the field, as no length
  // is passed to check.
  if (keyDataRecord) std::memcpy(p.record, keyDataRecord, sizeof p.record);
  CopyName(p.password, sizeof p.password, password);
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_RESTORE_KEY, sizeof p);
  BOOL ok = Request(r, &p);
  // The record holds the password in the clear, so it is wiped whatever the outcome.
  SecureWipe(&p, sizeof p);
  return ok;
}

BOOL CRemoteServiceStub::Setup_Key(const char* text) { return TextRequest(REQUEST_SETUP_KEY, text); }

BOOL CRemoteServiceStub::Eject_Key(DWORD* result) { return KeyDrop(REQUEST_USB_KEY_EJECT, result); }

BOOL CRemoteServiceStub::RemoveKey(DWORD* result) { return KeyDrop(REQUEST_USB_KEY_REMOVE, result); }

BOOL CRemoteServiceStub::IsLogonKey() { return StatusRequest(REQUEST_IS_LOGONKEY); }

BOOL CRemoteServiceStub::UnMountAll() { return StatusRequest(REQUEST_UNMOUNT_ALLDISK); }

BOOL CRemoteServiceStub::LoadDiskListInfo() { return StatusRequest(REQUEST_LOAD_DISK_LIST_INFO); }

BOOL CRemoteServiceStub::MixRandomBlock(const BYTE* block128) {
  if (!block128) return FALSE;
  // 4 bytes of length followed by the 128-byte block.
  BYTE p[132];
  const uint32_t n = 128;
  std::memcpy(p, &n, 4);
  std::memcpy(p + 4, block128, 128);
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_MIX_RANDOM_BLOCK, sizeof p);
  BOOL ok = Request(r, p);
  SecureWipe(p, sizeof p);
  return ok;
}

// Collects the pages until one comes back short. On a failure in a later page the entries already
// added stay in the list, so the list is valid only when this returns TRUE.
BOOL CRemoteServiceStub::GetDisksList(RecordList<DISK_ENTRY>* list) {
  if (!list) return FALSE;
  list->RemoveAll();
  // One answer holds 28 boxes; a full answer is followed by the next page,
  // asked for by its start index.
  constexpr uint32_t kPage = MAX_PAYLOAD_SIZE / sizeof(DISK_ENTRY);
  // The first entry's image path marks page one, so that a repeat of it can be recognised.
  std::string firstPath;
  // With 30 boxes the first page gives 28 and the second, asked for from 28, gives 2 and ends the
  // loop. With exactly 28, an empty second page ends it.
  for (uint32_t start = 0;; start += kPage) {
    PENDING_REQUEST r(TYPE_REQUEST, REQUEST_QUERY_DISK_LIST, start ? 4 : 0);
    if (!Request(r, start ? &start : nullptr)) return FALSE;  // a list cut short is no list
    uint32_t got = 0;
    // Takes whole entries only; leftover bytes at the end of an answer are ignored.
    for (uint32_t at = 0; at + sizeof(DISK_ENTRY) <= r.response.length; at += sizeof(DISK_ENTRY), ++got) {
      DISK_ENTRY e;
      std::memcpy(&e, r.responsePayload + at, sizeof e);
      // Bounded, because a path that fills its field has no NUL to stop at.
      const std::string path(e.szImagePath, strnlen(e.szImagePath, sizeof e.szImagePath));
      // A service without pages answers the first page again.
      if (start && got == 0 && path == firstPath) return TRUE;
      if (!start && got == 0) firstPath = path;
      list->Add(e);
    }
    if (got < kPage) return TRUE;
  }
}

BOOL CRemoteServiceStub::IsNetPluginInstalled() { return StatusRequest(REQUEST_IS_NETPLUGIN_INSTALLED); }

BOOL CRemoteServiceStub::MountDriveByImagePath(const char* imagePath, MOUNT_RESULT* result) {
  if (!imagePath) imagePath = "";
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_MOUNT_DISK_BY_PATH, TextLength(imagePath));
  return Mount(r, imagePath, result);
}

BOOL CRemoteServiceStub::MountDriveByIndex(DWORD index, DWORD flag, MOUNT_RESULT* result) {
  MOUNT_BY_INDEX_PARAMS p{index, flag};
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_MOUNT_DISK_BY_INDEX, sizeof p);
  return Mount(r, &p, result);
}

// Uses the code of MountDriversByIdentify, but as a notification that waits for no answer.
BOOL CRemoteServiceStub::NotifyMountDisks() { return Report(REQUEST_MOUNTED_DISKS, nullptr, 0); }

BOOL CRemoteServiceStub::NativeDriveMounted(DWORD driveMask) {
  return Report(REQUEST_NATIVE_DRIVE_MOUNTED, &driveMask, sizeof driveMask);
}

BOOL CRemoteServiceStub::NativeDriveDismounted(DWORD driveMask) {
  return Report(REQUEST_NATIVE_DRIVE_DISMOUNTED, &driveMask, sizeof driveMask);
}

// Appends without clearing, unlike GetDisksList. With a null list the request is still made and
// only its status counts.
BOOL CRemoteServiceStub::MountDriversByIdentify2(RecordList<MOUNT_RESULT>* list) {
  PENDING_REQUEST r(TYPE_REQUEST, REQUEST_MOUNTED_DISKS_2, 0);
  if (!Request(r, nullptr)) return FALSE;
  for (uint32_t at = 0; list && at + sizeof(MOUNT_RESULT) <= r.response.length; at += sizeof(MOUNT_RESULT)) {
    MOUNT_RESULT m;
    std::memcpy(&m, r.responsePayload + at, sizeof m);
    list->Add(m);
  }
  return TRUE;
}

BOOL CRemoteServiceStub::SetPreKeyEvent(DWORD value) { return ValueRequest(REQUEST_SET_PRE_KEY_EVENT, value); }

BOOL CRemoteServiceStub::ReportKeyArrived(DWORD value) { return ValueRequest(REQUEST_REPORT_KEY_ARRIVED, value); }

// The caller's buffer then holds the password in plain text, and wiping it is up to the caller.
BOOL CRemoteServiceStub::GetPassword(char* buffer, DWORD size, DWORD* length) {
  return TextReply(REQUEST_GET_PASSWORD, buffer, size, length);
}
