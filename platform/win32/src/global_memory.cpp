// Global memory blocks: a size header in front of the bytes; the handle is
// the block's address, so a fixed block's handle is its pointer.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "win32/base.h"
#include "win32/global.h"

namespace {

// Sits directly in front of the address handed out as the handle. The size is the count the caller
// asked for, zero included.
struct Header {
  SIZE_T size;
  SIZE_T locks;
};

// Allocated once and not deleted, so it outlives static destructors. It guards the block set and,
// once a block is in the set, its header.
std::mutex& Mu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::set<void*>& Blocks() {
  static std::set<void*>* s = new std::set<void*>;
  return *s;
}

// The caller must hold Mu(). The set lookup comes before the pointer arithmetic, so a foreign or
// freed handle gives null and its memory is not touched.
Header* HeaderOf(HGLOBAL h) {
  if (!h || !Blocks().count(h)) return nullptr;
  return reinterpret_cast<Header*>(static_cast<char*>(h) - sizeof(Header));
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  // A request for 0 bytes still reserves one byte behind the header; GlobalSize reports 0 for it.
  auto* raw = static_cast<char*>(std::malloc(sizeof(Header) + (bytes ? bytes : 1)));
  if (!raw) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* h = reinterpret_cast<Header*>(raw);
  h->size = bytes;
  h->locks = 0;
  if (flags & GMEM_ZEROINIT) std::memset(raw + sizeof(Header), 0, bytes);
  std::lock_guard<std::mutex> g(Mu());
  Blocks().insert(raw + sizeof(Header));
  return raw + sizeof(Header);
}

LPVOID GlobalLock(HGLOBAL block) {
  std::lock_guard<std::mutex> g(Mu());
  Header* h = HeaderOf(block);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++h->locks;
  return block;
}

BOOL GlobalUnlock(HGLOBAL block) {
  std::lock_guard<std::mutex> g(Mu());
  Header* h = HeaderOf(block);
  if (!h || !h->locks) {
    SetLastError(h ? ERROR_NOT_LOCKED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // After two locks, the first unlock returns TRUE and the second FALSE. That FALSE leaves the
  // last error unchanged, unlike the failures above.
  return --h->locks ? TRUE : FALSE;
}

SIZE_T GlobalSize(HGLOBAL block) {
  std::lock_guard<std::mutex> g(Mu());
  Header* h = HeaderOf(block);
  return h ? h->size : 0;
}

// Success is null; a failure hands the same handle back. Outstanding locks do not prevent the
// free.
HGLOBAL GlobalFree(HGLOBAL block) {
  std::lock_guard<std::mutex> g(Mu());
  Header* h = HeaderOf(block);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return block;
  }
  Blocks().erase(block);
  std::free(h);
  return nullptr;
}
