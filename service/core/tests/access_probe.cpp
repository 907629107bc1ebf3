// Tries operations of the machine under the identity it was started with
// and prints one "name result" line each: the service's answer status for
// service requests (0 served, 1 refused), the Win32 error for the rest.
//   access_probe OP...
//     svc:CODE      a service request with a payload that serves it
//     logon:PASS    REQUEST_LOGON
//     vexdisk       a privileged VexDisk request (VDISK_WIPE_CACHE)
//     hklm          create a key under HKLM\SOFTWARE
//     svckey        rewrite the service's ImagePath
//     section       open the soft key's hand-over section
//     bind          bind the service's channel port
//     raise OP...   the rest run by a child that asks for SYSTEM
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "ChannelApi.h"
#include "ChannelClient.h"
#include "SoftKey.h"
#include "VDiskControl.h"

extern char** environ;

namespace {

std::vector<uint8_t> Payload(uint16_t code) {
  std::vector<uint8_t> p;
  auto u32 = [&](uint32_t v) { p.insert(p.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
  switch (code) {
    case REQUEST_ENCRYPT_DATA:
    case REQUEST_DECRYPT_DATA:
      u32(16);
      p.resize(20, 0x5A);
      break;
    case REQUEST_GET_BACKUP_INFO: p.assign({'b', 'k', 0}); break;
    case REQUEST_CHANGE_PASSWORD: p.assign({'h', 'i', 'j', 'a', 'c', 'k', 0}); break;
    case REQUEST_DELETE_DISK:
    case REQUEST_MOUNT_DISK_BY_INDEX: u32(0); p.resize(8, 0); break;
    case REQUEST_CREATE_DISK: {
      CREATE_DISK_PARAMS c{};
      c.capacityMiB = 2;
      std::snprintf(c.name, sizeof c.name, "intruder");
      c.hostDrive = 'C';
      p.assign(reinterpret_cast<uint8_t*>(&c), reinterpret_cast<uint8_t*>(&c) + sizeof c);
      break;
    }
    default: break;
  }
  return p;
}

int Service(boxwire::Client& c, bool& connected, uint16_t code, const std::vector<uint8_t>& payload) {
  if (!connected) connected = c.Connect();
  if (!connected) return -1;
  return c.Status(code, payload);
}

DWORD Error(BOOL ok) { return ok ? 0 : GetLastError(); }

int Raise(const char* self, int argc, char** argv, int from) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VANDU_USER=", 11) && std::strncmp(*e, "VANDU_ADMIN=", 12)) env.emplace_back(*e);
  env.push_back("VANDU_USER=SYSTEM");
  env.push_back("VANDU_ADMIN=1");
  std::vector<char*> envp, args{const_cast<char*>(self)};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (int i = from; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, args.data(), envp.data()) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Known to the machine first, so that a child is judged as ours.
  HANDLE known = CreateEventA(nullptr, FALSE, FALSE, "Local\\access_probe");
  if (known) CloseHandle(known);
  boxwire::Client client;
  bool connected = false;
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    long result = -1;
    if (op == "raise") {
      client.Close();
      return Raise(argv[0], argc, argv, i + 1);
    } else if (op.starts_with("svc:")) {
      const auto code = static_cast<uint16_t>(std::atoi(op.c_str() + 4));
      result = Service(client, connected, code, Payload(code));
    } else if (op.starts_with("logon:")) {
      const std::string pw = op.substr(6);
      result = Service(client, connected, REQUEST_LOGON, std::vector<uint8_t>(pw.c_str(), pw.c_str() + pw.size() + 1));
    } else if (op == "vexdisk") {
      HANDLE h = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        result = GetLastError();
      } else {
        DWORD got = 0;
        result = Error(DeviceIoControl(h, VDISK_WIPE_CACHE, nullptr, 0, nullptr, 0, &got, nullptr));
        CloseHandle(h);
      }
    } else if (op == "hklm") {
      HKEY k = nullptr;
      result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VanduProbe", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                               nullptr);
      if (k) RegCloseKey(k);
    } else if (op == "svckey") {
      HKEY k = nullptr;
      result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VanduService", 0,
                             KEY_SET_VALUE, &k);
      if (result == 0) {
        const char evil[] = "C:\\evil.exe";
        result = RegSetValueExA(k, "ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(evil), sizeof evil);
        RegCloseKey(k);
      }
    } else if (op == "section") {
      HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, SOFTKEY_CHANNEL_NAME);
      result = h ? 0 : GetLastError();
      if (h) CloseHandle(h);
    } else if (op == "bind") {
      char name[32];
      MakePortName(7740, name, sizeof name);
      HANDLE h = ChannelOpenServerPort(name);
      result = h ? 0 : GetLastError();
      if (h) CloseHandle(h);
    }
    std::printf("%s %ld\n", op.c_str(), result);
  }
  return 0;
}
