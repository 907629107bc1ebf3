// The I/O manager's caller side: what the machine host (and in-process
// tests) use to open files on devices, send them requests and load drivers.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ntddk.h"
#include "win32/identity.h"

namespace vandu::nt {

// Opens a file object on the device an NT path names: "\Device\X[\rest]",
// "\??\LINK[\rest]" or "\DosDevices\LINK[\rest]" (symbolic links followed).
// The rest, with its leading backslash, is the file name the driver's
// IRP_MJ_CREATE sees. The caller holds one reference (the handle's).
// `localMap` (LocalLinkMap) is searched before the global links for a
// "\??\" name; "\GLOBAL??\LINK" names the global link alone.
NTSTATUS OpenFile(std::u16string_view path, ACCESS_MASK access, ULONG shareAccess, PFILE_OBJECT* file,
                  std::string_view localMap = {});

// Links of the namespace as DefineDosDevice keeps them: one target per
// link. SetSymbolicLink makes the link or replaces its target
// (STATUS_OBJECT_NAME_COLLISION when a device has the name).
// A link belongs to the user who made it (a driver's to nobody): another
// caller replaces or deletes it only as an administrator
// (STATUS_ACCESS_DENIED). The default caller is the system itself.
// A standard user's links go into its own map (`map`, LocalLinkMap), which
// only its own opens search, before the global links: it cannot take a
// name of the system's first, nor shadow one for anybody else. Its link
// is refused (STATUS_ACCESS_DENIED) when a global link has the name.
struct LinkCaller {
  std::string user = "SYSTEM";
  bool admin = true;
  std::string map;  // empty: the global links (SYSTEM, administrators)
};
// The DOS device map of a process: its user's own in its logon session
// for a standard user, empty (the global links alone) for SYSTEM and
// administrators.
std::string LocalLinkMap(const vandu::ident::Principal& p);
NTSTATUS SetSymbolicLink(std::u16string_view link, std::u16string_view target, const LinkCaller& caller = {});
// Deletes the link when its target matches `target`, without regard to
// case: whatever it is (kAny), when it begins with it (kPrefix) or when it
// is exactly it (kExact). STATUS_OBJECT_NAME_NOT_FOUND when there is no such
// link or its target does not match; the link then stays.
enum class LinkMatch { kAny, kPrefix, kExact };
// The target of a link (its name compared without regard to case);
// STATUS_OBJECT_NAME_NOT_FOUND when there is none.
NTSTATUS QuerySymbolicLink(std::u16string_view link, std::u16string* target);
NTSTATUS DeleteSymbolicLinkIf(std::u16string_view link, LinkMatch match, std::u16string_view target = {},
                              const LinkCaller& caller = {});

struct IoRequest {
  UCHAR major = IRP_MJ_DEVICE_CONTROL;  // READ, WRITE, DEVICE_CONTROL, FLUSH_BUFFERS
  ULONG code = 0;                       // control code
  const void* input = nullptr;          // DEVICE_CONTROL input or WRITE data
  ULONG inputLength = 0;
  ULONG outputLength = 0;  // DEVICE_CONTROL output or READ length
  LONGLONG offset = 0;     // READ/WRITE byte offset
  uint64_t owner = 0;      // who issued it (for CancelFileIo)
  // READ/WRITE data in place of a buffer of the I/O manager's: WRITE data
  // is taken from it, READ data lands in it (the completion's output then
  // points into it). Direct and neither I/O hand it to the driver itself.
  // It must stay valid until the completion has run.
  void* buffer = nullptr;
  // READ into `buffer`: told of the parts of it that hold their final data
  // before the request completes, as the driver reports them (possibly on
  // several threads at once; each call before the completion runs).
  std::function<void(ULONG offset, ULONG length)> progress;
};

// Final status, bytes for the caller and the output data (valid during the call).
using IoCompletion = std::function<void(NTSTATUS status, ULONG_PTR information, const void* output)>;

// Sends a request; `done` runs exactly once, possibly before Submit returns
// and possibly on another thread (the one that completes the IRP).
void Submit(PFILE_OBJECT file, const IoRequest& request, IoCompletion done);

// Sends a request and waits for it; output is copied into `output`
// (at most request.outputLength bytes).
NTSTATUS SubmitAndWait(PFILE_OBJECT file, const IoRequest& request, void* output, ULONG_PTR* information);

// Cancels the file's requests still in flight (all when owner is 0).
void CancelFileIo(PFILE_OBJECT file, uint64_t owner);

// Last handle closed: IRP_MJ_CLEANUP, then requests still in flight are
// cancelled; IRP_MJ_CLOSE follows once the last of them has completed.
void CloseFile(PFILE_OBJECT file);

// Loads the kernel-driver module `name` (name.so beside libnt.so, or a
// path) and runs its DriverEntry with the service key
// "\Registry\Machine\System\CurrentControlSet\Services\<name>".
// STATUS_IMAGE_ALREADY_LOADED (0xC000010E) when it is loaded already.
NTSTATUS LoadDriver(const std::string& name);
// Runs DriverUnload and unloads the module.
NTSTATUS UnloadDriver(const std::string& name);

// Sets the process on whose behalf this thread issues requests (what
// PsGetCurrentProcessId answers; 0 means this process) and the identity the
// machine gave it when its connection was accepted, which the privilege
// checks judge.
void SetRequestor(uint32_t pid, std::optional<vandu::ident::Principal> who);
// The same for a process served in this one: its identity decided now.
void SetRequestorProcess(uint32_t pid);
// Whether this thread's requests are issued because their process is
// ending (its handles close as it exits): what PsIsRequestorEnding answers.
void SetRequestorEnding(bool ending);
// The process the drivers run in (the machine host, or a test serving them).
uint32_t HostProcessId();
// The identity of process `pid` when it is the one this thread's request is
// issued for; empty otherwise, and for a requestor nobody could judge.
std::optional<vandu::ident::Principal> ProcessIdentity(uint32_t pid);
// Fills `buffer` from the system's generator (the kernel's cryptographic
// random source): STATUS_SUCCESS, or STATUS_UNSUCCESSFUL when it fails.
NTSTATUS GenRandom(PUCHAR buffer, ULONG length);

// Sends IRP_MJ_SHUTDOWN to every device registered for shutdown notification.
void NotifyShutdown();

}  // namespace vandu::nt
