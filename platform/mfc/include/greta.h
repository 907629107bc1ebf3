// Regular expressions in the shape of the GRETA kit: a pattern compiled once
// and matched against texts. Matching runs the pattern's automaton over all
// its states at once, so its time is linear in the text's length whatever
// repetitions the pattern nests (no backtracking).
//
// Understood: literals, '.', escapes (\w \W \d \D \s \S and escaped
// punctuation), classes [...] with ranges, negation and the escapes above,
// groups (...) and (?:...), alternation '|', the greedy repetitions * + ?,
// and the anchors ^ and $. Word characters are ASCII letters, digits and '_'.
#pragma once
#include <bitset>
#include <string>
#include <utility>
#include <vector>

namespace regex {

enum REGEX_FLAGS : unsigned { NOFLAGS = 0, NOCASE = 1 };

class rpattern {
 public:
  explicit rpattern(const std::string& pattern, unsigned flags = NOFLAGS);
  // False when the pattern could not be compiled; such a pattern matches nothing.
  bool ok() const { return ok_; }
  // True when the pattern matches somewhere in the text (anchors hold at
  // the text's ends), so "^...$" matches the whole text.
  bool match(const std::string& text) const;

 private:
  struct State {
    enum Kind { Set, Split, Jump, Begin, End, Accept } kind;
    std::bitset<256> set;
    int out = -1, out2 = -1;
  };
  using Hole = std::pair<int, bool>;  // a state's unset exit: out (false) or out2 (true)
  struct Frag {
    int start;
    std::vector<Hole> holes;
  };
  int Add(State s);
  void Patch(const Frag& f, int to);
  bool Alternation(Frag* out);
  bool Sequence(Frag* out);
  bool Repeat(Frag* out);
  bool Atom(Frag* out);
  bool Escape(std::bitset<256>* set);
  bool Class(std::bitset<256>* set);
  void AddClosure(std::vector<int>& list, std::vector<unsigned>& mark, unsigned gen, int s, size_t pos,
                  size_t len) const;

  std::vector<State> states_;
  std::string pattern_;
  size_t at_ = 0;
  unsigned flags_;
  int start_ = -1;
  bool ok_ = false;
};

}  // namespace regex
