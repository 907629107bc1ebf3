// Featfob: the device plug-in of the JX HID key: 2048 bytes of key memory
// read and written in chunks through feature reports, each guarded by the
// access key of the device password. Every device operation runs inside
// the named semaphore "jxkpmrt_6d" and opens the key for itself.
#include <cstring>
#include <new>
#include <string>

#include <windows.h>

#include "KeyDeviceOps.h"
#include "SynLock.h"
#include "win32/setupapi.h"

namespace {

// Results of the chunk and range helpers, negative for each failure. They stay inside the plug-in:
// the table's functions and the exports reduce them to true or false, or to a byte count.
enum : int {
  JX_OK = 0,
  JX_OUT_OF_RANGE = -81,
  JX_WRITE_REFUSED = -82,
  JX_READ_REFUSED = -83,
  JX_CHUNK_TOO_LONG = -87,
  JX_READ_BEYOND_END = -88,
  JX_NO_KEY = -92,
  JX_SEND_FAILED = -93,
  JX_ANSWER_FAILED = -94,
};
constexpr USHORT kJxId = 0x3689;
constexpr uint8_t JX_READ_CHUNK = 0x10, JX_WRITE_CHUNK = 0x11, JX_WRITE_WORD = 3;
// The proving values of the hub's challenge check.
constexpr uint32_t JX_OPEN_CHALLENGE = 0x4A58C3A1, kExpectedAnswer = 0xB5A73C5E;

// Travels in every chunk request as bytes 4 to 11, behind the command, the two offset bytes and
// the length.
struct JX_ACCESS_KEY {
  uint8_t b[8];
};
// Reads the text as two groups of eight hex digits, each stored high byte first. Shorter text is
// padded with spaces, characters past the sixteenth are ignored, and anything that is not a hex
// digit counts as 0, as does a null text throughout. "12AB" gives the bytes 12 AB 00 00 00 00 00
// 00.
JX_ACCESS_KEY AccessKey(const char* text) {
  char t[16];
  std::memset(t, ' ', sizeof t);
  for (size_t i = 0; text && i < 16 && text[i]; ++i) t[i] = text[i];
  JX_ACCESS_KEY k{};
  for (int half = 0; half < 2; ++half) {
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
      const char c = t[half * 8 + i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : 0;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    for (int i = 0; i < 4; ++i) k.b[half * 4 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  return k;
}

// The semaphore around one library operation.
class Serialised {
 public:
  // The name makes the semaphore common to other processes that use it. It has a count of 1 and no
  // owner, so a thread that nests a second Serialised waits for itself forever. Only the outermost
  // functions may create one; the helpers that reach the device rely on their caller having done
  // so.
  Serialised() : h_(CreateSemaphoreA(nullptr, 1, 1, "jxkpmrt_6d")) {
    if (h_) WaitForSingleObject(h_, INFINITE);
  }
  ~Serialised() {
    if (h_) {
      ReleaseSemaphore(h_, 1, nullptr);
      CloseHandle(h_);
    }
  }

 private:
  HANDLE h_;
};

// The key as opened for one operation.
struct JX_KEY_DEVICE {
  std::string path;
  HANDLE file = INVALID_HANDLE_VALUE;
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  HIDD_ATTRIBUTES attributes{};
  HIDP_CAPS caps{};
  std::string report;

  bool Open(const std::string& at) {
    path = at;
    // Desired access 0 is enough for the HidD_ feature calls and lets the open succeed where read
    // or write access would be denied.
    file = CreateFileA(at.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    attributes.Size = sizeof attributes;
    // The 14-byte minimum is the report ID plus the 13-byte request of ReadChunk. An 8-byte
    // WriteChunk needs 21 bytes, which Send checks for itself.
    if (!HidD_GetPreparsedData(file, &preparsed) || !HidD_GetAttributes(file, &attributes) ||
        HidP_GetCaps(preparsed, &caps) != HIDP_STATUS_SUCCESS || caps.FeatureReportByteLength < 14 ||
        attributes.VendorID != kJxId || attributes.ProductID != kJxId)
      return false;
    report.assign(2u * caps.FeatureReportByteLength, '\0');
    return true;
  }
  ~JX_KEY_DEVICE() {
    std::memset(report.data(), 0, report.size());
    if (preparsed) HidD_FreePreparsedData(preparsed);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  // Places the request behind report ID 2 and zero-fills the rest, because the whole report is
  // sent whatever the request's length. Fails without touching the device when ID and request do
  // not fit.
  bool Send(const uint8_t* request, size_t length) {
    const ULONG n = caps.FeatureReportByteLength;
    if (length + 1 > n) return false;
    uint8_t* r = reinterpret_cast<uint8_t*>(report.data());
    std::memset(r, 0, n);
    r[0] = 2;
    std::memcpy(r + 1, request, length);
    return HidD_SetFeature(file, r, n);
  }
  // The answer's first `length` bytes (byte 0 the status).
  const uint8_t* Answer(ULONG length) {
    uint8_t* r = reinterpret_cast<uint8_t*>(report.data());
    std::memset(r, 0, caps.FeatureReportByteLength);
    r[0] = 1;
    return length <= caps.FeatureReportByteLength && HidD_GetFeature(file, r, length) ? r : nullptr;
  }
};

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (!*text || lower(*text) != lower(*prefix)) return false;
  }
  return true;
}

// Key n from the registry's list of HID interfaces, when the system's
// interface list cannot be had.
std::string FindKeyInRegistry(int n) {
  HKEY classes;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                    "SYSTEM\\ControlSet001\\Control\\DeviceClasses\\{4d1e55b2-f16f-11cf-88cb-001111000030}", 0,
                    KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &classes) != ERROR_SUCCESS)
    return {};
  std::string found;
  for (DWORD i = 0; i < 255 && found.empty(); ++i) {
    char name[512];
    DWORD length = sizeof name;
    if (RegEnumKeyExA(classes, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (length < 4 || !StartsWithNoCase(name + 4, "HID#Vid_3689&Pid_3689")) continue;
    // The first four characters of the subkey name stand in for the path prefix, since a key name
    // cannot hold backslashes. They are replaced by the real prefix to get a path CreateFileA
    // accepts.
    const std::string path = std::string("\\\\?\\") + (name + 4);
    JX_KEY_DEVICE k;
    if (k.Open(path) && n-- == 0) found = path;
  }
  RegCloseKey(classes);
  return found;
}

// Key n of those present (0-based); its path, or empty.
std::string FindKey(int n) {
  GUID hid;
  HidD_GetHidGuid(&hid);
  HDEVINFO set = SetupDiGetClassDevsA(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE_DEVINFO) return FindKeyInRegistry(n);
  std::string found;
  for (DWORD i = 0; i < 127 && found.empty(); ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &data)) break;
    char buffer[512];
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
    detail->cbSize = sizeof *detail;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof buffer, nullptr, nullptr)) continue;
    JX_KEY_DEVICE k;
    // n drops only when Open accepts the device, so it counts matching keys and not interfaces.
    // With n = 1 the first match lowers it to 0 and the second match is taken.
    if (k.Open(detail->DevicePath) && n-- == 0) found = detail->DevicePath;
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

// Opens the key of the identifier (empty: the first key, whose path is
// filled in).
int OpenFor(std::string* id, JX_KEY_DEVICE* k) {
  // The path found is stored in the caller's identifier, so later chunks of the same transfer go
  // to the same key. A filled identifier is never searched for again: if that key is gone, the
  // result is JX_NO_KEY.
  if (id->empty() && (*id = FindKey(0)).empty()) return JX_NO_KEY;
  return k->Open(*id) ? JX_OK : JX_NO_KEY;
}

int ReadChunk(std::string* id, int offset, int length, uint8_t* out, const JX_ACCESS_KEY& key) {
  if (offset > 2047 || offset < 0) return JX_OUT_OF_RANGE;
  if (length > 16) return JX_CHUNK_TOO_LONG;
  // The last 8 bytes, from 2040, are where ChangePassword writes the access key; reads stop before
  // them.
  if (offset + length > 2040) return JX_READ_BEYOND_END;
  JX_KEY_DEVICE k;
  if (OpenFor(id, &k) != JX_OK) return JX_NO_KEY;
  // The high offset byte carries the 256-byte page number doubled, the next one the offset within
  // the page: offset 291 (0x123) is sent as 02 23, offset 2032 (0x7F0) as 0E F0.
  uint8_t q[13] = {JX_READ_CHUNK, static_cast<uint8_t>((offset >> 7) & 0xFE), static_cast<uint8_t>(offset & 0xFF),
                   static_cast<uint8_t>(length)};
  std::memcpy(q + 4, key.b, 8);
  const bool sent = k.Send(q, sizeof q);
  std::memset(q, 0, sizeof q);
  if (!sent) return JX_SEND_FAILED;
  // One byte more than the data, for the status in front.
  const uint8_t* a = k.Answer(static_cast<ULONG>(length) + 1);
  if (!a) return JX_ANSWER_FAILED;
  if (a[0] != 0) return JX_READ_REFUSED;
  std::memcpy(out, a + 1, static_cast<size_t>(length));
  return JX_OK;
}

// Unlike RangeWrite this accepts offsets up to the very end of the memory, which ChangePassword
// needs for the last 16 bytes.
int WriteChunk(std::string* id, int offset, int length, const uint8_t* data, const JX_ACCESS_KEY& key) {
  if (length > 8) return JX_CHUNK_TOO_LONG;
  if (offset + length > 2048 || offset < 0) return JX_OUT_OF_RANGE;
  JX_KEY_DEVICE k;
  if (OpenFor(id, &k) != JX_OK) return JX_NO_KEY;
  uint8_t q[21] = {JX_WRITE_CHUNK, static_cast<uint8_t>((offset >> 7) & 0xFE), static_cast<uint8_t>(offset & 0xFF),
                   static_cast<uint8_t>(length)};
  std::memcpy(q + 4, key.b, 8);
  std::memcpy(q + 12, data, static_cast<size_t>(length));
  const bool sent = k.Send(q, 12 + static_cast<size_t>(length));
  std::memset(q, 0, sizeof q);
  if (!sent) return JX_SEND_FAILED;
  const uint8_t* a = k.Answer(2);
  if (!a) return JX_ANSWER_FAILED;
  return a[0] == 0 ? JX_OK : JX_WRITE_REFUSED;
}

// Splits the range into chunks of 16 and stops at the first failure, with the earlier chunks
// already in `out`: 40 bytes go as 16, 16 and 8. A length of 0 succeeds without opening the key.
int RangeRead(std::string* id, int offset, int length, uint8_t* out, const JX_ACCESS_KEY& key) {
  if (offset < 0 || length < 0 || offset + length > 2040) return JX_OUT_OF_RANGE;
  for (int done = 0; done < length;) {
    const int n = length - done < 16 ? length - done : 16;
    if (int r = ReadChunk(id, offset + done, n, out + done, key); r != JX_OK) return r;
    done += n;
  }
  return JX_OK;
}

// The bytes up to the next 16-byte boundary, then the rest, each in chunks
// of 8 and a remainder: no chunk crosses a 16-byte boundary.
int RangeWrite(std::string* id, int offset, int length, const uint8_t* data, const JX_ACCESS_KEY& key) {
  // Ends at 2032 to keep ordinary writes off the last 16 bytes, which ChangePassword fills.
  if (offset < 0 || length < 0 || offset + length > 2032) return JX_OUT_OF_RANGE;
  // Offset 13 with length 30 gives a head of 3, then 27 bytes from offset 16 in chunks of 8, 8, 8
  // and 3. An aligned offset gives a head of 0, and the first pass of the loop does nothing.
  int head = (16 - offset % 16) % 16;
  if (head > length) head = length;
  int done = 0;
  for (int part : {head, length - head}) {
    for (const int end = done + part; done < end;) {
      const int n = end - done < 8 ? end - done : 8;
      if (int r = WriteChunk(id, offset + done, n, data + done, key); r != JX_OK) return r;
      done += n;
    }
  }
  return JX_OK;
}

// Tries the password by reading one byte at offset 0 and dropping it. A missing key or a failed
// transfer also counts as false.
bool PasswordRight(std::string* id, const char* text) {
  uint8_t scratch;
  return RangeRead(id, 0, 1, &scratch, AccessKey(text)) == JX_OK;
}

// Sends the word low byte first and needs no access key: 0x4A58C3A1 goes out as 03 A1 C3 58 4A. No
// answer is fetched here; ReadWord does that separately.
bool WriteWord(std::string* id, uint32_t word) {
  JX_KEY_DEVICE k;
  if (OpenFor(id, &k) != JX_OK) return false;
  const uint8_t q[5] = {JX_WRITE_WORD, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                        static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  return k.Send(q, sizeof q);
}

bool ReadWord(std::string* id, uint32_t* word) {
  JX_KEY_DEVICE k;
  if (OpenFor(id, &k) != JX_OK) return false;
  // This answer has no status byte: the word starts at byte 0, low byte first.
  const uint8_t* a = k.Answer(5);
  if (!a) return false;
  *word = uint32_t{a[0]} | uint32_t{a[1]} << 8 | uint32_t{a[2]} << 16 | uint32_t{a[3]} << 24;
  return true;
}

// What an open device amounts to between calls: no system handle, just the path and the password
// text, from which each transfer derives the access key anew.
class FEATFOB_HANDLE {
 public:
  FEATFOB_HANDLE(const char* text, std::string id) : text(text), id(std::move(id)) {}
  virtual ~FEATFOB_HANDLE() { std::memset(text.data(), 0, text.size()); }
  SynLock lock;
  std::string text;
  std::string id;
};

// Runs `body` under the handle's own lock and then the semaphore, in that order. A null handle or
// a failed lock yields 0, which callers read as failure. Bodies must use the plain helpers and
// never another function built on Locked, because the semaphore cannot be taken twice.
template <class F>
auto Locked(KEY_DEVICE_HANDLE h, F body) -> decltype(body(nullptr)) {
  auto* d = static_cast<FEATFOB_HANDLE*>(h);
  if (!d || !d->lock.Lock()) return 0;
  Serialised s;
  const auto result = body(d);
  d->lock.Unlock();
  return result;
}

// Serves both string entries of the table: the text is ignored, and a valid handle gets 1.
BOOL SetString(KEY_DEVICE_HANDLE h, const char*) {
  return Locked(h, [](FEATFOB_HANDLE*) -> BOOL { return 1; });
}

// Walks the keys by number and settles on the first that answers the challenge; the password is
// then tried on that one alone. Null means no key answered, the password was refused or memory ran
// out.
KEY_DEVICE_HANDLE OpenDevice(const char* text) {
  Serialised s;
  std::string id;
  for (int n = 0; n < 127 && id.empty(); ++n) {
    std::string candidate = FindKey(n);
    if (candidate.empty()) break;
    uint32_t word = 0;
    // The expected answer is the bitwise complement of the challenge: 0x4A58C3A1 becomes
    // 0xB5A73C5E.
    if (WriteWord(&candidate, JX_OPEN_CHALLENGE) && ReadWord(&candidate, &word) && word == kExpectedAnswer)
      id = candidate;
  }
  if (id.empty() || !PasswordRight(&id, text)) return nullptr;
  return new (std::nothrow) FEATFOB_HANDLE(text ? text : "", id);
}

void CloseDevice(KEY_DEVICE_HANDLE h) { delete static_cast<FEATFOB_HANDLE*>(h); }
// The full memory size, including the last bytes that the range functions refuse.
unsigned PrivateSize(KEY_DEVICE_HANDLE) { return 2048; }

BOOL ChangePassword(KEY_DEVICE_HANDLE h, const char* oldText, const char* newText) {
  return Locked(h, [&](FEATFOB_HANDLE* d) -> BOOL {
    if (!PasswordRight(&d->id, oldText)) return 0;
    const JX_ACCESS_KEY oldKey = AccessKey(oldText), newKey = AccessKey(newText);
    // The order matters: this write is made with the old access key, the following one already
    // with the new.
    if (WriteChunk(&d->id, 2040, 8, newKey.b, oldKey) != JX_OK) return 0;
    if (WriteChunk(&d->id, 2032, 8, newKey.b, newKey) != JX_OK) return 0;
    // Later transfers derive their access key from this text, so it changes only once both writes
    // have succeeded.
    d->text = newText ? newText : "";
    return 1;
  });
}

BOOL VerifyPassword(KEY_DEVICE_HANDLE h, const char* text) {
  return Locked(h, [&](FEATFOB_HANDLE* d) -> BOOL { return PasswordRight(&d->id, text); });
}

// Keeps no error state: it waits its turn like any other operation, then reports 0.
int LastError(KEY_DEVICE_HANDLE h) {
  Locked(h, [](FEATFOB_HANDLE*) -> BOOL { return 1; });
  return 0;
}

BOOL ReadSectors(KEY_DEVICE_HANDLE h, unsigned first, void* buffer, unsigned count, int) {
  return Locked(h, [&](FEATFOB_HANDLE* d) -> BOOL {
    // Sectors of 512 bytes. Sectors 0 to 2 end at 1536 and can be read; sector 3 would end at
    // 2048, past the limit of RangeRead, so a request that includes it fails as a whole.
    const int offset = static_cast<int>((first & 0xFFFFFF) * 512), length = static_cast<int>((count & 0xFF) * 512);
    return RangeRead(&d->id, offset, length, static_cast<uint8_t*>(buffer), AccessKey(d->text.c_str())) == JX_OK;
  });
}

BOOL WriteSectors(KEY_DEVICE_HANDLE h, unsigned first, const void* buffer, unsigned count, int) {
  return Locked(h, [&](FEATFOB_HANDLE* d) -> BOOL {
    const int offset = static_cast<int>((first & 0xFFFFFF) * 512), length = static_cast<int>((count & 0xFF) * 512);
    return RangeWrite(&d->id, offset, length, static_cast<const uint8_t*>(buffer), AccessKey(d->text.c_str())) == JX_OK;
  });
}

// Returns the full length or 0, never a partial count. After a 0, chunks before the failing one
// may already be on the key.
unsigned WriteBytes(KEY_DEVICE_HANDLE h, unsigned offset, const void* data, unsigned length) {
  return Locked(h, [&](FEATFOB_HANDLE* d) -> unsigned {
    return RangeWrite(&d->id, static_cast<int>(offset), static_cast<int>(length), static_cast<const uint8_t*>(data),
                      AccessKey(d->text.c_str())) == JX_OK
               ? length
               : 0;
  });
}

unsigned ReadBytes(KEY_DEVICE_HANDLE h, unsigned offset, void* data, unsigned length) {
  return Locked(h, [&](FEATFOB_HANDLE* d) -> unsigned {
    return RangeRead(&d->id, static_cast<int>(offset), static_cast<int>(length), static_cast<uint8_t*>(data),
                     AccessKey(d->text.c_str())) == JX_OK
               ? length
               : 0;
  });
}

}  // namespace

#define FEATFOB_EXPORT extern "C" __attribute__((visibility("default")))

FEATFOB_EXPORT int fill_misc(KEY_DEVICE_OPS* table) {
  if (!table) return 0;
  // Entries not assigned below stay null.
  std::memset(table, 0, sizeof *table);
  table->set_product_string = SetString;
  table->set_vendor_string = SetString;
  table->open_device = OpenDevice;
  table->close_device = CloseDevice;
  table->get_private_size = PrivateSize;
  table->change_password = ChangePassword;
  table->verify_password = VerifyPassword;
  table->get_last_error = LastError;
  table->read_sectors = ReadSectors;
  table->write_sectors = WriteSectors;
  table->write_bytes = WriteBytes;
  table->read_bytes = ReadBytes;
  // The result is 0 for a filled table and for a null one alike, so it tells the caller nothing.
  return 0;
}

// Copies out the path of the first key. `id` must have room for 256 bytes: 255 characters at most
// and the terminator.
FEATFOB_EXPORT int get_backup_key(char* id) {
  if (!id) return 0;
  Serialised s;
  const std::string path = FindKey(0);
  if (path.empty() || path.size() >= 256) return 0;
  std::memcpy(id, path.c_str(), path.size() + 1);
  return 1;
}

// Works without an open handle or password, under the semaphore only. A null or empty id means the
// first key found; its path is not handed back.
FEATFOB_EXPORT int write_in(const char* id, uint32_t word) {
  Serialised s;
  std::string path = id ? id : "";
  return WriteWord(&path, word);
}

// Counterpart of write_in with the same rule for the id; `*word` is left untouched on failure.
FEATFOB_EXPORT int read_out(const char* id, uint32_t* word) {
  if (!word) return 0;
  Serialised s;
  std::string path = id ? id : "";
  return ReadWord(&path, word);
}
