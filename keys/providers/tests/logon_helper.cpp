// Stands in for the soft-key logon tool in the machine test: writes a logon
// hand-over into the channel and raises the two events, or ends the logon.
//   logon_helper handoff ACCOUNT PASSWORD
//   logon_helper garbage
//   logon_helper leave
#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

#include "KeyRecords.h"
#include "SoftKey.h"
#include "keycore/NullDacl.h"

namespace {

HANDLE SoftEvent(const char* name, BOOL manualReset) {
  keycore::NullDaclAttributes sa;
  HANDLE h = CreateEventA(sa.get(), manualReset, FALSE, name);
  return h ? h : OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  HANDLE signal = SoftEvent(SOFTKEY_EVENT_SIGNAL, FALSE);
  HANDLE state = SoftEvent(SOFTKEY_EVENT_SIGNAL_STATE, TRUE);
  if (!signal || !state) return 3;
  if (mode == "leave") {
    ResetEvent(state);
    SetEvent(signal);
    return 0;
  }
  SharedMemoryChannel channel(SOFTKEY_CHANNEL_NAME);
  if (!channel.Create()) return 4;
  if (mode == "handoff" && argc == 4) {
    LogonHandoffRecord record;
    if (!MakeLogonHandoffRecord(argv[2], argv[3], &record)) return 5;
    if (!channel.Write(&record, sizeof record)) return 6;
  } else if (mode == "garbage") {
    BYTE junk[160];
    for (int i = 0; i < 160; ++i) junk[i] = static_cast<BYTE>(i * 37 + 11);
    if (!channel.Write(junk, sizeof junk)) return 6;
  } else {
    return 2;
  }
  SetEvent(state);
  SetEvent(signal);
  // The tool's mapping lives while a handle is open: the plug-in takes its
  // own on the signal (the real tool stays running).
  Sleep(300);
  return 0;
}
