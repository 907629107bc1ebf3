// Host module: the machine host serves the devices of its loaded drivers
// from the moment it starts. The service control manager loads drivers
// with vandu::nt::LoadDriver when it starts kernel-driver services.
#include "machine/host.h"
#include "nt/devserver.h"

namespace {

void Start() { vandu::nt::StartDeviceServer(vandu::host::Root()); }
void Stop() { vandu::nt::StopDeviceServer(); }

}  // namespace

VANDU_HOST_MODULE(nt, Start, Stop);
