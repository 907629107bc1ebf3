// Control codes and records of the message-channel driver morvane_com.
#pragma once
#include <cstdint>

#define CHANNEL_DEVICE_TYPE 0x8000
#define CHANNEL_RECEIVE 0x80002004u  // CTL_CODE(0x8000, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define CHANNEL_SEND 0x80002008u     // CTL_CODE(0x8000, 0x802, ...)
#define CHANNEL_CONNECT 0x8000200Cu  // CTL_CODE(0x8000, 0x803, ...)
// On a connection: who the client is; on a connected client: who the server is.
#define CHANNEL_QUERY_PEER 0x80002010u  // CTL_CODE(0x8000, 0x804, ...)
#define CHANNEL_PEER_ADMIN 1u
#define CHANNEL_PEER_SYSTEM 2u

#define CHANNEL_KIND_DATA 0x80002008u
#define CHANNEL_KIND_CONNECT 0x8000200Cu

#pragma pack(push, 1)
struct CHANNEL_MESSAGE_HEADER {
  uint32_t kind;
  uint32_t length;
  uint32_t length2;
  uint64_t sender;
};
struct CHANNEL_CONNECT_RECORD {
  char16_t name[256];
};
struct CHANNEL_PEER_RECORD {
  uint32_t pid;
  uint32_t flags;  // CHANNEL_PEER_*
  char user[64];   // UTF-8, NUL-terminated
  char session[16];
};
#pragma pack(pop)
static_assert(sizeof(CHANNEL_MESSAGE_HEADER) == 20);
static_assert(sizeof(CHANNEL_CONNECT_RECORD) == 512);
