// File mappings backed by the paging file: memfd memory, shared through the
// host when named.
#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include "win32/kobject.h"
#include "sync_internal.h"
#include "win32/sync.h"

namespace {

// Creates, opens, maps and unmaps sections of shared memory. An unnamed section is a memfd made
// here and owned by a MappingObject; a named one is a RemoteObject whose descriptor and size come
// from the host's reply. MapViewOfFile takes a handle to either kind and records the length of the
// new view in a table guarded by g_viewsMutex, because munmap needs a length and UnmapViewOfFile
// is given only an address.
class MappingObject : public vandu::KObject {
 public:
  MappingObject(int fd, uint64_t size) : fd(fd), size(size) {}
  // Views outlive this close: a mapping keeps its own reference to the memory.
  ~MappingObject() override { ::close(fd); }
  const char* TypeName() const override { return "Section"; }
  const int fd;
  const uint64_t size;
};

std::mutex g_viewsMutex;
// Callers hold g_viewsMutex. The map is never freed, so views can still be unmapped while static
// destructors run.
std::map<uintptr_t, size_t>& Views() {
  static auto* v = new std::map<uintptr_t, size_t>;
  return *v;
}

constexpr DWORD kMappedAlignment = 1132;  // ERROR_MAPPED_ALIGNMENT

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

HANDLE CreateMapping(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high, DWORD low,
                     const std::string& name) {
  if (file != INVALID_HANDLE_VALUE) return Fail(ERROR_NOT_SUPPORTED);  // only paging-file sections here
  // The page protection is the low byte; section flags above it, such as SEC_COMMIT, are ignored.
  DWORD page = protect & 0xFFu;
  if (page != PAGE_READWRITE && page != PAGE_READONLY && page != PAGE_EXECUTE_READWRITE)
    return Fail(ERROR_INVALID_PARAMETER);
  uint64_t size = (uint64_t(high) << 32) | low;
  if (size == 0) return Fail(ERROR_INVALID_PARAMETER);
  if (!name.empty()) {
    vandu::CreateParams p;
    p.type = 'F';
    if (!vandu::TakeSecurity(sa, &p)) return Fail(ERROR_INVALID_PARAMETER);
    p.size = size;
    bool existed = false;
    auto obj = vandu::RemoteCreate(name, p, &existed);
    if (!obj) return nullptr;
    HANDLE h = vandu::InsertHandle(obj);
    // Set after the insertion so that this is the code the caller sees; an existing section still
    // yields a valid handle.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
  }
  int fd = ::memfd_create("section", MFD_CLOEXEC);
  if (fd < 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  // A new memfd has length zero, and touching a view past its end would raise SIGBUS.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  SetLastError(ERROR_SUCCESS);
  return vandu::InsertHandle(std::make_shared<MappingObject>(fd, size));
}

HANDLE OpenMapping(DWORD access, const std::string& name) {
  if (name.empty()) return Fail(ERROR_INVALID_PARAMETER);
  vandu::CreateParams p;
  p.type = 'F';
  p.openOnly = true;
  p.access = access;
  bool existed = false;
  auto obj = vandu::RemoteCreate(name, p, &existed);
  if (!obj) return nullptr;
  SetLastError(ERROR_SUCCESS);
  return vandu::InsertHandle(obj);
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high, DWORD low, LPCSTR name) {
  return CreateMapping(file, sa, protect, high, low, name ? vandu::NameFromAnsi(name) : std::string());
}
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high, DWORD low, LPCWSTR name) {
  return CreateMapping(file, sa, protect, high, low, name ? vandu::NameFromWide(name) : std::string());
}
HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
  return OpenMapping(access, name ? vandu::NameFromAnsi(name) : std::string());
}
HANDLE OpenFileMappingW(DWORD access, BOOL, LPCWSTR name) {
  return OpenMapping(access, name ? vandu::NameFromWide(name) : std::string());
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T bytes) {
  // Holding obj until return keeps the descriptor open through mmap, even if another thread closes
  // the handle.
  auto obj = vandu::LookupHandle(mapping);
  int fd = -1;
  uint64_t size = 0;
  if (auto m = std::dynamic_pointer_cast<MappingObject>(obj)) {
    fd = m->fd;
    size = m->size;
  } else if (auto r = std::dynamic_pointer_cast<vandu::RemoteObject>(obj); r && r->type == 'F') {
    // A view needs the rights it maps with on the handle.
    DWORD need = (access & FILE_MAP_WRITE) ? FILE_MAP_WRITE : FILE_MAP_READ;
    if ((r->access & need) != need) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    fd = r->memfd;
    size = r->size;
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  uint64_t offset = (uint64_t(high) << 32) | low;
  // Offsets follow the 64 KiB granularity of Windows, stricter than mmap's page size: 65536
  // passes, 4096 does not.
  if (offset % 65536) {
    SetLastError(kMappedAlignment);
    return nullptr;
  }
  // Testing offset first keeps size - offset from wrapping. With size 100000 and offset 65536,
  // 34464 bytes remain, so a request for 40000 fails and zero bytes maps all 34464.
  if (offset >= size || (bytes && bytes > size - offset)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  size_t len = bytes ? bytes : static_cast<size_t>(size - offset);
  int prot = PROT_READ;
  if (access & (FILE_MAP_WRITE | FILE_MAP_COPY)) prot |= PROT_WRITE;
  // Copy access alone gets private pages, so its writes never reach the section; with write access
  // as well, the view is shared.
  int flags = (access & FILE_MAP_COPY) && !(access & FILE_MAP_WRITE) ? MAP_PRIVATE : MAP_SHARED;
  void* p = ::mmap(nullptr, len, prot, flags, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard g(g_viewsMutex);
  Views()[reinterpret_cast<uintptr_t>(p)] = len;
  return p;
}

BOOL UnmapViewOfFile(LPCVOID base) {
  size_t len;
  {
    std::lock_guard g(g_viewsMutex);
    auto it = Views().find(reinterpret_cast<uintptr_t>(base));
    if (it == Views().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    len = it->second;
    // Erased before munmap: once the range is free, another thread's new view may get the same
    // address, and its entry must not be the one removed.
    Views().erase(it);
  }
  ::munmap(const_cast<void*>(base), len);
  return TRUE;
}
