// The machine host's device server: the devices of this process's I/O
// manager, served to every process of the machine over the socket
// "nt.sock" in the machine root (see platform/win32/src/device_wire.h).
// Connections of other users are refused. A connection that closes is the
// handle's close: cleanup, cancellation of what is left, then close.
#pragma once
#include <string>

namespace vandu::nt {

// Starts serving the machine at `root` (empty: this process's machine root);
// idempotent; false when the socket cannot be made.
bool StartDeviceServer(const std::string& root = {});
// Stops accepting new opens; open handles keep working until closed.
void StopDeviceServer();

}  // namespace vandu::nt
