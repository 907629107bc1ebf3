// The process's own command line and CommandLineToArgvW.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>

#include "win32/codepage.h"
#include "win32/files.h"
#include "win32/process.h"
#include "win32/procfs.h"

namespace vandu {

namespace {

// Provides the process's command line as one Windows-style string and splits such strings into
// argument arrays. Lines() works once: it takes the line from the environment if its words agree
// with the host arguments, else it quotes and joins those arguments itself. Both GetCommandLine
// functions return pointers into that one shared object, so a caller's write shows in later calls.
std::vector<std::string> HostArguments() {
  std::vector<std::string> args;
  std::string all;
  procfs::Read("/proc/self/cmdline", &all);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // A last argument without its NUL still counts. Empty arguments are kept: a, NUL, NUL, b, NUL
    // gives three words.
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::u16string OwnProgramPath() {
  WCHAR buf[MAX_PATH * 4];
  DWORD len = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return std::u16string(buf, len);
}

struct CommandLines {
  std::u16string wide;
  std::string narrow;
};

// The line the parent passed (VANDU_CMDLINE) is used only when it still
// describes this process: its arguments match the host arguments.
CommandLines& Lines() {
  // Built under the static's one-time initialization and never deleted, so the returned pointers
  // stay valid until the process ends.
  static CommandLines* lines = [] {
    auto* l = new CommandLines;
    std::vector<std::string> host = HostArguments();
    if (const char* given = std::getenv("VANDU_CMDLINE")) {
      std::u16string wide = Utf8ToWide(given);
      std::vector<std::u16string> words = SplitCommandLine(wide);
      bool same = !words.empty() && words.size() == host.size();
      // Word 0, the program, is left out of the comparison; only the count and the later words
      // must match, as GBK bytes.
      for (size_t i = 1; same && i < words.size(); ++i) same = WideToGbk(words[i]) == host[i];
      if (same) l->wide = std::move(wide);
    }
    if (l->wide.empty()) {
      l->wide = QuoteArgument(OwnProgramPath());
      for (size_t i = 1; i < host.size(); ++i) l->wide += u" " + QuoteArgument(GbkToWide(host[i]));
    }
    l->narrow = WideToGbk(l->wide);
    return l;
  }();
  return *lines;
}

}  // namespace

}  // namespace vandu

LPSTR GetCommandLineA() { return vandu::Lines().narrow.data(); }
LPWSTR GetCommandLineW() { return vandu::Lines().wide.data(); }

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs) {
  if (!numArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> words;
  if (!commandLine || !*commandLine) {
    words.push_back(vandu::OwnProgramPath());
  } else {
    words = vandu::SplitCommandLine(commandLine);
  }
  // One block: the pointer array, then the strings.
  size_t bytes = (words.size() + 1) * sizeof(LPWSTR);
  for (const auto& w : words) bytes += (w.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<LPWSTR*>(std::malloc(bytes));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The strings start behind the null entry that ends the array. For "a" and "bc" that is three
  // pointers, then 2 + 3 units.
  auto* text = reinterpret_cast<WCHAR*>(block + words.size() + 1);
  for (size_t i = 0; i < words.size(); ++i) {
    block[i] = text;
    std::memcpy(text, words[i].c_str(), (words[i].size() + 1) * sizeof(WCHAR));
    text += words[i].size() + 1;
  }
  block[words.size()] = nullptr;
  *numArgs = static_cast<int>(words.size());
  return block;
}

// Releases a CommandLineToArgvW result whole; its strings lie in the same block and are not freed
// one by one.
HANDLE LocalFree(HANDLE memory) {
  std::free(memory);
  return nullptr;
}
