// The registry over SQLite (registry.db in the machine root). WAL mode,
// a busy timeout and one transaction per change keep it consistent when
// several processes use it at once.
#include "win32/kobject.h"
#include "win32/registry.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "path_internal.h"
#include "win32/base.h"
#include "win32/codepage.h"
#include "win32/hostfile.h"
#include "win32/machine.h"
#include "win32/identity.h"
#include "win32/process.h"
#include "win32/security.h"

namespace vandu::detail {
const char* RegistryVfs();  // registry_vfs.cpp
}  // namespace vandu::detail

namespace {

using vandu::FoldUpper;
using vandu::Utf8ToWide;
using vandu::WideToUtf8;

constexpr int64_t kRootUser = 2, kRootMachine = 3, kRootUsers = 4;
constexpr size_t kMaxKeyName = 255, kMaxValueName = 16383;

bool IsStringType(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

class RegKey : public vandu::KObject {
 public:
  RegKey(int64_t id, REGSAM sam) : id(id), sam(sam) {}
  const char* TypeName() const override { return "Key"; }
  int64_t id;
  REGSAM sam;
};

struct Stmt {
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, const void* p, size_t n) {
    sqlite3_bind_blob(s, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return sqlite3_step(s); }
  int64_t Int(int c) { return sqlite3_column_int64(s, c); }
  std::string Text(int c) {
    auto* p = sqlite3_column_text(s, c);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, c)) : std::string();
  }
  std::string Blob(int c) {
    auto* p = static_cast<const char*>(sqlite3_column_blob(s, c));
    return p ? std::string(p, sqlite3_column_bytes(s, c)) : std::string();
  }
  sqlite3_stmt* s = nullptr;
};

class Db {
 public:
  static Db& Get() {
    static Db* d = new Db;
    return *d;
  }
  std::mutex mutex;

  // Connection of this process (a child after fork opens its own).
  sqlite3* Conn() {
    if (db_ && pid_ == getpid()) return db_;
    // A connection opened before a fork is not the child's to use or close;
    // it stays where it can be found.
    if (db_) inherited_.push_back(db_);
    db_ = nullptr;
    vandu::EnsureMachineLayout();
    sqlite3* db = nullptr;
    // Owner-only from the start (its journal files take the same mode).
    const std::string path = vandu::MachinePath("registry.db");
    if (int fd = -1; vandu::hostfile::Open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600, &fd) == 0) {
      ::fchmod(fd, 0600);
      vandu::hostfile::Close(fd);
    }
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        vandu::detail::RegistryVfs()) != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, 30000);
    // FULL: a commit's WAL frames are synced before the call returns, so a
    // change that answered success survives a power cut.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    const char* schema =
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,"
        " fold TEXT NOT NULL, class TEXT NOT NULL DEFAULT '', written INTEGER NOT NULL DEFAULT 0,"
        " UNIQUE(parent, fold));"
        "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
        " type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, fold));"
        // A key's own access list, where one was set (binary ACL).
        "CREATE TABLE IF NOT EXISTS security(key INTEGER PRIMARY KEY, dacl BLOB NOT NULL);"
        "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES"
        " (2, 0, 'HKEY_CURRENT_USER', 'HKEY_CURRENT_USER'),"
        " (3, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE'),"
        " (4, 0, 'HKEY_USERS', 'HKEY_USERS');"
        // The keys every installed system has.
        "INSERT OR IGNORE INTO keys(parent, name, fold) VALUES"
        " (3, 'SOFTWARE', 'SOFTWARE'), (3, 'SYSTEM', 'SYSTEM'), (2, 'Software', 'SOFTWARE');"
        "COMMIT;";
    if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    db_ = db;
    pid_ = getpid();
    return db_;
  }

 private:
  sqlite3* db_ = nullptr;
  pid_t pid_ = 0;
  std::vector<sqlite3*> inherited_;
};

// A write transaction; rolled back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {
    ok_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Tx() {
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }
  bool Commit() {
    done_ = true;
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_;
  bool ok_ = false, done_ = false;
};

uint64_t Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return vandu::detail::UnixNsToFiletime(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

std::vector<std::u16string> SplitKey(std::u16string_view s) {
  std::vector<std::u16string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(u'\\', i);
    if (j == std::u16string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::optional<int64_t> Child(sqlite3* db, int64_t parent, const std::u16string& name) {
  Stmt s(db, "SELECT id FROM keys WHERE parent=? AND fold=?");
  s.Bind(1, parent).Bind(2, WideToUtf8(FoldUpper(name)));
  if (s.Step() == SQLITE_ROW) return s.Int(0);
  return std::nullopt;
}

bool KeyExists(sqlite3* db, int64_t id) {
  Stmt s(db, "SELECT 1 FROM keys WHERE id=?");
  s.Bind(1, id);
  return s.Step() == SQLITE_ROW;
}

// HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
int64_t ClassesRoot(sqlite3* db) {
  static int64_t cached = 0;
  static pid_t cachedPid = 0;
  if (cached && cachedPid == getpid() && KeyExists(db, cached)) return cached;
  int64_t id = kRootMachine;
  for (const char16_t* n : {u"SOFTWARE", u"Classes"}) {
    auto c = Child(db, id, n);
    if (!c) {
      Tx tx(db);
      c = Child(db, id, n);
      if (!c) {
        Stmt s(db, "INSERT INTO keys(parent, name, fold, written) VALUES(?,?,?,?)");
        s.Bind(1, id).Bind(2, WideToUtf8(n)).Bind(3, WideToUtf8(FoldUpper(n))).Bind(4, int64_t(Now()));
        if (s.Step() != SQLITE_DONE) return 0;
        c = sqlite3_last_insert_rowid(db);
      }
      tx.Commit();
    }
    id = *c;
  }
  cached = id;
  cachedPid = getpid();
  return id;
}

// Key id and access of an HKEY; 0 when invalid.
struct KeyRef {
  int64_t id = 0;
  REGSAM sam = 0;
};

// The access the caller's identity has to a key: HKEY_LOCAL_MACHINE (the
// services' keys and HKEY_CLASSES_ROOT included) is written by
// administrators and SYSTEM only; a user's hive under HKEY_USERS is its
// user's (and theirs); HKEY_USERS itself is read by all, changed by them.
REGSAM HiveRule(sqlite3* db, int64_t id) {
  const vandu::Identity& me = vandu::CurrentIdentity();
  if (me.admin || me.system) return KEY_ALL_ACCESS;
  std::string hive;  // the name of the top key below the root
  for (int depth = 0; id > kRootUsers && depth < 512; ++depth) {
    Stmt s(db, "SELECT parent, fold FROM keys WHERE id=?");
    s.Bind(1, id);
    if (s.Step() != SQLITE_ROW) break;
    id = s.Int(0);
    hive = s.Text(1);
  }
  if (id == kRootMachine) return KEY_READ;
  if (id == kRootUsers && hive.empty()) return KEY_READ;  // the root of the hives is the machine's
  if (id == kRootUsers && !hive.empty() && hive != WideToUtf8(FoldUpper(Utf8ToWide(me.user)))) return 0;
  return KEY_ALL_ACCESS;
}

// HKEY_CURRENT_USER: the machine's own account keeps the root tree; every
// other user has its hive HKEY_USERS\<user>, made on first use.
int64_t CurrentUserRoot(sqlite3* db) {
  const std::string& user = vandu::CurrentIdentity().user;
  if (user == vandu::ident::FromUid(static_cast<uint32_t>(::geteuid())).user) return kRootUser;
  const std::u16string name = Utf8ToWide(user);
  if (auto c = Child(db, kRootUsers, name)) return *c;
  Tx tx(db);
  if (auto c = Child(db, kRootUsers, name)) return *c;
  Stmt s(db, "INSERT INTO keys(parent, name, fold, written) VALUES(?,?,?,?)");
  s.Bind(1, kRootUsers).Bind(2, user).Bind(3, WideToUtf8(FoldUpper(name))).Bind(4, int64_t(Now()));
  if (s.Step() != SQLITE_DONE) return 0;
  const int64_t id = sqlite3_last_insert_rowid(db);
  return tx.Commit() ? id : 0;
}

// A key with an access list of its own is opened with what the list grants;
// administrators, who own the keys, may always read and change the list.
REGSAM Allowed(sqlite3* db, int64_t id) {
  REGSAM rule = HiveRule(db, id);
  Stmt s(db, "SELECT dacl FROM security WHERE key=?");
  s.Bind(1, id);
  if (s.Step() != SQLITE_ROW) return rule;
  std::string acl = s.Blob(0);
  REGSAM granted = vandu::AccessGranted(acl.data(), acl.size());
  const vandu::Identity& me = vandu::CurrentIdentity();
  if (me.admin || me.system) granted |= READ_CONTROL | WRITE_DAC;
  return rule & (granted | KEY_WOW64_32KEY | KEY_WOW64_64KEY);
}

LONG Lookup(sqlite3* db, HKEY key, KeyRef& out) {
  auto v = reinterpret_cast<uintptr_t>(key);
  switch (v) {
    case 0x80000000u:
      out = {ClassesRoot(db), Allowed(db, kRootMachine)};
      return out.id ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
    case 0x80000001u:
      out = {CurrentUserRoot(db), KEY_ALL_ACCESS};
      return out.id ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
    case 0x80000002u: out = {kRootMachine, Allowed(db, kRootMachine)}; return ERROR_SUCCESS;
    case 0x80000003u: out = {kRootUsers, Allowed(db, kRootUsers)}; return ERROR_SUCCESS;
    default: break;
  }
  auto k = vandu::LookupHandleAs<RegKey>(reinterpret_cast<HANDLE>(key));
  if (!k) return ERROR_INVALID_HANDLE;
  if (!KeyExists(db, k->id)) return ERROR_KEY_DELETED;
  out = {k->id, k->sam};
  return ERROR_SUCCESS;
}

REGSAM Normalize(REGSAM sam) {
  sam &= ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (sam & (MAXIMUM_ALLOWED | GENERIC_ALL)) sam |= KEY_ALL_ACCESS;
  if (sam & GENERIC_READ) sam |= KEY_READ;
  if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
  return sam;
}

HKEY NewHandle(int64_t id, REGSAM sam) {
  return reinterpret_cast<HKEY>(vandu::InsertHandle(std::make_shared<RegKey>(id, Normalize(sam))));
}

bool ValidKeyPath(const std::u16string& sub) {
  if (!sub.empty() && sub[0] == u'\\') return false;
  for (auto& c : SplitKey(sub))
    if (c.size() > kMaxKeyName) return false;
  return true;
}

#define DB_OR_FAIL                               \
  Db& dbo = Db::Get();                           \
  std::lock_guard<std::mutex> dblock(dbo.mutex); \
  sqlite3* db = dbo.Conn();                      \
  if (!db) return ERROR_REGISTRY_IO_FAILED;

LONG CreateKey(HKEY key, const std::u16string* subKey, const std::u16string& keyClass, REGSAM sam, PHKEY result,
               LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  DB_OR_FAIL
  KeyRef k;
  if (LONG e = Lookup(db, key, k)) return e;
  std::u16string sub = subKey ? *subKey : std::u16string();
  if (!ValidKeyPath(sub)) return ERROR_BAD_PATHNAME;
  int64_t id = k.id;
  bool created = false;
  Tx tx(db);
  if (!tx.ok()) return ERROR_REGISTRY_IO_FAILED;
  for (auto& c : SplitKey(sub)) {
    if (auto child = Child(db, id, c)) {
      id = *child;
      continue;
    }
    if (!created && !(k.sam & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    Stmt s(db, "INSERT INTO keys(parent, name, fold, class, written) VALUES(?,?,?,?,?)");
    s.Bind(1, id).Bind(2, WideToUtf8(c)).Bind(3, WideToUtf8(FoldUpper(c))).Bind(4, WideToUtf8(keyClass));
    s.Bind(5, int64_t(Now()));
    if (s.Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
    id = sqlite3_last_insert_rowid(db);
    created = true;
  }
  if (Normalize(sam) & ~Allowed(db, id) & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY)) return ERROR_ACCESS_DENIED;
  if (created && !tx.Commit()) return ERROR_REGISTRY_IO_FAILED;
  *result = NewHandle(id, sam);
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG OpenKey(HKEY key, const std::u16string* subKey, REGSAM sam, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  DB_OR_FAIL
  KeyRef k;
  if (LONG e = Lookup(db, key, k)) return e;
  std::u16string sub = subKey ? *subKey : std::u16string();
  if (!sub.empty() && sub[0] == u'\\') return ERROR_BAD_PATHNAME;
  int64_t id = k.id;
  for (auto& c : SplitKey(sub)) {
    auto child = Child(db, id, c);
    if (!child) return ERROR_FILE_NOT_FOUND;
    id = *child;
  }
  if (Normalize(sam) & ~Allowed(db, id)) return ERROR_ACCESS_DENIED;
  *result = NewHandle(id, sam);
  return ERROR_SUCCESS;
}

struct Value {
  std::u16string name;
  DWORD type = 0;
  std::string data;  // as stored (strings in UTF-16LE)
};

std::optional<Value> GetValue(sqlite3* db, int64_t key, const std::u16string& name) {
  Stmt s(db, "SELECT name, type, data FROM vals WHERE key=? AND fold=?");
  s.Bind(1, key).Bind(2, WideToUtf8(FoldUpper(name)));
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return Value{Utf8ToWide(s.Text(0)), static_cast<DWORD>(s.Int(1)), s.Blob(2)};
}

// Data as the A forms see it: string types in GBK.
std::string NarrowData(const Value& v) {
  if (!IsStringType(v.type)) return v.data;
  std::u16string w(v.data.size() / 2, u'\0');
  std::memcpy(w.data(), v.data.data(), w.size() * 2);
  return vandu::WideToGbk(w);
}

LONG CopyData(const std::string& bytes, LPBYTE data, LPDWORD cbData) {
  if (!cbData) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(bytes.size());
  if (!data) {
    *cbData = need;
    return ERROR_SUCCESS;
  }
  if (*cbData < need) {
    *cbData = need;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes.data(), need);
  *cbData = need;
  return ERROR_SUCCESS;
}

LONG QueryValue(HKEY key, const std::u16string& name, LPDWORD type, LPBYTE data, LPDWORD cbData, bool narrow) {
  if (data && !cbData) return ERROR_INVALID_PARAMETER;
  DB_OR_FAIL
  KeyRef k;
  if (LONG e = Lookup(db, key, k)) return e;
  if (!(k.sam & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  auto v = GetValue(db, k.id, name);
  if (!v) return ERROR_FILE_NOT_FOUND;
  if (type) *type = v->type;
  return CopyData(narrow ? NarrowData(*v) : v->data, data, cbData);
}

LONG SetValue(HKEY key, const std::u16string& name, DWORD type, const std::string& bytes) {
  if (name.size() > kMaxValueName) return ERROR_INVALID_PARAMETER;
  DB_OR_FAIL
  KeyRef k;
  if (LONG e = Lookup(db, key, k)) return e;
  if (!(k.sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Tx tx(db);
  if (!tx.ok()) return ERROR_REGISTRY_IO_FAILED;
  // The first spelling of a name stays, as on Windows.
  Stmt s(db,
         "INSERT INTO vals(key, name, fold, type, data) VALUES(?,?,?,?,?)"
         " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  s.Bind(1, k.id).Bind(2, WideToUtf8(name)).Bind(3, WideToUtf8(FoldUpper(name))).Bind(4, int64_t(type));
  s.BindBlob(5, bytes.data(), bytes.size());
  if (s.Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
  Stmt w(db, "UPDATE keys SET written=? WHERE id=?");
  w.Bind(1, int64_t(Now())).Bind(2, k.id).Step();
  return tx.Commit() ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

LONG DeleteValue(HKEY key, const std::u16string& name) {
  DB_OR_FAIL
  KeyRef k;
  if (LONG e = Lookup(db, key, k)) return e;
  if (!(k.sam & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Tx tx(db);
  if (!tx.ok()) return ERROR_REGISTRY_IO_FAILED;
  Stmt s(db, "DELETE FROM vals WHERE key=? AND fold=?");
  s.Bind(1, k.id).Bind(2, WideToUtf8(FoldUpper(name)));
  if (s.Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
  if (sqlite3_changes(db) == 0) return ERROR_FILE_NOT_FOUND;
  return tx.Commit() ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

LONG DeleteKey(HKEY key, const std::u16string* subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  DB_OR_FAIL
  KeyRef k;
  if (LONG e = Lookup(db, key, k)) return e;
  int64_t classes = ClassesRoot(db);
  Tx tx(db);
  if (!tx.ok()) return ERROR_REGISTRY_IO_FAILED;
  int64_t id = k.id;
  for (auto& c : SplitKey(*subKey)) {
    auto child = Child(db, id, c);
    if (!child) return ERROR_FILE_NOT_FOUND;
    id = *child;
  }
  if (id <= kRootUsers || id == classes || !(Allowed(db, id) & DELETE)) return ERROR_ACCESS_DENIED;
  Stmt kids(db, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
  kids.Bind(1, id);
  if (kids.Step() == SQLITE_ROW) return ERROR_ACCESS_DENIED;
  Stmt dv(db, "DELETE FROM vals WHERE key=?");
  dv.Bind(1, id);
  Stmt dk(db, "DELETE FROM keys WHERE id=?");
  dk.Bind(1, id);
  Stmt ds(db, "DELETE FROM security WHERE key=?");
  ds.Bind(1, id);
  if (dv.Step() != SQLITE_DONE || dk.Step() != SQLITE_DONE || ds.Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
  return tx.Commit() ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

template <class Ch>
LONG CopyName(const std::basic_string<Ch>& s, Ch* name, LPDWORD cchName) {
  if (!name || !cchName) return ERROR_INVALID_PARAMETER;
  if (*cchName <= s.size()) return ERROR_MORE_DATA;
  std::copy(s.begin(), s.end(), name);
  name[s.size()] = 0;
  *cchName = static_cast<DWORD>(s.size());
  return ERROR_SUCCESS;
}

template <class Ch, class Conv>
LONG EnumKey(HKEY key, DWORD index, Ch* name, LPDWORD cchName, Ch* keyClass, LPDWORD cchClass, PFILETIME lastWrite,
             Conv conv) {
  DB_OR_FAIL
  KeyRef k;
  if (LONG e = Lookup(db, key, k)) return e;
  if (!(k.sam & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  Stmt s(db, "SELECT name, class, written FROM keys WHERE parent=? ORDER BY fold LIMIT 1 OFFSET ?");
  s.Bind(1, k.id).Bind(2, int64_t(index));
  if (s.Step() != SQLITE_ROW) return ERROR_NO_MORE_ITEMS;
  if (LONG e = CopyName(conv(Utf8ToWide(s.Text(0))), name, cchName)) return e;
  if (keyClass && cchClass)
    if (LONG e = CopyName(conv(Utf8ToWide(s.Text(1))), keyClass, cchClass)) return e;
  if (lastWrite) *lastWrite = vandu::detail::Ft(static_cast<uint64_t>(s.Int(2)));
  return ERROR_SUCCESS;
}

template <class Ch, class Conv>
LONG EnumValue(HKEY key, DWORD index, Ch* name, LPDWORD cchName, LPDWORD type, LPBYTE data, LPDWORD cbData, bool narrow,
               Conv conv) {
  if (data && !cbData) return ERROR_INVALID_PARAMETER;
  DB_OR_FAIL
  KeyRef k;
  if (LONG e = Lookup(db, key, k)) return e;
  if (!(k.sam & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Stmt s(db, "SELECT name, type, data FROM vals WHERE key=? ORDER BY rowid LIMIT 1 OFFSET ?");
  s.Bind(1, k.id).Bind(2, int64_t(index));
  if (s.Step() != SQLITE_ROW) return ERROR_NO_MORE_ITEMS;
  Value v{Utf8ToWide(s.Text(0)), static_cast<DWORD>(s.Int(1)), s.Blob(2)};
  if (LONG e = CopyName(conv(v.name), name, cchName)) return e;
  if (type) *type = v.type;
  return CopyData(narrow ? NarrowData(v) : v.data, data, cbData);
}

LONG QueryInfo(HKEY key, std::u16string* keyClass, LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen,
               LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD securityDescriptor,
               PFILETIME lastWrite) {
  DB_OR_FAIL
  KeyRef k;
  if (LONG e = Lookup(db, key, k)) return e;
  if (!(k.sam & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  {
    Stmt s(db, "SELECT class, written FROM keys WHERE id=?");
    s.Bind(1, k.id);
    if (s.Step() != SQLITE_ROW) return ERROR_KEY_DELETED;
    if (keyClass) *keyClass = Utf8ToWide(s.Text(0));
    if (lastWrite) *lastWrite = vandu::detail::Ft(static_cast<uint64_t>(s.Int(1)));
  }
  DWORD nk = 0, mk = 0, mc = 0, nv = 0, mvn = 0, mv = 0;
  {
    Stmt s(db, "SELECT name, class FROM keys WHERE parent=?");
    s.Bind(1, k.id);
    while (s.Step() == SQLITE_ROW) {
      ++nk;
      mk = std::max<DWORD>(mk, static_cast<DWORD>(Utf8ToWide(s.Text(0)).size()));
      mc = std::max<DWORD>(mc, static_cast<DWORD>(Utf8ToWide(s.Text(1)).size()));
    }
  }
  {
    Stmt s(db, "SELECT name, length(data) FROM vals WHERE key=?");
    s.Bind(1, k.id);
    while (s.Step() == SQLITE_ROW) {
      ++nv;
      mvn = std::max<DWORD>(mvn, static_cast<DWORD>(Utf8ToWide(s.Text(0)).size()));
      mv = std::max<DWORD>(mv, static_cast<DWORD>(s.Int(1)));
    }
  }
  if (subKeys) *subKeys = nk;
  if (maxSubKeyLen) *maxSubKeyLen = mk;
  if (maxClassLen) *maxClassLen = mc;
  if (values) *values = nv;
  if (maxValueNameLen) *maxValueNameLen = mvn;
  if (maxValueLen) *maxValueLen = mv;
  if (securityDescriptor) *securityDescriptor = 0;
  return ERROR_SUCCESS;
}

std::u16string W(LPCSTR s) { return s ? vandu::GbkToWide(s) : std::u16string(); }
std::u16string W(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

auto Same = [](const std::u16string& s) { return s; };
auto Gbk = [](const std::u16string& s) { return vandu::WideToGbk(s); };

}  // namespace

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR keyClass, DWORD, REGSAM sam, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
  std::u16string s = W(subKey);
  return CreateKey(key, subKey ? &s : nullptr, W(keyClass), sam, result, disposition);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR keyClass, DWORD, REGSAM sam, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
  std::u16string s = W(subKey);
  return CreateKey(key, subKey ? &s : nullptr, W(keyClass), sam, result, disposition);
}

LONG RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return RegCreateKeyExA(key, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM sam, PHKEY result) {
  std::u16string s = W(subKey);
  return OpenKey(key, subKey ? &s : nullptr, sam, result);
}

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM sam, PHKEY result) {
  std::u16string s = W(subKey);
  return OpenKey(key, subKey ? &s : nullptr, sam, result);
}

LONG RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return RegOpenKeyExA(key, subKey, 0, KEY_ALL_ACCESS, result);
}

LONG RegCloseKey(HKEY key) {
  if (reinterpret_cast<uintptr_t>(key) >= 0x80000000u && reinterpret_cast<uintptr_t>(key) <= 0x80000003u)
    return ERROR_SUCCESS;
  if (!vandu::LookupHandleAs<RegKey>(reinterpret_cast<HANDLE>(key))) return ERROR_INVALID_HANDLE;
  vandu::RemoveHandle(reinterpret_cast<HANDLE>(key));
  return ERROR_SUCCESS;
}

LONG RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) {
  if (!sd || !(info & DACL_SECURITY_INFORMATION)) return ERROR_INVALID_PARAMETER;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return ERROR_INVALID_PARAMETER;
  if (present && dacl && !IsValidAcl(dacl)) return ERROR_INVALID_ACL;
  DB_OR_FAIL
  KeyRef k;
  if (LONG e = Lookup(db, key, k)) return e;
  if (!(k.sam & WRITE_DAC)) return ERROR_ACCESS_DENIED;
  if (present && dacl) {
    Stmt s(db, "INSERT OR REPLACE INTO security(key, dacl) VALUES(?,?)");
    s.Bind(1, k.id).BindBlob(2, dacl, dacl->AclSize);
    if (s.Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
  } else {
    // No list, or a NULL one: the hive's rule alone.
    Stmt s(db, "DELETE FROM security WHERE key=?");
    s.Bind(1, k.id);
    if (s.Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
  }
  return ERROR_SUCCESS;
}

LONG RegGetKeySecurity(HKEY key, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR sd, LPDWORD size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  std::string acl;
  {
    DB_OR_FAIL
    KeyRef k;
    if (LONG e = Lookup(db, key, k)) return e;
    if (!(k.sam & READ_CONTROL)) return ERROR_ACCESS_DENIED;
    Stmt s(db, "SELECT dacl FROM security WHERE key=?");
    s.Bind(1, k.id);
    if (s.Step() == SQLITE_ROW) acl = s.Blob(0);
  }
  // Self-relative: revision, padding, control, then the offsets of owner,
  // group, SACL and DACL.
  DWORD need = 20 + static_cast<DWORD>(acl.size());
  if (!sd || *size < need) {
    *size = need;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  BYTE* p = reinterpret_cast<BYTE*>(sd);
  std::memset(p, 0, 20);
  p[0] = SECURITY_DESCRIPTOR_REVISION;
  WORD control = SE_SELF_RELATIVE | (acl.empty() ? 0 : SE_DACL_PRESENT);
  std::memcpy(p + 2, &control, 2);
  DWORD offset = acl.empty() ? 0 : 20;
  std::memcpy(p + 16, &offset, 4);
  std::memcpy(p + 20, acl.data(), acl.size());
  *size = need;
  return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY key) {
  DB_OR_FAIL
  KeyRef k;
  if (LONG e = Lookup(db, key, k)) return e;
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  return QueryValue(key, W(name), type, data, cbData, false);
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  return QueryValue(key, W(name), type, data, cbData, true);
}

LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  if (!data && cbData) return ERROR_NOACCESS;
  return SetValue(key, W(name), type, std::string(reinterpret_cast<const char*>(data), data ? cbData : 0));
}

LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
  if (!data && cbData) return ERROR_NOACCESS;
  std::string bytes(reinterpret_cast<const char*>(data), data ? cbData : 0);
  if (IsStringType(type)) {
    std::u16string w = vandu::GbkToWide(bytes);
    bytes.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
  }
  return SetValue(key, W(name), type, bytes);
}

LONG RegDeleteValueW(HKEY key, LPCWSTR name) { return DeleteValue(key, W(name)); }
LONG RegDeleteValueA(HKEY key, LPCSTR name) { return DeleteValue(key, W(name)); }

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  std::u16string s = W(subKey);
  return DeleteKey(key, subKey ? &s : nullptr);
}

LONG RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  std::u16string s = W(subKey);
  return DeleteKey(key, subKey ? &s : nullptr);
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD, LPWSTR keyClass, LPDWORD cchClass,
                   PFILETIME lastWriteTime) {
  return EnumKey(key, index, name, cchName, keyClass, cchClass, lastWriteTime, Same);
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD, LPSTR keyClass, LPDWORD cchClass,
                   PFILETIME lastWriteTime) {
  return EnumKey(key, index, name, cchName, keyClass, cchClass, lastWriteTime, Gbk);
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD, LPDWORD type, LPBYTE data,
                   LPDWORD cbData) {
  return EnumValue(key, index, name, cchName, type, data, cbData, false, Same);
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD, LPDWORD type, LPBYTE data,
                   LPDWORD cbData) {
  return EnumValue(key, index, name, cchName, type, data, cbData, true, Gbk);
}

namespace {

template <class Ch, class Conv>
LONG InfoKey(HKEY key, Ch* keyClass, LPDWORD cchClass, LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen,
             LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD sd, PFILETIME lastWrite, Conv conv) {
  std::u16string cls;
  LONG e =
      QueryInfo(key, &cls, subKeys, maxSubKeyLen, maxClassLen, values, maxValueNameLen, maxValueLen, sd, lastWrite);
  if (e || !keyClass || !cchClass) return e;
  return CopyName(conv(cls), keyClass, cchClass);
}

}  // namespace

LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD cchClass, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                      LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                      LPDWORD securityDescriptor, PFILETIME lastWriteTime) {
  return InfoKey(key, keyClass, cchClass, subKeys, maxSubKeyLen, maxClassLen, values, maxValueNameLen, maxValueLen,
                 securityDescriptor, lastWriteTime, Same);
}

LONG RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD cchClass, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                      LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                      LPDWORD securityDescriptor, PFILETIME lastWriteTime) {
  return InfoKey(key, keyClass, cchClass, subKeys, maxSubKeyLen, maxClassLen, values, maxValueNameLen, maxValueLen,
                 securityDescriptor, lastWriteTime, Gbk);
}
