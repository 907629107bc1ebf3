// The kernel layer in-process: namespace, IRP flow, cancellation, layered
// completion, dispatcher objects, system threads, Zw files and strings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <new>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "win32/files.h"  // before ntddk.h: its constants stand
#include "nt/iomgr.h"
#include "ntddk.h"
#include "ntifs.h"

using namespace vandu::nt;

namespace {

// All three codes use METHOD_BUFFERED, so input and output share one system buffer. That is why
// Dispatch can answer the echo request without copying anything.
constexpr ULONG kIoctlEcho = CTL_CODE(0x8000, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlOverflow = CTL_CODE(0x8000, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlPend = CTL_CODE(0x8000, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A small test driver: records the requests it sees.
struct Ext {
  std::vector<std::string>* log;
  // The request left waiting by kIoctlPend, or null. Dispatch stores it while holding the cancel
  // spin lock, and Cancel clears it.
  PIRP parked;
  // The name from the latest create request. Because this member has a constructor and destructor,
  // an Ext must be built with placement new and destroyed by hand inside the raw device extension.
  std::u16string lastName;
};

// One log shared by the drivers in this file, in order of arrival. It carries over between tests,
// so a test that compares its contents clears it first.
std::vector<std::string> g_log;

// Enters with the cancel spin lock held and must give it back at the IRQL saved in the request.
// The release comes before IoCompleteRequest, which must not be called under a spin lock.
void Cancel(PDEVICE_OBJECT dev, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  static_cast<Ext*>(dev->DeviceExtension)->parked = nullptr;
  g_log.push_back("cancel");
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Returns the status it was given instead of reading it back from the request, since the IRP may
// already be freed once IoCompleteRequest returns.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR info) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Serves every major function of the test devices. Each path either completes the request through
// Complete or parks it for Cancel, so no request is completed twice.
NTSTATUS Dispatch(PDEVICE_OBJECT dev, PIRP irp) {
  auto* ext = static_cast<Ext*>(dev->DeviceExtension);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  switch (sl->MajorFunction) {
    case IRP_MJ_CREATE:
      // Length counts bytes, so it is halved to get UTF-16 units: "\17" has Length 6 and yields 3
      // characters. The name is recorded before the refusal below, so a refused open can still be
      // checked.
      ext->lastName.assign(sl->FileObject->FileName.Buffer, sl->FileObject->FileName.Length / 2);
      g_log.push_back("create");
      return Complete(irp, ext->lastName == u"\\refuse" ? STATUS_ACCESS_DENIED : STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP: g_log.push_back("cleanup"); return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE: g_log.push_back("close"); return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_SHUTDOWN: g_log.push_back("shutdown"); return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_READ: {
      // Direct I/O: the buffer comes as an MDL.
      auto* p = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      ULONG n = MmGetMdlByteCount(irp->MdlAddress);
      // The letters restart after 26 bytes. A 3-byte read gives "abc" and an 8-byte read gives
      // "abcdefgh", which the tests compare against.
      for (ULONG i = 0; i < n; ++i) p[i] = static_cast<char>('a' + i % 26);
      return Complete(irp, STATUS_SUCCESS, n);
    }
    case IRP_MJ_DEVICE_CONTROL: {
      auto& p = sl->Parameters.DeviceIoControl;
      if (p.IoControlCode == kIoctlEcho) {
        // The reported size must fit both buffers: 5 bytes in and room for 3 out gives 3, so
        // "hello" comes back as "hel".
        ULONG n = std::min(p.InputBufferLength, p.OutputBufferLength);
        return Complete(irp, STATUS_SUCCESS, n);  // data stays in the system buffer
      }
      if (p.IoControlCode == kIoctlOverflow) {
        std::memset(irp->AssociatedIrp.SystemBuffer, 'x', p.OutputBufferLength);
        // STATUS_BUFFER_OVERFLOW is a warning rather than an error, so the filled bytes still have
        // to reach the caller together with this status.
        return Complete(irp, STATUS_BUFFER_OVERFLOW, p.OutputBufferLength);
      }
      if (p.IoControlCode == kIoctlPend) {
        KIRQL irql;
        // The lock covers both the Cancel check and the installing of the routine. Without it a
        // cancel could arrive between the two, find no routine to call, and leave the request
        // parked forever.
        IoAcquireCancelSpinLock(&irql);
        // A request cancelled before it got here will not have its routine called later, so it is
        // completed at once.
        if (irp->Cancel) {
          IoReleaseCancelSpinLock(irql);
          return Complete(irp, STATUS_CANCELLED, 0);
        }
        // A dispatch routine that returns STATUS_PENDING must mark the request first. Marking
        // happens under the lock because after the release Cancel may complete the IRP at any
        // moment, and it must not be touched again.
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, Cancel);
        ext->parked = irp;
        IoReleaseCancelSpinLock(irql);
        return STATUS_PENDING;
      }
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    default: return Complete(irp, STATUS_SUCCESS, 0);
  }
}

// Owns a driver object, one device and an optional link for the length of a test. The device
// refers to the driver member, so files should be closed before this goes out of scope.
struct TestDriver {
  DRIVER_OBJECT driver{};
  PDEVICE_OBJECT device = nullptr;
  TestDriver(const char16_t* devName, const char16_t* link, ULONG flags = 0) {
    for (auto& f : driver.MajorFunction) f = Dispatch;
    UNICODE_STRING name, l;
    RtlInitUnicodeString(&name, devName);
    EXPECT_EQ(IoCreateDevice(&driver, sizeof(Ext), &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device),
              STATUS_SUCCESS);
    // Buffering flags such as DO_DIRECT_IO go in before the initializing flag is cleared, so they
    // are in place by the time the device is ready for opens.
    device->Flags |= flags;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    // The extension is plain memory of sizeof(Ext) bytes, so the object has to be constructed in
    // place before the first create request assigns lastName.
    new (device->DeviceExtension) Ext{&g_log, nullptr, {}};
    if (link) {
      RtlInitUnicodeString(&l, link);
      EXPECT_EQ(IoCreateSymbolicLink(&l, &name), STATUS_SUCCESS);
      linkName = link;
    }
  }
  // Undoes the constructor in reverse: the link goes first, then Ext is destroyed while its memory
  // still exists, then the device. A test that has deleted the device itself sets the pointer to
  // null to skip the last two steps.
  ~TestDriver() {
    if (!linkName.empty()) {
      UNICODE_STRING l;
      RtlInitUnicodeString(&l, linkName.c_str());
      IoDeleteSymbolicLink(&l);
    }
    if (device) {
      ext()->~Ext();
      IoDeleteDevice(device);
    }
  }
  Ext* ext() { return static_cast<Ext*>(device->DeviceExtension); }
  std::u16string linkName;
};

}  // namespace

// Checks how a path is split: what follows the device or link name becomes the file name, and
// nothing left gives an empty one. Names match without regard to case and by whole components, so
// "\Device\NtTest" does not find NtTestA.
TEST(IoManager, NamesLinksAndFileNames) {
  TestDriver d(u"\\Device\\NtTestA", u"\\DosDevices\\NtTestA");
  struct Case {
    const char16_t* path;
    NTSTATUS status;
    const char16_t* fileName;
  } cases[] = {
      {u"\\??\\NtTestA", STATUS_SUCCESS, u""},
      {u"\\??\\nttesta\\port\\x", STATUS_SUCCESS, u"\\port\\x"},
      {u"\\DosDevices\\NtTestA\\17", STATUS_SUCCESS, u"\\17"},
      {u"\\Device\\NtTestA\\direct", STATUS_SUCCESS, u"\\direct"},
      {u"\\??\\NtTestA\\refuse", STATUS_ACCESS_DENIED, u"\\refuse"},
      {u"\\??\\NtTestB", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
      {u"\\Device\\NtTest", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    PFILE_OBJECT f = nullptr;
    EXPECT_EQ(OpenFile(c.path, GENERIC_READ, 0, &f), c.status);
    // A null fileName marks a path that never reaches the driver, so lastName would still hold the
    // value from an earlier case.
    if (c.fileName) {
      EXPECT_EQ(d.ext()->lastName, c.fileName);
    }
    if (f) CloseFile(f);
  }
  UNICODE_STRING dup, target;
  // The same link in another case and under the other prefix. It collides although its target
  // differs.
  RtlInitUnicodeString(&dup, u"\\??\\NTTESTA");
  RtlInitUnicodeString(&target, u"\\Device\\Other");
  EXPECT_EQ(IoCreateSymbolicLink(&dup, &target), STATUS_OBJECT_NAME_COLLISION);
}

TEST(IoManager, DeletedDeviceLivesUntilItsLastFileCloses) {
  g_log.clear();
  TestDriver d(u"\\Device\\NtTestDel", u"\\??\\NtTestDel");
  PFILE_OBJECT f;
  ASSERT_EQ(OpenFile(u"\\??\\NtTestDel", GENERIC_READ, 0, &f), STATUS_SUCCESS);
  // Does the destructor's device work by hand and then nulls the pointer so it is not repeated.
  // The requests that follow are echo, cleanup and close, none of which use the contents of the
  // destroyed Ext.
  d.ext()->~Ext();
  IoDeleteDevice(d.device);
  d.device = nullptr;
  PFILE_OBJECT g;
  // Deletion takes the name away at once, while the open file keeps the device itself alive.
  EXPECT_EQ(OpenFile(u"\\Device\\NtTestDel", GENERIC_READ, 0, &g), STATUS_OBJECT_NAME_NOT_FOUND);
  // Requests still reach the deleted device; the close frees it (ASan checks).
  ULONG_PTR info = 0;
  char out[4];
  IoRequest q;
  q.code = kIoctlEcho;
  q.input = "abcd";
  q.inputLength = 4;
  q.outputLength = 4;
  EXPECT_EQ(SubmitAndWait(f, q, out, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 4u);
  EXPECT_EQ(std::memcmp(out, "abcd", 4), 0);
  CloseFile(f);
  // A single "create" shows that the failed second open never got as far as the driver.
  EXPECT_EQ(g_log, (std::vector<std::string>{"create", "cleanup", "close"}));
}

TEST(IoManager, BufferedOverflowKeepsDataAndDirectReadUsesMdl) {
  // DO_DIRECT_IO governs reads and writes; control requests follow the method in their code. One
  // device therefore exercises both the MDL and the system buffer path.
  TestDriver d(u"\\Device\\NtTestBuf", nullptr, DO_DIRECT_IO);
  PFILE_OBJECT f;
  ASSERT_EQ(OpenFile(u"\\Device\\NtTestBuf", GENERIC_READ, 0, &f), STATUS_SUCCESS);
  char out[8] = {};
  ULONG_PTR info = 0;
  IoRequest q;
  q.code = kIoctlOverflow;
  q.outputLength = 5;
  EXPECT_EQ(SubmitAndWait(f, q, out, &info), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(info, 5u);
  // Six bytes are compared on purpose: five written ones and the zero after them, which shows that
  // the copy stopped at the reported length.
  EXPECT_EQ(std::string(out, 6), std::string("xxxxx\0", 6));
  IoRequest r;
  r.major = IRP_MJ_READ;
  r.outputLength = 3;
  EXPECT_EQ(SubmitAndWait(f, r, out, &info), STATUS_SUCCESS);
  EXPECT_EQ(std::string(out, 3), "abc");
  q.code = 0x12345;
  EXPECT_EQ(SubmitAndWait(f, q, out, &info), STATUS_INVALID_DEVICE_REQUEST);
  CloseFile(f);
}

TEST(IoManager, PendingRequestCancelledByOwnerAndByClose) {
  g_log.clear();
  TestDriver d(u"\\Device\\NtTestPend", nullptr);
  PFILE_OBJECT f;
  ASSERT_EQ(OpenFile(u"\\Device\\NtTestPend", GENERIC_READ, 0, &f), STATUS_SUCCESS);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  IoRequest q;
  q.code = kIoctlPend;
  q.owner = 7;
  // The callback writes to a local by reference, so the request has to finish before the test
  // returns. The checks right after each cancel also expect the callback to have run by then.
  Submit(f, q, [&](NTSTATUS s, ULONG_PTR, const void*) { result = s; });
  EXPECT_EQ(result.load(), STATUS_PENDING);
  CancelFileIo(f, 8);  // another owner's cancel leaves it
  EXPECT_EQ(result.load(), STATUS_PENDING);
  CancelFileIo(f, 7);
  EXPECT_EQ(result.load(), STATUS_CANCELLED);

  // Closing with a request pending: cleanup, cancel, then close.
  result = STATUS_PENDING;
  Submit(f, q, [&](NTSTATUS s, ULONG_PTR, const void*) { result = s; });
  CloseFile(f);
  EXPECT_EQ(result.load(), STATUS_CANCELLED);
  // The first "cancel" comes from owner 7 and the second from the close. The attempt by owner 8
  // leaves no entry, and "close" follows only after the pending request is finished.
  EXPECT_EQ(g_log, (std::vector<std::string>{"create", "cancel", "cleanup", "cancel", "close"}));
}

namespace {
// An upper device that forwards to the lower one and inspects the result.
PDEVICE_OBJECT g_lower;
// The device the completion routine was called with, kept so the test can check that it is the
// upper one.
std::atomic<PDEVICE_OBJECT> g_routineDevice;
NTSTATUS UpperDone(PDEVICE_OBJECT dev, PIRP irp, PVOID ctx) {
  g_routineDevice = dev;
  *static_cast<ULONG_PTR*>(ctx) = irp->IoStatus.Information;
  // UpperDispatch passes on the lower driver's status without marking the request itself, so a
  // pending result has to be carried up here.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  // Any value but STATUS_MORE_PROCESSING_REQUIRED lets completion go on up the stack. That one
  // would stop it, and the caller's event and status block would not be filled.
  return STATUS_SUCCESS;
}
ULONG_PTR g_seen;
NTSTATUS UpperDispatch(PDEVICE_OBJECT, PIRP irp) {
  // The lower driver reads its parameters from the next stack location. The copy must come before
  // IoSetCompletionRoutine, which stores the routine in that same location.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, UpperDone, &g_seen, TRUE, TRUE, TRUE);
  return IoCallDriver(g_lower, irp);
}
}  // namespace

TEST(IoManager, LayeredCompletionRoutineAndDriverBuiltRequest) {
  TestDriver lower(u"\\Device\\NtTestLower", nullptr);
  g_lower = lower.device;
  DRIVER_OBJECT upperDrv{};
  for (auto& f : upperDrv.MajorFunction) f = UpperDispatch;
  PDEVICE_OBJECT upper;
  ASSERT_EQ(IoCreateDevice(&upperDrv, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
  // One stack location for the upper device and one for the lower. It has to be set before the
  // request is built, since the IRP is sized from this value.
  upper->StackSize = 2;
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  char in[6] = "hello", out[6] = {};
  // Five bytes in and three out make the lower driver report 3. The rest of out stays zero, which
  // ends the string "hel".
  PIRP irp = IoBuildDeviceIoControlRequest(kIoctlEcho, upper, in, 5, out, 3, FALSE, &ev, &iosb);
  ASSERT_NE(irp, nullptr);
  NTSTATUS s = IoCallDriver(upper, irp);
  // The event is waited on only if the request is pending; otherwise the result is already in
  // iosb.
  if (s == STATUS_PENDING) KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 3u);
  EXPECT_EQ(std::string(out), "hel");
  EXPECT_EQ(g_seen, 3u);
  EXPECT_EQ(g_routineDevice.load(), upper);
  IoDeleteDevice(upper);
}

namespace {

// A file system that takes the removable virtual volumes; its
// volume device logs what reaches it and passes reads down to the disk.
DRIVER_OBJECT g_fsDriver{};
// The volume device made by the latest mount. FsDispatch compares against it to tell a volume from
// the control device, so a remount replaces the volume it recognizes.
PDEVICE_OBJECT g_fsVolume;

// Serves both the control device, which receives mount requests, and the volume devices those
// mounts create. Cleanup and close on a volume succeed without a log entry.
NTSTATUS FsDispatch(PDEVICE_OBJECT dev, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->MajorFunction == IRP_MJ_FILE_SYSTEM_CONTROL && sl->MinorFunction == IRP_MN_MOUNT_VOLUME) {
    PDEVICE_OBJECT disk = sl->Parameters.MountVolume.DeviceObject;
    if (!(disk->Characteristics & FILE_REMOVABLE_MEDIA)) {
      g_log.push_back("refuse");
      // This status means the file system does not know the volume, and the open then goes on with
      // the raw device.
      return Complete(irp, STATUS_UNRECOGNIZED_VOLUME, 0);
    }
    PDEVICE_OBJECT vol;
    EXPECT_EQ(
        IoCreateDevice(&g_fsDriver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &vol),
        STATUS_SUCCESS);
    *static_cast<PDEVICE_OBJECT*>(vol->DeviceExtension) = disk;
    // The volume sits on top of the disk, so requests sent to it need one more stack location than
    // the disk asks for.
    vol->StackSize = static_cast<CCHAR>(disk->StackSize + 1);
    // Direct I/O must match the disk's setting: reads are handed down unchanged, and the disk's
    // Dispatch takes its buffer from the MDL.
    vol->Flags = (vol->Flags | DO_DIRECT_IO) & ~DO_DEVICE_INITIALIZING;
    // Storing the volume in the VPB is how the mount reports its result. Later opens of the disk
    // are sent to this device.
    sl->Parameters.MountVolume.Vpb->DeviceObject = g_fsVolume = vol;
    g_log.push_back("mount");
    return Complete(irp, STATUS_SUCCESS, 0);
  }
  if (dev != g_fsVolume) return Complete(irp, STATUS_SUCCESS, 0);  // the control device
  PDEVICE_OBJECT disk = *static_cast<PDEVICE_OBJECT*>(dev->DeviceExtension);
  switch (sl->MajorFunction) {
    case IRP_MJ_CREATE: g_log.push_back("fs-create"); return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_FILE_SYSTEM_CONTROL: {
      const ULONG code = sl->Parameters.FileSystemControl.FsControlCode;
      g_log.push_back("fsctl " + std::to_string(sl->MinorFunction) + " " + std::to_string(code));
      if (code == FSCTL_DISMOUNT_VOLUME) {
        KIRQL irql;
        // The mount flag and device pointer change together under the VPB lock, so an open cannot
        // see one without the other. Files already open still hold the volume device, so it is not
        // deleted here.
        IoAcquireVpbSpinLock(&irql);
        disk->Vpb->Flags &= ~VPB_MOUNTED;
        disk->Vpb->DeviceObject = nullptr;
        IoReleaseVpbSpinLock(irql);
      }
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    // Skipping gives the disk this same stack location with its parameters and MDL. No completion
    // routine is set, so the disk's completion finishes the read for the caller.
    case IRP_MJ_READ: IoSkipCurrentIrpStackLocation(irp); return IoCallDriver(disk, irp);
    default: return Complete(irp, STATUS_SUCCESS, 0);
  }
}

}  // namespace

TEST(IoManager, FileSystemsMountVirtualVolumesOnFirstOpenAndGetTheirControlRequests) {
  for (auto& f : g_fsDriver.MajorFunction) f = FsDispatch;
  UNICODE_STRING fsName = RTL_CONSTANT_STRING(u"\\NtTestFs");
  PDEVICE_OBJECT fs;
  ASSERT_EQ(IoCreateDevice(&g_fsDriver, 0, &fsName, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &fs), STATUS_SUCCESS);
  fs->Flags &= ~DO_DEVICE_INITIALIZING;
  // Registration has to come before the opens below, because a volume is offered to registered
  // file systems when it is opened.
  IoRegisterFileSystem(fs);
  DRIVER_OBJECT diskDriver{};
  for (auto& f : diskDriver.MajorFunction) f = Dispatch;
  // Builds a disk with an Ext as TestDriver does, but with chosen characteristics and no cleanup
  // of its own, so the test destroys the disks at the end.
  auto disk = [&](const char16_t* n, ULONG characteristics) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, n);
    PDEVICE_OBJECT d = nullptr;
    EXPECT_EQ(IoCreateDevice(&diskDriver, sizeof(Ext), &name, FILE_DEVICE_DISK, characteristics, FALSE, &d),
              STATUS_SUCCESS);
    d->Flags = (d->Flags | DO_DIRECT_IO) & ~DO_DEVICE_INITIALIZING;
    new (d->DeviceExtension) Ext{&g_log, nullptr, {}};
    return d;
  };
  // The three disks cover the cases: virtual and removable is mounted, virtual alone is offered
  // but refused, and removable alone is never offered.
  PDEVICE_OBJECT fat = disk(u"\\Device\\NtTestVolA", FILE_VIRTUAL_VOLUME | FILE_REMOVABLE_MEDIA);
  PDEVICE_OBJECT raw = disk(u"\\Device\\NtTestVolB", FILE_VIRTUAL_VOLUME);
  PDEVICE_OBJECT key = disk(u"\\Device\\NtTestKey", FILE_REMOVABLE_MEDIA);

  g_log.clear();
  PFILE_OBJECT a = nullptr, a2 = nullptr;
  ASSERT_EQ(OpenFile(u"\\Device\\NtTestVolA", GENERIC_READ, 3, &a), STATUS_SUCCESS);
  ASSERT_EQ(OpenFile(u"\\Device\\NtTestVolA", GENERIC_READ, 3, &a2), STATUS_SUCCESS);
  EXPECT_EQ(g_log, (std::vector<std::string>{"mount", "fs-create", "fs-create"})) << "one mount, then its opens";
  EXPECT_EQ(a->DeviceObject, g_fsVolume);
  // FSCTL codes arrive as file-system control requests; reads go on to the disk.
  IoRequest q;
  q.code = FSCTL_LOCK_VOLUME;
  EXPECT_EQ(SubmitAndWait(a, q, nullptr, nullptr), STATUS_SUCCESS);
  char data[8] = {};
  IoRequest r;
  r.major = IRP_MJ_READ;
  r.outputLength = sizeof data;
  ULONG_PTR got = 0;
  EXPECT_EQ(SubmitAndWait(a, r, data, &got), STATUS_SUCCESS);
  EXPECT_EQ(std::string(data, got), "abcdefgh");
  q.code = FSCTL_DISMOUNT_VOLUME;
  EXPECT_EQ(SubmitAndWait(a, q, nullptr, nullptr), STATUS_SUCCESS);
  // The first three entries are the mount and two opens checked above. The read adds none, since
  // neither FsDispatch nor Dispatch logs reads.
  EXPECT_EQ(std::vector<std::string>(g_log.begin() + 3, g_log.end()),
            (std::vector<std::string>{"fsctl 0 " + std::to_string(FSCTL_LOCK_VOLUME),
                                      "fsctl 0 " + std::to_string(FSCTL_DISMOUNT_VOLUME)}));
  // Saved because the next mount overwrites g_fsVolume. The device is deleted after both files on
  // it are closed.
  PDEVICE_OBJECT first = g_fsVolume;
  CloseFile(a);
  CloseFile(a2);
  IoDeleteDevice(first);
  // Dismounted: the next open mounts again.
  g_log.clear();
  ASSERT_EQ(OpenFile(u"\\Device\\NtTestVolA", GENERIC_READ, 3, &a), STATUS_SUCCESS);
  EXPECT_EQ(g_log, (std::vector<std::string>{"mount", "fs-create"}));
  CloseFile(a);
  // A volume no file system takes stays raw; a disk that is no virtual
  // volume is not offered at all.
  g_log.clear();
  PFILE_OBJECT b = nullptr, k = nullptr;
  ASSERT_EQ(OpenFile(u"\\Device\\NtTestVolB", GENERIC_READ, 3, &b), STATUS_SUCCESS);
  EXPECT_EQ(b->DeviceObject, raw);
  ASSERT_EQ(OpenFile(u"\\Device\\NtTestKey", GENERIC_READ, 3, &k), STATUS_SUCCESS);
  EXPECT_EQ(k->DeviceObject, key);
  // Entries are counted instead of comparing the whole log, because the raw opens also reach
  // Dispatch and add "create".
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "mount"), 0);
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), "refuse"), 1) << "the raw volume was offered, the key was not";
  CloseFile(b);
  CloseFile(k);
  // The file system is taken off the list before its control device is deleted, so no later open
  // can offer it a volume.
  IoUnregisterFileSystem(fs);
  for (PDEVICE_OBJECT d : {fat, raw, key}) {
    static_cast<Ext*>(d->DeviceExtension)->~Ext();
    IoDeleteDevice(d);
  }
  // This is the volume from the second mount; the first one was deleted after the dismount.
  IoDeleteDevice(g_fsVolume);
  IoDeleteDevice(fs);
}

TEST(IoManager, ShutdownReachesRegisteredDevicesOnly) {
  g_log.clear();
  TestDriver a(u"\\Device\\NtTestShutA", nullptr), b(u"\\Device\\NtTestShutB", nullptr);
  ASSERT_EQ(IoRegisterShutdownNotification(a.device), STATUS_SUCCESS);
  ASSERT_EQ(IoRegisterShutdownNotification(b.device), STATUS_SUCCESS);
  IoUnregisterShutdownNotification(b.device);
  NotifyShutdown();
  // Both devices would log the same word, so a single entry proves that the unregistered one was
  // left out.
  EXPECT_EQ(g_log, (std::vector<std::string>{"shutdown"}));
}

TEST(Dispatcher, EventsSemaphoresMutexesAndTimeouts) {
  KEVENT sync, note;
  KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
  KeInitializeEvent(&note, NotificationEvent, FALSE);
  LARGE_INTEGER zero{}, shortWait;
  // Negative times are relative and count units of 100 ns: 10 * 1000 units are 1 ms, so -200000 is
  // 20 ms. A zero time only polls.
  shortWait.QuadPart = -10 * 1000 * 20;  // 20 ms
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);  // auto-reset
  EXPECT_EQ(KeWaitForSingleObject(&note, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
  KeSetEvent(&note, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&note, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&note, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);  // stays set

  KSEMAPHORE sem;
  KeInitializeSemaphore(&sem, 1, 2);
  // The return value is the count before the release, here 1. Adding 5 would give 6, but the limit
  // of 2 holds.
  EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 5, FALSE), 1);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 2);  // capped at the limit
  PVOID both[2] = {&sem, &note};
  // A satisfied wait-all takes one from the semaphore, 2 to 1, and leaves the notification event
  // set.
  EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 1);
  KeResetEvent(&note);
  EXPECT_EQ(KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 1);  // nothing taken by a failed wait-all
  PVOID rev[2] = {&note, &sem};
  // The event is clear, so the semaphore at index 1 satisfies the wait, and the index is added to
  // STATUS_WAIT_0.
  EXPECT_EQ(KeWaitForMultipleObjects(2, rev, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_WAIT_0 + 1);

  KMUTEX m;
  KeInitializeMutex(&m, 0);
  EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);  // recursive
  NTSTATUS other = 0;
  // Ownership belongs to a thread, so contention needs a second one. The join also makes its
  // result readable here.
  std::thread([&] { other = KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero); }).join();
  EXPECT_EQ(other, STATUS_TIMEOUT);
  // Two waits by the owner need two releases before another thread can take the mutex.
  KeReleaseMutex(&m, FALSE);
  KeReleaseMutex(&m, FALSE);
  std::thread([&] {
    other = KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero);
    KeReleaseMutex(&m, FALSE);
  }).join();
  EXPECT_EQ(other, STATUS_SUCCESS);
}

namespace {
// Lives on the test's stack, so the test has to wait for the thread to end before it returns.
struct ThreadCtx {
  KEVENT go;
  std::atomic<int> stage{0};
};
void ThreadBody(PVOID p) {
  auto* c = static_cast<ThreadCtx*>(p);
  KeWaitForSingleObject(&c->go, Executive, KernelMode, FALSE, nullptr);
  c->stage = 1;
  PsTerminateSystemThread(STATUS_SUCCESS);
  c->stage = 2;  // never reached
}
}  // namespace

TEST(Dispatcher, SystemThreadIsWaitableAndTerminates) {
  ThreadCtx ctx;
  KeInitializeEvent(&ctx.go, NotificationEvent, FALSE);
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadBody, &ctx), STATUS_SUCCESS);
  PVOID thread;
  // The object reference is separate from the handle. It keeps the thread object waitable after
  // the handle is closed and must be dropped with ObDereferenceObject.
  ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  LARGE_INTEGER zero{};
  // The thread is still blocked on the event, so polling it has to time out.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&ctx.go, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(ctx.stage.load(), 1);
  ObDereferenceObject(thread);
  EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
}

TEST(Zw, FileRoundTripInsideDriveFolder) {
  // VANDU_MACHINE is read once per process: every Zw test shares this root.
  static std::string root = [] {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/vandu-nt-XXXXXX";
    std::string r = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", r.c_str(), 1);
    vandu::EnsureMachineLayout();
    std::filesystem::create_directories(vandu::FindDrive('C')->hostRoot + "/img");
    return r;
  }();
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\??\\C:\\img\\IMAGE1");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE h;
  ASSERT_EQ(ZwCreateFile(&h, GENERIC_READ | GENERIC_WRITE, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN_IF,
                         FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, static_cast<ULONG_PTR>(FILE_CREATED));
  char data[1024];
  // The values repeat only every 256 bytes, so data read back at a slightly wrong offset would not
  // match.
  for (int i = 0; i < 1024; ++i) data[i] = static_cast<char>(i * 7);
  LARGE_INTEGER at;
  // Writing 1024 bytes at offset 512 of an empty file extends it to 1536, the size checked below.
  at.QuadPart = 512;
  EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, data, 1024, &at, nullptr), STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION si;
  EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &si, sizeof si, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(si.EndOfFile.QuadPart, 1536);
  char back[1024] = {};
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, back, 1024, &at, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(back, data, 1024), 0);
  // 4096 lies beyond the 1536 bytes of the file, and such a read reports end of file instead of
  // succeeding with zero bytes.
  at.QuadPart = 4096;
  EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, back, 16, &at, nullptr), STATUS_END_OF_FILE);
  FILE_END_OF_FILE_INFORMATION eof;
  eof.EndOfFile.QuadPart = 100;
  EXPECT_EQ(ZwSetInformationFile(h, &iosb, &eof, sizeof eof, FileEndOfFileInformation), STATUS_SUCCESS);
  EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &si, sizeof si, FileStandardInformation), STATUS_SUCCESS);
  EXPECT_EQ(si.EndOfFile.QuadPart, 100);
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);

  struct Bad {
    const char16_t* path;
    ULONG disposition;
    NTSTATUS status;
  } bad[] = {
      {u"\\??\\C:\\img\\IMAGE1", FILE_CREATE, STATUS_OBJECT_NAME_COLLISION},
      {u"\\??\\C:\\img\\missing", FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\??\\C:\\img\\..\\..\\..\\etc\\passwd", FILE_OPEN, STATUS_OBJECT_PATH_NOT_FOUND},  // stays on C:
      {u"\\??\\img\\IMAGE1", FILE_OPEN, STATUS_OBJECT_NAME_INVALID},
      {u"\\Device\\Harddisk0", FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND},  // a device path: no such device
      {u"\\Device\\Harddisk0", FILE_CREATE, STATUS_ACCESS_DENIED},        // devices are opened, never made
  };
  for (const Bad& b : bad) {
    // The attributes hold a pointer to name, so resetting name is enough to aim them at the next
    // path. Every case is expected to fail, so there is no handle to close.
    RtlInitUnicodeString(&name, b.path);
    EXPECT_EQ(ZwCreateFile(&h, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, b.disposition, 0, nullptr, 0), b.status);
  }
  std::filesystem::remove_all(root);
}

// A link object keeps the target it had when opened; a target that does not
// fit tells the length it needs.
TEST(Zw, SymbolicLinkObjectsAnswerTheirTarget) {
  ASSERT_EQ(SetSymbolicLink(u"\\??\\ZwLinkTest", u"\\Device\\Somewhere\\Deep"), STATUS_SUCCESS);
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\DosDevices\\zwlinktest");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE link = nullptr;
  ASSERT_EQ(ZwOpenSymbolicLinkObject(&link, GENERIC_READ, &oa), STATUS_SUCCESS);
  // Removing the link while its handle is open shows that the queries below answer from the opened
  // object, not from the namespace.
  ASSERT_EQ(DeleteSymbolicLinkIf(u"\\??\\ZwLinkTest", LinkMatch::kAny), STATUS_SUCCESS);

  WCHAR small[8], big[64];
  UNICODE_STRING target{0, sizeof small, small};
  ULONG need = 0;
  EXPECT_EQ(ZwQuerySymbolicLinkObject(link, &target, &need), STATUS_BUFFER_TOO_SMALL);
  // The target has 22 characters, 44 bytes without a terminator, while the small buffer holds 16
  // bytes.
  EXPECT_EQ(need, 44u);
  target = {0, sizeof big, big};
  EXPECT_EQ(ZwQuerySymbolicLinkObject(link, &target, &need), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(big, target.Length / 2), u"\\Device\\Somewhere\\Deep");
  // The buffer was never initialized, so this zero was written by the query, although Length does
  // not count it.
  EXPECT_EQ(big[22], 0);
  EXPECT_EQ(ZwClose(link), STATUS_SUCCESS);
  EXPECT_EQ(ZwQuerySymbolicLinkObject(link, &target, &need), STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZwOpenSymbolicLinkObject(&link, GENERIC_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(Rtl, CountedStrings) {
  WCHAR buf[8];
  UNICODE_STRING dst{0, sizeof buf, buf}, src, a, b;
  RtlInitUnicodeString(&src, u"Morvane_server");
  RtlCopyUnicodeString(&dst, &src);  // truncated to the destination
  // The buffer holds 8 units, 16 bytes, so the copy keeps the first 8 characters and leaves no
  // room for a terminator.
  EXPECT_EQ(dst.Length, sizeof buf);
  EXPECT_EQ(std::u16string(dst.Buffer, dst.Length / 2), u"Morvane_");
  dst.Length = 0;
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"abc"), STATUS_SUCCESS);
  // "abc" has used 6 of the 16 bytes; six more characters need 12, and 18 does not fit.
  EXPECT_EQ(RtlAppendUnicodeToString(&dst, u"defghi"), STATUS_BUFFER_TOO_SMALL);
  RtlInitUnicodeString(&a, u"VQZ_1e3c");
  RtlInitUnicodeString(&b, u"vqz_1E3C");
  EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
  EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
  ULONG v = 0;
  // Conversion stops at the first character that is no digit, so the backslash ends the number
  // without making it an error.
  RtlInitUnicodeString(&a, u"12345\\x");
  EXPECT_EQ(RtlUnicodeStringToInteger(&a, 10, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 12345u);
}

// Blocks of a page or more start at a page, as the kernel's pool gives them:
// copies between them and page-aligned buffers keep their place in the page.
TEST(Pool, BlocksOfAPageOrMoreStartAtAPage) {
  // The sizes lie on both sides of 4096. Smaller blocks carry no promise about alignment, so they
  // are just allocated, filled and freed.
  for (SIZE_T n : {1, 100, 4095, 4096, 5000, 70000, 1 << 20}) {
    SCOPED_TRACE(n);
    auto* p = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, n, 0x74736554));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, n);
    if (n >= 4096) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    }
    ExFreePoolWithTag(p, 0x74736554);
  }
}
