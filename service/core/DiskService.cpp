// DISK_SERVICE: listening and accepting clients, the device-event queue and thread, notification fan-out.
#include "DiskService.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "CCom.h"
#include "DebugTrace.h"
#include "ManagerItem.h"
#include "crypto/rand_pool.h"

namespace {
// Read by provider watcher threads while the service is built and taken down.
std::atomic<DISK_SERVICE*> g_service{nullptr};

}  // namespace

MESSAGE_HEADER DISK_SERVICE::NotifyHeader(uint16_t code, uint32_t length) {
  return MakeMessageHeader(TYPE_NOTIFY, 0, code, 0, length);
}

DISK_SERVICE::SelfRegistration::SelfRegistration(DISK_SERVICE* self) { g_service = self; }

int PostDeviceEvent(int arrive, const DEV_BROADCAST_DEVICEINTERFACE_A* record) {
  DISK_SERVICE* service = g_service;
  if (service && record) service->QueueDeviceEvent(&record->dbcc_classguid, record->dbcc_name, arrive ? 1 : 0);
  return 1;
}

DISK_SERVICE::DISK_SERVICE(CCom* listen, const char* const* providers)
    : m_registration(this),
      m_key_manager(PostDeviceEvent, FALSE, RegisterInterfaceNotification, UnregisterInterfaceNotification, providers) {
  m_listen_com = listen;
  if (!m_listen_com) g_ComFactory.CreateCom(&m_listen_com);
  if (rand_pool_init() != 0) DebugTrace("DISK_SERVICE: the entropy pool did not start.\n");
  // Without the driver the service runs on; mounting then fails.
  if (m_VirtualDriver.OpenDriver() != 1) DebugTrace("DISK_SERVICE: no usable virtual-disk driver.\n");
  m_folder_guard.m_service = this;
  m_folder_guard.Start();
}

DISK_SERVICE::~DISK_SERVICE() {
  Stop();
  if (m_event_signal) CloseHandle(m_event_signal);
  delete m_listen_com;
  m_listen_com = nullptr;
  // Watchers that post from now on until the key manager stops them are
  // ignored; the queue itself outlives the key manager.
  DISK_SERVICE* self = this;
  g_service.compare_exchange_strong(self, nullptr);
}

// --- Connections -----------------------------------------------------------------

BOOL DISK_SERVICE::StartListen(DWORD port) {
  // Listening before the call returns: a client that connects right after
  // is queued, and a port that cannot be listened on is reported here.
  if (!m_listen_com || m_accept_thread || !m_listen_com->Bind(port)) return FALSE;
  if (!m_listen_com->Listen()) {
    m_listen_com->Close();
    return FALSE;
  }
  m_listen_port = port;
  m_accept_thread = CreateThread(nullptr, 0, AcceptProc, this, 0, nullptr);
  return m_accept_thread != nullptr;
}

DWORD WINAPI DISK_SERVICE::AcceptProc(LPVOID param) {
  auto* self = static_cast<DISK_SERVICE*>(param);
  CCom* listen = self->m_listen_com;
  for (;;) {
    CCom* com = nullptr;
    if (!listen->Accept(&com)) break;
    if (self->m_event_quit) {
      delete com;
      break;
    }
    auto* item = new ManagerItem();
    item->m_owner = self;
    self->AddManagerItem(item);
    if (!item->Start(com)) {
      self->RemoveManagerItem(item);
      delete item;
      delete com;
    }
  }
  listen->Close();
  return 0;
}

void DISK_SERVICE::AddManagerItem(ManagerItem* item) {
  LockManagers();
  m_managers.push_back(item);
  UnlockManagers();
}

void DISK_SERVICE::RemoveManagerItem(ManagerItem* item) {
  LockManagers();
  auto it = std::find(m_managers.begin(), m_managers.end(), item);
  if (it != m_managers.end()) m_managers.erase(it);
  UnlockManagers();
}

size_t DISK_SERVICE::ConnectionCount() {
  LockManagers();
  size_t n = m_managers.size();
  UnlockManagers();
  return n;
}

void DISK_SERVICE::Notify(const MESSAGE_HEADER& header, const void* payload) {
  LockManagers();
  for (ManagerItem* m : m_managers) m->AddSendItem(header, payload);
  UnlockManagers();
}

void DISK_SERVICE::Native_Notify_Key_Arrived() { Notify(NotifyHeader(NOTIFY_KEY_ARRIVED, 0), nullptr); }

void DISK_SERVICE::Native_Notify_Key_Leave() { Notify(NotifyHeader(NOTIFY_KEY_LEFT, 0), nullptr); }

// --- Device events -----------------------------------------------------------------

void DISK_SERVICE::StartDeviceEventThread() {
  if (m_event_thread || !m_event_signal) return;
  m_event_thread = CreateThread(nullptr, 0, DeviceEventProc, this, 0, nullptr);
}

// The queue's lock is held only to link a record in or take the chain out,
// so a caller waits for it briefly and no event is lost.
void DISK_SERVICE::QueueDeviceEvent(const GUID* classGuid, const char* name, uint32_t arrive) {
  DEVICE_EVENT e{*classGuid, arrive, name ? std::string(name, strnlen(name, 1024)) : std::string()};
  {
    std::lock_guard lock(m_event_lock);
    m_device_events.push_back(std::move(e));
  }
  SetEvent(m_event_signal);
}

DWORD WINAPI DISK_SERVICE::DeviceEventProc(LPVOID param) {
  auto* self = static_cast<DISK_SERVICE*>(param);
  for (;;) {
    if (WaitForSingleObject(self->m_event_signal, INFINITE) != WAIT_OBJECT_0 || self->m_event_quit) break;
    std::deque<DEVICE_EVENT> chain;
    {
      std::lock_guard lock(self->m_event_lock);
      chain.swap(self->m_device_events);
    }
    for (const DEVICE_EVENT& e : chain) {
      if (self->m_event_quit) break;
      self->HandleDeviceArriveAndLeave(e);
    }
  }
  return 0;
}

BOOL DISK_SERVICE::HandleDeviceArriveAndLeave(const DEVICE_EVENT& event) {
  const BOOL arrive = event.arrive ? TRUE : FALSE;
  if (!USB_KEY_MANAGER::Notify_Routine(&m_key_manager, arrive, &event.classGuid, event.name.c_str())) return TRUE;
  if (arrive) {
    Report_Key_Event();
  } else {
    Native_Notify_Key_Leave();
    UnMountAll();
    m_key_manager.RemoveKey();
  }
  return TRUE;
}

void DISK_SERVICE::Report_Key_Event() {
  BOOL anyone = FALSE;
  const MESSAGE_HEADER h = NotifyHeader(NOTIFY_PRE_KEY_ARRIVED_EVENT, 0);
  LockManagers();
  for (ManagerItem* m : m_managers) {
    if (!m->m_pre_key_event) continue;
    m->AddSendItem(h, nullptr);
    anyone = TRUE;
  }
  UnlockManagers();
  if (!anyone) Native_Notify_Key_Arrived();
}

BOOL DISK_SERVICE::Eject_Key(uint32_t* out) {
  if (out) *out = 0;
  int state = 0;
  m_key_manager.Eject_Key(&state);
  m_key_manager.RemoveKey();
  Native_Notify_Key_Leave();
  UnMountAll();
  return TRUE;
}

BOOL DISK_SERVICE::RemoveUsbKey(uint32_t* out) {
  m_key_manager.RemoveKey();
  Native_Notify_Key_Leave();
  UnMountAll();
  if (out) *out = 0;
  return TRUE;
}

// --- Drives and seed ---------------------------------------------------------------

BOOL DISK_SERVICE::MixRandomBlock(const unsigned char* bytes, uint32_t length) {
  LockManagers();
  BOOL r = m_key_manager.MixRandomBlock(bytes, static_cast<int>(length));
  UnlockManagers();
  return r;
}

// --- Stop ----------------------------------------------------------------------------

void DISK_SERVICE::Stop() {
  if (m_claim_thread) {
    SetEvent(m_claim_stop);
    WaitForSingleObject(m_claim_thread, INFINITE);
    CloseHandle(m_claim_thread);
    m_claim_thread = nullptr;
  }
  if (m_claim_stop) CloseHandle(m_claim_stop);
  m_claim_stop = nullptr;
  m_event_quit = 1;
  if (m_event_signal) SetEvent(m_event_signal);
  if (m_event_thread) {
    WaitForSingleObject(m_event_thread, INFINITE);
    CloseHandle(m_event_thread);
    m_event_thread = nullptr;
  }
  if (m_listen_com) m_listen_com->Close();
  if (m_accept_thread) {
    if (WaitForSingleObject(m_accept_thread, 500) == WAIT_TIMEOUT &&
        std::strcmp(m_listen_com->GetName(), "CTcpCom") == 0) {
      // A socket closed under a pending accept does not end it: one last
      // connection does, and the accept thread sees the quit flag.
      CTcpCom poke;
      if (poke.Open(m_listen_port)) poke.Connect();
    }
    WaitForSingleObject(m_accept_thread, INFINITE);
    CloseHandle(m_accept_thread);
    m_accept_thread = nullptr;
  }
  UnMountAll();
  LockManagers();
  for (ManagerItem* m : m_managers) m->QuitTransaction();
  UnlockManagers();
  // Each connection leaves the list on its own manager thread; two pauses of
  // 3,000 ms at most give them time to send what is queued and end.
  for (int i = 0; i < 60 && ConnectionCount() > 0; ++i) Sleep(100);
  if (ConnectionCount() > 0) DebugTrace("DISK_SERVICE::Stop: connections still ending.\n");
  m_folder_guard.Stop();
}
