// The key provider of key-protected projects: a fresh service connection per
// operation, with a key item present and logged on.
#include <afxwin.h>

#include "VanduBackup.h"
#include "ToolCore.h"

// Connects to the service and lends it to the engine as a key provider. CheckServiceReady tests
// connection, key and logon in that order, and a failed step drops the reference and shows its own
// message. On success the reference passes to KeyProviderRef, which releases it in Reset.
BOOL CheckServiceReady(IRemoteService** out) {
  *out = nullptr;
  IRemoteService* remote = ConnectToService();
  if (!remote) {
    ToolMessage(IDS_CONNECT_FAILED, MB_ICONEXCLAMATION);
    return FALSE;
  }
  if (!remote->HaveActiveKey()) {
    remote->Release();
    ToolMessage(IDS_INSERT_KEY, MB_ICONEXCLAMATION);
    return FALSE;
  }
  if (!remote->IsLogonKey()) {
    remote->Release();
    ToolMessage(IDS_LOGON_FIRST, MB_ICONEXCLAMATION);
    return FALSE;
  }
  *out = remote;
  return TRUE;
}

BOOL ServiceKeyProvider::Encrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) {
  // Only whole 16-byte blocks are passed on; an empty request fails.
  return remote_ && in && out && length && length % 16 == 0 && remote_->Encrypt_Data_Key(in, out, length);
}

BOOL ServiceKeyProvider::Decrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) {
  return remote_ && in && out && length && length % 16 == 0 && remote_->Decrypt_Data_Key(in, out, length);
}

BOOL KeyProviderRef::Acquire(DWORD protectionType) {
  // A held connection is reused; replacing it would lose its reference.
  if (!Needed(protectionType) || provider_.remote()) return TRUE;
  IRemoteService* remote = nullptr;
  if (!CheckServiceReady(&remote)) return FALSE;
  provider_ = ServiceKeyProvider(remote);
  return TRUE;
}

void KeyProviderRef::Reset() {
  if (IRemoteService* remote = provider_.remote()) remote->Release();
  // Clearing the pointer makes a second Reset harmless.
  provider_ = ServiceKeyProvider();
}
