// The message-channel driver's calls: ports, connections, send, receive and the peer's record.
#include "ChannelApi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel.h"

HANDLE ChannelOpenDevice(const char* name) {
  std::string path = std::string("\\\\.\\") + name;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

HANDLE ChannelOpenServerPort(const char* portName) {
  return ChannelOpenDevice((std::string("Morvane_server\\") + portName).c_str());
}

HANDLE ChannelOpenClient() { return ChannelOpenDevice("Morvane_client"); }

BOOL ChannelPeekConnect(HANDLE port, ULONGLONG* id) {
  *id = 0;
  // The id occupies bytes 12 to 19, so a reply shorter than 20 bytes cannot hold it and counts as
  // a failure.
  unsigned char buffer[21] = {};
  DWORD got = 0;
  if (!DeviceIoControl(port, CHANNEL_RECEIVE, nullptr, 0, buffer, sizeof buffer, &got, nullptr) || got < 20)
    return FALSE;
  std::memcpy(id, buffer + 12, sizeof *id);
  return TRUE;
}

BOOL ChannelOpenConnection(HANDLE port, ULONGLONG id, HANDLE* connection) {
  *connection = nullptr;
  if (!port) return FALSE;
  char name[64];
  // The id alone names the connection; the port handle is only tested for null.
  std::snprintf(name, sizeof name, "%s\\%llu", "Morvane_server", static_cast<unsigned long long>(id));
  *connection = ChannelOpenDevice(name);
  return *connection != nullptr;
}

BOOL ChannelSend(HANDLE h, const void* buffer, DWORD length) {
  DWORD done = 0;
  return DeviceIoControl(h, CHANNEL_SEND, const_cast<void*>(buffer), length, nullptr, 0, &done, nullptr);
}

BOOL ChannelConnect(HANDLE h, const char* portName) {
  CHANNEL_CONNECT_RECORD record{};
  // Longer names are cut to the record's 255 characters.
  int n = MultiByteToWideChar(CP_ACP, 0, portName, -1, reinterpret_cast<LPWSTR>(record.name), 256);
  // The first conversion fails when the name and its terminator exceed 256 wide characters. A
  // 300-character name is then converted into the larger buffer and its first 255 characters are
  // copied; one too long even for 1024 fails the call.
  if (n == 0) {
    WCHAR wide[1024];
    n = MultiByteToWideChar(CP_ACP, 0, portName, -1, wide, 1024);
    if (n == 0) return FALSE;
    std::memcpy(record.name, wide, 255 * sizeof(WCHAR));
  }
  // The cut copy brings no terminator of its own.
  record.name[255] = 0;
  DWORD done = 0;
  return DeviceIoControl(h, CHANNEL_CONNECT, &record, sizeof record, nullptr, 0, &done, nullptr);
}

BOOL ChannelReceive(HANDLE h, void* buffer, DWORD n, DWORD* length, DWORD* second) {
  *length = 0;
  if (second) *second = 0;
  DWORD size = n + sizeof(CHANNEL_MESSAGE_HEADER);
  auto* raw = static_cast<unsigned char*>(std::malloc(size));
  if (!raw) return FALSE;
  // The calling thread waits in the request itself: closing the handle
  // from another thread ends it, as the receive threads rely on.
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, CHANNEL_RECEIVE, nullptr, 0, raw, size, &got, nullptr);
  if (ok && got >= sizeof(CHANNEL_MESSAGE_HEADER)) {
    CHANNEL_MESSAGE_HEADER hdr;
    std::memcpy(&hdr, raw, sizeof hdr);
    // Takes the smaller of the length the header claims and the bytes that arrived behind it: a
    // header claiming 100 with 40 bytes present yields 40. As got never exceeds size, the copy
    // stays within the caller's n bytes.
    DWORD take = std::min<DWORD>(hdr.length, got - static_cast<DWORD>(sizeof hdr));
    std::memcpy(buffer, raw + sizeof hdr, take);
    *length = take;
    if (second) *second = hdr.length2;
  } else {
    // A reply too short for its header is a failure even when the request succeeded.
    ok = FALSE;
  }
  SecureWipe(raw, size);  // messages carry passwords and keys
  std::free(raw);
  return ok;
}

// Succeeds only on a record of exactly the expected size, then ends both strings by force so that
// callers can read them as C strings.
BOOL ChannelQueryPeer(HANDLE h, CHANNEL_PEER_RECORD* peer) {
  *peer = CHANNEL_PEER_RECORD{};
  DWORD got = 0;
  if (!h || !DeviceIoControl(h, CHANNEL_QUERY_PEER, nullptr, 0, peer, sizeof *peer, &got, nullptr) ||
      got != sizeof *peer)
    return FALSE;
  peer->user[sizeof peer->user - 1] = 0;
  peer->session[sizeof peer->session - 1] = 0;
  return TRUE;
}
