// The tool's command line: "-B drive name" backs a box up, "-R drive"
// restores one; anything else opens the restore manager.
#include <win32/codepage.h>
#include <win32/process.h>

#include "CommandWords.h"
#include "ToolCore.h"

// Turns a command line into a mode, a drive letter and a box name, and converts text between
// UTF-16 and the ANSI code page. The process line is narrowed by ToAnsi before it is split, and
// the box name is widened again by FromAnsi. The parser writes only what it recognises, so the
// caller's BackupCommandLine must already hold its defaults.
void SplitBackupCommandLine(const std::string& line, std::string tokens[], int capacity, int* count) {
  const std::vector<std::string> words = vandu::SplitCommandWords(line, " \t\n\v\f\r");
  *count = static_cast<int>(words.size());
  // `*count` is the full number of words and can exceed `capacity`; only slots that exist are
  // filled.
  for (int i = 0; i < *count && i < capacity; ++i) tokens[i] = words[i];
}

void ParseBackupCommandLine(const std::string& line, BackupCommandLine* out) {
  std::string tokens[3];
  int count = 0;
  SplitBackupCommandLine(line, tokens, 3, &count);
  // Word 0 is the program, so switch and drive are words 1 and 2; a shorter line leaves `*out`
  // untouched.
  if (count < 3) return;
  if (tokens[1] == "-B") {
    out->mode = MODE_BACKUP;
    out->driveLetter = tokens[2].empty() ? 0 : tokens[2][0];
    std::string rest[4];
    int all = 0;
    SplitBackupCommandLine(line, rest, 4, &all);
    out->boxName = all >= 4 ? FromAnsi(rest[3]) : std::u16string();
  } else if (tokens[1] == "-R") {
    out->mode = MODE_RESTORE;
    out->driveLetter = tokens[2].empty() ? 0 : tokens[2][0];
  }
}

void ParseBackupCommandLine(BackupCommandLine* out) {
  LPCWSTR line = GetCommandLineW();
  ParseBackupCommandLine(ToAnsi(line ? std::u16string(line) : std::u16string()), out);
}

std::string ToAnsi(const std::u16string& s) {
  if (s.empty()) return {};
  // This call only measures. The length is passed without the terminator, so `n` counts none.
  int n = WideCharToMultiByte(CP_ACP, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, s.c_str(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::u16string FromAnsi(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string out(n > 0 ? n : 0, u'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, s.c_str(), static_cast<int>(s.size()), out.data(), n);
  return out;
}
