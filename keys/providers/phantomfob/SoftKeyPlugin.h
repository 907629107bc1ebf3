// Process-wide state of the soft-key plug-in that its key item uses.
#pragma once
#include "win32/types.h"

// Read the handed-over account (offset 32) and password (offset 96) texts
// from the logon channel; at most size - 1 characters and a NUL. FALSE when
// the channel is missing or does not hold a hand-over.
BOOL ReadLogonAccount(char* buffer, int size);
BOOL ReadLogonPassword(char* buffer, int size);
// Overwrites the handed-over password in the logon channel (the account
// stays, so the soft key remains listed).
BOOL WipeLogonPassword();
