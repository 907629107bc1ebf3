// The archive tests' helpers: fsync log, files through Win32, host paths, random bytes, fake key item.
#include "test_support.h"

#include <crypto/aes.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/sync_observer.h>

namespace mrvtest {
namespace {

// A fresh machine for the test program, removed when it ends.
struct MachineSetup {
  // Being a namespace-scope object, it is built before main starts and destroyed after main
  // returns, so the variable is set before a test makes its first Win32 call.
  std::string root;
  MachineSetup() {
    char tmpl[] = "/tmp/mrvarchive-test-XXXXXX";
    if (const char* dir = mkdtemp(tmpl)) {
      root = dir;
      setenv("VANDU_MACHINE", dir, 1);
    }
  }
  ~MachineSetup() {
    // With an error code remove_all reports file system errors instead of throwing; an exception
    // leaving this destructor would end the program.
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
} machineSetup;

}  // namespace

SyncLog::SyncLog() {
  // The callback keeps a bare pointer to this log, so the destructor has to clear the observer
  // before the members go.
  vandu::win32::SetSyncObserver([this](const std::string& p) {
    std::lock_guard<std::mutex> g(m_);
    synced_.insert(IdOf(p));
  });
}

SyncLog::~SyncLog() { vandu::win32::SetSyncObserver(nullptr); }

SyncLog::Id SyncLog::IdOf(const std::string& host) {
  struct stat st {};
  if (stat(host.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

bool SyncLog::Saw(const std::u16string& path) {
  std::lock_guard<std::mutex> g(m_);
  return synced_.count(IdOf(HostPath(path))) != 0;
}

std::set<SyncLog::Id> SyncLog::Take() {
  std::lock_guard<std::mutex> g(m_);
  return std::move(synced_);
}

std::u16string NewFolder() {
  static int n = 0;
  std::string name = "C:\\t" + std::to_string(getpid()) + "_" + std::to_string(++n);
  std::u16string w(name.begin(), name.end());
  CreateDirectoryW(w.c_str(), nullptr);
  return w;
}

bool WriteFileBytes(const std::u16string& path, const Bytes& data) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  // An empty file needs no WriteFile call. Otherwise a short write counts as a failure too, hence
  // the comparison of done with the size.
  bool ok = data.empty() || (WriteFile(h, data.data(), DWORD(data.size()), &done, nullptr) && done == data.size());
  CloseHandle(h);
  return ok;
}

Bytes ReadFileBytes(const std::u16string& path, bool* ok) {
  Bytes out;
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  // A missing file and an empty one both return no bytes; *ok is what tells them apart.
  if (ok) *ok = h != INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE) return out;
  uint8_t buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) out.insert(out.end(), buf, buf + got);
  CloseHandle(h);
  return out;
}

bool Exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string HostPath(const std::u16string& path) {
  std::string host;
  DWORD err = 0;
  vandu::ResolvePath(path, &host, &err);
  return host;
}

int Run(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  if (out) *out = text;
  int status = pclose(p);
  // A command ended by a signal gives -1, as a failed popen does. For a pipeline the shell reports
  // the status of its last command.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  // The standard fixes the output of mt19937, so a test can call this again with the same size and
  // seed instead of keeping the expected bytes.
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

FakeKeyItem::FakeKeyItem(uint8_t seed) {
  // The sum is cut to a byte: seed 1 gives 31, 38, 45 and so on.
  for (int i = 0; i < 32; ++i) key_[i] = uint8_t(seed * 31 + i * 7);
}

BOOL FakeKeyItem::Encrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) {
  // Refused calls are counted too, so a count of zero proves that the provider was not asked.
  ++calls;
  if (fail || length != 32) return FALSE;
  aes_encrypt_ctx c;
  aes_set_encrypt_key(key_, 32, &c);
  aes_encrypt_ecb(in, out, 2, &c);
  return TRUE;
}

BOOL FakeKeyItem::Decrypt_Data_Key(const BYTE* in, BYTE* out, DWORD length) {
  ++calls;
  if (fail || length != 32) return FALSE;
  aes_decrypt_ctx c;
  aes_set_decrypt_key(key_, 32, &c);
  aes_decrypt_ecb(in, out, 2, &c);
  return TRUE;
}

}  // namespace mrvtest
