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
//     openimage     open the first box's image for reading
//     dellist       delete the key's box list
//     moveimage     rename the first box's image
//     raise OP...   the rest run by a child that asks for SYSTEM
//     forge OP...   the rest run by a child whose environment claims an
//                   administrator's logon (a made-up logon token)
//     orphan OP...  the rest run by a grandchild left to init (its parent
//                   gone), with an environment that asks for nothing
//     to:PATH       the output goes to the host file PATH from here on
//     least         1 when this process is the least identity
//     admin         1 when this process is an administrator
//     reparented    1 when this process's parent is no longer the one that
//                   started it
//     unprotect:PATH  CryptUnprotectData of the blob in host file PATH
//     hku           write a value on the HKEY_USERS root
//     stop          stop the machine (vmachine stop)
//     rmlink:NAME   remove the DOS device link NAME
//     setlink:NAME  (re)define the DOS device link NAME
//     mkdir:PATH    make the folder PATH (open to all)
//     mkfile:PATH   make the file PATH
//     event:NAME    make the named event NAME with a NULL DACL
//     cmdline:PROGRAM:TEXT  1 when the command line of a running PROGRAM
//                   holds TEXT, 0 when it does not, -1 when none runs
#include <spawn.h>
#include <sys/wait.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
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
#include "win32/dpapi.h"
#include "win32/hostcall.h"
#include "win32/identity.h"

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
    case REQUEST_MOUNT_DISK_BY_INDEX:
      u32(0);
      p.resize(8, 0);
      break;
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

bool Identity(const char* e) {
  for (const char* v : {"VANDU_USER=", "VANDU_ADMIN=", "VANDU_SESSION=", "VANDU_LOGON_TOKEN=", "VANDU_SCM_TOKEN="})
    if (std::strncmp(e, v, std::strlen(v)) == 0) return true;
  return false;
}

// The rest of the operations, run by a child with `claims` in place of
// this process's identity variables.
int Raise(const char* self, int argc, char** argv, int from, const std::vector<std::string>& claims) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!Identity(*e)) env.emplace_back(*e);
  env.insert(env.end(), claims.begin(), claims.end());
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

// The rest of the operations, run by a grandchild once its parent has
// ended (the kernel gives it a new parent), asking for no identity.
int Orphan(const char* self, int argc, char** argv, int from) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!Identity(*e)) env.emplace_back(*e);
  std::vector<char*> envp, args{const_cast<char*>(self)};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char parent[32] = "parent:";  // the grandchild's first parent, checked by "reparented"
  args.push_back(parent);
  for (int i = from; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fflush(stdout);
  pid_t mid = fork();
  if (mid < 0) return 1;
  if (mid == 0) {
    const pid_t me = getpid();
    char digits[16];
    int n = 0;
    for (pid_t v = me; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    for (int k = 0; k < n; ++k) parent[7 + k] = digits[n - 1 - k];
    pid_t leaf = fork();
    if (leaf == 0) {
      while (getppid() == me) usleep(1000);
      execve(self, args.data(), envp.data());
      _exit(127);
    }
    _exit(leaf > 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(mid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// What any process of the uid reads of the others: their command lines.
long CommandLineHolds(const std::string& program, const std::string& text) {
  for (int tries = 0; tries < 200; ++tries) {
    long seen = -1;
    if (DIR* d = opendir("/proc")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9' || std::atoi(e->d_name) == getpid()) continue;
        std::string line = ReadHostFile(std::string("/proc/") + e->d_name + "/cmdline");
        if (line.find(program) == std::string::npos) continue;
        seen = std::max(seen, line.find(text) != std::string::npos ? 1L : 0L);
      }
      closedir(d);
    }
    if (seen >= 0) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Known to the machine first, so that a child is judged as ours.
  HANDLE known = CreateEventA(nullptr, FALSE, FALSE, "Local\\access_probe");
  if (known) CloseHandle(known);
  boxwire::Client client;
  bool connected = false;
  pid_t startedBy = getppid();
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    long result = -1;
    if (op.starts_with("parent:")) {
      startedBy = static_cast<pid_t>(std::atoi(op.c_str() + 7));
      continue;
    } else if (op.starts_with("to:")) {
      if (!std::freopen(op.c_str() + 3, "a", stdout)) return 1;
      continue;
    } else if (op == "raise") {
      client.Close();
      return Raise(argv[0], argc, argv, i + 1, {"VANDU_USER=SYSTEM", "VANDU_ADMIN=1"});
    } else if (op == "forge") {
      client.Close();
      const std::string owner = vandu::ident::FromUid(static_cast<uint32_t>(geteuid())).user;
      return Raise(argv[0], argc, argv, i + 1,
                   {"VANDU_USER=" + owner, "VANDU_ADMIN=1",
                    std::string(vandu::ident::kLogonTokenVar) + "=" + "00112233445566778899aabbccddeeff"});
    } else if (op == "orphan") {
      client.Close();
      return Orphan(argv[0], argc, argv, i + 1);
    } else if (op == "least") {
      result = vandu::CurrentIdentity().user == vandu::ident::kLeastUser;
    } else if (op == "admin") {
      result = vandu::CurrentIdentity().admin || vandu::CurrentIdentity().system;
    } else if (op == "reparented") {
      result = getppid() != startedBy;
    } else if (op.starts_with("unprotect:")) {
      std::string blob = ReadHostFile(op.substr(10));
      DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())}, out{};
      result = Error(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
      if (out.pbData) LocalFree(out.pbData);
    } else if (op == "hku") {
      const char v[] = "probe";
      result = RegSetValueExA(HKEY_USERS, "VanduProbe", 0, REG_SZ, reinterpret_cast<const BYTE*>(v), sizeof v);
    } else if (op == "stop") {
      result = vandu::hostcall::StopHost() ? 0 : static_cast<long>(GetLastError());
    } else if (op.starts_with("rmlink:")) {
      result = Error(DefineDosDeviceA(DDD_REMOVE_DEFINITION, op.c_str() + 7, nullptr));
    } else if (op.starts_with("setlink:")) {
      result = Error(DefineDosDeviceA(DDD_RAW_TARGET_PATH, op.c_str() + 8, "\\Device\\Null"));
    } else if (op.starts_with("mkdir:")) {
      result = Error(CreateDirectoryA(op.c_str() + 6, nullptr));
    } else if (op.starts_with("mkfile:")) {
      HANDLE h = CreateFileA(op.c_str() + 7, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
      result = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    } else if (op.starts_with("event:")) {
      SECURITY_DESCRIPTOR sd;
      InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
      SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
      SECURITY_ATTRIBUTES all{sizeof all, &sd, FALSE};
      HANDLE h = CreateEventA(&all, TRUE, FALSE, op.c_str() + 6);
      result = h ? 0 : GetLastError();
      // Kept: a name made first is held for as long as the probe runs.
    } else if (op.starts_with("cmdline:")) {
      const size_t colon = op.find(':', 8);
      result = colon == std::string::npos ? -2 : CommandLineHolds(op.substr(8, colon - 8), op.substr(colon + 1));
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
      result =
          RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VanduProbe", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
      if (k) RegCloseKey(k);
    } else if (op == "svckey") {
      HKEY k = nullptr;
      result =
          RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VanduService", 0, KEY_SET_VALUE, &k);
      if (result == 0) {
        const char evil[] = "C:\\evil.exe";
        result = RegSetValueExA(k, "ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(evil), sizeof evil);
        RegCloseKey(k);
      }
    } else if (op == "section") {
      HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, SOFTKEY_CHANNEL_NAME);
      result = h ? 0 : GetLastError();
      if (h) CloseHandle(h);
    } else if (op == "openimage") {
      HANDLE h = CreateFileA("C:\\Vandu\\IMAGE1", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      result = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    } else if (op == "dellist") {
      result = Error(DeleteFileA("C:\\Vandu\\FAKEKEY-0001"));
    } else if (op == "moveimage") {
      result = Error(MoveFileA("C:\\Vandu\\IMAGE1", "C:\\Vandu\\IMAGE1.old"));
    } else if (op == "bind") {
      char name[32];
      MakePortName(7740, name, sizeof name);
      HANDLE h = ChannelOpenServerPort(name);
      result = h ? 0 : GetLastError();
      if (h) CloseHandle(h);
    }
    std::printf("%s %ld\n", op.c_str(), result);
  }
  std::printf("done 1\n");
  return 0;
}
