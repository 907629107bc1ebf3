// The binary layouts the resource compiler writes, as the documented Windows
// resource formats have them: dialog templates (DIALOG and DIALOGEX) with
// their items, in UTF-16 and little-endian words.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "rc_lexer.h"

namespace vandu::rc {

// One control of a dialog, filled by Compiler::Control and written by EmitDialog. A nonzero
// classOrd takes precedence over className, and a textOrd of 0 or more over text.
struct Item {
  uint32_t style = 0, exStyle = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  uint32_t id = 0;
  uint16_t classOrd = 0;  // 0x80 button ... when nonzero
  std::string className;
  std::string text;
  int textOrd = -1;
};

// A menuOrd of -1 means no menu, and an empty className the default dialog class. The default
// style holds until a STYLE option replaces it.
struct Dialog {
  bool ex = false;
  uint32_t style = 0x80880000u, exStyle = 0;  // WS_POPUP|WS_BORDER|WS_SYSMENU, as rc does
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  std::string caption, className, face;
  int menuOrd = -1;
  int pointSize = 0, weight = 0, italic = 0, charset = 1;
  bool font = false;
  std::vector<Item> items;
};

class Bytes {
 public:
  void B(uint8_t v) { d.push_back(v); }
  // Low byte first: 0x1234 is stored as 34 12. Negative coordinates arrive in two's complement, so
  // -1 is FF FF.
  void W(uint16_t v) {
    B(v & 0xFF);
    B(v >> 8);
  }
  void D(uint32_t v) {
    W(v & 0xFFFF);
    W(v >> 16);
  }
  // An empty string is a single zero word.
  void Str(const std::string& s) {
    for (char16_t c : Utf8ToUtf16(s)) W(c);
    W(0);
  }
  // Pads relative to the start of `d`, so the template must begin at offset 0.
  void Align4() {
    while (d.size() % 4) B(0);
  }
  std::vector<uint8_t> d;
};

// Standard types have an empty typeName and a number in typeId; named types have the name and 0.
struct Resource {
  std::string typeName;
  int typeId = 0;
  int id = 0;
  std::vector<uint8_t> data;
};

inline std::vector<uint8_t> EmitDialog(const Dialog& d) {
  Bytes b;
  if (d.ex) {
    // The 0xFFFF in the second word marks the extended layout, which also puts the extended style
    // before the style.
    b.W(1);
    b.W(0xFFFF);
    b.D(0);
    b.D(d.exStyle);
    b.D(d.style);
  } else {
    b.D(d.style);
    b.D(d.exStyle);
  }
  b.W(static_cast<uint16_t>(d.items.size()));
  b.W(d.x);
  b.W(d.y);
  b.W(d.cx);
  b.W(d.cy);
  if (d.menuOrd >= 0) {
    b.W(0xFFFF);
    b.W(static_cast<uint16_t>(d.menuOrd));
  } else
    b.W(0);
  if (d.className.empty())
    b.W(0);
  else
    b.Str(d.className);
  b.Str(d.caption);
  if (d.style & 0x40) {
    b.W(static_cast<uint16_t>(d.pointSize));
    if (d.ex) {
      b.W(static_cast<uint16_t>(d.weight));
      b.B(static_cast<uint8_t>(d.italic));
      b.B(static_cast<uint8_t>(d.charset));
    }
    b.Str(d.face);
  }
  for (const Item& it : d.items) {
    // The strings before an item vary in length, and readers expect each item on a 4-byte
    // boundary.
    b.Align4();
    if (d.ex) {
      b.D(0);
      b.D(it.exStyle);
      b.D(it.style);
      b.W(it.x);
      b.W(it.y);
      b.W(it.cx);
      b.W(it.cy);
      b.D(it.id);
    } else {
      b.D(it.style);
      b.D(it.exStyle);
      b.W(it.x);
      b.W(it.y);
      b.W(it.cx);
      b.W(it.cy);
      // The plain layout has room for 16 bits of the id: IDC_STATIC (-1) is stored as 0xFFFF here
      // and as 0xFFFFFFFF in the extended one.
      b.W(static_cast<uint16_t>(it.id));
    }
    if (it.classOrd) {
      b.W(0xFFFF);
      b.W(it.classOrd);
    } else
      b.Str(it.className);
    if (it.textOrd >= 0) {
      b.W(0xFFFF);
      b.W(static_cast<uint16_t>(it.textOrd));
    } else
      b.Str(it.text);
    b.W(0);  // no creation data
  }
  return b.d;
}

}  // namespace vandu::rc
