// Vendfob: the device plug-in of the flash drives served by the vendor
// library keyAssist.dll. Each slot is one library call under the handle's
// lock; the device password goes to the library as its first 15
// characters in a 16-byte field.
//
// fill_misc binds all seventeen functions of the library; when the library
// or one of them is missing it fills no slot (the table stays zero) and
// returns 1, so no slot can call an unbound function.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <windows.h>

#include "KeyDeviceOps.h"
#include "SynLock.h"

namespace {

typedef void* (*OpenUSBDiskFn)();
typedef int (*SetCurrentDriveFn)(void*, int, const char*);
typedef int (*GetPVNameInfoFn)(void*, char*, char*);
typedef int (*CheckAuthorizeKeyFn)(void*, const char*);
typedef int (*ChangeAuthorizeKeyFn)(void*, const char*, const char*);
typedef int (*HiddenAreaFn)(void*, uint32_t, uint16_t, void*);
typedef int (*WriteHiddenAreaFn)(void*, uint32_t, uint16_t, const void*);
typedef void (*CloseUSBDiskFn)(void*);
typedef uint32_t (*GetTheLastErrorFn)();

struct Library {
  OpenUSBDiskFn OpenUSBDisk;
  SetCurrentDriveFn SetCurrentDrive;
  GetPVNameInfoFn GetPVNameInfo;
  CheckAuthorizeKeyFn CheckAuthorizeKey;
  ChangeAuthorizeKeyFn ChangeAuthorizeKey;
  HiddenAreaFn ReadHiddenArea;
  WriteHiddenAreaFn WriteHiddenArea;
  CloseUSBDiskFn CloseUSBDisk;
  GetTheLastErrorFn GetTheLastError;
};
Library g_lib{};

// Bound by name; nullptr when missing.
constexpr const char* kBound[17] = {"OpenUSBDisk",
                                    "SetCurrentDrive",
                                    "GetPVNameInfo",
                                    "CheckAuthorizeKey",
                                    "ChangeAuthorizeKey",
                                    "ReadHiddenArea",
                                    "WriteHiddenArea",
                                    "CloseUSBDisk",
                                    "GetTheLastError",
                                    "GetNumberOfDrive",
                                    "GetDriveLetter",
                                    "GetCDRomDriveLetter",
                                    "SetPVNameInfo",
                                    "GetLibVersion",
                                    "DiskPartition",
                                    "GetFormatProgress",
                                    "LoadISO"};

// The password field: the text's first 15 characters and a zero.
struct Password {
  char field[16] = {};
  explicit Password(const char* text) {
    if (text) std::strncpy(field, text, 15);
  }
  ~Password() {
    volatile char* v = field;
    for (size_t i = 0; i < sizeof field; ++i) v[i] = 0;
  }
};

class VENDFOB_HANDLE {
 public:
  VENDFOB_HANDLE(void* drive, std::string product, std::string vendor)
      : drive(drive), product(std::move(product)), vendor(std::move(vendor)) {}
  virtual ~VENDFOB_HANDLE() = default;
  SynLock lock;
  void* drive;
  std::string product;  // at most 12 characters
  std::string vendor;   // at most 6
};

template <class F>
auto Locked(KEY_DEVICE_HANDLE h, F body) -> decltype(body(nullptr)) {
  auto* d = static_cast<VENDFOB_HANDLE*>(h);
  if (!d || !d->lock.Lock()) return 0;
  const auto result = body(d);
  d->lock.Unlock();
  return result;
}

// The drive's vendor (6 characters at most) and product (12).
void Names(void* drive, std::string* vendor, std::string* product) {
  char v[100] = {}, p[100] = {};
  g_lib.GetPVNameInfo(drive, v, p);
  v[6] = 0;
  p[12] = 0;
  *vendor = v;
  *product = p;
}

BOOL SetProduct(KEY_DEVICE_HANDLE h, const char* text) {
  return Locked(h, [&](VENDFOB_HANDLE* d) -> BOOL {
    std::string vendor, product;
    Names(d->drive, &vendor, &product);
    if (!text || product != text) return 0;
    d->product = product;
    return 1;
  });
}

BOOL SetVendor(KEY_DEVICE_HANDLE h, const char* text) {
  return Locked(h, [&](VENDFOB_HANDLE* d) -> BOOL {
    std::string vendor, product;
    Names(d->drive, &vendor, &product);
    if (!text || vendor != text) return 0;
    d->vendor = vendor;
    return 1;
  });
}

void DebugError(const char* what) {
  char line[96];
  std::snprintf(line, sizeof line, "$$$$$$$$$$$$=>%s Error: %u\n", what,
                static_cast<unsigned>(g_lib.GetTheLastError()));
  OutputDebugStringA(line);
}

KEY_DEVICE_HANDLE OpenDevice(const char* text) {
  const Password pw(text);
  void* drive = g_lib.OpenUSBDisk();
  if (!drive) {
    DebugError("OpenUSBDisk");
    return nullptr;
  }
  if (!(g_lib.SetCurrentDrive(drive, 1, pw.field) & 0xFF)) {
    DebugError("SetCurrentDrive");
    g_lib.CloseUSBDisk(drive);
    return nullptr;
  }
  std::string vendor, product;
  Names(drive, &vendor, &product);
  auto* d = new (std::nothrow) VENDFOB_HANDLE(drive, product, vendor);
  if (!d) g_lib.CloseUSBDisk(drive);
  return d;
}

void CloseDevice(KEY_DEVICE_HANDLE h) {
  auto* d = static_cast<VENDFOB_HANDLE*>(h);
  if (!d) return;
  g_lib.CloseUSBDisk(d->drive);
  delete d;
}

unsigned PrivateSize(KEY_DEVICE_HANDLE) { return 0xA00000; }

BOOL ChangePassword(KEY_DEVICE_HANDLE h, const char* oldText, const char* newText) {
  const Password oldPw(oldText), newPw(newText);
  return Locked(h, [&](VENDFOB_HANDLE* d) -> BOOL {
    return static_cast<BOOL>(g_lib.ChangeAuthorizeKey(d->drive, oldPw.field, newPw.field) & 0xFF);
  });
}

BOOL VerifyPassword(KEY_DEVICE_HANDLE h, const char* text) {
  const Password pw(text);
  return Locked(h, [&](VENDFOB_HANDLE* d) -> BOOL {
    return static_cast<BOOL>(g_lib.CheckAuthorizeKey(d->drive, pw.field) & 0xFF);
  });
}

int LastError(KEY_DEVICE_HANDLE h) {
  return static_cast<int>(Locked(h, [](VENDFOB_HANDLE*) -> uint32_t { return g_lib.GetTheLastError(); }));
}

BOOL ReadSectors(KEY_DEVICE_HANDLE h, unsigned first, void* buffer, unsigned count, int) {
  return Locked(h, [&](VENDFOB_HANDLE* d) -> BOOL {
    return static_cast<BOOL>(g_lib.ReadHiddenArea(d->drive, first, static_cast<uint16_t>(count & 0xFF), buffer) & 0xFF);
  });
}

BOOL WriteSectors(KEY_DEVICE_HANDLE h, unsigned first, const void* buffer, unsigned count, int) {
  return Locked(h, [&](VENDFOB_HANDLE* d) -> BOOL {
    return static_cast<BOOL>(g_lib.WriteHiddenArea(d->drive, first, static_cast<uint16_t>(count & 0xFF), buffer) &
                             0xFF);
  });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fill_misc(KEY_DEVICE_OPS* table) {
  if (!table) return 0;
  std::memset(table, 0, sizeof *table);
  HMODULE library = LoadLibraryA("keyAssist.dll");  // counted again on each call; never freed
  void* bound[17] = {};
  bool all = library != nullptr;
  for (size_t i = 0; all && i < 17; ++i) all = (bound[i] = reinterpret_cast<void*>(GetProcAddress(library, kBound[i])));
  if (!all) {
    OutputDebugStringA("Vendfob: keyAssist.dll or one of its functions is missing\n");
    return 1;
  }
  g_lib = Library{reinterpret_cast<OpenUSBDiskFn>(bound[0]),        reinterpret_cast<SetCurrentDriveFn>(bound[1]),
                  reinterpret_cast<GetPVNameInfoFn>(bound[2]),      reinterpret_cast<CheckAuthorizeKeyFn>(bound[3]),
                  reinterpret_cast<ChangeAuthorizeKeyFn>(bound[4]), reinterpret_cast<HiddenAreaFn>(bound[5]),
                  reinterpret_cast<WriteHiddenAreaFn>(bound[6]),    reinterpret_cast<CloseUSBDiskFn>(bound[7]),
                  reinterpret_cast<GetTheLastErrorFn>(bound[8])};
  table->set_product_string = SetProduct;
  table->set_vendor_string = SetVendor;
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
