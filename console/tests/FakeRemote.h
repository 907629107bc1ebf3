// A stand-in for the console's service interface in dialog tests: every
// request fails unless a test sets what it answers; calls are counted.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "RemoteService.h"
#include "afxwin.h"
#include "vandu/testing/program_folder.h"
#include "vandu/testing/remove_tree.h"

// Answers the console's service interface from plain fields, so that a dialog can run with no
// service behind it. A test sets the fields, opens a dialog on the fake, and afterwards reads the
// lists and counters that the calls filled. The fake service owns its registry and hands out a
// pointer to it, so the windows that dialogs register there can be checked or sent the key-left
// message. The environment class gives the whole test program one machine root, and the timer
// helper runs a test's steps inside a dialog's modal loop.
class FakeRegistry final : public IRemoteServiceStub {
 public:
  // The count is constant because the test owns the object, as a local or as a member of the fake
  // service; releasing it deletes nothing.
  LONG AddRef() override { return 1; }
  LONG Release() override { return 1; }
  void RegisterWindow(HWND w) override { windows.push_back(w); }
  // Erases every equal handle, so a window registered twice is gone after one call; an unknown
  // handle changes nothing.
  void UnregisterWindow(HWND w) override { std::erase(windows, w); }
  void BroadcastKeyLeft() override {
    // Walks a copy, so a change to the list cannot upset the loop. The message is posted, so each
    // window handles it later, from its message loop.
    for (HWND w : std::vector<HWND>(windows)) PostMessageA(w, WM_NOTIFY_KEY_LEFT, 0, 0);
  }
  void BroadcastKeyArrived() override {}
  // Widens the 32-bit value to pointer size and passes it to the HWND form, so both forms share
  // one list.
  void RegisterWindow(DWORD w) override { RegisterWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(w))); }
  void UnregisterWindow(DWORD w) override { UnregisterWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(w))); }
  void CloseTransport() override {}
  BOOL SendRequest(PENDING_REQUEST*, const void*) override { return FALSE; }
  BOOL SendReport(PENDING_REQUEST*, const void*) override { return FALSE; }
  std::vector<HWND> windows;
};

class FakeRemote final : public IRemoteService {
 public:
  BOOL IsBackupKey() override { return FALSE; }
  int GetEA() override { return 1; }
  BOOL IsLoggedOn() override { return loggedOn; }
  void SetLoggedOn(BOOL v) override { loggedOn = v; }
  IRemoteServiceStub* GetRegistry() override { return &registry; }
  LONG AddRef() override { return 1; }
  LONG Release() override { return 1; }
  BOOL Decrypt_Data_Key(const BYTE*, BYTE*, DWORD) override { return FALSE; }
  BOOL Encrypt_Data_Key(const BYTE*, BYTE*, DWORD) override { return FALSE; }
  BOOL SetVDiskMountDrive(DWORD index, char drive) override {
    // Recorded before the answer is given, so a refused request is in the list too.
    mountDrives.push_back({index, drive});
    return mountDriveOk;
  }
  BOOL CreateDisk2(DWORD size, char fixed, DWORD, DWORD, const char* name, char host, HWND w) override {
    // The thread is noted with each request, so a test can tell whether it came from the dialog's
    // own thread or from another.
    requestThreads.push_back(std::this_thread::get_id());
    creates.push_back({size, fixed, name, host, w});
    return createOk;
  }
  BOOL flush_immediate() override { return FALSE; }
  BOOL Login(const char* p) override {
    logins.push_back(p);
    return std::string(p) == password;
  }
  BOOL CreateDisk(DWORD size, const char* name, char host, HWND w) override {
    requestThreads.push_back(std::this_thread::get_id());
    // This form carries no `fixed` argument, so 0 is recorded; both create requests fill the same
    // list in call order.
    creates.push_back({size, 0, name, host, w});
    return createOk;
  }
  BOOL Backup(const char* phrase, BYTE* buffer, DWORD size, DWORD* length) override {
    // The phrase is kept for failed attempts too. With backupFailures = 2, the first two calls
    // return FALSE and the third delivers the record, leaving three phrases.
    phrases.push_back(phrase);
    if (backupFailures > 0) {
      --backupFailures;
      return FALSE;
    }
    *length = static_cast<DWORD>(std::min<size_t>(size, backupRecord.size()));
    // Never copies more than the caller's buffer holds: the default 180-byte record into 100 bytes
    // gives a length of 100 and still TRUE.
    std::memcpy(buffer, backupRecord.data(), *length);
    return TRUE;
  }
  BOOL Query_Identity(char*, DWORD, DWORD*) override { return FALSE; }
  BOOL GetVersion(DWORD* major, DWORD* minor) override {
    *major = versionMajor;
    *minor = versionMinor;
    // The numbers are filled in even when the answer is FALSE.
    return versionOk;
  }
  BOOL HaveActiveKey() override { return keyPresent; }
  BOOL MountDriversByIdentify() override { return FALSE; }
  BOOL GetRealLogicalDrives(BYTE* b, DWORD n) override {
    ++driveQueries;
    std::memset(b, 0, n);
    // One byte stands for each letter from A, so the default "C" sets b[2]. `drives` must hold
    // capital letters, and `n` must reach past the highest one.
    for (char c : drives) b[c - 'A'] = 1;
    return TRUE;
  }
  BOOL DeleteDisk(DWORD) override { return FALSE; }
  BOOL Test_Key_Password(const char* p) override {
    tests.push_back(p);
    return std::string(p) == password;
  }
  BOOL Change_Password(const char* p) override {
    changes.push_back(p);
    // Later Login and Test_Key_Password calls compare with the new password, so the old one is
    // refused from here on.
    password = p;
    return TRUE;
  }
  BOOL Query_Capability(BYTE* b, DWORD n, DWORD* length) override {
    if (capability.empty()) return FALSE;
    *length = static_cast<DWORD>(std::min<size_t>(n, capability.size()));
    std::memcpy(b, capability.data(), *length);
    return TRUE;
  }
  BOOL IsInitialize() override { return TRUE; }
  BOOL Logout() override { return FALSE; }
  BOOL HasFlashDisk() override { return FALSE; }
  BOOL Set_Capability(const BYTE* b, DWORD n) override {
    // Copies the bytes, so the record outlives the caller's buffer.
    capabilitySets.emplace_back(b, b + n);
    return capabilitySetOk;
  }
  BOOL SetVDiskVolumeLabel(DWORD, const char*) override { return FALSE; }
  BOOL Restore_Key(const BYTE*, const char*) override { return FALSE; }
  BOOL Setup_Key(const char*) override { return FALSE; }
  BOOL Eject_Key(DWORD*) override { return FALSE; }
  BOOL RemoveKey(DWORD*) override {
    ++removes;
    return TRUE;
  }
  BOOL IsLogonKey() override { return FALSE; }
  BOOL UnMountAll() override { return FALSE; }
  BOOL LoadDiskListInfo() override { return TRUE; }
  BOOL MixRandomBlock(const BYTE*) override {
    requestThreads.push_back(std::this_thread::get_id());
    // Runs after the thread is noted and before mixOk is read, so the hook can still change the
    // answer to this very request.
    if (onMix) onMix();
    return mixOk;
  }
  BOOL GetDisksList(RecordList<DISK_ENTRY>*) override { return FALSE; }
  BOOL IsNetPluginInstalled() override { return netPlugin; }
  BOOL MountDriveByImagePath(const char*, MOUNT_RESULT*) override { return FALSE; }
  BOOL MountDriveByIndex(DWORD, DWORD, MOUNT_RESULT*) override { return FALSE; }
  BOOL NotifyMountDisks() override { return FALSE; }
  BOOL NativeDriveMounted(DWORD) override { return FALSE; }
  BOOL NativeDriveDismounted(DWORD) override { return FALSE; }
  BOOL MountDriversByIdentify2(RecordList<MOUNT_RESULT>*) override { return FALSE; }
  BOOL SetPreKeyEvent(DWORD) override { return FALSE; }
  BOOL ReportKeyArrived(DWORD) override { return FALSE; }
  BOOL GetPassword(char*, DWORD, DWORD*) override { return FALSE; }

  struct Create {
    DWORD sizeMiB;
    char fixed;
    std::string name;
    char host;
    HWND window;
  };
  FakeRegistry registry;
  BOOL loggedOn = TRUE, keyPresent = TRUE, createOk = TRUE, mixOk = TRUE;
  std::string password = "90817263";
  std::string drives = "C";
  int driveQueries = 0, removes = 0, backupFailures = 0;
  DWORD versionMajor = 1, versionMinor = 0;
  BOOL versionOk = TRUE, netPlugin = FALSE, capabilitySetOk = TRUE, mountDriveOk = TRUE;
  std::vector<BYTE> capability;  // empty: the query fails
  std::vector<std::vector<BYTE>> capabilitySets;
  std::vector<std::pair<DWORD, char>> mountDrives;
  std::string backupRecord = std::string(180, 'k');
  std::vector<std::string> phrases;
  std::vector<Create> creates;
  // The threads the random-block and create requests came on, in order; a
  // hook run inside the random-block request (on its thread).
  std::vector<std::thread::id> requestThreads;
  std::function<void()> onMix;
  std::vector<std::string> logins, tests, changes;
};

// A fresh machine root for the whole test program, with the GUI started.
class TempMachine : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the folder's real name over the X's, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vandu-console-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root.c_str(), 1);
    vandu::test::UseOwnProgramFolder(root);
    vandu::EnsureGuiApplication();
  }
  void TearDown() override { vandu::test::RemoveTree(root); }
  std::string root;
};

// Runs `body` once a dialog of `templateId` is open (inside its modal loop).
inline void WhenDialogOpen(UINT templateId, std::function<void(CDialog*)> body) {
  // Call this before DoModal, which blocks; the timer then fires from the modal loop. It is
  // stopped before `body` runs, because `body` may open a loop of its own and would be entered
  // again. deleteLater keeps the timer, and with it this lambda, alive until `body` has returned.
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, templateId, body] {
    if (CDialog* d = CDialog::FindOpen(templateId)) {
      timer->stop();
      timer->deleteLater();
      body(d);
    }
  });
  timer->start(10);
}

// The bytes of a file of the machine, "<missing>" when it does not open.
inline std::string FileBytes(const char* windowsPath) {
  HANDLE h = CreateFileA(windowsPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  // Returns at most the first 1024 bytes. An empty file gives an empty string, which stays
  // distinct from "<missing>".
  char buffer[1024];
  DWORD got = 0;
  ReadFile(h, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(h);
  return std::string(buffer, got);
}
