// The resource table of the program and of loaded resource modules.
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <climits>
#include <cstdlib>

#include <windows.h>

#ifndef ERROR_RESOURCE_NAME_NOT_FOUND
// Holds resource entries in one locked table keyed by module, type and id, and serves the find,
// load and string calls from it. Entries for a known handle go straight in. A loaded module can
// register with just an address inside itself; its entries then wait under its file path until
// FindResourceA is first asked for that module's handle. The handles returned point to entries in
// the table, so they hold until the entry is unregistered.
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#endif

namespace {

// A type is given either by name, with typeId 0, or by number, with an empty typeName; AddLocked
// and FindResourceA must fill the key the same way for a lookup to match.
struct Key {
  HMODULE module;
  std::string typeName;
  WORD typeId;
  WORD id;
  bool operator<(const Key& o) const {
    return std::tie(module, typeName, typeId, id) < std::tie(o.module, o.typeName, o.typeId, o.id);
  }
};

struct Pending {
  std::string path;  // the module's file
  // The array is not copied, so it must outlive the registration; its address also identifies it
  // when it is unregistered.
  const vandu::ResourceEntry* entries;
  size_t count;
};

struct Table {
  std::mutex mu;
  std::map<Key, vandu::ResourceEntry> entries;
  std::vector<Pending> pending;  // module resources not yet tied to a handle
};

Table& T() {
  static Table t;
  return t;
}

// Only its address matters: it gives the program a non-null handle of its own.
char g_programModuleTag;

// Resolves symbolic links so that two spellings of one file compare equal; a path that cannot be
// resolved is kept as given.
std::string RealPath(const char* p) {
  char buf[PATH_MAX];
  return p && realpath(p, buf) ? std::string(buf) : std::string(p ? p : "");
}

void AddLocked(Table& t, HMODULE module, const vandu::ResourceEntry* entries, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const vandu::ResourceEntry& e = entries[i];
    // Entries without data are skipped; a repeated key replaces the earlier entry. The caller
    // holds the table's lock.
    if (!e.data) continue;
    t.entries[Key{module, e.typeName ? e.typeName : "", e.typeName ? WORD(0) : e.typeId, e.id}] = e;
  }
}

// Ties the pending resources of the module behind `m` to its handle.
void BindPending(Table& t, HMODULE m) {
  // The program's handle is a tag and not one from dlopen, so it must not reach dlinfo.
  if (t.pending.empty() || m == vandu::ProgramModule()) return;
  struct link_map* map = nullptr;
  if (dlinfo(m, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name) return;
  std::string path = RealPath(map->l_name);
  for (size_t i = 0; i < t.pending.size();) {
    if (t.pending[i].path == path) {
      AddLocked(t, m, t.pending[i].entries, t.pending[i].count);
      // After the erase the next element has moved to i, so i advances only in the other branch.
      t.pending.erase(t.pending.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

HMODULE Resolve(HMODULE m) { return m ? m : vandu::ProgramModule(); }

}  // namespace

HMODULE vandu::ProgramModule() { return reinterpret_cast<HMODULE>(&g_programModuleTag); }

void vandu::RegisterResources(HMODULE module, const ResourceEntry* entries, size_t count) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  AddLocked(t, Resolve(module), entries, count);
}

void vandu::RegisterModuleResources(const void* anchor, const ResourceEntry* entries, size_t count) {
  Dl_info info{};
  // The file is found from an address inside the module, as no handle is known yet. If that fails,
  // nothing is registered.
  if (!dladdr(anchor, &info) || !info.dli_fname) return;
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  t.pending.push_back({RealPath(info.dli_fname), entries, count});
}

void vandu::UnregisterModuleResources(const ResourceEntry* entries, size_t count) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  for (size_t i = 0; i < t.pending.size();) {
    // Still unbound entries are matched by their array, bound ones below by their data pointer.
    // The array is read here, so this must run before the module is unmapped.
    if (t.pending[i].entries == entries)
      t.pending.erase(t.pending.begin() + static_cast<std::ptrdiff_t>(i));
    else
      ++i;
  }
  for (auto it = t.entries.begin(); it != t.entries.end();) {
    bool mine = false;
    for (size_t i = 0; i < count && !mine; ++i) mine = it->second.data == entries[i].data;
    it = mine ? t.entries.erase(it) : std::next(it);
  }
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  if (!IS_INTRESOURCE(name)) {
    // Names like "#123" are numbers; other named resources are not used.
    if (name && name[0] == '#') {
      // Turns "#123" into the numeric id 123, so both forms find the same entry.
      name = MAKEINTRESOURCEA(std::atoi(name + 1));
    } else {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return nullptr;
    }
  }
  Key k{Resolve(module), "", 0, static_cast<WORD>(reinterpret_cast<uintptr_t>(name))};
  if (IS_INTRESOURCE(type))
    k.typeId = static_cast<WORD>(reinterpret_cast<uintptr_t>(type));
  else
    k.typeName = type;
  Table& t = T();
  std::lock_guard<std::mutex> g(t.mu);
  // Must come before the lookup, or a module's first request would miss its waiting entries.
  BindPending(t, k.module);
  auto it = t.entries.find(k);
  if (it == t.entries.end()) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // Map nodes do not move when others are added or erased, so this pointer stays good while its
  // entry exists.
  return reinterpret_cast<HRSRC>(const_cast<vandu::ResourceEntry*>(&it->second));
}

// The resource is already in memory, so the same pointer serves as both handles and LockResource
// reads the data from it. FreeResource has nothing to release.
HGLOBAL LoadResource(HMODULE, HRSRC res) { return res; }

LPVOID LockResource(HGLOBAL data) {
  if (!data) return nullptr;
  return const_cast<BYTE*>(static_cast<vandu::ResourceEntry*>(data)->data);
}

DWORD SizeofResource(HMODULE, HRSRC res) { return res ? reinterpret_cast<vandu::ResourceEntry*>(res)->size : 0; }

BOOL FreeResource(HGLOBAL) { return FALSE; }

static bool FindString(HINSTANCE instance, UINT id, std::u16string* out) {
  // Strings are stored in blocks of 16, numbered from 1: id 35 is in block 3 at index 3.
  HRSRC r = FindResourceA(instance, MAKEINTRESOURCEA(id / 16 + 1), RT_STRING);
  if (!r) return false;
  const BYTE* p = static_cast<const BYTE*>(LockResource(LoadResource(instance, r)));
  DWORD size = SizeofResource(instance, r);
  DWORD at = 0;
  for (UINT k = 0; k < 16 && at + 2 <= size; ++k) {
    // Each string is a length in UTF-16 units followed by its text, with no ending zero, so
    // earlier strings must be stepped over one by one. Length 0 means that the id has no string.
    WORD n = static_cast<WORD>(p[at] | (p[at + 1] << 8));
    at += 2;
    if (k == id % 16) {
      if (n == 0 || at + 2u * n > size) return false;
      out->resize(n);
      for (WORD i = 0; i < n; ++i) (*out)[i] = static_cast<char16_t>(p[at + 2 * i] | (p[at + 2 * i + 1] << 8));
      return true;
    }
    at += 2u * n;
  }
  return false;
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size) {
  std::u16string s;
  if (!FindString(instance, id, &s)) {
    if (buffer && size > 0) buffer[0] = 0;
    return 0;
  }
  if (!buffer || size <= 0) return 0;
  // One unit is kept for the ending zero, which the returned length leaves out.
  int n = std::min<int>(static_cast<int>(s.size()), size - 1);
  std::memcpy(buffer, s.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return n;
}

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int size) {
  std::u16string s;
  if (!buffer || size <= 0) return 0;
  if (!FindString(instance, id, &s)) {
    buffer[0] = 0;
    return 0;
  }
  std::string a = vandu::WideToGbk(s);
  int n = std::min<int>(static_cast<int>(a.size()), size - 1);
  // Never cut a double-byte character in half.
  int k = 0;
  // Bytes from 0x81 up start a two-byte character. With size 3 and "A" followed by such a
  // character, n is 2: k reaches 1, the pair would end at 3, and only "A" is copied.
  while (k < n) {
    int step = (static_cast<unsigned char>(a[k]) >= 0x81 && k + 1 < static_cast<int>(a.size())) ? 2 : 1;
    if (k + step > n) break;
    k += step;
  }
  std::memcpy(buffer, a.data(), k);
  buffer[k] = 0;
  return k;
}
