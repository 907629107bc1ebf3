// A box's autorun list file (VQZ_AUTORUN.conf) with its sealed passwords, and the launcher.
#include "AutoRunList.h"

#include <cstring>

#include "win32/dpapi.h"
#include "windows.h"
#include <win32/memory.h>

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that IsHexDigit has accepted: whatever falls outside the first two ranges is
// taken as upper case, so 'C' gives 12.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The high half of a byte comes first, the order Bytes expects: 0x3F becomes "3f".
std::string Hex(const BYTE* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += {digits[p[i] >> 4], digits[p[i] & 15]};
  return out;
}

// Bad input shortens the result instead of failing: "41g0" and "414" both give the single byte
// 0x41, since a pair must be complete and valid to count.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size() + 0 && IsHexDigit(hex[i]) && IsHexDigit(hex[i + 1]); i += 2)
    out += static_cast<char>(HexValue(hex[i]) << 4 | HexValue(hex[i + 1]));
  return out;
}

// The marker and the hex of the block protected for the current user;
// empty when protection fails (the password is then not written).
std::string ProtectPassword(const std::string& password) {
  // DATA_BLOB wants a writable pointer, so the call works on a copy, which is wiped below whether
  // or not protection succeeded.
  std::string copy = password;
  DATA_BLOB in{static_cast<DWORD>(copy.size()), reinterpret_cast<BYTE*>(copy.data())}, out{0, nullptr};
  std::string field;
  // CRYPTPROTECT_UI_FORBIDDEN makes the call fail rather than show a prompt. The output block is
  // allocated by the system and has to go back through LocalFree.
  if (CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) && out.pbData) {
    field = kProtectedMarker + Hex(out.pbData, out.cbData);
    LocalFree(out.pbData);
  }
  SecureWipe(copy);
  return field;
}

// The field must not be empty, because substr(1) steps over the marker; Load checks the marker
// first. On FALSE the password is left untouched and Load keeps the field as sealed.
bool UnprotectPassword(const std::string& field, std::string* password) {
  std::string block = Bytes(field.substr(1));
  DATA_BLOB in{static_cast<DWORD>(block.size()), reinterpret_cast<BYTE*>(block.data())}, out{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) || !out.pbData)
    return false;
  password->assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The system's block holds the clear password, so it is wiped before it is freed.
  SecureWipe(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return true;
}

// Reads the whole file; lines as fgets with a 1,024-byte buffer gives them
// in text mode (CR LF read as LF; a longer line comes in pieces).
bool ReadLines(const CString& path, std::vector<std::string>* lines) {
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  std::string data;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n) data.append(buf, n);
  CloseHandle(f);
  std::string text;
  // A CR is dropped just when an LF follows it; a lone CR stays in the text.
  for (size_t i = 0; i < data.size(); ++i)
    if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) text += data[i];
  SecureWipe(data);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t take = (end == std::string::npos ? text.size() : end + 1) - pos;
    // The LF counts towards the limit. A line of 1,500 bytes comes out as pieces of 1,023 and 477,
    // and Load parses each piece as a line of its own.
    if (take > kAutoRunLineLimit) take = kAutoRunLineLimit;
    lines->push_back(text.substr(pos, take));
    pos += take;
  }
  SecureWipe(text);
  return true;
}

}  // namespace

// Runs for every copy of an entry, including those the vector discards when it grows, so no
// discarded copy leaves its password in freed memory.
AUTORUN_ENTRY::~AUTORUN_ENTRY() { SecureWipe(password); }

std::string EncodeAutoRunField(const std::string& text) {
  // There is always at least one zero after the text, which is where DecodeAutoRunField stops: 5
  // characters take 16 bytes, 16 characters take 32.
  std::string block(text.size() / 16 * 16 + 16, '\0');
  std::memcpy(block.data(), text.data(), text.size());
  std::string out = Hex(reinterpret_cast<const BYTE*>(block.data()), block.size());
  SecureWipe(block);
  return out;
}

std::string DecodeAutoRunField(const std::string& field) {
  std::string bytes = Bytes(field);
  std::string text = bytes.substr(0, bytes.find('\0'));
  SecureWipe(bytes);
  return text;
}

CString CAutoRunList::FilePath() const {
  CString p;
  p.Format("%c:\\Vandu\\VQZ_AUTORUN.conf", letter_);
  return p;
}

BOOL CAutoRunList::Load() {
  std::vector<std::string> lines;
  if (!ReadLines(FilePath(), &lines)) return FALSE;
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::string fields[3];
    size_t start = 0;
    // The first two bars split the line and the third field takes the rest. After a missing bar,
    // start lies past the end, so the remaining fields are empty: "ab|cd" gives "ab", "cd" and "".
    for (int i = 0; i < 3; ++i) {
      size_t bar = i < 2 ? line.find('|', start) : std::string::npos;
      fields[i] =
          start <= line.size() ? line.substr(start, bar == std::string::npos ? std::string::npos : bar - start) : "";
      if (bar == std::string::npos) {
        start = line.size() + 1;
      } else {
        start = bar + 1;
      }
    }
    // A line without a path field makes no entry, so the next Save does not write it back.
    if (fields[0].empty()) continue;
    AUTORUN_ENTRY e;
    e.path = DecodeAutoRunField(fields[0]);
    if (!fields[1].empty()) e.user = DecodeAutoRunField(fields[1]);
    if (!fields[2].empty()) {
      // The marker is no hex digit, so it cannot be confused with a plain encoded field. A plain
      // field is still read, and the next Save writes it protected.
      if (fields[2][0] == kProtectedMarker) {
        if (!UnprotectPassword(fields[2], &e.password)) e.sealed = fields[2];
      } else {
        e.password = DecodeAutoRunField(fields[2]);
      }
    }
    // The box may be mounted under another letter than when the list was saved: "E:\a.exe" read
    // from a box now at G becomes "G:\a.exe".
    if (!e.path.empty())
      e.path[0] = letter_;
    else
      e.path = std::string(1, letter_);  // decoded to nothing: never started
    // The entry type declares its copy operations and destructor and so has no move constructor:
    // this copies, and e wipes its own password at the end of the pass.
    entries_.push_back(std::move(e));
    SecureWipe(fields[2]);
    SecureWipe(line);
  }
  return TRUE;
}

BOOL CAutoRunList::Save() {
  char folder[] = "?:\\Vandu";
  folder[0] = letter_;
  // The attributes are set just when this call created the folder; an existing one keeps what it
  // has.
  if (GetFileAttributesA(folder) == INVALID_FILE_ATTRIBUTES && CreateDirectoryA(folder, nullptr)) {
    DWORD a = GetFileAttributesA(folder);
    SetFileAttributesA(folder, (a == INVALID_FILE_ATTRIBUTES ? 0 : a) | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  }
  std::string text;
  bool complete = true;
  for (const AUTORUN_ENTRY& e : entries_) {
    std::string password;
    // A clear password wins over a sealed one. The sealed field goes back exactly as read, marker
    // included.
    if (!e.password.empty())
      password = ProtectPassword(e.password);
    else if (!e.sealed.empty())
      password = e.sealed;
    // The entry is still written, with an empty password field; the return value reports the loss.
    if (!e.password.empty() && password.empty()) complete = false;  // no protection here: not stored in the clear
    std::string line =
        EncodeAutoRunField(e.path) + "|" + (e.user.empty() ? "" : EncodeAutoRunField(e.user)) + "|" + password + "\r\n";
    SecureWipe(password);
    // ReadLines turns CR LF into LF, so a line of up to 1,024 bytes here fits the limit of 1,023;
    // a longer one would be read back in pieces.
    if (line.size() - 1 > kAutoRunLineLimit) {  // CR LF is one line end in text mode
      complete = false;
      SecureWipe(line);
      continue;
    }
    text += line;
    SecureWipe(line);
  }
  HANDLE f = CreateFileA(FilePath(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    SecureWipe(text);
    return FALSE;
  }
  DWORD written = 0;
  BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  // The flush stands first so that it runs even after a failed write.
  ok = FlushFileBuffers(f) && ok;
  CloseHandle(f);
  SecureWipe(text);
  return ok && complete;
}

BOOL RunAutoRunPrograms(char letter) {
  CAutoRunList list(letter);
  if (!list.Load()) return FALSE;
  using LogonFn = BOOL (*)(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                           LPPROCESS_INFORMATION);
  // Passing -1 as the length makes n include the terminating zero. A failed conversion gives a
  // string holding one zero character, which reads as empty.
  auto wide = [](const std::string& s) {
    int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
    std::u16string w(n > 0 ? static_cast<size_t>(n) : 1, u'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, reinterpret_cast<LPWSTR>(w.data()), n);
    return w;
  };
  for (int i = 0; i < list.GetCount(); ++i) {
    const AUTORUN_ENTRY& e = list.GetAt(i);
    // The shortest usable path is like "X:\a", four characters. This also skips the bare drive
    // letter that Load stores for an undecodable path.
    if (e.path.size() < 4) continue;
    PROCESS_INFORMATION pi{};
    BOOL started = FALSE;
    if (e.user.empty()) {
      STARTUPINFOA si{};
      si.cb = sizeof si;
      // The path goes in as the application name with no command line, so spaces in it need no
      // quotes.
      started = CreateProcessA(e.path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    } else {
      if (!e.sealed.empty()) continue;  // protected for someone else
      HMODULE advapi = LoadLibraryA("advapi32.dll");
      auto logon = advapi ? reinterpret_cast<LogonFn>(GetProcAddress(advapi, "CreateProcessWithLogonW")) : nullptr;
      // A missing library or function costs this entry alone; the loop goes on with the next one.
      if (!logon) {
        if (advapi) FreeLibrary(advapi);
        continue;
      }
      std::u16string user = wide(e.user), password = wide(e.password), path = wide(e.path);
      STARTUPINFOW si{};
      si.cb = sizeof si;
      started = logon(reinterpret_cast<LPCWSTR>(user.c_str()), nullptr, reinterpret_cast<LPCWSTR>(password.c_str()), 0,
                      reinterpret_cast<LPCWSTR>(path.c_str()), nullptr, 0, nullptr, nullptr, &si, &pi);
      // This wide copy is not covered by the entry's destructor, so it is cleared by hand.
      std::fill(password.begin(), password.end(), u'\0');
      FreeLibrary(advapi);
    }
    // Nothing waits for the program: closing the handles does not end it. A failed start is not
    // reported, as TRUE means that the list was read.
    if (started) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  return TRUE;
}
