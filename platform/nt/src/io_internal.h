// The I/O manager's own records and helpers, shared by its units (io.cpp:
// devices, links, IRPs; io_files.cpp: file systems and the caller side).
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nt/iomgr.h"
#include "ntddk.h"
#include "ntifs.h"

namespace vandu::nt::io {

using vandu::nt::IoCompletion;
using vandu::nt::IoRequest;

inline std::u16string Upper(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return r;
}

inline std::u16string ToString(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// "\DosDevices\X" and "\??\X" are the same name.
inline std::u16string NormalizeName(std::u16string_view name) {
  constexpr std::u16string_view dos = u"\\DOSDEVICES\\";
  if (name.size() >= dos.size() && Upper(name.substr(0, dos.size())) == dos)
    return u"\\??\\" + std::u16string(name.substr(dos.size()));
  return std::u16string(name);
}

struct DeviceRec {
  std::u16string name;  // empty when unnamed
  bool deleted = false;
  bool shutdownNotify = false;
  LONG openCount = 0;
};

struct Namespace {
  std::mutex mutex;
  std::map<std::u16string, PDEVICE_OBJECT> devices;  // upper-case name
  std::map<std::u16string, std::u16string> links;    // upper-case link -> target
  std::map<std::u16string, std::string> linkOwners;  // links DefineDosDevice made -> their maker
  // Standard users' own DOS device maps (LocalLinkMap): map -> link -> target.
  std::map<std::string, std::map<std::u16string, std::u16string>> localLinks;
  std::vector<PDEVICE_OBJECT> shutdown;
  std::vector<PDEVICE_OBJECT> fileSystems;  // registered, newest first
};
Namespace& Ns();

extern KSPIN_LOCK g_cancelLock;

struct FileRec {
  std::mutex mutex;
  std::atomic<LONG> refs{1};  // the handle plus one per IRP in flight
  std::vector<PIRP> inflight;
  std::vector<WCHAR> nameBuffer;
};

// What the I/O manager keeps with each IRP.
struct IrpRec {
  std::atomic<int> refs{1};
  bool managed = false;  // built here: final completion copies back and frees
  UCHAR major = 0;
  ULONG method = METHOD_BUFFERED;
  ULONG outputLength = 0;
  void* userOutput = nullptr;  // IoBuildDeviceIoControlRequest's caller buffer
  void* hostBuffer = nullptr;  // output of READ and direct/neither requests (owned)
  void* data = nullptr;        // READ/WRITE data: hostBuffer or the caller's
  uint64_t owner = 0;
  IoCompletion done;
  std::function<void(ULONG, ULONG)> progress;  // READ in place: IoRequest::progress
};

inline IrpRec* Rec(PIRP irp) { return static_cast<IrpRec*>(irp->Reserved); }
inline FileRec* Rec(PFILE_OBJECT f) { return static_cast<FileRec*>(f->Reserved); }
inline DeviceRec* Rec(PDEVICE_OBJECT d) { return static_cast<DeviceRec*>(d->Reserved); }

void DereferenceDevice(PDEVICE_OBJECT d);
void ReleaseIrp(PIRP irp);
void ReleaseFile(PFILE_OBJECT file);
// Sends `irp` to `device` and waits for its completion.
NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp, UCHAR major);
PIRP BuildIrp(PDEVICE_OBJECT device, PFILE_OBJECT file, const IoRequest& q);
// The device a path names (links followed, `localMap` searched first) and
// the rest of the path; under Ns().mutex.
PDEVICE_OBJECT Resolve(std::u16string path, std::u16string* rest, std::string_view localMap = {});

}  // namespace vandu::nt::io
