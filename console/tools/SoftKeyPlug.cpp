// SoftKeyPlug: a soft key for walking the console's road by hand. Makes a
// soft-key account (when it is not there yet), waits for the service, hands
// the logon over as the soft-key logon tool does, and keeps the key present
// until the console ends or the program is stopped; then the key leaves.
//
//   SoftKeyPlug [account] [password]
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "NamedEvent.h"
#include "SoftKeyLogon.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void Stop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  const std::string account = argc > 1 ? argv[1] : "demo";
  const std::string password = argc > 2 ? argv[2] : "demo2024";
  std::signal(SIGINT, Stop);
  std::signal(SIGTERM, Stop);
  std::string error;
  if (!SoftKeyLogon::CreateAccount(account.c_str(), ("SOFTKEY-" + account).c_str(), password.c_str(), &error))
    std::printf("soft-key account \"%s\": %s (using it as it is)\n", account.c_str(), error.c_str());
  for (int i = 0; i < 600 && !g_stop && !IsNamedEventExist("MV_Manager_Service", TRUE); ++i) Sleep(100);
  if (!IsNamedEventExist("MV_Manager_Service", TRUE)) {
    std::printf("the safe-box service does not run\n");
    return 1;
  }
  SoftKeyLogon logon;
  if (!logon.HandOver(account.c_str(), password.c_str())) {
    std::printf("the logon could not be handed over\n");
    return 1;
  }
  std::printf("soft key \"%s\" plugged in (password %s); it leaves when the console ends\n", account.c_str(),
              password.c_str());
  std::fflush(stdout);
  while (!g_stop && IsNamedEventExist("MV_VANDU_UI_EVENT", FALSE)) Sleep(200);
  logon.End();
  std::printf("soft key removed\n");
  return 0;
}
