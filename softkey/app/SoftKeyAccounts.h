// The soft-key logon tool's work below its windows: its settings, the
// account-name rule, the accounts of the soft-key store and the proof of a
// password against an account's sealed record, the hand-over to the
// soft-key plug-in, and the tool's outside state (account file, file-type
// association, user list).
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "KeyRecords.h"
#include "SoftKey.h"

namespace keylatch {

// A short secret text (a password) in pages kept out of swap, wiped when it
// goes or is replaced. Holds at most 63 characters.
class LockedText {
 public:
  LockedText();
  ~LockedText();
  LockedText(const LockedText&) = delete;
  LockedText& operator=(const LockedText&) = delete;
  void Set(const char* text);
  void Clear();
  const char* c_str() const { return buf_; }
  bool empty() const { return buf_[0] == 0; }
  size_t size() const;
  char* data() { return buf_; }
  static constexpr int kCapacity = 64;

 private:
  alignas(64) char buf_[kCapacity];
};

// Settings below HKEY_LOCAL_MACHINE\Software\Morvane\Vandu (REG_SZ), with
// the values built in before they became settings as defaults.
void DefaultKeyPassword(LockedText* out);  // "DefaultKeyPassword", 8 digits
std::string ServiceCenterUrl();            // "ServiceSite" followed by "/serviceCenter.asp"

// The account-name rule: an e-mail-like name, matched in linear time.
bool IsValidAccountName(const std::string& name);

// Hand-over form of a password: cut to 8 characters, or filled with blanks to 8.
void PadLogonPassword(const char* password, LockedText* out);

// The soft-key store's accounts (subkey names below the store's root, in the
// registry's order). False when the store's key does not open.
bool EnumSoftKeyAccounts(std::vector<std::string>* names);
// The store entry of an account holds its key record.
bool AccountHasKeyBlob(const std::string& account);
// The password opens the account's sealed record: the record reads as
// exactly 160 bytes and unseals to the proving text.
bool VerifyKeyPassword(const std::string& account, const char* password);

// The 160-byte hand-over; false when the account or the hand-over password
// is longer than 31 characters.
bool BuildLogonHandoffRecord(const std::string& account, const char* handoverPassword, LogonHandoffRecord* record);

// The two events of the hand-over and the channel, used in this order:
// Open, then Signal after the record is written, then Close.
class SoftKeyHandover {
 public:
  SoftKeyHandover();
  ~SoftKeyHandover();
  SoftKeyHandover(const SoftKeyHandover&) = delete;
  SoftKeyHandover& operator=(const SoftKeyHandover&) = delete;
  bool OpenSoftSignalEvents();
  // Opens or creates the channel's mapping and writes the record (sealed on the way).
  bool WriteRecord(const LogonHandoffRecord& record);
  // Sets the state event, then the signal event.
  bool SignalSoftKeyLogon();
  // The events and the channel are the tool's and vanish with its handles:
  // waits until the plug-in's watcher has taken the signal (so it holds the
  // events and the channel), at most limitMs. The signal stays raised when
  // it was not taken. True when taken.
  bool AwaitPickUp(DWORD limitMs);
  void CloseSoftSignalEvents();

 private:
  SharedMemoryChannel channel_;
  HANDLE signal_ = nullptr;  // auto-reset
  HANDLE state_ = nullptr;   // manual-reset
};

// ---- outside state ----

// The folder of the running program, with its last backslash.
std::string ProgramFolder();
// The path the association names: the program's folder and "Keylatch.exe".
std::string ToolPath(const std::string& folder);
// The open command of the association: the quoted tool path and "%1" quoted.
std::string OpenCommand(const std::string& toolPath);

// The account file: its first line, at most 47 characters, line end and a
// carriage return before it dropped. No path: *noFile set, true. False when
// the file does not open, is empty or its first line is empty.
bool ReadAccountFile(const std::string& path, std::string* account, bool* noFile);

bool IsSoftKeyFileTypeRegistered(const char* extension, const std::string& toolPath);
bool WriteSoftKeyFileType(const char* extension, const std::string& toolPath);
// The ".softkey" association in place for the program in `folder`.
bool RegisterSoftKeyFileType(const std::string& folder);

// "UserList.db" in `folder`: the last account, then the remembered accounts.
struct UserList {
  std::string last;
  std::vector<std::string> accounts;
};
// False when the file does not open (the list is then left as it was).
bool LoadUserList(const std::string& folder, UserList* list);
// Rewrites the file whole, on disk before it answers true.
bool SaveUserList(const std::string& folder, const UserList& list);

bool EqualNoCase(const std::string& a, const std::string& b);

}  // namespace keylatch
