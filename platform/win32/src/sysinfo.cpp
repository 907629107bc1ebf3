// GetSystemInfo and GetNativeSystemInfo: the host's processors and page layout.
#include "win32/sysinfo.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void Fill(LPSYSTEM_INFO info, WORD arch) {
  std::memset(info, 0, sizeof *info);
  info->wProcessorArchitecture = arch;
  info->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFEFFFF);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  info->dwNumberOfProcessors = n > 0 ? static_cast<DWORD>(n) : 1;
  info->dwActiveProcessorMask =
      info->dwNumberOfProcessors >= 32 ? 0xFFFFFFFFu : ((1u << info->dwNumberOfProcessors) - 1);
  info->dwProcessorType = arch == PROCESSOR_ARCHITECTURE_AMD64  ? 8664
                          : arch == PROCESSOR_ARCHITECTURE_IA64 ? 2200
                                                                : 586;
  info->dwAllocationGranularity = 0x10000;
  info->wProcessorLevel = 6;
}

}  // namespace

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (info) Fill(info, PROCESSOR_ARCHITECTURE_INTEL);
}

extern "C" void GetNativeSystemInfo(LPSYSTEM_INFO info) {
  if (!info) return;
  WORD arch = PROCESSOR_ARCHITECTURE_INTEL;
  if (const char* a = std::getenv("VANDU_MACHINE_ARCH")) {
    if (strcasecmp(a, "amd64") == 0)
      arch = PROCESSOR_ARCHITECTURE_AMD64;
    else if (strcasecmp(a, "ia64") == 0)
      arch = PROCESSOR_ARCHITECTURE_IA64;
  }
  Fill(info, arch);
}
