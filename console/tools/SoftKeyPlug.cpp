// SoftKeyPlug: a soft key for walking the console's road by hand. Makes a
// soft-key account (when it is not there yet), waits for the service, hands
// the logon over as the soft-key logon tool does, and keeps the key present
// until the console, once it has come, ends while the service runs, or the
// program is stopped; then the key leaves. A service that goes away and
// comes back (restarted) gets the logon handed over again. A key that the
// running service drops (its logon refused, or the key ejected) has left:
// the program ends, as a pulled key would.
//
//   SoftKeyPlug [account] < password
//
// The password is the first line of standard input (never the command
// line, which every process can read); when standard input is empty it is
// the demo's, demo2024.
#include <windows.h>
#include <win32/memory.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "NamedEvent.h"
#include "Secret.h"
#include "SoftKeyLogon.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void Stop(int) { g_stop = 1; }

// The service's key-present event is set.
bool KeyPresent() {
  HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "Global\\MV_KEY_EXIST");
  if (!h) return false;
  const bool set = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return set;
}

// The first line of standard input, without its line end.
vandu::Secret ReadPassword() {
  vandu::Secret line(256);
  size_t n = 0;
  for (int c; n + 1 < line.size() && (c = std::getchar()) != EOF && c != '\n';)
    line.data()[n++] = static_cast<uint8_t>(c);
  if (n && line.data()[n - 1] == '\r') --n;
  line.Resize(n);
  return n ? std::move(line) : vandu::Secret::FromText("demo2024");
}
}  // namespace

int main(int argc, char** argv) {
  vandu::KeepMemoryPrivate();
  if (argc > 2) {
    std::printf("usage: SoftKeyPlug [account] < password (the password is read from standard input)\n");
    return 2;
  }
  const std::string account = argc > 1 ? argv[1] : "demo";
  std::setvbuf(stdin, nullptr, _IONBF, 0);  // no copy of the password in a stream buffer
  const vandu::Secret secret = ReadPassword();
  const char* password = secret.c_str();
  std::signal(SIGINT, Stop);
  std::signal(SIGTERM, Stop);
  std::string error;
  // An account that exists keeps its record: a new one would hold another root key.
  if (SoftKeyLogon::AccountExists(account.c_str()))
    std::printf("soft-key account \"%s\" exists: its password is the one it was made with\n", account.c_str());
  else if (!SoftKeyLogon::CreateAccount(account.c_str(), ("SOFTKEY-" + account).c_str(), password, &error))
    std::printf("soft-key account \"%s\": %s (using it as it is)\n", account.c_str(), error.c_str());
  for (int i = 0; i < 600 && !g_stop && !IsNamedEventExist("MV_Manager_Service", TRUE); ++i) Sleep(100);
  if (!IsNamedEventExist("MV_Manager_Service", TRUE)) {
    std::printf("the safe-box service does not run\n");
    return 1;
  }
  SoftKeyLogon logon;
  if (!logon.HandOver(account.c_str(), password)) {
    std::printf("the logon could not be handed over\n");
    return 1;
  }
  std::printf("soft key \"%s\" plugged in; it leaves when the console ends\n", account.c_str());
  std::fflush(stdout);
  bool consoleSeen = false, serviceUp = true, keySeen = false;
  int handOvers = 0;  // hand-overs left to repeat until the returned service has the key
  int keyGone = 0;    // rounds the running service has been without the key it had
  while (!g_stop) {
    const bool service = IsNamedEventExist("MV_Manager_Service", TRUE) != FALSE;
    // A service that stops drops its key too, but then goes within a few rounds.
    const bool present = KeyPresent();
    if (present) keySeen = true;
    keyGone = service && keySeen && handOvers == 0 && !present ? keyGone + 1 : 0;
    if (keyGone >= 15) {
      std::printf("the service dropped the soft key (its logon was refused or the key ejected)\n");
      break;
    }
    // The service used the hand-over (its password is wiped at the logon):
    // a service that comes back finds it whole again.
    if (!service && serviceUp && !logon.WriteHandoff(account.c_str(), password))
      std::printf("the logon could not be handed over again\n");
    if (service && !serviceUp) {
      std::printf("the service is back: the logon is handed over again\n");
      std::fflush(stdout);
      handOvers = 30;
    }
    serviceUp = service;
    // A service whose soft-key plug-in did not see the logon in force when
    // it started gets it signalled, once a second until the key is present.
    if (handOvers > 0 && service) {
      if (KeyPresent()) {
        handOvers = 0;
      } else if (--handOvers % 5 == 4 && !logon.HandOver(account.c_str(), password)) {
        std::printf("the logon could not be handed over again\n");
      }
    }
    const bool console = IsNamedEventExist("MV_VANDU_UI_EVENT", FALSE) != FALSE;
    if (console) consoleSeen = true;
    // The console leaves with its service when that stops: only a console
    // that ends beside a running service ends the key.
    else if (consoleSeen && service)
      break;
    Sleep(200);
  }
  logon.End();
  std::printf("soft key removed\n");
  return 0;
}
