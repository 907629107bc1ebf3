// The library's exported entries.
#include <new>

#include "RemoteServiceStub.h"
#include "win32/winsock2.h"

SVCLINK_API IServiceConnection* CreateRemoteServiceStub() {
  auto* stub = new (std::nothrow) CRemoteServiceStub;
  if (!stub) return nullptr;
  stub->AddRef();
  return stub;
}

SVCLINK_API IRemoteService* ConnectToService() {
  auto* stub = new (std::nothrow) CRemoteServiceStub;
  if (!stub) return nullptr;
  if (!stub->Connect(ntohl(inet_addr("127.0.0.1")), SERVICE_PORT) || !stub->StartNotifications(nullptr)) {
    delete stub;
    return nullptr;
  }
  stub->AddRef();
  return stub;
}

SVCLINK_API void RemoteKeyDbgInit(const char*) {}
