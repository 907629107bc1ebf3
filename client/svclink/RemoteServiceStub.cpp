// The stub's connection: requests matched to responses by cookie, the
// receive thread, notifications turned into posted window messages.
#include "RemoteServiceStub.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Widens with zeros, the counterpart of the cut to 32 bits made when a request names a window.
HWND WindowOf(uint32_t value) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(value)); }

// 32-bit message parameters widened as their types are: WPARAM unsigned,
// LPARAM signed.
WPARAM WParamOf(uint32_t value) { return static_cast<WPARAM>(value); }
// 0xFFFFFFFF becomes -1, where an unsigned widening to 64 bits would give 4294967295.
LPARAM LParamOf(uint32_t value) { return static_cast<LPARAM>(static_cast<int32_t>(value)); }

// A drive letter byte, sign-extended.
WPARAM LetterOf(uint8_t byte) { return static_cast<WPARAM>(static_cast<LONG_PTR>(static_cast<signed char>(byte))); }

// A reference-counted copy of a notification's payload, needed because the receive thread wipes
// and frees its own as soon as the notification is handled. It must live on the heap, since the
// last Release deletes it.
class CNotifyBuffer final : public NotifyBuffer {
 public:
  // Appends 16 zero bytes and counts them in the size: a 4-byte payload gives GetSize 20. If the
  // allocation fails the size stays 0, so GetAt answers 0 for every index, but GetData returns
  // null.
  explicit CNotifyBuffer(const BYTE* payload, uint32_t length) {
    m_data = new (std::nothrow) BYTE[length + 16];
    if (m_data) {
      m_size = length + 16;
      std::memcpy(m_data, payload, length);
      std::memset(m_data + length, 0, 16);
    }
  }
  ~CNotifyBuffer() override { delete[] m_data; }
  LONG AddRef() override { return ++m_refs; }
  // Atomic, as the receive thread and the window's thread may hold the buffer at different times.
  // Only the caller that takes the count to 0 deletes it.
  LONG Release() override {
    LONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  DWORD GetSize() override { return m_size; }
  BYTE GetAt(DWORD index) override { return index < m_size ? m_data[index] : 0; }
  BYTE* GetData() override { return m_data; }

 private:
  // Starts at 0, so the creator must call AddRef before passing the buffer on.
  std::atomic<LONG> m_refs{0};
  BYTE* m_data = nullptr;
  DWORD m_size = 0;
};

// Frees what an undeliverable message carried.
void DropNotifyBuffer(UINT, WPARAM wParam, LPARAM) { reinterpret_cast<NotifyBuffer*>(wParam)->Release(); }
// Matches the plain new in OnNotify; this record has no reference count.
void DropMountFailed(UINT, WPARAM wParam, LPARAM) { delete reinterpret_cast<MOUNT_FAILED_RECORD*>(wParam); }

// Posted through the service to a creating window.
bool IsFormatMessage(uint32_t message) { return message >= WM_FORMAT_TOTAL && message <= WM_FORMAT_THREAD_END; }

}  // namespace

// Takes ownership of the transport, which the destructor deletes. One is created only when none is
// given.
CRemoteServiceStub::CRemoteServiceStub(CCom* transport) : m_transport(transport) {
  // Manual-reset and set from the start, meaning that no reader runs: the first StartNotifications
  // can then start one.
  m_receiveEnded = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  // Manual-reset, so that after Stop it stays set for senders and the reader alike until Connect
  // resets it.
  m_quitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!m_transport) g_ComFactory.CreateCom(&m_transport);
}

CRemoteServiceStub::~CRemoteServiceStub() {
  if (m_transport) {
    // Closing comes first to bring the reader out of its loop. The transport and the events can go
    // only after the join, because the reader uses them to its end.
    CloseTransport();
    JoinReceiveThread();
    delete m_transport;
  }
  if (m_receiveEnded) CloseHandle(m_receiveEnded);
  if (m_quitEvent) CloseHandle(m_quitEvent);
}

LONG CRemoteServiceStub::AddRef() { return ++m_refs; }

LONG CRemoteServiceStub::Release() {
  LONG n = --m_refs;
  if (n == 0) delete this;
  return n;
}

// ---- window registry ----

void CRemoteServiceStub::RegisterWindow(HWND window) {
  std::lock_guard<std::mutex> g(m_registryLock);
  m_windows.push_back(window);
}

void CRemoteServiceStub::UnregisterWindow(HWND window) {
  std::lock_guard<std::mutex> g(m_registryLock);
  // Removes every entry of the window, so one call undoes repeated registrations.
  m_windows.erase(std::remove(m_windows.begin(), m_windows.end(), window), m_windows.end());
}

void CRemoteServiceStub::RegisterWindow(DWORD window) { RegisterWindow(WindowOf(window)); }
void CRemoteServiceStub::UnregisterWindow(DWORD window) { UnregisterWindow(WindowOf(window)); }

void CRemoteServiceStub::PostToAll(UINT message) {
  std::lock_guard<std::mutex> g(m_registryLock);
  // Newest registration first. Posting does not wait for the receivers, so holding the lock here
  // cannot block on a window that registers or unregisters in its handler.
  for (auto it = m_windows.rbegin(); it != m_windows.rend(); ++it) PostMessageA(*it, message, 0, 0);
}

void CRemoteServiceStub::BroadcastKeyLeft() { PostToAll(WM_NOTIFY_KEY_LEFT); }
void CRemoteServiceStub::BroadcastKeyArrived() { PostToAll(WM_NOTIFY_KEY_ARRIVED); }

bool CRemoteServiceStub::IsRegistered(HWND window) {
  // Null never counts as registered, even if it was added to the list.
  if (!window) return false;
  std::lock_guard<std::mutex> g(m_registryLock);
  return std::find(m_windows.begin(), m_windows.end(), window) != m_windows.end();
}

// ---- connection ----

void CRemoteServiceStub::CloseTransport() {
  std::lock_guard<std::mutex> g(m_transportLock);
  if (m_transport) m_transport->Close();
}

void CRemoteServiceStub::JoinReceiveThread() {
  std::lock_guard<std::mutex> g(m_threadLock);
  if (m_receiver.joinable()) {
    // The event is set near the end of ReceiveProc, so the join that follows has little left to
    // wait for. ReceiveProc must not take m_threadLock, which is held here throughout.
    WaitForSingleObject(m_receiveEnded, INFINITE);
    m_receiver.join();
  }
}

BOOL CRemoteServiceStub::Connect(DWORD, WORD port) {
  if (!m_transport) return FALSE;
  // A reader of an earlier connection ends before the new one opens.
  CloseTransport();
  // Done before m_transportLock is taken: the ending reader calls CloseTransport, which needs that
  // lock, and joining it with the lock held would deadlock.
  JoinReceiveThread();
  // Reset only after the join, so an earlier reader cannot miss the stop meant for it.
  m_quit = FALSE;
  ResetEvent(m_quitEvent);
  std::lock_guard<std::mutex> g(m_transportLock);
  if (m_transport->Open(port) && m_transport->Connect()) {
    m_connected = TRUE;
    return TRUE;
  }
  // Calls the transport directly, as CloseTransport would lock the mutex already held here.
  m_transport->Close();
  m_connected = FALSE;
  return FALSE;
}

BOOL CRemoteServiceStub::Disconnect() {
  // Does not wait for the reader; it ends on its own and clears m_connected on the way out.
  CloseTransport();
  return TRUE;
}

BOOL CRemoteServiceStub::Stop(DWORD) {
  // Flag and event are set before the closing, so a reader woken by it already sees the stop. The
  // thread is joined later, by Connect or the destructor.
  m_quit = TRUE;
  SetEvent(m_quitEvent);
  CloseTransport();
  return TRUE;
}

BOOL CRemoteServiceStub::IsConnected() { return m_connected.load(); }

// Starts the receive thread. It alone completes requests, so it must run before the first
// SendRequest, which would otherwise wait without end.
BOOL CRemoteServiceStub::StartNotifications(HWND window) {
  if (!m_connected) return FALSE;
  m_notifyWindow = window;
  std::lock_guard<std::mutex> g(m_threadLock);
  // One reader per connection: a second call only changes the window.
  if (WaitForSingleObject(m_receiveEnded, 0) != WAIT_OBJECT_0) return TRUE;
  // The earlier reader has finished but its thread object is still joinable, and assigning over a
  // joinable std::thread terminates the program.
  if (m_receiver.joinable()) m_receiver.join();
  // Reset before the thread starts, so a second call right after this one already finds a reader
  // running.
  ResetEvent(m_receiveEnded);
  m_receiver = std::thread([this] { ReceiveProc(); });
  return TRUE;
}

uint32_t CRemoteServiceStub::NextCookie() {
  uint32_t c;
  // When the counter wraps, the 0 is skipped and the next cookie is 1.
  do c = ++m_cookie;
  while (c == 0);  // 0 is the cookie of notifications
  return c;
}

bool CRemoteServiceStub::SendMessageBytes(const MESSAGE_HEADER& header, const void* payload) {
  // Header and payload go out under one lock; otherwise two threads could mix their messages and
  // the service would lose the framing.
  if (!m_sendLock.Lock()) return false;
  bool ok = m_connected && m_transport->Send(&header, sizeof header, m_quitEvent) &&
            (header.length == 0 || (m_connected && m_transport->Send(payload, header.length, m_quitEvent)));
  m_sendLock.Unlock();
  Sleep(1);
  return ok;
}

// The record belongs to the caller, usually on its stack, so it must be out of m_pending on every
// return. On TRUE the receive thread has taken it out and filled in the response.
BOOL CRemoteServiceStub::SendRequest(PENDING_REQUEST* record, const void* payload) {
  if (!m_connected || !record || !record->completion) return FALSE;
  // The service ends a connection that sends more than one message holds.
  if (record->request.length > MAX_PAYLOAD_SIZE || (record->request.length && !payload)) return FALSE;
  record->request.cookie = NextCookie();
  if (!m_pendingLock.Lock()) return FALSE;
  // Queued before sending, because the response may arrive before the send returns.
  m_pending.push_back(record);
  m_pendingLock.Unlock();

  bool sent = SendMessageBytes(record->request, payload);
  // Once sent, the record is completed by its response or aborted when the
  // connection ends; a logout's response may end the connection before this
  // thread looks, so the connection state is no guide here.
  if (sent) {
    WaitForSingleObject(record->completion, INFINITE);
    if (!record->aborted) return TRUE;
  }
  // A failed send may have left half a message in the stream, so the connection is given up
  // instead of used again.
  if (!sent) m_connected = FALSE;
  CloseTransport();
  // The receive thread may hold the record only under the pending lock.
  while (!m_pendingLock.Lock()) Sleep(1);
  // Finds nothing if the receive thread has already removed the record, which does no harm.
  m_pending.erase(std::remove(m_pending.begin(), m_pending.end(), record), m_pending.end());
  m_pendingLock.Unlock();
  return FALSE;
}

// The record is never queued, so it needs no completion event and may go as soon as this returns.
BOOL CRemoteServiceStub::SendReport(PENDING_REQUEST* record, const void* payload) {
  if (!m_connected || !record) return FALSE;
  if (record->request.length > MAX_PAYLOAD_SIZE || (record->request.length && !payload)) return FALSE;
  record->request.cookie = NextCookie();
  if (SendMessageBytes(record->request, payload)) return TRUE;
  m_connected = FALSE;
  CloseTransport();
  return FALSE;
}

// ---- the receive thread ----

void CRemoteServiceStub::ReceiveProc() {
  std::unique_ptr<BYTE[]> payload;
  for (;;) {
    MESSAGE_HEADER h;
    bool got = m_transport->Receive(&h, sizeof h, m_quitEvent);
    Sleep(1);
    if (!got || m_quit || std::memcmp(h.magic, MESSAGE_MAGIC, 4) != 0) break;
    // A message is at most MAX_MESSAGE_SIZE long; a longer one has lost its
    // framing and ends the connection like a wrong magic.
    if (h.length > MAX_PAYLOAD_SIZE) break;
    // Noted before the payload is handled: the logout's response is still delivered to its
    // requester, and only then does the loop end.
    const bool last = h.type == TYPE_RESPONSE && h.code == REQUEST_LOGOUT;
    payload.reset();
    if (h.length > 0) {
      payload.reset(new (std::nothrow) BYTE[h.length]);
      if (!payload) break;
      got = m_transport->Receive(payload.get(), h.length, m_quitEvent);
      Sleep(1);
      if (!got || m_quit) break;
    }
    if (h.type == TYPE_REQUEST) break;
    if (h.type == TYPE_RESPONSE) {
      if (m_pendingLock.Lock()) {
        auto it = std::find_if(m_pending.begin(), m_pending.end(),
                               [&](PENDING_REQUEST* r) { return r->request.cookie == h.cookie; });
        if (it != m_pending.end()) {
          PENDING_REQUEST* record = *it;
          // Taken out on the first match, so a second response with the same cookie finds no
          // record and is dropped.
          m_pending.erase(it);
          // Completed under the lock: a requester that gave up waits for it.
          record->TakeResponse(h, h.length ? payload.release() : nullptr);
          SetEvent(record->completion);
        }
        m_pendingLock.Unlock();
        Sleep(1);
      }
    } else if (h.type == TYPE_NOTIFY) {
      OnNotify(h, payload.get());
    }
    // Reached with a payload only for notifications and unmatched responses; a matched one has
    // passed to its record. These bytes may be secret, so they are wiped before reuse.
    if (payload) SecureWipe(payload.get(), h.length);
    if (last) break;
  }

  CloseTransport();
  // Cleared before the sweep below. A request queued before the sweep is aborted by it; one queued
  // after finds the flag down in SendMessageBytes and fails, so none is left waiting.
  m_connected = FALSE;
  while (!m_pendingLock.Lock()) Sleep(1);
  for (PENDING_REQUEST* r : m_pending) {
    r->aborted = TRUE;
    SetEvent(r->completion);
  }
  m_pending.clear();
  m_pendingLock.Unlock();
  payload.reset();
  HWND window = m_notifyWindow;
  // Set before the window hears of the loss, so a handler that reconnects at once finds the
  // connection already cleaned up.
  SetEvent(m_receiveEnded);
  if (window) PostMessageA(window, WM_NOTIFY_SERVICE_LOST, 0, 0);
}

// Runs on the receive thread. The payload is null when the length is 0, so each case checks the
// length before reading; a notification too short for its record is dropped.
void CRemoteServiceStub::OnNotify(const MESSAGE_HEADER& h, const BYTE* p) {
  HWND window = m_notifyWindow;
  const uint32_t n = h.length;
  switch (h.code) {
    case NOTIFY_KEY_ARRIVED: BroadcastKeyArrived(); break;
    case NOTIFY_KEY_LEFT:
      BroadcastKeyLeft();
      m_loggedOn = FALSE;
      break;
    case NOTIFY_DISK_MOUTED:
      if (n >= 2 && window) PostMessageA(window, WM_NOTIFY_DISK_MOUNTED, LetterOf(p[0]), p[1]);
      break;
    case NOTIFY_POST_MESSAGE: {
      if (n < sizeof(POST_MESSAGE_RECORD)) break;
      POST_MESSAGE_RECORD r;
      std::memcpy(&r, p, sizeof r);
      // Only the creation's progress, and only to a window of this client.
      HWND target = WindowOf(r.window);
      if (IsFormatMessage(r.message) && IsRegistered(target))
        PostMessageA(target, r.message, WParamOf(r.wParam), LParamOf(r.lParam));
      break;
    }
    case NOTIFY_DISK_ALL_MOUNTED:
      if (n >= 4 && window) {
        auto* buffer = new (std::nothrow) CNotifyBuffer(p, n);
        if (!buffer) break;
        // This reference travels with the message; if the message cannot be delivered,
        // DropNotifyBuffer releases it.
        buffer->AddRef();
        // The length passed is the payload's own, without the 16 zero bytes that GetSize counts.
        vandu::PostMessageOwned(window, WM_NOTIFY_DISK_ALL_MOUNTED, reinterpret_cast<WPARAM>(buffer),
                                static_cast<LPARAM>(n), DropNotifyBuffer);
      }
      break;
    case NOTIFY_DISK_ALL_UNMOUNTED:
      if (n >= 4) {
        if (window) PostMessageA(window, WM_NOTIFY_DISK_ALL_UNMOUNTED, 0, 0);
        uint32_t mask;
        std::memcpy(&mask, p, 4);
        // A mask of 0x18 announces D: and E:. Zero must not get through, as BroadcastVolumeChange
        // would then fall back to the drive argument, 0, and announce A:.
        if (mask) BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, 0, mask);
      }
      break;
    case NOTIFY_DISK_UNMOUNTED:
      if (n >= 1 && window) PostMessageA(window, WM_NOTIFY_DISK_UNMOUNTED, LetterOf(p[0]), 0);
      break;
    case NOTIFY_DISK_MOUNT_FAILED:
      if (n >= sizeof(MOUNT_FAILED_RECORD) && window) {
        auto* record = new (std::nothrow) MOUNT_FAILED_RECORD;
        if (!record) break;
        // Copied because the payload is freed before the window handles the message; bytes beyond
        // the record are ignored.
        std::memcpy(record, p, sizeof *record);
        vandu::PostMessageOwned(window, WM_NOTIFY_MOUNT_FAILED, reinterpret_cast<WPARAM>(record), 0, DropMountFailed);
      }
      break;
    case NOTIFY_PRE_KEY_ARRIVED_EVENT:
      if (window) PostMessageA(window, WM_NOTIFY_PRE_KEY_ARRIVED, 0, 0);
      break;
    default: break;
  }
}
