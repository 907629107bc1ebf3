// The framed messages between a process's service API and the service control manager, and its socket.
#include "service_wire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <win32/byteorder.h>
#include "win32/machine.h"

namespace vandu::scmwire {

namespace {

void PutU32(std::string* out, uint32_t v) {
  char b[4];
  le::Put32(b, v);
  out->append(b, 4);
}

// A stream socket may take only part of the data, so the loop goes on from where send stopped.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
// process.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means that the peer closed the connection, so a frame cut off halfway fails too.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Machine roots may be longer than sun_path: address the socket through an
// open descriptor of the root folder.
int WithAddress(const std::function<int(const sockaddr_un&)>& use) {
  int dirFd = ::open(MachineRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dirFd, SocketName().c_str());
  // The path leads through dirFd, so the descriptor must stay open until use has returned.
  int rc = use(addr);
  // close may overwrite errno, which belongs to the result of use.
  int saved = errno;
  ::close(dirFd);
  errno = saved;
  return rc;
}

}  // namespace

Msg& Msg::U32(uint32_t v) {
  std::string s;
  PutU32(&s, v);
  fields_.push_back(std::move(s));
  return *this;
}

Msg& Msg::Str(std::string_view s) {
  fields_.emplace_back(s);
  return *this;
}

// A missing field or one that is not four bytes long reads as 0, which the caller cannot tell from
// a zero that was sent.
uint32_t Msg::GetU32(size_t i) const {
  if (i >= fields_.size() || fields_[i].size() != 4) return 0;
  return le::Get32(fields_[i].data());
}

const std::string& Msg::GetStr(size_t i) const {
  // Static, so that the returned reference outlives the call.
  static const std::string empty;
  return i < fields_.size() ? fields_[i] : empty;
}

// Each field gets a length prefix, and so does the whole body. The fields "AB" and U32(5) make a
// body of 4+2+4+4 = 14 bytes and a frame of 18.
std::string Msg::Encode() const {
  std::string body;
  for (const auto& f : fields_) {
    PutU32(&body, static_cast<uint32_t>(f.size()));
    body += f;
  }
  std::string out;
  PutU32(&out, static_cast<uint32_t>(body.size()));
  return out + body;
}

bool Msg::Decode(std::string_view frame) {
  fields_.clear();
  size_t i = 0;
  while (i < frame.size()) {
    if (frame.size() - i < 4) return false;
    uint32_t n = le::Get32(frame.data() + i);
    i += 4;
    // Comparing with the bytes left, rather than adding n to i, cannot overflow on a huge length.
    if (n > frame.size() - i) return false;
    fields_.emplace_back(frame.substr(i, n));
    i += n;
  }
  // A frame without fields is refused, so a decoded message has at least one.
  return !fields_.empty();
}

bool SendMsg(int fd, const Msg& m) {
  std::string f = m.Encode();
  return WriteAll(fd, f.data(), f.size());
}

bool RecvMsg(int fd, Msg* m) {
  char h[4];
  if (!ReadAll(fd, h, 4)) return false;
  uint32_t n = le::Get32(h);
  // Checked before the allocation, so a bad length cannot ask for a huge buffer.
  if (n > kMaxFrame) return false;
  std::string body(n, '\0');
  if (n && !ReadAll(fd, body.data(), n)) return false;
  return m->Decode(body);
}

// The caller owns the returned descriptor. On failure the result is -1, with errno from the failed
// step.
int ConnectManager() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc =
      WithAddress([&](const sockaddr_un& a) { return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a); });
  if (rc < 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int ListenManager() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket file left by an earlier run would make bind fail with EADDRINUSE, so it is removed
  // first.
  if (fd < 0) return -1;
  ::unlink(MachinePath(SocketName()).c_str());
  int rc =
      WithAddress([&](const sockaddr_un& a) { return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a); });
  // Only the machine's own user (and root) reaches the manager.
  if (rc < 0 || ::chmod(MachinePath(SocketName()).c_str(), 0600) != 0 || ::listen(fd, 64) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vandu::scmwire
