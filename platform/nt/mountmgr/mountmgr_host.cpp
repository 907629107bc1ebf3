// Host module: the machine host has its mount manager from the start, as
// the system has before any volume driver loads.
#include "machine/host.h"
#include "nt/iomgr.h"

namespace {

void Start() { vandu::nt::LoadDriver("mountmgr"); }
void Stop() {}

}  // namespace

VANDU_HOST_MODULE(mountmgr, Start, Stop);
