// Settings with their defaults, password normalising, GBK-aware name texts, drive space, size texts.
#include "ConsoleShared.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "nimbra.h"

namespace {

// Gives the console's windows helpers that keep no state between calls: registry settings, text
// handling, drive and capacity arithmetic, and display texts. LastBackslash, WholeCharacters and
// IsAllowedNameText step through text with CharBytes, so the second byte of a double-byte
// character is not mistaken for punctuation. A failed query comes back as a fallback, 0 or an
// empty string, not as an error code, so callers have to treat those values as "unknown".
constexpr char kSettingsKey[] = "SOFTWARE\\Morvane\\Nimbra";

std::string Setting(const char* name, const char* fallback) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return fallback;
  char value[128] = {};
  // One byte less than the buffer, because a registry string may lack its terminator; the last
  // zero then ends it. A value over 127 bytes fails the query and gives the fallback.
  DWORD type = 0, size = sizeof value - 1;
  LONG r = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || type != REG_SZ || !value[0]) return fallback;
  return value;
}

}  // namespace

void NormalizePassword(const char* text, char buffer[12]) {
  std::memset(buffer, 0, 12);
  size_t n = text ? strnlen(text, 8) : 0;
  std::memcpy(buffer, text, n);
  // n is at most 8, so the count cannot go below zero: "abc" gives three letters and five spaces.
  std::memset(buffer + n, ' ', 8 - n);
  buffer[8] = 0;
}

std::string DefaultKeyPassword() { return Setting("DefaultKeyPassword", "90817263"); }
std::string DefaultBackupPassPhrase() { return Setting("DefaultBackupPassPhrase", "silver_thornes"); }

namespace {
// Bytes of the character that starts at `p` (not at the text's end).
int CharBytes(const char* p) {
  // A lead byte right before the terminator counts as one byte, since NUL is no trail byte; loops
  // that advance by this result therefore cannot step over the end of the text.
  return IsLeadByte(static_cast<unsigned char>(p[0])) && IsTrailByte(static_cast<unsigned char>(p[1])) ? 2 : 1;
}
}  // namespace

int LastBackslash(const char* text) {
  int last = -1;
  for (int i = 0; text && text[i]; i += CharBytes(text + i))
    if (text[i] == '\\') last = i;
  return last;
}

// With two double-byte characters and a limit of 3 the result is 2: the second character would end
// at byte 4 and is left out whole.
int WholeCharacters(const char* text, int limit) {
  int i = 0;
  while (text && text[i] && i + CharBytes(text + i) <= limit) i += CharBytes(text + i);
  return i;
}

BOOL EndsWithBackslash(const char* text) {
  const int slash = LastBackslash(text);
  return slash >= 0 && text[slash + 1] == 0;
}

CString GetProgramDirectory() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // A result equal to the buffer size means the path was cut; it is then treated as empty, and so
  // is the folder.
  CString s(path, static_cast<int>(n < sizeof path ? n : 0));
  int slash = LastBackslash(s);
  return slash < 0 ? CString() : s.Left(slash + 1);
}

BOOL IsAllowedNameText(const char* text) {
  static const char kForbidden[] = "~!#$%^&*()-+=|\\{}[];:\"',<>.?/";
  static_assert(sizeof kForbidden - 1 == 29);
  if (!text) return TRUE;
  // Character by character: a trail byte is never taken for punctuation.
  for (const char* p = text; *p; p += CharBytes(p))
    if (CharBytes(p) == 1 && std::strchr(kForbidden, *p)) return FALSE;
  return TRUE;
}

CString MakeDefaultBoxName(DiskEntryList& boxes) {
  const CString base = LoadText(IDS_BOX);
  // Ends after at most count + 1 tries, as each box can block one number. With two boxes, one of
  // them carrying number 3, the search starts at 3 and returns 4.
  for (int n = boxes.GetCount() + 1;; ++n) {
    CString candidate;
    candidate.Format("%s%d", static_cast<LPCSTR>(base), n);
    bool taken = false;
    for (int i = 0; i < boxes.GetCount() && !taken; ++i) {
      // One byte more than is copied, so a name that fills all 24 bytes still ends in NUL.
      char name[25] = {};
      std::memcpy(name, boxes.GetAt(i)->szName, 24);
      taken = candidate.CompareNoCase(name) == 0;
    }
    if (!taken) return candidate;
  }
}

DWORD GetFreeSpaceMiB(const char* root) {
  DWORD perCluster = 0, perSector = 0, freeClusters = 0, total = 0;
  if (!GetDiskFreeSpaceA(root, &perCluster, &perSector, &freeClusters, &total)) return 0;
  // Widened before multiplying: 2,000,000 clusters of 8 sectors of 512 bytes are 8,192,000,000
  // bytes, too many for 32 bits, and give 7812 MiB.
  return static_cast<DWORD>(static_cast<uint64_t>(freeClusters) * perSector * perCluster >> 20);
}

DWORD GetFileSystemLimitMiB(char letter) {
  char root[] = "?:\\", fs[10] = {};
  root[0] = letter;
  DWORD serial = 0, maxName = 0, flags = 0;
  if (!GetVolumeInformationA(root, nullptr, 0, &serial, &maxName, &flags, fs, sizeof fs)) return 0;
  return lstrcmpiA(fs, "NTFS") == 0 ? 1024000 : 4000;
}

void FillLetterCombo(CComboBox* combo, char current) {
  combo->ResetContent();
  const DWORD used = GetLogicalDrives();
  int currentAt = -1, preferred = -1;
  for (char c = 'C'; c <= 'Z'; ++c) {
    // Bit 0 stands for A, so E is bit 4. `current` is listed even when its bit is set.
    if (c != current && (used & (1u << (c - 'A')))) continue;
    char text[] = "?:";
    text[0] = c;
    int at = combo->AddString(text);
    if (c == current) currentAt = at;
    if (preferred < 0 && c >= 'O' && c <= 'X') preferred = at;
  }
  if (combo->GetCount() == 0) return;
  combo->SetCurSel(currentAt >= 0 ? currentAt : preferred >= 0 ? preferred : 0);
}

double CapacityUpperBoundGB(double limitGB, double freeGB) {
  // The small addend makes up for binary fractions: 1.005 * 1000 comes out just under 1005 and
  // would be cut to 1.004.
  double bound = std::floor(std::min(limitGB, freeGB) * 1000.0 + 1e-7) / 1000.0;
  // With 3.5 GB free and a higher limit the bound is 3.5, which is not below the free space, so it
  // becomes 3.499.
  if (!(bound < freeGB)) bound -= 0.001;  // a box needs less than the free space
  return bound > 0 ? bound : 0;
}

double SuggestCapacity(double freeGB, double maximumGB) {
  double s = freeGB >= 4.0 ? 4.0 : freeGB * 0.75;
  if (s > maximumGB) s = maximumGB;
  // Whole gigabytes above 1, hundredths up to 1: 3 GB free gives 2.25 and so 2, while 1 GB free
  // gives 0.75.
  return s > 1.0 ? std::floor(s) : std::floor(s * 100.0) / 100.0;
}

CString BoxSizeText(uint64_t bytes) {
  if (!bytes) return "...";
  // Rounded up to whole MiB, so a single byte shows as 0.001 GB and not as zero.
  const uint64_t mib = (bytes + 1048575) / 1048576;
  CString s;
  s.Format("%.3f GB", static_cast<double>(mib) / 1024.0);
  return s;
}

void FormatProgress(uint64_t current, uint64_t total, DWORD elapsedMs, ProgressTexts* texts) {
  char buffer[64];
  const uint64_t done = (current + 1) * 512;
  // A unit is used up to ten million of it. kLimit << 40 is about 1.1e19 and still fits in 64
  // bits.
  constexpr uint64_t kLimit = 10000000;
  if (done < kLimit << 20)
    std::snprintf(buffer, sizeof buffer, "%llu MB ", static_cast<unsigned long long>(done >> 20));
  else if (done < kLimit << 30)
    std::snprintf(buffer, sizeof buffer, "%llu GB ", static_cast<unsigned long long>(done >> 30));
  else if (done < kLimit << 40)
    std::snprintf(buffer, sizeof buffer, "%llu TB ", static_cast<unsigned long long>(done >> 40));
  else
    std::snprintf(buffer, sizeof buffer, "%llu PB ", static_cast<unsigned long long>(done >> 50));
  texts->done = buffer;

  // The added 1 keeps the divisor above zero during the first second.
  const uint64_t seconds = elapsedMs / 1000 + 1;
  const uint64_t mib = ((current + 1) / 2) / 1024;
  if (mib / seconds >= 1024)
    std::snprintf(buffer, sizeof buffer, "%llu GB/s ", static_cast<unsigned long long>((mib / 1024) / seconds));
  else
    std::snprintf(buffer, sizeof buffer, "%llu MB/s ", static_cast<unsigned long long>(mib / seconds));
  texts->speed = buffer;

  if (current < total) {
    const uint64_t rate = (current + 1) / seconds;
    // Also divides by one more than the rate, which may be 0. At sector 2047 of 10240 after 1000
    // ms, seconds is 2, the rate 1024, and 8193 / 1025 gives 7 s.
    const uint64_t s = (total - current) / (rate + 1);
    if (s >= 86400)
      std::snprintf(buffer, sizeof buffer, "%d days ", static_cast<int>(s / 86400));
    else if (s >= 7200)
      std::snprintf(buffer, sizeof buffer, "%d hours ", static_cast<int>(s / 3600));
    else if (s >= 120)
      std::snprintf(buffer, sizeof buffer, "%d minutes ", static_cast<int>(s / 60));
    else if (s >= 60)
      std::snprintf(buffer, sizeof buffer, "%d minute ", static_cast<int>(s / 60));
    else
      std::snprintf(buffer, sizeof buffer, "%d s ", static_cast<int>(s));
    texts->left = buffer;
  }
}

CString LoadText(UINT id) {
  CString s;
  s.LoadString(id);
  return s;
}

int ShowStringMessage(CWnd* parent, UINT textId, UINT titleId, UINT style) {
  return ::MessageBoxA(parent ? parent->m_hWnd : nullptr, LoadText(textId), LoadText(titleId), style);
}
