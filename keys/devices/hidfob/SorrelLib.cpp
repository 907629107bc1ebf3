// The Sorrel key library: device search, the AES session and masked reports, PIN logon, zones, PIN change.
#include "SorrelLib.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <windows.h>

#include "crypto/aes.h"
#include "win32/setupapi.h"

namespace sorrel {
namespace {

// Internal outcomes.
enum : int {
  // Transact hands back the key's own status byte through the same int, so these numbers share one
  // range with it: a status of 7 from the key reads as kDenied, one of 9 as kWrongPin.
  kOk = 0,
  kBadParameter = 3,
  kDenied = 7,
  kWrongPin = 9,
  kCommunication = 10,
  kCannotOpen = 11,
  kNoDevice = 12,
  kAlreadyOpen = 13,
  kMutexFailed = 14,
};

int Code(int outcome) {
  switch (outcome) {
    case kOk: return SRL_SUCCESS;
    case kBadParameter: return SRL_INVALID_PARAMETER;
    case kDenied: return SRL_ACCESS_DENIED;
    case kWrongPin: return SRL_INVALID_PASSWORD;
    case kCommunication: return SRL_HARDWARE_COMMUNICATE_ERROR;
    case kCannotOpen: return SRL_OPEN_DEVICE_FAILED;
    case kNoDevice: return SRL_FIND_DEVICE_FAILED;
    case kAlreadyOpen: return SRL_ALREADY_OPENED;
    case kMutexFailed: return SRL_OTHER_ERROR;
    // A status with no entry here becomes 12, one past the last name in CodeName, so that it is
    // reported as an unknown code.
    default: return 12;
  }
}

constexpr uintptr_t kHandleMask = 0x5A3C96E1u;
// Compared as a prefix without regard to case, so an id with more fields after the PID still
// matches.
constexpr char kHardwareId[] = "HID\\Vid_1bc0&Pid_1001";
// The zone-3 PIN that keys of this kind carry: a setting, REG_SZ value
// "SorrelZone3Pin" of HKEY_LOCAL_MACHINE\SOFTWARE\Morvane\Vandu (8
// characters), "58236194" by default.
void Zone3Pin(uint8_t pin[8]) {
  // The default goes in first; a missing key, another type or a value that is not 8 characters
  // long leaves it in place.
  std::memcpy(pin, "58236194", 8);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvane\\Vandu", 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  char value[16] = {};
  // One byte less than the buffer is offered, so the value ends in a zero for strlen even if the
  // registry holds it without one.
  DWORD type = 0, size = sizeof value - 1;
  if (RegQueryValueExA(key, "SorrelZone3Pin", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ && std::strlen(value) == 8)
    std::memcpy(pin, value, 8);
  RegCloseKey(key);
}
// The session key, stored scrambled: each byte XOR kScramble.
constexpr uint8_t kScramble = 0xA5;
constexpr uint8_t kScrambledKey[16] = {0xFA, 0x82, 0x61, 0xAE, 0x36, 0x4D, 0xB3, 0xD8,
                                       0x07, 0xE9, 0x54, 0x9D, 0xCB, 0x70, 0xAC, 0x12};

// One open key. The session owns both handles, and sorrel_close releases them together with it.
struct SORREL_SESSION {
  int index;
  uint32_t code;
  HANDLE mutex;
  HANDLE file;
  // Drawn anew by OpenSession; Transact XORs every report with these four bytes, repeated along
  // its length.
  uint8_t value[4];
};

// Serves for request and answer alike: in an answer, command holds the status and length the
// number of data bytes. All fields are single bytes, so the structure has no padding and can be
// copied straight into the report.
struct SORREL_FEATURE_REPORT {
  uint8_t command, p1, p2, length;
  uint8_t data[64];
};
static_assert(sizeof(SORREL_FEATURE_REPORT) == 68);

// For values up to 32767 the result runs from 0 to 254: 32767 * 255 / 32768 is 254. The wide
// product cannot overflow where RAND_MAX is larger; the cast then keeps the low eight bits.
uint8_t RandomByte() { return static_cast<uint8_t>(static_cast<long long>(std::rand()) * 255 / 32768); }
void RandomFill(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = RandomByte();
}

// ---- bound functions ------------------------------------------------------
typedef void (*GetHidGuidFn)(LPGUID);
typedef BOOL (*EnumInterfacesFn)(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA);
typedef BOOL (*InterfaceDetailFn)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_A, DWORD,
                                  PDWORD, PSP_DEVINFO_DATA);
typedef BOOLEAN (*SerialFn)(HANDLE, PVOID, ULONG);
typedef BOOLEAN (*FeatureFn)(HANDLE, PVOID, ULONG);

template <class F>
F Bind(const char* library, const char* name) {
  HMODULE m = LoadLibraryA(library);  // kept for the process
  // Gives null if the library or the function is missing, so callers test a pointer before they
  // use it.
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

struct Bound {
  GetHidGuidFn getHidGuid = Bind<GetHidGuidFn>("hid.dll", "HidD_GetHidGuid");
  EnumInterfacesFn enumInterfaces = Bind<EnumInterfacesFn>("setupapi.dll", "SetupDiEnumDeviceInterfaces");
  InterfaceDetailFn interfaceDetail = Bind<InterfaceDetailFn>("setupapi.dll", "SetupDiGetDeviceInterfaceDetailA");
  SerialFn serial = Bind<SerialFn>("hid.dll", "HidD_GetSerialNumberString");
  FeatureFn setFeature = Bind<FeatureFn>("hid.dll", "HidD_SetFeature");
  FeatureFn getFeature = Bind<FeatureFn>("hid.dll", "HidD_GetFeature");
};
const Bound& Functions() {
  // Built on the first call and shared from then on; a function not found then stays null for the
  // life of the process.
  static const Bound b;
  return b;
}

SORREL_SESSION* Session(SORREL_HANDLE h) {
  // A handle is the session's address XOR the mask, so the mask itself stands for a null session.
  // No other bad value is caught here: a handle must come from sorrel_open and not have been
  // closed.
  return h == kHandleMask ? nullptr : reinterpret_cast<SORREL_SESSION*>(h ^ kHandleMask);
}

// ---- reports ---------------------------------------------------------------
// One 69-byte exchange; the answer replaces the request.
int Exchange(SORREL_SESSION* s, SORREL_FEATURE_REPORT* report) {
  const Bound& f = Functions();
  if (!f.setFeature || !f.getFeature) return kCommunication;
  uint8_t buffer[69];
  // Byte 0 is the HID report number; the 68 bytes of the report follow it.
  buffer[0] = 0;
  std::memcpy(buffer + 1, report, 68);
  if (!f.setFeature(s->file, buffer, sizeof buffer)) return kCommunication;
  int timeouts = 0, unanswered = 0;
  for (;;) {
    // The buffer is prepared afresh for each poll: bytes 1 to 56 are cleared and bytes 57 to 68
    // get a random guard. If the guard is still there after the read, no answer was delivered yet.
    std::memset(buffer + 1, 0, 56);
    uint8_t guard[12];
    RandomFill(guard, sizeof guard);
    std::memcpy(buffer + 57, guard, sizeof guard);
    if (!f.getFeature(s->file, buffer, sizeof buffer)) {
      const DWORD e = GetLastError();
      // A timeout or general failure is polled again up to ten times; any other error ends the
      // exchange at once. The request itself is not sent again.
      if ((e == ERROR_SEM_TIMEOUT || e == ERROR_GEN_FAILURE) && ++timeouts <= 10) continue;
      return kCommunication;
    }
    if (std::memcmp(buffer + 57, guard, sizeof guard) == 0) {
      // Six unanswered polls are allowed and the seventh gives up. They are counted apart from the
      // timeouts.
      if (++unanswered > 6) return kCommunication;
      continue;
    }
    std::memcpy(report, buffer + 1, 68);
    SecureWipe(buffer, sizeof buffer);
    return kOk;
  }
}

// Waits for the device mutex; false on a failed wait.
bool Acquire(HANDLE mutex) {
  const DWORD w = WaitForSingleObject(mutex, INFINITE);
  // An abandoned mutex belongs to this thread all the same: its last owner ended without releasing
  // it. Treating that as a failure would leave it held.
  return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
}

// Sends one masked command and unmasks its answer. The result is one of the outcomes above or the
// status byte of the key, and callers pass either to Code.
int Transact(SORREL_SESSION* s, uint8_t command, uint8_t p1, uint8_t p2, uint8_t length, const void* data,
             void* answer) {
  if (!s || length > 64) return kBadParameter;
  SORREL_FEATURE_REPORT r{command, p1, p2, length, {}};
  if (data && length) std::memcpy(r.data, data, length);
  // Commands 3 and 5 carry no data, their length being just a parameter, so the whole field is
  // filled with random bytes. For the others the filler starts after the data: with length 10 it
  // covers bytes 10 to 63.
  const size_t from = (command == 3 || command == 5) ? 0 : length;
  RandomFill(r.data + from, 64 - from);
  auto* bytes = reinterpret_cast<uint8_t*>(&r);
  for (size_t i = 0; i < 68; ++i) bytes[i] ^= s->value[i % 4];
  // Held for one request and its answer, so that a serial number query by another process cannot
  // fall between the two.
  if (!Acquire(s->mutex)) return kMutexFailed;
  const int exchanged = Exchange(s, &r);
  ReleaseMutex(s->mutex);
  if (exchanged != kOk) {
    SecureWipe(&r, sizeof r);
    return exchanged;
  }
  // The length is unmasked on its own and checked first, because it sets how far the loop below
  // runs: 64 gives exactly the 68 bytes of the report, more would run past it.
  const uint8_t answerLength = bytes[3] ^ s->value[3];
  if (answerLength > 64) {
    SecureWipe(&r, sizeof r);
    return kCommunication;
  }
  for (size_t i = 0; i < 4u + answerLength; ++i) bytes[i] ^= s->value[i % 4];
  // The key chooses this length, so the caller's buffer needs room for 64 bytes whatever was asked
  // for.
  if (answer) std::memcpy(answer, r.data, answerLength);
  const int status = r.command;
  SecureWipe(&r, sizeof r);
  return status;
}

int OpenSession(SORREL_SESSION* s) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  uint8_t block[16];
  RandomFill(block, sizeof block);
  // The bit is cleared before the copy and the AES step, so that both sides end up with the same
  // four bytes.
  block[1] &= 0x7F;
  std::memcpy(s->value, block, 4);
  uint8_t key[16];
  for (size_t i = 0; i < 16; ++i) key[i] = kScrambledKey[i] ^ kScramble;
  aes_decrypt_ctx ctx;
  aes_set_decrypt_key(key, 16, &ctx);
  SORREL_FEATURE_REPORT r{11, 0xCD, 0, 16, {}};
  // The block is sent through AES decryption, so encrypting it with the same key gives it back.
  // That is how the key learns the mask.
  aes_decrypt_block(block, r.data, &ctx);
  SecureWipe(key, sizeof key);
  SecureWipe(&ctx, sizeof ctx);
  SecureWipe(block, sizeof block);
  RandomFill(r.data + 16, 48);
  if (!Acquire(s->mutex)) return kMutexFailed;
  const int exchanged = Exchange(s, &r);
  ReleaseMutex(s->mutex);
  // This exchange is not masked in either direction, as the key does not have the mask before it;
  // the status is read as it comes.
  const int status = exchanged == kOk ? r.command : exchanged;
  SecureWipe(&r, sizeof r);
  return status;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  // Folds ASCII letters only, independent of the locale. A text shorter than the prefix does not
  // match.
  for (; *prefix; ++text, ++prefix) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (!*text || lower(*text) != lower(*prefix)) return false;
  }
  return true;
}

bool SerialPasses(const char* path, HANDLE mutex, uint32_t code) {
  // Opened for reading and sharing both ways, which succeeds even while another process has the
  // key open. Such a key still passes, and sorrel_open can report it as already open instead of
  // not found.
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const Bound& f = Functions();
  WCHAR serial[50] = {};
  bool got = false;
  for (int i = 0; i < 4 && !got; ++i) {
    if (!Acquire(mutex)) break;
    got = f.serial && f.serial(h, serial, sizeof serial);
    ReleaseMutex(mutex);
  }
  CloseHandle(h);
  if (!got) return false;
  char bytes[4] = {};
  // Exactly four characters must become four bytes. They are packed with the first one highest:
  // "ABCD" gives 0x41424344.
  if (WideCharToMultiByte(CP_ACP, 0, serial, 4, bytes, 4, nullptr, nullptr) != 4) return false;
  const uint32_t value = uint32_t{uint8_t(bytes[0])} << 24 | uint32_t{uint8_t(bytes[1])} << 16 |
                         uint32_t{uint8_t(bytes[2])} << 8 | uint8_t(bytes[3]);
  return value == code;
}

}  // namespace

const char* CodeName(int code) {
  // The position in the list is the code, so the order must follow the SRL_ values.
  static const char* const names[12] = {"SRL_SUCCESS",
                                        "SRL_OPEN_DEVICE_FAILED",
                                        "SRL_FIND_DEVICE_FAILED",
                                        "SRL_INVALID_PARAMETER",
                                        "SRL_INVALID_BLOCK_NUMBER",
                                        "SRL_HARDWARE_COMMUNICATE_ERROR",
                                        "SRL_INVALID_PASSWORD",
                                        "SRL_ACCESS_DENIED",
                                        "SRL_ALREADY_OPENED",
                                        "SRL_ALLOCATE_MEMORY_FAILED",
                                        "SRL_INVALID_UPDATE_PACKAGE",
                                        "SRL_OTHER_ERROR"};
  return code >= 0 && code < 12 ? names[code] : nullptr;
}

int get_software_info(int* version) {
  if (!version) return SRL_INVALID_PARAMETER;
  *version = 102;
  return SRL_SUCCESS;
}

int sorrel_open(uint32_t deviceCode, int index, SORREL_HANDLE* out) {
  if (!out || index < 0) return SRL_INVALID_PARAMETER;
  const Bound& f = Functions();
  if (!f.getHidGuid || !f.enumInterfaces || !f.interfaceDetail) return Code(kNoDevice);
  GUID hid;
  f.getHidGuid(&hid);
  HDEVINFO set = SetupDiGetClassDevsA(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE_DEVINFO) return Code(kNoDevice);
  int outcome = kNoDevice;
  HANDLE file = INVALID_HANDLE_VALUE, mutex = nullptr;
  // Counts down over the keys that pass, not over all interfaces: with index 1 the first match
  // leaves 0 and the second makes it -1 and is opened.
  int n = index;
  for (DWORD i = 0; i < 128; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!f.enumInterfaces(set, nullptr, &hid, i, &data)) break;
    char buffer[512];
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
    // SetupAPI wants the size of the fixed structure here, not that of the buffer, and refuses the
    // call otherwise.
    detail->cbSize = sizeof *detail;
    SP_DEVINFO_DATA node{};
    node.cbSize = sizeof node;
    if (!f.interfaceDetail(set, &data, detail, sizeof buffer, nullptr, &node)) continue;
    // The property is a list of strings; the comparison sees its first one. The spare zero byte
    // keeps the text terminated.
    char ids[512] = {};
    if (!SetupDiGetDeviceRegistryPropertyA(set, &node, SPDRP_HARDWAREID, nullptr, reinterpret_cast<PBYTE>(ids),
                                           sizeof ids - 1, nullptr) ||
        !StartsWithNoCase(ids, kHardwareId))
      continue;
    const char* path = detail->DevicePath;
    // Naming the mutex after the device path makes all processes using this key share it. The
    // first four characters, "\\?\", are skipped because object names may not contain such
    // backslashes.
    mutex = CreateMutexA(nullptr, FALSE, std::strlen(path) > 4 ? path + 4 : path);
    if (!mutex) {
      outcome = kMutexFailed;
      break;
    }
    const bool passes = deviceCode == 0 || SerialPasses(path, mutex, deviceCode);
    if (passes && --n < 0) {
      // Write access with read sharing admits one such open at a time; a second one gets a sharing
      // violation, reported as already open.
      file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        outcome = GetLastError() == ERROR_SHARING_VIOLATION ? kAlreadyOpen : kCannotOpen;
        CloseHandle(mutex);
        mutex = nullptr;
      } else {
        outcome = kOk;
      }
      // The search ends at the chosen key even if it could not be opened; no other key is tried in
      // its place.
      break;
    }
    CloseHandle(mutex);
    mutex = nullptr;
  }
  SetupDiDestroyDeviceInfoList(set);
  // Nothing is left to release on this path: a failed search has already closed its mutex and has
  // no file.
  if (outcome != kOk) return Code(outcome);
  auto* s = new (std::nothrow) SORREL_SESSION{};
  if (!s) {
    outcome = kWrongPin;  // the allocation's outcome 9
  } else {
    s->file = file;
    s->mutex = mutex;
    outcome = OpenSession(s);
  }
  if (outcome != kOk) {
    // The handles are closed through the local variables, because the session may not have been
    // allocated.
    CloseHandle(file);
    CloseHandle(mutex);
    if (s) SecureWipe(s, sizeof *s);
    delete s;
    return Code(outcome);
  }
  s->index = index;
  s->code = deviceCode;
  *out = reinterpret_cast<uintptr_t>(s) ^ kHandleMask;
  return SRL_SUCCESS;
}

int sorrel_verify_pin(SORREL_HANDLE h, int zone, const uint8_t* pin) {
  SORREL_SESSION* s = Session(h);
  if (!s || zone < 0 || zone > 3 || !pin) return SRL_INVALID_PARAMETER;
  // Eight bytes are always read from pin, so a shorter PIN must come padded.
  return Code(Transact(s, 0, static_cast<uint8_t>(zone), 0, 8, pin, nullptr));
}

int sorrel_close(SORREL_HANDLE h) {
  SORREL_SESSION* s = Session(h);
  if (!s) return SRL_INVALID_PARAMETER;
  uint8_t pin[8];
  Zone3Pin(pin);
  // Needs the session's handles and so comes before they are closed. Its result is ignored, so
  // that a key already pulled out does not keep the session from being freed.
  sorrel_verify_pin(h, 3, pin);
  SecureWipe(pin, sizeof pin);
  CloseHandle(s->file);
  CloseHandle(s->mutex);
  SecureWipe(s, sizeof *s);
  delete s;
  return SRL_SUCCESS;
}

int sorrel_read_zone(SORREL_HANDLE h, int zone, void* buffer) {
  SORREL_SESSION* s = Session(h);
  if (!s || !buffer) return SRL_INVALID_PARAMETER;
  if (zone < 0 || zone > 3) return SRL_INVALID_BLOCK_NUMBER;
  // Zone 3 is 6 pieces or 384 bytes, the others 8 pieces or 512; the buffer must be that large.
  const int chunks = zone == 3 ? 6 : 8;
  int outcome = kOk;
  // Each zone starts at page 2 * zone, with four 64-byte pieces to a page: piece 5 of zone 1 is
  // page 3, offset 64, and lands at buffer + 320. The first failure stops the loop and leaves the
  // earlier pieces in the buffer.
  for (int i = 0; i < chunks && outcome == kOk; ++i)
    outcome = Transact(s, 3, static_cast<uint8_t>(zone * 2 + i / 4), static_cast<uint8_t>((i % 4) * 64), 64, nullptr,
                       static_cast<uint8_t*>(buffer) + i * 64);
  return Code(outcome);
}

int sorrel_write_zone(SORREL_HANDLE h, int zone, const void* buffer) {
  SORREL_SESSION* s = Session(h);
  if (!s || !buffer) return SRL_INVALID_PARAMETER;
  if (zone < 0 || zone > 3) return SRL_INVALID_BLOCK_NUMBER;
  const auto* b = static_cast<const uint8_t*>(buffer);
  int outcome;
  if (zone < 3) {
    // Has to succeed before the first piece is sent; if it fails, no data goes out.
    outcome = Transact(s, 7, static_cast<uint8_t>(zone * 2), 0, 0, nullptr, nullptr);
    for (int i = 0; i < 8 && outcome == kOk; ++i)
      outcome = Transact(s, 4, static_cast<uint8_t>(zone * 2 + i / 4), static_cast<uint8_t>((i % 4) * 64), 64,
                         b + i * 64, nullptr);
    return Code(outcome);
  }
  // Zone 3 is read at pages 6 and 7 but written at pages 8 and 9. The steps build on each other,
  // so a failure skips all the rest, including the closing command 6.
  outcome = Transact(s, 7, 8, 0, 0, nullptr, nullptr);
  if (outcome == kOk) outcome = Transact(s, 5, 0x07, 0x80, 64, nullptr, nullptr);
  // Command 5 names offsets 0x80 to 0xFE, which follow directly on the 384 bytes written below;
  // those end at offset 0x7F of their second page.
  if (outcome == kOk) outcome = Transact(s, 5, 0x07, 0xC0, 63, nullptr, nullptr);
  for (int i = 0; i < 6 && outcome == kOk; ++i)
    outcome =
        Transact(s, 4, static_cast<uint8_t>(8 + i / 4), static_cast<uint8_t>((i % 4) * 64), 64, b + i * 64, nullptr);
  if (outcome == kOk) outcome = Transact(s, 6, 6, 0, 0, nullptr, nullptr);
  return Code(outcome);
}

int sorrel_change_pin(SORREL_HANDLE h, int zone, const uint8_t* pin, int limit) {
  SORREL_SESSION* s = Session(h);
  // The old PIN is not asked for here; ChangePassword presents it through sorrel_verify_pin first.
  if (!s || zone < 0 || zone > 2 || !pin || !(limit == -1 || (limit >= 1 && limit <= 15))) return SRL_INVALID_PARAMETER;
  // Each zone's PIN record takes 10 bytes, at offset 0xE0 for zone 0, 0xEA for zone 1 and 0xF4 for
  // zone 2.
  const int z10 = 10 * zone;
  int outcome = Transact(s, 7, 8, 0, 0, nullptr, nullptr);
  for (int i = 0; i < 6 && outcome == kOk; ++i)
    outcome = Transact(s, 5, static_cast<uint8_t>(6 + i / 4), static_cast<uint8_t>((i % 4) * 64), 64, nullptr, nullptr);
  if (outcome == kOk) outcome = Transact(s, 5, 0x07, 0x80, 64, nullptr, nullptr);
  // This command 5 and the next leave out just the record being replaced. For zone 1 this one
  // covers 42 bytes, 0xC0 to 0xE9, and the next 11 bytes, 0xF4 to 0xFE; the new record fills 0xEA
  // to 0xF3 between them.
  if (outcome == kOk) outcome = Transact(s, 5, 0x07, 0xC0, static_cast<uint8_t>(32 + z10), nullptr, nullptr);
  if (outcome == kOk)
    outcome =
        Transact(s, 5, 0x07, static_cast<uint8_t>((z10 - 22) | 0xC0), static_cast<uint8_t>(21 - z10), nullptr, nullptr);
  if (outcome == kOk) {
    uint8_t record[10];
    std::memcpy(record, pin, 8);
    // The limit is stored twice, after the 8 PIN bytes; -1 becomes 0xFF.
    record[8] = record[9] = static_cast<uint8_t>(limit);
    // The negative difference is cut to a byte: for zone 0, -32 becomes 0xE0, and the OR leaves it
    // unchanged.
    outcome = Transact(s, 4, 9, static_cast<uint8_t>((z10 - 32) | 0xC0), 10, record, nullptr);
    SecureWipe(record, sizeof record);
  }
  // Sent only when every step before it succeeded, as in the zone 3 branch of sorrel_write_zone.
  if (outcome == kOk) outcome = Transact(s, 6, 6, 0, 0, nullptr, nullptr);
  return Code(outcome);
}

}  // namespace sorrel
