// The service's trace lines: "<id:0x%x>,%s" with the calling thread's id and
// the formatted text, sent to the debugger (the machine's debug log).
#pragma once

// printf-style; the text and the line are each cut to 255 characters. The
// log keeps one line per call, so a cut line still ends there.
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
