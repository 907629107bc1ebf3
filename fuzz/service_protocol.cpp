// The service protocol decoder: the input is what one client sends over one
// connection (headers and payloads); the service answers into nowhere. The
// service runs without key providers, so the requests that need a key item
// are refused after their payload is decoded.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "CCom.h"
#include "DiskService.h"
#include "FuzzMachine.h"
#include "ManagerItem.h"
#include "NamedEvent.h"
#include "win32/hostcall.h"

CNamedEvent s_KeyEvent("MV_KEY_EXIST", TRUE);

namespace {

DISK_SERVICE* g_service = nullptr;

// Hands out the input as the client's bytes; the connection ends with them.
class InputCom : public CCom {
 public:
  InputCom(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  BOOL Send(const void*, DWORD, HANDLE) override { return TRUE; }
  BOOL Receive(void* buffer, DWORD length, HANDLE) override {
    if (length > bytes_.size() - at_) return FALSE;
    std::memcpy(buffer, bytes_.data() + at_, length);
    at_ += length;
    return TRUE;
  }
  const char* GetName() override { return "InputCom"; }
  BOOL Bind(DWORD) override { return FALSE; }
  BOOL Open(DWORD) override { return FALSE; }
  BOOL Attach(DWORD) override { return FALSE; }
  BOOL Listen() override { return FALSE; }
  BOOL Accept(CCom**) override { return FALSE; }
  BOOL Connect() override { return FALSE; }
  BOOL Close() override { return TRUE; }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MakeMachine();
  setenv("VANDU_SLEEP_SCALE", "0.01", 1);
  if (!vandu::hostcall::EnsureHost()) abort();
  CreateDirectoryA("C:\\Vandu", nullptr);
  static const char* const noProviders[] = {nullptr};
  g_service = new DISK_SERVICE(new InputCom(nullptr, 0), noProviders);
  atexit([] {
    vandu::hostcall::Reply reply;
    vandu::hostcall::Call(vandu::hostcall::kStop, {}, &reply);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  auto* item = new ManagerItem();
  item->m_owner = g_service;
  g_service->AddManagerItem(item);
  if (!item->Start(new InputCom(data, size))) abort();
  // The item removes itself when the connection has ended.
  while (g_service->ConnectionCount() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return 0;
}
