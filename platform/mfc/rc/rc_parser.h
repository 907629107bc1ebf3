// The resource compiler's parser: the statements of a script (#include,
// #define, DIALOG/DIALOGEX, STRINGTABLE, MENU, BITMAP, ICON, TOOLBAR,
// ACCELERATORS, files of named types) into resources and string entries.
#pragma once
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

#include "rc_lexer.h"
#include "rc_templates.h"

namespace vandu::rc {

// Style names the scripts may use.
inline const std::map<std::string, long long>& BuiltinNames() {
  // Built on the first call and shared afterwards. Values are long long, so WS_POPUP stays
  // positive through the arithmetic until a caller narrows the result to 32 bits.
  static const std::map<std::string, long long> m = {
      // clang-format off
      {"WS_OVERLAPPED", 0}, {"WS_POPUP", 0x80000000LL}, {"WS_CHILD", 0x40000000}, {"WS_MINIMIZE", 0x20000000},
      {"WS_VISIBLE", 0x10000000}, {"WS_DISABLED", 0x08000000}, {"WS_CLIPSIBLINGS", 0x04000000},
      {"WS_CLIPCHILDREN", 0x02000000}, {"WS_MAXIMIZE", 0x01000000}, {"WS_CAPTION", 0x00C00000},
      {"WS_BORDER", 0x00800000}, {"WS_DLGFRAME", 0x00400000}, {"WS_VSCROLL", 0x00200000},
      {"WS_HSCROLL", 0x00100000}, {"WS_SYSMENU", 0x00080000}, {"WS_THICKFRAME", 0x00040000},
      {"WS_GROUP", 0x00020000}, {"WS_TABSTOP", 0x00010000}, {"WS_MINIMIZEBOX", 0x00020000},
      {"WS_MAXIMIZEBOX", 0x00010000}, {"WS_EX_DLGMODALFRAME", 1}, {"WS_EX_TOPMOST", 8},
      {"WS_EX_TRANSPARENT", 0x20}, {"WS_EX_TOOLWINDOW", 0x80}, {"WS_EX_CLIENTEDGE", 0x200},
      {"WS_EX_STATICEDGE", 0x20000}, {"WS_EX_APPWINDOW", 0x40000},
      {"DS_ABSALIGN", 1}, {"DS_SYSMODAL", 2}, {"DS_3DLOOK", 4}, {"DS_FIXEDSYS", 8}, {"DS_SETFONT", 0x40},
      {"DS_MODALFRAME", 0x80}, {"DS_SETFOREGROUND", 0x200}, {"DS_CONTROL", 0x400}, {"DS_CENTER", 0x800},
      {"DS_SHELLFONT", 0x48},
      {"SS_LEFT", 0}, {"SS_CENTER", 1}, {"SS_RIGHT", 2}, {"SS_ICON", 3}, {"SS_BLACKRECT", 4},
      {"SS_ETCHEDHORZ", 0x10}, {"SS_BITMAP", 0xE}, {"SS_OWNERDRAW", 0xD}, {"SS_NOPREFIX", 0x80},
      {"SS_NOTIFY", 0x100}, {"SS_CENTERIMAGE", 0x200}, {"SS_SUNKEN", 0x1000}, {"SS_LEFTNOWORDWRAP", 0xC},
      {"BS_PUSHBUTTON", 0}, {"BS_DEFPUSHBUTTON", 1}, {"BS_CHECKBOX", 2}, {"BS_AUTOCHECKBOX", 3},
      {"BS_RADIOBUTTON", 4}, {"BS_3STATE", 5}, {"BS_AUTO3STATE", 6}, {"BS_GROUPBOX", 7},
      {"BS_AUTORADIOBUTTON", 9}, {"BS_OWNERDRAW", 0xB}, {"BS_BITMAP", 0x80}, {"BS_FLAT", 0x8000},
      {"BS_MULTILINE", 0x2000}, {"BS_LEFT", 0x100}, {"BS_RIGHT", 0x200}, {"BS_CENTER", 0x300},
      {"ES_LEFT", 0}, {"ES_CENTER", 1}, {"ES_RIGHT", 2}, {"ES_MULTILINE", 4}, {"ES_UPPERCASE", 8},
      {"ES_LOWERCASE", 0x10}, {"ES_PASSWORD", 0x20}, {"ES_AUTOVSCROLL", 0x40}, {"ES_AUTOHSCROLL", 0x80},
      {"ES_NOHIDESEL", 0x100}, {"ES_READONLY", 0x800}, {"ES_WANTRETURN", 0x1000}, {"ES_NUMBER", 0x2000},
      {"CBS_SIMPLE", 1}, {"CBS_DROPDOWN", 2}, {"CBS_DROPDOWNLIST", 3}, {"CBS_OWNERDRAWFIXED", 0x10},
      {"CBS_OWNERDRAWVARIABLE", 0x20}, {"CBS_AUTOHSCROLL", 0x40}, {"CBS_SORT", 0x100},
      {"CBS_HASSTRINGS", 0x200}, {"LBS_NOTIFY", 1}, {"LBS_SORT", 2}, {"LBS_OWNERDRAWFIXED", 0x10},
      {"LBS_HASSTRINGS", 0x40}, {"LBS_NOINTEGRALHEIGHT", 0x100}, {"LBS_EXTENDEDSEL", 0x800},
      {"LVS_ICON", 0}, {"LVS_REPORT", 1}, {"LVS_SMALLICON", 2}, {"LVS_LIST", 3}, {"LVS_SINGLESEL", 4},
      {"LVS_SHOWSELALWAYS", 8}, {"LVS_SORTASCENDING", 0x10}, {"LVS_SHAREIMAGELISTS", 0x40},
      {"LVS_AUTOARRANGE", 0x100}, {"LVS_EDITLABELS", 0x200}, {"LVS_OWNERDRAWFIXED", 0x400},
      {"LVS_NOCOLUMNHEADER", 0x4000}, {"LVS_NOSORTHEADER", 0x8000},
      {"TVS_HASBUTTONS", 1}, {"TVS_HASLINES", 2}, {"TVS_LINESATROOT", 4}, {"TVS_SHOWSELALWAYS", 0x20},
      {"TVS_CHECKBOXES", 0x100}, {"PBS_SMOOTH", 1}, {"TBS_HORZ", 0}, {"TBS_AUTOTICKS", 1},
      {"TCS_TABS", 0}, {"IDOK", 1}, {"IDCANCEL", 2}, {"IDABORT", 3}, {"IDRETRY", 4}, {"IDIGNORE", 5},
      {"IDYES", 6}, {"IDNO", 7}, {"IDC_STATIC", -1},
      // clang-format on
  };
  return m;
}

// A recursive-descent parser over a token list that grows as #include is met. Statement reads one
// statement at a time; the methods for each resource build its bytes and hand them to Add, while
// string entries go to `strings`. Callers read the three public containers after Run.
class Compiler {
 public:
  Compiler(std::vector<std::string> includeDirs, std::string file) : dirs_(std::move(includeDirs)), file_(file) {}

  // Replaces the tokens and the position but leaves resources, strings and defines, so a second
  // Run on the same object adds to the first, and an id repeated across the two is refused as a
  // duplicate.
  void Run(const std::string& path) {
    toks_ = Lexer(ReadFile(path), path).All();
    pos_ = 0;
    while (Peek().kind != Token::End) Statement();
  }

  std::vector<Resource> resources;
  std::map<int, std::string> strings;
  std::map<std::string, long long> defines;

 private:
  // `ok` tells only whether the file opened: an empty file gives an empty string with `ok` true.
  // Binary mode keeps bitmap and icon bytes unchanged.
  static std::string ReadFileAbs(const std::string& p, bool* ok) {
    std::ifstream f(p, std::ios::binary);
    *ok = bool(f);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The path as written comes first, relative to the working directory when it is not absolute,
  // then each include directory in the order given. The first file that opens wins.
  std::string ReadFile(const std::string& p) {
    bool ok;
    std::string s = ReadFileAbs(p, &ok);
    if (ok) return s;
    for (auto& d : dirs_) {
      s = ReadFileAbs(d + "/" + p, &ok);
      if (ok) return s;
    }
    Fail(file_, "cannot read " + p);
  }
  // Looking past the end gives the End token, so lookahead needs no bounds check. The reference
  // points into toks_ and is invalid once #include inserts tokens.
  const Token& Peek(int k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  // Every statement ends before the script does: taking the end is an error.
  Token Take() {
    if (Peek().kind == Token::End) Fail(Where(), "unexpected end of the script");
    // Returns a copy, which stays valid when Statement inserts the tokens of an include.
    return toks_[pos_++];
  }
  // Names the line of the next unread token, so a message raised after Take() gives the line of
  // the token that follows.
  std::string Where() const { return file_ + ":" + std::to_string(Peek().line); }
  bool IsWord(const char* w, int k = 0) const { return Peek(k).kind == Token::Word && Peek(k).text == w; }
  bool IsPunct(char c) const { return Peek().kind == Token::Punct && Peek().text[0] == c; }
  // The separator is optional. "10 20" and "10, 20" both read as two numbers, and so does "10 -5",
  // because Rest does not treat a minus as a binary operator.
  void Comma() {
    if (IsPunct(',')) Take();
  }
  void Expect(const char* w) {
    if (!IsWord(w)) Fail(Where(), std::string("expected ") + w + ", found '" + Peek().text + "'");
    Take();
  }
  bool IsBegin() const { return IsWord("BEGIN") || IsPunct('{'); }
  bool IsEnd() const { return IsWord("END") || IsPunct('}'); }
  void Begin() {
    if (!IsBegin()) Fail(Where(), "expected BEGIN");
    Take();
  }

  // Reads one operand with its prefix operators, which bind tighter than | and +: "-1 + 3" is (-1)
  // + 3 = 2. A leading NOT gives the complement, a mask with the named bits clear.
  long long Primary() {
    Token t = Take();
    if (t.kind == Token::Number) return t.value;
    if (t.kind == Token::Punct && t.text == "(") {
      long long v = Expr();
      if (!IsPunct(')')) Fail(Where(), "expected )");
      Take();
      return v;
    }
    if (t.kind == Token::Punct && t.text == "-") return -Primary();
    if (t.kind == Token::Punct && t.text == "~") return ~Primary();
    if (t.kind == Token::Word && t.text == "NOT") return ~Primary();
    if (t.kind == Token::Word) {
      // The script's own #define values come before the built-in names, so a script can override
      // one of them.
      auto it = defines.find(t.text);
      if (it != defines.end()) return it->second;
      auto b = BuiltinNames().find(t.text);
      if (b != BuiltinNames().end()) return b->second;
      Fail(Where(), "unknown name " + t.text);
    }
    Fail(Where(), "expected a number, found '" + t.text + "'");
  }
  // Styles combine with |, + and NOT (which clears bits).
  long long Expr() { return Rest(Primary()); }
  // Works strictly left to right with no precedence between | and +: "1 | 1 + 1" is (1 | 1) + 1 =
  // 2. The first token that is neither an operator nor NOT ends the expression and stays unread,
  // which is how lists and statements find their end.
  long long Rest(long long v) {
    for (;;) {
      if (IsPunct('|') || IsPunct('+')) {
        char op = Take().text[0];
        // After an operator, NOT clears bits of the value so far instead of combining with a
        // complement: "7 | NOT 2" is 7 & ~2 = 5. Going through Primary would give 7 | ~2, which is
        // -1.
        if (IsWord("NOT")) {
          Take();
          v &= ~Primary();
        } else {
          long long r = Primary();
          v = op == '|' ? (v | r) : (v + r);
        }
      } else if (IsWord("NOT")) {
        Take();
        v &= ~Primary();
      } else {
        return v;
      }
    }
  }
  // A control's style given on top of its default: terms add to it, NOT
  // clears bits of it ("NOT WS_VISIBLE" hides a control).
  long long StyleOn(long long base) {
    // With EDITTEXT's default 0x50810000, "NOT WS_VISIBLE" gives 0x40810000, while "ES_READONLY"
    // gives 0x50810800.
    if (IsWord("NOT")) {
      Take();
      return Rest(base & ~Primary());
    }
    return Rest(base | Primary());
  }
  int Int() { return static_cast<int>(Expr()); }
  std::string Str() {
    if (Peek().kind != Token::String) Fail(Where(), "expected a string");
    return Take().text;
  }

  // Directives and keyword statements are tested first, because whatever remains must begin with a
  // resource id, and Int() would refuse a keyword as an unknown name.
  void Statement() {
    if (IsWord("#include")) {
      Take();
      Token f = Take();
      std::string name = f.text;
      // The lexer has split a name in angle brackets into words and punctuation, so it is joined
      // again up to '>': "afx", "." and "h" become "afx.h".
      if (f.kind == Token::Punct && f.text == "<") {
        name.clear();
        while (!IsPunct('>')) name += Take().text;
        Take();
      }
      Lexer lx(ReadFile(name), name);
      auto inc = lx.All();
      // Drops the End token of the included file, which would otherwise stop Run in the middle of
      // the script. The rest goes in at pos_, so it is parsed next and its own #include lines
      // expand in the same way.
      inc.pop_back();
      toks_.insert(toks_.begin() + pos_, inc.begin(), inc.end());
      return;
    }
    if (IsWord("#define")) {
      Take();
      std::string name = Take().text;
      // The lexer produces no newline tokens, so line numbers decide whether the name has a value.
      // A bare name, as in an include guard, defines nothing; a string value is skipped, since
      // `defines` holds numbers only.
      int line = toks_[pos_ - 1].line;
      if (Peek().line == line && Peek().kind != Token::End) {
        // A value on the same line.
        if (Peek().kind == Token::String) {
          Take();
        } else {
          defines[name] = Expr();
        }
      }
      return;
    }
    if (IsWord("#pragma") || IsWord("#if") || IsWord("#ifdef") || IsWord("#ifndef") || IsWord("#endif") ||
        IsWord("#else") || IsWord("#undef")) {
      int line = Take().line;
      while (Peek().line == line && Peek().kind != Token::End) Take();
      return;
    }
    if (IsWord("STRINGTABLE")) {
      Take();
      while (!IsBegin()) Take();
      Begin();
      while (!IsEnd()) {
        int id = Int();
        Comma();
        std::string s = Str();
        // Ids are unique over all string tables of the compile, not just within one block.
        if (strings.count(id)) Fail(Where(), "string " + std::to_string(id) + " defined twice");
        strings[id] = s;
      }
      Take();
      return;
    }
    // The two language numbers are parsed to get past them and are not stored.
    if (IsWord("LANGUAGE")) {
      Take();
      Int();
      Comma();
      Int();
      return;
    }
    // The id is an expression, so a name works only when #define or the built-in table gives it a
    // number. The type word ends the expression.
    int id = Int();
    Token kind = Take();
    if (kind.kind != Token::Word) Fail(Where(), "expected a resource type");
    const std::string& k = kind.text;
    if (k == "DIALOG" || k == "DIALOGEX") {
      DialogRes(id, k == "DIALOGEX");
    } else if (k == "MENU" || k == "MENUEX") {
      MenuRes(id);
    } else if (k == "TOOLBAR") {
      ToolbarRes(id);
    } else if (k == "ACCELERATORS") {
      AccelRes(id);
    } else if (k == "BITMAP") {
      std::string data = ReadFile(Str());
      // The resource holds the bitmap without its 14-byte file header, so the data starts at the
      // information header. The size check comes first so that begin() + 14 stays within the data.
      if (data.size() < 14 || data.compare(0, 2, "BM") != 0) Fail(Where(), "not a BMP file");
      Add("", 2, id, std::vector<uint8_t>(data.begin() + 14, data.end()));
    } else if (k == "ICON") {
      std::string data = ReadFile(Str());
      Add("", 14, id, std::vector<uint8_t>(data.begin(), data.end()));
    } else if (k == "CURSOR") {
      std::string data = ReadFile(Str());
      Add("", 1, id, std::vector<uint8_t>(data.begin(), data.end()));
    } else if (k == "RCDATA") {
      std::string data = ReadFile(Str());
      Add("", 10, id, std::vector<uint8_t>(data.begin(), data.end()));
    } else {
      // An unrecognised type word becomes a named type: the word itself goes into typeName and the
      // numeric type stays 0. The file name must follow the type word directly.
      std::string data = ReadFile(Str());
      Add(k, 0, id, std::vector<uint8_t>(data.begin(), data.end()));
    }
  }

  // A resource is identified by type name, type number and id together, so a MENU and a DIALOG may
  // share an id, but two dialogs may not.
  void Add(const std::string& typeName, int typeId, int id, std::vector<uint8_t> data) {
    for (auto& r : resources)
      if (r.typeName == typeName && r.typeId == typeId && r.id == id)
        Fail(Where(), "resource " + std::to_string(id) + " defined twice");
    resources.push_back(Resource{typeName, typeId, id, std::move(data)});
  }

  // Position and size come first, then options in free order up to BEGIN, then the controls. The
  // template is written only once all of it has been read, because its header carries the item
  // count.
  void DialogRes(int id, bool ex) {
    Dialog d;
    d.ex = ex;
    d.x = static_cast<int16_t>(Int());
    Comma();
    d.y = static_cast<int16_t>(Int());
    Comma();
    d.cx = static_cast<int16_t>(Int());
    Comma();
    d.cy = static_cast<int16_t>(Int());
    // The value is read and dropped; EmitDialog writes 0 in the help id field of an extended
    // template.
    if (IsPunct(',')) {
      Take();
      Int();
    }  // help id
    while (!IsBegin()) {
      std::string w = Take().text;
      if (w == "STYLE")
        d.style = static_cast<uint32_t>(Expr());
      else if (w == "EXSTYLE")
        d.exStyle = static_cast<uint32_t>(Expr());
      else if (w == "CAPTION") {
        d.caption = Str();
        // A caption brings WS_CAPTION with it: the default 0x80880000 becomes 0x80C80000.
        d.style |= 0x00C00000u;
      } else if (w == "CLASS")
        d.className = Str();
      else if (w == "MENU")
        d.menuOrd = Int();
      else if (w == "FONT") {
        d.font = true;
        d.pointSize = Int();
        Comma();
        d.face = Str();
        // Weight, italic and charset are optional but positional, so a later one can be given only
        // after the earlier ones. EmitDialog writes them for DIALOGEX only.
        if (IsPunct(',')) {
          Take();
          d.weight = Int();
        }
        if (IsPunct(',')) {
          Take();
          d.italic = Int();
        }
        if (IsPunct(',')) {
          Take();
          d.charset = Int();
        }
      } else if (w == "LANGUAGE") {
        Int();
        Comma();
        Int();
      } else
        Fail(Where(), "unknown dialog option " + w);
    }
    // Set after the loop because a STYLE option following FONT replaces the whole style.
    // EmitDialog writes the font fields only when this bit is set.
    if (d.font) d.style |= 0x40;
    Begin();
    while (!IsEnd()) d.items.push_back(Control());
    Take();
    Add("", 5, id, EmitDialog(d));
  }

  // Parses one control in one of three forms: the generic CONTROL, which names its class and
  // style; ICON, whose size is optional; and the keywords of kStd, which imply both class and
  // default style.
  Item Control() {
    Item it;
    std::string w = Take().text;
    const uint32_t base = 0x50000000u;  // WS_CHILD | WS_VISIBLE
    auto rect = [&] {
      it.x = static_cast<int16_t>(Int());
      Comma();
      it.y = static_cast<int16_t>(Int());
      Comma();
      it.cx = static_cast<int16_t>(Int());
      Comma();
      it.cy = static_cast<int16_t>(Int());
    };
    // Reads the optional style and extended style that end a control. Without a style the default
    // stands unchanged.
    auto tail = [&](uint32_t defStyle) {
      it.style = defStyle;
      if (IsPunct(',')) {
        Take();
        it.style = static_cast<uint32_t>(StyleOn(defStyle));
      }
      if (IsPunct(',')) {
        Take();
        it.exStyle = static_cast<uint32_t>(Expr());
      }
    };
    // `cls` is the predefined class number, `style` is added to the child and visible bits, and
    // `text` tells whether a caption string comes before the id.
    struct Std {
      const char* name;
      uint16_t cls;
      uint32_t style;
      bool text;
    };
    static const Std kStd[] = {
        {"LTEXT", 0x82, 0x00020000u, true},           {"RTEXT", 0x82, 0x00020002u, true},
        {"CTEXT", 0x82, 0x00020001u, true},           {"PUSHBUTTON", 0x80, 0x00010000u, true},
        {"DEFPUSHBUTTON", 0x80, 0x00010001u, true},   {"CHECKBOX", 0x80, 0x00010002u, true},
        {"AUTOCHECKBOX", 0x80, 0x00010003u, true},    {"RADIOBUTTON", 0x80, 0x00000004u, true},
        {"AUTORADIOBUTTON", 0x80, 0x00000009u, true}, {"GROUPBOX", 0x80, 0x00000007u, true},
        {"EDITTEXT", 0x81, 0x00810000u, false},       {"COMBOBOX", 0x85, 0x00010000u, false},
        {"LISTBOX", 0x83, 0x00810001u, false},        {"SCROLLBAR", 0x84, 0, false},
    };
    if (w == "CONTROL") {
      // The content is either a string or the number of another resource, such as an image;
      // EmitDialog prefers the number when it is not negative.
      if (Peek().kind == Token::String)
        it.text = Str();
      else
        it.textOrd = Int();
      Comma();
      it.id = static_cast<uint32_t>(Int());
      Comma();
      it.className = Str();
      Comma();
      it.style = static_cast<uint32_t>(StyleOn(base));
      Comma();
      rect();
      if (IsPunct(',')) {
        Take();
        it.exStyle = static_cast<uint32_t>(Expr());
      }
      static const std::map<std::string, uint16_t> ords = {{"Button", 0x80},  {"Edit", 0x81},      {"Static", 0x82},
                                                           {"ListBox", 0x83}, {"ScrollBar", 0x84}, {"ComboBox", 0x85}};
      for (auto& [n, o] : ords)
        if (strcasecmp(n.c_str(), it.className.c_str()) == 0) {
          it.classOrd = o;
          it.className.clear();
        }
      return it;
    }
    if (w == "ICON") {
      if (Peek().kind == Token::String)
        it.text = Str();
      else
        it.textOrd = Int();
      Comma();
      it.id = static_cast<uint32_t>(Int());
      Comma();
      it.x = static_cast<int16_t>(Int());
      Comma();
      it.y = static_cast<int16_t>(Int());
      // Only a comma after y introduces a size, so an ICON must give its width and height before
      // it can give a style.
      if (IsPunct(',')) {
        Take();
        it.cx = static_cast<int16_t>(Int());
        Comma();
        it.cy = static_cast<int16_t>(Int());
      }
      it.classOrd = 0x82;
      tail(base | 3);
      return it;
    }
    for (const Std& s : kStd) {
      if (w != s.name) continue;
      if (s.text) {
        it.text = Str();
        Comma();
      }
      it.id = static_cast<uint32_t>(Int());
      Comma();
      rect();
      it.classOrd = s.cls;
      tail(base | s.style);
      return it;
    }
    Fail(Where(), "unknown control " + w);
  }

  // Writes one level of the menu straight into `b` and recurses for each POPUP, so a popup's items
  // directly follow its own entry. No lengths are stored; the 0x80 flag on the last entry marks
  // where a level ends.
  void MenuItems(Bytes& b) {
    Begin();
    while (!IsEnd()) {
      std::string w = Take().text;
      bool last = false;
      // Look ahead: is this the last item of its level?
      auto emitFlags = [&](uint16_t flags) { b.W(flags); };
      if (w == "POPUP") {
        std::string text = Str();
        uint16_t flags = 0x10;
        while (IsPunct(',')) {
          Take();
          flags |= static_cast<uint16_t>(Int());
        }
        // Whether this popup is the last of its level is known only after its nested items are
        // read, so the offset of the flags is kept for patching. Words are little-endian, so 0x80
        // goes into the first byte: 0x10 becomes 0x90.
        size_t at = b.d.size();
        emitFlags(flags);
        b.Str(text);
        MenuItems(b);
        last = IsEnd();
        if (last) {
          b.d[at] |= 0x80;
        }
      } else if (w == "MENUITEM") {
        size_t at = b.d.size();
        if (IsWord("SEPARATOR")) {
          Take();
          // Has the shape of an ordinary item: flags, id 0 and an empty text, which is just the
          // terminator.
          b.W(0x800);
          b.W(0);
          b.W(0);
        } else {
          std::string text = Str();
          Comma();
          int id = Int();
          uint16_t flags = 0;
          while (IsPunct(',')) {
            Take();
            std::string f = Take().text;
            if (f == "GRAYED")
              flags |= 1;
            else if (f == "INACTIVE")
              flags |= 4;
            else if (f == "CHECKED")
              flags |= 8;
            else if (f == "MENUBREAK")
              flags |= 0x40;
          }
          b.W(flags);
          b.W(static_cast<uint16_t>(id));
          b.Str(text);
        }
        if (IsEnd()) b.d[at] |= 0x80;
      } else {
        Fail(Where(), "unknown menu statement " + w);
      }
    }
    Take();
  }

  void MenuRes(int id) {
    Bytes b;
    // The header is two zero words, the version and the extra header size; the first entry follows
    // at once.
    b.W(0);
    b.W(0);
    MenuItems(b);
    Add("", 4, id, b.d);
  }

  // Writes a version word of 1, the button size, the entry count and the ids. A separator is an
  // entry with id 0 and counts too: size 16, 15 with BUTTON 100, SEPARATOR, BUTTON 101 gives the
  // words 1, 16, 15, 3, 100, 0, 101.
  void ToolbarRes(int id) {
    int w = Int();
    Comma();
    int h = Int();
    std::vector<uint16_t> ids;
    Begin();
    while (!IsEnd()) {
      std::string s = Take().text;
      if (s == "BUTTON")
        ids.push_back(static_cast<uint16_t>(Int()));
      else if (s == "SEPARATOR")
        ids.push_back(0);
      else
        Fail(Where(), "unknown toolbar statement " + s);
    }
    Take();
    Bytes b;
    b.W(1);
    b.W(static_cast<uint16_t>(w));
    b.W(static_cast<uint16_t>(h));
    b.W(static_cast<uint16_t>(ids.size()));
    for (auto v : ids) b.W(v);
    Add("", 241, id, b.d);
  }

  // Collects the entries first because the last one must carry the 0x80 end flag. Each entry takes
  // four words, 8 bytes: flags, key, command and padding.
  void AccelRes(int id) {
    struct Acc {
      uint16_t flags, key, cmd;
    };
    std::vector<Acc> acc;
    Begin();
    while (!IsEnd()) {
      Acc a{0, 0, 0};
      if (Peek().kind == Token::String) {
        std::string k = Str();
        if (k.size() == 2 && k[0] == '^') {
          // "^C" stands for the control character: 'C' - 'A' + 1 = 3, and "^c" gives the same.
          a.key = static_cast<uint16_t>(std::toupper(k[1]) - 'A' + 1);
        } else if (!k.empty())
          a.key = static_cast<unsigned char>(k[0]);
      } else {
        // Virtual key names are not in the built-in table, so a script that uses them must define
        // them.
        a.key = static_cast<uint16_t>(Int());
      }
      Comma();
      a.cmd = static_cast<uint16_t>(Int());
      while (IsPunct(',')) {
        Take();
        std::string f = Take().text;
        if (f == "VIRTKEY")
          a.flags |= 1;
        else if (f == "NOINVERT")
          a.flags |= 2;
        else if (f == "SHIFT")
          a.flags |= 4;
        else if (f == "CONTROL")
          a.flags |= 8;
        else if (f == "ALT")
          a.flags |= 0x10;
      }
      acc.push_back(a);
    }
    Take();
    Bytes b;
    for (size_t i = 0; i < acc.size(); ++i) {
      b.W(static_cast<uint16_t>(acc[i].flags | (i + 1 == acc.size() ? 0x80 : 0)));
      b.W(acc[i].key);
      b.W(acc[i].cmd);
      b.W(0);
    }
    Add("", 9, id, b.d);
  }

  std::vector<std::string> dirs_;
  std::string file_;
  std::vector<Token> toks_;
  // Index of the next unread token; Take advances it, and an #include inserts its tokens exactly
  // here.
  size_t pos_ = 0;
};

}  // namespace vandu::rc
