// rpattern: a regular expression compiled to an automaton and matched over all its states at once.
#include "greta.h"

#include <cctype>

namespace regex {

namespace {

// Compiles a regular expression into a table of numbered states and searches text by advancing all
// live states together, so it never backtracks. The parser descends from Alternation() through
// Sequence() and Repeat() to Atom(), sharing the read position and the state table. Each level
// returns a fragment: a start state and the open exits that Patch() connects later. match() can
// then be called repeatedly, as its working lists are local, and finds nothing if the pattern did
// not compile.
std::bitset<256> WordSet() {
  std::bitset<256> s;
  for (int c = 0; c < 256; ++c)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') s.set(c);
  return s;
}
// Both ends are included. The counter is an int, so a range that ends at 255 still terminates.
std::bitset<256> RangeSet(int lo, int hi) {
  std::bitset<256> s;
  for (int c = lo; c <= hi; ++c) s.set(c);
  return s;
}
std::bitset<256> SpaceSet() {
  std::bitset<256> s;
  for (char c : std::string(" \t\r\n\f\v")) s.set(static_cast<unsigned char>(c));
  return s;
}

}  // namespace

rpattern::rpattern(const std::string& pattern, unsigned flags) : pattern_(pattern), flags_(flags) {
  Frag f;
  // Alternation() stops at a closing parenthesis it did not open. For "ab)" it returns with at_ at
  // 2 of 3, and the pattern is rejected.
  if (!Alternation(&f) || at_ != pattern_.size()) {
    states_.clear();
    return;
  }
  State accept{State::Accept, {}, -1, -1};
  Patch(f, Add(accept));
  start_ = f.start;
  ok_ = true;
}

// States refer to each other by index, so the links stay valid when the vector grows and moves.
int rpattern::Add(State s) {
  states_.push_back(s);
  return static_cast<int>(states_.size() - 1);
}

// A hole names a state and which of its two exits is open; true stands for out2.
void rpattern::Patch(const Frag& f, int to) {
  for (const Hole& h : f.holes) (h.second ? states_[h.first].out2 : states_[h.first].out) = to;
}

bool rpattern::Alternation(Frag* out) {
  Frag left;
  if (!Sequence(&left)) return false;
  while (at_ < pattern_.size() && pattern_[at_] == '|') {
    ++at_;
    Frag right;
    if (!Sequence(&right)) return false;
    // Splits nest to the left: for a|b|c the first one joins a and b, and the second joins that
    // result with c.
    const int split = Add(State{State::Split, {}, left.start, right.start});
    left.start = split;
    left.holes.insert(left.holes.end(), right.holes.begin(), right.holes.end());
  }
  *out = left;
  return true;
}

bool rpattern::Sequence(Frag* out) {
  std::vector<Frag> parts;
  while (at_ < pattern_.size() && pattern_[at_] != '|' && pattern_[at_] != ')') {
    Frag f;
    if (!Repeat(&f)) return false;
    parts.push_back(f);
  }
  if (parts.empty()) {  // an empty sequence: one empty step
    const int j = Add(State{State::Jump, {}, -1, -1});
    *out = Frag{j, {{j, false}}};
    return true;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) Patch(parts[i], parts[i + 1].start);
  *out = Frag{parts.front().start, parts.back().holes};
  return true;
}

bool rpattern::Repeat(Frag* out) {
  Frag atom;
  if (!Atom(&atom)) return false;
  // Further quantifiers apply to the result so far, so in "a*?" the question mark makes a*
  // optional.
  while (at_ < pattern_.size() && (pattern_[at_] == '*' || pattern_[at_] == '+' || pattern_[at_] == '?')) {
    const char q = pattern_[at_++];
    const int split = Add(State{State::Split, {}, atom.start, -1});
    if (q == '?') {
      // The exit that skips the atom stays open beside the atom's own exits, so both lead to
      // whatever follows.
      atom.holes.push_back({split, true});
      atom.start = split;
    } else {
      // The atom's exits return to the split, which either repeats or leaves. '*' enters at the
      // split and may skip the atom, while '+' enters at the atom and runs it at least once.
      Patch(atom, split);
      atom = Frag{q == '*' ? split : atom.start, {{split, true}}};
    }
  }
  *out = atom;
  return true;
}

// Expects at_ just behind the backslash and adds to the set without clearing it.
bool rpattern::Escape(std::bitset<256>* set) {
  if (at_ >= pattern_.size()) return false;
  const unsigned char c = static_cast<unsigned char>(pattern_[at_++]);
  switch (c) {
    case 'w': *set |= WordSet(); break;
    case 'W': *set |= ~WordSet(); break;
    case 'd': *set |= RangeSet('0', '9'); break;
    case 'D': *set |= ~RangeSet('0', '9'); break;
    case 's': *set |= SpaceSet(); break;
    case 'S': *set |= ~SpaceSet(); break;
    case 'n': set->set('\n'); break;
    case 'r': set->set('\r'); break;
    case 't': set->set('\t'); break;
    default:
      if (std::isalnum(c)) return false;  // an escape this kit does not know
      set->set(c);
  }
  return true;
}

bool rpattern::Class(std::bitset<256>* set) {
  // Applied at the very end over all 256 byte values, so [^a] also matches a newline.
  bool negate = false;
  if (at_ < pattern_.size() && pattern_[at_] == '^') {
    negate = true;
    ++at_;
  }
  std::bitset<256> s;
  bool first = true;
  for (;;) {
    if (at_ >= pattern_.size()) return false;
    unsigned char c = static_cast<unsigned char>(pattern_[at_]);
    // A bracket in first place is an ordinary character: []a] contains ']' and 'a'.
    if (c == ']' && !first) {
      ++at_;
      break;
    }
    first = false;
    if (c == '\\') {
      ++at_;
      const size_t before = at_;
      std::bitset<256> e;
      if (!Escape(&e)) return false;
      // A single escaped character may start a range.
      if (e.count() == 1 && at_ - before == 1 && at_ + 1 < pattern_.size() && pattern_[at_] == '-' &&
          pattern_[at_ + 1] != ']') {
        // Recovers the one character the escape stands for, so that it can serve as the lower end
        // of the range below.
        for (int i = 0; i < 256; ++i)
          if (e.test(i)) c = static_cast<unsigned char>(i);
      } else {
        s |= e;
        continue;
      }
    } else {
      ++at_;
    }
    // A hyphen right before the closing bracket is literal: [a-] contains 'a' and '-'.
    if (at_ + 1 < pattern_.size() && pattern_[at_] == '-' && pattern_[at_ + 1] != ']') {
      const unsigned char hi = static_cast<unsigned char>(pattern_[at_ + 1]);
      at_ += 2;
      if (hi < c) return false;
      s |= RangeSet(c, hi);
    } else {
      s.set(c);
    }
  }
  *set = negate ? ~s : s;
  return true;
}

bool rpattern::Atom(Frag* out) {
  if (at_ >= pattern_.size()) return false;
  const char c = pattern_[at_++];
  State s{State::Set, {}, -1, -1};
  switch (c) {
    case '(': {
      // Groups record nothing, so "(?:" and "(" are treated alike.
      if (pattern_.compare(at_, 2, "?:") == 0) at_ += 2;
      if (!Alternation(out)) return false;
      if (at_ >= pattern_.size() || pattern_[at_] != ')') return false;
      ++at_;
      return true;
    }
    case '^': s.kind = State::Begin; break;
    case '$': s.kind = State::End; break;
    case '.':
      s.set.set();
      s.set.reset('\n');
      break;
    case '[':
      if (!Class(&s.set)) return false;
      break;
    case '\\':
      if (!Escape(&s.set)) return false;
      break;
    case '*':
    case '+':
    case '?':
    case ')': return false;
    default: s.set.set(static_cast<unsigned char>(c));
  }
  // Letter case is settled in the set at compile time, so match() needs no test for it.
  if (s.kind == State::Set && (flags_ & NOCASE)) {
    for (int ch = 'a'; ch <= 'z'; ++ch) {
      const int up = ch - 'a' + 'A';
      if (s.set.test(ch) || s.set.test(up)) {
        s.set.set(ch);
        s.set.set(up);
      }
    }
  }
  const int i = Add(s);
  *out = Frag{i, {{i, false}}};
  return true;
}

void rpattern::AddClosure(std::vector<int>& list, std::vector<unsigned>& mark, unsigned gen, int s, size_t pos,
                          size_t len) const {
  // Iterative, so that long chains of empty steps do not deepen the stack.
  std::vector<int> stack{s};
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    // The mark lets a state in once per position, which also ends loops made of empty steps, as in
    // (a*)*.
    if (i < 0 || mark[i] == gen) continue;
    mark[i] = gen;
    const State& st = states_[i];
    switch (st.kind) {
      case State::Split:
        stack.push_back(st.out2);
        stack.push_back(st.out);
        break;
      case State::Jump: stack.push_back(st.out); break;
      case State::Begin:
        // '^' holds only at the start of the text, not after a newline.
        if (pos == 0) stack.push_back(st.out);
        break;
      case State::End:
        if (pos == len) stack.push_back(st.out);
        break;
      default: list.push_back(i);
    }
  }
}

bool rpattern::match(const std::string& text) const {
  if (!ok_) return false;
  const size_t len = text.size();
  std::vector<unsigned> mark(states_.size(), 0);
  unsigned gen = 0;
  std::vector<int> current, next;
  for (size_t pos = 0;; ++pos) {
    // Raising the generation outdates all marks without clearing them. It starts at 1, since the
    // marks begin as 0.
    ++gen;
    next.clear();
    for (int s : current) {
      const State& st = states_[s];
      // Position pos lies behind character pos - 1, so that is the character consumed to get here.
      if (st.kind == State::Set && pos > 0 && st.set.test(static_cast<unsigned char>(text[pos - 1])))
        AddClosure(next, mark, gen, st.out, pos, len);
    }
    // A match may start at every position.
    AddClosure(next, mark, gen, start_, pos, len);
    for (int s : next)
      if (states_[s].kind == State::Accept) return true;
    // Tested after the states are expanded, so the end position gets a pass of its own. For "b$"
    // on "ab", 'b' is consumed at pos 2, where '$' holds and the accept state is reached.
    if (pos == len) return false;
    current.swap(next);
  }
}

}  // namespace regex
