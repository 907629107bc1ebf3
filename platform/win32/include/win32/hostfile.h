// Host files as the platform reaches them: open, read, write, sync, stat,
// list, rename, remove. Every call answers 0 or an errno and never throws.
// Faults set for the machine (`vmachine fault`) are injected here, per host
// path; with none set a call costs one load of a shared word.
// Platform code only: product code reaches files through the Win32 and
// kernel file calls, which go through these.
#pragma once
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vandu::hostfile {

int Open(const char* path, int flags, unsigned mode, int* fd) noexcept;
int OpenAt(int dirFd, const char* name, int flags, unsigned mode, int* fd) noexcept;
int Close(int fd) noexcept;
// One transfer (EINTR taken again); `offset` < 0: at the descriptor's position.
int Read(int fd, void* buffer, size_t size, int64_t offset, size_t* done) noexcept;
int Write(int fd, const void* buffer, size_t size, int64_t offset, size_t* done) noexcept;
// The whole of `size` bytes or an error; `*done` holds what went before it.
int WriteAll(int fd, const void* buffer, size_t size, int64_t offset, size_t* done = nullptr) noexcept;
int Sync(int fd) noexcept;
int SyncData(int fd) noexcept;
int Stat(int fd, struct stat* st) noexcept;
int StatAt(int dirFd, const char* name, struct stat* st, int flags) noexcept;
int Truncate(int fd, int64_t size) noexcept;
int Allocate(int fd, int mode, int64_t offset, int64_t length) noexcept;

struct Entry {
  std::string name;
  unsigned char type = 0;  // DT_*
};
// The names in folder `dirFd` (without "." and ".."); `dirFd` is left open.
int List(int dirFd, std::vector<Entry>* out) noexcept;
int RenameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept;
int RemoveAt(int dirFd, const char* name, int flags) noexcept;
int MakeDirAt(int dirFd, const char* name, unsigned mode) noexcept;

// Whole small files, written as a store must: a temporary beside the file,
// its fsync, a rename over the file, the folder's fsync.
int ReadWhole(const std::string& path, std::string* data) noexcept;
int ReplaceWhole(const std::string& path, const std::string& data, unsigned mode = 0600) noexcept;

// Faults of a machine, kept in `<root>/faults` and seen by each of its
// processes at their next call. A fault applies to a host path and what is
// under it, from its `after`-th following operation there on.
enum class Fault : int32_t {
  kNone = 0,
  kNoSpace,     // ENOSPC from writes that need space, creations and growth
  kIo,          // EIO from every operation
  kShortWrite,  // one write that needs space puts half its bytes, those after it fail with ENOSPC
  kVanish,      // ENOENT by path, ESTALE on open descriptors
};
bool ParseFault(const std::string& word, Fault* fault);
const char* FaultName(Fault fault);
struct FaultRule {
  std::string path;
  Fault fault = Fault::kNone;
  uint32_t after = 0;
  uint32_t seen = 0;  // operations counted so far
};
int SetFault(const std::string& root, const std::string& hostPath, Fault fault, uint32_t after) noexcept;
int ClearFaults(const std::string& root) noexcept;
int ListFaults(const std::string& root, std::vector<FaultRule>* out) noexcept;
// Creates the machine's (empty) fault table; the host does at its start.
int PrepareFaults(const std::string& root) noexcept;

// What an operation on `path` meets: 0 or the errno a fault injects. For a
// write, `*shortBy` (when given) becomes the bytes to leave out of it. For
// stores that keep their own I/O (the registry's database) to ask the seam.
// A write that needs no new space (within the file, over no hole) is an
// overwrite: a full disk lets it through, as a real one does.
enum class Op { kOpen, kCreate, kRead, kWrite, kOverwrite, kSync, kStat, kList, kRename, kRemove, kGrow };
int Injected(Op op, const char* path, size_t size = 0, size_t* shortBy = nullptr) noexcept;
// The same for a file a store keeps beside its own (a database's journal):
// a fault under either path meets it, counted once.
int InjectedFor(Op op, const char* path, const char* store, size_t size = 0, size_t* shortBy = nullptr) noexcept;
// The same for an open descriptor (its path as /proc tells it).
int InjectedFd(Op op, int fd, size_t size = 0, size_t* shortBy = nullptr) noexcept;
bool FaultsActive() noexcept;

}  // namespace vandu::hostfile
