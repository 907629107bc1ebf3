// The registry: hives in one database in the machine root, shared by all the
// machine's processes. Key and value names are matched without regard to case
// and keep their case. Functions return Win32 error codes (ERROR_SUCCESS on
// success); they do not set the last error. The A forms take and give GBK
// text; string data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is stored as UTF-16
// either way, so both forms see the same values.
#pragma once
#include "win32/types.h"

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_EXECUTE 0x00020019u
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM sam,
                     LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition);
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM sam,
                     LPSECURITY_ATTRIBUTES sa, PHKEY result, LPDWORD disposition);
LONG RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result);
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);
LONG RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LONG RegCloseKey(HKEY key);
LONG RegFlushKey(HKEY key);

// data NULL: *cbData gets the size. *cbData too small: ERROR_MORE_DATA and
// *cbData gets the size needed. Missing value: ERROR_FILE_NOT_FOUND.
LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
LONG RegDeleteValueA(HKEY key, LPCSTR name);
LONG RegDeleteValueW(HKEY key, LPCWSTR name);
// Fails with ERROR_ACCESS_DENIED while the key has subkeys.
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);

// Subkeys come in order of their names; values in the order they were made.
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPSTR keyClass,
                   LPDWORD cchClass, PFILETIME lastWriteTime);
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPWSTR keyClass,
                   LPDWORD cchClass, PFILETIME lastWriteTime);
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                   LPDWORD cbData);
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                   LPDWORD cbData);
LONG RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                      LPDWORD maxValueLen, LPDWORD securityDescriptor, PFILETIME lastWriteTime);
LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                      LPDWORD maxValueLen, LPDWORD securityDescriptor, PFILETIME lastWriteTime);

inline LONG RegCreateKeyEx(HKEY k, LPCSTR s, DWORD r, LPSTR c, DWORD o, REGSAM m, LPSECURITY_ATTRIBUTES a, PHKEY h,
                           LPDWORD d) {
  return RegCreateKeyExA(k, s, r, c, o, m, a, h, d);
}
inline LONG RegCreateKeyEx(HKEY k, LPCWSTR s, DWORD r, LPWSTR c, DWORD o, REGSAM m, LPSECURITY_ATTRIBUTES a, PHKEY h,
                           LPDWORD d) {
  return RegCreateKeyExW(k, s, r, c, o, m, a, h, d);
}
inline LONG RegCreateKey(HKEY k, LPCSTR s, PHKEY h) { return RegCreateKeyA(k, s, h); }
inline LONG RegOpenKeyEx(HKEY k, LPCSTR s, DWORD o, REGSAM m, PHKEY h) { return RegOpenKeyExA(k, s, o, m, h); }
inline LONG RegOpenKeyEx(HKEY k, LPCWSTR s, DWORD o, REGSAM m, PHKEY h) { return RegOpenKeyExW(k, s, o, m, h); }
inline LONG RegOpenKey(HKEY k, LPCSTR s, PHKEY h) { return RegOpenKeyA(k, s, h); }
inline LONG RegQueryValueEx(HKEY k, LPCSTR n, LPDWORD r, LPDWORD t, LPBYTE d, LPDWORD c) {
  return RegQueryValueExA(k, n, r, t, d, c);
}
inline LONG RegQueryValueEx(HKEY k, LPCWSTR n, LPDWORD r, LPDWORD t, LPBYTE d, LPDWORD c) {
  return RegQueryValueExW(k, n, r, t, d, c);
}
inline LONG RegSetValueEx(HKEY k, LPCSTR n, DWORD r, DWORD t, const BYTE* d, DWORD c) {
  return RegSetValueExA(k, n, r, t, d, c);
}
inline LONG RegSetValueEx(HKEY k, LPCWSTR n, DWORD r, DWORD t, const BYTE* d, DWORD c) {
  return RegSetValueExW(k, n, r, t, d, c);
}
inline LONG RegDeleteValue(HKEY k, LPCSTR n) { return RegDeleteValueA(k, n); }
inline LONG RegDeleteValue(HKEY k, LPCWSTR n) { return RegDeleteValueW(k, n); }
inline LONG RegDeleteKey(HKEY k, LPCSTR s) { return RegDeleteKeyA(k, s); }
inline LONG RegDeleteKey(HKEY k, LPCWSTR s) { return RegDeleteKeyW(k, s); }
inline LONG RegEnumKeyEx(HKEY k, DWORD i, LPSTR n, LPDWORD c, LPDWORD r, LPSTR cl, LPDWORD cc, PFILETIME t) {
  return RegEnumKeyExA(k, i, n, c, r, cl, cc, t);
}
inline LONG RegEnumKeyEx(HKEY k, DWORD i, LPWSTR n, LPDWORD c, LPDWORD r, LPWSTR cl, LPDWORD cc, PFILETIME t) {
  return RegEnumKeyExW(k, i, n, c, r, cl, cc, t);
}
inline LONG RegEnumValue(HKEY k, DWORD i, LPSTR n, LPDWORD c, LPDWORD r, LPDWORD t, LPBYTE d, LPDWORD cb) {
  return RegEnumValueA(k, i, n, c, r, t, d, cb);
}
inline LONG RegEnumValue(HKEY k, DWORD i, LPWSTR n, LPDWORD c, LPDWORD r, LPDWORD t, LPBYTE d, LPDWORD cb) {
  return RegEnumValueW(k, i, n, c, r, t, d, cb);
}
inline LONG RegQueryInfoKey(HKEY k, LPSTR c, LPDWORD cc, LPDWORD r, LPDWORD sk, LPDWORD msk, LPDWORD mc, LPDWORD v,
                            LPDWORD mvn, LPDWORD mv, LPDWORD sd, PFILETIME t) {
  return RegQueryInfoKeyA(k, c, cc, r, sk, msk, mc, v, mvn, mv, sd, t);
}
inline LONG RegQueryInfoKey(HKEY k, LPWSTR c, LPDWORD cc, LPDWORD r, LPDWORD sk, LPDWORD msk, LPDWORD mc, LPDWORD v,
                            LPDWORD mvn, LPDWORD mv, LPDWORD sd, PFILETIME t) {
  return RegQueryInfoKeyW(k, c, cc, r, sk, msk, mc, v, mvn, mv, sd, t);
}
