// The single-file archive reader: any .vk file is opened (password "fuzz"),
// its entries are extracted, and a commit of what was read opens again with
// the same entries. Nothing extracted is larger than its entry says.
#include <cstdint>
#include <string>

#include "FuzzMachine.h"
#include "SingleArchive.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MakeMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  const char* path = "C:\\a.vk";
  if (!fuzz::PutFile(path, data, size)) return 0;
  fuzz::RemoveTree(u"C:\\out");
  CreateDirectoryA("C:\\out", nullptr);
  mrv::SingleArchive a;
  DWORD error = 0;
  if (!a.Open(path, "fuzz", &error)) return 0;
  size_t count = a.Entries().size();
  for (size_t i = 0; i < count && i < 16; ++i) {
    const mrv::SingleEntry& e = a.Entries()[i];
    if (e.attributes & FILE_ATTRIBUTE_DIRECTORY || e.originalSize > (16u << 20)) continue;
    std::string out = "C:\\out\\" + std::to_string(i);
    uint64_t progress = 0;
    // A whole file of the entry's size, or nothing.
    bool ok = a.ExtractFile(i, out.c_str(), &progress, nullptr, &error);
    if (fuzz::TreeBytes(u"C:\\out") != (ok ? e.originalSize : 0)) __builtin_trap();
    fuzz::RemoveTree(u"C:\\out");
    CreateDirectoryA("C:\\out", nullptr);
  }
  if (a.ReadOnly() || !a.Commit()) return 0;
  a.Close();
  if (!a.Open(path, "fuzz", &error) || a.Entries().size() != count) __builtin_trap();
  return 0;
}
