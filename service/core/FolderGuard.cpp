// FOLDER_GUARD: every drive's Vandu folder held open without sharing by a thread of its own.
#include "FolderGuard.h"

#include <cstdio>

#include "DiskService.h"
#include "PrivateFolder.h"

namespace {

// Tries to hold the Vandu folder of each real drive open with share mode 0, so that other programs
// cannot open it for reading, writing or deletion meanwhile. Start runs GuardProc, which opens
// what OpenAll finds, then sleeps until AddDrive queues a letter or Stop sets the quit flag; both
// signal the same event. The mutex guards the pending letters, which callers and the thread share.
// The thread closes the handles itself as it ends, so they are released before Stop returns.
HANDLE OpenFolderExclusive(char letter) {
  char path[16];
  std::snprintf(path, sizeof path, "%c:\\Vandu", letter);
  if (!IsOwnPrivateFolder(path)) {  // someone else's is not kept, nor kept from its removal
    // Callers retry only on ERROR_SHARING_VIOLATION, so this code makes them give the drive up
    // instead of polling it.
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Windows opens a directory this way only with FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE h = CreateFileA(path, GENERIC_ALL, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace

FOLDER_GUARD::FOLDER_GUARD()
    : m_wake_event(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      m_exited_event(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

FOLDER_GUARD::~FOLDER_GUARD() {
  Stop();
  if (m_wake_event) CloseHandle(m_wake_event);
  if (m_exited_event) CloseHandle(m_exited_event);
}

void FOLDER_GUARD::Start() {
  if (m_thread) return;
  m_quit = 0;
  ResetEvent(m_exited_event);
  m_thread = CreateThread(nullptr, 0, GuardProc, this, 0, nullptr);
}

void FOLDER_GUARD::AddDrive(char letter) {
  // Slots are indexed by capital letter: 'c' becomes 'C', which is slot 2.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  {
    std::lock_guard lock(m_mutex);
    m_pending.push_back(letter);
  }
  SetEvent(m_wake_event);
}

void FOLDER_GUARD::Stop() {
  if (!m_thread) return;
  m_quit = 1;
  SetEvent(m_wake_event);
  WaitForSingleObject(m_thread, INFINITE);
  CloseHandle(m_thread);
  m_thread = nullptr;
}

void FOLDER_GUARD::OpenAll() {
  if (!m_service) return;
  uint8_t real[26] = {};
  m_service->GetRealLogicalDrives(real);
  std::lock_guard lock(m_mutex);
  for (int d = 0; d < 26; ++d) {
    if (!real[d]) continue;
    const char letter = static_cast<char>('A' + d);
    m_folders[d] = {letter, OpenFolderExclusive(letter)};
    if (!m_folders[d].handle && GetLastError() == ERROR_SHARING_VIOLATION) m_pending.push_back(letter);
  }
}

void FOLDER_GUARD::CloseAll() {
  std::lock_guard lock(m_mutex);
  for (Slot& s : m_folders) {
    if (s.handle) CloseHandle(s.handle);
    s = {};
  }
}

DWORD WINAPI FOLDER_GUARD::GuardProc(LPVOID param) {
  auto* self = static_cast<FOLDER_GUARD*>(param);
  self->OpenAll();
  // A folder another program has open just then is asked for again after a
  // pause, until that program lets go.
  constexpr DWORD kRetryMs = 250;
  bool retry;
  {
    std::lock_guard lock(self->m_mutex);
    retry = !self->m_pending.empty();
  }
  for (;;) {
    const DWORD woke = WaitForSingleObject(self->m_wake_event, retry ? kRetryMs : INFINITE);
    if ((woke != WAIT_OBJECT_0 && woke != WAIT_TIMEOUT) || self->m_quit) break;
    std::lock_guard lock(self->m_mutex);
    std::vector<char> busy;
    for (char letter : self->m_pending) {
      if (letter < 'A' || letter > 'Z') continue;
      Slot& s = self->m_folders[letter - 'A'];
      // A folder already held must not be opened again: its own handle would cause a sharing
      // violation, and the letter would be retried without end.
      if (s.handle) continue;
      s.handle = OpenFolderExclusive(letter);
      if (!s.handle && GetLastError() == ERROR_SHARING_VIOLATION) busy.push_back(letter);
    }
    self->m_pending = std::move(busy);
    retry = !self->m_pending.empty();
  }
  self->CloseAll();
  SetEvent(self->m_exited_event);
  return 0;
}
