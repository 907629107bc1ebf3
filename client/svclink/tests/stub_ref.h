// A stub of the library's own objects over TCP, for the unit tests.
#pragma once
#include "RemoteServiceStub.h"
#include "fake_service.h"

// A stub over TCP connected to `service`, listening with `window`.
struct StubRef {
  CRemoteServiceStub* stub;
  explicit StubRef(FakeService& service, HWND window = nullptr) : stub(new CRemoteServiceStub(new CTcpCom)) {
    stub->AddRef();
    EXPECT_TRUE(stub->Connect(0x7F000001, service.Port()));
    EXPECT_TRUE(stub->StartNotifications(window));
  }
  ~StubRef() { stub->Release(); }
  CRemoteServiceStub* operator->() { return stub; }
};
