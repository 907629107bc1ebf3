// The box list file: any bytes read, saved and read again; the second read
// must give the records of the first.
#include <cstdint>
#include <cstring>

#include "BoxList.h"
#include "FuzzMachine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MakeMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const char* path = "C:\\list.dat";
  if (!fuzz::PutFile(path, data, size)) return 0;
  DISK_LIST first;
  first.Load(2, path, "C:\\");
  if (!first.Save(path)) return 0;
  DISK_LIST second;
  second.Load(2, path, "C:\\");
  if (second.GetCount() != first.GetCount()) __builtin_trap();
  for (size_t i = 0; i < first.GetCount(); ++i) {
    const DISK_LIST::Record* a = first.GetRecord(i);
    const DISK_LIST::Record* b = second.GetRecord(i);
    if (a->name != b->name || a->bytes.imageNumber != b->bytes.imageNumber ||
        a->bytes.fixedLetter != b->bytes.fixedLetter)
      __builtin_trap();
  }
  return 0;
}
