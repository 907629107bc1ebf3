// The device server: serves the devices of this process's I/O manager to
// the machine's processes over a Unix-domain socket in the machine root.
#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_wire.h"
#include "nt/devserver.h"
#include "nt/iomgr.h"
#include "ntdddisk.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/memory.h"

namespace vandu::nt {
namespace {

using devwire::Completion;
using devwire::Request;

bool WriteAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n) {
    ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Binds or connects through the root folder's descriptor, so that long
// machine-root paths fit sun_path.
struct RootAddress {
  int dirFd = -1;
  sockaddr_un addr{};
  RootAddress(const std::string& root, const std::string& name) {
    dirFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dirFd, name.c_str());
  }
  ~RootAddress() {
    if (dirFd >= 0) ::close(dirFd);
  }
};

// A client's shared buffer, mapped here; requests in flight hold it.
struct SharedBuffer {
  void* base = nullptr;
  size_t size = 0;
  ~SharedBuffer() {
    if (base) ::munmap(base, size);
  }
};

// Maps a client's buffer: a sealed memfd that cannot shrink under us.
std::shared_ptr<SharedBuffer> MapShared(int fd, uint64_t size) {
  struct stat st {};
  if (fd < 0 || size == 0 || size > devwire::kMaxPayload || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < size)
    return nullptr;
  int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || !(seals & F_SEAL_SHRINK)) return nullptr;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  auto b = std::make_shared<SharedBuffer>();
  b->base = p;
  b->size = size;
  return b;
}

// The length of a whole disk or volume opened for reading, as its driver
// tells it; 0 for other opens. Within it the client may send one large read
// or write as several requests at once.
uint64_t DiskLength(PFILE_OBJECT file) {
  const ULONG type = file->DeviceObject->DeviceType;
  if ((type != FILE_DEVICE_DISK && type != FILE_DEVICE_DISK_FILE_SYSTEM) || file->FileName.Length || !file->ReadAccess)
    return 0;
  IoRequest r;
  r.major = IRP_MJ_DEVICE_CONTROL;
  r.code = IOCTL_DISK_GET_LENGTH_INFO;
  r.outputLength = sizeof(int64_t);
  r.owner = 1;
  int64_t length = 0;
  ULONG_PTR n = 0;
  if (SubmitAndWait(file, r, &length, &n) != STATUS_SUCCESS || n != sizeof length || length <= 0) return 0;
  return static_cast<uint64_t>(length);
}

struct Connection {
  int fd = -1;
  std::shared_ptr<const ident::Caller> caller;  // the process that connected
  std::mutex writeMutex;
  PFILE_OBJECT file = nullptr;
  std::atomic<int> inflight{0};
  std::atomic<bool> eof{false};
  std::atomic<bool> closed{false};

  void Reply(uint64_t id, NTSTATUS status, ULONG_PTR info, const void* data, uint32_t dataSize, uint32_t shared = 0,
             uint32_t flags = 0) {
    Completion c{dataSize, status, id, info, shared, flags};
    std::lock_guard lock(writeMutex);
    if (closed) return;
    iovec iov[2] = {{&c, sizeof c}, {const_cast<void*>(data), dataSize}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = data && dataSize ? 2 : 1;
    size_t total = sizeof c + (m.msg_iovlen == 2 ? dataSize : 0);
    ssize_t r;
    do r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    if (r >= 0 && static_cast<size_t>(r) < total) {
      // Short write: send the rest plainly.
      size_t done = static_cast<size_t>(r);
      if (done < sizeof c) {
        WriteAll(fd, reinterpret_cast<char*>(&c) + done, sizeof c - done);
        done = sizeof c;
      }
      WriteAll(fd, static_cast<const char*>(data) + (done - sizeof c), total - done);
    }
  }

  // After the client closed its handle and every request completed.
  void MaybeFinish() {
    if (eof && inflight == 0) {
      std::lock_guard lock(writeMutex);
      if (!closed.exchange(true)) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }
    }
  }
};

void Serve(std::shared_ptr<Connection> c) {
  // Who connected is decided once, here; the handle is that process's, and
  // ends with it, whoever holds the socket afterwards.
  c->caller = ident::CallerOfSocket(c->fd);
  if (!c->caller) {
    c->eof = true;
    c->MaybeFinish();
    return;
  }
  SetRequestor(c->caller->pid(), c->caller->who());
  // Requests are passed to the drivers at the system worker threads'
  // priority, so that a busy machine does not hold them up here.
  KeSetPriorityThread(KeGetCurrentThread(), 13);
  Request q;
  std::vector<char> payload;
  std::vector<std::shared_ptr<SharedBuffer>> buffers(devwire::kMaxBuffers);
  devwire::Reader reader(c->fd, true);
  auto readPayload = [&](uint32_t size) {
    if (size > devwire::kMaxPayload) return false;
    if (payload.size() < size) payload.resize(size);
    return size == 0 || reader.Read(payload.data(), size);
  };
  // First the open.
  if (!reader.Read(&q, sizeof q) || q.op != devwire::kOpen || !readPayload(q.size) || q.size % 2) {
    c->eof = true;
    c->MaybeFinish();
    return;
  }
  std::u16string path(q.size / 2, u'\0');
  std::memcpy(path.data(), payload.data(), q.size);
  NTSTATUS status = c->caller->Alive() ? OpenFile(path, q.code, q.outLength, &c->file, LocalLinkMap(c->caller->who()))
                                       : STATUS_ACCESS_DENIED;
  c->Reply(q.id, status, NT_SUCCESS(status) ? DiskLength(c->file) : 0, nullptr, 0);
  if (!NT_SUCCESS(status)) {
    c->eof = true;
    c->MaybeFinish();
    return;
  }
  while (reader.Read(&q, sizeof q) && readPayload(q.size)) {
    if (!c->caller->Alive()) break;  // the process that opened it has ended
    if (q.op == devwire::kCancel) {
      CancelFileIo(c->file, q.owner);
      continue;
    }
    if (q.op == devwire::kMapBuffer) {
      int fd = reader.TakeFd();
      if (q.code < buffers.size()) buffers[q.code] = MapShared(fd, static_cast<uint64_t>(q.offset));
      if (fd >= 0) ::close(fd);
      continue;
    }
    IoRequest r;
    r.owner = q.owner ? q.owner : 1;
    r.offset = q.offset;
    switch (q.op) {
      case devwire::kIoctl:
        r.major = IRP_MJ_DEVICE_CONTROL;
        r.code = q.code;
        r.outputLength = q.outLength;
        break;
      case devwire::kRead:
        r.major = IRP_MJ_READ;
        r.outputLength = q.outLength;
        break;
      case devwire::kWrite: r.major = IRP_MJ_WRITE; break;
      case devwire::kFlush: r.major = IRP_MJ_FLUSH_BUFFERS; break;
      default: c->Reply(q.id, STATUS_INVALID_PARAMETER, 0, nullptr, 0); continue;
    }
    if (q.outLength > devwire::kMaxPayload) {
      c->Reply(q.id, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
      continue;
    }
    std::shared_ptr<SharedBuffer> shared;
    if (q.buffer) {
      // Input and output in a shared buffer: in place for reads and writes.
      if (q.buffer <= buffers.size()) shared = buffers[q.buffer - 1];
      if (!shared || q.size || q.inLength > shared->size || q.outLength > shared->size) {
        c->Reply(q.id, STATUS_INVALID_PARAMETER, 0, nullptr, 0);
        continue;
      }
      r.input = shared->base;
      r.inputLength = q.inLength;
      if (q.op == devwire::kRead || q.op == devwire::kWrite) r.buffer = shared->base;
      // While the read is the only request in flight, the client copies out
      // what is final as the driver reports it (with others in flight it
      // has their completions to deliver meanwhile).
      if (q.op == devwire::kRead) {
        const uint64_t id = q.id;
        r.progress = [c, id](ULONG at, ULONG n) {
          if (c->inflight == 1) c->Reply(id, STATUS_PENDING, at, nullptr, 0, n, devwire::kProgress);
        };
      }
    } else {
      r.input = payload.data();
      r.inputLength = q.size;
    }
    c->inflight++;
    uint64_t id = q.id;
    Submit(c->file, r, [c, id, shared](NTSTATUS st, ULONG_PTR info, const void* out) {
      bool hasData = out && info && static_cast<ULONG>(st) < 0xC0000000u;
      if (shared) {
        uint32_t n = hasData ? static_cast<uint32_t>(std::min<ULONG_PTR>(info, shared->size)) : 0;
        if (n && out != shared->base) devwire::CopyData(shared->base, out, n);
        c->Reply(id, st, info, nullptr, 0, n);
      } else {
        c->Reply(id, st, info, hasData ? out : nullptr, hasData ? static_cast<uint32_t>(info) : 0);
      }
      c->inflight--;
      c->MaybeFinish();
    });
    // The request took its own copy of the input.
    if (!q.buffer && q.size) SecureWipe(payload.data(), q.size);
  }
  // The handle was closed or its process ended; its requests may have carried secrets.
  if (!payload.empty()) SecureWipe(payload.data(), payload.size());
  c->inflight++;
  // Its cleanup tells the driver whether the handle closes as its process ends.
  SetRequestorEnding(c->caller->Ending());
  CloseFile(c->file);
  SetRequestorEnding(false);
  c->eof = true;
  c->inflight--;
  c->MaybeFinish();
}

struct Server {
  int listenFd = -1;
  int wakeFd[2] = {-1, -1};
  std::thread thread;
  std::string path;
};
std::mutex g_serverMutex;
Server* g_server = nullptr;

void AcceptLoop(Server* s) {
  uid_t self = ::getuid();
  for (;;) {
    pollfd p[2] = {{s->listenFd, POLLIN, 0}, {s->wakeFd[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int fd = ::accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != self && cred.uid != 0)) {
      ::close(fd);  // only the machine's own user reaches its devices
      continue;
    }
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    std::thread(Serve, c).detach();
  }
}

}  // namespace

bool StartDeviceServer(const std::string& rootOrEmpty) {
  ident::BecomeMachine();  // it decides who its callers are
  std::lock_guard lock(g_serverMutex);
  if (g_server) return true;
  const std::string root = rootOrEmpty.empty() ? MachineRoot() : rootOrEmpty;
  auto* s = new Server;
  RootAddress a(root, devwire::SocketName());
  s->path = root + "/" + devwire::SocketName();
  s->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(s->path.c_str());
  if (a.dirFd < 0 || s->listenFd < 0 || ::bind(s->listenFd, reinterpret_cast<sockaddr*>(&a.addr), sizeof a.addr) != 0 ||
      ::chmod(s->path.c_str(), 0600) != 0 || ::listen(s->listenFd, 64) != 0 || ::pipe2(s->wakeFd, O_CLOEXEC) != 0) {
    if (s->listenFd >= 0) ::close(s->listenFd);
    delete s;
    return false;
  }
  s->thread = std::thread(AcceptLoop, s);
  g_server = s;
  return true;
}

void StopDeviceServer() {
  std::lock_guard lock(g_serverMutex);
  if (!g_server) return;
  char b = 1;
  ssize_t w = ::write(g_server->wakeFd[1], &b, 1);
  (void)w;
  g_server->thread.join();
  ::close(g_server->listenFd);
  ::close(g_server->wakeFd[0]);
  ::close(g_server->wakeFd[1]);
  ::unlink(g_server->path.c_str());
  delete g_server;
  g_server = nullptr;
}

}  // namespace vandu::nt
