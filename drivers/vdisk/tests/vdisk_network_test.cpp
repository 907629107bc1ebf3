// Network volumes against a small stand-in volume server on loopback: the
// path rules, the greeting and open, sector I/O, and the server's faults.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "win32/files.h"
// after the user-mode headers, whose definitions it shares
#include "VDiskControl.h"
#include "VolumeHeader.h"
#include "crypto/rand_pool.h"
#include "crypto/sector.h"
#include "nt/iomgr.h"
#include "vdisk_env.h"

using namespace vandu::nt;

namespace {

// Each test mounts a volume by network path through the control device and checks the outcome
// through that device or the drive. Server answers the protocol on a thread of its own from an
// image that Image has encrypted, and can be told to fail at a chosen point. The environment
// registered here fills g_root and loads the drivers before the first test runs. A Server lives in
// the test body, so it is gone by the time TearDown unmounts what the test left.
std::string g_root;

// Registration happens while statics are initialised; g_root stands above it so that it is
// constructed first. googletest owns the environment and deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new VdiskEnv(&g_root));

#pragma pack(push, 1)
// Packed to 19 bytes (2 + 4 + 12 + 1), since the struct goes over the socket as it lies in memory;
// natural alignment would pad it to 24.
struct Header {
  uint16_t command;
  uint32_t magic;
  // length counts the payload bytes that follow the header, in both directions. In a sector read,
  // first is the count and second the starting sector.
  uint32_t first, second, length;
  uint8_t status;
};
#pragma pack(pop)

enum class Fault { None, BadMagic, ErrorStatus, CloseAfterOpen, CloseAfterMount };

// Serves one connection from an in-memory image.
class Server {
 public:
  Server(std::vector<uint8_t> image, Fault fault) : image_(std::move(image)), fault_(fault) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket already listens here, so a client that connects before the thread reaches accept
    // waits in the backlog.
    thread_ = std::thread([this] { Serve(); });
  }
  ~Server() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    // The shutdowns end a blocked accept or recv so that the join returns. conn_ is closed only
    // afterwards, so its number cannot be reused while the thread still reads from it.
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
  }
  // The path's port field: the low 16 bits as stored, read in network order.
  std::u16string Path(const std::string& name, uint32_t number = 3) const {
    // On a little-endian machine port 7000 (0x1B58) is written as 22555 (0x581B).
    std::string p = "\\\\127.0.0.1\\" + std::to_string(htons(port_)) + "\\" + std::to_string(number) + "\\" + name;
    return std::u16string(p.begin(), p.end());
  }
  std::vector<uint8_t> image_;
  std::atomic<uint32_t> greeted{0};
  std::string opened;
  // Set it before mounting: the serving thread reads it while it answers the open.
  uint32_t reportedSectors = 0;  // when set, OPEN reports this many; reads past the image give zeros
  std::atomic<uint32_t> lastSector{0};

 private:
  // TCP may deliver a message in pieces, so this loops until n bytes are in. False means the peer
  // closed or the socket failed, perhaps with part of the buffer filled.
  bool Recv(void* p, size_t n) {
    auto* c = static_cast<uint8_t*>(p);
    while (n) {
      ssize_t r = ::recv(conn_, c, n, 0);
      if (r <= 0) return false;
      c += r;
      n -= size_t(r);
    }
    return true;
  }
  // MSG_NOSIGNAL turns a send to a departed peer into an error instead of a SIGPIPE that would end
  // the test process.
  void Reply(const void* data, uint32_t length, uint8_t status = 0, uint32_t magic = 0x88888888u) {
    Header h{9, magic, 0, 0, length, status};
    ::send(conn_, &h, sizeof h, MSG_NOSIGNAL);
    if (length) ::send(conn_, data, length, MSG_NOSIGNAL);
  }
  // Sectors not wholly inside the image stay zero. A 34304-byte image has 67 sectors, so 66 is the
  // last one copied. first is 64 bits wide, which keeps the byte offset from wrapping near sector
  // 0xFFFFFFFF.
  std::vector<uint8_t> Sectors(uint64_t first, uint32_t count) {
    std::vector<uint8_t> out(size_t(count) * 512);
    for (uint32_t i = 0; i < count; ++i)
      if ((first + i + 1) * 512 <= image_.size()) std::memcpy(&out[i * 512], &image_[(first + i) * 512], 512);
    return out;
  }
  // The connection closes when serving ends, faults included.
  void Serve() {
    conn_ = ::accept(listen_, nullptr, nullptr);
    // Also the way out when the destructor shuts the listener down before a client came; conn_ is
    // then still -1.
    if (conn_ < 0) return;
    Loop();
    ::shutdown(conn_, SHUT_RDWR);
  }
  void Loop() {
    Header h;
    while (Recv(&h, sizeof h)) {
      std::vector<uint8_t> payload(h.length);
      // The payload is taken in full before the command is looked at, so even a refused command
      // leaves the stream at the next header.
      if (h.length && !Recv(payload.data(), h.length)) return;
      switch (h.command) {
        case 2: {
          uint32_t number;
          std::memcpy(&number, payload.data(), 4);
          greeted = number;
        }
          if (fault_ == Fault::BadMagic)
            Reply(nullptr, 0, 0, 0x12345678);
          else
            Reply(nullptr, 0);
          break;
        case 11: {
          opened = reinterpret_cast<char*>(payload.data());
          if (fault_ == Fault::ErrorStatus) {
            // The payload still follows a failing status, so the client meets an error reply that
            // carries ten bytes.
            Reply("0123456789", 10, 1);
            break;
          }
          // No reply is sent: the client waits for the open's answer and finds the connection
          // ended.
          if (fault_ == Fault::CloseAfterOpen) return;
          uint32_t sectors = reportedSectors ? reportedSectors : uint32_t(image_.size() / 512);
          Reply(&sectors, 4);
          break;
        }
        case 12: {
          int64_t off;
          // This request names its sector by a byte offset at position 68 of the payload, not
          // through the header fields.
          std::memcpy(&off, payload.data() + 68, 8);
          Reply(Sectors(uint64_t(off) / 512, 1).data(), 512);
          // The sector goes out before the connection ends, and a request at offset 0 does not end
          // it, so the mount can still succeed.
          if (fault_ == Fault::CloseAfterMount && off != 0) return;
          break;
        }
        case 4: {
          std::vector<uint8_t> r = Sectors(h.second, h.first);
          lastSector = h.second + h.first - 1;
          r.resize(r.size() + 4);
          // Four more bytes follow the sectors, zeros and a final 1, and count in the length: one
          // sector is answered with 516 bytes.
          r[r.size() - 1] = 1;
          Reply(r.data(), uint32_t(r.size()));
          break;
        }
        case 5:
          // Stored as received, so image_ shows exactly what the wire carried.
          std::memcpy(image_.data() + size_t(h.second) * 512, payload.data(), payload.size());
          Reply(nullptr, 0);
          break;
        default: Reply(nullptr, 0, 1); break;
      }
    }
  }
  Fault fault_;
  int listen_ = -1, conn_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Builds 1536 bytes of header area and 32 KiB of data, and hands the data back unencrypted in
// plain for comparison. The password must match the one Mount sends.
std::vector<uint8_t> Image(std::vector<uint8_t>* plain) {
  std::vector<uint8_t> image(1536 + 32 * 1024);
  CRYPTO_CONTEXT* ctx = nullptr;
  EXPECT_EQ(create_volume_header(image.data(), 1, "NetKey", nullptr, PRF_HMAC_SHA1, nullptr, 0, &ctx, 0), 0);
  plain->resize(32 * 1024);
  for (size_t i = 0; i < plain->size(); ++i) (*plain)[i] = uint8_t(i * 7 + 1);
  std::memcpy(image.data() + 1536, plain->data(), plain->size());
  // Numbering starts at 3 because the data begins at byte 1536 = 3 * 512. The keys come from ctx,
  // so this has to precede its release.
  encrypt_sectors(image.data() + 1536, 3, plain->size() / 512, ctx->key_schedules, ctx->iv_seed, 1);
  crypto_context_free(ctx);
  return image;
}

class NetworkVolume : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OpenFile(u"\\??\\VexDisk", 0, 0, &control_), STATUS_SUCCESS); }
  void TearDown() override {
    VDISK_UNMOUNT_RECORD u{0, 1, 0};
    Ioctl(control_, VDISK_UNMOUNT_ALL, &u, sizeof u, &u, sizeof u);
    CloseFile(control_);
  }
  static NTSTATUS Ioctl(PFILE_OBJECT f, ULONG code, const void* in, ULONG inLen, void* out, ULONG outLen) {
    IoRequest q;
    q.code = code;
    q.input = in;
    q.inputLength = inLen;
    q.outputLength = outLen;
    return SubmitAndWait(f, q, out, nullptr);
  }
  NTSTATUS Mount(const std::u16string& path, VDISK_MOUNT_RECORD* out = nullptr) {
    VDISK_MOUNT_RECORD r{};
    std::memcpy(r.wszVolume, path.data(), std::min<size_t>(path.size(), VDISK_MAX_PATH) * 2);
    std::strcpy(r.szPassword, "NetKey");
    // Drive 4 is E:, the drive the tests open and bit 4 (0x10) in the drive masks.
    r.nDosDriveNo = 4;
    r.bMountManager = 1;
    r.nReservedSize = 1024;
    NTSTATUS s = Ioctl(control_, VDISK_MOUNT, &r, sizeof r, &r, sizeof r);
    if (out) *out = r;
    return s;
  }
  // A failed request leaves the zeroed list, which reads as nothing mounted.
  uint32_t Mounted() {
    VDISK_DRIVE_LIST l{};
    Ioctl(control_, VDISK_MOUNT_LIST, nullptr, 0, &l, sizeof l);
    return l.ulMountedDrives;
  }
  static NTSTATUS Flush(PFILE_OBJECT f) {
    IoRequest q;
    q.major = IRP_MJ_FLUSH_BUFFERS;
    return SubmitAndWait(f, q, nullptr, nullptr);
  }
  static NTSTATUS Io(PFILE_OBJECT f, bool write, LONGLONG offset, void* data, ULONG length) {
    IoRequest q;
    q.major = write ? IRP_MJ_WRITE : IRP_MJ_READ;
    q.offset = offset;
    if (write) {
      q.input = data;
      q.inputLength = length;
    } else {
      q.outputLength = length;
    }
    return SubmitAndWait(f, q, write ? nullptr : data, nullptr);
  }
  PFILE_OBJECT control_ = nullptr;
};

// Covers an octet above 255, a missing octet, an empty name, a port that is no number, a missing
// name and an overlong name.
TEST_F(NetworkVolume, PathsThatDoNotParseAreRefused) {
  for (const char* p : {"\\\\10.0.0.256\\22555\\3\\IMAGE3", "\\\\10.0.1\\22555\\3\\IMAGE3", "\\\\10.0.0.1\\22555\\3\\",
                        "\\\\10.0.0.1\\x\\3\\IMAGE3", "\\\\10.0.0.1\\22555\\3",
                        "\\\\10.0.0.1\\22555\\3\\AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    SCOPED_TRACE(p);
    std::string s(p);
    EXPECT_EQ(Mount(std::u16string(s.begin(), s.end())), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Mounted(), 0u);
  }
}

TEST_F(NetworkVolume, GreetsOpensAndMovesEncryptedSectors) {
  std::vector<uint8_t> plain;
  Server server(Image(&plain), Fault::None);
  const std::string name(63, 'N');  // the longest name
  VDISK_MOUNT_RECORD r;
  ASSERT_EQ(Mount(server.Path(name), &r), STATUS_SUCCESS);
  ASSERT_EQ(r.nResult, 0);
  EXPECT_EQ(server.greeted.load(), 3u);
  EXPECT_EQ(server.opened, name);
  auto* ex = new VDISK_DRIVE_LIST_EX{};
  IoRequest q;
  // For a network volume this list carries the full path, where VDISK_MOUNT_LIST gives the display
  // name.
  q.code = MOUNT_LIST_MORVANE;
  q.outputLength = sizeof *ex;
  ASSERT_EQ(SubmitAndWait(control_, q, ex, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ex->ulNetworkDrives, 1u << 4);
  std::u16string full = server.Path(name);
  EXPECT_EQ(std::u16string(ex->wszVolume[4]), full) << "the full network path";
  delete ex;

  PFILE_OBJECT v = nullptr;
  ASSERT_EQ(OpenFile(u"\\??\\E:", GENERIC_READ | GENERIC_WRITE, 3, &v), STATUS_SUCCESS);
  std::vector<uint8_t> got(plain.size());
  ASSERT_EQ(Io(v, false, 0, got.data(), ULONG(got.size())), STATUS_SUCCESS);
  EXPECT_EQ(got, plain);
  std::vector<uint8_t> data(1024, 0x77);
  // Data offset 4096 is byte 5632 of the image, sector 8 + 3 = 11, which is where the ciphertext
  // is looked for below.
  ASSERT_EQ(Io(v, true, 4096, data.data(), 1024), STATUS_SUCCESS);
  ASSERT_EQ(Io(v, false, 4096, got.data(), 1024), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(got.data(), data.data(), 1024), 0);
  EXPECT_NE(std::memcmp(server.image_.data() + 1536 + 4096, data.data(), 1024), 0) << "the server sees ciphertext";
  EXPECT_EQ(Flush(v), STATUS_SUCCESS);  // every write was acknowledged
  CloseFile(v);
}

TEST_F(NetworkVolume, SizesNearTheWiresLimitDoNotWrap) {
  std::vector<uint8_t> plain;
  Server server(Image(&plain), Fault::None);
  server.reportedSectors = 0xFFFFFFFFu;  // 2 TiB less one sector
  VDISK_MOUNT_RECORD r;
  ASSERT_EQ(Mount(server.Path("BIG"), &r), STATUS_SUCCESS);
  ASSERT_EQ(r.nResult, 0);
  VDISK_DRIVE_LIST l{};
  ASSERT_EQ(Ioctl(control_, VDISK_MOUNT_LIST, nullptr, 0, &l, sizeof l), STATUS_SUCCESS);
  // 2199023255040 bytes reported, less the 1536 of the header area: 2199023253504. The ull suffix
  // keeps the product in 64 bits.
  const uint64_t dataSize = 0xFFFFFFFFull * 512 - 1536;
  EXPECT_EQ(uint64_t(l.diskLength[4]), dataSize);
  PFILE_OBJECT v = nullptr;
  ASSERT_EQ(OpenFile(u"\\??\\E:", GENERIC_READ, 3, &v), STATUS_SUCCESS);
  std::vector<uint8_t> got(512);
  ASSERT_EQ(Io(v, false, LONGLONG(dataSize - 512), got.data(), 512), STATUS_SUCCESS);
  EXPECT_EQ(server.lastSector.load(), 0xFFFFFFFEu) << "the last sector, not a wrapped one";
  // An offset equal to the size is one past the end.
  EXPECT_EQ(Io(v, false, LONGLONG(dataSize), got.data(), 512), STATUS_INVALID_PARAMETER);
  CloseFile(v);
}

TEST_F(NetworkVolume, ServerFaultsFailTheMountAndLeaveNothing) {
  for (Fault f : {Fault::BadMagic, Fault::ErrorStatus, Fault::CloseAfterOpen}) {
    SCOPED_TRACE(int(f));
    std::vector<uint8_t> plain;
    // A Server accepts one connection, so each fault gets a new one.
    Server server(Image(&plain), f);
    VDISK_MOUNT_RECORD r;
    EXPECT_EQ(Mount(server.Path("IMAGE3"), &r), STATUS_UNSUCCESSFUL);
    // These faults show in the request's status; nResult stays at zero.
    EXPECT_EQ(r.nResult, 0);
    EXPECT_EQ(Mounted(), 0u);
  }
}

TEST_F(NetworkVolume, AServerThatGoesAwayFailsLaterRequestsUntilUnmount) {
  std::vector<uint8_t> plain;
  Server server(Image(&plain), Fault::CloseAfterMount);
  VDISK_MOUNT_RECORD r;
  ASSERT_EQ(Mount(server.Path("IMAGE3"), &r), STATUS_SUCCESS);
  ASSERT_EQ(r.nResult, 0);
  PFILE_OBJECT v = nullptr;
  ASSERT_EQ(OpenFile(u"\\??\\E:", GENERIC_READ, 3, &v), STATUS_SUCCESS);
  std::vector<uint8_t> got(512);
  // The mount's look for a file system may already have met the closed
  // connection; every read after it fails.
  EXPECT_FALSE(NT_SUCCESS(Io(v, false, 0, got.data(), 512)));
  EXPECT_FALSE(NT_SUCCESS(Io(v, false, 512, got.data(), 512))) << "the send failure as it is";
  EXPECT_FALSE(NT_SUCCESS(Flush(v))) << "a flush after the peer went away";
  CloseFile(v);
  // A lost server does not remove the drive; it stays listed until it is unmounted.
  EXPECT_EQ(Mounted(), 1u << 4);
}

}  // namespace
