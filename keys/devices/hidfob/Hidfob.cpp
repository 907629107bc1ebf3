// Hidfob: the device plug-in of the Sorrel HID key. The key's zones 0 and
// 1 are the hub's private sectors 0 and 1; the device password's first 8
// characters are the zones' PIN.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <windows.h>

#include "KeyDeviceOps.h"
#include "SorrelLib.h"
#include "SynLock.h"

namespace {

using namespace sorrel;

// The format must take exactly one string. A line longer than 127 characters is cut, not overrun.
void Debug(const char* format, const char* text) {
  char line[128];
  std::snprintf(line, sizeof line, format, text);
  OutputDebugStringA(line);
}
// The buffer for an unnamed code lives at function scope because name still points into it when
// Debug runs. The longest int makes 21 characters, which fits in 24.
void DebugCode(int code) {
  const char* name = CodeName(code);
  char unnamed[24];
  if (!name) {
    std::snprintf(unnamed, sizeof unnamed, "unknown (%d)", code);
    name = unnamed;
  }
  Debug("ERROR CODE: %s\n", name);
}

// The PIN of a text: its first 8 characters, zero-padded.
struct Pin {
  uint8_t b[8] = {};
  explicit Pin(const char* text) {
    // A null text gives eight zero bytes. Characters after the eighth are ignored, so "12345678"
    // and "123456789" are the same PIN.
    for (size_t i = 0; text && i < 8 && text[i]; ++i) b[i] = static_cast<uint8_t>(text[i]);
  }
  ~Pin() {
    // Writing through a volatile pointer keeps the compiler from dropping stores to an object that
    // is about to end.
    volatile uint8_t* v = b;
    for (size_t i = 0; i < 8; ++i) v[i] = 0;
  }
};

// Owns the library session from construction on; deleting the handle closes it. Whoever creates
// the handle must not close the session as well.
class HIDFOB_HANDLE {
 public:
  HIDFOB_HANDLE(SORREL_HANDLE session, const char* text) : session(session), text(text) {}
  virtual ~HIDFOB_HANDLE() {
    if (session) sorrel_close(session);
    for (char& c : text) c = 0;
  }
  SynLock lock;
  SORREL_HANDLE session;
  std::string text;
};

// The slot's body under the handle's lock; 0 when the lock cannot be had.
template <class F>
BOOL Locked(KEY_DEVICE_HANDLE h, F body) {
  auto* d = static_cast<HIDFOB_HANDLE*>(h);
  // The lock is held for the whole body, so calls on one handle never mix their reports. The body
  // has to return normally, because the unlock comes after it and not in a destructor.
  if (!d || !d->lock.Lock()) return 0;
  const BOOL result = body(d);
  d->lock.Unlock();
  return result;
}

BOOL SetString(KEY_DEVICE_HANDLE h, const char*) {
  return Locked(h, [](HIDFOB_HANDLE*) { return TRUE; });
}

KEY_DEVICE_HANDLE OpenDevice(const char* text) {
  int version = 0;
  int code = get_software_info(&version);
  if (code != SRL_SUCCESS) {
    OutputDebugStringA("get_software_info failed\n");
    DebugCode(code);
    return nullptr;
  }
  char line[48];
  std::snprintf(line, sizeof line, "\tsoftwre version: %d\n", version);
  OutputDebugStringA(line);
  SORREL_HANDLE session = 0;
  // Index 0 takes the first key that matches kDeviceCode. From here until the handle takes the
  // session over, each failing path has to close it.
  if ((code = sorrel_open(kDeviceCode, 0, &session)) != SRL_SUCCESS) {
    OutputDebugStringA("open failed\n");
    DebugCode(code);
    return nullptr;
  }
  const Pin pin(text);
  // Zone 0's PIN stands for the whole device password: a wrong text ends the open here, before a
  // handle exists.
  if ((code = sorrel_verify_pin(session, 0, pin.b)) != SRL_SUCCESS) {
    sorrel_close(session);
    OutputDebugStringA("open failed\n");
    DebugCode(code);
    return nullptr;
  }
  auto* d = new (std::nothrow) HIDFOB_HANDLE(session, text ? text : "");
  if (!d) sorrel_close(session);
  return d;
}

void CloseDevice(KEY_DEVICE_HANDLE h) { delete static_cast<HIDFOB_HANDLE*>(h); }

// Two zones of 512 bytes each; the handle is not looked at, so null gets the same answer.
unsigned PrivateSize(KEY_DEVICE_HANDLE) { return 1024; }

BOOL ChangePassword(KEY_DEVICE_HANDLE h, const char* oldText, const char* newText) {
  const Pin oldPin(oldText), newPin(newText);
  return Locked(h, [&](HIDFOB_HANDLE* d) -> BOOL {
    // The old PIN is presented before anything is written, so a wrong old text leaves the key as
    // it was.
    if (sorrel_verify_pin(d->session, 0, oldPin.b) != SRL_SUCCESS) return 0;
    if (sorrel_change_pin(d->session, 0, newPin.b, -1) != SRL_SUCCESS) return 0;
    // Zone 0's change decides the result, as it is the zone that OpenDevice and VerifyPassword
    // check.
    d->text = newText ? newText : "";
    sorrel_change_pin(d->session, 1, newPin.b, -1);
    sorrel_change_pin(d->session, 2, newPin.b, -1);
    return 1;
  });
}

BOOL VerifyPassword(KEY_DEVICE_HANDLE h, const char* text) {
  const Pin pin(text);
  return Locked(h, [&](HIDFOB_HANDLE* d) -> BOOL { return sorrel_verify_pin(d->session, 0, pin.b) == SRL_SUCCESS; });
}

int LastError(KEY_DEVICE_HANDLE h) {
  Locked(h, [](HIDFOB_HANDLE*) { return TRUE; });
  // No code is kept per handle; the codes of a failed open go to the debug output instead.
  return 0;
}

BOOL ReadSectors(KEY_DEVICE_HANDLE h, unsigned first, void* buffer, unsigned count, int) {
  // The count is not passed on: a call that gets past this check moves one whole zone, so the
  // buffer must hold 512 bytes.
  if (first > 1 || (count & 0xFF) > 1) return 0;
  return Locked(h, [&](HIDFOB_HANDLE* d) -> BOOL {
    return sorrel_read_zone(d->session, static_cast<int>(first), buffer) == SRL_SUCCESS;
  });
}

BOOL WriteSectors(KEY_DEVICE_HANDLE h, unsigned first, const void* buffer, unsigned count, int) {
  if (first > 1 || (count & 0xFF) > 1) return 0;
  return Locked(h, [&](HIDFOB_HANDLE* d) -> BOOL {
    // The zone goes out in 64-byte pieces, so a failure halfway can leave part of the new data on
    // the key.
    return sorrel_write_zone(d->session, static_cast<int>(first), buffer) == SRL_SUCCESS;
  });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fill_misc(KEY_DEVICE_OPS* table) {
  if (!table) return 0;
  // Slots not assigned below stay null, which tells the caller that this plug-in does not offer
  // them.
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
  return 0;
}
