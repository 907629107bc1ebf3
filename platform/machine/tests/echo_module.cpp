// A host module for the tests: echoes, answers late from another thread, and
// counts the clients that went away.
#include <atomic>
#include <thread>

#include "machine/host.h"
#include "win32/hostcall.h"

namespace {

std::atomic<int> g_gone{0};

void Start() {
  vandu::host::RegisterHandler(0x7F00, 0x7F0F, [](const vandu::host::CallPtr& call) {
    switch (call->op()) {
      case 0x7F00:  // echo
        return call->Reply(ERROR_SUCCESS, call->body());
      case 0x7F01:  // answered later, from another thread
        std::thread([call] { call->Reply(ERROR_SUCCESS, "late " + call->client().user); }).detach();
        return;
      case 0x7F02:  // clients gone so far
        return call->Reply(ERROR_SUCCESS, vandu::wire::Writer().U32(static_cast<uint32_t>(g_gone.load())).str());
      default: return;  // no reply: the host answers ERROR_INTERNAL_ERROR
    }
  });
  vandu::host::OnClientGone([](const vandu::host::Client&) { ++g_gone; });
}

}  // namespace

VANDU_HOST_MODULE(echo, Start, nullptr);
