// CreateProcessWithLogonW and the account calls: the host checks the logon
// and issues the token that makes the child the account.
#include <cstring>

#include "process_internal.h"
#include "win32/accounts.h"
#include "win32/codepage.h"
#include "win32/hostcall.h"
#include "win32/identity.h"
#include <win32/memory.h>

namespace {}  // namespace

extern "C" BOOL CreateProcessWithLogonW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonFlags,
                                        LPCWSTR applicationName, LPWSTR commandLine, DWORD creationFlags,
                                        LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                        LPPROCESS_INFORMATION processInformation) {
  if (!userName || !*userName || !processInformation || !startupInfo ||
      ((!applicationName || !*applicationName) && (!commandLine || !*commandLine)) ||
      (logonFlags & ~(LOGON_WITH_PROFILE | LOGON_NETCREDENTIALS_ONLY))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The machine is the only domain: none, "" or ".".
  if (domain && *domain && std::u16string_view(domain) != u".") {
    SetLastError(ERROR_LOGON_FAILURE);
    return FALSE;
  }
  if (creationFlags & (CREATE_SUSPENDED | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::string secret = password ? vandu::WideToUtf8(std::u16string_view(password)) : std::string();
  vandu::wire::Writer w;
  w.Str(vandu::WideToUtf8(std::u16string_view(userName))).Str(secret);
  SecureWipe(secret);
  std::string body = w.take();
  vandu::hostcall::Reply reply;
  const bool reached = vandu::hostcall::Call(vandu::hostcall::kLogon, body, &reply);
  SecureWipe(body);
  if (!reached) return FALSE;
  if (reply.status != ERROR_SUCCESS) {
    SetLastError(reply.status);
    return FALSE;
  }
  vandu::wire::Reader r(reply.body);
  std::string token = r.Str(), account = r.Str();
  const bool admin = r.U8() != 0;
  if (!r.ok() || token.empty()) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  vandu::SpawnOptions options;
  options.env = {{vandu::ident::kLogonTokenVar, token}, {"VANDU_USER", account}, {"VANDU_ADMIN", admin ? "1" : "0"}};
  std::vector<std::string> block;
  if (environment) block = vandu::EnvironmentBlockEntries(environment, creationFlags & CREATE_UNICODE_ENVIRONMENT);
  std::u16string dir = currentDirectory ? std::u16string(currentDirectory) : std::u16string();
  PROCESS_INFORMATION pi{};
  if (!vandu::SpawnWith(applicationName ? applicationName : u"", commandLine ? commandLine : u"",
                        currentDirectory ? &dir : nullptr, environment ? &block : nullptr, options, &pi))
    return FALSE;
  *processInformation = pi;
  return TRUE;
}

namespace vandu {

namespace {
bool Simple(uint32_t op, std::string body) {
  hostcall::Reply reply;
  const bool reached = hostcall::Call(op, body, &reply);
  SecureWipe(body);
  if (!reached) return false;
  if (reply.status != ERROR_SUCCESS) {
    SetLastError(reply.status);
    return false;
  }
  return true;
}
}  // namespace

bool SetMachineAccount(const std::string& name, const std::string& password, bool admin) {
  return Simple(hostcall::kAccountSet, wire::Writer().Str(name).Str(password).U8(admin ? 1 : 0).take());
}

bool RemoveMachineAccount(const std::string& name) {
  return Simple(hostcall::kAccountRemove, wire::Writer().Str(name).take());
}

bool ListMachineProcesses(std::vector<MachineProcess>* out) {
  hostcall::Reply reply;
  if (!hostcall::Call(hostcall::kProcesses, {}, &reply)) return false;
  if (reply.status != ERROR_SUCCESS) {
    SetLastError(reply.status);
    return false;
  }
  wire::Reader r(reply.body);
  out->clear();
  for (uint32_t n = r.U32(); n && r.ok(); --n) {
    MachineProcess p;
    p.pid = r.U32();
    p.user = r.Str();
    p.session = r.Str();
    p.admin = r.U8() != 0;
    p.system = r.U8() != 0;
    if (r.ok()) out->push_back(std::move(p));
  }
  return r.ok();
}

}  // namespace vandu
