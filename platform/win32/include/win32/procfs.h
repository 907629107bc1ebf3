// Reading the kernel's process and system tables (/proc) with calls that
// answer errors, never exceptions: a process may end between any two reads,
// and its files then fail with ENOENT or ESRCH ("gone").
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vandu::procfs {

// Whether an error says the file or its process is no more.
inline bool Gone(int error) { return error == 2 /* ENOENT */ || error == 3 /* ESRCH */; }

// The whole of a file (at most `limit` bytes) into *out: 0, or the errno.
int Read(const std::string& path, std::string* out, size_t limit = 4u << 20);
// A file of process `pid` ("stat", "status", "environ", ...).
int ReadOf(uint32_t pid, const char* name, std::string* out, size_t limit = 4u << 20);
// The uid owning /proc/<pid> (the process's effective uid; root's for a
// process that is not dumpable): 0, or the errno.
int OwnerOf(uint32_t pid, uint32_t* uid);
// Calls fn for each process listed, until it answers false: 0, or the errno.
int ForEachProcess(const std::function<bool(uint32_t pid)>& fn);
// Calls fn with each thread of process `pid` listed (its task ids), until
// it answers false: 0, or the errno.
int ForEachThread(uint32_t pid, const std::function<bool(uint32_t tid)>& fn);
// Calls fn with the target of each open descriptor of process `pid`
// ("socket:[123]", a path, ...), until it answers false: 0, or the errno.
int ForEachFdTarget(uint32_t pid, const std::function<bool(std::string_view target)>& fn);

}  // namespace vandu::procfs
