// ManagerItem: one client's send queue and threads, and the dispatcher of its requests.
#include "ManagerItem.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "CCom.h"
#include "DebugTrace.h"
#include "DiskService.h"
#include "KeyRecords.h"
#include <win32/byteorder.h>
#include "crypto/secure.h"

namespace {

// The key record of a RESTORE_KEY_RECORD payload, its two texts ended first.
KEY_DATA_RECORD TakeKeyRecord(uint8_t* p) {
  // The terminators are written into the payload itself, so callers can read the texts straight
  // from p afterwards. They must check first that p holds a whole RESTORE_KEY_RECORD.
  p[offsetof(RESTORE_KEY_RECORD, description) + sizeof(RESTORE_KEY_RECORD::description) - 1] = 0;
  p[sizeof(RESTORE_KEY_RECORD) - 1] = 0;
  KEY_DATA_RECORD record;
  static_assert(sizeof record == sizeof(RESTORE_KEY_RECORD::record));
  std::memcpy(&record, p, sizeof record);
  return record;
}

// The pass phrase of the backup records of keys older than version 2: a
// setting of the service (at most 63 characters), "silver_thornes" by default.
void BackupPassPhrase(char out[64]) {
  std::memset(out, 0, 64);
  // This default stands when the registry key cannot be opened, or when the value is missing, not
  // a REG_SZ, empty or too long.
  std::strcpy(out, "silver_thornes");
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvane\\Vandu", 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  char value[64] = {};
  // One byte less than the buffer is offered, so value[63] stays 0 even if the stored string lacks
  // its terminator. A longer setting makes the query fail and is ignored as a whole, not cut.
  DWORD type = 0, size = sizeof value - 1;
  if (RegQueryValueExA(key, "BackupPassPhrase", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ && value[0])
    std::memcpy(out, value, 63);
  RegCloseKey(key);
  secure_wipe(value, sizeof value);
}

}  // namespace

// The three quit events are manual-reset: once set they stay set for every wait that names them.
// m_send_event is auto-reset, so a wait in SendProc consumes its signal.
ManagerItem::ManagerItem()
    : m_receive_thread_quited(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_send_thread_quited(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_manager_thread_quited(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_send_event(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

// For a started item this runs at the end of ManagerProc, after both worker threads have been
// waited for, so neither still uses these handles.
ManagerItem::~ManagerItem() {
  for (HANDLE h : {m_receive_thread_quited, m_send_thread_quited, m_manager_thread_quited, m_send_event})
    if (h) CloseHandle(h);
  m_send_lock.Lock();
  m_send_queue.clear();
  m_send_lock.Unlock();
}

// Queues a message for SendProc and returns without waiting for the client. TRUE means queued, not
// sent. The payload may be a local of the caller, since the queue keeps its own bytes.
BOOL ManagerItem::AddSendItem(const MESSAGE_HEADER& header, const void* payload) {
  if (m_is_exitting) return FALSE;
  const int32_t length = static_cast<int32_t>(header.length);
  // A message of the service never exceeds one send buffer.
  if (length > static_cast<int32_t>(MAX_PAYLOAD_SIZE)) {
    DebugTrace("ManagerItem::AddSendItem: message of %d bytes refused.\n", length);
    return FALSE;
  }
  SEND_ITEM item{header, {}};
  if (length > 0 && payload) {
    const auto* p = static_cast<const uint8_t*>(payload);
    item.payload.Assign(p, static_cast<size_t>(length));
  } else {
    // A zero or negative length, or a null payload, goes out as a bare header. Its length must
    // then say 0, or the receiver would wait for bytes that never follow.
    item.header.length = 0;
  }
  BOOL overflow = FALSE;
  m_send_lock.Lock();
  // Both limits are tested under the lock that also guards the counter. m_queued_bytes counts
  // payloads without headers, and a message that fills the byte limit exactly is still accepted.
  if (m_send_queue.size() >= kMaxQueuedMessages || m_queued_bytes + item.payload.size() > kMaxQueuedBytes) {
    overflow = TRUE;
  } else {
    m_queued_bytes += item.payload.size();
    m_send_queue.push_back(std::move(item));
  }
  m_send_lock.Unlock();
  if (overflow) {
    DebugTrace("ManagerItem: the client does not read; its connection ends.\n");
    // QuitTransaction only sets a flag and events, so it can be called from whichever thread
    // queued the message; the teardown itself happens in ManagerProc.
    QuitTransaction();
    return FALSE;
  }
  SetEvent(m_send_event);
  return TRUE;
}

// Takes the oldest message, or answers FALSE and leaves *out alone when the queue is empty.
BOOL ManagerItem::GetMessageItem(SEND_ITEM* out) {
  m_send_lock.Lock();
  BOOL got = FALSE;
  if (!m_send_queue.empty()) {
    *out = std::move(m_send_queue.front());
    m_send_queue.pop_front();
    // The payload has moved into *out, so its size is read from there. The subtraction mirrors the
    // addition in AddSendItem and keeps the byte limit accurate.
    m_queued_bytes -= out->payload.size();
    // The event holds one signal however many messages were added, so it is set again while any
    // remain.
    if (!m_send_queue.empty()) SetEvent(m_send_event);
    got = TRUE;
  }
  m_send_lock.Unlock();
  return got;
}

void ManagerItem::PostMessage(uint32_t window, uint32_t message, uint32_t wParam, uint32_t lParam) {
  const POST_MESSAGE_RECORD r{window, message, wParam, lParam};
  AddSendItem(MakeMessageHeader(TYPE_NOTIFY, 0, NOTIFY_POST_MESSAGE, 0, sizeof r), &r);
}

void ManagerItem::QuitTransaction() {
  // The flag is set before the events: a thread woken by them tests m_is_exitting and must find it
  // already raised.
  m_is_exitting = 1;
  SetEvent(m_send_event);
  SetEvent(m_manager_thread_quited);
}

// Records who the peer is, then hands the item and com to ManagerProc, which deletes both. After
// TRUE the caller must not rely on either still existing; after FALSE neither has been deleted
// here. If the peer query fails, m_peer is not filled in, and PeerMay admits a peer not marked
// known to open requests alone.
BOOL ManagerItem::Start(CCom* com) {
  CHANNEL_PEER_RECORD peer;
  if (ComQueryPeer(com, &peer)) {
    m_peer.known = TRUE;
    m_peer.pid = peer.pid;
    m_peer.admin = (peer.flags & CHANNEL_PEER_ADMIN) != 0;
    m_peer.system = (peer.flags & CHANNEL_PEER_SYSTEM) != 0;
    m_peer.user = peer.user;
    m_peer.session = peer.session;
  }
  // The block carries two pointers through the single thread parameter. The new thread deletes it,
  // so Start does so only when no thread was created.
  auto* block = new StartBlock{this, com};
  HANDLE t = CreateThread(nullptr, 0, ManagerProc, block, 0, nullptr);
  if (!t) {
    delete block;
    return FALSE;
  }
  CloseHandle(t);
  return TRUE;
}

// Supervises one connection: starts the sender and receiver, waits until either ends or
// QuitTransaction is called, then takes everything down.
DWORD WINAPI ManagerItem::ManagerProc(LPVOID param) {
  auto* block = static_cast<StartBlock*>(param);
  ManagerItem* self = block->item;
  CCom* com = block->com;
  delete block;

  HANDLE send = CreateThread(nullptr, 0, SendProc, new StartBlock{self, com}, 0, nullptr);
  // The event is set on behalf of a thread that never ran, so the wait below returns at once and
  // the connection is not left working in one direction.
  if (!send) SetEvent(self->m_send_thread_quited);
  HANDLE receive = CreateThread(nullptr, 0, ReceiveProc, new StartBlock{self, com}, 0, nullptr);
  if (!receive) SetEvent(self->m_receive_thread_quited);

  HANDLE any[3] = {self->m_receive_thread_quited, self->m_send_thread_quited, self->m_manager_thread_quited};
  WaitForMultipleObjects(3, any, FALSE, INFINITE);
  // Whichever event ended the wait, both workers must now stop. The flag ends their loops, the
  // quit event is the one they pass to Send and Receive, and the send event wakes an idle sender.
  self->m_is_exitting = 1;
  SetEvent(self->m_manager_thread_quited);
  SetEvent(self->m_send_event);
  com->Close();
  // Both threads have ended before the transport and the item go.
  for (HANDLE t : {send, receive}) {
    if (!t) continue;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  // The order matters: the workers used com until they ended, and the service's list must let go
  // of the item before its memory does.
  delete com;
  DISK_SERVICE* owner = self->m_owner;
  if (owner) owner->RemoveManagerItem(self);
  delete self;
  return 0;
}

// Sends queued messages in order until the connection quits or a send fails. It alone takes from
// the queue, so messages never interleave on the transport.
DWORD WINAPI ManagerItem::SendProc(LPVOID param) {
  auto* block = static_cast<StartBlock*>(param);
  ManagerItem* self = block->item;
  CCom* com = block->com;
  delete block;
  vandu::Secret sendBuffer(MAX_MESSAGE_SIZE);
  uint8_t* buffer = sendBuffer.data();
  {
    HANDLE waits[2] = {self->m_manager_thread_quited, self->m_send_event};
    while (!self->m_is_exitting) {
      // When both events are set, the wait reports the lower index, so quitting wins over pending
      // messages and whatever is still queued is not sent.
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1 || self->m_is_exitting) break;
      SEND_ITEM item;
      BOOL failed = FALSE;
      // One wake-up drains the queue. If three messages arrive before this thread runs, they may
      // leave a single signal, and this loop still sends all three.
      while (!self->m_is_exitting && self->GetMessageItem(&item)) {
        // Header and payload are joined so that one Send carries the whole message. AddSendItem
        // has already refused payloads above MAX_PAYLOAD_SIZE.
        std::memcpy(buffer, &item.header, sizeof(MESSAGE_HEADER));
        if (!item.payload.empty())
          std::memcpy(buffer + sizeof(MESSAGE_HEADER), item.payload.data(), item.payload.size());
        const DWORD total = static_cast<DWORD>(sizeof(MESSAGE_HEADER) + item.payload.size());
        // Answers carry keys and passwords: no copy outlives its send.
        if (!item.payload.empty()) secure_wipe(item.payload.data(), item.payload.size());
        const BOOL sent = com->Send(buffer, total, self->m_manager_thread_quited);
        secure_wipe(buffer, total);
        if (!sent) {
          failed = TRUE;
          break;
        }
      }
      if (failed) break;
    }
  }
  // Setting this event wakes ManagerProc, so a failed send ends the receiver and the connection
  // too.
  SetEvent(self->m_send_thread_quited);
  return 0;
}

// Reads a header, then its payload, and handles the message on this same thread. The next request
// is therefore read only after the current handler has returned, and a slow one holds up its own
// client.
DWORD WINAPI ManagerItem::ReceiveProc(LPVOID param) {
  auto* block = static_cast<StartBlock*>(param);
  ManagerItem* self = block->item;
  CCom* com = block->com;
  delete block;
  // Room for the largest payload a client may send, plus a spare NUL. Requests
  // carry passwords: each is wiped once handled.
  vandu::Secret payload(MAX_PAYLOAD_SIZE + 16);
  while (!self->m_is_exitting) {
    MESSAGE_HEADER h;
    if (!com->Receive(&h, sizeof h, self->m_manager_thread_quited)) break;
    // A stream that does not start with the magic has lost its framing, and
    // a payload beyond the largest message is no message of this protocol.
    if (std::memcmp(h.magic, MESSAGE_MAGIC, 4) != 0) {
      DebugTrace("ManagerItem: wrong magic; the connection ends.\n");
      break;
    }
    // The length is read as signed: 0xFFFFFFFF becomes -1, passes the upper limit and is then
    // treated as an empty payload, with h.length set to 0 for the handlers.
    const int32_t length = static_cast<int32_t>(h.length);
    if (length > static_cast<int32_t>(MAX_PAYLOAD_SIZE)) {
      DebugTrace("ManagerItem: payload of %d bytes refused; the connection ends.\n", length);
      break;
    }
    if (length > 0 && !com->Receive(payload.data(), static_cast<DWORD>(length), self->m_manager_thread_quited)) break;
    if (length <= 0) h.length = 0;
    // The 16 bytes after the payload are cleared because the buffer is reused. An empty payload
    // thus reads as an empty text, and even the largest one leaves room for this.
    std::memset(payload.data() + h.length, 0, 16);
    if (h.type == TYPE_REQUEST) {
      self->DispatchRequest(h, payload.data());
    } else if (h.type == TYPE_NOTIFY) {
      self->OnClientReport(h, payload.data());
    } else if (h.type == TYPE_RESPONSE) {
      // A response coming from the client ends the connection, while a message of any other
      // unknown type is wiped and skipped.
      break;
    }
    secure_wipe(payload.data(), h.length);
  }
  SetEvent(self->m_receive_thread_quited);
  return 0;
}

// --- Requests ------------------------------------------------------------------------

void ManagerItem::ReplyText(const MESSAGE_HEADER& request, BOOL ok, char* buffer, size_t size) {
  // The forced NUL bounds the strlen below. The terminator is sent as well: "ABC" goes out as 4
  // bytes.
  buffer[size - 1] = 0;
  ReplyIf(request, ok, buffer, static_cast<uint32_t>(std::strlen(buffer) + 1));
}

// Keeps data out of a failed answer, so callers can pass a buffer that the failed call may have
// left unfilled.
void ManagerItem::ReplyIf(const MESSAGE_HEADER& request, BOOL ok, const void* data, uint32_t length) {
  if (ok)
    Reply(request, TRUE, data, length);
  else
    Reply(request, FALSE);
}

// Every answer echoes the request's cookie and code, by which the client can match it to its
// question.
void ManagerItem::Reply(const MESSAGE_HEADER& request, BOOL ok, const void* data, uint32_t length) {
  if (!data) length = 0;
  AddSendItem(MakeMessageHeader(TYPE_RESPONSE, request.cookie, request.code, ok ? STATUS_OK : STATUS_FAILED, length),
              data);
}

void ManagerItem::OnClientReport(const MESSAGE_HEADER& header, const uint8_t* payload) {
  // A report has no answer, so one too short for its drive mask is dropped silently. In the mask
  // bit 0 is A, so 0x10 reports E.
  if (header.length < 4) return;
  if (header.code == REQUEST_NATIVE_DRIVE_DISMOUNTED)
    m_owner->NativeDriveMounted(le::Get32(payload), FALSE);
  else if (header.code == REQUEST_NATIVE_DRIVE_MOUNTED)
    m_owner->NativeDriveMounted(le::Get32(payload), TRUE);
}

// Decides whether this peer may make the request. On refusal it has already sent the failed
// answer, so the caller must just return, or the client would get two.
BOOL ManagerItem::PeerMay(const MESSAGE_HEADER& h) {
  if (IsOpenRequest(h.code)) return TRUE;
  USB_KEY_MANAGER& km = m_owner->m_key_manager;
  const BOOL active = km.IsLogonKey();
  LOGON_GUARD& guard = m_owner->m_logon_guard;
  // A logon request is judged by the looser rule, since before a logon there is no owner to
  // compare the peer with.
  const BOOL ok = IsLogonRequest(h.code) ? guard.MayLogon(m_peer, active) : guard.MayUse(m_peer, active);
  if (!ok) {
    DebugTrace("ManagerItem: request %u refused to process %u (%s).\n", h.code, m_peer.pid,
               m_peer.known ? m_peer.user.c_str() : "unknown");
    Reply(h, FALSE);
  }
  return ok;
}

// Runs a logon or a password test through the guard, which keeps its failure counts per key
// identity.
BOOL ManagerItem::Logon(const MESSAGE_HEADER& h, const char* password) {
  USB_KEY_MANAGER& km = m_owner->m_key_manager;
  char id[100] = {};
  if (!km.Query_Identity(id, sizeof id)) id[0] = 0;
  id[sizeof id - 1] = 0;
  const BOOL test = h.code == REQUEST_TEST_PASSWORD;
  const BOOL ok =
      m_owner->m_logon_guard.Attempt(id, [&] { return test ? km.Test_Key_Password(password) : km.Login(password); });
  // A successful logon makes this peer the owner that MayUse compares others with; a successful
  // password test changes no ownership.
  if (ok && !test) m_owner->m_logon_guard.SetOwner(m_peer);
  return ok;
}

// Answers one request. p is the receive buffer and is written to in places, and n is its length.
// Each case tests n before reading p, relying on && to skip the call when the payload is too
// short.
void ManagerItem::DispatchRequest(const MESSAGE_HEADER& h, uint8_t* p) {
  DISK_SERVICE* svc = m_owner;
  USB_KEY_MANAGER& km = svc->m_key_manager;
  const uint32_t n = h.length;
  if (!PeerMay(h)) return;
  // Texts: the last payload byte is forced to NUL.
  auto text = [&]() -> const char* {
    // A text sent without its NUL loses its last character: the 3 bytes "abc" are read as "ab".
    if (n > 0) p[n - 1] = 0;
    return reinterpret_cast<const char*>(p);
  };
  switch (h.code) {
    case REQUEST_LOGON: Reply(h, n >= 1 && Logon(h, text())); break;
    case REQUEST_LOGOUT: {
      const BOOL ok = km.Logout();
      // The owner is forgotten only once the key has really logged out; after a failed logout the
      // same peer stays in charge.
      if (ok) svc->m_logon_guard.ClearOwner();
      Reply(h, ok);
      break;
    }
    case REQUEST_GET_IDENTITY: {
      char id[64] = {};
      ReplyText(h, km.Query_Identity(id, sizeof id), id, sizeof id);
      break;
    }
    case REQUEST_GET_BACKUP_INFO: OnGetBackupInfo(h, p); break;
    case REQUEST_GET_KEY_VERSION: {
      int major = 0, minor = 0;
      const BOOL ok = km.GetVersion(&major, &minor);
      const KEY_VERSION v{static_cast<uint32_t>(major), static_cast<uint32_t>(minor)};
      ReplyIf(h, ok, &v, sizeof v);
      break;
    }
    case REQUEST_HAS_ACTIVE_KEY: Reply(h, km.HaveActiveKey()); break;
    case REQUEST_MOUNTED_DISKS: OnMountDisks(h, FALSE); break;
    case REQUEST_MOUNTED_DISKS_2: OnMountDisks(h, TRUE); break;
    case REQUEST_QUERY_DISK_LIST: OnQueryDiskList(h, p); break;
    case REQUEST_CREATE_DISK: OnCreateDisk(h, p, FALSE); break;
    case REQUEST_CREATE_DISK_2: OnCreateDisk(h, p, TRUE); break;
    case REQUEST_DELETE_DISK: OnDeleteDisk(h, p); break;
    case REQUEST_SET_VOLUME_LABEL: {
      if (n < sizeof(VOLUME_LABEL_PARAMS)) {
        Reply(h, FALSE);
        break;
      }
      // The label fills bytes 4 to 27, so this leaves at most 23 characters and a terminator.
      p[27] = 0;
      Reply(h, km.HaveActiveKey() &&
                   svc->SetVDiskVolumeLabel(static_cast<int32_t>(le::Get32(p)), reinterpret_cast<const char*>(p + 4)));
      break;
    }
    case REQUEST_SET_VDISK_DRIVE:
      Reply(h, n >= sizeof(VDISK_DRIVE_PARAMS) && km.HaveActiveKey() &&
                   svc->SetVDiskMountDrive(static_cast<int32_t>(le::Get32(p)), static_cast<char>(p[4])));
      break;
    case REQUEST_UNMOUNT_ALLDISK:
      svc->UnMountAll();
      Reply(h, TRUE);
      break;
    case REQUEST_LOAD_DISK_LIST_INFO: {
      const BOOL key = km.HaveActiveKey();
      if (key) svc->LoadDiskListInfo();
      // The status tells whether a key is active, not whether the list was loaded.
      Reply(h, key);
      break;
    }
    case REQUEST_MOUNT_DISK_BY_INDEX: OnMountOne(h, p, FALSE); break;
    case REQUEST_MOUNT_DISK_BY_PATH: OnMountOne(h, p, TRUE); break;
    case REQUEST_TEST_PASSWORD: Reply(h, n >= 1 && Logon(h, text())); break;
    case REQUEST_CHANGE_PASSWORD: Reply(h, n >= 1 && km.Change_Password(text())); break;
    case REQUEST_GET_REAL_LOGICAL_DRIVES: {
      uint8_t table[26] = {};
      svc->GetRealLogicalDrives(table);
      Reply(h, TRUE, table, sizeof table);
      break;
    }
    case REQUEST_GET_KEY_CAPACITYS: {
      uint8_t block[32] = {};
      const BOOL ok = km.Query_Capability(block, sizeof block);
      ReplyIf(h, ok, block, sizeof block);
      break;
    }
    case REQUEST_SET_KEY_CAPACITYS: Reply(h, n >= 1 && km.Set_Capability(p, static_cast<int>(n))); break;
    case REQUEST_QUERY_IF_INITIALIZE: Reply(h, km.IsInitialize()); break;
    case REQUEST_HAS_FLASH_DISK: Reply(h, km.HasFlashDisk()); break;
    case REQUEST_SETUP_KEY: Reply(h, n >= 4 && km.Setup_Key(text())); break;
    case REQUEST_RESTORE_KEY: {
      if (n < sizeof(RESTORE_KEY_RECORD)) {
        Reply(h, FALSE);
        break;
      }
      // This must come before Restore_Key, because it ends the text at p + 228 that is passed
      // there.
      KEY_DATA_RECORD record = TakeKeyRecord(p);
      BOOL ok = km.Restore_Key(&record, reinterpret_cast<const char*>(p + 228));
      secure_wipe(&record, sizeof record);
      Reply(h, ok);
      break;
    }
    case REQUEST_MIX_RANDOM_BLOCK: Reply(h, n >= 132 && svc->MixRandomBlock(p + 4, le::Get32(p))); break;
    case REQUEST_IS_LOGONKEY: Reply(h, km.IsLogonKey()); break;
    case REQUEST_GET_PASSWORD: {
      char text64[64] = {};
      ReplyText(h, km.GetPassword(text64, sizeof text64), text64, sizeof text64);
      // This clears the local copy; the queued one is wiped by SendProc as it is sent.
      secure_wipe(text64, sizeof text64);
      break;
    }
    case REQUEST_USB_KEY_EJECT: {
      const uint32_t zero = 0;
      // The answer is queued before the ejection begins, so its status and zero say nothing about
      // how the ejection went.
      Reply(h, TRUE, &zero, sizeof zero);
      uint32_t out = 0;
      svc->Eject_Key(&out);
      break;
    }
    case REQUEST_USB_KEY_REMOVE: {
      uint32_t out = 0;
      const BOOL ok = svc->RemoveUsbKey(&out);
      ReplyIf(h, ok, &out, sizeof out);
      break;
    }
    case REQUEST_FLUSH_IMMEDIATE: Reply(h, km.flush_immediate()); break;
    case REQUEST_IS_NETPLUGIN_INSTALLED: Reply(h, km.IsNetPluginInstalled()); break;
    case REQUEST_ENCRYPT_DATA: OnCryptData(h, p, TRUE); break;
    case REQUEST_DECRYPT_DATA: OnCryptData(h, p, FALSE); break;
    case REQUEST_SET_PRE_KEY_EVENT:
      if (n >= 4) m_pre_key_event = le::Get32(p);
      Reply(h, n >= 4);
      break;
    case REQUEST_REPORT_KEY_ARRIVED: {
      // A report counts only after REQUEST_SET_PRE_KEY_EVENT has stored a nonzero value on this
      // connection. ok also covers the length, so the payload below is read only when 4 bytes are
      // there.
      const BOOL ok = n >= 4 && m_pre_key_event;
      if (ok && le::Get32(p) && km.HaveActiveKey()) svc->Native_Notify_Key_Arrived();
      Reply(h, ok);
      break;
    }
    default: DispatchSubkeyRequest(h, p); break;
  }
}

// Handles the codes that DispatchRequest does not know. PeerMay has already passed there and is
// not asked again, so this must not be called from anywhere that skips it.
void ManagerItem::DispatchSubkeyRequest(const MESSAGE_HEADER& h, uint8_t* p) {
  USB_KEY_MANAGER& km = m_owner->m_key_manager;
  const uint32_t n = h.length;
  auto replyU32 = [&](BOOL ok, uint32_t v) { ReplyIf(h, ok, &v, sizeof v); };
  // The 64 is fixed here, so each buffer handed to this lambda must be exactly that large.
  auto replyText = [&](BOOL ok, char* t) { ReplyText(h, ok, t, 64); };
  switch (h.code) {
    case REQUEST_QUERY_DOMAIN_KEY_INDEX: {
      unsigned v = 0;
      // The call stands on its own line because replyU32 takes v by value. Written as one of its
      // arguments, it might run after v was copied, and the answer would carry the initial 0.
      BOOL ok = km.Query_Domain_Key_Index(&v);
      replyU32(ok, v);
      break;
    }
    case REQUEST_SET_DOMAIN_KEY_INDEX: Reply(h, n >= 4 && km.Set_Domain_Key_Index(le::Get32(p))); break;
    case REQUEST_SUBKEY_MOVE_FIRST: {
      unsigned v = 0;
      BOOL ok = km.Subkey_Move_First(&v);
      replyU32(ok, v);
      break;
    }
    case REQUEST_SUBKEY_MOVE_NEXT: {
      unsigned v = 0;
      BOOL ok = km.Subkey_Move_Next(&v);
      replyU32(ok, v);
      break;
    }
    case REQUEST_SUBKEY_QUERY_KEY_IDENTITY: {
      char t[64] = {};
      BOOL ok = km.Subkey_Query_Key_Identity(t, nullptr);
      replyText(ok, t);
      break;
    }
    case REQUEST_SUBKEY_QUERY_KEY_DESC: {
      char t[64] = {};
      BOOL ok = km.Subkey_Query_Key_Desc(t, nullptr);
      replyText(ok, t);
      break;
    }
    case REQUEST_SUBKEY_QUERY_TOTAL_SPACE: {
      unsigned v = 0;
      BOOL ok = km.Subkey_Query_Total_Subkey_Space(&v);
      replyU32(ok, v);
      break;
    }
    case REQUEST_SUBKEY_SET_TOTAL_SPACE: Reply(h, n >= 4 && km.Subkey_Set_Total_Subkey_Space(le::Get32(p))); break;
    case REQUEST_ADD_SUB_KEY: {
      if (n < sizeof(RESTORE_KEY_RECORD)) {
        Reply(h, FALSE);
        break;
      }
      KEY_DATA_RECORD record = TakeKeyRecord(p);
      unsigned index = 0;
      BOOL ok = km.Add_Sub_Key(&record, p + 180, reinterpret_cast<const char*>(p + 228), &index);
      secure_wipe(&record, sizeof record);
      replyU32(ok, index);
      break;
    }
    case REQUEST_SUBKEY_DELETE_KEY: Reply(h, n >= 4 && km.Subkey_Delete_Key(le::Get32(p))); break;
    case REQUEST_SUBKEY_CHANGE_KEY_DESC:
      Reply(h, n >= sizeof(SUBKEY_DESC_RECORD) && km.Subkey_Change_Key_Desc(le::Get32(p), p + 4, 48));
      break;
    default: ReplyUnknownRequest(h); break;
  }
}

// --- Box requests --------------------------------------------------------------------

void ManagerItem::OnQueryDiskList(const MESSAGE_HEADER& h, const uint8_t* p) {
  // One answer holds 28 boxes; an optional u32 start index pages through more.
  const size_t start = h.length >= 4 ? le::Get32(p) : 0;
  // The client asks for start 0, then 28, then 56. A page without boxes is still a success, sent
  // with no payload.
  const std::vector<uint8_t> page = m_owner->GetDisksPage(start, MAX_PAYLOAD_SIZE / sizeof(DISK_ENTRY));
  Reply(h, TRUE, page.empty() ? nullptr : page.data(), static_cast<uint32_t>(page.size()));
}

void ManagerItem::OnCreateDisk(const MESSAGE_HEADER& h, uint8_t* p, BOOL second) {
  const uint32_t need = second ? sizeof(CREATE_DISK_2_PARAMS) : sizeof(CREATE_DISK_PARAMS);
  const BOOL ok = h.length >= need;
  // The answer only confirms that the parameters are long enough. The outcome of the creation
  // reaches the client later, as the WM_FORMAT_THREAD_END that CreateDisk posts to the window.
  Reply(h, ok);
  if (!ok) return;
  p[27] = 0;
  uint32_t size = 0, window = 0;
  std::memcpy(&size, p, 4);
  std::memcpy(&window, p + (second ? offsetof(CREATE_DISK_2_PARAMS, window) : offsetof(CREATE_DISK_PARAMS, window)), 4);
  char fixed = second ? static_cast<char>(p[offsetof(CREATE_DISK_2_PARAMS, fixedDrive)]) : 0;
  char name[25] = {};
  // Bytes 4 to 27 hold the name, and byte 27 was just set to 0, so at most 23 characters remain.
  std::memcpy(name, p + 4, 24);
  // The pause delays this connection's next request as well, since it runs on the receive thread.
  Sleep(100);
  m_owner->CreateDisk(this, size, name, static_cast<char>(p[28]), window, &fixed);
}

void ManagerItem::OnDeleteDisk(const MESSAGE_HEADER& h, const uint8_t* p) {
  // Refused up front (status 1) without a key, a logged-on identity or a
  // registry position; the deletion itself follows the answer.
  BOOL ok = h.length >= 4 && !m_owner->LoggedOnIdentity().empty();
  const int32_t index = ok ? static_cast<int32_t>(le::Get32(p)) : -1;
  if (ok) {
    // The box count is read under the list lock, which is released before Reply takes the send
    // lock. A position such as 0xFFFFFFFF turns into -1 and is refused.
    m_owner->LockDiskList();
    ok = index >= 0 && static_cast<size_t>(index) < m_owner->m_DiskList.Count();
    m_owner->UnlockDiskList();
  }
  Reply(h, ok);
  if (ok) m_owner->DeleteDisk(index);
}

void ManagerItem::OnMountDisks(const MESSAGE_HEADER& h, BOOL withResults) {
  USB_KEY_MANAGER& km = m_owner->m_key_manager;
  if (!km.HaveActiveKey()) {
    Reply(h, FALSE);
    return;
  }
  char identity[64] = {};
  const std::string text = km.GetIdentityString();
  // At most 63 bytes are copied into the zeroed array, so the identity is always terminated.
  std::memcpy(identity, text.data(), std::min<size_t>(text.size(), 63));
  if (!withResults) {
    m_owner->MountDriversByIdentify(identity);
    Reply(h, TRUE);
    return;
  }
  std::vector<MOUNT_RESULT> results;
  m_owner->MountDriversByIdentify(identity, &results);
  // Only whole records that fit one message are sent; boxes beyond that were still handled, but
  // are not listed in the answer.
  const size_t fit = std::min(results.size(), MAX_PAYLOAD_SIZE / sizeof(MOUNT_RESULT));
  Reply(h, TRUE, fit ? results.data() : nullptr, static_cast<uint32_t>(fit * sizeof(MOUNT_RESULT)));
}

void ManagerItem::OnMountOne(const MESSAGE_HEADER& h, uint8_t* p, BOOL byPath) {
  const uint32_t need = byPath ? 4 : sizeof(MOUNT_BY_INDEX_PARAMS);
  if (!m_owner->m_key_manager.HaveActiveKey() || h.length < need) {
    Reply(h, FALSE);
    return;
  }
  MOUNT_RESULT result{};
  BOOL produced;
  if (byPath) {
    // The length is at least 4 here, so the index cannot wrap below zero.
    p[h.length - 1] = 0;
    produced = m_owner->MountDriveByImagePath(reinterpret_cast<const char*>(p), &result);
  } else {
    produced = m_owner->MountDriveByIndex(le::Get32(p), le::Get32(p + 4) != 0, &result);
  }
  // The status is a success even when the box was not mounted: the client must read the result
  // record, and an empty payload means none was produced.
  Reply(h, TRUE, produced ? &result : nullptr, produced ? sizeof result : 0);
}

void ManagerItem::OnGetBackupInfo(const MESSAGE_HEADER& h, uint8_t* p) {
  USB_KEY_MANAGER& km = m_owner->m_key_manager;
  if (h.length > 0) p[h.length - 1] = 0;
  int major = 0, minor = 0;
  if (!km.GetVersion(&major, &minor)) {
    // A key whose version cannot be read gives a success without data, the same answer as a backup
    // that yields no record.
    Reply(h, TRUE);
    return;
  }
  char phrase[64] = {};
  // From version 2 on the phrase comes from the client, cut to 63 bytes in the zeroed array; older
  // keys use the service's setting and ignore the payload.
  if (major >= 2)
    std::strncpy(phrase, reinterpret_cast<const char*>(p), 63);
  else
    BackupPassPhrase(phrase);
  KEY_DATA_RECORD* record = nullptr;
  unsigned length = 0;
  const BOOL ok = km.Backup(&record, phrase, &length);
  secure_wipe(phrase, sizeof phrase);
  if (!ok) {
    Reply(h, FALSE);
  } else if (!record) {
    Reply(h, TRUE);
  } else {
    Reply(h, TRUE, record, std::min<unsigned>(length, sizeof(KEY_DATA_RECORD)));
  }
  // A record that Backup handed out is freed here whatever the status, as the byte array it is.
  // The answer has been queued by now with its own copy.
  if (record) {
    secure_wipe(record, 190);
    delete[] reinterpret_cast<uint8_t*>(record);
  }
}

void ManagerItem::OnCryptData(const MESSAGE_HEADER& h, const uint8_t* p, BOOL encrypt) {
  USB_KEY_MANAGER& km = m_owner->m_key_manager;
  const uint32_t total = h.length;
  if (total < 4) {
    Reply(h, FALSE);
    return;
  }
  const int32_t n = static_cast<int32_t>(le::Get32(p));
  // The sign is tested before the cast, and total is at least 4, so total - 4 cannot wrap. With 36
  // bytes in all, n may be 0, 16 or 32; 20 is no whole number of blocks and 48 exceeds the
  // payload.
  if (n < 0 || static_cast<uint32_t>(n) > total - 4 || n % 16 != 0) {
    Reply(h, FALSE);
    return;
  }
  std::vector<uint8_t> out(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i += 16) {
    const BOOL ok = encrypt ? km.Encrypt_Data_Key(p + 4 + i, 16, out.data() + i)
                            : km.Decrypt_Data_Key(p + 4 + i, 16, out.data() + i);
    // One failed block fails the whole request: the blocks already done are wiped and no partial
    // result is sent.
    if (!ok) {
      secure_wipe(out.data(), out.size());
      Reply(h, FALSE);
      return;
    }
  }
  Reply(h, TRUE, out.empty() ? nullptr : out.data(), static_cast<uint32_t>(n));
  secure_wipe(out.data(), out.size());
}
