// Small operations the console's windows share: record lists, passwords,
// box names, drive space, texts of sizes and of creation progress.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ClipboardText.h"
#include "RemoteService.h"
#include "afxwin.h"

// A growable array of fixed-size records (the box list, the mount results).
template <typename Record>
class CRecordArray : public RecordList<Record> {
 public:
  virtual ~CRecordArray() = default;
  int GetCount() override { return static_cast<int>(items_.size()); }
  int Add(Record r) override {
    if (items_.size() == items_.capacity()) {
      size_t grow = std::min<size_t>(1024, std::max<size_t>(4, items_.size() / 8));
      items_.reserve(items_.size() + grow);
    }
    items_.push_back(r);
    return GetCount() - 1;
  }
  void RemoveAll() override { std::vector<Record>().swap(items_); }
  Record* GetAt(int n) { return &items_[static_cast<size_t>(n)]; }
  void RemoveAt(int n, int count = 1) {
    if (n < 0 || count <= 0 || n >= GetCount()) return;
    items_.erase(items_.begin() + n, items_.begin() + std::min(GetCount(), n + count));
  }
  const std::vector<Record>& Items() const { return items_; }

 private:
  std::vector<Record> items_;
};
using DiskEntryList = CRecordArray<DISK_ENTRY>;
using MountResultList = CRecordArray<MOUNT_RESULT>;

// Exactly 8 bytes (cut or space-padded) and a NUL, in a 12-byte buffer.
void NormalizePassword(const char* text, char buffer[12]);

// Settings that replace built-in values, read from the console's registry
// key "SOFTWARE\Morvane\Nimbra" under HKEY_LOCAL_MACHINE (values of the same
// names), with their defaults when unset.
std::string DefaultKeyPassword();       // "90817263"
std::string DefaultBackupPassPhrase();  // "silver_thornes"

// Text of the code page (GBK) byte by byte: a lead byte starts a double-byte
// character whose trail byte may look like ASCII punctuation ('\\', '|').
inline bool IsLeadByte(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
inline bool IsTrailByte(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }
// The offset of the text's last backslash that is a character of its own;
// -1 when there is none.
int LastBackslash(const char* text);
// TRUE when the text's last character is a backslash.
BOOL EndsWithBackslash(const char* text);
// The length of the text's longest start of at most `limit` bytes that
// ends between two characters.
int WholeCharacters(const char* text, int limit);

// The running program's folder, with its trailing backslash.
CString GetProgramDirectory();

// FALSE when the text holds one of the 29 characters a box name may not.
BOOL IsAllowedNameText(const char* text);
// "保险箱" followed by the first number from count + 1 on that no listed
// box carries as its name (without regard to case).
CString MakeDefaultBoxName(DiskEntryList& boxes);
// Free MiB of a root path (0 when the query fails).
DWORD GetFreeSpaceMiB(const char* root);
// 1,024,000 MiB on NTFS, 4,000 on any other file system, 0 when unknown.
DWORD GetFileSystemLimitMiB(char letter);
// Fills a combo with "X:" for C to Z that are free (or `current`) and
// selects `current`, else the first of O..X, else the first entry.
void FillLetterCombo(CComboBox* combo, char current);

// The largest capacity in GB a new box may have on a drive with `freeGB`
// free and a file-system limit of `limitGB`, as the creation dialog shows
// and takes it: three decimals, at most the limit and below the free space.
double CapacityUpperBoundGB(double limitGB, double freeGB);

// The capacity suggested for a new box, in GB, from the free GB and the
// upper bound.
double SuggestCapacity(double freeGB, double maximumGB);

// "%.3f GB" of a size in bytes, "..." for 0.
CString BoxSizeText(uint64_t bytes);

// The three texts of the creation progress for sector `current` of `total`
// after `elapsedMs`; `left` keeps its value once the end is reached.
struct ProgressTexts {
  std::string done, speed, left;
};
void FormatProgress(uint64_t current, uint64_t total, DWORD elapsedMs, ProgressTexts* texts);

// Loads a string of the program's table.
CString LoadText(UINT id);
// Loads both strings and shows a message box; its result.
int ShowStringMessage(CWnd* parent, UINT textId, UINT titleId, UINT style);
