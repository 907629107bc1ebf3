// Network volumes: the client of a remote volume server.
#include <cstring>

#include "vdisk_internal.h"

namespace vexdisk {

// Speaks a request-and-reply protocol with a remote volume server over the single TCP socket in
// the volume's state. The path parser fills in the peer, number and image name that mounting
// relies on; mounting then connects, announces the number, opens the image by name and tries its
// two headers. After that, reads and writes of whole sectors go through the same exchange routine.
// That routine takes no lock, so callers must run one exchange at a time. Sector data passes
// through unchanged: enciphering is left to the caller.
constexpr ULONG NETVOL_MAGIC = 0x88888888u;
enum : USHORT {
  NETVOL_HELLO = 2,
  NETVOL_READ_SECTORS = 4,
  NETVOL_WRITE_SECTORS = 5,
  NETVOL_OK = 9,
  NETVOL_OPEN = 11,
  NETVOL_READ_HEADER = 12,
};
// Replies longer than this are not drained: the connection is given up.
constexpr ULONG kMaxNetReply = 64u << 20;

#pragma pack(push, 1)
// Sent and received exactly as it lies in memory, hence the packing to 19 bytes; integers travel
// in the host's byte order.
struct NETVOL_HEADER {
  USHORT command;
  ULONG magic;
  ULONG first;
  ULONG second;
  ULONG length;
  UCHAR status;
};
#pragma pack(pop)
static_assert(sizeof(NETVOL_HEADER) == 19);

// "\\a.b.c.d\port\number\name": false when it does not parse.
bool netvol_parse_path(const WCHAR* path, VDISK_VOLUME_STATE* s) {
  size_t n = WideLen(path, VDISK_MAX_PATH);
  if (n <= 2 || path[0] != u'\\' || path[1] != u'\\') return false;
  size_t i = 2;
  uint8_t parts[4];
  for (int k = 0; k < 4; ++k) {
    ULONG v = 0;
    size_t digits = 0;
    while (i < n && path[i] >= u'0' && path[i] <= u'9') {
      v = v * 10 + (path[i++] - u'0');
      // Tested after each digit, so v never exceeds 2559 and cannot wrap: "256" is refused at its
      // third digit.
      if (v > 255) return false;
      ++digits;
    }
    if (!digits) return false;
    parts[k] = static_cast<uint8_t>(v);
    if (k < 3) {
      if (i >= n || path[i] != u'.') return false;
      ++i;
    } else if (i >= n || path[i] != u'\\') {
      return false;
    }
  }
  ++i;
  ULONG values[2];
  for (ULONG& v : values) {
    uint64_t x = 0;
    size_t digits = 0;
    while (i < n && path[i] >= u'0' && path[i] <= u'9') {
      x = x * 10 + (path[i++] - u'0');
      if (x > 0xFFFFFFFFull) return false;
      ++digits;
    }
    if (!digits || i >= n || path[i] != u'\\') return false;
    ++i;
    v = static_cast<ULONG>(x);
  }
  const size_t nameLength = n - i;
  // The name is sent as a 64-byte field, so 63 characters leave room for a closing zero.
  if (nameLength == 0 || nameLength > 63) return false;
  std::memset(s->imageName, 0, sizeof s->imageName);
  for (size_t k = 0; k < nameLength; ++k) {
    if (path[i + k] > 0x7F) return false;  // names travel as ANSI text
    s->imageName[k] = static_cast<char>(path[i + k]);
  }
  std::memset(&s->peer, 0, sizeof s->peer);
  s->peer.family = 2;
  s->peer.port = static_cast<USHORT>(values[0] & 0xFFFF);
  std::memcpy(&s->peer.address, parts, 4);
  s->number = values[1];
  // Set last, so a refused path never marks the volume as a network one, although imageName may
  // already have been overwritten.
  s->network = 1;
  return true;
}

bool netvol_recv_exact(KSOCKET* sock, void* buffer, ULONG n) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n) {
    LONG got = ksock_recv(sock, p, n);
    // TCP may hand over fewer bytes than asked for, so the loop goes on until n is used up; zero
    // or a negative result fails, with the buffer perhaps partly filled.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<ULONG>(got);
  }
  return true;
}

bool netvol_discard(KSOCKET* sock, ULONG n) {
  uint8_t scrap[100];
  while (n) {
    ULONG k = n < sizeof scrap ? n : sizeof scrap;
    if (!netvol_recv_exact(sock, scrap, k)) return false;
    n -= k;
  }
  return true;
}

// One exchange; the reply's payload must have `replyLength` bytes.
NTSTATUS netvol_exchange(VDISK_VOLUME_STATE* s, USHORT command, ULONG first, ULONG second, const void* payload,
                         ULONG length, void* reply, ULONG replyLength) {
  // Once a connection has been given up, every later exchange ends here; the value is negative, so
  // NT_SUCCESS rejects it.
  if (!s->socket) return static_cast<NTSTATUS>(0xFFFFFFFF);
  NETVOL_HEADER h{command, NETVOL_MAGIC, first, second, length, 0};
  LONG sent = ksock_send(s->socket, &h, sizeof h);
  if (sent < 0) return sent;
  if (length) {
    sent = ksock_send(s->socket, payload, length);
    if (sent < 0) return sent;
  }
  NETVOL_HEADER r;
  if (!netvol_recv_exact(s->socket, &r, sizeof r) || r.magic != NETVOL_MAGIC) return STATUS_UNSUCCESSFUL;
  // A refused or wrongly sized reply may still carry a payload. Draining it leaves the stream at
  // the next header, so the connection stays usable; a refusal of length 0 drains nothing.
  if (r.command != NETVOL_OK || r.status != 0 || r.length != replyLength) {
    if (r.length > kMaxNetReply || !netvol_discard(s->socket, r.length)) {
      ksock_close(s->socket);  // out of step for good
      s->socket = nullptr;
    }
    return STATUS_UNSUCCESSFUL;
  }
  if (replyLength && !netvol_recv_exact(s->socket, reply, replyLength)) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS netvol_read_header(VDISK_VOLUME_STATE* s, uint64_t offset, uint8_t* out) {
  uint8_t q[76] = {};
  // Request layout: name at 0, byte count at 64, offset at 68, which makes 64 + 4 + 8 = 76 bytes.
  std::memcpy(q, s->imageName, 64);
  const ULONG size = 512;
  std::memcpy(q + 64, &size, 4);
  std::memcpy(q + 68, &offset, 8);
  return netvol_exchange(s, NETVOL_READ_HEADER, 0, 0, q, sizeof q, out, 512);
}

NTSTATUS netvol_mount(VDISK_VOLUME_STATE* s, VDISK_MOUNT_RECORD* rec) {
  s->socket = ksock_create(KSOCK_TCP);
  if (!s->socket) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = ksock_connect(s->socket, s->peer);
  ULONG sectors = 0;
  if (NT_SUCCESS(st)) st = netvol_exchange(s, NETVOL_HELLO, 0, 0, &s->number, 4, nullptr, 0);
  if (NT_SUCCESS(st)) {
    char name[64] = {};
    std::memcpy(name, s->imageName, 64);
    st = netvol_exchange(s, NETVOL_OPEN, 0, 0, name, 64, &sectors, 4);
  }
  uint8_t* headers = nullptr;
  if (NT_SUCCESS(st)) {
    const uint64_t size = static_cast<uint64_t>(sectors) * 512;
    const uint64_t reserved = static_cast<uint64_t>(static_cast<ULONG>(rec->nReservedSize)) & ~511ull;
    // The second test also keeps the subtraction for the second header from wrapping below zero.
    if (size < static_cast<uint64_t>(kMinimumHostSize) || size < reserved + 1536 + 512) {
      rec->nResult = VDISK_ERR_VOLUME_SIZE;
    } else if (!(headers = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 1024, kTag)))) {
      st = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      st = netvol_read_header(s, 0, headers);
      // With 20480 sectors and nothing reserved, this header is read at 10485760 - 1536 =
      // 10484224, which is sector 20477.
      if (NT_SUCCESS(st)) st = netvol_read_header(s, size - (reserved + 1536), headers + 512);
      if (NT_SUCCESS(st)) st = TryHeaders(s, rec, headers, size, reserved);
      secure_wipe(headers, 1024);
      ExFreePoolWithTag(headers, kTag);
    }
  }
  // A volume can be refused through nResult while st still reports success, so the caller must
  // check both.
  if (!NT_SUCCESS(st) || rec->nResult != 0) {
    if (s->socket) ksock_close(s->socket);
    s->socket = nullptr;
    return st;
  }
  s->cylinders = s->dataSize / 512;
  SetDisplayPath(s);
  s->time = rec->time;
  return STATUS_SUCCESS;
}

// One read or write of `length` bytes at host byte offset `host`.
NTSTATUS netvol_io(VDISK_VOLUME_STATE* s, bool write, uint8_t* data, ULONG length, uint64_t host) {
  const uint64_t first = host / 512, count = length / 512;
  // Checked in 64 bits before the casts below, which would otherwise cut off high bits and address
  // the wrong sectors.
  if (first + count > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;  // beyond the wire's sector numbers
  // The count goes in the header's first field and the starting sector in its second: 4096 bytes
  // at host offset 1536 send 8, then 3.
  if (write) return netvol_exchange(s, NETVOL_WRITE_SECTORS, ULONG(count), ULONG(first), data, length, nullptr, 0);
  // A read reply ends in four extra bytes, and zero there means failure. Collecting it in a
  // separate buffer leaves the caller's data untouched unless both checks pass.
  auto* reply = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, length + 4, kTag));
  if (!reply) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = netvol_exchange(s, NETVOL_READ_SECTORS, ULONG(count), ULONG(first), nullptr, 0, reply, length + 4);
  ULONG tail = 0;
  if (NT_SUCCESS(st)) std::memcpy(&tail, reply + length, 4);
  if (NT_SUCCESS(st) && tail == 0) st = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(st)) std::memcpy(data, reply, length);
  ExFreePoolWithTag(reply, kTag);
  return st;
}

}  // namespace vexdisk
