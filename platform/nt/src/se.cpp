// Privilege checks of a request's issuer, decided by the machine's one
// identity rule.
#include "ntddk.h"
#include "nt/iomgr.h"
#include "win32/bcrypt.h"
#include "win32/identity.h"

// Decides whether the current process holds a privilege, and supplies random bytes. Kernel mode,
// process 0 and the host process pass at once; others are judged by their identity's system and
// admin flags, and a process without an identity is refused.
BOOLEAN SeSinglePrivilegeCheck(LUID privilege, KPROCESSOR_MODE previousMode) {
  if (previousMode == KernelMode) return TRUE;
  const auto pid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(PsGetCurrentProcessId()));
  if (pid == 0 || pid == vandu::nt::HostProcessId()) return TRUE;  // the machine itself
  auto who = vandu::nt::ProcessIdentity(pid);
  if (!who) return FALSE;
  switch (privilege.LowPart) {
    case SE_TCB_PRIVILEGE: return who->system ? TRUE : FALSE;
    case SE_LOAD_DRIVER_PRIVILEGE: return who->system || who->admin ? TRUE : FALSE;
    default: return FALSE;
  }
}

// On failure the buffer's contents must not be used.
NTSTATUS vandu::nt::GenRandom(PUCHAR buffer, ULONG length) {
  return BCryptGenRandom(nullptr, buffer, length, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == STATUS_SUCCESS
             ? STATUS_SUCCESS
             : STATUS_UNSUCCESSFUL;
}
