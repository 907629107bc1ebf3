// The service control manager of a machine, run by the machine host (or by
// a test in its own process). It serves the service API of every process of
// the machine on the socket "scm.sock" in the machine root, keeps the
// service database in the registry (HKLM\SYSTEM\CurrentControlSet\Services),
// starts own-process services as LocalSystem processes and kernel-driver
// services by loading their driver module into this process.
#pragma once
#include <cstdint>
#include <string>

#include "win32/types.h"

namespace vandu::scm {

// Listens, then boots: removes services marked for deletion, loads the
// boot- and system-start drivers and starts the automatic services (these
// in the background). False when the socket cannot be made. Idempotent.
bool StartManager();

// Stops accepting requests, asks every running service process to stop
// (SERVICE_CONTROL_STOP when it accepts it), waits up to `graceMs` for them
// to end (by default as long as Windows waits at shutdown) and ends the rest.
void StopManager(unsigned graceMs = 20000);

// Sends a control with its event data to the control handler of the service
// that runs as process `pid`, without waiting for its answer (device events).
DWORD DeliverServiceControl(uint32_t pid, DWORD control, DWORD eventType, const std::string& data);

}  // namespace vandu::scm
