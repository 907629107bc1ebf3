// What the soft-key logon tool does for a logon, for programs that stand in
// for it: a soft-key account made as the tool's account set-up makes it (the
// plain record built by mVCreateKey, sealed under the password, stored
// through Vaultstore), and the logon handed over to the soft-key provider in
// the service through the logon channel and its two events.
#pragma once
#include <windows.h>

#include <string>

#include "SoftKey.h"

class SoftKeyLogon {
 public:
  SoftKeyLogon();
  ~SoftKeyLogon();
  SoftKeyLogon(const SoftKeyLogon&) = delete;
  SoftKeyLogon& operator=(const SoftKeyLogon&) = delete;

  // Stores the sealed record of a new account (identity at most 47
  // characters) under HKEY_LOCAL_MACHINE; false with the reason in *error.
  // The root-key text (47 characters) is random unless given.
  static bool CreateAccount(const char* account, const char* identity, const char* password, std::string* error,
                            const char* rootKey = nullptr);

  // True when the account's sealed record is stored.
  static bool AccountExists(const char* account);

  // Writes the hand-over of account and password into the logon channel,
  // then sets the logon state and signals the change.
  bool HandOver(const char* account, const char* password);
  // Writes the hand-over only: the provider reads it at its next logon.
  bool WriteHandoff(const char* account, const char* password);
  // Signals the change again with the logon state as it stands: an arrival
  // while the logon is in force.
  bool Signal();
  // Ends the logon: the state cleared, the change signalled.
  bool End();
  // The account of the logon in force (state set, a hand-over in the
  // channel), at most size - 1 characters; false when there is none.
  static bool AccountInForce(char* account, size_t size);

 private:
  bool OpenEvents();

  SharedMemoryChannel m_channel;
  HANDLE m_signal = nullptr;  // auto-reset
  HANDLE m_state = nullptr;   // manual-reset
};
