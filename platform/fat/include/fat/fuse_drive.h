// Serves a FAT volume at a host folder through FUSE, so host programs and
// the platform's file calls see its files. DOS attributes and creation
// times appear as the extended attributes the platform's file layer uses.
#pragma once
#include <memory>
#include <string>

#include "fat/volume.h"

namespace vandu::fat {

class FuseDrive {
 public:
  // Mounts at folder (an existing empty directory) and serves from worker
  // threads. Null with *error a negative errno.
  static std::unique_ptr<FuseDrive> Start(std::shared_ptr<Volume> volume, const std::string& folder, int* error);
  ~FuseDrive();
  // Unmounts, waits for the workers, and flushes the volume.
  int Stop();
  Volume& volume();
  const std::string& folder() const;
  // While locked, opening or creating files fails with EACCES.
  void SetLocked(bool locked);

  struct State;

 private:
  explicit FuseDrive(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace vandu::fat
