// Debugger output: every call appends one line to the machine's debug log
// (MachinePath("debug.log")); nothing else writes there. Lines from all
// threads and processes of the machine interleave whole. A trailing line
// break of the text is not doubled; the A form takes ANSI (GBK) text, which
// is stored as UTF-8.
#pragma once
#include "win32/types.h"

void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);
inline void OutputDebugString(LPCSTR text) { OutputDebugStringA(text); }
inline void OutputDebugString(LPCWSTR text) { OutputDebugStringW(text); }
