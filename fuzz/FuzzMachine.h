// Shared set-up of the fuzz programs: a private machine folder (in memory
// when /dev/shm exists), removed when the program ends, and files written
// into it through the Win32 calls.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <win32/files.h>

namespace fuzz {

inline std::string& MachineRoot() {
  static std::string root;
  return root;
}

// Makes the machine once; call from LLVMFuzzerInitialize.
inline void MakeMachine() {
  if (!MachineRoot().empty()) return;
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/vandu-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  MachineRoot() = tmpl;
  setenv("VANDU_MACHINE", tmpl.c_str(), 1);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(MachineRoot(), ec);
  });
}

inline bool PutFile(const char* path, const uint8_t* data, size_t size) {
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  bool ok = size == 0 || (WriteFile(h, data, DWORD(size), &done, nullptr) && done == size);
  CloseHandle(h);
  return ok;
}

// Removes a folder of the machine with everything in it.
inline void RemoveTree(std::u16string_view windowsPath) {
  std::string host;
  DWORD error = 0;
  if (!vandu::ResolvePath(windowsPath, &host, &error)) return;
  std::error_code ec;
  std::filesystem::remove_all(host, ec);
}

}  // namespace fuzz

namespace fuzz {

// Bytes of all files below a folder of the machine.
inline uint64_t TreeBytes(std::u16string_view windowsPath) {
  std::string host;
  DWORD error = 0;
  if (!vandu::ResolvePath(windowsPath, &host, &error)) return 0;
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(host, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

}  // namespace fuzz
