// Every operation of IRemoteService against the real service with the real
// soft-key provider, one machine for the whole table: what each answers
// without a key, with a key that is not logged on and once logged on; the
// service's replies into caller buffers shorter than, as long as and longer
// than the reply, with guard bytes behind each buffer. Data keys and the
// sealed account record are checked with OpenSSL's SM4.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KeyRecords.h"
#include "NamedEvent.h"
#include "ServiceMachine.h"
#include "SoftKeyLogon.h"
#include "vandu/testing/machine_client.h"
#include "win32/registry.h"
#include "win32/service.h"

namespace {

using svctest::WaitUntil;
using Bytes = std::vector<BYTE>;

// Runs the operations as tables of rows against one service, in phases set by the state of the
// soft key: absent, present but not logged on, logged on, dropped and returned, logged out, and
// finally the service gone. A Row holds a call, its expected result and a check of what it left; a
// BufferRow does the same for a reply into a caller's buffer. Check runs the rows in order. They
// share the connection, the inbox and the boxes, so a row may depend on what earlier rows did, and
// moving one can break those after it.
constexpr char kAccount[] = "ops-user";
constexpr char kIdentity[] = "SOFTKEY-OPS-0001";  // a reply of 17 bytes
constexpr char kPassword[] = "ops12345";
constexpr char kRootKey[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijk";  // 47 characters
// Two different fillers: kPreset marks bytes of the buffer that a call left alone, kGuard the
// bytes behind the buffer that it must not reach.
constexpr BYTE kPreset = 0xEE, kGuard = 0xCC;
// A marker in the table and not a length: Check then passes a null length pointer and skips the
// length comparison.
constexpr DWORD kNoLength = 0xFFFFFFFF;

// Encrypts or decrypts whole 16-byte blocks, so the input length must be a multiple of 16 and the
// output is as long as the input. ECB treats each block on its own, which lets RecordOpensWith
// decrypt the first block of a longer record by itself.
Bytes Sm4Ecb(bool encrypt, const BYTE key[16], const Bytes& in) {
  Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
  // With padding on, 32 bytes would encrypt to 48, and decryption would look for padding that
  // these records are not expected to have.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// The sealing key of an account record: the password over sixteen blanks.
void SealingKey(const char* password, BYTE key[16]) {
  // The blanks must go in first, as the password overwrites the front of them. "ops12345" gives
  // its 8 characters followed by 8 blanks; a password longer than 16 characters is cut.
  std::memset(key, ' ', 16);
  std::memcpy(key, password, std::min<size_t>(std::strlen(password), 16));
}

// Reads the default value of the account's license key straight from the registry, past the
// service, so a password change can be checked in what was really stored. Failure to open or read
// gives an empty result, which RecordOpensWith rejects by its size.
Bytes SealedRecord() {
  HKEY k = nullptr;
  const std::string path = std::string(SOFTKEY_STORE_ROOT) + "\\" + kAccount + "\\license";
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
  Bytes value(512);
  DWORD size = static_cast<DWORD>(value.size()), type = 0;
  const LONG rc = RegQueryValueExA(k, nullptr, nullptr, &type, value.data(), &size);
  RegCloseKey(k);
  // Cuts the 512-byte buffer to the size read. A longer value makes the query fail and so comes
  // back empty.
  value.resize(rc == ERROR_SUCCESS ? size : 0);
  return value;
}

// The stored record opens with `password` to the proving text.
bool RecordOpensWith(const char* password) {
  const Bytes sealed = SealedRecord();
  if (sealed.size() != 160) return false;
  BYTE key[16];
  SealingKey(password, key);
  // One block is enough to prove the password, because the known text and its terminator fill
  // exactly 16 bytes.
  const Bytes plain = Sm4Ecb(false, key, Bytes(sealed.begin(), sealed.begin() + 16));
  // The text has 15 characters, so comparing 16 also requires a zero byte after it. Letter case
  // does not matter.
  return strncasecmp(reinterpret_cast<const char*>(plain.data()), "MORVANE_SOFTKEY", 16) == 0;
}

// Copies at most n bytes; a shorter input is returned whole.
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }
// `head` followed by `fill` up to `size` bytes.
Bytes Then(Bytes head, size_t size, BYTE fill) {
  // The first resize can only lengthen and fills the new bytes; the second cuts. A 26-byte head
  // with size 3 stays at 26 and is then cut to 3, while a 32-byte head with size 52 gains 20 fill
  // bytes and the second resize changes nothing.
  head.resize(std::max(head.size(), size), fill);
  head.resize(size);
  return head;
}

struct Row {
  const char* name;
  // Compared as a number and not as true or false, so that the GetEA rows can expect 4 or 1.
  BOOL expected;
  // May also prepare its outputs: many rows preset a record or a list just before the call, so
  // that leftovers of an earlier row cannot pass for a result.
  std::function<BOOL()> call;
  std::function<void()> then = nullptr;  // checks of what the call left
};

// A wrong result does not end the table: the remaining rows still run, and so does the row's own
// follow-up check. An ASSERT inside such a check leaves that lambda alone. The trace names the
// phase and the row, as several names occur in more than one phase.
void Check(const char* phase, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(phase) + ": " + r.name);
    EXPECT_EQ(r.call(), r.expected);
    if (r.then) r.then();
  }
}

// One call into a caller buffer of `size` bytes (preset) with guard bytes
// behind it: the result, the out length and the whole buffer are checked.
struct BufferRow {
  const char* name;
  DWORD size;
  BOOL expected;
  DWORD length;   // the out length expected, or kNoLength when the call has none
  // Covers exactly `size` bytes, including those the call is expected to leave at kPreset.
  Bytes content;  // the caller's buffer afterwards
  std::function<BOOL(BYTE*, DWORD, DWORD*)> call;
};

void Check(const char* phase, const std::vector<BufferRow>& rows) {
  for (const BufferRow& r : rows) {
    SCOPED_TRACE(std::string(phase) + ": " + r.name + " into " + std::to_string(r.size) + " bytes");
    // The vector is 32 bytes longer than the size told to the call, so a small overrun lands in
    // memory the test owns and shows up as a changed guard byte.
    Bytes buffer(r.size + 32, kGuard);
    std::fill_n(buffer.begin(), r.size, kPreset);
    // An unlikely start value, so that a call which forgets to set the length is noticed. Refused
    // calls are expected to set it to 0.
    DWORD length = 0xDEADBEEF;
    EXPECT_EQ(r.call(buffer.data(), r.size, r.length == kNoLength ? nullptr : &length), r.expected);
    if (r.length != kNoLength) {
      EXPECT_EQ(length, r.length);
    }
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + r.size), r.content);
    EXPECT_TRUE(std::all_of(buffer.begin() + r.size, buffer.end(), [](BYTE b) { return b == kGuard; }))
        << "written past the buffer";
  }
}

// The rows of one text, byte or data reply into buffers of three sizes.
std::vector<BufferRow> TextRows(const char* name, const std::string& reply,
                                std::function<BOOL(BYTE*, DWORD, DWORD*)> call) {
  std::vector<BufferRow> rows;
  // The terminator counts towards the reply's length: the 16-character identity makes n 17, and
  // the sizes tried are 8, 17 and 37.
  const DWORD n = static_cast<DWORD>(reply.size() + 1);
  for (DWORD size : {DWORD{8}, n, n + 20}) {
    // One byte is kept for the terminator. Into 8 bytes the identity gives "SOFTKEY" and a zero,
    // with length 8; into 37 bytes it gives the whole text, zeros to the end of the buffer, and
    // length 17.
    Bytes text(reply.begin(), reply.begin() + std::min<size_t>(reply.size(), size - 1));
    rows.push_back({name, size, TRUE, std::min(size, n), Then(text, size, 0), call});
  }
  return rows;
}
// `rest` is what the buffer holds behind a reply shorter than it: kPreset when the call leaves
// those bytes alone, 0 when it clears the buffer first. A 32-byte reply with a short size of 16 is
// tried with 16, 32 and 52 bytes; the lengths are 16, 32 and 32, and in the last case 20 bytes of
// `rest` follow.
std::vector<BufferRow> ByteRows(const char* name, const Bytes& reply, DWORD shortSize, BYTE rest, bool hasLength,
                                std::function<BOOL(BYTE*, DWORD, DWORD*)> call) {
  std::vector<BufferRow> rows;
  const DWORD n = static_cast<DWORD>(reply.size());
  for (DWORD size : {shortSize, n, n + 20})
    rows.push_back(
        {name, size, TRUE, hasLength ? std::min(size, n) : kNoLength, Then(Prefix(reply, size), size, rest), call});
  return rows;
}

// A record with a value in each byte that tells a reply without a record from one that carries
// zeros.
MOUNT_RESULT Preset() {
  MOUNT_RESULT r;
  std::memset(&r, kPreset, sizeof r);
  return r;
}
// Compares the whole record, so a single field written by the call is enough to make this false.
bool Untouched(const MOUNT_RESULT& r) {
  const MOUNT_RESULT p = Preset();
  return std::memcmp(&r, &p, sizeof r) == 0;
}

// One long test, since each phase starts from what the last one left: the key arrives with a wrong
// password, the right one is then handed over, boxes are made and changed, and the key is dropped
// and brought back. The closing steps end the key and the service, so nothing that needs them can
// follow.
TEST(Operations, EveryOperationWithoutKeyBeforeAndAfterLogonIntoShortExactAndLongBuffers) {
  svctest::ServiceMachine m;
  StartWithSoftKeyAccount(&m, kAccount, kIdentity, kPassword, kRootKey);
  if (HasFatalFailure()) return;

  // As the waits below show, main receives the disk notifications and the loss of the service,
  // while win receives the key's arrival and departure and the progress of a creation.
  HWND main = MessageWindow(), win = MessageWindow();
  ASSERT_TRUE(main && win);
  Inbox in(main);
  IServiceConnection* connection = nullptr;
  ConnectClient(main, {win}, &connection);
  if (HasFatalFailure()) return;
  IRemoteService* remote = connection->GetRemoteService();
  IRemoteServiceStub* registry = remote->GetRegistry();

  // Answered from the stub itself.
  EXPECT_EQ(registry, connection->GetStub());
  EXPECT_FALSE(remote->IsBackupKey());
  // Remote and connection share one count, which starts at 1: the two AddRef calls bring it to 2
  // and 3, the two releases back to 2 and 1. The last reference is given up at the end of the
  // test, where Release must answer 0.
  EXPECT_EQ(remote->AddRef(), 2);
  EXPECT_EQ(connection->AddRef(), 3);
  EXPECT_EQ(remote->Release(), 2);
  EXPECT_EQ(connection->Release(), 1);
  remote->SetLoggedOn(TRUE);
  EXPECT_TRUE(remote->IsLoggedOn());
  // Put back to FALSE, as the rows without a key check that a refused Login leaves the flag clear.
  remote->SetLoggedOn(FALSE);
  EXPECT_FALSE(remote->IsLoggedOn());

  const Bytes key32 = [] {
    Bytes b(32);
    // Gives 5, 16, 27 and so on, with no value repeated, so the two 16-byte blocks differ and a
    // swapped or doubled block would show.
    for (int i = 0; i < 32; ++i) b[i] = static_cast<BYTE>(i * 11 + 5);
    return b;
  }();
  BYTE random128[128];
  for (int i = 0; i < 128; ++i) random128[i] = static_cast<BYTE>(i * 3 + 1);
  BYTE record180[180] = {};
  DWORD u32 = 0;
  // Shared by the rows through references, so these variables must outlive the tables. Rows that
  // check them set them again first.
  MOUNT_RESULT result = Preset();
  List<MOUNT_RESULT> results;
  List<DISK_ENTRY> boxes;
  // Makes the follow-up check for a creation. CreateDisk answers before the work is done, so its
  // TRUE says nothing of the outcome; that comes later to win as WM_FORMAT_THREAD_END, with 0 for
  // success or a negative code.
  auto format_end = [&](int32_t code) {
    return [&, code] {
      // Must be fatal: without a message the list below is empty and back() has nothing to return.
      ASSERT_TRUE(in.WaitFor(win, WM_FORMAT_THREAD_END));
      const std::vector<Posted> end = in.Of(win, WM_FORMAT_THREAD_END);
      // WPARAM is unsigned, so the cast is needed to get a code such as -10 back.
      EXPECT_EQ(static_cast<int32_t>(end.back().wParam), code);
      // A creation that succeeds announces its total once; a refused one ends without announcing
      // it.
      EXPECT_EQ(in.Count(win, WM_FORMAT_TOTAL), code == 0 ? 1u : 0u);
      // Empties the inbox, or the next creation's wait would be met at once by this one's end
      // message. Messages that a row still needs must be read before this runs.
      in.Clear();
    };
  };
  // Both directions start from key32, so the decrypt row does not depend on the encrypt row having
  // worked.
  auto dataKey = [&](bool encrypt, DWORD n, BYTE* out) {
    return encrypt ? remote->Encrypt_Data_Key(key32.data(), out, n) : remote->Decrypt_Data_Key(key32.data(), out, n);
  };
  auto untouched32 = [](const BYTE* b) { return std::all_of(b, b + 32, [](BYTE x) { return x == kPreset; }); };
  BYTE out32[32];

  // ---- No key: every key and box operation is refused (status 1). ----
  std::vector<Row> noKey = {
      {"HaveActiveKey", FALSE, [&] { return remote->HaveActiveKey(); }},
      {"IsInitialize", FALSE, [&] { return remote->IsInitialize(); }},
      {"IsLogonKey", FALSE, [&] { return remote->IsLogonKey(); }},
      {"Login", FALSE, [&] { return remote->Login(kPassword); }, [&] { EXPECT_FALSE(remote->IsLoggedOn()); }},
      {"Test_Key_Password", FALSE, [&] { return remote->Test_Key_Password(kPassword); }},
      {"Change_Password", FALSE, [&] { return remote->Change_Password("ops54321"); }},
      {"HasFlashDisk", FALSE, [&] { return remote->HasFlashDisk(); }},
      {"flush_immediate", FALSE, [&] { return remote->flush_immediate(); }},
      {"Setup_Key", FALSE, [&] { return remote->Setup_Key("abcdefgh"); }},
      {"Restore_Key", FALSE, [&] { return remote->Restore_Key(record180, kPassword); }},
      {"Set_Capability", FALSE, [&] { return remote->Set_Capability(random128, 32); }},
      {"GetEA", 4, [&] { return remote->GetEA(); }},
      {"GetVersion", FALSE,
       [&] {
         // Start values other than 0 prove that the refused call clears both numbers itself.
         DWORD major = 7, minor = 7;
         BOOL r = remote->GetVersion(&major, &minor);
         EXPECT_EQ(major, 0u);
         EXPECT_EQ(minor, 0u);
         return r;
       }},
      {"Encrypt_Data_Key", FALSE,
       [&] {
         std::fill_n(out32, 32, kPreset);
         return dataKey(true, 32, out32);
       },
       [&] { EXPECT_TRUE(untouched32(out32)); }},
      {"Decrypt_Data_Key", FALSE,
       [&] {
         std::fill_n(out32, 32, kPreset);
         return dataKey(false, 32, out32);
       },
       [&] { EXPECT_TRUE(untouched32(out32)); }},
      {"IsNetPluginInstalled", FALSE, [&] { return remote->IsNetPluginInstalled(); }},
      {"MixRandomBlock", TRUE, [&] { return remote->MixRandomBlock(random128); }},
      {"ReportKeyArrived before SetPreKeyEvent", FALSE, [&] { return remote->ReportKeyArrived(1); }},
      {"LoadDiskListInfo", FALSE, [&] { return remote->LoadDiskListInfo(); }},
      {"MountDriversByIdentify", FALSE, [&] { return remote->MountDriversByIdentify(); }},
      {"MountDriversByIdentify2", FALSE,
       [&] {
         // One entry is put in beforehand to show that this call leaves the list's old contents
         // alone, unlike GetDisksList, which empties its list.
         results.items.assign(1, Preset());
         return remote->MountDriversByIdentify2(&results);
       },
       [&] { EXPECT_EQ(results.items.size(), 1u) << "the list is not emptied"; }},
      {"MountDriveByIndex", FALSE,
       [&] {
         result = Preset();
         return remote->MountDriveByIndex(0, 1, &result);
       },
       [&] { EXPECT_TRUE(Untouched(result)); }},
      {"MountDriveByImagePath", FALSE,
       [&] {
         result = Preset();
         return remote->MountDriveByImagePath("C:\\Vandu\\IMAGE1", &result);
       },
       [&] { EXPECT_TRUE(Untouched(result)); }},
      {"SetVDiskVolumeLabel", FALSE, [&] { return remote->SetVDiskVolumeLabel(0, "name"); }},
      {"SetVDiskMountDrive", FALSE, [&] { return remote->SetVDiskMountDrive(0, 'R'); }},
      // The service refuses a deletion up front when nobody is logged on.
      {"DeleteDisk", FALSE, [&] { return remote->DeleteDisk(0); }},
      {"GetDisksList (emptied first)", TRUE,
       [&] {
         // Three stale entries, which must be gone afterwards although there is no box to report.
         boxes.items.resize(3);
         return remote->GetDisksList(&boxes);
       },
       [&] { EXPECT_TRUE(boxes.items.empty()); }},
      {"UnMountAll", TRUE, [&] { return remote->UnMountAll(); },
       [&] { EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_ALL_UNMOUNTED)); }},
      // Answered first, the creation then ends with "no key".
      {"CreateDisk", TRUE, [&] { return remote->CreateDisk(2, "nokey", 'C', win); }, format_end(-10)},
      {"CreateDisk2", TRUE, [&] { return remote->CreateDisk2(2, 'S', 0, 0, "nokey", 'C', win); }, format_end(-10)},
      {"Eject_Key (answered before the work)", TRUE,
       [&] {
         // The 0 expected below can then only have been written by the call.
         u32 = 0xDEAD;
         return remote->Eject_Key(&u32);
       },
       [&] { EXPECT_EQ(u32, 0u); }},
      {"RemoveKey", TRUE,
       [&] {
         u32 = 0xDEAD;
         return remote->RemoveKey(&u32);
       },
       [&] { EXPECT_EQ(u32, 0u); }},
      // One-way messages: sent, never answered.
      {"NotifyMountDisks", TRUE, [&] { return remote->NotifyMountDisks(); }},
      {"NativeDriveMounted", TRUE, [&] { return remote->NativeDriveMounted(DriveBit('Q')); }},
      {"NativeDriveDismounted", TRUE, [&] { return remote->NativeDriveDismounted(DriveBit('Q')); }},
  };
  Check("no key", noKey);
  Check("no key", std::vector<BufferRow>{
                      {"Query_Identity", 32, FALSE, 0, Bytes(32, kPreset),
                       [&](BYTE* b, DWORD n, DWORD* l) { return remote->Query_Identity((char*)b, n, l); }},
                      {"GetPassword", 32, FALSE, 0, Bytes(32, kPreset),
                       [&](BYTE* b, DWORD n, DWORD* l) { return remote->GetPassword((char*)b, n, l); }},
                      {"Query_Capability", 32, FALSE, 0, Bytes(32, kPreset),
                       [&](BYTE* b, DWORD n, DWORD* l) { return remote->Query_Capability(b, n, l); }},
                      // No version to read: status 0 and no record.
                      {"Backup", 180, TRUE, 0, Bytes(180, kPreset),
                       [&](BYTE* b, DWORD n, DWORD* l) { return remote->Backup("phrase", b, n, l); }},
                  });
  const Bytes drives = [] {
    Bytes d(26, 0);
    // Bit i of the drive mask becomes byte i of the table: bit 2 is C:, at index 2.
    for (int i = 0; i < 26; ++i) d[i] = (GetLogicalDrives() >> i) & 1;
    return d;
  }();
  // The short row takes three bytes, A: to C:. Unless C: is present it could hold nothing but
  // zeros, and a call that merely cleared the buffer would pass it.
  ASSERT_EQ(drives[2], 1);
  // Zeroed first, then as much of the 26-byte table as fits.
  Check("no key", ByteRows("GetRealLogicalDrives", drives, 3, 0, false,
                           [&](BYTE* b, DWORD n, DWORD*) { return remote->GetRealLogicalDrives(b, n); }));

  // ---- A key whose handed-over password does not open its record. ----
  SoftKeyLogon logon;
  // Cleared before the key is handed over, so that the wait below is met by this arrival.
  in.Clear();
  ASSERT_TRUE(logon.HandOver(kAccount, "wrong123"));
  ASSERT_TRUE(in.WaitFor(win, WM_NOTIFY_KEY_ARRIVED)) << "no key arrival";
  // The key is now seen and boxes can be looked up, but work that needs a logon is still refused.
  // Login fails even with the right password, because the handed-over one is used. A creation ends
  // with -11 here, where it was -10 without a key.
  Check("not logged on",
        std::vector<Row>{
            {"HaveActiveKey", TRUE, [&] { return remote->HaveActiveKey(); }},
            {"IsInitialize", TRUE, [&] { return remote->IsInitialize(); }},
            {"Login", FALSE, [&] { return remote->Login(kPassword); }, [&] { EXPECT_FALSE(remote->IsLoggedOn()); }},
            {"IsLogonKey", FALSE, [&] { return remote->IsLogonKey(); }},
            {"Test_Key_Password", FALSE, [&] { return remote->Test_Key_Password("wrong123"); }},
            {"Encrypt_Data_Key", FALSE, [&] { return dataKey(true, 32, out32); }},
            {"LoadDiskListInfo", TRUE, [&] { return remote->LoadDiskListInfo(); }},
            {"CreateDisk", TRUE, [&] { return remote->CreateDisk(2, "notyet", 'C', win); }, format_end(-11)},
        });

  // ---- Logged on. ----
  ASSERT_TRUE(logon.WriteHandoff(kAccount, kPassword));
  ASSERT_TRUE(remote->Login("anything"));  // the soft key takes the handed-over password
  EXPECT_TRUE(remote->IsLoggedOn());
  BYTE rootKey16[16];
  // The first 16 of the root key's 47 characters, "0123456789ABCDEF", are the SM4 key; the rest
  // plays no part in these two results.
  std::memcpy(rootKey16, kRootKey, 16);
  // The expected values are computed here with OpenSSL, so the service is compared with an
  // independent result and not just with its own inverse.
  const Bytes wrapped = Sm4Ecb(true, rootKey16, key32), unwrapped = Sm4Ecb(false, rootKey16, key32);
  Bytes capability(32, 0xFF);
  capability[2] = 1;  // the type byte of the account's record
  Check("logged on", std::vector<Row>{
                         {"IsLogonKey", TRUE, [&] { return remote->IsLogonKey(); }},
                         {"Test_Key_Password", TRUE, [&] { return remote->Test_Key_Password(kPassword); }},
                         {"Test_Key_Password (another)", FALSE, [&] { return remote->Test_Key_Password("ops12346"); }},
                         {"GetVersion", TRUE,
                          [&] {
                            DWORD major = 0, minor = 0;
                            BOOL r = remote->GetVersion(&major, &minor);
                            EXPECT_EQ(major, 2u);
                            EXPECT_EQ(minor, 2u);
                            return r;
                          }},
                         {"Encrypt_Data_Key", TRUE, [&] { return dataKey(true, 32, out32); },
                          [&] { EXPECT_EQ(Bytes(out32, out32 + 32), wrapped) << "SM4-ECB under the root key"; }},
                         {"Decrypt_Data_Key", TRUE, [&] { return dataKey(false, 32, out32); },
                          [&] { EXPECT_EQ(Bytes(out32, out32 + 32), unwrapped); }},
                         {"Encrypt_Data_Key (no bytes)", TRUE, [&] { return dataKey(true, 0, out32); }},
                         {"Encrypt_Data_Key (not whole blocks)", FALSE,
                          [&] {
                            // 20 is not a multiple of 16. The buffer is preset again because the
                            // earlier rows left real output in it, and the refusal must come
                            // before a byte is written.
                            std::fill_n(out32, 32, kPreset);
                            return dataKey(true, 20, out32);
                          },
                          [&] { EXPECT_TRUE(untouched32(out32)); }},
                         {"GetEA (the record's cipher byte)", 4, [&] { return remote->GetEA(); }},
                         {"Set_Capability (4 bytes)", TRUE,
                          [&] {
                            // Four bytes instead of the full 32. Afterwards GetEA answers 1 where
                            // it answered 4, and Query_Capability further down returns these bytes
                            // with 0xFF behind them.
                            const BYTE block[4] = {0xFF, 0xFF, 1, 1};
                            return remote->Set_Capability(block, 4);
                          }},
                         {"GetEA after the 256-bit choice", 1, [&] { return remote->GetEA(); }},
                         {"Change_Password", TRUE, [&] { return remote->Change_Password("ops54321"); },
                          [&] {
                            // The change must hold in two places: in the service, which now
                            // accepts the new password, and in the stored record, which must be
                            // sealed anew with it. The next row changes it back, because later
                            // steps hand over kPassword again.
                            EXPECT_TRUE(remote->Test_Key_Password("ops54321"));
                            EXPECT_TRUE(RecordOpensWith("ops54321"));
                          }},
                         {"Change_Password (back)", TRUE, [&] { return remote->Change_Password(kPassword); },
                          [&] { EXPECT_TRUE(RecordOpensWith(kPassword)); }},
                         {"flush_immediate", TRUE, [&] { return remote->flush_immediate(); }},
                         {"HasFlashDisk", FALSE, [&] { return remote->HasFlashDisk(); }},
                         {"Setup_Key", FALSE, [&] { return remote->Setup_Key("abcdefgh"); }},
                         {"Restore_Key", FALSE, [&] { return remote->Restore_Key(record180, kPassword); }},
                         {"IsNetPluginInstalled", FALSE, [&] { return remote->IsNetPluginInstalled(); }},
                         {"MixRandomBlock", TRUE, [&] { return remote->MixRandomBlock(random128); }},
                     });
  // Set_Capability kept 4 bytes and filled the block with 0xFF.
  Bytes chosen(32, 0xFF);
  // Together with the fill this gives FF FF 01 01 and then 28 bytes of FF.
  chosen[2] = 1;
  chosen[3] = 1;
  Check("logged on", TextRows("Query_Identity", kIdentity,
                              [&](BYTE* b, DWORD n, DWORD* l) { return remote->Query_Identity((char*)b, n, l); }));
  // The 52-byte case expects the last 20 bytes still at kPreset: this reply does not clear the
  // rest of the buffer, whereas the identity's is followed by zeros.
  Check("logged on", ByteRows("Query_Capability", chosen, 16, kPreset, true,
                              [&](BYTE* b, DWORD n, DWORD* l) { return remote->Query_Capability(b, n, l); }));
  Check("logged on",
        std::vector<BufferRow>{{"GetPassword", 32, FALSE, 0, Bytes(32, kPreset),
                                [&](BYTE* b, DWORD n, DWORD* l) { return remote->GetPassword((char*)b, n, l); }}});
  // The key's backup record: 180 bytes, versions 2.1 in the clear.
  Bytes backup(180);
  DWORD length = 0;
  // This first full record serves as the expected content of the three rows below, so backups made
  // with the same phrase must come out byte for byte the same.
  ASSERT_TRUE(remote->Backup("phrase", backup.data(), 180, &length));
  ASSERT_EQ(length, 180u);
  KEY_DATA_RECORD record;  // packed: wide fields are compared as copies
  std::memcpy(&record, backup.data(), sizeof record);
  EXPECT_EQ(uint32_t{record.MajorVersion}, 2u);
  EXPECT_EQ(uint32_t{record.MinorVersion}, 1u);
  EXPECT_EQ(uint32_t{record.CapabilityLength}, 32u);
  // Tried with 100, 180 and 200 bytes. A buffer that is too short still gets TRUE, with the first
  // 100 bytes and a length of 100, so a caller cannot tell a cut record by the result alone.
  Check("logged on", ByteRows("Backup", backup, 100, kPreset, true,
                              [&](BYTE* b, DWORD n, DWORD* l) { return remote->Backup("phrase", b, n, l); }));

  // Boxes: created, listed, mounted, renamed, lettered, deleted.
  std::vector<Row> boxRows = {
      {"CreateDisk (a name the service refuses)", TRUE, [&] { return remote->CreateDisk(2, "a/b", 'C', win); },
       format_end(-4)},
      {"CreateDisk2 (no such host drive)", TRUE, [&] { return remote->CreateDisk2(2, 0, 0, 0, "nohost", 'Q', win); },
       format_end(-6)},
      {"CreateDisk", TRUE, [&] { return remote->CreateDisk(2, "First", 'C', win); },
       [&] {
         // Awaited before format_end, which empties the inbox and would throw this message away.
         ASSERT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_MOUNTED));
         format_end(0)();
       }},
      {"CreateDisk2", TRUE, [&] { return remote->CreateDisk2(2, 'S', 0, 0, "Second", 'C', win); },
       [&] {
         ASSERT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_MOUNTED));
         // The letter asked for in the call, so the box did not simply take the next free one.
         EXPECT_EQ(static_cast<char>(in.Of(main, WM_NOTIFY_DISK_MOUNTED)[0].wParam), 'S');
         format_end(0)();
       }},
      {"GetDisksList", TRUE,
       [&] {
         boxes.items.resize(5);
         return remote->GetDisksList(&boxes);
       },
       [&] {
         // The boxes stand in the order of their creation. The rows below rely on it: index 0 is
         // "First", index 1 is "Second", and 2 is one past the end.
         ASSERT_EQ(boxes.items.size(), 2u);
         EXPECT_STREQ(boxes.items[0].szName, "First");
         EXPECT_STREQ(boxes.items[1].szName, "Second");
         EXPECT_EQ(boxes.items[1].nDrive, 'S');
         // Both were opened by their creation, which the "already mounted" rows need.
         EXPECT_EQ(boxes.items[0].bMounted + boxes.items[1].bMounted, 2);
       }},
      // Both open: one result each, state 4 (already mounted), after what the list held.
      {"MountDriversByIdentify2", TRUE,
       [&] {
         results.items.assign(1, Preset());
         return remote->MountDriversByIdentify2(&results);
       },
       [&] {
         // The one preset entry stays in front and the two results are added behind it: 1 + 2 = 3.
         ASSERT_EQ(results.items.size(), 3u);
         EXPECT_TRUE(Untouched(results.items[0]));
         for (size_t i = 1; i < 3; ++i) {
           EXPECT_EQ(results.items[i].state, 4) << i;
           // No letter is reported for a box that was open before, even though it has one.
           EXPECT_EQ(results.items[i].mountedDrive, 0) << i;
         }
         ASSERT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_ALL_MOUNTED));
         // Inbox copied the records out of the posted buffer before releasing it, so the data can
         // still be read here. There is one DISK_ENTRY for each box.
         EXPECT_EQ(in.Of(main, WM_NOTIFY_DISK_ALL_MOUNTED)[0].data.size(), 2 * sizeof(DISK_ENTRY));
         in.Clear();
       }},
      {"MountDriversByIdentify", TRUE, [&] { return remote->MountDriversByIdentify(); },
       [&] {
         ASSERT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_ALL_MOUNTED));
         const Bytes list = in.Of(main, WM_NOTIFY_DISK_ALL_MOUNTED)[0].data;
         ASSERT_EQ(list.size(), 2 * sizeof(DISK_ENTRY));
         EXPECT_STREQ(reinterpret_cast<const DISK_ENTRY*>(list.data())[1].szName, "Second");
         in.Clear();
       }},
      // A reply with the whole record; replies without one leave the caller's record.
      {"MountDriveByIndex (open already)", TRUE,
       [&] {
         result = Preset();
         return remote->MountDriveByIndex(1, 1, &result);
       },
       [&] {
         EXPECT_EQ(uint32_t{result.index}, 1u);
         // The box's letter is found here, while mountedDrive stays 0 because this call did not
         // open it.
         EXPECT_EQ(result.fixedDrive, 'S');
         EXPECT_EQ(result.mountedDrive, 0);
         EXPECT_EQ(result.state, 4);
         EXPECT_STREQ(result.name, "Second");
       }},
      {"MountDriveByIndex (no such box)", TRUE,
       [&] {
         // Index 2 with two boxes. The call still answers TRUE and leaves the record alone, so a
         // caller has to preset the record to notice that nothing was mounted.
         result = Preset();
         return remote->MountDriveByIndex(2, 1, &result);
       },
       [&] { EXPECT_TRUE(Untouched(result)); }},
      {"MountDriveByImagePath (no such box)", TRUE,
       [&] {
         result = Preset();
         return remote->MountDriveByImagePath("C:\\Vandu\\IMAGE9", &result);
       },
       [&] { EXPECT_TRUE(Untouched(result)); }},
      {"UnMountAll", TRUE, [&] { return remote->UnMountAll(); },
       [&] {
         EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_ALL_UNMOUNTED));
         // The notification is not enough: the letter itself must be gone, as the next row opens
         // the same box on S: again.
         EXPECT_TRUE(WaitUntil([] { return !DrivePresent('S'); }, 30000));
         in.Clear();
       }},
      {"MountDriveByImagePath", TRUE,
       [&] {
         result = Preset();
         // Written in lower case on purpose: the box is found regardless of case. IMAGE2 is the
         // box with index 1, so the file's number is one above the index.
         return remote->MountDriveByImagePath("c:\\vandu\\image2", &result);
       },
       [&] {
         EXPECT_EQ(uint32_t{result.index}, 1u);
         EXPECT_EQ(result.mountedDrive, 'S');
         EXPECT_EQ(result.state, 0);
         EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_MOUNTED));
         // lParam carries the index of the box, wParam its letter.
         EXPECT_EQ(in.Of(main, WM_NOTIFY_DISK_MOUNTED)[0].lParam, 1);
         in.Clear();
       }},
      {"SetVDiskVolumeLabel", TRUE, [&] { return remote->SetVDiskVolumeLabel(0, "Renamed"); }},
      {"SetVDiskVolumeLabel (no such box)", FALSE, [&] { return remote->SetVDiskVolumeLabel(2, "x"); }},
      {"SetVDiskVolumeLabel (a name the service refuses)", FALSE,
       [&] { return remote->SetVDiskVolumeLabel(0, "a:b"); }},
      {"SetVDiskMountDrive (lower case)", TRUE, [&] { return remote->SetVDiskMountDrive(0, 't'); }},
      {"SetVDiskMountDrive (no such box)", FALSE, [&] { return remote->SetVDiskMountDrive(2, 'T'); }},
      {"LoadDiskListInfo", TRUE, [&] { return remote->LoadDiskListInfo(); },
       [&] {
         // Read back after LoadDiskListInfo, so the name and letter must have outlasted a reload.
         // The 't' given above is listed as 'T', and the other box is still on S:.
         const std::vector<DISK_ENTRY> now = Boxes(remote);
         ASSERT_EQ(now.size(), 2u);
         EXPECT_STREQ(now[0].szName, "Renamed");
         EXPECT_EQ(now[0].nFixedDrive, 'T');
         EXPECT_EQ(now[1].nDrive, 'S');
       }},
      {"DeleteDisk (no such box)", FALSE, [&] { return remote->DeleteDisk(2); }},
      {"DeleteDisk (open)", TRUE, [&] { return remote->DeleteDisk(1); },
       [&] {
         // An open box is closed as part of its deletion, so main hears of the unmounting although
         // no row asked for it.
         EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_UNMOUNTED));
         EXPECT_EQ(static_cast<char>(in.Of(main, WM_NOTIFY_DISK_UNMOUNTED)[0].wParam), 'S');
         EXPECT_EQ(Boxes(remote).size(), 1u);
         // The image file is removed from the host drive too, not just the entry from the list.
         EXPECT_EQ(GetFileAttributesA("C:\\Vandu\\IMAGE2"), INVALID_FILE_ATTRIBUTES);
         in.Clear();
       }},
      // Drives reported gone and back: their boxes leave the list, and come
      // back opened (on the box's fixed letter).
      {"NativeDriveDismounted (C:)", TRUE, [&] { return remote->NativeDriveDismounted(DriveBit('C')); },
       [&] { EXPECT_TRUE(Boxes(remote).empty()); }},
      {"NativeDriveMounted (C:)", TRUE, [&] { return remote->NativeDriveMounted(DriveBit('C')); },
       [&] {
         ASSERT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_MOUNTED));
         // The fixed letter set earlier takes effect here, at the first opening of the renamed box
         // since then.
         EXPECT_EQ(static_cast<char>(in.Of(main, WM_NOTIFY_DISK_MOUNTED)[0].wParam), 'T');
         const std::vector<DISK_ENTRY> now = Boxes(remote);
         ASSERT_EQ(now.size(), 1u);
         EXPECT_STREQ(now[0].szName, "Renamed");
         EXPECT_EQ(now[0].bMounted, 1);
         EXPECT_TRUE(DrivePresent('T'));
         in.Clear();
       }},
  };
  // These rows tell one story and cannot be reordered: the mounts need the created boxes, the
  // rename and the new letter act on index 0, the deletion removes index 1, and the host drive's
  // return expects just the renamed box.
  Check("logged on", boxRows);

  // ---- The key dropped, and its return told first to this connection. ----
  in.Clear();
  Check("dropped", std::vector<Row>{
                       {"RemoveKey", TRUE,
                        [&] {
                          u32 = 0xDEAD;
                          return remote->RemoveKey(&u32);
                        },
                        [&] {
                          EXPECT_EQ(u32, 0u);
                          EXPECT_TRUE(in.WaitFor(win, WM_NOTIFY_KEY_LEFT));
                          // Polled because the flag is cleared some time after the call has
                          // returned.
                          EXPECT_TRUE(WaitUntil([&] { return !remote->IsLoggedOn(); }, 30000));
                        }},
                       {"HaveActiveKey", FALSE, [&] { return remote->HaveActiveKey(); }},
                       {"SetPreKeyEvent", TRUE, [&] { return remote->SetPreKeyEvent(1); }},
                       {"ReportKeyArrived (no key)", TRUE, [&] { return remote->ReportKeyArrived(1); },
                        [&] {
                          // Old messages go first, so that the check on win below counts just what
                          // follows the signal.
                          in.Clear();
                          // The service wiped the password it read: the tool hands it over again.
                          ASSERT_TRUE(logon.WriteHandoff(kAccount, kPassword));
                          ASSERT_TRUE(logon.Signal());
                          // While SetPreKeyEvent is on, the key's return is told to this
                          // connection first. The registered window hears of it after the
                          // ReportKeyArrived in the next row, which is how the client releases the
                          // news.
                          EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_PRE_KEY_ARRIVED));
                          EXPECT_EQ(in.Count(win, WM_NOTIFY_KEY_ARRIVED), 0u) << "the others hear of the key later";
                        }},
                       {"ReportKeyArrived", TRUE, [&] { return remote->ReportKeyArrived(1); },
                        [&] { EXPECT_TRUE(in.WaitFor(win, WM_NOTIFY_KEY_ARRIVED)); }},
                       {"SetPreKeyEvent (off)", TRUE, [&] { return remote->SetPreKeyEvent(0); }},
                       {"Login", TRUE, [&] { return remote->Login(kPassword); }},
                       {"Eject_Key", TRUE,
                        [&] {
                          // Emptied inside the call, before the ejection, so that the departure
                          // awaited below is the one it causes.
                          in.Clear();
                          u32 = 0xDEAD;
                          return remote->Eject_Key(&u32);
                        },
                        [&] {
                          EXPECT_EQ(u32, 0u);
                          EXPECT_TRUE(in.WaitFor(win, WM_NOTIFY_KEY_LEFT));
                          // Eject_Key answers before the work is done, so the key may still be
                          // there for a moment.
                          EXPECT_TRUE(WaitUntil([&] { return !remote->HaveActiveKey(); }, 30000));
                        }},
                   });

  // ---- Logout, on a connection of its own: its connection ends with the answer. ----
  in.Clear();
  ASSERT_TRUE(logon.WriteHandoff(kAccount, kPassword));
  ASSERT_TRUE(logon.Signal());
  // Arrives at win directly, because the pre-arrival step was switched off again.
  ASSERT_TRUE(in.WaitFor(win, WM_NOTIFY_KEY_ARRIVED));
  // The logon is made on the first connection and the logout on the second, which shows that the
  // service keeps one logged-on identity for both.
  ASSERT_TRUE(remote->Login(kPassword));
  IRemoteService* second = ConnectToService();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->HaveActiveKey());
  // The soft key counts no logons, so its logout is refused; the service
  // forgets the logged-on identity all the same.
  EXPECT_FALSE(second->Logout());
  EXPECT_FALSE(second->IsLoggedOn());
  EXPECT_FALSE(second->HaveActiveKey()) << "the connection ends after the logout's answer";
  EXPECT_EQ(second->Release(), 0);
  // The first connection sent no logout itself, yet its rename is refused: the identity was
  // dropped for it as well. Box 0 still exists, so a missing box is not the reason.
  EXPECT_FALSE(remote->SetVDiskVolumeLabel(0, "after")) << "no logged-on identity";
  // The key itself has stayed. The second connection's FALSE above came from its closed
  // connection.
  EXPECT_TRUE(remote->HaveActiveKey());

  // The key leaves; the service stops.
  in.Clear();
  ASSERT_TRUE(logon.End());
  EXPECT_TRUE(in.WaitFor(win, WM_NOTIFY_KEY_LEFT));
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(m.service, SERVICE_CONTROL_STOP, &status));
  // Awaited before the last table, since until the loss is noticed a one-way message might still
  // be accepted.
  EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_SERVICE_LOST));
  // One-way messages fail now too: NotifyMountDisks was TRUE even without a key, but it needs a
  // connection to be sent on.
  Check("service gone", std::vector<Row>{
                            {"HaveActiveKey", FALSE, [&] { return remote->HaveActiveKey(); }},
                            {"NotifyMountDisks", FALSE, [&] { return remote->NotifyMountDisks(); }},
                            {"UnMountAll", FALSE, [&] { return remote->UnMountAll(); }},
                        });
  // The last of the references counted at the start; any other answer would mean that one was
  // leaked or released twice on the way.
  EXPECT_EQ(connection->Release(), 0);
  for (HWND h : {main, win}) DestroyWindow(h);
  // The loss of the connection does not mean that the service has finished, so its named event
  // must be gone before the machine is torn down.
  EXPECT_TRUE(WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 60000));
  m.TearDown();
}

}  // namespace
