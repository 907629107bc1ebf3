// Registry tests: keys level by level, values of every type, access, classes root, two processes at once,
// changes on the disk when the call returns.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vandu/testing/file_test_support.h"
#include "win32/machine.h"
#include "win32/sync_observer.h"

namespace {

const BYTE* B(const void* p) { return static_cast<const BYTE*>(p); }

// Opens or creates the key with full access; the caller closes it. A failure is recorded by
// EXPECT, since ASSERT cannot be used in a function that returns a value, and the result is then
// null.
HKEY Create(HKEY root, const char* path, DWORD* disposition = nullptr) {
  HKEY k = nullptr;
  EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, disposition), ERROR_SUCCESS);
  return k;
}

// The same path is created once and then opened in another case. The disposition tells the two
// apart: a second "new" would mean that the case had made a different key.
TEST(Registry, KeysAreCreatedLevelByLevelAndFoundWithoutCase) {
  DWORD disp = 0;
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvane\\Nimbra\\users", &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  RegCloseKey(k);
  k = Create(HKEY_LOCAL_MACHINE, "software\\MORVANE\\nimbra\\Users", &disp);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  RegCloseKey(k);

  HKEY m = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\morvane", 0, KEY_READ, &m), ERROR_SUCCESS);
  char name[32];
  DWORD len = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(m, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Nimbra");  // the case it was made with
  // The length means two things: going in it is the room including the terminator, coming back it
  // is the characters without it. "Nimbra" therefore returns 6 but needs 7.
  EXPECT_EQ(len, 6u);
  len = 6;  // no room for the terminator
  EXPECT_EQ(RegEnumKeyExA(m, 0, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  // The call before may have changed len, so it is set again; otherwise a short buffer could hide
  // the end of the list.
  len = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(m, 1, name, &len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(m);

  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", 0, KEY_READ, &m), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\SOFTWARE", 0, KEY_READ, &m), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
}

// Strings written through the narrow or the wide functions are read back through the other form,
// which must convert text and leave numbers and binary data alone. Sizes are always in bytes, so
// the same string has a different size in each form.
TEST(Registry, ValuesOfEveryTypeInBothForms) {
  HKEY k = Create(HKEY_CURRENT_USER, "Software\\Morvane\\Vandu\\SoftKey");
  const DWORD dword = 0x01020304;
  const BYTE blob[] = {0, 1, 2, 0xFF};
  ASSERT_EQ(RegSetValueExA(k, "Count", 0, REG_DWORD, B(&dword), 4), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
  // "保险箱" in GBK, with its terminator: 7 bytes narrow, 8 bytes wide.
  ASSERT_EQ(RegSetValueExA(k, "Name", 0, REG_SZ, B("\xB1\xA3\xCF\xD5\xCF\xE4"), 7), ERROR_SUCCESS);
  // "%SystemRoot%\x" has 14 characters; with the terminator that is 15 of 2 bytes each, hence 30.
  ASSERT_EQ(RegSetValueExW(k, u"Path", 0, REG_EXPAND_SZ, B(u"%SystemRoot%\\x"), 30), ERROR_SUCCESS);
  const char multi[] = "a\0bc\0";  // two strings and the closing NUL
  ASSERT_EQ(RegSetValueExA(k, "List", 0, REG_MULTI_SZ, B(multi), sizeof multi), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_SZ, B("dflt"), 5), ERROR_SUCCESS);

  DWORD type = 0, size = 0;
  BYTE buf[64];
  // Size queries, short buffers, exact reads.
  ASSERT_EQ(RegQueryValueExW(k, u"name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 8u);
  size = 4;
  EXPECT_EQ(RegQueryValueExW(k, u"NAME", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(k, u"Name", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(buf, u"保险箱", 8), 0);
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "Name", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 7u);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "\xB1\xA3\xCF\xD5\xCF\xE4");

  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "count", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(buf, &dword, 4), 0);
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(k, u"Blob", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  // Compared by length, because the data starts with a zero byte and would be empty as a C string.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), std::string(reinterpret_cast<const char*>(blob), 4));
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "Path", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "%SystemRoot%\\x");
  size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(k, u"List", nullptr, &type, buf, &size), ERROR_SUCCESS);
  // The 6 narrow bytes, inner and closing NULs included, become 6 wide characters of 2 bytes.
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::memcmp(buf, u"a\0bc\0", 12), 0);

  // The default value answers to NULL and to "".
  size = sizeof buf;
  // The value was set through the narrow function with a NULL name; here the wide one finds it by
  // the empty name.
  ASSERT_EQ(RegQueryValueExW(k, u"", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), u"dflt");
  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A buffer without a size is refused, since the call could not know how much fits.
  EXPECT_EQ(RegQueryValueExA(k, "Name", nullptr, &type, buf, nullptr), ERROR_INVALID_PARAMETER);

  // Replacing keeps the first spelling and the place in the enumeration.
  ASSERT_EQ(RegSetValueExA(k, "COUNT", 0, REG_DWORD, B(&dword), 4), ERROR_SUCCESS);
  std::vector<std::string> names;
  // Both lengths are set again in each round, because every call overwrites them with the sizes of
  // the value it returned.
  for (DWORD i = 0;; ++i) {
    char n[32];
    DWORD nl = sizeof n;
    size = sizeof buf;
    LONG r = RegEnumValueA(k, i, n, &nl, nullptr, &type, buf, &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    names.push_back(n);
  }
  // COUNT was set last, yet "Count" is still first and spelled as before. The default value is
  // listed with an empty name.
  EXPECT_EQ(names, (std::vector<std::string>{"Count", "Blob", "Name", "Path", "List", ""}));
  // Three characters cannot hold "Count" and its terminator.
  char n[3];
  DWORD nl = sizeof n;
  EXPECT_EQ(RegEnumValueA(k, 0, n, &nl, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

  DWORD subKeys, values, maxName, maxData;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, &maxName, &maxData,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 6u);
  // The longest name is counted in characters, without the terminator. The largest data is counted
  // in bytes of the wide form even in this narrow call: "Path" gives 30, not 15.
  EXPECT_EQ(maxName, 5u);   // "Count"
  EXPECT_EQ(maxData, 30u);  // "Path"

  ASSERT_EQ(RegDeleteValueA(k, "blob"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(k, "blob"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

// A handle keeps the rights it was opened with, and it outlives its key: once the key is deleted,
// calls through it report that instead of finding nothing.
TEST(Registry, AccessAndDeletion) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\DelTest\\Child");
  RegCloseKey(k);
  HKEY ro = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\DelTest", 0, KEY_READ, &ro), ERROR_SUCCESS);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExA(ro, "x", 0, REG_DWORD, B(&v), 4), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExA(ro, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);

  // A key with subkeys cannot be deleted; its leaf can, and handles to it go stale.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\DelTest"), ERROR_ACCESS_DENIED);
  HKEY child = nullptr;
  ASSERT_EQ(RegOpenKeyA(ro, "child", &child), ERROR_SUCCESS);
  // The read-only handle is enough here, although it could neither set a value nor create a
  // subkey: it only names the place the path starts from.
  EXPECT_EQ(RegDeleteKeyA(ro, "CHILD"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(ro, "CHILD"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetValueExA(child, "x", 0, REG_DWORD, B(&v), 4), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\DelTest"), ERROR_SUCCESS);
  // ro was opened on DelTest itself, which the call above has just deleted.
  EXPECT_EQ(RegQueryInfoKeyA(ro, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_KEY_DELETED);
  RegCloseKey(child);
  RegCloseKey(ro);
}

TEST(Registry, ClassesRootIsTheMachineClassesKey) {
  HKEY k = Create(HKEY_CLASSES_ROOT, ".ibp");
  // The 8 bytes are the seven letters and the terminator.
  ASSERT_EQ(RegSetValueExA(k, "", 0, REG_SZ, B("ibpfile"), 8), ERROR_SUCCESS);
  RegCloseKey(k);
  HKEY m = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes\\.IBP", 0, KEY_READ, &m), ERROR_SUCCESS);
  char buf[16];
  DWORD size = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(m, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "ibpfile");
  RegCloseKey(m);
}

// Parent and child write their own values under one key and race to create the same subkeys. A
// lost update shows up as a missing value, a failed race as an error or as a key made twice.
TEST(Registry, TwoProcessesAtOnce) {
  constexpr int kEach = 150;
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared");
  RegCloseKey(k);
  int ready[2];
  // The child writes to this pipe once it has the key open. The parent waits for that, so the two
  // loops overlap instead of running one after the other.
  ASSERT_EQ(pipe(ready), 0);
  // Shared was closed before the fork, so each process opens it for itself. The child leaves only
  // through _exit, which keeps it out of the parent's checks and gtest's cleanup; its exit code
  // tells which step failed.
  pid_t pid = fork();
  if (pid == 0) {
    // The child writes its own values and races the parent to make keys.
    HKEY c = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &c) != ERROR_SUCCESS) _exit(1);
    (void)!write(ready[1], "go", 2);
    int created = 0;
    for (int i = 0; i < kEach; ++i) {
      DWORD v = i;
      std::string name = "child" + std::to_string(i);
      if (RegSetValueExA(c, name.c_str(), 0, REG_DWORD, B(&v), 4) != ERROR_SUCCESS) _exit(2);
      HKEY sub;
      DWORD disp;
      // 150 rounds over 20 names: k0 to k9 come up 8 times and k10 to k19 7 times, so most calls
      // must find the key there.
      std::string key = "race\\k" + std::to_string(i % 20);
      if (RegCreateKeyExA(c, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, &disp) != ERROR_SUCCESS)
        _exit(3);
      created += disp == REG_CREATED_NEW_KEY;
      RegCloseKey(sub);
    }
    // At most 20 keys can be new to the child, one for each name. More would mean that some key
    // was reported as created twice.
    _exit(created > 20 ? 4 : 0);
  }
  char go[2];
  ASSERT_EQ(read(ready[0], go, 2), 2);
  HKEY p = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_ALL_ACCESS, &p), ERROR_SUCCESS);
  for (int i = 0; i < kEach; ++i) {
    DWORD v = i;
    std::string name = "parent" + std::to_string(i);
    ASSERT_EQ(RegSetValueExA(p, name.c_str(), 0, REG_DWORD, B(&v), 4), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyA(p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // After round i the parent has written i + 1 values itself. The child adds an unknown number
    // at the same time, so only a lower bound can be checked.
    EXPECT_GE(values, static_cast<DWORD>(i + 1));
    HKEY sub;
    std::string key = "race\\k" + std::to_string(i % 20);
    ASSERT_EQ(RegCreateKeyExA(p, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
    RegCloseKey(sub);
  }
  int status = 0;
  // The totals below are exact only once the child has finished writing.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(ready[0]);
  close(ready[1]);

  // Everything both wrote is there, once; each raced key exists once.
  DWORD values = 0, subKeys = 0;
  ASSERT_EQ(RegQueryInfoKeyA(p, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 2u * kEach);
  // Only direct subkeys count: "race" is one, and the 20 keys below it are counted on their own
  // handle.
  EXPECT_EQ(subKeys, 1u);
  HKEY race = nullptr;
  ASSERT_EQ(RegOpenKeyExA(p, "race", 0, KEY_READ, &race), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryInfoKeyA(race, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 20u);
  DWORD v = 0, size = 4;
  // The last value the child wrote, read by the parent, shows that the data came across as well as
  // the count.
  ASSERT_EQ(RegQueryValueExA(p, "child149", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 149u);
  RegCloseKey(race);
  RegCloseKey(p);
}

}  // namespace

// Each change is committed to the disk before its call returns: a power cut
// right after it finds the change (the service keeps its boxes and keys here).
TEST(Registry, EachChangeIsOnTheDiskWhenItsCallReturns) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Durable");
  ASSERT_NE(k, nullptr);
  const DWORD v = 7;
  // The order of the entries matters: the value is set, replaced by another type and later
  // deleted, and "sub" must exist before RegDeleteKey can remove it.
  struct Change {
    const char* what;
    std::function<LONG()> call;
  } changes[] = {
      {"RegSetValueEx", [&] { return RegSetValueExA(k, "v", 0, REG_DWORD, B(&v), sizeof v); }},
      {"RegSetValueEx again", [&] { return RegSetValueExA(k, "v", 0, REG_SZ, B("text"), 5); }},
      {"RegCreateKeyEx",
       [&] {
         HKEY sub = nullptr;
         LONG e = RegCreateKeyExA(k, "sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
         // Closed inside the call, so that no open handle to "sub" is left when a later entry
         // deletes it.
         if (sub) RegCloseKey(sub);
         return e;
       }},
      {"RegDeleteValue", [&] { return RegDeleteValueA(k, "v"); }},
      {"RegDeleteKey", [&] { return RegDeleteKeyA(k, "sub"); }},
  };
  const std::string db = vandu::MachinePath("registry.db");
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    int synced = 0;
    // The observer is in place only around the call, so syncs for other changes are not counted.
    // It holds references to synced and db and is therefore taken off before synced goes out of
    // scope, and before the ASSERT that may leave the test.
    vandu::win32::SetSyncObserver([&](const std::string& p) { synced += p == db; });
    const LONG e = c.call();
    vandu::win32::SetSyncObserver(nullptr);
    ASSERT_EQ(e, ERROR_SUCCESS);
    // One change may sync the file more than once, so only the minimum is checked.
    EXPECT_GE(synced, 1) << "returned before its commit reached the disk";
  }
  RegCloseKey(k);
}

// Opening creates nothing, so the keys must be there already. SYSTEM shows it best, as no test in
// this file creates it.
TEST(RegistryLayout, NewMachineHasSoftwareKeys) {
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}
