// Helpers of the box tests: the raw protocol client of the service, request
// payloads, a machine with a removable and a CD-ROM drive beside C:, and
// outside readers of box list files and images.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChannelClient.h"
#include "NamedEvent.h"
#include "ServiceMachine.h"
#include "ServiceProtocol.h"
#include "VolumeHeader.h"
#include "crypto/cipher.h"
#include "crypto/sector.h"
#include "vandu/testing/box_list_file.h"
#include "vandu/testing/outside_run.h"
#include "win32/files.h"

namespace boxwire {

namespace fs = std::filesystem;

constexpr uint32_t kWindow = 0x00C0FFEE;
constexpr uint32_t WM_FORMAT_TOTAL = 1125, WM_FORMAT_PROGRESS = 1126, WM_FORMAT_THREAD_END = 1127;
constexpr char kIdentity[] = "FAKEKEY-0001";
constexpr char kPassword[] = "secret12";

// ---- box list files, written from their format ----

using DISK_LIST_HEADER_BYTES = vandu::test::BoxListHeaderBytes;
using DISK_LIST_RECORD_BYTES = vandu::test::BoxListRecordBytes;

// ---- payloads ----

inline std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); }

template <class T>
std::vector<uint8_t> Bytes(const T& v) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + sizeof v);
}
inline std::vector<uint8_t> U32(uint32_t v) { return Bytes(v); }

inline std::vector<uint8_t> Create1(uint32_t mib, const char* name, char host, uint32_t window = kWindow) {
  CREATE_DISK_PARAMS p{};
  p.capacityMiB = mib;
  std::snprintf(p.name, sizeof p.name, "%s", name);
  p.hostDrive = host;
  p.window = window;
  return Bytes(p);
}

inline std::vector<uint8_t> Create2(uint32_t mib, const char* name, char host, char fixed, uint32_t window = kWindow) {
  CREATE_DISK_2_PARAMS p{};
  p.capacityMiB = mib;
  std::snprintf(p.name, sizeof p.name, "%s", name);
  p.hostDrive = host;
  p.fixedDrive = fixed;
  p.window = window;
  return Bytes(p);
}

inline std::vector<uint8_t> Label(uint32_t index, const char* name) {
  VOLUME_LABEL_PARAMS p{};
  p.index = index;
  std::snprintf(p.name, sizeof p.name, "%s", name);
  return Bytes(p);
}

inline std::vector<uint8_t> Letter(uint32_t index, char drive) { return Bytes(VDISK_DRIVE_PARAMS{index, drive}); }

// ---- what comes back ----

inline POST_MESSAGE_RECORD Post(const Message& m) {
  POST_MESSAGE_RECORD r{};
  if (m.payload.size() == sizeof r) std::memcpy(&r, m.payload.data(), sizeof r);
  return r;
}

inline std::vector<DISK_ENTRY> Entries(const std::vector<uint8_t>& payload) {
  std::vector<DISK_ENTRY> v(payload.size() / sizeof(DISK_ENTRY));
  if (!v.empty()) std::memcpy(v.data(), payload.data(), v.size() * sizeof(DISK_ENTRY));
  return v;
}

inline std::vector<MOUNT_RESULT> Results(const std::vector<uint8_t>& payload) {
  std::vector<MOUNT_RESULT> v(payload.size() / sizeof(MOUNT_RESULT));
  if (!v.empty()) std::memcpy(v.data(), payload.data(), v.size() * sizeof(MOUNT_RESULT));
  return v;
}

// The outcome of one creation as its connection saw it.
struct Creation {
  std::vector<Message> all;    // from the response to the probe's response
  int status = -1;             // the create request's status
  bool responseFirst = false;  // the create response came before anything else
  std::vector<POST_MESSAGE_RECORD> posts;
  int ends = 0;                                   // WM_FORMAT_THREAD_END posts
  int32_t end = 999;                              // wParam of the last one
  std::vector<std::pair<char, uint8_t>> mounted;  // NOTIFY_DISK_MOUTED {letter, flag}
  bool mountedAfterEnd = true;                    // every mount notification came after the end post
};

inline Creation Create(Client& c, uint16_t code, const std::vector<uint8_t>& payload) {
  Creation r;
  r.all = c.Exchange(code, payload);
  if (r.all.empty()) return r;
  r.responseFirst = r.all.front().Is(TYPE_RESPONSE, code);
  for (const auto& m : r.all) {
    if (m.Is(TYPE_RESPONSE, code)) r.status = m.h.status;
    if (m.Notify(NOTIFY_POST_MESSAGE)) {
      r.posts.push_back(Post(m));
      if (r.posts.back().message == WM_FORMAT_THREAD_END) {
        ++r.ends;
        r.end = static_cast<int32_t>(r.posts.back().wParam);
      }
    }
    if (m.Notify(NOTIFY_DISK_MOUTED) && m.payload.size() == 2) {
      r.mounted.push_back({static_cast<char>(m.payload[0]), m.payload[1]});
      if (r.ends == 0) r.mountedAfterEnd = false;
    }
  }
  return r;
}

// ---- the machine ----

// A file written and read through a drive of the machine.
inline bool WriteThrough(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok = WriteFile(h, text.data(), DWORD(text.size()), &done, nullptr) && done == text.size();
  return CloseHandle(h) && ok;
}

inline std::string ReadThrough(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<cannot open " + path + ">";
  std::string s(1 << 16, '\0');
  DWORD got = 0;
  ReadFile(h, s.data(), DWORD(s.size()), &got, nullptr);
  CloseHandle(h);
  s.resize(got);
  return s;
}

// Host path of a Windows path (UTF-16, so GBK names can be given too).
inline std::string Host(const std::u16string& windowsPath) {
  std::string host;
  DWORD error = 0;
  EXPECT_TRUE(vandu::ResolvePath(windowsPath, &host, &error)) << "error " << error;
  return host;
}
inline std::string Host(const std::string& windowsPath) {
  return Host(std::u16string(windowsPath.begin(), windowsPath.end()));
}

inline std::string ReadHost(const std::string& host) {
  std::ifstream f(host, std::ios::binary);
  std::ostringstream all;
  if (f) all << f.rdbuf();
  return all.str();
}
inline std::string Read(const std::string& windowsPath) { return ReadHost(Host(windowsPath)); }

inline bool Exists(const std::string& windowsPath) {
  return GetFileAttributesA(windowsPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline bool DrivePresent(char letter) { return (GetLogicalDrives() >> (letter - 'A')) & 1; }

inline char FirstFreeLetter() {
  const DWORD used = GetLogicalDrives();
  for (char c = 'C'; c <= 'Z'; ++c)
    if (!((used >> (c - 'A')) & 1)) return c;
  return 0;
}

// Adds a drive backed by a new host folder under the machine root.
inline void AddDrive(const svctest::ServiceMachine& m, char letter, UINT type, const char* fsName,
                     const std::string& hostRoot = "") {
  vandu::DriveInfo d;
  d.letter = letter;
  d.hostRoot = hostRoot.empty() ? m.root + "/host-" + letter : hostRoot;
  fs::create_directories(d.hostRoot);
  d.type = type;
  d.fsName = fsName;
  ASSERT_TRUE(vandu::AddDrive(d)) << letter;
}

// The service on a fresh machine with D: (a removable FAT32 stick) and E:
// (a CD-ROM drive) beside C:, two connections, the key present and logged on.
struct BoxMachine {
  svctest::ServiceMachine m;
  Client a, b;

  void Start() {
    m.Start();
    if (::testing::Test::HasFatalFailure()) return;
    AddDrive(m, 'D', DRIVE_REMOVABLE, "FAT32");
    AddDrive(m, 'E', DRIVE_CDROM, "CDFS");
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(b.Connect());
    // Both connections are in the service's list once they are answered.
    ASSERT_EQ(a.Status(REQUEST_HAS_ACTIVE_KEY), STATUS_FAILED);
    ASSERT_EQ(b.Status(REQUEST_HAS_ACTIVE_KEY), STATUS_FAILED);
    svctest::PlugKey(true);
    for (Client* c : {&a, &b}) {
      auto k = c->Next();
      ASSERT_TRUE(k);
      ASSERT_TRUE(k->Notify(NOTIFY_KEY_ARRIVED)) << Describe(*k);
    }
    ASSERT_EQ(a.Status(REQUEST_LOGON, Text(kPassword)), STATUS_OK);
    ASSERT_EQ(a.Status(REQUEST_IS_LOGONKEY), STATUS_OK);
    ok = true;
  }
  // The key present and logged on again, no box mounted, nothing left queued.
  void Ready() {
    if (a.Status(REQUEST_HAS_ACTIVE_KEY) != STATUS_OK) {
      svctest::PlugKey(true);
      ASSERT_TRUE(svctest::WaitUntil([&] { return a.Status(REQUEST_HAS_ACTIVE_KEY) == STATUS_OK; }));
    }
    ASSERT_EQ(a.Status(REQUEST_LOGON, Text(kPassword)), STATUS_OK);
    EXPECT_EQ(a.Status(REQUEST_UNMOUNT_ALLDISK), STATUS_OK);
    a.Drain(200);
    b.Drain(200);
  }
  bool ok = false;
  ~BoxMachine() { Stop(); }
  // Stops the service and the machine (once).
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    SERVICE_STATUS status{};
    if (m.service) ControlService(m.service, SERVICE_CONTROL_STOP, &status);
    svctest::WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 20000);
    a.Close();
    b.Close();
    m.TearDown();
  }

 private:
  bool stopped_ = false;
};

// ---- outside readers ----

using fmt_test::SourceDir;
// A command's output, its errors included, and its exit status.
inline std::string Shell(const std::string& command, int* status) { return fmt_test::Run(command, status); }

// The records of a box list file as the outside reader prints them:
// "header 2 0", then "drive image name-hex terminator fixed r1 r2" lines.
inline std::vector<std::string> ListLines(const std::string& windowsPath) {
  int status = 0;
  std::string out =
      Shell("python3 " + SourceDir() + "/service/boxes/tests/read_box_list.py '" + Host(windowsPath) + "'", &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

// The line the outside reader prints for a record written by the service.
inline std::string RecordLine(int drive, int image, const std::string& name, char fixed) {
  std::string field(30, '\0');
  std::memcpy(field.data(), name.data(), std::min<size_t>(name.size(), 30));
  return std::to_string(drive) + " " + std::to_string(image) + " " + Hex(field) + " 0 " +
         std::to_string(static_cast<unsigned char>(fixed)) + " 0 0";
}

// The fake key wraps data keys in SM4-ECB under this key; openssl unwraps.
inline std::string UnwrapDataKey(const std::string& imageHost) {
  std::ifstream f(imageHost, std::ios::binary);
  std::string s1(512, '\0');
  f.seekg(512);
  if (!f.read(s1.data(), 512) || s1.compare(32, 8, "VROMBZQV") != 0) return {};
  uint32_t n = 0;
  std::memcpy(&n, s1.data() + 48, 4);
  if (n == 0 || n > 64 || n % 16) return {};
  const std::string wrapped = fs::path(imageHost).parent_path().string() + "/.wrapped";
  std::ofstream(wrapped, std::ios::binary) << s1.substr(52, n);
  int status = 0;
  std::string key =
      Shell("openssl enc -d -sm4-ecb -nopad -K 0123456789abcdeffedcba9876543210 -in '" + wrapped + "'", &status);
  unlink(wrapped.c_str());
  return status == 0 && key.size() == n ? key : std::string();
}

// Decrypts the whole file system of an image (any cipher set) into a plain
// file-system image for fsck.fat and mtools.
inline bool DecryptImage(const std::string& imageHost, const std::string& key, const std::string& plain) {
  std::ifstream in(imageHost, std::ios::binary);
  uint8_t header[512];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  CRYPTO_CONTEXT* ctx = nullptr;
  if (read_volume_header(header, nullptr, key.c_str(), &ctx) != 0) return false;
  std::ofstream out(plain, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> buf(512 * 256);
  in.seekg(3 * 512);
  for (uint64_t sector = 3;; sector += 256) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<uint32_t>(in.gcount() / 512);
    if (!got) break;
    decrypt_sectors(buf.data(), sector, got, ctx->key_schedules, ctx->iv_seed, ctx->cipher_set);
    out.write(reinterpret_cast<const char*>(buf.data()), got * 512);
    if (got < 256) break;
  }
  crypto_context_free(ctx);
  return static_cast<bool>(out);
}

// Names and sizes of every file under a drive's "Vandu" folder (host view).
inline std::vector<std::string> Folder(const std::string& windowsFolder) {
  std::vector<std::string> v;
  std::error_code ec;
  const std::string host = Host(windowsFolder);
  for (const auto& e : fs::directory_iterator(host, ec))
    v.push_back(e.path().filename().string() + ":" +
                (e.is_regular_file() ? std::to_string(e.file_size()) : std::string("dir")));
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace boxwire
