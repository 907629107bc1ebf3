// Kernel-driver services loaded and unloaded through the kernel layer (refused in builds without it).
#include "driver_loader.h"

#include "win32/errors.h"

#ifdef VANDU_HAVE_NT
#include "nt/iomgr.h"
#endif

namespace vandu::scm {

#ifdef VANDU_HAVE_NT
namespace {

DWORD ToWin32(NTSTATUS status) {
  switch (static_cast<uint32_t>(status)) {
    case 0: return ERROR_SUCCESS;
    case 0xC000010Eu: return ERROR_SERVICE_ALREADY_RUNNING;  // image already loaded
    case 0xC0000034u:                                        // object name not found
    case 0xC000003Au:                                        // object path not found
    case 0xC0000135u: return ERROR_FILE_NOT_FOUND;           // module not found
    case 0xC0000022u: return ERROR_ACCESS_DENIED;
    case 0xC0000010u:                                        // invalid device request
    case 0xC0000002u: return ERROR_INVALID_SERVICE_CONTROL;  // not implemented (no unload)
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace

DWORD LoadKernelDriver(const std::string& name) { return ToWin32(nt::LoadDriver(name)); }
DWORD UnloadKernelDriver(const std::string& name) { return ToWin32(nt::UnloadDriver(name)); }
#else
DWORD LoadKernelDriver(const std::string&) { return ERROR_FILE_NOT_FOUND; }
DWORD UnloadKernelDriver(const std::string&) { return ERROR_INVALID_SERVICE_CONTROL; }
#endif

}  // namespace vandu::scm
