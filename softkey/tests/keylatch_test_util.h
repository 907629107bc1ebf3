// Test helpers of the logon tool: a machine root of the test's own, files
// on its drives, accounts in the soft-key store.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <windows.h>

#include "KeyRecords.h"
#include "SoftKey.h"
#include "machine/host.h"
#include "vandu/testing/program_folder.h"

namespace keylatch_test {

// Makes the temporary machine folder on the first call and returns the same one for the rest of
// the process.
inline const std::string& Root() {
  static const std::string root = [] {
    // A writable array, because mkdtemp replaces the X's in place.
    char t[] = "/tmp/vandu-keylatch-XXXXXX";
    std::string r = mkdtemp(t);
    // The 1 overwrites a value inherited from the environment, so the tests work on their own
    // folder.
    setenv("VANDU_MACHINE", r.c_str(), 1);
    vandu::test::UseOwnProgramFolder(r);
    return r;
  }();
  return root;
}

inline const std::string kFolder = "C:\\Keylatch\\";

// A failed ASSERT leaves only this helper; the calling test runs on.
inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << " " << GetLastError();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  CloseHandle(h);
}

inline std::string FileBytes(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<none>";
  std::string out(4096, 0);
  DWORD n = 0;
  ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
  CloseHandle(h);
  out.resize(n);
  return out;
}

// The default value of a key below HKEY_CLASSES_ROOT and its stored length.
inline std::string ClassValue(const std::string& key, DWORD* length = nullptr) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<none>";
  char buf[400] = {};
  // One byte is held back, so the zeroed buffer stays terminated even when the value is stored
  // without its zero.
  DWORD size = sizeof buf - 1, type = 0;
  const LONG rc = RegQueryValueExA(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return "<bad>";
  // The size as stored, counting a terminating zero if there is one, while the returned text stops
  // before it.
  if (length) *length = size;
  return std::string(buf, strnlen(buf, size));
}

// An account as the store keeps it: the record sealed under the password.
inline void MakeAccount(const std::string& account, const char* password, size_t length = 160) {
  SoftKeyRecord plain{};
  std::strcpy(plain.RootKey, "root-key-text");
  std::strcpy(plain.Identity, "IDENTITY-1");
  BYTE sealed[160];
  SealSoftKeyRecord(plain, password, sealed);
  HKEY k = nullptr;
  const std::string path = std::string(SOFTKEY_STORE_ROOT) + "\\" + account + "\\license";
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // A length below 160 stores a truncated record, as a damaged account. It must not exceed 160,
  // the size of the sealed buffer.
  ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_BINARY, sealed, static_cast<DWORD>(length)), ERROR_SUCCESS);
  RegCloseKey(k);
}

// Folder, host and registry are set up once per suite, so what one test writes is still there for
// the next. A derived fixture with its own SetUpTestSuite hides this one and must call it.
class Machine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Root();  // before any call of the platform
    host.reset(new vandu::host::InProcessHost(Root()));
    ASSERT_TRUE(host->ok());
    CreateDirectoryA(kFolder.c_str(), nullptr);
    HKEY software = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &software, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(software);
  }
  static void TearDownTestSuite() {
    // The host goes before the folder it was started on is deleted.
    host.reset();
    // With an error code, remove_all reports a failed removal without throwing.
    std::error_code ec;
    std::filesystem::remove_all(Root(), ec);
  }
  static inline std::unique_ptr<vandu::host::InProcessHost> host;
};

}  // namespace keylatch_test
