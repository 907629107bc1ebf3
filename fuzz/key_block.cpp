// The key block reader: sectors 0 and 1 of an image as a file.
#include <cstdint>

#include "FuzzMachine.h"
#include "VolumeCreate.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::MakeMachine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const char* path = "C:\\image.bin";
  if (!fuzz::PutFile(path, data, size)) return 0;
  uint8_t key[VOLUME_KEY_MAX];
  for (uint32_t capacity : {uint32_t(16), uint32_t(sizeof key)}) {
    uint32_t version = 0, flag = 0, n = 0;
    if (ReadVolumeKeyBlock(path, &version, &flag, key, capacity, &n) && n > capacity) __builtin_trap();
    (void)GetReservedAreaSize(version, flag);
  }
  return 0;
}
