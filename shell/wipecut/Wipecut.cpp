// Wipecut: the machine's stand-in for the shredding tool the context menu
// starts. "Wipecut -f PATH..." overwrites each file (folders: every file in
// them) with zeros and then with ones, flushes it to the disk, and deletes
// it; links are removed without touching what they point to. Each start is
// appended to C:\WINDOWS\Temp\Wipecut.log: the program, its switch and the
// number of paths, never the paths themselves.
#include <windows.h>

#include <string>
#include <vector>

namespace {

// A read-only file or folder can be neither written nor removed: the mark
// goes first, as the user asked for the item to be gone.
void ClearReadOnly(const std::u16string& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
}

bool Overwrite(const std::u16string& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  GetFileSizeEx(h, &size);
  std::vector<BYTE> block(64 * 1024);
  for (BYTE fill : {BYTE(0x00), BYTE(0xFF)}) {
    std::fill(block.begin(), block.end(), fill);
    LARGE_INTEGER zero{};
    SetFilePointerEx(h, zero, nullptr, FILE_BEGIN);
    for (LONGLONG left = size.QuadPart; left > 0;) {
      DWORD n = static_cast<DWORD>(std::min<LONGLONG>(left, static_cast<LONGLONG>(block.size())));
      DWORD done = 0;
      if (!WriteFile(h, block.data(), n, &done, nullptr) || done != n) {
        CloseHandle(h);
        return false;
      }
      left -= n;
    }
    FlushFileBuffers(h);
  }
  CloseHandle(h);
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(path.c_str()) != FALSE;
}

bool Shred(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  // A link (a junction, a symbolic link) is removed itself: what it points
  // to lies outside what was chosen and is neither overwritten nor entered.
  if (a & FILE_ATTRIBUTE_REPARSE_POINT)
    return ((a & FILE_ATTRIBUTE_DIRECTORY) && RemoveDirectoryW(path.c_str())) || DeleteFileW(path.c_str());
  ClearReadOnly(path, a);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return Overwrite(path);
  bool ok = true;
  WIN32_FIND_DATAW fd;
  HANDLE f = FindFirstFileW((path + u"\\*").c_str(), &fd);
  if (f != INVALID_HANDLE_VALUE) {
    do {
      std::u16string n(fd.cFileName);
      if (n != u"." && n != u"..") ok = Shred(path + u"\\" + n) && ok;
    } while (FindNextFileW(f, &fd));
    FindClose(f);
  }
  return RemoveDirectoryW(path.c_str()) && ok;
}

}  // namespace

int main() {
  const std::vector<std::u16string> args = vandu::SplitCommandLine(GetCommandLineW());
  HANDLE log =
      CreateFileA("C:\\WINDOWS\\Temp\\Wipecut.log", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (log != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER zero{};
    SetFilePointerEx(log, zero, nullptr, FILE_END);
    std::u16string entry = u"\"" + (args.empty() ? std::u16string() : args[0]) + u"\"";
    if (args.size() > 1) entry += u" " + args[1];
    std::string utf8 =
        vandu::WideToUtf8(entry) + ", " + std::to_string(args.size() > 2 ? args.size() - 2 : 0) + " paths\n";
    DWORD done = 0;
    WriteFile(log, utf8.data(), static_cast<DWORD>(utf8.size()), &done, nullptr);
    CloseHandle(log);
  }
  if (args.size() < 2 || args[1] != u"-f") return 2;
  int failed = 0;
  for (size_t i = 2; i < args.size(); ++i) failed += Shred(args[i]) ? 0 : 1;
  return failed ? 1 : 0;
}
