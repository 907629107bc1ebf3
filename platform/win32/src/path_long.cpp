// GetLongPathName and GetShortPathName. Names on this system have no 8.3
// forms, so the long form is the path with each component as it is stored
// and the short form is the path itself, once it is known to exist.
#include <string>
#include <string_view>

#include "path_internal.h"
#include "win32/base.h"
#include "win32/files.h"

namespace {

using vandu::detail::CopyOut;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Length of the part that stays as given: "\\?\", then "X:\", "X:", "\",
// "\\server\share\" or nothing.
size_t RootLength(std::u16string_view p) {
  size_t at = 0;
  if (p.starts_with(u"\\\\?\\")) at = 4;
  std::u16string_view rest = p.substr(at);
  if (rest.size() >= 2 && rest[1] == u':') return at + (rest.size() > 2 && IsSeparator(rest[2]) ? 3 : 2);
  if (rest.size() >= 2 && IsSeparator(rest[0]) && IsSeparator(rest[1])) {
    size_t share = rest.find_first_of(u"\\/", 2);
    if (share == std::u16string_view::npos) return p.size();
    size_t end = rest.find_first_of(u"\\/", share + 1);
    return end == std::u16string_view::npos ? p.size() : at + end + 1;
  }
  if (!rest.empty() && IsSeparator(rest[0])) return at + 1;
  return at;
}

// The path with every component named as stored, or a Win32 error: file not
// found for a missing last component, path not found for a missing folder.
DWORD LongForm(std::u16string_view path, std::u16string* out) {
  size_t at = RootLength(path);
  std::u16string done(path.substr(0, at));
  while (at < path.size()) {
    size_t end = path.find_first_of(u"\\/", at);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string part(path.substr(at, end - at));
    const bool last = end >= path.size() || path.find_first_not_of(u"\\/", end) == std::u16string_view::npos;
    if (part.find_first_of(u"*?") != std::u16string::npos) return ERROR_INVALID_NAME;
    if (!part.empty() && part != u"." && part != u"..") {
      WIN32_FIND_DATAW found;
      HANDLE h = FindFirstFileW((done + part).c_str(), &found);
      if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        return !last || e == ERROR_PATH_NOT_FOUND ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
      }
      FindClose(h);
      part = found.cFileName;
    }
    done += part;
    if (end < path.size()) done += path[end];
    at = end + 1;
  }
  // The root alone ("C:\", "\\server\share\") must exist as well.
  if (RootLength(path) == path.size() && !path.empty() && GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES)
    return ERROR_PATH_NOT_FOUND;
  *out = std::move(done);
  return 0;
}

DWORD Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD size) {
  if (!shortPath) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string out;
  if (DWORD e = LongForm(shortPath, &out)) return Fail(e);
  return CopyOut(out, longPath, size);
}

DWORD GetLongPathNameA(LPCSTR shortPath, LPSTR longPath, DWORD size) {
  if (!shortPath) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string out;
  if (DWORD e = LongForm(vandu::GbkToWide(shortPath), &out)) return Fail(e);
  return CopyOut(vandu::WideToGbk(out), longPath, size);
}

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD size) {
  if (!longPath) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string checked;
  if (DWORD e = LongForm(longPath, &checked)) return Fail(e);
  return CopyOut(std::u16string(longPath), shortPath, size);
}

DWORD GetShortPathNameA(LPCSTR longPath, LPSTR shortPath, DWORD size) {
  if (!longPath) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string checked;
  if (DWORD e = LongForm(vandu::GbkToWide(longPath), &checked)) return Fail(e);
  return CopyOut(std::string(longPath), shortPath, size);
}
