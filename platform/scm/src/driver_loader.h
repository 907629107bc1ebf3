// Kernel-driver services: loading a driver module into this process.
#pragma once
#include <string>

#include "win32/types.h"

namespace vandu::scm {

// Loads the driver module `name` and runs its entry; a Win32 error (0 on
// success).
DWORD LoadKernelDriver(const std::string& name);
// Runs the driver's unload routine and unloads it.
DWORD UnloadKernelDriver(const std::string& name);

}  // namespace vandu::scm
