// Holds the "Vandu" storage folder of every drive open without sharing while
// the service runs, so no other program can delete, move or open it.
#pragma once
#include <windows.h>

#include <mutex>
#include <vector>

class DISK_SERVICE;

class FOLDER_GUARD {
 public:
  FOLDER_GUARD();
  virtual ~FOLDER_GUARD();
  FOLDER_GUARD(const FOLDER_GUARD&) = delete;
  FOLDER_GUARD& operator=(const FOLDER_GUARD&) = delete;

  void Start();
  // Asks the guard to hold that drive's folder (a lower-case letter counts
  // as its upper-case form).
  void AddDrive(char letter);
  // Ends the guard thread; every held folder is closed before it returns.
  void Stop();

  DISK_SERVICE* m_service = nullptr;

 private:
  static DWORD WINAPI GuardProc(LPVOID param);
  void OpenAll();
  void CloseAll();

  HANDLE m_wake_event;
  volatile DWORD m_quit = 0;
  HANDLE m_exited_event;
  HANDLE m_thread = nullptr;
  struct Slot {
    char letter;
    HANDLE handle;
  } m_folders[26] = {};
  std::mutex m_mutex;
  std::vector<char> m_pending;
};
