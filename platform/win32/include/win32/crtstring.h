// The C run-time's case-insensitive byte-string compares: ASCII letters fold,
// every other byte compares by value (as in the "C" locale).
#pragma once
#include <cstddef>

int _stricmp(const char* a, const char* b);
// At most `count` bytes.
int _strnicmp(const char* a, const char* b, size_t count);
