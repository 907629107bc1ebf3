// The client of the message-channel driver: device names, control codes and
// records turned into calls. Handles are 0 when an open fails.
#pragma once
#include <windows.h>

#include "channel.h"

HANDLE ChannelOpenDevice(const char* name);
HANDLE ChannelOpenServerPort(const char* portName);
HANDLE ChannelOpenClient();
BOOL ChannelPeekConnect(HANDLE port, ULONGLONG* id);
BOOL ChannelOpenConnection(HANDLE port, ULONGLONG id, HANDLE* connection);
BOOL ChannelSend(HANDLE h, const void* buffer, DWORD length);
BOOL ChannelConnect(HANDLE h, const char* portName);
BOOL ChannelReceive(HANDLE h, void* buffer, DWORD n, DWORD* length, DWORD* second);
// Who is at the other end of a connection (the client, seen from the
// service) or of a connected client (the server).
BOOL ChannelQueryPeer(HANDLE h, CHANNEL_PEER_RECORD* peer);
