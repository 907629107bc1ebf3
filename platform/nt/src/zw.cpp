// Kernel handles and the Zw file calls. Files are host files of the
// machine's drives: "\??\X:\dir\name" goes through the drive table as the
// user-mode file calls do.
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

// The user-mode file layer first: its access and share constants stand.
#include "win32/files.h"
#include "win32/hostfile.h"
#include "nt/iomgr.h"
#include "nt_internal.h"
#include "ntddk.h"

namespace hostfile = vandu::hostfile;

namespace vandu::detail {
// The DOS attributes of a host file (the platform's file layer).
bool WriteAttributes(const std::string& host, DWORD attributes, int fd);
}  // namespace vandu::detail

namespace vandu::nt {

// Keeps the table of kernel handles and serves the Zw calls on files, devices and symbolic links.
// ZwCreateFile turns a name into a ZwFile, which holds either a host descriptor or a device's file
// object, and enters it in the table. The file calls look the handle up, which takes a reference,
// then work on the descriptor or pass a request to the driver through DeviceRequest, and drop the
// reference at the end. ZwClose removes the handle and drops the table's reference, so a file
// stays alive until a call still running on it has finished.
struct ZwFile {
  // The first reference belongs to the creator, who hands it to the handle table.
  std::atomic<LONG> refs{1};
  // Stays -1 for a file on a device.
  int fd = -1;
  PFILE_OBJECT device = nullptr;  // a file on a device ("\Device\..."): requests go to its driver
  std::string host;               // the host path, for the file's DOS attributes
  // The byte offset for transfers that bring none of their own; guarded by mutex.
  LONGLONG position = 0;
  std::mutex mutex;
};

void ReferenceZwFile(ZwFile* f) { f->refs++; }
void DereferenceZwFile(ZwFile* f) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference and
  // nobody else can reach f.
  if (f->refs.fetch_sub(1) == 1) {
    if (f->fd >= 0) ::close(f->fd);
    if (f->device) CloseFile(f->device);
    delete f;
  }
}

namespace {

struct Entry {
  PVOID object;
  // The object is an untyped pointer; kind is what tells Dereference how to release it.
  KernelHandleKind kind;
};
// The mutex and the table are made with new and not destroyed, so a thread still running while the
// process exits can use them.
std::mutex& g_handleMutex = *new std::mutex;
std::map<uintptr_t, Entry>& g_handles = *new std::map<uintptr_t, Entry>;
uintptr_t g_nextHandle = 0x80000004;  // kernel handles look like Windows' (high bit set)

// An opened symbolic-link object: its target as it was when opened.
struct LinkObject {
  std::u16string target;
};

// Threads and files drop one reference, but a link has no count and is deleted outright.
void Dereference(const Entry& e) {
  if (e.kind == KernelHandleKind::Thread)
    DereferenceThread(e.object);
  else if (e.kind == KernelHandleKind::Link)
    delete static_cast<LinkObject*>(e.object);
  else
    DereferenceZwFile(static_cast<ZwFile*>(e.object));
}

}  // namespace

// Takes over the caller's reference and adds none, so the caller must not release the object
// afterwards.
HANDLE InsertKernelHandle(PVOID object, KernelHandleKind kind) {
  std::lock_guard lock(g_handleMutex);
  uintptr_t h = g_nextHandle;
  // Values go up by 4 and closed ones are not handed out again, so a stale handle finds no entry
  // instead of someone else's object.
  g_nextHandle += 4;
  g_handles[h] = {object, kind};
  return reinterpret_cast<HANDLE>(h);
}

// A handle of another kind is treated as unknown. The reference is taken while the table is
// locked; otherwise ZwClose could free the object between the find and the count. Links are not
// counted, so a link's pointer lasts until its handle is closed.
PVOID LookupKernelHandle(HANDLE h, KernelHandleKind kind) {
  std::lock_guard lock(g_handleMutex);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_handles.end() || it->second.kind != kind) return nullptr;
  if (kind == KernelHandleKind::Thread)
    ReferenceThread(it->second.object);
  else if (kind == KernelHandleKind::File)
    ReferenceZwFile(static_cast<ZwFile*>(it->second.object));
  return it->second.object;
}

}  // namespace vandu::nt

using vandu::nt::KernelHandleKind;
using vandu::nt::ZwFile;

NTSTATUS ZwClose(HANDLE handle) {
  vandu::nt::Entry e;
  {
    std::lock_guard lock(vandu::nt::g_handleMutex);
    auto it = vandu::nt::g_handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == vandu::nt::g_handles.end()) return STATUS_INVALID_HANDLE;
    // The entry is copied out and erased under the lock, so of two closes of one handle the second
    // gets STATUS_INVALID_HANDLE. The release comes after the lock is dropped, as it may close a
    // device's file object.
    e = it->second;
    vandu::nt::g_handles.erase(it);
  }
  vandu::nt::Dereference(e);
  return STATUS_SUCCESS;
}

// Accepts thread handles alone; a file or link handle gives STATUS_INVALID_HANDLE. The caller owns
// the added reference and must drop it.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, PVOID, KPROCESSOR_MODE, PVOID* object, PVOID) {
  PVOID o = vandu::nt::LookupKernelHandle(handle, KernelHandleKind::Thread);
  if (!o) return STATUS_INVALID_HANDLE;
  *object = o;
  return STATUS_SUCCESS;
}

namespace {

NTSTATUS FromErrno(int e) {
  switch (e) {
    // Mapping 0 to success lets ZwFlushBuffersFile pass on a host result without a test of its
    // own.
    case 0: return STATUS_SUCCESS;
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOSPC: return STATUS_DISK_FULL;
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    case EIO: return STATUS_IO_DEVICE_ERROR;
    case ESTALE: return STATUS_FILE_INVALID;
    case EINVAL: return STATUS_INVALID_PARAMETER;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// "\??\X:\path" (or "\DosDevices\X:\path") to the host file through the
// machine's drive table; anything but a drive path is refused.
NTSTATUS HostPath(PUNICODE_STRING name, std::string* out) {
  if (!name || !name->Buffer) return STATUS_OBJECT_NAME_INVALID;
  // Length counts bytes, and the buffer need not end in a zero, so the string is built from
  // pointer and count.
  std::u16string s(name->Buffer, name->Length / 2);
  bool prefixed = false;
  for (std::u16string_view prefix : {std::u16string_view(u"\\??\\"), std::u16string_view(u"\\DosDevices\\")}) {
    if (s.size() >= prefix.size()) {
      std::u16string head = s.substr(0, prefix.size());
      for (auto& c : head)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      // The prefix is upcased as well, since "\DosDevices\" has lower-case letters of its own.
      std::u16string want(prefix);
      for (auto& c : want)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      if (head == want) {
        s = s.substr(prefix.size());
        prefixed = true;
        break;
      }
    }
  }
  // What remains must start with a letter position, a colon and a backslash: "C:\" is the shortest
  // form that passes, and the drive-relative "C:a" is refused.
  if (!prefixed || s.size() < 3 || s[1] != u':' || s[2] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  DWORD error = 0;
  if (!vandu::ResolvePath(s, out, &error)) {
    switch (error) {
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE: return STATUS_OBJECT_PATH_NOT_FOUND;
      default: return STATUS_OBJECT_NAME_INVALID;
    }
  }
  return STATUS_SUCCESS;
}

// On success the caller holds a reference and must give it back with DereferenceZwFile on every
// way out.
ZwFile* Lookup(HANDLE h) { return static_cast<ZwFile*>(vandu::nt::LookupKernelHandle(h, KernelHandleKind::File)); }

}  // namespace

namespace {

// "\Device\NAME[\rest]": a file on a device of the namespace.
bool IsDevicePath(PUNICODE_STRING name) {
  // Kept in upper case because the loop below upcases just the name's side.
  constexpr std::u16string_view prefix = u"\\DEVICE\\";
  // The <= asks for at least one character after the prefix, so "\Device\" alone does not count as
  // a device path.
  if (!name || !name->Buffer || name->Length / 2 <= prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = name->Buffer[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// Sends the request, waits for it and uses up the caller's reference to f, so f must not be
// touched after the call. The status block may be null here.
NTSTATUS DeviceRequest(ZwFile* f, vandu::nt::IoRequest& q, void* output, PIO_STATUS_BLOCK iosb) {
  ULONG_PTR info = 0;
  NTSTATUS status = vandu::nt::SubmitAndWait(f->device, q, output, &info);
  if (iosb) {
    iosb->Status = status;
    iosb->Information = info;
  }
  vandu::nt::DereferenceZwFile(f);
  return status;
}

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK iosb,
                      PLARGE_INTEGER, ULONG, ULONG shareAccess, ULONG disposition, ULONG options, PVOID, ULONG) {
  if (!file || !attributes || !iosb) return STATUS_INVALID_PARAMETER;
  if (IsDevicePath(attributes->ObjectName)) {
    // A device is opened, never made.
    if (disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return iosb->Status = STATUS_ACCESS_DENIED;
    if (options & FILE_DIRECTORY_FILE) return iosb->Status = STATUS_NOT_A_DIRECTORY;
    const std::u16string name(attributes->ObjectName->Buffer, attributes->ObjectName->Length / 2);
    PFILE_OBJECT object = nullptr;
    NTSTATUS st = vandu::nt::OpenFile(name, access, shareAccess, &object);
    if (!NT_SUCCESS(st)) return iosb->Status = st;
    // The ZwFile now owns the file object, and its last release calls CloseFile.
    auto* f = new ZwFile;
    f->device = object;
    *file = vandu::nt::InsertKernelHandle(f, KernelHandleKind::File);
    iosb->Information = FILE_OPENED;
    return iosb->Status = STATUS_SUCCESS;
  }
  std::string path;
  if (NTSTATUS st = HostPath(attributes->ObjectName, &path); !NT_SUCCESS(st)) return iosb->Status = st;
  if (options & FILE_DIRECTORY_FILE) {
    // An existing folder, opened for its information.
    struct stat ds;
    if (disposition != FILE_OPEN) return iosb->Status = STATUS_NOT_SUPPORTED;
    if (int e = hostfile::StatAt(AT_FDCWD, path.c_str(), &ds, 0)) return iosb->Status = FromErrno(e);
    // Checked before the open so that a plain file is reported as STATUS_NOT_A_DIRECTORY; an
    // ENOTDIR from the open would become STATUS_OBJECT_PATH_NOT_FOUND.
    if (!S_ISDIR(ds.st_mode)) return iosb->Status = STATUS_NOT_A_DIRECTORY;
    int fd;
    if (int e = hostfile::Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &fd))
      return iosb->Status = FromErrno(e);
    auto* f = new ZwFile;
    f->fd = fd;
    f->host = path;
    *file = vandu::nt::InsertKernelHandle(f, KernelHandleKind::File);
    iosb->Information = FILE_OPENED;
    return iosb->Status = STATUS_SUCCESS;
  }
  bool write = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
  bool read = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
  // Write access alone opens O_WRONLY, read and write together O_RDWR, and a mask with neither
  // falls back to O_RDONLY.
  int flags = O_CLOEXEC | (write ? (read || !write ? O_RDWR : O_WRONLY) : O_RDONLY);
  struct stat st;
  // The result serves the folder check and the Information value; whether the open may create the
  // file is decided by the flags.
  bool exists = hostfile::StatAt(AT_FDCWD, path.c_str(), &st, 0) == 0;
  if (exists && S_ISDIR(st.st_mode)) return iosb->Status = STATUS_FILE_IS_A_DIRECTORY;
  ULONG_PTR info = FILE_OPENED;
  switch (disposition) {
    case FILE_OPEN: break;
    case FILE_CREATE:
      // O_EXCL makes the open fail on an existing file, which comes back as
      // STATUS_OBJECT_NAME_COLLISION.
      flags |= O_CREAT | O_EXCL;
      info = FILE_CREATED;
      break;
    case FILE_OPEN_IF:
      flags |= O_CREAT;
      info = exists ? FILE_OPENED : FILE_CREATED;
      break;
    case FILE_OVERWRITE:
      // Without O_CREAT a missing file fails with ENOENT, which gives
      // STATUS_OBJECT_NAME_NOT_FOUND.
      flags |= O_TRUNC;
      info = FILE_OVERWRITTEN;
      break;
    case FILE_OVERWRITE_IF:
    case FILE_SUPERSEDE:
      flags |= O_CREAT | O_TRUNC;
      // Both cases truncate and differ in the report: an existing file gives FILE_SUPERSEDED or
      // FILE_OVERWRITTEN, a missing one FILE_CREATED.
      info = exists ? (disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN) : FILE_CREATED;
      break;
    default: return iosb->Status = STATUS_INVALID_PARAMETER;
  }
  // POSIX leaves O_TRUNC on a read-only open undefined, so a caller who asked for no write access
  // gets a read-write descriptor when the file is to be emptied.
  if ((flags & O_TRUNC) && !write) flags = (flags & ~O_ACCMODE) | O_RDWR;
  int fd;
  // A new file is readable and writable by its owner alone.
  if (int e = hostfile::Open(path.c_str(), flags, 0600, &fd)) return iosb->Status = FromErrno(e);
  auto* f = new ZwFile;
  f->fd = fd;
  f->host = path;
  *file = vandu::nt::InsertKernelHandle(f, KernelHandleKind::File);
  iosb->Status = STATUS_SUCCESS;
  iosb->Information = info;
  return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE file, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length,
                    PLARGE_INTEGER byteOffset, PULONG) {
  ZwFile* f = Lookup(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (f->device) {
    vandu::nt::IoRequest q;
    q.major = IRP_MJ_READ;
    // The handle's own position is not used for devices; a missing offset means 0.
    q.offset = byteOffset ? byteOffset->QuadPart : 0;
    q.outputLength = length;
    q.buffer = buffer;
    // A buffered device fills a copy of the I/O manager's own.
    return DeviceRequest(f, q, buffer, iosb);
  }
  size_t done = 0;
  NTSTATUS status = STATUS_SUCCESS;
  {
    // With an offset of its own a transfer leaves the others of the handle
    // running; only the position is shared.
    std::unique_lock lock(f->mutex);
    // Without an offset the lock is held for the whole transfer, so two such reads on one handle
    // get successive ranges and not the same one.
    LONGLONG at = byteOffset ? byteOffset->QuadPart : f->position;
    if (byteOffset) lock.unlock();
    // A read may return less than asked: with length 100 and 60 bytes read, the next round asks
    // for 40 at at + 60. It ends at the full length, an error or the end of the file.
    while (done < length) {
      size_t n = 0;
      if (int e = hostfile::Read(f->fd, static_cast<char*>(buffer) + done, length - done,
                                 at + static_cast<LONGLONG>(done), &n)) {
        status = FromErrno(e);
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    // End of file is reported when not one byte was read. A shorter read succeeds with its count
    // in Information, and so does a request for 0 bytes.
    if (NT_SUCCESS(status) && done == 0 && length > 0) status = STATUS_END_OF_FILE;
    if (!lock.owns_lock()) lock.lock();
    // A transfer with its own offset moves the position too: 100 bytes read at 4096 leave it at
    // 4196. When several overlap, the last to finish sets it.
    f->position = at + static_cast<LONGLONG>(done);
  }
  iosb->Status = status;
  iosb->Information = done;
  vandu::nt::DereferenceZwFile(f);
  return status;
}

NTSTATUS ZwWriteFile(HANDLE file, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length,
                     PLARGE_INTEGER byteOffset, PULONG) {
  ZwFile* f = Lookup(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (f->device) {
    vandu::nt::IoRequest q;
    q.major = IRP_MJ_WRITE;
    q.offset = byteOffset ? byteOffset->QuadPart : 0;
    q.input = buffer;
    q.inputLength = length;
    return DeviceRequest(f, q, nullptr, iosb);
  }
  NTSTATUS status = STATUS_SUCCESS;
  size_t done = 0;
  {
    std::unique_lock lock(f->mutex);
    LONGLONG at = byteOffset ? byteOffset->QuadPart : f->position;
    if (byteOffset) lock.unlock();
    // done is used for Information and the new position even when the write fails, so the caller
    // can see how far it got.
    if (int e = hostfile::WriteAll(f->fd, buffer, length, at, &done)) status = FromErrno(e);
    if (!lock.owns_lock()) lock.lock();
    f->position = at + static_cast<LONGLONG>(done);
  }
  iosb->Status = status;
  iosb->Information = done;
  vandu::nt::DereferenceZwFile(f);
  return status;
}

NTSTATUS ZwQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                                FILE_INFORMATION_CLASS infoClass) {
  ZwFile* f = Lookup(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (f->device) {  // a device's size and geometry come from its disk requests
    vandu::nt::DereferenceZwFile(f);
    return iosb->Status = STATUS_INVALID_DEVICE_REQUEST;
  }
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR bytes = 0;
  struct stat st;
  if (int e = hostfile::Stat(f->fd, &st)) {
    status = FromErrno(e);
  } else if (infoClass == FileStandardInformation) {
    // The size is checked before anything is stored, and on a mismatch info stays untouched and
    // Information is 0.
    if (length < sizeof(FILE_STANDARD_INFORMATION)) {
      status = STATUS_INFO_LENGTH_MISMATCH;
    } else {
      auto* p = static_cast<FILE_STANDARD_INFORMATION*>(info);
      *p = {};
      p->EndOfFile.QuadPart = st.st_size;
      // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are
      // 4096 bytes. A sparse file can thus show less here than in EndOfFile.
      p->AllocationSize.QuadPart = static_cast<LONGLONG>(st.st_blocks) * 512;
      p->NumberOfLinks = static_cast<ULONG>(st.st_nlink);
      bytes = sizeof *p;
    }
  } else if (infoClass == FilePositionInformation) {
    if (length < sizeof(FILE_POSITION_INFORMATION)) {
      status = STATUS_INFO_LENGTH_MISMATCH;
    } else {
      // The position is changed by transfers under this lock, so reading it may wait for one that
      // runs without an offset.
      std::lock_guard lock(f->mutex);
      static_cast<FILE_POSITION_INFORMATION*>(info)->CurrentByteOffset.QuadPart = f->position;
      bytes = sizeof(FILE_POSITION_INFORMATION);
    }
  } else if (infoClass == FileBasicInformation) {
    if (length < sizeof(FILE_BASIC_INFORMATION)) {
      status = STATUS_INFO_LENGTH_MISMATCH;
    } else {
      auto* p = static_cast<FILE_BASIC_INFORMATION*>(info);
      *p = {};
      // Turns Unix time into 100-nanosecond units since 1601; the constant is the span from 1601
      // to 1970 in those units. One second and 500 nanoseconds after 1970 add 10000000 + 5.
      auto ft = [](const timespec& t) { return 116444736000000000LL + t.tv_sec * 10000000LL + t.tv_nsec / 100; };
      p->LastWriteTime.QuadPart = ft(st.st_mtim);
      p->LastAccessTime.QuadPart = ft(st.st_atim);
      p->ChangeTime.QuadPart = ft(st.st_ctim);
      // The change time stands in for the creation time, so it moves when the file's metadata
      // changes.
      p->CreationTime.QuadPart = p->ChangeTime.QuadPart;
      p->FileAttributes = FILE_ATTRIBUTE_NORMAL;
      bytes = sizeof *p;
    }
  } else {
    status = STATUS_INVALID_INFO_CLASS;
  }
  iosb->Status = status;
  iosb->Information = bytes;
  vandu::nt::DereferenceZwFile(f);
  return status;
}

NTSTATUS ZwSetInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID info, ULONG length,
                              FILE_INFORMATION_CLASS infoClass) {
  ZwFile* f = Lookup(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (f->device) {
    vandu::nt::DereferenceZwFile(f);
    return iosb->Status = STATUS_INVALID_DEVICE_REQUEST;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (infoClass == FileEndOfFileInformation) {
    if (length < sizeof(FILE_END_OF_FILE_INFORMATION))
      status = STATUS_INFO_LENGTH_MISMATCH;
    else if (int e = hostfile::Truncate(f->fd, static_cast<FILE_END_OF_FILE_INFORMATION*>(info)->EndOfFile.QuadPart))
      status = FromErrno(e);
  } else if (infoClass == FileBasicInformation) {
    // The DOS attributes and the last-access and last-write times; a value
    // of 0 leaves its field unchanged (the host keeps no creation time, and
    // the change time is its own).
    const auto* b = static_cast<FILE_BASIC_INFORMATION*>(info);
    // The reverse of the conversion in ZwQueryInformationFile: 10000005 units past 1970 become 1
    // second and 500 nanoseconds. UTIME_OMIT tells futimens to leave that time alone.
    auto ts = [](const LARGE_INTEGER& t) {
      timespec r{0, UTIME_OMIT};
      if (t.QuadPart) {
        const LONGLONG u = t.QuadPart - 116444736000000000LL;
        r.tv_sec = static_cast<time_t>(u / 10000000);
        r.tv_nsec = static_cast<long>((u % 10000000) * 100);
      }
      return r;
    };
    // The length test has to come first, because the later branches read fields through b.
    // Attributes are written before the times, and if that fails the times are not set.
    if (length < sizeof(FILE_BASIC_INFORMATION)) {
      status = STATUS_INFO_LENGTH_MISMATCH;
    } else if (b->FileAttributes && !vandu::detail::WriteAttributes(f->host, b->FileAttributes, f->fd)) {
      status = STATUS_ACCESS_DENIED;
    } else if (b->LastAccessTime.QuadPart || b->LastWriteTime.QuadPart) {
      // futimens expects the access time first, then the write time.
      const timespec times[2] = {ts(b->LastAccessTime), ts(b->LastWriteTime)};
      if (::futimens(f->fd, times) != 0) status = FromErrno(errno);
    }
  } else if (infoClass == FilePositionInformation) {
    if (length < sizeof(FILE_POSITION_INFORMATION)) {
      status = STATUS_INFO_LENGTH_MISMATCH;
    } else {
      std::lock_guard lock(f->mutex);
      // Just stores the number; the file is not touched until a transfer without an offset starts
      // from it.
      f->position = static_cast<FILE_POSITION_INFORMATION*>(info)->CurrentByteOffset.QuadPart;
    }
  } else {
    status = STATUS_INVALID_INFO_CLASS;
  }
  iosb->Status = status;
  iosb->Information = 0;
  vandu::nt::DereferenceZwFile(f);
  return status;
}

NTSTATUS ZwFlushBuffersFile(HANDLE file, PIO_STATUS_BLOCK iosb) {
  ZwFile* f = Lookup(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (f->device) {
    vandu::nt::IoRequest q;
    q.major = IRP_MJ_FLUSH_BUFFERS;
    return DeviceRequest(f, q, nullptr, iosb);
  }
  // SyncData returns an errno value, with 0 for success, which FromErrno maps directly.
  NTSTATUS status = FromErrno(hostfile::SyncData(f->fd));
  iosb->Status = status;
  iosb->Information = 0;
  vandu::nt::DereferenceZwFile(f);
  return status;
}

NTSTATUS ZwStartWriteback(HANDLE file) {
  ZwFile* f = Lookup(file);
  if (!f) return STATUS_INVALID_HANDLE;
  NTSTATUS status = STATUS_SUCCESS;
  // Offset 0 with length 0 covers the whole file. The call starts writing dirty pages and does not
  // wait for them, so success here says nothing about data being on disk; ZwFlushBuffersFile is
  // the call for that. A device is left alone and reports success.
  if (!f->device && ::sync_file_range(f->fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) status = FromErrno(errno);
  vandu::nt::DereferenceZwFile(f);
  return status;
}

NTSTATUS ZwPrefetchFile(HANDLE file, LONGLONG offset, ULONG length) {
  ZwFile* f = Lookup(file);
  if (!f) return STATUS_INVALID_HANDLE;
  // The read-ahead is a hint, so a device or a negative offset is skipped and counts as success.
  // posix_fadvise returns its error directly and does not set errno; a length of 0 means up to the
  // end of the file.
  int e = f->device || offset < 0 ? 0 : ::posix_fadvise(f->fd, offset, length, POSIX_FADV_WILLNEED);
  vandu::nt::DereferenceZwFile(f);
  return e ? FromErrno(e) : STATUS_SUCCESS;
}

NTSTATUS ZwDeviceIoControlFile(HANDLE file, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK iosb, ULONG code, PVOID input,
                               ULONG inputLength, PVOID output, ULONG outputLength) {
  ZwFile* f = Lookup(file);
  if (!f) return STATUS_INVALID_HANDLE;
  // Control codes need a driver to answer them, so a handle on a host file is refused.
  if (!f->device) {
    vandu::nt::DereferenceZwFile(f);
    return iosb->Status = STATUS_INVALID_DEVICE_REQUEST;
  }
  vandu::nt::IoRequest q;
  q.major = IRP_MJ_DEVICE_CONTROL;
  q.code = code;
  q.input = input;
  q.inputLength = inputLength;
  q.outputLength = outputLength;
  return DeviceRequest(f, q, output, iosb);
}

// ---- symbolic-link objects ---------------------------------------------------
NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE link, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
  if (!link || !attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer)
    return STATUS_INVALID_PARAMETER;
  std::u16string name(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(WCHAR));
  auto* object = new (std::nothrow) vandu::nt::LinkObject;
  if (!object) return STATUS_INSUFFICIENT_RESOURCES;
  // The target is looked up once, here, so a link changed later still reads as it was through this
  // handle.
  NTSTATUS s = vandu::nt::QuerySymbolicLink(name, &object->target);
  if (!NT_SUCCESS(s)) {
    // The object is not in the table yet, so no ZwClose would free it.
    delete object;
    return s;
  }
  *link = vandu::nt::InsertKernelHandle(object, KernelHandleKind::Link);
  return STATUS_SUCCESS;
}

NTSTATUS ZwQuerySymbolicLinkObject(HANDLE link, PUNICODE_STRING target, PULONG returnedLength) {
  auto* object = static_cast<vandu::nt::LinkObject*>(vandu::nt::LookupKernelHandle(link, KernelHandleKind::Link));
  if (!object) return STATUS_INVALID_HANDLE;
  if (!target) return STATUS_INVALID_PARAMETER;
  const size_t bytes = object->target.size() * sizeof(WCHAR);
  // Set before the size check so that a caller with too small a buffer learns what to allocate: a
  // target of 10 characters reports 20 bytes. The terminator is not counted.
  if (returnedLength) *returnedLength = static_cast<ULONG>(bytes);
  if (bytes > target->MaximumLength || !target->Buffer) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(target->Buffer, object->target.data(), bytes);
  target->Length = static_cast<USHORT>(bytes);
  // The terminator is optional: a buffer of exactly the target's size still succeeds, without one,
  // so callers must go by Length.
  if (bytes + sizeof(WCHAR) <= target->MaximumLength) target->Buffer[object->target.size()] = 0;
  return STATUS_SUCCESS;
}
