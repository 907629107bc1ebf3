// Code pages. The ANSI and OEM code page is 936 (GBK); wide strings are
// UTF-16 (char16_t). Host text (file names, Qt, terminals) is UTF-8.
#pragma once
#include <string>
#include <string_view>

#include "win32/types.h"

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_THREAD_ACP 3u
#define CP_GBK 936u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_COMPOSITECHECK 0x00000200u
#define WC_NO_BEST_FIT_CHARS 0x00000400u
#define WC_ERR_INVALID_CHARS 0x00000080u

UINT GetACP();
UINT GetOEMCP();

// Windows semantics: cbMultiByte/cchWideChar of -1 converts through the
// terminating NUL (and counts it); an output size of 0 returns the size
// needed without writing. Returns 0 on failure with ERROR_INSUFFICIENT_BUFFER,
// ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS or ERROR_NO_UNICODE_TRANSLATION.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wideChar,
                        int cchWideChar);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int cchWideChar, LPSTR multiByte, int cbMultiByte,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar);

// Counted string helpers for both character widths.
int lstrlenA(LPCSTR s);
int lstrlenW(LPCWSTR s);
LPSTR lstrcpyA(LPSTR dst, LPCSTR src);
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
// Copies at most max-1 characters and always terminates (max > 0).
LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int max);
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int max);
LPSTR lstrcatA(LPSTR dst, LPCSTR src);
LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
int lstrcmpA(LPCSTR a, LPCSTR b);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
// Case-insensitive compare (ASCII letters and the common Latin, Greek and
// Cyrillic letters fold; GBK double-byte characters compare as they are).
int lstrcmpiA(LPCSTR a, LPCSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);

inline int lstrlen(LPCSTR s) { return lstrlenA(s); }
inline int lstrlen(LPCWSTR s) { return lstrlenW(s); }
inline LPSTR lstrcpy(LPSTR d, LPCSTR s) { return lstrcpyA(d, s); }
inline LPWSTR lstrcpy(LPWSTR d, LPCWSTR s) { return lstrcpyW(d, s); }
inline LPSTR lstrcpyn(LPSTR d, LPCSTR s, int n) { return lstrcpynA(d, s, n); }
inline LPWSTR lstrcpyn(LPWSTR d, LPCWSTR s, int n) { return lstrcpynW(d, s, n); }
inline LPSTR lstrcat(LPSTR d, LPCSTR s) { return lstrcatA(d, s); }
inline LPWSTR lstrcat(LPWSTR d, LPCWSTR s) { return lstrcatW(d, s); }
inline int lstrcmp(LPCSTR a, LPCSTR b) { return lstrcmpA(a, b); }
inline int lstrcmp(LPCWSTR a, LPCWSTR b) { return lstrcmpW(a, b); }
inline int lstrcmpi(LPCSTR a, LPCSTR b) { return lstrcmpiA(a, b); }
inline int lstrcmpi(LPCWSTR a, LPCWSTR b) { return lstrcmpiW(a, b); }

namespace vandu {

// Conversions at the platform's edge. Invalid input is replaced, never
// dropped silently: '?' in GBK output, U+FFFD in UTF-8/UTF-16 output.
std::string GbkToUtf8(std::string_view gbk);
std::string Utf8ToGbk(std::string_view utf8);
std::u16string GbkToWide(std::string_view gbk);
std::string WideToGbk(std::u16string_view wide);
std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);

// Length of a NUL-terminated wide string.
size_t WideLength(const char16_t* s);

// Case folding used for Windows names (file names, registry names):
// returns the upper-case form of each UTF-16 unit.
char16_t FoldUpper(char16_t c);
std::u16string FoldUpper(std::u16string_view s);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace vandu
