// The machine's user accounts, logons checked by the machine host, and the
// host's table of the processes it serves.
//
// An account is a name (compared without regard to case) with a password,
// kept by the host as a salted hash in the machine root ("accounts", 0600);
// only administrators and SYSTEM add, change or remove accounts. A logon
// (CreateProcessWithLogonW) sends the name and password to the host, which
// checks them and answers a one-time token for one direct child of the
// caller: that child then is the account's identity (a standard user unless
// the account is an administrator), in the caller's session, whatever its
// environment says. A wrong name or password fails with ERROR_LOGON_FAILURE.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "win32/base.h"
#include "win32/process.h"
#include "win32/types.h"

#ifndef ERROR_LOGON_FAILURE
#define ERROR_LOGON_FAILURE 1326L
#endif
#ifndef ERROR_NONE_MAPPED
#define ERROR_NONE_MAPPED 1332L
#endif

#define LOGON_WITH_PROFILE 0x00000001u
#define LOGON_NETCREDENTIALS_ONLY 0x00000002u

// Starts a program as another account of the machine. Looked up at run time
// in "advapi32.dll" as well. The process handles land in *processInformation.
extern "C" BOOL CreateProcessWithLogonW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonFlags,
                                        LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags,
                                        LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                        LPPROCESS_INFORMATION processInformation);

namespace vandu {

namespace hostcall {
enum : uint32_t {
  kAccountSet = 0x0701,     // {str name, str password, u8 admin} -> {} ; administrators only
  kAccountRemove = 0x0702,  // {str name} -> {}
  kLogon = 0x0703,          // {str name, str password} -> {str token, str name, u8 admin}
  kProcesses = 0x0704,      // {} -> {u32 n, n x {u32 pid, str user, str session, u8 admin, u8 system}}
};
}  // namespace hostcall

// Adds an account or changes its password (UTF-8); false with the last error.
bool SetMachineAccount(const std::string& name, const std::string& password, bool admin);
bool RemoveMachineAccount(const std::string& name);

struct MachineProcess {
  uint32_t pid = 0;
  std::string user, session;
  bool admin = false, system = false;
};
// The processes the host serves now, with the identities it gave them.
bool ListMachineProcesses(std::vector<MachineProcess>* out);

}  // namespace vandu
