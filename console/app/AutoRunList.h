// The programs a safe box starts when it opens: the list kept on the box in
// "%c:\Vandu\VQZ_AUTORUN.conf", and the launcher the main window runs after
// a box has been mounted.
#pragma once
#include <string>
#include <vector>

#include "afxwin.h"

struct AUTORUN_ENTRY {
  std::string path;      // full path; its first character is the drive letter
  std::string user;      // empty: the console's own user
  std::string password;  // empty when the user is empty
  // A protected password that could not be unprotected here (another user or
  // computer): kept as read, so saving the list does not lose it; such an
  // entry is not started.
  std::string sealed;
  AUTORUN_ENTRY() = default;
  AUTORUN_ENTRY(std::string p, std::string u, std::string pw)
      : path(std::move(p)), user(std::move(u)), password(std::move(pw)) {}
  AUTORUN_ENTRY(const AUTORUN_ENTRY&) = default;
  AUTORUN_ENTRY& operator=(const AUTORUN_ENTRY&) = default;
  ~AUTORUN_ENTRY();
};

class CAutoRunList {
 public:
  explicit CAutoRunList(char letter) : letter_(letter) {}
  char Letter() const { return letter_; }
  // "X:\Vandu\VQZ_AUTORUN.conf" of the list's drive.
  CString FilePath() const;
  // Appends the file's entries; FALSE when the file cannot be opened.
  BOOL Load();
  // Writes the whole list (the folder made hidden and system when new);
  // FALSE when the file cannot be written, or when an entry was left out
  // because its line would pass the line limit.
  BOOL Save();

  int GetCount() const { return static_cast<int>(entries_.size()); }
  AUTORUN_ENTRY& GetAt(int i) { return entries_[static_cast<size_t>(i)]; }
  void Add(const AUTORUN_ENTRY& e) { entries_.push_back(e); }
  void InsertAt(int i, const AUTORUN_ENTRY& e) { entries_.insert(entries_.begin() + i, e); }
  void RemoveAt(int i) { entries_.erase(entries_.begin() + i); }

 private:
  char letter_;
  std::vector<AUTORUN_ENTRY> entries_;
};

// Field codec of the list file (exposed for the tests).
// The text in a zero-filled block of (n / 16 + 1) x 16 bytes, as lower-case hex.
std::string EncodeAutoRunField(const std::string& text);
// Hex pairs (either case) up to the end or the first bad pair; the text
// before the first zero byte.
std::string DecodeAutoRunField(const std::string& field);
// The marker of a protected password field.
constexpr char kProtectedMarker = '*';
// The longest line, line end included.
constexpr size_t kAutoRunLineLimit = 1023;

// Starts the programs of the drive's list; FALSE when its file cannot be read.
BOOL RunAutoRunPrograms(char letter);
