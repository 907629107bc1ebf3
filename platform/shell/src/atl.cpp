// Registry scripts and the module object of in-process servers.
#include <dlfcn.h>

#include <cctype>
#include <cstring>
#include <new>

#include "atlbase.h"
#include "vandu/com_object.h"

namespace vandu::atl {

// Returns null when no loaded module covers the address. Otherwise dladdr supplies the file name
// and dlopen turns that name into a handle.
HMODULE ModuleOfAddress(const void* anchor) {
  Dl_info info{};
  if (!dladdr(anchor, &info) || !info.dli_fname) return nullptr;
  // RTLD_NOLOAD yields a handle only for a module already in memory, so this lookup never loads
  // anything. The reference it adds is dropped again by the dlclose below.
  void* h = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);  // the module stays loaded: it holds `anchor`
  return static_cast<HMODULE>(h);
}

// Depth first: the children go before the key itself. A key that cannot be opened returns the open
// error; otherwise the result is that of the final delete.
LONG DeleteKeyTree(HKEY parent, const std::u16string& subKey) {
  HKEY k = nullptr;
  LONG r = RegOpenKeyExW(parent, subKey.c_str(), 0, KEY_READ | KEY_WRITE, &k);
  if (r != ERROR_SUCCESS) return r;
  for (;;) {
    char16_t name[MAX_PATH + 1];
    // The call overwrites n with the length of the name it found, so it must be reset on every
    // pass.
    DWORD n = MAX_PATH;
    // Index 0 each time, because deleting a child moves the next one into its place; a rising
    // index would skip keys.
    if (RegEnumKeyExW(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // Stopping here matters: a child that stays would be found at index 0 again and the loop would
    // not end.
    if (DeleteKeyTree(k, name) != ERROR_SUCCESS) break;
  }
  RegCloseKey(k);
  return RegDeleteKeyW(parent, subKey.c_str());
}

namespace {

struct Token {
  enum Kind { Word, Text, Open, Close, Equals, End } kind = End;
  std::string text;
};

// Splits a script into tokens on demand. It keeps a reference to the text, so the string must
// outlive the lexer and the parser that holds it.
class Lexer {
 public:
  explicit Lexer(const std::string& s) : s_(s) {}
  Token Next() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
    Token t;
    // The default token has kind End, so every call past the end of the text answers End again.
    if (at_ >= s_.size()) return t;
    char c = s_[at_];
    if (c == '{') return ++at_, Token{Token::Open, "{"};
    if (c == '}') return ++at_, Token{Token::Close, "}"};
    if (c == '=') return ++at_, Token{Token::Equals, "="};
    if (c == '\'') {
      ++at_;
      t.kind = Token::Text;
      while (at_ < s_.size()) {
        if (s_[at_] == '\'') {
          // The text 'it''s' comes out as it's: the doubled quote adds one quote and skips two
          // characters, while a single quote closes the text.
          if (at_ + 1 < s_.size() && s_[at_ + 1] == '\'') {  // '' is a quote
            t.text += '\'';
            at_ += 2;
            continue;
          }
          ++at_;
          return t;
        }
        t.text += s_[at_++];
      }
      t.kind = Token::End;  // unterminated
      return t;
    }
    t.kind = Token::Word;
    // A word also ends at a brace, an equals sign or a quote, so a=s'x' needs no spaces and gives
    // a, =, s and the text x.
    while (at_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[at_])) &&
           std::strchr("{}='", s_[at_]) == nullptr)
      t.text += s_[at_++];
    return t;
  }

 private:
  const std::string& s_;
  size_t at_ = 0;
};

struct Value {
  char type = 0;  // 's' or 'd'; 0: none
  std::string data;
};

// One key of the script with its default value, named values and subkeys; def.type stays 0 when
// the script gives no default.
struct KeyNode {
  std::string name;
  enum { Normal, NoRemove, ForceRemove } mode = Normal;
  Value def;
  std::vector<std::pair<std::string, Value>> values;
  std::vector<KeyNode> keys;
};

// Recursive descent with one token of lookahead: tok_ is always the next token not yet consumed,
// which is why the constructor reads the first one.
class Parser {
 public:
  explicit Parser(const std::string& s) : lex_(s) { tok_ = lex_.Next(); }
  bool Root(std::string* root, std::vector<KeyNode>* keys) {
    if (tok_.kind != Token::Word) return false;
    *root = tok_.text;
    Advance();
    // Without an owner there is no key to hold values, so directly under a root the word val is
    // read as a key name.
    return Block(keys, nullptr);
  }
  bool AtEnd() const { return tok_.kind == Token::End; }

 private:
  void Advance() { tok_ = lex_.Next(); }
  // Reads a type letter and then a quoted text. Numbers need quotes too, as in d '1'; they are
  // converted only when written.
  bool ValueOf(Value* v) {
    if (tok_.kind != Token::Word || (tok_.text != "s" && tok_.text != "d")) return false;
    v->type = tok_.text[0];
    Advance();
    if (tok_.kind != Token::Text) return false;
    v->data = tok_.text;
    Advance();
    return true;
  }
  // Parses from an opening brace through its closing one, appending subkeys to `keys` and val
  // entries to `owner`. For example, Foo = s 'Bar' { val X = d '1' } gives key Foo with default
  // Bar and one named value X.
  bool Block(std::vector<KeyNode>* keys, KeyNode* owner) {
    if (tok_.kind != Token::Open) return false;
    Advance();
    while (tok_.kind != Token::Close) {
      // Without this check a missing closing brace would keep the loop from ending properly.
      if (tok_.kind == Token::End) return false;
      if (tok_.kind == Token::Word && tok_.text == "val" && owner) {
        Advance();
        if (tok_.kind != Token::Word && tok_.kind != Token::Text) return false;
        std::string name = tok_.text;
        Advance();
        if (tok_.kind != Token::Equals) return false;
        Advance();
        Value v;
        if (!ValueOf(&v)) return false;
        owner->values.emplace_back(name, v);
        continue;
      }
      KeyNode k;
      // Only an unquoted word counts as a modifier; a quoted 'NoRemove' is an ordinary key name.
      if (tok_.kind == Token::Word && (tok_.text == "NoRemove" || tok_.text == "ForceRemove")) {
        k.mode = tok_.text == "NoRemove" ? KeyNode::NoRemove : KeyNode::ForceRemove;
        Advance();
      }
      if (tok_.kind != Token::Word && tok_.kind != Token::Text) return false;
      k.name = tok_.text;
      Advance();
      if (tok_.kind == Token::Equals) {
        Advance();
        if (!ValueOf(&k.def)) return false;
      }
      if (tok_.kind == Token::Open && !Block(&k.keys, &k)) return false;
      keys->push_back(std::move(k));
    }
    Advance();
    return true;
  }
  Lexer lex_;
  Token tok_;
};

// An unknown name is left as it stands, and its closing percent sign may open the next name: in
// %FOO%MODULE% with FOO unknown, %FOO is copied and %MODULE% is then replaced.
std::string Substitute(const std::string& s, const Replacements& vars) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      size_t end = s.find('%', i + 1);
      if (end != std::string::npos) {
        std::u16string name = vandu::Utf8ToWide(s.substr(i + 1, end - i - 1));
        bool found = false;
        for (auto& [k, v] : vars)
          if (k == name) {
            out += vandu::WideToUtf8(v);
            found = true;
          }
        if (found || end == i + 1) {
          if (!found) out += '%';  // %% is a percent sign
          i = end;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

LONG SetValue(HKEY k, const std::string& name, const Value& v, const Replacements& vars) {
  std::u16string n = vandu::Utf8ToWide(name);
  if (v.type == 'd') {
    // Base 0 lets the script choose the notation: 0x10 is stored as 16, 10 as 10.
    DWORD d = static_cast<DWORD>(std::strtoul(Substitute(v.data, vars).c_str(), nullptr, 0));
    return RegSetValueExW(k, name.empty() ? nullptr : n.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4);
  }
  std::u16string data = vandu::Utf8ToWide(Substitute(v.data, vars));
  // The size is in bytes and includes the terminating zero: abc takes (3 + 1) * 2 = 8. An empty
  // name becomes null, which addresses the key's default value.
  return RegSetValueExW(k, name.empty() ? nullptr : n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
}

// Writes each key before its subkeys and stops at the first failure; what was written by then
// stays.
HRESULT Register(HKEY parent, const std::vector<KeyNode>& keys, const Replacements& vars) {
  for (const KeyNode& k : keys) {
    std::u16string name = vandu::Utf8ToWide(Substitute(k.name, vars));
    // Must precede the create, so that the key starts without old values or subkeys. The result is
    // ignored, since the key may not exist yet.
    if (k.mode == KeyNode::ForceRemove) DeleteKeyTree(parent, name);
    HKEY h = nullptr;
    if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
      return SELFREG_E_CLASS;
    HRESULT hr = S_OK;
    if (k.def.type && SetValue(h, "", k.def, vars) != ERROR_SUCCESS) hr = SELFREG_E_CLASS;
    for (auto& [n, v] : k.values)
      if (SUCCEEDED(hr) && SetValue(h, n, v, vars) != ERROR_SUCCESS) hr = SELFREG_E_CLASS;
    if (SUCCEEDED(hr)) hr = Register(h, k.keys, vars);
    RegCloseKey(h);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// A NoRemove key survives but is still entered, to delete its listed values and treat its subkeys
// by their own marks. Failures are passed over so that the rest is still removed.
void Unregister(HKEY parent, const std::vector<KeyNode>& keys, const Replacements& vars) {
  for (const KeyNode& k : keys) {
    std::u16string name = vandu::Utf8ToWide(Substitute(k.name, vars));
    if (k.mode != KeyNode::NoRemove) {
      DeleteKeyTree(parent, name);
      continue;
    }
    HKEY h = nullptr;
    if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ | KEY_WRITE, &h) != ERROR_SUCCESS) continue;
    for (auto& [n, v] : k.values) RegDeleteValueW(h, vandu::Utf8ToWide(n).c_str());
    Unregister(h, k.keys, vars);
    RegCloseKey(h);
  }
}

HKEY RootKey(const std::string& r) {
  if (r == "HKCR" || r == "HKEY_CLASSES_ROOT") return HKEY_CLASSES_ROOT;
  if (r == "HKLM" || r == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
  if (r == "HKCU" || r == "HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
  return nullptr;
}

}  // namespace

// Each root block is parsed whole before its keys are touched, but applied before the next block
// is read. A syntax error in a later block therefore leaves the earlier ones in effect.
HRESULT UpdateRegistryFromText(const std::string& script, bool registering, const Replacements& vars) {
  Parser p(script);
  while (!p.AtEnd()) {
    std::string root;
    std::vector<KeyNode> keys;
    if (!p.Root(&root, &keys)) return E_UNEXPECTED;
    HKEY r = RootKey(root);
    if (!r) return E_UNEXPECTED;
    if (registering) {
      HRESULT hr = Register(r, keys, vars);
      if (FAILED(hr)) return hr;
    } else {
      Unregister(r, keys, vars);
    }
  }
  return S_OK;
}

HRESULT UpdateRegistryFromResource(HMODULE module, UINT id, bool registering, const Replacements& vars) {
  HRSRC r = FindResourceA(module, MAKEINTRESOURCEA(id), "REGISTRY");
  if (!r) return E_FAIL;
  const char* data = static_cast<const char*>(LockResource(LoadResource(module, r)));
  // The resource's size sets the length, so the data needs no terminating zero.
  std::string script(data, SizeofResource(module, r));
  Replacements all = vars;
  char16_t path[MAX_PATH + 1] = {};
  GetModuleFileNameW(module, path, MAX_PATH);
  all.emplace_back(u"MODULE", path);
  return UpdateRegistryFromText(script, registering, all);
}

namespace {

// The class factory of one entry of the object map.
class ClassFactory final : public vandu::ComObject<IClassFactory, IID_IClassFactory> {
 public:
  // The factory holds a module lock for its whole life, released in the destructor, so
  // GetLockCount also counts living factories.
  ClassFactory(CComModule* module, CreatorFn creator) : module_(module), creator_(creator) { module_->Lock(); }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    return creator_(outer, iid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock)
      module_->Lock();
    else
      module_->Unlock();
    return S_OK;
  }

 private:
  ~ClassFactory() { module_->Unlock(); }
  CComModule* module_;
  CreatorFn creator_;
};

}  // namespace

HRESULT CComModule::GetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // After Term the map is null and no class is found, although count_ keeps its old value.
  for (size_t i = 0; map_ && i < count_; ++i) {
    if (!IsEqualCLSID(*map_[i].clsid, clsid)) continue;
    auto* f = new (std::nothrow) ClassFactory(this, map_[i].creator);
    if (!f) return E_OUTOFMEMORY;
    HRESULT hr = f->QueryInterface(iid, out);
    // Drops the reference the factory was created with. After a successful query the caller holds
    // the only one; after a failed query this deletes the factory.
    f->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// Entries with registry id 0 are skipped. The first failure ends the loop, leaving earlier entries
// registered.
HRESULT CComModule::RegisterServer() {
  for (size_t i = 0; map_ && i < count_; ++i) {
    if (!map_[i].registryId) continue;
    HRESULT hr = UpdateRegistryFromResource(module_, map_[i].registryId, true);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Results are ignored, so one entry's failure does not keep the others registered.
HRESULT CComModule::UnregisterServer() {
  for (size_t i = 0; map_ && i < count_; ++i)
    if (map_[i].registryId) UpdateRegistryFromResource(module_, map_[i].registryId, false);
  return S_OK;
}

}  // namespace vandu::atl
