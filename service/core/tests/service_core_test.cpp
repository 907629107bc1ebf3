// The service core in this process on a fresh machine, served over TCP on the
// loopback address and loaded with the test provider; clients are plain
// sockets here and a Python encoder of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PrivateFolder.h"
#include "CCom.h"
#include "DiskService.h"
#include "NamedEvent.h"
#include "ServiceProtocol.h"
#include "win32/files.h"
#include "win32/hostcall.h"
#include "win32/service.h"
#include "netguard.h"
#include "vandu/testing/wait.h"

namespace {

// Runs one real service for the whole test program and drives it through sockets. Static
// initialisers create the temporary machine, CoreEnv then starts the service and finds a port, and
// the tests connect with Client, whose Request pairs a response with its cookie and sets aside
// notifications met on the way. Key arrival and removal are played by setting named events that
// the test provider watches. The service, its key state and its connection count are shared by the
// tests, so a test unplugs the key it plugged in, and the fixture waits for old connections to go.
std::string g_root;

// The machine exists before the program's named event is made.
bool MakeMachine() {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a string literal.
  char tmpl[] = "/tmp/vandu-svccore-XXXXXX";
  g_root = mkdtemp(tmpl);
  setenv("VANDU_MACHINE", g_root.c_str(), 1);
  setenv("VANDU_SLEEP_SCALE", "0.01", 1);
  return vandu::hostcall::EnsureHost();
}
// Initialisers in one source file run from top to bottom, so this line has to stay above
// s_KeyEvent. The result is kept for CoreEnv::SetUp, because a googletest assertion has no test to
// fail this early.
const bool g_machine = MakeMachine();

}  // namespace

CNamedEvent s_KeyEvent("MV_KEY_EXIST", TRUE);

namespace {

// Zero means that no port was found yet; CoreEnv fills it in before the first Client reads it.
int g_port = 0;
DISK_SERVICE* g_service = nullptr;

class CoreEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(g_machine);
    // A storage folder that the guard holds from the start.
    ASSERT_TRUE(MakePrivateFolder("C:\\Vandu"));
    // Both are static because the array holds a pointer into the string, which must stay valid
    // after SetUp returns. The list ends with a null pointer, and VANDU_BUILD_DIR has to be set.
    static std::string provider = std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/FakeKeyProvider.so";
    static const char* providers[] = {provider.c_str(), nullptr};
    g_service = new DISK_SERVICE(new CTcpCom, providers);
    ASSERT_EQ(g_service->m_key_manager.KeyTypeCount(), 1u);
    g_service->StartDeviceEventThread();
    // A port no other process holds, below the range the system hands out
    // to outgoing connections.
    for (int i = 0; i < 1000 && !g_port; ++i) {
      // Gives ports 20000 to 31999. Process 12345 starts at 20345, then tries 20346 and so on, so
      // test programs running side by side usually start from different ports.
      const int port = 20000 + (::getpid() + i) % 12000;
      if (g_service->StartListen(port)) g_port = port;
    }
    ASSERT_NE(g_port, 0);
  }
  // Takes things down in reverse order: the service goes while the machine's host still runs, and
  // the directory goes once the host has stopped. The error_code overload keeps a failed removal
  // from throwing.
  void TearDown() override {
    delete g_service;
    g_service = nullptr;
    vandu::hostcall::StopHost();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  }
};
// Registered during static initialisation, before the tests run. googletest takes ownership of the
// environment and deletes it, so nothing here may.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new CoreEnv);

struct Message {
  MESSAGE_HEADER h{};
  std::vector<uint8_t> payload;
};

MESSAGE_HEADER Header(uint8_t type, uint32_t cookie, uint16_t code, uint32_t length) {
  return MakeMessageHeader(type, cookie, code, 0, length);
}

// Copies the value in the host's byte order, which matches the wire on a little-endian machine: 1
// becomes 01 00 00 00.
std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// A blocking client for use by one thread. The constructor does not fail a test by itself; callers
// look at connected(). That succeeds once the kernel has finished the handshake, which can be
// before the service counts the connection.
class Client {
 public:
  Client() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Turns off the delay that would let TCP hold back a small request until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { Close(); }
  // A copy would share the descriptor, and the second destructor would close a number that may by
  // then belong to another socket.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // send may take part of the buffer, so the loop carries on from where it stopped. MSG_NOSIGNAL
  // turns a write to a closed connection into a false result; otherwise SIGPIPE would end the test
  // program.
  bool SendRaw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
      ssize_t k = ::send(fd_, b, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      b += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // Header and payload go out from one buffer, and the length field is taken from the payload, so
  // messages with a false length have to be built by hand and sent with SendRaw.
  bool Send(uint8_t type, uint16_t code, const std::vector<uint8_t>& payload, uint32_t cookie = 0) {
    MESSAGE_HEADER h = Header(type, cookie, code, static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> m(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
    m.insert(m.end(), payload.begin(), payload.end());
    return SendRaw(m.data(), m.size());
  }
  // The next message, or none within the time.
  std::optional<Message> Read(int ms = 5000) {
    // No value stands for a timeout, a closed connection or an error alike. The time applies to
    // each wait for more bytes, not to the whole message.
    Message m;
    if (!ReadExact(&m.h, sizeof m.h, ms)) return std::nullopt;
    m.payload.resize(m.h.length);
    if (m.h.length && !ReadExact(m.payload.data(), m.h.length, ms)) return std::nullopt;
    return m;
  }
  // Sends a request and reads up to its response; notifications met on the
  // way are kept in `before`.
  std::optional<Message> Request(uint16_t code, const std::vector<uint8_t>& payload = {}) {
    // Counting starts at 0x101, so a request's cookie differs from the 0 that notifications carry.
    const uint32_t cookie = ++cookie_;
    before.clear();
    if (!Send(TYPE_REQUEST, code, payload, cookie)) return std::nullopt;
    for (;;) {
      auto m = Read();
      if (!m) return std::nullopt;
      // The first response ends the loop even if it belongs to another request; the mismatch is
      // then recorded as a failure and the message is still returned.
      if (m->h.type == TYPE_RESPONSE) {
        EXPECT_EQ(+m->h.cookie, cookie);
        EXPECT_EQ(+m->h.code, code);
        return m;
      }
      before.push_back(*m);
    }
  }
  // Gives -1 when no response came, so a lost connection is reported as a wrong status and not as
  // a crash.
  int Status(uint16_t code, const std::vector<uint8_t>& payload = {}) {
    auto m = Request(code, payload);
    return m ? m->h.status : -1;
  }
  // True when the service closed the connection within the time.
  bool ClosedByPeer(int ms = 5000) {
    // Bytes still queued are read and thrown away, because the end of the stream becomes visible
    // after them. Both an orderly close (0) and a reset (negative) count as closed. The short poll
    // lets the loop look at the deadline again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t b[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t k = ::recv(fd_, b, sizeof b, 0);
      if (k <= 0) return true;
    }
    return false;
  }

  std::vector<Message> before;

 private:
  // Bytes taken before a failure are not put back, so after a timeout inside a message the stream
  // is no longer at a message boundary.
  bool ReadExact(void* p, size_t n, int ms) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
      pollfd q{fd_, POLLIN, 0};
      if (::poll(&q, 1, ms) <= 0) return false;
      ssize_t k = ::recv(fd_, b, n, 0);
      if (k <= 0) return false;
      b += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  uint32_t cookie_ = 0x100;
};

using vandu::test::WaitUntil;

// Connections the service holds, once it has taken this many.
bool ConnectionsAre(size_t n) {
  // Asks for an exact count, so it serves for connections arriving as well as leaving. Tests call
  // it after connecting, before they trigger something that must reach the new client.
  return WaitUntil([n] { return g_service->ConnectionCount() == n; });
}

// An assertion returns from this function alone, and the caller goes on. The event has to exist
// already, since it is opened here and not created.
void SetNamed(const char* name, bool set) {
  HANDLE h = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
  ASSERT_NE(h, nullptr) << name;
  if (set)
    SetEvent(h);
  else
    ResetEvent(h);
  CloseHandle(h);
}

// Presence is set before the change is signalled, so whoever wakes on the change reads the new
// state. In the other order it could still see the old one.
void PlugKey(bool in) {
  SetNamed("Global\\VANDU_FAKEKEY_PRESENT", in);
  SetNamed("Global\\VANDU_FAKEKEY_CHANGE", true);
}

bool KeyEventSignalled() { return WaitNamedEvent("MV_KEY_EXIST", TRUE); }

// Works out the expected result independently of the service. The input must be a whole number of
// 16-byte blocks, because padding is switched off below.
std::vector<uint8_t> Sm4Ecb(const std::vector<uint8_t>& in, bool encrypt) {
  static const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                  0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  std::vector<uint8_t> out(in.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, f = 0;
  EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
  // With padding on, 32 bytes would encrypt to 48 and could not equal the service's 32-byte
  // answer.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &f);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + f));
  return out;
}

// The count n is sent as given and need not match the data, which lets tests announce a wrong
// size. With 32 data bytes, n = 32 and extra = 4 the payload is 4 + 32 + 4 = 40 bytes.
std::vector<uint8_t> DataBlock(const std::vector<uint8_t>& data, int32_t n, size_t extra = 0) {
  std::vector<uint8_t> p = U32(static_cast<uint32_t>(n));
  p.insert(p.end(), data.begin(), data.end());
  p.resize(p.size() + extra, 0xEE);
  return p;
}

// Each test starts when the connections of the one before have gone.
class ServiceCore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ConnectionsAre(0)); }
};

TEST_F(ServiceCore, UnknownCodesAndNoKeyAnswers) {
  Client c;
  ASSERT_TRUE(c.connected());
  for (uint16_t code : {0, 18, 29, 53, 400, 458}) {
    auto m = c.Request(code);
    ASSERT_TRUE(m) << code;
    EXPECT_EQ(+m->h.status, STATUS_FAILED) << code;
    EXPECT_EQ(+m->h.length, 0u) << code;
  }
  // Without a key item every key operation fails; n = 0 is no operation.
  EXPECT_FALSE(KeyEventSignalled());
  for (uint16_t code : {REQUEST_HAS_ACTIVE_KEY, REQUEST_GET_IDENTITY, REQUEST_GET_KEY_VERSION, REQUEST_IS_LOGONKEY})
    EXPECT_EQ(c.Status(code), STATUS_FAILED) << code;
  EXPECT_EQ(c.Status(REQUEST_LOGON, {}), STATUS_FAILED);
  EXPECT_EQ(c.Status(REQUEST_ENCRYPT_DATA, DataBlock({}, 0)), STATUS_OK);
  // A client notification is never answered; the next request is.
  ASSERT_TRUE(c.Send(TYPE_NOTIFY, REQUEST_NATIVE_DRIVE_MOUNTED, {1, 2}));
  auto drives = c.Request(REQUEST_GET_REAL_LOGICAL_DRIVES);
  ASSERT_TRUE(drives);
  EXPECT_EQ(+drives->h.status, STATUS_OK);
  // One byte for each drive letter from A to Z, so C is at index 2.
  ASSERT_EQ(drives->payload.size(), 26u);
  EXPECT_EQ(drives->payload[2], 1);  // C:
  EXPECT_TRUE(c.before.empty());
}

TEST_F(ServiceCore, KeyArrivalLogonDataKeysAndDeparture) {
  Client a, b;
  ASSERT_TRUE(a.connected() && b.connected());
  // Both connections must be known to the service before the key appears, or one client could miss
  // the arrival and wait in vain.
  ASSERT_TRUE(ConnectionsAre(2));
  PlugKey(true);
  for (Client* c : {&a, &b}) {
    auto m = c->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(+m->h.type, TYPE_NOTIFY);
    EXPECT_EQ(+m->h.code, NOTIFY_KEY_ARRIVED);
    EXPECT_EQ(+m->h.cookie, 0u);
    EXPECT_EQ(+m->h.length, 0u);
  }
  EXPECT_TRUE(KeyEventSignalled());
  EXPECT_EQ(a.Status(REQUEST_HAS_ACTIVE_KEY), STATUS_OK);

  // Adds the closing zero byte, so "secret12" travels as 9 bytes.
  auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); };
  EXPECT_EQ(a.Status(REQUEST_LOGON, text("wrongpw1")), STATUS_FAILED);
  EXPECT_EQ(a.Status(REQUEST_IS_LOGONKEY), STATUS_FAILED);
  EXPECT_EQ(a.Status(REQUEST_LOGON, text("secret12")), STATUS_OK);
  // Asked through b although a logged on: the logon belongs to the service's key, not to one
  // connection.
  EXPECT_EQ(b.Status(REQUEST_IS_LOGONKEY), STATUS_OK);
  EXPECT_EQ(b.Status(REQUEST_TEST_PASSWORD, text("wrongpw1")), STATUS_FAILED);
  EXPECT_EQ(b.Status(REQUEST_TEST_PASSWORD, text("secret12")), STATUS_OK);

  auto id = a.Request(REQUEST_GET_IDENTITY);
  ASSERT_TRUE(id);
  EXPECT_EQ(+id->h.status, STATUS_OK);
  EXPECT_EQ(id->payload, text("FAKEKEY-0001"));
  auto version = a.Request(REQUEST_GET_KEY_VERSION);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->payload, (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0}));

  // Data keys wrapped block by block, as OpenSSL's SM4-ECB does.
  std::vector<uint8_t> data(32);
  // The values run 1, 8, 15 up to 218 without a repeat, so the two blocks differ and a swapped or
  // doubled block would be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  // Four bytes follow the 32 announced ones. The answer must still be 32 bytes long, so the count
  // decides and the surplus is ignored.
  auto wrapped = a.Request(REQUEST_ENCRYPT_DATA, DataBlock(data, 32, 4));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(+wrapped->h.status, STATUS_OK);
  EXPECT_EQ(wrapped->payload, Sm4Ecb(data, true));
  auto unwrapped = b.Request(REQUEST_DECRYPT_DATA, DataBlock(wrapped->payload, 32));
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->payload, data);
  struct Bad {
    int32_t n;
    size_t dataBytes;
  };
  // Three ways to be wrong: 20 is not a multiple of 16, 32 announces more than the 16 bytes sent,
  // and -16 is a multiple of 16 but negative.
  for (Bad bad : {Bad{20, 20}, Bad{32, 16}, Bad{-16, 32}}) {
    auto m = a.Request(REQUEST_ENCRYPT_DATA, DataBlock(std::vector<uint8_t>(bad.dataBytes), bad.n));
    ASSERT_TRUE(m);
    EXPECT_EQ(+m->h.status, STATUS_FAILED) << bad.n;
    EXPECT_EQ(+m->h.length, 0u) << bad.n;
  }

  // The capability block reads back what was set.
  std::vector<uint8_t> caps(32, 0);
  caps[4] = 1;
  EXPECT_EQ(a.Status(REQUEST_SET_KEY_CAPACITYS, caps), STATUS_OK);
  auto got = b.Request(REQUEST_GET_KEY_CAPACITYS);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, caps);

  PlugKey(false);
  for (Client* c : {&a, &b}) {
    auto m = c->Read();
    ASSERT_TRUE(m);
    EXPECT_EQ(+m->h.code, NOTIFY_KEY_LEFT);
  }
  // Polled, because the clients may read their notifications before the named event has been
  // reset.
  EXPECT_TRUE(WaitUntil([] { return !KeyEventSignalled(); }));
  EXPECT_EQ(a.Status(REQUEST_HAS_ACTIVE_KEY), STATUS_FAILED);
  EXPECT_EQ(a.Status(REQUEST_GET_IDENTITY), STATUS_FAILED);
}

TEST_F(ServiceCore, PreKeyEventAndNotificationOrder) {
  Client a, b;
  ASSERT_TRUE(ConnectionsAre(2));
  EXPECT_EQ(b.Status(REQUEST_REPORT_KEY_ARRIVED, U32(1)), STATUS_FAILED);  // never asked with 456
  EXPECT_EQ(a.Status(REQUEST_SET_PRE_KEY_EVENT, U32(1)), STATUS_OK);
  PlugKey(true);
  auto pre = a.Read();
  ASSERT_TRUE(pre);
  EXPECT_EQ(+pre->h.code, NOTIFY_PRE_KEY_ARRIVED_EVENT);
  // A short wait is enough to show silence. A timeout with nothing received leaves b's stream
  // intact for the read further down.
  EXPECT_FALSE(b.Read(300));  // b hears of the key only when a says so
  // What the request queues leaves before its response.
  auto report = a.Request(REQUEST_REPORT_KEY_ARRIVED, U32(1));
  ASSERT_TRUE(report);
  EXPECT_EQ(+report->h.status, STATUS_OK);
  // Request collects what it meets before the response, so one entry here proves that the
  // notification was sent first.
  ASSERT_EQ(a.before.size(), 1u);
  EXPECT_EQ(+a.before[0].h.code, NOTIFY_KEY_ARRIVED);
  auto arrived = b.Read();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(+arrived->h.code, NOTIFY_KEY_ARRIVED);

  // Ejecting answers first, then the key leaves.
  auto eject = a.Request(REQUEST_USB_KEY_EJECT);
  ASSERT_TRUE(eject);
  EXPECT_EQ(eject->payload, U32(0));
  // The opposite order from the report above: nothing came before the response, and the departure
  // is read separately afterwards.
  EXPECT_TRUE(a.before.empty());
  auto left = a.Read();
  ASSERT_TRUE(left);
  EXPECT_EQ(+left->h.code, NOTIFY_KEY_LEFT);
  left = b.Read();
  ASSERT_TRUE(left);
  EXPECT_EQ(+left->h.code, NOTIFY_KEY_LEFT);
  EXPECT_FALSE(KeyEventSignalled());
  // Leaves the presence event cleared whatever the eject did with it, so that the next test starts
  // without a key.
  SetNamed("Global\\VANDU_FAKEKEY_PRESENT", false);
}

TEST_F(ServiceCore, IndependentPythonEncoder) {
  const std::string script = std::string(std::getenv("VANDU_SOURCE_DIR")) + "/service/core/tests/wire_client.py";
  const std::string cmd = "python3 " + script + " " + std::to_string(g_port);
  // system returns the shell's wait status, which is 0 when the script ran and exited with 0.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(ServiceCore, BadInputDropsOnlyThatConnection) {
  Client keep;
  ASSERT_TRUE(ConnectionsAre(1));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  MESSAGE_HEADER wrongMagic = Header(TYPE_REQUEST, 1, REQUEST_HAS_ACTIVE_KEY, 0);
  // Just the magic is altered and the other fields stay valid, so a dropped connection can be put
  // down to it.
  std::memcpy(wrongMagic.magic, "MRVX", 4);
  // One byte past the limit. No payload follows in these cases, so the service has to refuse on
  // the header alone, without waiting for the announced bytes.
  const MESSAGE_HEADER tooLong = Header(TYPE_REQUEST, 1, REQUEST_LOGON, MAX_PAYLOAD_SIZE + 1);
  const MESSAGE_HEADER huge = Header(TYPE_REQUEST, 1, REQUEST_LOGON, 0x7FFFFFFF);
  const MESSAGE_HEADER response = Header(TYPE_RESPONSE, 1, REQUEST_LOGON, 0);
  auto bytes = [](const MESSAGE_HEADER& h) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + 17);
  };
  const Case cases[] = {{"wrong magic", bytes(wrongMagic)},
                        {"payload beyond the maximum", bytes(tooLong)},
                        {"huge payload", bytes(huge)},
                        {"a response from the client", bytes(response)}};
  for (const Case& c : cases) {
    Client bad;
    // Wait until the service has taken the bad client; otherwise the later count of 1 could be
    // true before it was ever accepted.
    ASSERT_TRUE(ConnectionsAre(2)) << c.what;
    ASSERT_TRUE(bad.SendRaw(c.bytes.data(), c.bytes.size()));
    EXPECT_TRUE(bad.ClosedByPeer()) << c.what;
    EXPECT_TRUE(ConnectionsAre(1)) << c.what;
    EXPECT_EQ(keep.Status(REQUEST_GET_REAL_LOGICAL_DRIVES), STATUS_OK) << c.what;
  }
  {  // closing in the middle of a message
    // The header announces 100 bytes and 6 follow; the destructor then closes the socket at the
    // end of the block, with 94 still owed.
    Client bad;
    ASSERT_TRUE(ConnectionsAre(2));
    const MESSAGE_HEADER h = Header(TYPE_REQUEST, 1, REQUEST_LOGON, 100);
    ASSERT_TRUE(bad.SendRaw(&h, sizeof h));
    ASSERT_TRUE(bad.SendRaw("secret", 6));
  }
  EXPECT_TRUE(ConnectionsAre(1));
  EXPECT_EQ(keep.Status(REQUEST_GET_REAL_LOGICAL_DRIVES), STATUS_OK);
}

TEST_F(ServiceCore, ClientThatNeverReadsIsDropped) {
  Client keep, deaf;
  ASSERT_TRUE(ConnectionsAre(2));
  PlugKey(true);
  ASSERT_TRUE(keep.Read());  // arrival
  auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); };
  ASSERT_EQ(keep.Status(REQUEST_LOGON, text("secret12")), STATUS_OK);
  // Large answers that are never read: the service's queue for this client
  // fills up, and it ends the connection instead of growing.
  const std::vector<uint8_t> request = DataBlock(std::vector<uint8_t>(16000, 0x5A), 16000);
  bool refused = false;
  // One request is 17 + 4 + 16000 = 16021 bytes, so the limit of 6000 allows about 96 MB. The loop
  // ends at the first failed send, which is how this client learns that it was dropped.
  for (int i = 0; i < 6000 && !refused; ++i) refused = !deaf.Send(TYPE_REQUEST, REQUEST_ENCRYPT_DATA, request);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(ConnectionsAre(1));
  // The drop must not disturb the logon that the remaining client made.
  EXPECT_EQ(keep.Status(REQUEST_IS_LOGONKEY), STATUS_OK);
  PlugKey(false);
  auto left = keep.Read();
  ASSERT_TRUE(left);
  EXPECT_EQ(+left->h.code, NOTIFY_KEY_LEFT);
}

TEST_F(ServiceCore, ManyClientsAtOnce) {
  constexpr int kClients = 12;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    // A thread has its own connection and cookies and shares just the atomic counter, which
    // outlives it because the threads are joined below.
    threads.emplace_back([&served] {
      Client c;
      bool ok = c.connected();
      for (int i = 0; i < 50 && ok; ++i) {
        auto m = c.Request(REQUEST_GET_REAL_LOGICAL_DRIVES);
        ok = m && m->h.status == STATUS_OK && m->payload.size() == 26;
      }
      // Counts a client when its 50 answers were right; one bad answer ends its loop early.
      if (ok) ++served;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), kClients);
  EXPECT_TRUE(ConnectionsAre(0));
}

TEST_F(ServiceCore, FolderGuardHoldsStorageFolders) {
  // Held since the start: nobody opens, renames or removes it.
  HANDLE h = CreateFileA("C:\\Vandu", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  EXPECT_FALSE(MoveFileA("C:\\Vandu", "C:\\Moved"));
  EXPECT_FALSE(RemoveDirectoryA("C:\\Vandu"));

  // A folder made later on another drive is held once the guard is told.
  vandu::DriveInfo d;
  d.letter = 'D';
  d.hostRoot = g_root + "/drive-d";
  std::filesystem::create_directories(d.hostRoot);
  ASSERT_TRUE(vandu::AddDrive(d));
  // Any failed open counts as held, even for a folder that does not exist, so the folder must be
  // there before asking. The probe closes its handle at once to stay out of the guard's way.
  auto held = [] {
    HANDLE h = CreateFileA("D:\\Vandu", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return h == INVALID_HANDLE_VALUE;
  };
  // One open to all is not the service's: not held, so it can be removed.
  ASSERT_TRUE(CreateDirectoryA("D:\\Vandu", nullptr));
  g_service->m_folder_guard.AddDrive('d');
  // That something does not happen cannot be polled for, so the guard gets a fixed time in which
  // it could have taken the folder.
  Sleep(300);
  EXPECT_FALSE(held());
  ASSERT_TRUE(RemoveDirectoryA("D:\\Vandu"));
  ASSERT_TRUE(MakePrivateFolder("D:\\Vandu"));
  EXPECT_FALSE(held());
  // Another program has the folder open when the guard is told: the guard
  // takes it once that program lets go.
  HANDLE busy = CreateFileA("D:\\Vandu", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(busy, INVALID_HANDLE_VALUE);
  // The guard is told once, while the folder is busy. The wait after CloseHandle shows that it
  // tries again without a second call.
  g_service->m_folder_guard.AddDrive('d');
  Sleep(300);
  CloseHandle(busy);
  EXPECT_TRUE(WaitUntil(held));
  EXPECT_FALSE(RemoveDirectoryA("D:\\Vandu"));
}

// What the network-guard stand-in was told, in order.
std::vector<uint32_t> GuardRecord() {
  // The first number returned is the count and the entries follow it, hence the extra array
  // element. An absent device, a failed query and an empty record give the same empty list, so the
  // test checks separately that the guard is installed.
  HANDLE h =
      CreateFileA("\\\\.\\morvane_netguard", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  uint32_t out[NETGUARD_RECORD_MAX + 1] = {};
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, NETGUARD_QUERY_RECORD, nullptr, 0, out, sizeof out, &got, nullptr);
  CloseHandle(h);
  if (!ok || got < 4) return {};
  return std::vector<uint32_t>(out + 1, out + 1 + out[0]);
}

TEST_F(ServiceCore, NetworkGuardFollowsTheLoggedOnKey) {
  Client c;
  ASSERT_TRUE(ConnectionsAre(1));
  auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); };
  // Without the guard: nothing to switch and nothing fails.
  EXPECT_EQ(c.Status(REQUEST_IS_NETPLUGIN_INSTALLED), STATUS_FAILED);
  PlugKey(true);
  ASSERT_TRUE(c.Read());
  EXPECT_EQ(c.Status(REQUEST_LOGON, text("secret12")), STATUS_OK);
  PlugKey(false);
  ASSERT_TRUE(c.Read());

  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE guard =
      CreateServiceA(scm, "morvane_netguard", "morvane_netguard", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "C:\\WINDOWS\\system32\\drivers\\morvane_netguard.sys",
                     nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(guard, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(guard, 0, nullptr)) << GetLastError();
  EXPECT_EQ(c.Status(REQUEST_IS_NETPLUGIN_INSTALLED), STATUS_OK);
  // The logon made before the guard was running has left no entry behind.
  EXPECT_TRUE(GuardRecord().empty());

  // Logon applies the key's setting (bit 0 of byte 4 clear: block), a new
  // capability block applies at once, and the logged-on key's removal lets
  // traffic through again. A logout request does not reach the plug-ins.
  PlugKey(true);
  ASSERT_TRUE(c.Read());
  EXPECT_EQ(c.Status(REQUEST_LOGON, text("secret12")), STATUS_OK);
  EXPECT_EQ(GuardRecord(), (std::vector<uint32_t>{NETGUARD_DISABLE}));
  std::vector<uint8_t> caps(32, 0);
  caps[4] = 1;
  EXPECT_EQ(c.Status(REQUEST_SET_KEY_CAPACITYS, caps), STATUS_OK);
  EXPECT_EQ(GuardRecord(), (std::vector<uint32_t>{NETGUARD_DISABLE, NETGUARD_ENABLE}));
  EXPECT_EQ(c.Status(REQUEST_LOGOUT), STATUS_OK);
  EXPECT_EQ(GuardRecord().size(), 2u);
  PlugKey(false);
  ASSERT_TRUE(c.Read());
  // Clients hear of the departure first; the key is dropped, and the guard
  // told, after the boxes are unmounted.
  const std::vector<uint32_t> released = {NETGUARD_DISABLE, NETGUARD_ENABLE, NETGUARD_ENABLE};
  // The result is not checked, because the comparison below shows the whole record. Using >= also
  // ends the wait when there are too many entries. The second ENABLE comes from the key's removal,
  // although traffic was already allowed.
  WaitUntil([&] { return GuardRecord().size() >= released.size(); });
  EXPECT_EQ(GuardRecord(), released);

  SERVICE_STATUS st{};
  ControlService(guard, SERVICE_CONTROL_STOP, &st);
  DeleteService(guard);
  CloseServiceHandle(guard);
  CloseServiceHandle(scm);
}

}  // namespace
