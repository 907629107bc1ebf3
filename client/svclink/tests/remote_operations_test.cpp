// Every request operation against a stand-in service: the bytes it sends,
// and what it makes of a failure status and of replies shorter than, equal
// to and longer than what the caller's buffer or record holds.
#include <algorithm>
#include <cstring>

#include "ClientHelpers.h"
#include "stub_ref.h"

namespace {

// Differs from the 0xCC of the guard bytes, so a byte the operation left alone can be told from
// one read out of the guard.
constexpr uint8_t kUntouched = 0xEE;
constexpr size_t kGuard = 16;

// A caller buffer with guard bytes behind it.
struct Buffer {
  Bytes bytes;
  size_t size;
  // The vector is n + kGuard bytes long, but `size` stays n: the operation is told of n bytes, and
  // whatever it writes after them lands in the guard instead of foreign memory.
  Buffer(size_t n, uint8_t fill) : bytes(n + kGuard, 0xCC), size(n) { std::fill_n(bytes.begin(), n, fill); }
  uint8_t* data() { return bytes.data(); }
  Bytes Content() const { return Bytes(bytes.begin(), bytes.begin() + size); }
  bool Intact() const {
    return std::all_of(bytes.begin() + size, bytes.end(), [](uint8_t b) { return b == 0xCC; });
  }
};

// Holds both what a call did and what Expected computes, compared field by field. The defaults
// suit an operation without out data: an empty `out` and a length of -1 on both sides.
struct Seen {
  BOOL result = FALSE;
  Bytes out;            // what the caller got back
  int64_t length = -1;  // the out length, where the operation has one
  bool intact = true;
};

// How an operation treats the reply.
enum class Rule {
  Status,       // only the status counts
  Exact,        // TRUE only for a reply of exactly `size` bytes, copied to the out buffer
  Copy,         // copies min(reply, size) bytes
  Text,         // copies the text, at most size - 1 characters and a NUL
  AtLeast,      // TRUE when the reply holds at least `size` bytes; their first u32 comes back
  Record,       // TRUE; the first `size` bytes are copied when the reply holds that many
  Records,      // TRUE; every whole record of `size` bytes is added to the list
  KeepRecords,  // as Records, but the list is not emptied first
};

// One operation with everything needed to test it: `code` and `request` check what was sent,
// `rule` and `size` shape the replies and the expected outcome, and `call` runs it.
struct Row {
  const char* name;
  uint16_t code;
  Bytes request;  // the payload the operation must send
  Rule rule;
  size_t size;     // the caller's buffer or record size
  // Strictly, what the buffer must hold where no reply bytes land. It differs from the initial
  // fill when the operation clears its output first: GetRealLogicalDrives starts with 0xEE and has
  // a preset of 0.
  uint8_t preset;  // the out buffer's content before the call
  bool hasLength;  // the operation reports an out length
  std::function<Seen(IRemoteService*)> call;
};

// These inputs appear both in a row's expected request and in its call, so the two sides compare
// the same bytes.
const Bytes kKeyIn = Pattern(32, 3);
const Bytes kRecord180 = Pattern(180, 5);
const Bytes kBlock64 = Pattern(64, 7);
const Bytes kRandom128 = Pattern(128, 9);

// Calls `f` with a fresh buffer and records what it left.
template <typename F>
Seen WithBuffer(size_t n, uint8_t fill, bool hasLength, F f) {
  Buffer b(n, fill);
  // A value no expectation contains: an operation that reports a length must overwrite it even
  // when it fails, since Expected then wants 0.
  DWORD length = 0xDEADBEEF;
  Seen s;
  s.result = f(b.data(), static_cast<DWORD>(n), &length);
  s.out = b.Content();
  s.intact = b.Intact();
  // Without an out length the field stays -1, as it does in Expected. The flag passed here
  // therefore has to agree with the row's hasLength.
  if (hasLength) s.length = length;
  return s;
}

std::vector<Row> Rows() {
  // Not a real window. The value just has to turn up as U32(0x1234) in the requests of CreateDisk
  // and CreateDisk2.
  const HWND progress = reinterpret_cast<HWND>(uintptr_t{0x1234});
  // Builds a row for an operation that returns nothing but its status. It takes the code before
  // the name, the reverse of Row, and `f` is captured by value because the row outlives this call.
  auto status = [](uint16_t code, const char* name, Bytes request, std::function<BOOL(IRemoteService*)> f) {
    return Row{name, code, std::move(request), Rule::Status, 0, 0, false, [f](IRemoteService* s) {
                 Seen seen;
                 seen.result = f(s);
                 return seen;
               }};
  };
  std::vector<Row> rows = {
      {"Decrypt_Data_Key", REQUEST_DECRYPT_DATA, Cat({U32(32), kKeyIn}), Rule::Exact, 32, kUntouched, false,
       [](IRemoteService* s) {
         return WithBuffer(32, kUntouched, false,
                           [&](BYTE* b, DWORD n, DWORD*) { return s->Decrypt_Data_Key(kKeyIn.data(), b, n); });
       }},
      {"Encrypt_Data_Key", REQUEST_ENCRYPT_DATA, Cat({U32(32), kKeyIn}), Rule::Exact, 32, kUntouched, false,
       [](IRemoteService* s) {
         return WithBuffer(32, kUntouched, false,
                           [&](BYTE* b, DWORD n, DWORD*) { return s->Encrypt_Data_Key(kKeyIn.data(), b, n); });
       }},
      status(REQUEST_SET_VDISK_DRIVE, "SetVDiskMountDrive", Cat({U32(3), Bytes{'K'}}),
             [](IRemoteService* s) { return s->SetVDiskMountDrive(3, 'K'); }),
      status(REQUEST_CREATE_DISK_2, "CreateDisk2",
             Cat({U32(100), Field("Box", 24), Bytes{'C', 'M'}, U32(7), U32(9), U32(0x1234)}),
             [=](IRemoteService* s) { return s->CreateDisk2(100, 'M', 7, 9, "Box", 'C', progress); }),
      status(REQUEST_FLUSH_IMMEDIATE, "flush_immediate", {}, [](IRemoteService* s) { return s->flush_immediate(); }),
      status(REQUEST_LOGON, "Login", Text("12345678"), [](IRemoteService* s) { return s->Login("12345678"); }),
      // A name of 24 characters or more keeps 23 and a NUL.
      status(REQUEST_CREATE_DISK, "CreateDisk",
             Cat({U32(50), Field("abcdefghijklmnopqrstuvw", 24), Bytes{'D'}, U32(0x1234)}),
             [=](IRemoteService* s) { return s->CreateDisk(50, "abcdefghijklmnopqrstuvwxyz", 'D', progress); }),
      {"Backup", REQUEST_GET_BACKUP_INFO, Text("phrase"), Rule::Copy, 180, kUntouched, true,
       [](IRemoteService* s) {
         return WithBuffer(180, kUntouched, true,
                           [&](BYTE* b, DWORD n, DWORD* l) { return s->Backup("phrase", b, n, l); });
       }},
      {"Query_Identity", REQUEST_GET_IDENTITY, {}, Rule::Text, 16, kUntouched, true,
       [](IRemoteService* s) {
         return WithBuffer(16, kUntouched, true, [&](BYTE* b, DWORD n, DWORD* l) {
           return s->Query_Identity(reinterpret_cast<char*>(b), n, l);
         });
       }},
      {"GetVersion", REQUEST_GET_KEY_VERSION, {}, Rule::Exact, 8, 0, false,
       [](IRemoteService* s) {
         // Nonzero start values show that both numbers are reset to 0 when the reply fails or is
         // not exactly 8 bytes.
         DWORD v[2] = {0xAAAA, 0xBBBB};
         Seen seen;
         seen.result = s->GetVersion(&v[0], &v[1]);
         seen.out = Cat({U32(v[0]), U32(v[1])});
         return seen;
       }},
      status(REQUEST_HAS_ACTIVE_KEY, "HaveActiveKey", {}, [](IRemoteService* s) { return s->HaveActiveKey(); }),
      status(REQUEST_MOUNTED_DISKS, "MountDriversByIdentify", {},
             [](IRemoteService* s) { return s->MountDriversByIdentify(); }),
      {"GetRealLogicalDrives", REQUEST_GET_REAL_LOGICAL_DRIVES, {}, Rule::Copy, 26, 0, false,
       [](IRemoteService* s) {
         // Filled with 0xEE while the row's preset is 0: bytes the reply does not reach must come
         // out as 0, so the operation has to clear the buffer before it copies.
         return WithBuffer(26, kUntouched, false,
                           [&](BYTE* b, DWORD n, DWORD*) { return s->GetRealLogicalDrives(b, n); });
       }},
      status(REQUEST_DELETE_DISK, "DeleteDisk", U32(5), [](IRemoteService* s) { return s->DeleteDisk(5); }),
      status(REQUEST_TEST_PASSWORD, "Test_Key_Password", Text("pw      "),
             [](IRemoteService* s) { return s->Test_Key_Password("pw      "); }),
      status(REQUEST_CHANGE_PASSWORD, "Change_Password", Text("new     "),
             [](IRemoteService* s) { return s->Change_Password("new     "); }),
      {"Query_Capability", REQUEST_GET_KEY_CAPACITYS, {}, Rule::Copy, 32, kUntouched, true,
       [](IRemoteService* s) {
         return WithBuffer(32, kUntouched, true,
                           [&](BYTE* b, DWORD n, DWORD* l) { return s->Query_Capability(b, n, l); });
       }},
      status(REQUEST_QUERY_IF_INITIALIZE, "IsInitialize", {}, [](IRemoteService* s) { return s->IsInitialize(); }),
      status(REQUEST_LOGOUT, "Logout", {}, [](IRemoteService* s) { return s->Logout(); }),
      status(REQUEST_HAS_FLASH_DISK, "HasFlashDisk", {}, [](IRemoteService* s) { return s->HasFlashDisk(); }),
      status(REQUEST_SET_KEY_CAPACITYS, "Set_Capability", kBlock64,
             [](IRemoteService* s) { return s->Set_Capability(kBlock64.data(), 64); }),
      status(REQUEST_SET_VOLUME_LABEL, "SetVDiskVolumeLabel", Cat({U32(2), Field("a name longer than twen", 24)}),
             [](IRemoteService* s) { return s->SetVDiskVolumeLabel(2, "a name longer than twenty-four"); }),
      status(REQUEST_RESTORE_KEY, "Restore_Key", Cat({kRecord180, Bytes(48, 0), Field("pass", 48)}),
             [](IRemoteService* s) { return s->Restore_Key(kRecord180.data(), "pass"); }),
      status(REQUEST_SETUP_KEY, "Setup_Key", Text("setup"), [](IRemoteService* s) { return s->Setup_Key("setup"); }),
      {"Eject_Key", REQUEST_USB_KEY_EJECT, {}, Rule::AtLeast, 4, 0, false,
       [](IRemoteService* s) {
         // A failure, or a reply below 4 bytes, must turn this into 0; a leftover 0xAAAA would
         // mean the out value was not reset.
         DWORD v = 0xAAAA;
         Seen seen;
         seen.result = s->Eject_Key(&v);
         seen.out = U32(v);
         return seen;
       }},
      {"RemoveKey", REQUEST_USB_KEY_REMOVE, {}, Rule::AtLeast, 4, 0, false,
       [](IRemoteService* s) {
         DWORD v = 0xAAAA;
         Seen seen;
         seen.result = s->RemoveKey(&v);
         seen.out = U32(v);
         return seen;
       }},
      status(REQUEST_IS_LOGONKEY, "IsLogonKey", {}, [](IRemoteService* s) { return s->IsLogonKey(); }),
      status(REQUEST_UNMOUNT_ALLDISK, "UnMountAll", {}, [](IRemoteService* s) { return s->UnMountAll(); }),
      status(REQUEST_LOAD_DISK_LIST_INFO, "LoadDiskListInfo", {},
             [](IRemoteService* s) { return s->LoadDiskListInfo(); }),
      status(REQUEST_MIX_RANDOM_BLOCK, "MixRandomBlock", Cat({U32(128), kRandom128}),
             [](IRemoteService* s) { return s->MixRandomBlock(kRandom128.data()); }),
      {"GetDisksList", REQUEST_QUERY_DISK_LIST, {}, Rule::Records, sizeof(DISK_ENTRY), 0, false,
       [](IRemoteService* s) {
         List<DISK_ENTRY> list;
         list.items.resize(1);  // emptied first, whatever the answer
         Seen seen;
         seen.result = s->GetDisksList(&list);
         seen.out = list.Content();
         return seen;
       }},
      status(REQUEST_IS_NETPLUGIN_INSTALLED, "IsNetPluginInstalled", {},
             [](IRemoteService* s) { return s->IsNetPluginInstalled(); }),
      {"MountDriveByImagePath", REQUEST_MOUNT_DISK_BY_PATH, Text("C:\\box.img"), Rule::Record, 31, kUntouched, false,
       [](IRemoteService* s) {
         // The call takes a record pointer and no size, so the guard bytes are what reveals a copy
         // of more than 31 bytes.
         return WithBuffer(31, kUntouched, false, [&](BYTE* b, DWORD, DWORD*) {
           return s->MountDriveByImagePath("C:\\box.img", reinterpret_cast<MOUNT_RESULT*>(b));
         });
       }},
      {"MountDriveByIndex", REQUEST_MOUNT_DISK_BY_INDEX, Cat({U32(4), U32(1)}), Rule::Record, 31, kUntouched, false,
       [](IRemoteService* s) {
         return WithBuffer(31, kUntouched, false, [&](BYTE* b, DWORD, DWORD*) {
           return s->MountDriveByIndex(4, 1, reinterpret_cast<MOUNT_RESULT*>(b));
         });
       }},
      {"MountDriversByIdentify2", REQUEST_MOUNTED_DISKS_2, {}, Rule::KeepRecords, sizeof(MOUNT_RESULT), 0, false,
       [](IRemoteService* s) {
         List<MOUNT_RESULT> list;
         // Puts one record of 0xEE in the list beforehand. It must still stand in front of
         // whatever the reply adds, and also remain when the request fails.
         list.items.resize(1);
         std::memset(list.items.data(), kUntouched, sizeof(MOUNT_RESULT));
         Seen seen;
         seen.result = s->MountDriversByIdentify2(&list);
         seen.out = list.Content();
         return seen;
       }},
      status(REQUEST_SET_PRE_KEY_EVENT, "SetPreKeyEvent", U32(1), [](IRemoteService* s) { return s->SetPreKeyEvent(1); }),
      status(REQUEST_REPORT_KEY_ARRIVED, "ReportKeyArrived", U32(1),
             [](IRemoteService* s) { return s->ReportKeyArrived(1); }),
      {"GetPassword", REQUEST_GET_PASSWORD, {}, Rule::Text, 16, kUntouched, true,
       [](IRemoteService* s) {
         return WithBuffer(16, kUntouched, true, [&](BYTE* b, DWORD n, DWORD* l) {
           return s->GetPassword(reinterpret_cast<char*>(b), n, l);
         });
       }},
  };
  return rows;
}

// Failed pairs status 1 with a reply of the exact length, which shows that the status decides even
// when the payload would be usable.
enum class Kind { Failed, Short, Exact, Longer };

// The reply's length for the kind: for list replies, "exact" is two records
// and "longer" two records and part of a third.
size_t ReplyLength(const Row& row, Kind kind) {
  size_t exact = row.size;
  if (row.rule == Rule::Records || row.rule == Rule::KeepRecords) exact = 2 * row.size;
  switch (kind) {
    // A list gets one byte less than a record, hence no whole record. Others get half, rounded
    // down: 32 gives 16, 31 gives 15, and a status row stays at 0.
    case Kind::Short: return row.rule == Rule::Records || row.rule == Rule::KeepRecords ? row.size - 1 : exact / 2;
    // For 32 this gives 32 + 19 = 51 bytes, for the text size of 16 it gives 27. Status rows have
    // size 0 and get 40 bytes that must be ignored.
    case Kind::Longer: return exact + (row.size ? row.size / 2 + 3 : 40);
    default: return exact;
  }
}

Bytes ReplyBytes(const Row& row, size_t n) {
  if (row.rule != Rule::Text) return Pattern(n);
  Bytes b(n, 0);
  // The test is written i + 1 < n because n - 1 would wrap around for an empty reply. The last
  // byte stays 0 as the terminator.
  for (size_t i = 0; i + 1 < n; ++i) b[i] = static_cast<uint8_t>('a' + i % 26);
  return b;  // letters and a NUL at the end
}

// What the caller must see.
Seen Expected(const Row& row, Kind kind, const Bytes& reply) {
  Seen e;
  const bool ok = kind != Kind::Failed;
  const size_t n = reply.size();
  // Operations with an out length must report 0 on failure. The others keep the -1 of Seen.
  if (row.hasLength) e.length = 0;
  switch (row.rule) {
    case Rule::Status: e.result = ok; break;
    case Rule::Exact:
      // Both a shorter and a longer reply count as failure here, and then nothing of the reply may
      // show in the buffer.
      e.result = ok && n == row.size;
      e.out = e.result ? reply : Bytes(row.size, row.preset);
      break;
    case Rule::Copy: {
      e.result = ok;
      e.out = Bytes(row.size, row.preset);
      if (ok) {
        // With 180 bytes for Backup, replies of 90, 180 and 273 bytes copy 90, 180 and 180. What
        // lies behind a short copy keeps the preset.
        size_t c = std::min(n, row.size);
        std::copy_n(reply.begin(), c, e.out.begin());
        if (row.hasLength) e.length = static_cast<int64_t>(c);
      }
      break;
    }
    case Rule::Text: {
      e.result = ok;
      e.out = Bytes(row.size, row.preset);
      if (ok) {
        // On success the whole buffer is cleared, not just one byte after the text, so none of the
        // 0xEE may survive.
        std::fill(e.out.begin(), e.out.end(), 0);
        size_t c = std::min(n, row.size - 1);
        for (size_t i = 0; i < c && reply[i]; ++i) e.out[i] = reply[i];
        // The length counts the NUL and is capped at the buffer: with 16 bytes, a reply of 8 gives
        // 7 letters and length 8, a reply of 27 gives 15 letters and length 16.
        e.length = static_cast<int64_t>(std::min(n, row.size));
      }
      break;
    }
    case Rule::AtLeast:
      e.result = ok && n >= row.size;
      // A longer reply is accepted, unlike under Exact, and its first four bytes are the value.
      e.out = e.result ? Bytes(reply.begin(), reply.begin() + 4) : U32(0);
      break;
    case Rule::Record:
      e.result = ok;
      // A reply too short for the record still returns TRUE, so the result alone does not tell a
      // caller that the record was filled. The untouched buffer is what shows it.
      e.out = ok && n >= row.size ? Bytes(reply.begin(), reply.begin() + row.size) : Bytes(row.size, row.preset);
      break;
    case Rule::Records:
    case Rule::KeepRecords: {
      e.result = ok;
      // Set before the status is looked at, since the earlier record has to survive a failure too.
      if (row.rule == Rule::KeepRecords) e.out = Bytes(row.size, kUntouched);
      // The division rounds down to whole records: size - 1 bytes add none, and two records with
      // part of a third add two.
      if (ok) e.out.insert(e.out.end(), reply.begin(), reply.begin() + n / row.size * row.size);
      break;
    }
  }
  return e;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Failed: return "status 1";
    case Kind::Short: return "short reply";
    case Kind::Exact: return "exact reply";
    default: return "longer reply";
  }
}

// Runs each row against the four kinds of reply. The handler reads `code`, `status` and `reply` by
// reference, so the loop sets them before it connects, and one service can play every case.
TEST(RemoteOperations, EveryRequestAgainstEveryKindOfReply) {
  const Bytes capability = Pattern(32, 1);
  uint16_t code = 0, status = 0;
  Bytes reply;
  FakeService service([&](const Received& r) -> std::optional<Reply> {
    // Matching on the code keeps the row's reply, including a failure, from being given to a
    // follow-up request with another code.
    if (r.code == code) return Reply{status, reply};
    return Reply{0, capability};  // the capability query that follows a logon
  });
  for (const Row& row : Rows()) {
    for (Kind kind : {Kind::Failed, Kind::Short, Kind::Exact, Kind::Longer}) {
      SCOPED_TRACE(std::string(row.name) + ", " + KindName(kind));
      code = row.code;
      status = kind == Kind::Failed ? 1 : 0;
      reply = ReplyBytes(row, ReplyLength(row, kind));
      // Lives for one round of the loop. The request counts below rely on it: they expect just
      // what this connection sent.
      StubRef stub(service);  // a connection of its own
      Seen seen = row.call(stub.stub);
      Seen want = Expected(row, kind, reply);
      EXPECT_EQ(seen.result, want.result);
      EXPECT_EQ(seen.out, want.out);
      EXPECT_EQ(seen.length, want.length);
      EXPECT_TRUE(seen.intact) << "wrote past the caller's buffer";

      std::vector<Received> sent = service.Requests();
      // Must be fatal, because the next lines read sent[0].
      ASSERT_GE(sent.size(), 1u);
      EXPECT_EQ(sent[0].type, TYPE_REQUEST);
      EXPECT_EQ(sent[0].code, row.code);
      EXPECT_NE(sent[0].cookie, 0u);
      EXPECT_EQ(sent[0].payload, row.request);
      if (row.code == REQUEST_LOGON) {
        // Only a logon that succeeded reads the capability block.
        EXPECT_EQ(sent.size(), kind == Kind::Failed ? 1u : 2u);
        // A logon counts by its status alone, so the flag is set for each of the successful kinds,
        // whatever the reply's length.
        EXPECT_EQ(stub->IsLoggedOn(), kind != Kind::Failed);
      } else {
        EXPECT_EQ(sent.size(), 1u);
      }
    }
  }
}

// These calls go out as notifications and return without waiting, so TRUE here says that the
// report was sent, not that the service acted on it.
TEST(RemoteOperations, OneWayReportsAreNotAnswered) {
  struct Case {
    const char* name;
    uint16_t code;
    Bytes payload;
    std::function<BOOL(IRemoteService*)> call;
  } cases[] = {
      {"NotifyMountDisks", REQUEST_MOUNTED_DISKS, {}, [](IRemoteService* s) { return s->NotifyMountDisks(); }},
      {"NativeDriveMounted", REQUEST_NATIVE_DRIVE_MOUNTED, U32(0x14),
       [](IRemoteService* s) { return s->NativeDriveMounted(0x14); }},
      {"NativeDriveDismounted", REQUEST_NATIVE_DRIVE_DISMOUNTED, U32(0x8),
       [](IRemoteService* s) { return s->NativeDriveDismounted(0x8); }},
  };
  // The service never answers: a report that waited would hang here.
  FakeService service([](const Received&) { return std::optional<Reply>(); });
  StubRef stub(service);
  for (const Case& c : cases) EXPECT_TRUE(c.call(stub.stub)) << c.name;
  // The calls may return before the service has read anything, so the list of requests is complete
  // only after this wait.
  ASSERT_TRUE(service.WaitRequests(3));
  std::vector<Received> sent = service.Requests();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    // The type matters as much as the code: NotifyMountDisks and MountDriversByIdentify share
    // REQUEST_MOUNTED_DISKS, and the type tells the report from the request that wants an answer.
    EXPECT_EQ(sent[i].type, TYPE_NOTIFY);
    EXPECT_EQ(sent[i].code, cases[i].code);
    EXPECT_EQ(sent[i].payload, cases[i].payload);
  }
}

// Byte 3 picks the cipher. The values 1 and 7 give 1, while 0, 4 and 8 give 4, and so do a block
// too short to hold the byte and a failed query: 4 is the fallback.
TEST(RemoteOperations, CipherChoiceFromTheCapabilityBlock) {
  struct Case {
    uint16_t status;
    Bytes block;
    int ea;
  } cases[] = {
      {0, Cat({Bytes{0, 0, 0, 1}, Bytes(28, 0)}), 1},  // 256-bit
      {0, Cat({Bytes{0, 0, 0, 4}, Bytes(28, 0)}), 4},  // 128-bit
      {0, Cat({Bytes{0, 0, 0, 7}, Bytes(28, 0)}), 1}, {0, Cat({Bytes{0, 0, 0, 0}, Bytes(28, 0)}), 4},
      {0, Cat({Bytes{0, 0, 0, 8}, Bytes(28, 0)}), 4}, {0, Bytes{0, 0, 0}, 4},  // too short to hold byte 3
      {1, Cat({Bytes{0, 0, 0, 1}, Bytes(28, 0)}), 4},                          // the query failed
  };
  // Null until the loop points it at a case. The handler dereferences it, so it has to be set
  // before the stub sends anything.
  const Case* now = nullptr;
  FakeService service([&](const Received&) { return std::optional<Reply>(Reply{now->status, now->block}); });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << c.status << ", " << c.block.size()
                                    << " bytes, byte 3 = " << (c.block.size() > 3 ? int(c.block[3]) : -1));
    now = &c;
    StubRef stub(service);
    EXPECT_EQ(stub->GetEA(), c.ea);
    // Shows that GetEA on a fresh connection gets its answer by querying the capability block.
    EXPECT_EQ(service.Requests().at(0).code, REQUEST_GET_KEY_CAPACITYS);
  }
}

TEST(RemoteOperations, BoxListsOfMoreThanOneMessageArriveInPages) {
  // 28 boxes fill one answer; a service with pages answers the rest by start index.
  auto box = [](uint32_t i) {
    // Zeroed first, so the bytes behind the path are the same in every box. nListIndex is the
    // position that the checks below look for.
    DISK_ENTRY e{};
    std::snprintf(e.szImagePath, sizeof e.szImagePath, "C:\\Vandu\\IMAGE%u", i + 1);
    e.nListIndex = i;
    Bytes b(sizeof e);
    std::memcpy(b.data(), &e, sizeof e);
    return b;
  };
  // Chosen around the page size: nothing, one below a full page, exactly one, one above, and two
  // full pages with one box more.
  for (uint32_t total : {0u, 27u, 28u, 29u, 57u}) {
    for (bool paged : {true, false}) {
      SCOPED_TRACE(testing::Message() << total << " boxes, " << (paged ? "paged" : "unpaged") << " service");
      FakeService service([&](const Received& r) {
        uint32_t start = 0;
        // An unpaged service ignores the start index and sends its first page again, which the
        // client must recognise instead of adding those boxes twice.
        if (paged && r.payload.size() >= 4) std::memcpy(&start, r.payload.data(), 4);
        Bytes page;
        for (uint32_t i = start; i < total && i < start + 28; ++i) page = Cat({page, box(i)});
        return std::optional<Reply>(Reply{0, page});
      });
      StubRef stub(service);
      List<DISK_ENTRY> list;
      ASSERT_TRUE(stub->GetDisksList(&list));
      // From an unpaged service nothing beyond the first 28 boxes can be had: 57 boxes yield 28,
      // without duplicates and still as a success.
      const uint32_t expect = paged ? total : std::min(total, 28u);
      ASSERT_EQ(list.items.size(), expect);
      for (uint32_t i = 0; i < expect; ++i) {
        const uint32_t index = list.items[i].nListIndex;  // a packed field
        EXPECT_EQ(index, i);
      }
      const auto requests = service.Requests();
      // A full page makes the client ask again, a partial one ends the list. Paged totals of 27,
      // 28 and 57 take 1, 2 and 3 requests; an unpaged service with 28 or more is asked twice, the
      // repeated page ending it.
      ASSERT_EQ(requests.size(), paged ? total / 28 + 1 : (total >= 28 ? 2u : 1u));
      EXPECT_TRUE(requests[0].payload.empty());
      // The first request has no payload, which is also what a service without pages expects;
      // later ones carry the start index 28, 56 and so on.
      for (size_t k = 1; k < requests.size(); ++k) EXPECT_EQ(requests[k].payload, U32(uint32_t(28 * k)));
    }
  }
  // A later page that fails fails the whole list.
  FakeService failing([&](const Received& r) {
    // The first page is full, so the client has to ask for a second one, and that request is
    // refused.
    if (!r.payload.empty()) return std::optional<Reply>(Reply{1, {}});
    Bytes page;
    for (uint32_t i = 0; i < 28; ++i) page = Cat({page, box(i)});
    return std::optional<Reply>(Reply{0, page});
  });
  StubRef stub(failing);
  List<DISK_ENTRY> list;
  EXPECT_FALSE(stub->GetDisksList(&list));
}

TEST(RemoteOperations, LoggedOnFlagFollowsLoginLogoutAndTheState) {
  bool accept = true;
  FakeService service([&](const Received& r) {
    // Refuses or accepts the logon according to `accept`. The 32 bytes below answer the capability
    // query that follows a successful one.
    if (r.code == REQUEST_LOGON) return std::optional<Reply>(Reply{uint16_t(accept ? 0 : 1), {}});
    return std::optional<Reply>(Reply{0, Pattern(32)});
  });
  StubRef stub(service);
  EXPECT_FALSE(stub->IsBackupKey());
  EXPECT_FALSE(stub->IsLoggedOn());
  stub->SetLoggedOn(TRUE);
  EXPECT_TRUE(stub->IsLoggedOn());
  accept = false;
  EXPECT_FALSE(stub->Login("wrong"));
  EXPECT_FALSE(stub->IsLoggedOn());  // cleared although it was set
  accept = true;
  EXPECT_TRUE(stub->Login("right"));
  EXPECT_TRUE(stub->IsLoggedOn());
  // The registry is the stub itself seen through another interface. The cast picks that base,
  // whose address may differ from that of the object.
  EXPECT_EQ(stub->GetRegistry(), static_cast<IRemoteServiceStub*>(stub.stub));
}

TEST(RemoteOperations, RequestsThatCannotBeSentFailWithoutSending) {
  FakeService service([](const Received&) { return std::optional<Reply>(Reply{0, {}}); });
  StubRef stub(service);
  // More than one message carries: refused here, the connection stays.
  std::vector<BYTE> big(MAX_PAYLOAD_SIZE, 1), out(MAX_PAYLOAD_SIZE);
  // The request puts a 4-byte length before the data, so MAX_PAYLOAD_SIZE - 3 bytes make a payload
  // of MAX_PAYLOAD_SIZE + 1, one byte too many.
  EXPECT_FALSE(stub->Encrypt_Data_Key(big.data(), out.data(), MAX_PAYLOAD_SIZE - 3));
  std::string longText(MAX_PAYLOAD_SIZE, 'x');
  EXPECT_FALSE(stub->Setup_Key(longText.c_str()));
  EXPECT_TRUE(stub->IsConnected());
  EXPECT_TRUE(stub->HaveActiveKey());
  // The one request that arrived is HaveActiveKey, which proves that neither oversized request
  // reached the service, not even in part.
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(service.Requests()[0].code, REQUEST_HAS_ACTIVE_KEY);
  // Not connected: nothing goes out.
  CRemoteServiceStub* idle = new CRemoteServiceStub(new CTcpCom);
  idle->AddRef();
  EXPECT_FALSE(idle->HaveActiveKey());
  DWORD major = 7, minor = 7;
  EXPECT_FALSE(idle->GetVersion(&major, &minor));
  // The out values are reset even though no request could be sent, so a caller that ignores the
  // result does not read its old numbers.
  EXPECT_EQ(major, 0u);
  EXPECT_EQ(minor, 0u);
  EXPECT_EQ(idle->Release(), 0);
}

}  // namespace
