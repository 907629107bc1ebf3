// morvane_com in-process: ports, connects, accepts, pieces of messages,
// closes, cancellation and the bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "channel.h"
#include "nt/iomgr.h"
#include "ntddk.h"
#include "vandu/testing/remove_tree.h"

using namespace vandu::nt;

namespace {

// Drives the message-channel driver inside the test process through the I/O manager's calls.
// Requests that may wait go through Start, whose completion fills a shared Result: data and status
// are stored before done, so a check that sees done set finds the rest complete. Connected
// performs the whole handshake: a connect from a client, a receive on the port that yields the
// client's id, and an open of that id, which accepts. The driver stays loaded from test to test,
// so the tests use different port names.
struct Result {
  std::atomic<bool> done{false};
  std::atomic<NTSTATUS> status{STATUS_PENDING};
  std::vector<char> data;
};

class Channel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A machine root of our own for the debug log.
    char tmpl[] = "/tmp/vandu-channel-XXXXXX";
    // VANDU_MACHINE is set before the driver loads, so that its log lands under the new directory.
    // mkdtemp replaces the X's in tmpl itself, which is why tmpl is a writable array.
    root_ = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    ASSERT_EQ(LoadDriver("morvane_com"), STATUS_SUCCESS);
  }
  static void TearDownTestSuite() { vandu::test::RemoveTree(root_); }
  static inline std::string root_;
  static std::string DebugLog() {
    std::ifstream in(std::string(getenv("VANDU_MACHINE")) + "/debug.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void TearDown() override {
    for (PFILE_OBJECT f : open_) CloseFile(f);
    SetRequestorProcess(0);
  }

  // Expects the given status and keeps the handle only if one came back, so a call that expects a
  // refusal can ignore the result.
  PFILE_OBJECT Open(const std::u16string& path, NTSTATUS expect = STATUS_SUCCESS) {
    PFILE_OBJECT f = nullptr;
    EXPECT_EQ(OpenFile(path, GENERIC_READ | GENERIC_WRITE, 3, &f), expect) << std::string(path.begin(), path.end());
    if (f) open_.push_back(f);
    return f;
  }
  void Close(PFILE_OBJECT f) {
    std::erase(open_, f);
    CloseFile(f);
  }

  // Waits for the request to finish and copies only the info bytes the driver reported, so out
  // shows the answer's real size and not outLen.
  static NTSTATUS Ioctl(PFILE_OBJECT f, ULONG code, const void* in, ULONG inLen, std::vector<char>* out = nullptr,
                        ULONG outLen = 0) {
    IoRequest q;
    q.code = code;
    q.input = in;
    q.inputLength = inLen;
    q.outputLength = outLen;
    std::vector<char> buf(outLen);
    ULONG_PTR info = 0;
    NTSTATUS s = SubmitAndWait(f, q, buf.data(), &info);
    if (out) out->assign(buf.begin(), buf.begin() + static_cast<long>(info));
    return s;
  }
  static NTSTATUS Send(PFILE_OBJECT f, const std::string& m) {
    return Ioctl(f, CHANNEL_SEND, m.data(), static_cast<ULONG>(m.size()));
  }

  // An asynchronous request: receive (outLen) or connect (record).
  static std::shared_ptr<Result> Start(PFILE_OBJECT f, ULONG code, const void* in, ULONG inLen, ULONG outLen,
                                       uint64_t owner = 1) {
    // The completion holds its own reference, so the Result outlives a caller that drops it while
    // the request still waits.
    auto r = std::make_shared<Result>();
    IoRequest q;
    q.code = code;
    q.input = in;
    q.inputLength = inLen;
    q.outputLength = outLen;
    q.owner = owner;
    Submit(f, q, [r](NTSTATUS s, ULONG_PTR info, const void* out) {
      if (out && info) r->data.assign(static_cast<const char*>(out), static_cast<const char*>(out) + info);
      r->status = s;
      r->done = true;
    });
    return r;
  }
  static std::shared_ptr<Result> Receive(PFILE_OBJECT f, ULONG outLen, uint64_t owner = 1) {
    return Start(f, CHANNEL_RECEIVE, nullptr, 0, outLen, owner);
  }
  static std::shared_ptr<Result> Connect(PFILE_OBJECT client, const std::u16string& port) {
    CHANNEL_CONNECT_RECORD rec{};
    // At most 255 units are copied into the 256 of the zeroed record, so the name ends in a NUL; a
    // longer port name is cut.
    std::memcpy(rec.name, port.data(), std::min<size_t>(port.size(), 255) * 2);
    return Start(client, CHANNEL_CONNECT, &rec, sizeof rec, 0);
  }
  static CHANNEL_MESSAGE_HEADER Header(const Result& r) {
    CHANNEL_MESSAGE_HEADER h{};
    EXPECT_GE(r.data.size(), sizeof h);
    if (r.data.size() >= sizeof h) std::memcpy(&h, r.data.data(), sizeof h);
    return h;
  }

  // A server port, a client and the server's end of their connection.
  struct Trio {
    PFILE_OBJECT port, client, conn;
  };
  // The order is fixed: the port must exist before the connect can find it, the connect must be
  // queued before the port can learn the client's id, and opening that id is what completes the
  // connect.
  Trio Connected(const std::u16string& name) {
    Trio t{};
    t.port = Open(u"\\??\\Morvane_server\\" + name);
    t.client = Open(u"\\??\\Morvane_client");
    auto c = Connect(t.client, name);
    // 21 bytes is the 20-byte header plus one byte of the connect's data, enough to learn the
    // sender id.
    auto peek = Receive(t.port, 21);
    EXPECT_TRUE(peek->done);
    CHANNEL_MESSAGE_HEADER h = Header(*peek);
    EXPECT_EQ(h.kind, CHANNEL_KIND_CONNECT);
    EXPECT_FALSE(c->done);
    t.conn = Open(u"\\??\\Morvane_server\\" + Decimal(h.sender));
    EXPECT_TRUE(c->done);
    EXPECT_EQ(c->status.load(), STATUS_SUCCESS);
    return t;
  }
  static std::u16string Decimal(uint64_t v) {
    std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
  }

  // Handles still to be closed. Close takes one out first, so that TearDown does not close it a
  // second time.
  std::vector<PFILE_OBJECT> open_;
};

TEST_F(Channel, MessagesInPiecesAndInOrderBothWays) {
  Trio t = Connected(u"pieces");
  std::string hundred(100, '\0');
  for (int i = 0; i < 100; ++i) hundred[i] = static_cast<char>(i);
  ASSERT_EQ(Send(t.client, hundred), STATUS_SUCCESS);
  ASSERT_EQ(Send(t.client, "second"), STATUS_SUCCESS);
  std::string joined;
  // A 50-byte buffer leaves 30 bytes after the 20-byte header, so 100 bytes arrive as 30, 30, 30
  // and 10. Both length fields give the size of the piece, not what remains of the message.
  for (ULONG expect : {30u, 30u, 30u, 10u}) {
    auto r = Receive(t.conn, 50);
    ASSERT_TRUE(r->done);
    ASSERT_EQ(r->status.load(), STATUS_SUCCESS);
    CHANNEL_MESSAGE_HEADER h = Header(*r);
    EXPECT_EQ(h.kind, CHANNEL_KIND_DATA);
    EXPECT_EQ(h.length, expect);
    EXPECT_EQ(h.length2, expect);
    EXPECT_EQ(r->data.size(), 20 + expect);
    joined.append(r->data.begin() + 20, r->data.end());
  }
  EXPECT_EQ(joined, hundred);
  // The last piece left 20 bytes of its buffer free, yet none of the second message was put there:
  // a receive does not run on into the next message.
  auto second = Receive(t.conn, 100);
  EXPECT_EQ(std::string(second->data.begin() + 20, second->data.end()), "second");

  // A waiting receive is satisfied by the next send; empty messages pass
  // from the connection, while an empty client send is dropped.
  auto waiting = Receive(t.client, 64);
  EXPECT_FALSE(waiting->done);
  ASSERT_EQ(Send(t.conn, ""), STATUS_SUCCESS);
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(Header(*waiting).length, 0u);
  EXPECT_EQ(Send(t.client, ""), STATUS_SUCCESS);
  // The empty send reported success but queued nothing, so this receive has to wait until the
  // one-byte send below.
  auto none = Receive(t.conn, 64);
  EXPECT_FALSE(none->done);
  ASSERT_EQ(Send(t.client, "x"), STATUS_SUCCESS);
  EXPECT_TRUE(none->done);
}

TEST_F(Channel, SenderIdsAreRandomAndPortNamesCaseSensitive) {
  Trio a = Connected(u"ids");
  Open(u"\\??\\Morvane_server\\ids", STATUS_OBJECT_NAME_COLLISION);
  Open(u"\\??\\Morvane_server\\IDS");
  PFILE_OBJECT c2 = Open(u"\\??\\Morvane_client");
  auto conn2 = Connect(c2, u"ids");
  auto peek = Receive(a.port, 21);
  uint64_t id2 = Header(*peek).sender;
  ASSERT_EQ(Send(a.client, "m"), STATUS_SUCCESS);
  auto got = Receive(a.conn, 64);
  uint64_t id1 = Header(*got).sender;
  // Not small serial numbers or neighbours: 64 random bits each.
  EXPECT_NE(id1, id2);
  // A value below 2^20 would give 0 here; a random 64-bit id does so about once in 2^44.
  EXPECT_GT(id1 >> 20, 0u);
  EXPECT_GT(id2 >> 20, 0u);
  EXPECT_GT(std::max(id1, id2) - std::min(id1, id2), 1000u);
}

TEST_F(Channel, AcceptRules) {
  PFILE_OBJECT port = Open(u"\\??\\Morvane_server\\acc");
  Open(u"\\??\\Morvane_server\\12345", STATUS_INVALID_PARAMETER);  // never a client id
  PFILE_OBJECT client = Open(u"\\??\\Morvane_client");
  auto c = Connect(client, u"acc");
  uint64_t id = Header(*Receive(port, 21)).sender;
  // Another process may not take the binder's connection.
  SetRequestorProcess(424242);
  Open(u"\\??\\Morvane_server\\" + Decimal(id), STATUS_ACCESS_DENIED);
  SetRequestorProcess(0);
  // The refused open must not use up the connect, which still waits after the requestor is set
  // back.
  EXPECT_FALSE(c->done);
  // A cancelled connect leaves nothing to accept.
  CancelFileIo(client, 1);
  ASSERT_TRUE(c->done);
  EXPECT_EQ(c->status.load(), STATUS_CANCELLED);
  Open(u"\\??\\Morvane_server\\" + Decimal(id), STATUS_INVALID_PARAMETER);
}

TEST_F(Channel, ClosingEnds) {
  // The server closes the connection: the client's waiting and later
  // receives and its sends fail with "handles closed".
  Trio t = Connected(u"close1");
  auto waiting = Receive(t.client, 64);
  Close(t.conn);
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->status.load(), STATUS_HANDLES_CLOSED);
  auto later = Receive(t.client, 64);
  EXPECT_EQ(later->status.load(), STATUS_HANDLES_CLOSED);
  EXPECT_EQ(Send(t.client, "lost?"), STATUS_HANDLES_CLOSED);

  // The client closes: the connection's receive fails the same way.
  Trio u = Connected(u"close2");
  auto serverWait = Receive(u.conn, 64);
  Close(u.client);
  EXPECT_EQ(serverWait->status.load(), STATUS_HANDLES_CLOSED);
  EXPECT_NE(Send(u.conn, "x"), STATUS_SUCCESS);

  // Closing a port while a connect waits cancels the connect; the name is free again.
  PFILE_OBJECT port = Open(u"\\??\\Morvane_server\\close3");
  PFILE_OBJECT client = Open(u"\\??\\Morvane_client");
  auto c = Connect(client, u"close3");
  EXPECT_FALSE(c->done);
  Close(port);
  ASSERT_TRUE(c->done);
  EXPECT_EQ(c->status.load(), STATUS_CANCELLED);
  PFILE_OBJECT late = Open(u"\\??\\Morvane_client");
  EXPECT_EQ(Connect(late, u"close3")->status.load(), STATUS_DEVICE_DOES_NOT_EXIST);
  Open(u"\\??\\Morvane_server\\close3");

  // Closing an endpoint with its own receive waiting.
  Trio v = Connected(u"close4");
  auto own = Receive(v.client, 64);
  Close(v.client);
  EXPECT_EQ(own->status.load(), STATUS_HANDLES_CLOSED);
}

TEST_F(Channel, RequestErrors) {
  Trio t = Connected(u"errors");
  // Owner 9 lets the cancel below hit this receive alone. While it waits, a second receive on the
  // same end is refused as busy, not queued behind it.
  auto r = Receive(t.conn, 64, 9);
  EXPECT_EQ(Receive(t.conn, 64)->status.load(), STATUS_DEVICE_BUSY);
  CancelFileIo(t.conn, 9);
  EXPECT_EQ(r->status.load(), STATUS_CANCELLED);
  ASSERT_EQ(Send(t.client, "abc"), STATUS_SUCCESS);
  // 19 bytes is one less than the header alone needs; 21 on the next line holds the header and the
  // first byte of "abc".
  EXPECT_EQ(Receive(t.conn, 19)->status.load(), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(Receive(t.conn, 21)->data.size(), 21u);  // the message survived the short buffer

  PFILE_OBJECT fresh = Open(u"\\??\\Morvane_client");
  CHANNEL_CONNECT_RECORD rec{};
  EXPECT_EQ(Start(fresh, CHANNEL_CONNECT, &rec, 511, 0)->status.load(), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(Connect(fresh, u"no such port")->status.load(), STATUS_DEVICE_DOES_NOT_EXIST);
  EXPECT_EQ(Receive(fresh, 64)->status.load(), STATUS_HANDLES_CLOSED);  // not connected

  struct Case {
    PFILE_OBJECT f;
    ULONG code;
  } unsupported[] = {{t.client, CHANNEL_CONNECT},
                     {t.conn, CHANNEL_CONNECT},
                     {t.port, CHANNEL_SEND},
                     {t.port, CHANNEL_QUERY_PEER},
                     {t.port, CHANNEL_CONNECT}};
  // What a file supports depends on how it was opened: an end that is already connected or
  // accepted cannot connect again, and a port neither sends, has a peer nor connects.
  for (const Case& c : unsupported) EXPECT_EQ(Ioctl(c.f, c.code, &rec, sizeof rec), STATUS_UNSUCCESSFUL);
}

TEST_F(Channel, EachEndAsksWhoTheOtherIs) {
  Trio t = Connected(u"who");
  // This process is the machine here: it stands as SYSTEM.
  for (PFILE_OBJECT end : {t.conn, t.client}) {
    std::vector<char> out;
    ASSERT_EQ(Ioctl(end, CHANNEL_QUERY_PEER, nullptr, 0, &out, sizeof(CHANNEL_PEER_RECORD)), STATUS_SUCCESS);
    ASSERT_EQ(out.size(), sizeof(CHANNEL_PEER_RECORD));
    CHANNEL_PEER_RECORD rec;
    std::memcpy(&rec, out.data(), sizeof rec);
    EXPECT_EQ(rec.pid, static_cast<uint32_t>(getpid()));
    EXPECT_STREQ(rec.user, "SYSTEM");
    EXPECT_EQ(rec.flags, CHANNEL_PEER_ADMIN | CHANNEL_PEER_SYSTEM);
  }
  EXPECT_EQ(Ioctl(t.conn, CHANNEL_QUERY_PEER, nullptr, 0, nullptr, 8), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(Channel, QueueIsBounded) {
  Trio t = Connected(u"bound");
  NTSTATUS s = STATUS_SUCCESS;
  // With nobody receiving, 65,536 one-byte sends are taken and the next one is refused. The 70,000
  // only ends the loop if no limit applies.
  int sent = 0;
  while (sent < 70000 && (s = Send(t.client, "m")) == STATUS_SUCCESS) ++sent;
  EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(sent, 65536);
  // Receiving makes room again.
  EXPECT_EQ(Receive(t.conn, 64)->status.load(), STATUS_SUCCESS);
  EXPECT_EQ(Send(t.client, "m"), STATUS_SUCCESS);
}

TEST_F(Channel, TracesNameEndpointsByTagNotAddress) {
  setenv("VANDU_KDPRINT", "1", 1);
  Trio t = Connected(u"traces");
  // Traces are wanted just for this connection and its close, so the variable is cleared before
  // the log is read.
  Close(t.client);
  unsetenv("VANDU_KDPRINT");
  std::string log = DebugLog();
  // These two finds show that the traces were written, so the loop below does not pass merely on
  // an empty log.
  EXPECT_NE(log.find("inc <header:"), std::string::npos);
  EXPECT_NE(log.find("------delete <type: 1>"), std::string::npos);
  // Every number in the traces is a small serial tag or count.
  std::regex hex("(header|file_header|owner)[: ]+([0-9a-f]+)>");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), hex); it != std::sregex_iterator(); ++it)
    EXPECT_LT(std::stoull((*it)[2].str(), nullptr, 16), 0x100000u) << (*it)[0].str();
}

// Last: unloading removes both devices and their links.
TEST_F(Channel, UnloadRemovesTheDevices) {
  setenv("VANDU_SLEEP_SCALE", "0.001", 1);  // the unload's 5-second wait
  ASSERT_EQ(UnloadDriver("morvane_com"), STATUS_SUCCESS);
  PFILE_OBJECT f = nullptr;
  // One name goes through the symbolic link and the other straight to the device, so both must be
  // gone.
  for (const char16_t* name : {u"\\??\\Morvane_client", u"\\Device\\Morvane_server\\p"})
    EXPECT_EQ(OpenFile(name, GENERIC_READ, 0, &f), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(LoadDriver("morvane_com"), STATUS_SUCCESS);
  EXPECT_EQ(LoadDriver("morvane_com"), static_cast<NTSTATUS>(0xC000010EL));
  Open(u"\\??\\Morvane_client");
}

}  // namespace
