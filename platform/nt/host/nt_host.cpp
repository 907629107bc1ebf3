// Host module: the machine host serves the devices of its loaded drivers
// from the moment it starts. The service control manager loads drivers
// with vandu::nt::LoadDriver when it starts kernel-driver services.
#include "machine/host.h"
#include "nt/devserver.h"
#include "nt/iomgr.h"

namespace {

void Start() { vandu::nt::StartDeviceServer(vandu::host::Root()); }
// The machine shuts down: drivers that asked for it hear IRP_MJ_SHUTDOWN.
void Stop() {
  vandu::nt::StopDeviceServer();
  vandu::nt::NotifyShutdown();
}

}  // namespace

VANDU_HOST_MODULE(nt, Start, Stop);
