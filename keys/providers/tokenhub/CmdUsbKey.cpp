// CMD_USB_KEY and the two Pellar key items: 64-byte command frames over the key's USB driver or SCSI.
#include "CmdUsbKey.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

#include "DeviceAccess.h"
#include "KeyRecords.h"
#include "keycore/KeyCipher.h"
#include "win32/setupapi.h"
#include <win32/byteorder.h>

namespace {

// Drives a hardware key by exchanging one 64-byte request for one 64-byte reply. The base class
// builds the requests and reads the replies, while the derived classes supply the transport and
// the version query: overlapped I/O to a USB driver, or a pair of SCSI commands. SetKeyDeviceName
// has to come first, since it opens the handle that the exchanges use. Login then stores the
// number that later requests carry in their first four bytes. Backup and Restore share one record
// layout, which Add_Sub_Key reads too.
constexpr GUID kGuidDisk = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID kGuidPellarUsb = {0x25C8BE3E, 0x184F, 0x4E06, {0x9A, 0x4E, 0x5D, 0x03, 0x6F, 0xD1, 0x0C, 0x8C}};
constexpr DWORD kControlCode = 0x80002010;
// The data area has 59 bytes and the first holds the count, which leaves 58; 48 is the largest
// multiple of 16 that fits.
constexpr size_t kChunk = 48;  // data-key bytes per command: whole blocks, at most 58

// Reads the first four reply bytes in the machine's own byte order; memcpy avoids an unaligned
// access.
uint32_t Value(const uint8_t reply[64]) {
  uint32_t v;
  std::memcpy(&v, reply, 4);
  return v;
}

// Waits at most 1000 ms for an overlapped step; a time-out cancels it.
bool Finish(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD* done, bool controlStep) {
  // An overlapped call normally returns FALSE with ERROR_IO_PENDING, which means it is still
  // running.
  if (!started) {
    const DWORD e = GetLastError();
    // For the control step these two errors count as done, and the exchange goes on to the write.
    if (controlStep && (e == ERROR_CRC || e == ERROR_GEN_FAILURE)) return true;
    if (e != ERROR_IO_PENDING) return false;
  }
  if (WaitForSingleObject(ov.hEvent, 1000) != WAIT_OBJECT_0) {
    CancelIo(h);
    // Waits for the cancelled request to end, because the system may still write to the
    // OVERLAPPED, which lives on the caller's stack.
    GetOverlappedResult(h, &ov, done, TRUE);
    return false;
  }
  if (GetOverlappedResult(h, &ov, done, FALSE)) return true;
  const DWORD e = GetLastError();
  return controlStep && (e == ERROR_CRC || e == ERROR_GEN_FAILURE);
}

}  // namespace

// The block reads as all 0xFF until the key reports one or Set_Capability succeeds.
CMD_USB_KEY::CMD_USB_KEY() { std::memset(m_capability, 0xFF, sizeof m_capability); }

CMD_USB_KEY::~CMD_USB_KEY() {
  if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
}

// Copies the text with its terminator and refuses it if both do not fit: a room of 59 takes at
// most 58 characters. Nothing is written on refusal.
bool CMD_USB_KEY::PutText(uint8_t* data, size_t room, const char* text) {
  if (!text) return false;
  const size_t n = std::strlen(text);
  if (n >= room) return false;
  std::memcpy(data, text, n + 1);
  return true;
}

// Lays out a request as logon number in bytes 0 to 3, command code in byte 4 and data from byte 5.
// TRUE says only that the exchange took place; whether the key accepted the command stands in the
// reply, and callers must test it in the way that command needs.
BOOL CMD_USB_KEY::Command(uint8_t code, const uint8_t* data, size_t length, uint8_t reply[64], bool withLogon) {
  uint8_t request[64] = {};
  if (withLogon) std::memcpy(request, &m_nLogon, 4);
  request[4] = code;
  // 64 bytes less the 5 of the header.
  if (length > 59) return FALSE;
  if (length) std::memcpy(request + 5, data, length);
  std::memset(reply, 0, 64);
  const BOOL ok = doTransaction(request, 64, reply, 64);
  // The request may hold a password or key data, so it is wiped whether or not the exchange
  // worked.
  SecureWipe(request, sizeof request);
  return ok;
}

// Tries up to five times to open and identify the key, with a fresh handle each time. A path that
// cannot be opened ends the call with the previous handle still in place. TRUE means a handle is
// held; whether the key was recognised is kept in m_bRecognised.
BOOL CMD_USB_KEY::SetKeyDeviceName(const char* path) {
  if (!path) return FALSE;
  for (int attempt = 0; attempt < 5; ++attempt) {
    HANDLE h = tokenhub::OpenKeyDevice(path, true);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    int error = 0;
    m_bRecognised = IdentifyDevice(h, &m_nMajor, &m_nMinor, &error);
    // The fifth try keeps its handle even when identification reported an error.
    if (error == 0 || attempt == 4) {
      if (m_hDevice != INVALID_HANDLE_VALUE) CloseHandle(m_hDevice);
      m_hDevice = h;
      break;
    }
    CloseHandle(h);
  }
  m_strDevicePath = path;
  uint8_t reply[64];
  m_strIdentity.clear();
  if (m_bRecognised && Command(2, nullptr, 0, reply) && Value(reply)) {
    const char* t = reinterpret_cast<const char*>(reply + 5);
    // The text may fill the reply with no terminator, so the search stops after the 59 bytes that
    // follow the header.
    m_strIdentity.assign(t, strnlen(t, std::min<size_t>(255, 59)));
  }
  // Sent without the logon number. Byte 5 of the reply is the count; 0 and 0x6F leave the block as
  // it was, and a larger count than 32 is cut to 32.
  if (Command(150, nullptr, 0, reply, false) && reply[5] && reply[5] != 0x6F)
    std::memcpy(m_capability, reply + 6, std::min<size_t>(32, reply[5]));
  return TRUE;
}

BOOL CMD_USB_KEY::Login(const char* password) {
  uint8_t data[59] = {}, reply[64];
  if (!PutText(data, 59, password)) return FALSE;
  // The login request goes out with logon number 0. A non-zero value in the reply becomes the new
  // number; on failure the old one comes back, so an earlier login survives a wrong password.
  const uint32_t saved = m_nLogon;
  m_nLogon = 0;
  BOOL ok = Command(4, data, 59, reply) && Value(reply) != 0;
  m_nLogon = ok ? Value(reply) : saved;
  SecureWipe(data, sizeof data);
  return ok;
}

BOOL CMD_USB_KEY::Change_Password(const char* newPassword) {
  uint8_t data[59] = {}, reply[64];
  if (!PutText(data, 59, newPassword)) return FALSE;
  BOOL ok = Command(1, data, 59, reply) && Value(reply) != 0;
  SecureWipe(data, sizeof data);
  return ok;
}

// Unlike Login, this leaves m_nLogon alone, so testing a password does not change the current
// login.
BOOL CMD_USB_KEY::Test_Key_Password(const char* password) {
  uint8_t data[59] = {}, reply[64];
  if (!PutText(data, 59, password)) return FALSE;
  BOOL ok = Command(7, data, 59, reply) && Value(reply) != 0;
  SecureWipe(data, sizeof data);
  return ok;
}

BOOL CMD_USB_KEY::Query_Identity(char* buffer, unsigned size) {
  uint8_t reply[64];
  if (!buffer || size == 0 || !Command(2, nullptr, 0, reply) || !Value(reply)) return FALSE;
  // Leaves room for the terminator: a buffer of 8 gets at most 7 characters, and a longer identity
  // is cut without an error.
  const size_t n = std::min<size_t>(strnlen(reinterpret_cast<const char*>(reply + 5), 59), size - 1);
  std::memcpy(buffer, reply + 5, n);
  buffer[n] = 0;
  return TRUE;
}

namespace {
// Sends data through the key in pieces, each its own command. The lambdas passed in make the call
// to Command from inside the class. If a piece fails, the output keeps the pieces already
// finished, so the caller must discard it.
BOOL Chunks(CMD_USB_KEY* key, uint8_t code, const void* in, int length, void* out,
            BOOL (*command)(CMD_USB_KEY*, uint8_t, const uint8_t*, size_t, uint8_t*)) {
  // Accepts whole 16-byte blocks only; a length of 0 succeeds even with null pointers.
  if (length < 0 || length % 16 || (length && (!in || !out))) return FALSE;
  const auto* src = static_cast<const uint8_t*>(in);
  auto* dst = static_cast<uint8_t*>(out);
  for (int done = 0; done < length;) {
    // A length of 112 goes out as 48, 48 and 16.
    const size_t n = std::min<size_t>(kChunk, static_cast<size_t>(length - done));
    uint8_t data[59] = {}, reply[64];
    data[0] = static_cast<uint8_t>(n);
    std::memcpy(data + 1, src + done, n);
    const BOOL ok = command(key, code, data, 1 + n, reply) && Value(reply) != 0;
    // The result starts at byte 6, the same place the input had in the request. Each piece was
    // copied before this write, so input and output may be the same buffer.
    if (ok) std::memcpy(dst + done, reply + 6, n);
    SecureWipe(data, sizeof data);
    SecureWipe(reply, sizeof reply);
    if (!ok) return FALSE;
    done += static_cast<int>(n);
  }
  return TRUE;
}
}  // namespace

BOOL CMD_USB_KEY::Encrypt_Data_Key(const void* in, int length, void* out) {
  return Chunks(this, 5, in, length, out, [](CMD_USB_KEY* k, uint8_t c, const uint8_t* d, size_t n, uint8_t* r) {
    return k->Command(c, d, n, r);
  });
}
BOOL CMD_USB_KEY::Decrypt_Data_Key(const void* in, int length, void* out) {
  return Chunks(this, 6, in, length, out, [](CMD_USB_KEY* k, uint8_t c, const uint8_t* d, size_t n, uint8_t* r) {
    return k->Command(c, d, n, r);
  });
}

BOOL CMD_USB_KEY::Setup_Key(const char* text) {
  uint8_t data[59] = {}, reply[64];
  if (!PutText(data, 59, text)) return FALSE;
  // Like a login, this command carries number 0, but the saved number returns whatever the
  // outcome. Success here is a zero in byte 5, not a non-zero value.
  const uint32_t saved = m_nLogon;
  m_nLogon = 0;
  const BOOL ok = Command(3, data, 59, reply) && reply[5] == 0;
  m_nLogon = saved;
  return ok;
}

BOOL CMD_USB_KEY::Clear_Key() {
  uint8_t data[59] = {}, reply[64];
  PutText(data, 59, "clear");
  return Command(100, data, 59, reply) && reply[5] == 0;
}

void CMD_USB_KEY::GetVersion(int* major, int* minor) {
  if (major) *major = m_nMajor;
  if (minor) *minor = m_nMinor;
}

// Answers from the stored copy without asking the key, and gives at most 32 bytes.
BOOL CMD_USB_KEY::Query_Capability(void* buffer, unsigned size) {
  if (!buffer) return FALSE;
  std::memcpy(buffer, m_capability, std::min(size, 32u));
  return TRUE;
}

BOOL CMD_USB_KEY::Set_Capability(const void* block, int length) {
  if (!block || length < 0) return FALSE;
  const size_t n = std::min<size_t>(static_cast<size_t>(length), 32);
  uint8_t data[59] = {}, reply[64];
  data[0] = static_cast<uint8_t>(n);
  std::memcpy(data + 1, block, n);
  // For this command a zero in byte 5 means refusal, the reverse of Setup_Key and Clear_Key. The
  // stored copy changes only after the key has accepted the block.
  if (!Command(151, data, 1 + n, reply) || reply[5] == 0) return FALSE;
  std::memcpy(m_capability, block, n);
  return TRUE;
}

// Sends the passphrase in a zero-filled field of 48 bytes, so 47 characters is the limit, and
// returns the key's check bytes. Backup stores them at the front of the record and Restore
// compares them.
BOOL CMD_USB_KEY::PassPhrase(const char* passPhrase, uint8_t check[8]) {
  uint8_t data[59] = {}, reply[64];
  data[0] = 48;
  if (!passPhrase || std::strlen(passPhrase) >= 48) return FALSE;
  std::memcpy(data + 1, passPhrase, std::strlen(passPhrase) + 1);
  // The answer's data starts at byte 7, which leaves 57 bytes in the reply.
  const BOOL ok = Command(20, data, 49, reply) && reply[5] == 0 && reply[6] <= 57;
  if (ok) {
    // An answer shorter than 8 bytes is filled up with zeros, so comparing all 8 stays well
    // defined.
    std::memset(check, 0, 8);
    std::memcpy(check, reply + 7, std::min<size_t>(8, reply[6]));
  }
  SecureWipe(data, sizeof data);
  return ok;
}

BOOL CMD_USB_KEY::Backup(KEY_DATA_RECORD** record, const char* passPhrase, unsigned* length) {
  if (!record || !*record || !length) return FALSE;
  // The short record is 8 check bytes and two blocks of 48, 104 in all. From major version 2 on,
  // two version numbers, a length and 64 bytes of data follow: 104 + 12 + 64 = 180.
  const unsigned need = m_nMajor < 2 ? 104 : 180;
  if (*length < need) {
    *length = 0;
    return FALSE;
  }
  *length = need;
  auto* out = reinterpret_cast<uint8_t*>(*record);
  std::memset(out, 0, need);
  if (!PassPhrase(passPhrase, out)) return FALSE;
  uint8_t reply[64];
  if (!Command(21, nullptr, 0, reply) || reply[5] != 0 || reply[6] != 48) return FALSE;
  std::memcpy(out + 8, reply + 7, 48);
  if (!Command(22, nullptr, 0, reply) || reply[5] != 0 || reply[6] != 48) return FALSE;
  std::memcpy(out + 56, reply + 7, 48);
  if (m_nMajor >= 2) {
    if (!Command(27, nullptr, 0, reply) || reply[5] != 0 || reply[6] < 32 || reply[6] > 57) return FALSE;
    const uint32_t n = reply[6];
    std::memcpy(out + 112, &n, 4);
    std::memcpy(out + 116, reply + 7, std::min<uint32_t>(n, 64));
    // These are the record's own version numbers, written as 2 and 0 even when the key reports
    // another major version.
    const uint32_t major = 2, minor = 0;
    std::memcpy(out + 104, &major, 4);
    std::memcpy(out + 108, &minor, 4);
  }
  return TRUE;
}

BOOL CMD_USB_KEY::Restore(const KEY_DATA_RECORD* record, const char* passPhrase, bool capability) {
  if (!record) return FALSE;
  uint8_t check[8];
  // The passphrase must give the check bytes stored in the record before any of its blocks is sent
  // to the key.
  if (!PassPhrase(passPhrase, check) || std::memcmp(check, record, 8) != 0) return FALSE;
  const auto* r = reinterpret_cast<const uint8_t*>(record);
  uint8_t data[59] = {}, reply[64];
  data[0] = 48;
  std::memcpy(data + 1, r + 8, 48);
  if (!Command(23, data, 49, reply) || reply[5]) return FALSE;
  std::memcpy(data + 1, r + 56, 48);
  if (!Command(24, data, 49, reply) || reply[5]) return FALSE;
  if (capability) {
    uint32_t n;
    std::memcpy(&n, r + 112, 4);
    // The length comes from the record, so it is checked before it sizes the copy into the
    // request.
    if (n > 32) return FALSE;
    data[0] = static_cast<uint8_t>(n);
    std::memcpy(data + 1, r + 116, n);
    if (!Command(26, data, 1 + n, reply) || reply[5]) return FALSE;
  }
  // Command 25 carries no data and goes last, after every block has been accepted.
  return Command(25, nullptr, 0, reply) && reply[5] == 0;
}

// Reads only the first 104 bytes, so the short record is enough.
BOOL CMD_USB_KEY::Restore_Root_Key(const KEY_DATA_RECORD* record, const char* passPhrase) {
  return Restore(record, passPhrase, false);
}
// Also reads the length at offset 112 and the data after it, so the record must have the long
// layout.
BOOL CMD_USB_KEY::Restore_Key(const KEY_DATA_RECORD* record, const char* passPhrase) {
  return Restore(record, passPhrase, true);
}

// The reply must repeat the current logon number to count as an answer. The number itself is
// big-endian: bytes 0, 0, 1, 2 give 258.
BOOL CMD_USB_KEY::Number(uint8_t code, unsigned* out) {
  uint8_t reply[64];
  if (!out || !Command(code, nullptr, 0, reply) || Value(reply) != m_nLogon) return FALSE;
  *out = be::Get32(reply + 5);
  return TRUE;
}

BOOL CMD_USB_KEY::SetNumber(uint8_t code, unsigned value) {
  uint8_t data[4], reply[64];
  be::Put32(data, value);
  return Command(code, data, 4, reply) && Value(reply) == m_nLogon;
}

// The caller's buffer needs 59 bytes, for up to 58 characters and the terminator.
BOOL CMD_USB_KEY::TextOf(uint8_t code, char* text) {
  uint8_t reply[64];
  if (!text || !Command(code, nullptr, 0, reply) || Value(reply) != m_nLogon) return FALSE;
  const size_t n = strnlen(reinterpret_cast<const char*>(reply + 5), 58);
  std::memcpy(text, reply + 5, n);
  text[n] = 0;
  return TRUE;
}

BOOL CMD_USB_KEY::Subkey_Change_Key_Desc(unsigned index, const void* description, int length) {
  if (!description || length < 0) return FALSE;
  uint8_t data[59] = {}, reply[64];
  data[0] = 48;
  // The index goes high byte first, so 0x0102 is sent as 1, 2; only its low 16 bits are used.
  data[1] = static_cast<uint8_t>(index >> 8);
  data[2] = static_cast<uint8_t>(index);
  // A longer description is cut to 48 bytes and a shorter one leaves zeros behind it.
  std::memcpy(data + 3, description, std::min<size_t>(48, static_cast<size_t>(length)));
  return Command(177, data, 51, reply) && Value(reply) == m_nLogon;
}

BOOL CMD_USB_KEY::Add_Sub_Key(const KEY_DATA_RECORD* record, const void* description, const char* passPhrase,
                              unsigned* index) {
  unsigned number = 0;
  if (!record || !index || !Number(169, &number)) return FALSE;
  if (number == 0) return TRUE;
  *index = number;
  uint8_t data[59] = {}, reply[64];
  data[0] = 48;
  if (!passPhrase || std::strlen(passPhrase) >= 48) return FALSE;
  std::memcpy(data + 1, passPhrase, std::strlen(passPhrase) + 1);
  // As in Restore, the check bytes must match the record before its blocks follow.
  if (!Command(170, data, 49, reply) || Value(reply) != m_nLogon || std::memcmp(reply + 7, record, 8) != 0)
    return FALSE;
  const auto* r = reinterpret_cast<const uint8_t*>(record);
  // The codes are paired with the offsets of the two 48-byte blocks that Backup writes.
  for (auto [code, at] : {std::pair<uint8_t, size_t>{171, 8}, {172, 56}}) {
    std::memset(data, 0, sizeof data);
    data[0] = 48;
    std::memcpy(data + 1, r + at, 48);
    if (!Command(code, data, 49, reply) || Value(reply) != m_nLogon) return FALSE;
  }
  uint32_t n;
  std::memcpy(&n, r + 112, 4);
  if (n > 32) return FALSE;
  data[0] = static_cast<uint8_t>(n);
  std::memcpy(data + 1, r + 116, n);
  if (!Command(173, data, 1 + n, reply) || Value(reply) != m_nLogon) return FALSE;
  std::memset(data, 0, sizeof data);
  data[0] = 48;
  // Reads a full 48 bytes, so a shorter description must be padded by the caller; with none, 48
  // zeros are sent.
  if (description) std::memcpy(data + 1, description, 48);
  if (!Command(174, data, 49, reply) || Value(reply) != m_nLogon) return FALSE;
  return Command(175, nullptr, 0, reply) && Value(reply) == m_nLogon;
}

// ---- PELLAR_USB_KEY: the key's own USB driver -------------------------------------
BOOL PELLAR_USB_KEY::doTransaction(const void* request, int requestLength, void* reply, int replyLength) {
  if (requestLength != 64 || replyLength != 64 || m_hDevice == INVALID_HANDLE_VALUE) return FALSE;
  // Held over all three steps, so that another thread cannot slip its request between this one and
  // its reply.
  m_lock.Lock();
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool ok = event != nullptr;
  DWORD done = 0;
  if (ok) {
    const uint8_t block[8] = {1, 0x25, 0, 0, 64, 0, 0, 0};
    OVERLAPPED ov{};
    ov.hEvent = event;
    ok = Finish(m_hDevice, ov,
                DeviceIoControl(m_hDevice, kControlCode, const_cast<uint8_t*>(block), 8, nullptr, 0, &done, &ov), &done,
                true);
  }
  if (ok) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    // A manual-reset event stays signalled after a step, so it is cleared before it serves the
    // next one.
    ResetEvent(event);
    // A short transfer counts as a failure, since a frame is exactly 64 bytes.
    ok = Finish(m_hDevice, ov, WriteFile(m_hDevice, request, 64, &done, &ov), &done, false) && done == 64;
  }
  if (ok) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    ok = Finish(m_hDevice, ov, ReadFile(m_hDevice, reply, 64, &done, &ov), &done, false) && done == 64;
  }
  if (event) CloseHandle(event);
  m_lock.Unlock();
  if (!ok) {
    char line[128];
    std::snprintf(line, sizeof line, "PELLAR_USB_KEY::doTransaction: the exchange failed (%u, %u bytes).\n",
                  static_cast<unsigned>(GetLastError()), static_cast<unsigned>(done));
    OutputDebugStringA(line);
  }
  return ok;
}

// Asks the driver for two version bytes. A failed call, a short answer or a zero major number sets
// the error, which makes SetKeyDeviceName try again.
BOOL PELLAR_USB_KEY::IdentifyDevice(HANDLE device, int* major, int* minor, int* error) {
  uint8_t block[8] = {0xC0, 0x18, 0, 0, 0, 0, 2, 0}, answer[2] = {};
  DWORD got = 0;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  BOOL ok = DeviceIoControl(device, kControlCode, block, 8, answer, 2, &got, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device, &ov, &got, TRUE);
  if (event) CloseHandle(event);
  if (!ok || got < 2 || answer[0] == 0) {
    *error = ok ? ERROR_IO_DEVICE : static_cast<int>(GetLastError());
    return FALSE;
  }
  *error = 0;
  // A first byte of 0xFF is reported as version 1.0.
  if (answer[0] == 0xFF) {
    *major = 1;
    *minor = 0;
  } else {
    *major = answer[0];
    *minor = answer[1];
  }
  return TRUE;
}

// Points to a constant that lasts as long as the module, so the caller must not free it.
const GUID* PELLAR_USB_KEY::GetKeyTypeGuid() { return &kGuidPellarUsb; }

// ---- PELLAR_STOR_KEY: two vendor SCSI commands ------------------------------------
BOOL PELLAR_STOR_KEY::SetKeyDeviceName(const char* path) {
  // The disk's vendor is checked before the base class opens it and sends any command.
  if (!path || !tokenhub::CheckDisk(path, 5, tokenhub::IsMorvaneVendor)) return FALSE;
  return CMD_USB_KEY::SetKeyDeviceName(path);
}

namespace {
bool ScsiFrame(HANDLE device, bool out, uint8_t* data) {
  struct {
    SCSI_PASS_THROUGH_DIRECT sptd;
    ULONG filler;
    UCHAR sense[24];
  } q{};
  q.sptd.Length = sizeof q.sptd;
  q.sptd.TargetId = 1;
  q.sptd.CdbLength = out ? 10 : 6;
  q.sptd.SenseInfoLength = sizeof q.sense;
  q.sptd.DataIn = out ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN;
  q.sptd.DataTransferLength = 64;
  q.sptd.TimeOutValue = 3000;
  q.sptd.DataBuffer = data;
  // The sense buffer lies in the same structure as the request, and the driver finds it by this
  // offset.
  q.sptd.SenseInfoOffset = offsetof(decltype(q), sense);
  q.sptd.Cdb[0] = out ? 0xFD : 0xFE;
  std::memcpy(q.sptd.Cdb + 1, "PLRC", 4);
  DWORD got = 0;
  // The call can succeed although the device refused the command, so the SCSI status is checked
  // too, along with the number of bytes moved.
  return DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, &q, sizeof q, &q, sizeof q, &got, nullptr) &&
         q.sptd.ScsiStatus == 0 && q.sptd.DataTransferLength == 64;
}
}  // namespace

BOOL PELLAR_STOR_KEY::doTransaction(const void* request, int requestLength, void* reply, int replyLength) {
  if (requestLength != 64 || replyLength != 64 || m_hDevice == INVALID_HANDLE_VALUE) return FALSE;
  m_lock.Lock();
  uint8_t frame[64];
  // The pass-through call takes a writable buffer while the request is const, so a copy is sent
  // and wiped afterwards.
  std::memcpy(frame, request, 64);
  ScsiFrame(m_hDevice, true, frame);
  const bool ok = ScsiFrame(m_hDevice, false, static_cast<uint8_t*>(reply));
  SecureWipe(frame, sizeof frame);
  m_lock.Unlock();
  return ok;
}

BOOL PELLAR_STOR_KEY::IdentifyDevice(HANDLE device, int* major, int* minor, int* error) {
  *major = 3;
  *minor = 0;
  unsigned char data[36];
  if (!tokenhub::Inquiry(device, data)) {
    *error = static_cast<int>(GetLastError());
    return FALSE;
  }
  *error = 0;
  // Bytes 32 to 35 of standard inquiry data hold the product revision, which has no terminator.
  std::string revision(reinterpret_cast<const char*>(data + 32), 4);
  const size_t dot = revision.find('.');
  // Without a number before a dot the key is not recognised, but the error stays 0, so there is no
  // retry and version 3.0 stands. A revision of "2.10" gives major 2 and minor 10.
  if (dot == std::string::npos || dot == 0) return FALSE;
  *major = std::atoi(revision.substr(0, dot).c_str());
  *minor = std::atoi(revision.substr(dot + 1).c_str());
  return TRUE;
}

const GUID* PELLAR_STOR_KEY::GetKeyTypeGuid() { return &kGuidDisk; }
