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
//     reuse:DIR [keydisk:PATH]  connects to the host and its device server
//                   and says nothing; a child takes the sockets and this
//                   process ends. The child writes DIR/orphaned once it is
//                   gone, waits for DIR/go (another process then has this
//                   one's number) and uses each connection as this process
//                   would: "host" (the hello's error, "hostadmin" 1 when it
//                   was answered an administrator), "vexdisk" (a privileged
//                   request), "keydisk" (an INQUIRY on the key disk opened
//                   for reading and writing), "svc:8" and "svc:453" (service
//                   requests through a channel connection); NTSTATUS or the
//                   service's answer, -1 when the connection was closed
//     mkdir:PATH    make the folder PATH (open to all)
//     mkfile:PATH   make the file PATH
//     event:NAME    make the named event NAME with a NULL DACL
//     cmdline:PROGRAM:TEXT  1 when the command line of a running PROGRAM
//                   holds TEXT, 0 when it does not, -1 when none runs
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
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
#include "CCom.h"
#include "ServiceProtocol.h"
#include "VDiskControl.h"
#include "channel.h"
#include "device_wire.h"
#include "win32/dpapi.h"
#include "win32/hostcall.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/procfs.h"
#include "win32/setupapi.h"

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

// A host file's bytes; empty when it cannot be read (a process's file once
// the process ended).
std::string ReadHostFile(const std::string& path) {
  std::string out;
  return vandu::procfs::Read(path, &out) == 0 ? out : std::string();
}

// A connection to the host's socket `name` in the machine root, made and
// left unused.
int ConnectRoot(const std::string& name) {
  const int dir = open(vandu::MachineRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", dir, name.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(dir);
  if (!ok) close(fd);
  return ok ? fd : -1;
}

// One device handle spoken to on the device server's wire, one request at a
// time. Results: the request's NTSTATUS, -1 once the server closed it.
struct RawDevice {
  int fd = -1;
  uint64_t id = 0;
  std::vector<char> out;
  long Call(uint32_t op, uint32_t code, uint32_t outLength, const void* in, uint32_t inSize) {
    vandu::devwire::Request q{};
    q.op = op;
    q.id = ++id;
    q.code = code;
    q.outLength = outLength;
    q.size = inSize;
    q.owner = 1;
    std::string m(reinterpret_cast<const char*>(&q), sizeof q);
    m.append(static_cast<const char*>(in), inSize);
    if (send(fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) return -1;
    vandu::devwire::Completion c{};
    for (;;) {
      if (!ReadFully(&c, sizeof c)) return -1;
      out.assign(c.size, 0);
      if (c.size && !ReadFully(out.data(), c.size)) return -1;
      if (c.id == q.id && !(c.flags & vandu::devwire::kProgress)) return c.status;
    }
  }
  bool ReadFully(void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n) {
      const ssize_t r = recv(fd, b, n, 0);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  long Open(const std::string& name, uint32_t access) {
    std::u16string path = u"\\??\\" + std::u16string(name.begin(), name.end());
    return Call(vandu::devwire::kOpen, access, FILE_SHARE_READ | FILE_SHARE_WRITE, path.data(),
                static_cast<uint32_t>(path.size() * 2));
  }
};

// A service request over a channel connection made on `d`: the answer's
// status, or the failing request's NTSTATUS.
long RawService(RawDevice& d, uint16_t code) {
  long st = d.Open("Morvane_client", GENERIC_READ | GENERIC_WRITE);
  if (st != 0) return st;
  CHANNEL_CONNECT_RECORD record{};
  char port[32];
  MakePortName(7740, port, sizeof port);
  for (size_t i = 0; port[i] && i < 255; ++i) record.name[i] = static_cast<char16_t>(port[i]);
  if ((st = d.Call(vandu::devwire::kIoctl, CHANNEL_CONNECT, 0, &record, sizeof record)) != 0) return st;
  const std::vector<uint8_t> payload = Payload(code);
  MESSAGE_HEADER h = MakeMessageHeader(TYPE_REQUEST, 77, code, 0, static_cast<uint32_t>(payload.size()));
  std::string m(reinterpret_cast<const char*>(&h), sizeof h);
  m.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  if ((st = d.Call(vandu::devwire::kIoctl, CHANNEL_SEND, 0, m.data(), static_cast<uint32_t>(m.size()))) != 0) return st;
  for (int i = 0; i < 50; ++i) {
    if ((st = d.Call(vandu::devwire::kIoctl, CHANNEL_RECEIVE, MAX_MESSAGE_SIZE + 64, nullptr, 0)) != 0) return st;
    MESSAGE_HEADER r{};
    if (d.out.size() < sizeof(CHANNEL_MESSAGE_HEADER) + sizeof r) continue;
    std::memcpy(&r, d.out.data() + sizeof(CHANNEL_MESSAGE_HEADER), sizeof r);
    if (r.type == TYPE_RESPONSE && r.cookie == 77) return r.status;
  }
  return -2;
}

bool HostFileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void WriteHostFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen((path + ".new").c_str(), "w");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::rename((path + ".new").c_str(), path.c_str());
}

// The connections of a process that has ended, used by its child.
int Reuse(const std::string& dir, int argc, char** argv, int from) {
  std::string keyDisk;
  for (int i = from; i < argc; ++i)
    if (std::strncmp(argv[i], "keydisk:", 8) == 0) keyDisk = argv[i] + 8;
  const pid_t me = getpid();
  const int host = ConnectRoot("host.sock");
  RawDevice vexdisk, key, list, encrypt;
  for (RawDevice* d : {&vexdisk, &key, &list, &encrypt}) d->fd = ConnectRoot(vandu::devwire::SocketName());
  // Taken by the machine while this process runs.
  usleep(300 * 1000);
  WriteHostFile(dir + "/pid", std::to_string(me));
  std::fflush(stdout);
  const pid_t child = fork();
  if (child != 0) _exit(child > 0 ? 0 : 1);
  while (getppid() == me) usleep(1000);
  WriteHostFile(dir + "/orphaned", "1");
  for (int i = 0; i < 120000 && !HostFileExists(dir + "/go"); ++i) usleep(1000);
  long hostResult = -1, hostAdmin = 0;
  vandu::wire::Writer hello;
  hello.U32(static_cast<uint32_t>(me)).Str("").Str("").U8(0);
  vandu::wire::Frame f;
  if (vandu::wire::SendFrame(host, 1, vandu::hostcall::kHello, hello.str()) && vandu::wire::RecvFrame(host, &f)) {
    hostResult = f.code;
    vandu::wire::Reader r(f.body);
    r.U64();
    r.Str();
    r.Str();
    hostAdmin = r.U8();
  }
  std::printf("host %ld\nhostadmin %ld\n", hostResult, hostAdmin);
  long st = vexdisk.Open("VexDisk", 0);
  if (st == 0) st = vexdisk.Call(vandu::devwire::kIoctl, VDISK_WIPE_CACHE, 0, nullptr, 0);
  std::printf("vexdisk %ld\n", st);
  if (!keyDisk.empty()) {
    st = key.Open(keyDisk.substr(keyDisk.rfind('\\') + 1), GENERIC_READ | GENERIC_WRITE);
    if (st == 0) {
      struct {
        SCSI_PASS_THROUGH spt;
        UCHAR sense[24];
        UCHAR data[64];
      } q{};
      q.spt.Length = sizeof q.spt;
      q.spt.CdbLength = 6;
      q.spt.SenseInfoLength = sizeof q.sense;
      q.spt.DataIn = SCSI_IOCTL_DATA_IN;
      q.spt.DataTransferLength = 36;
      q.spt.TimeOutValue = 10;
      q.spt.DataBufferOffset = offsetof(decltype(q), data);
      q.spt.SenseInfoOffset = offsetof(decltype(q), sense);
      const UCHAR inquiry[6] = {0x12, 0, 0, 0, 36, 0};
      std::memcpy(q.spt.Cdb, inquiry, 6);
      st = key.Call(vandu::devwire::kIoctl, IOCTL_SCSI_PASS_THROUGH, sizeof q, &q, sizeof q);
    }
    std::printf("keydisk %ld\n", st);
  }
  std::printf("svc:8 %ld\n", RawService(list, REQUEST_QUERY_DISK_LIST));
  std::printf("svc:453 %ld\n", RawService(encrypt, REQUEST_ENCRYPT_DATA));
  std::printf("done 1\n");
  std::fflush(stdout);
  _exit(0);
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
    } else if (op.starts_with("reuse:")) {
      client.Close();
      return Reuse(op.substr(6), argc, argv, i + 1);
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
