// Splitting and quoting command lines with Windows rules.
#include "win32/process.h"

namespace vandu {

namespace {

// Turns a command line into words, and a word back into command-line text. SplitCommandLine reads
// the first word without escapes and the later ones with the backslash and quote rules;
// QuoteArgument is the inverse for a later word.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n) return args;

  // The program: quotes group, nothing escapes.
  {
    std::u16string word;
    bool quoted = false;
    for (; i < n; ++i) {
      char16_t c = line[i];
      if (c == u'"') {
        quoted = !quoted;
      } else if (!quoted && IsBlank(c)) {
        break;
      } else {
        word += c;
      }
    }
    args.push_back(std::move(word));
  }

  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i == n) break;
    std::u16string word;
    bool quoted = false;
    while (i < n) {
      char16_t c = line[i];
      if (c == u'\\') {
        size_t slashes = 0;
        while (i < n && line[i] == u'\\') ++slashes, ++i;
        if (i < n && line[i] == u'"') {
          // Three backslashes and a quote give one backslash and a literal quote; two give one
          // backslash, and the quote then opens or closes a group.
          word.append(slashes / 2, u'\\');
          if (slashes % 2) {
            word += u'"';
            ++i;
          }
          // An even count leaves the quote to the code below.
        } else {
          word.append(slashes, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          word += u'"';  // "" inside quotes
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && IsBlank(c)) break;
      word += c;
      ++i;
    }
    // Pushed even when empty, so a bare "" is an argument.
    args.push_back(std::move(word));
  }
  return args;
}

std::u16string QuoteArgument(std::u16string_view arg) {
  if (!arg.empty() && arg.find_first_of(u" \t\"") == std::u16string_view::npos) return std::u16string(arg);
  std::u16string out = u"\"";
  size_t slashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    if (c == u'"') {
      // Doubles the pending backslashes and adds one for the quote: one backslash before a quote
      // becomes three.
      out.append(slashes * 2 + 1, u'\\');
    } else {
      out.append(slashes, u'\\');
    }
    slashes = 0;
    out += c;
  }
  // Backslashes at the end are doubled, or the last would escape the closing quote.
  out.append(slashes * 2, u'\\');
  out += u'"';
  return out;
}

}  // namespace vandu
