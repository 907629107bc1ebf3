// netapi32.dll as programs load it by name: the statistics calls bound with
// GetProcAddress, exported under their plain names and passed on to the
// platform library.
#include "win32/statistics.h"

#define VANDU_DLL_EXPORT extern "C" __attribute__((visibility("default")))

VANDU_DLL_EXPORT NET_API_STATUS StatisticsGet(LPCWSTR server, LPCWSTR service, DWORD level, DWORD options,
                                              LPBYTE* buffer) __asm__("NetStatisticsGet");
NET_API_STATUS StatisticsGet(LPCWSTR server, LPCWSTR service, DWORD level, DWORD options, LPBYTE* buffer) {
  return NetStatisticsGet(server, service, level, options, buffer);
}

VANDU_DLL_EXPORT NET_API_STATUS BufferSize(LPVOID buffer, LPDWORD byteCount) __asm__("NetApiBufferSize");
NET_API_STATUS BufferSize(LPVOID buffer, LPDWORD byteCount) { return NetApiBufferSize(buffer, byteCount); }

VANDU_DLL_EXPORT NET_API_STATUS BufferFree(LPVOID buffer) __asm__("NetApiBufferFree");
NET_API_STATUS BufferFree(LPVOID buffer) { return NetApiBufferFree(buffer); }
