// SHFileOperationW over the machine's file calls: copies and moves of files
// and whole folders into a target folder, deletion of items.
#include <string>
#include <vector>

#include "shlobj.h"

namespace {

// Splits the request's name lists, works out a target for each source and runs the items in order,
// stopping at the first failure with its error code; items finished before it stay done. Copying
// and deleting recurse through folders with the same small path helpers. g_confirm, set through
// vandu::SetFileOperationConfirm, is the one piece of shared state: CopyItem may ask it before
// writing over a file, and while it is null files are replaced without a question.
BOOL (*g_confirm)(LPCWSTR) = nullptr;

std::vector<std::u16string> List(LPCWSTR p) {
  std::vector<std::u16string> out;
  if (!p) return out;
  // An empty entry ends the list: "a\0b\0\0" yields a and b.
  while (*p) {
    std::u16string s(p);
    p += s.size() + 1;
    out.push_back(std::move(s));
  }
  return out;
}

std::u16string BaseName(const std::u16string& p) {
  size_t k = p.find_last_of(u"\\/");
  return k == std::u16string::npos ? p : p.substr(k + 1);
}

std::u16string Join(std::u16string dir, const std::u16string& name) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += u'\\';
  return dir + name;
}

bool IsDir(const std::u16string& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const std::u16string& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool MayReplace(const std::u16string& target, FILEOP_FLAGS flags) {
  if (flags & FOF_NOCONFIRMATION) return true;
  return g_confirm ? g_confirm(target.c_str()) != FALSE : true;
}

std::vector<std::u16string> Children(const std::u16string& dir) {
  std::vector<std::u16string> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(Join(dir, u"*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::u16string n(fd.cFileName);
    if (n != u"." && n != u"..") out.push_back(n);
  } while (FindNextFileW(h, &fd));
  // The names are gathered and the search closed before a caller recurses, so deleting the
  // children does not disturb a running search.
  FindClose(h);
  return out;
}

DWORD CopyItem(const std::u16string& from, const std::u16string& to, FILEOP_FLAGS flags) {
  if (IsDir(from)) {
    // A folder never goes into itself.
    std::u16string f = from, t = to;
    for (auto* s : {&f, &t})
      for (auto& c : *s) c = (c >= 'a' && c <= 'z') ? char16_t(c - 32) : (c == '/' ? u'\\' : c);
    // With case and slashes folded, C:\SRC\DIR\SRC is refused as a target for C:\SRC, while
    // C:\SRC2 passes because no backslash follows the prefix. Without this check the recursion
    // would keep finding the folders it had just made.
    if (t.size() > f.size() && t.compare(0, f.size(), f) == 0 && t[f.size()] == '\\') return ERROR_INVALID_PARAMETER;
    // A folder that already exists is merged into.
    if (!IsDir(to) && !CreateDirectoryW(to.c_str(), nullptr)) return GetLastError();
    for (auto& c : Children(from))
      if (DWORD e = CopyItem(Join(from, c), Join(to, c), flags)) return e;
    return 0;
  }
  if (Exists(to) && !MayReplace(to, flags)) return 0;
  return CopyFileW(from.c_str(), to.c_str(), FALSE) ? 0 : GetLastError();
}

DWORD DeleteItem(const std::u16string& p) {
  if (IsDir(p)) {
    // RemoveDirectoryW takes only an empty folder, so the children go first.
    for (auto& c : Children(p))
      if (DWORD e = DeleteItem(Join(p, c))) return e;
    return RemoveDirectoryW(p.c_str()) ? 0 : GetLastError();
  }
  // DeleteFileW refuses a read-only file, so the attributes are reset first.
  SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(p.c_str()) ? 0 : GetLastError();
}

}  // namespace

void vandu::SetFileOperationConfirm(BOOL (*confirm)(LPCWSTR)) { g_confirm = confirm; }

int SHFileOperationW(LPSHFILEOPSTRUCTW op) {
  if (!op) return ERROR_INVALID_PARAMETER;
  op->fAnyOperationsAborted = FALSE;
  auto from = List(op->pFrom);
  if (from.empty()) return ERROR_INVALID_PARAMETER;
  if (op->wFunc == FO_DELETE) {
    for (auto& f : from)
      if (DWORD e = DeleteItem(f)) return static_cast<int>(e);
    return 0;
  }
  if (op->wFunc != FO_COPY && op->wFunc != FO_MOVE && op->wFunc != FO_RENAME) return ERROR_INVALID_PARAMETER;
  auto to = List(op->pTo);
  if (to.empty()) return ERROR_INVALID_PARAMETER;
  // With unequal counts the flag is ignored and to[0] serves every item.
  bool multi = (op->fFlags & FOF_MULTIDESTFILES) && to.size() == from.size();
  for (size_t i = 0; i < from.size(); ++i) {
    if (!Exists(from[i])) return ERROR_FILE_NOT_FOUND;
    // One target folder takes every item under its own name; a target that
    // is not a folder names the copy of a single item.
    std::u16string target = multi ? to[i] : (IsDir(to[0]) ? Join(to[0], BaseName(from[i])) : to[0]);
    if (op->wFunc == FO_RENAME || op->wFunc == FO_MOVE) {
      if (MoveFileW(from[i].c_str(), target.c_str())) continue;
      // A failed rename ends with its error; a move goes on to copying instead.
      if (op->wFunc == FO_RENAME) return static_cast<int>(GetLastError());
    }
    if (DWORD e = CopyItem(from[i], target, op->fFlags)) return static_cast<int>(e);
    if (op->wFunc == FO_MOVE)
      if (DWORD e = DeleteItem(from[i])) return static_cast<int>(e);
  }
  return 0;
}
