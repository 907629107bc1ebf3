// The resource compiler's lexer: tokens of a resource script (words,
// numbers, strings, punctuation), with #include and #define handled by the
// compiler that reads them; and how a refused script ends the compile.
#pragma once
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "utf_codec.h"

namespace vandu::rc {

#ifdef VANDU_RC_FAIL_THROWS
// Built into a test program: a refused script ends the compile, not the program.
struct RcFailure {};
#endif

// `where` becomes the prefix of the message. The function does not return in either build, so
// callers such as Compiler::ReadFile need no return statement after it.
[[noreturn]] inline void Fail(const std::string& where, const std::string& what) {
#ifdef VANDU_RC_FAIL_THROWS
  (void)where;
  (void)what;
  throw RcFailure{};
#else
  std::cerr << where << ": error: " << what << "\n";
  std::exit(1);
#endif
}

// Script strings stay in their source bytes from the lexer through the parser; Bytes::Str converts
// them here only when a template is written.
inline std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  vandu::utf::DecodeUtf8(s, out);
  return out;
}

// `text` holds the contents of a String with its escapes resolved, or the source spelling of a
// Number with its suffix; `value` is meaningful for a Number only.
struct Token {
  enum Kind { Word, Number, String, Punct, End } kind;
  std::string text;
  long long value = 0;
  int line = 0;
};

class Lexer {
 public:
  Lexer(std::string src, std::string file) : s_(std::move(src)), file_(std::move(file)) {}
  // The list ends with exactly one End token, even for an empty source. The parser relies on it:
  // Peek stops there and #include strips it from the inserted tokens.
  std::vector<Token> All() {
    std::vector<Token> out;
    for (;;) {
      Token t = Next();
      out.push_back(t);
      if (t.kind == Token::End) return out;
    }
  }

 private:
  Token Next() {
    for (;;) {
      while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) {
        if (s_[p_] == '\n') ++line_;
        ++p_;
      }
      // The newline is left for the whitespace loop to count. p_ may equal the size here, which
      // compare accepts; a larger p_ would make it throw.
      if (s_.compare(p_, 2, "//") == 0) {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
        continue;
      }
      if (s_.compare(p_, 2, "/*") == 0) {
        size_t e = s_.find("*/", p_ + 2);
        for (size_t k = p_; k < std::min(e, s_.size()); ++k)
          if (s_[k] == '\n') ++line_;
        // An unclosed comment runs to the end of the source without an error.
        p_ = e == std::string::npos ? s_.size() : e + 2;
        continue;
      }
      break;
    }
    Token t;
    t.line = line_;
    if (p_ >= s_.size()) {
      t.kind = Token::End;
      return t;
    }
    char c = s_[p_];
    if (c == '"') {
      ++p_;
      std::string v;
      for (;;) {
        if (p_ >= s_.size()) Fail(Where(), "unterminated string");
        char d = s_[p_++];
        if (d == '"') {
          // A doubled quote is one literal quote, so "a""b" gives a"b.
          if (p_ < s_.size() && s_[p_] == '"') {
            v += '"';
            ++p_;
            continue;
          }
          break;
        }
        if (d == '\\' && p_ < s_.size()) {
          char e = s_[p_++];
          switch (e) {
            case 'n': v += '\n'; break;
            case 't': v += '\t'; break;
            case 'r': v += '\r'; break;
            case '0': v += '\0'; break;
            case '\\': v += '\\'; break;
            case '"': v += '"'; break;
            // An unknown escape keeps its backslash.
            default: v += '\\'; v += e;
          }
          continue;
        }
        v += d;
      }
      t.kind = Token::String;
      t.text = v;
      return t;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // Takes letters as well, to cover hex digits and suffixes: 0x10UL loses its suffix and gives
      // 16. Base 0 lets the prefix choose the radix, so 010 is 8.
      size_t e = p_;
      while (e < s_.size() && std::isalnum(static_cast<unsigned char>(s_[e]))) ++e;
      t.text = s_.substr(p_, e - p_);
      std::string num = t.text;
      while (!num.empty() && (num.back() == 'L' || num.back() == 'l' || num.back() == 'U' || num.back() == 'u'))
        num.pop_back();
      errno = 0;
      t.value = std::strtoll(num.c_str(), nullptr, 0);
      if (errno == ERANGE) Fail(Where(), "number out of range: " + t.text);
      t.kind = Token::Number;
      p_ = e;
      return t;
    }
    // '#' may only start a word, so #include arrives as a single Word token.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '#') {
      size_t e = p_ + 1;
      while (e < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[e])) || s_[e] == '_')) ++e;
      t.text = s_.substr(p_, e - p_);
      t.kind = Token::Word;
      p_ = e;
      return t;
    }
    t.kind = Token::Punct;
    t.text = std::string(1, c);
    ++p_;
    return t;
  }
  std::string Where() const { return file_ + ":" + std::to_string(line_); }
  std::string s_;
  std::string file_;
  size_t p_ = 0;
  int line_ = 1;
};

}  // namespace vandu::rc
