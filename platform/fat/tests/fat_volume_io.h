// Whole-file writes and reads through the FAT core's handle calls.
#pragma once
#include <algorithm>
#include <string>

#include "fat/volume.h"

namespace fattest {

// Writes `data` at `at`, in pieces of `piece` bytes; `create` makes a new
// file (it must not exist yet). 0 or the first error.
inline int WriteAt(vandu::fat::Volume& v, const std::string& path, bool create, uint64_t at, const std::string& data,
                   size_t piece = 100000) {
  vandu::fat::Node* n;
  int r = v.Open(path, create, create, &n);
  if (r) return r;
  for (size_t done = 0; done < data.size();) {
    ssize_t k = v.Write(n, at + done, data.data() + done, std::min(data.size() - done, piece));
    if (k < 0) {
      v.Close(n);
      return int(k);
    }
    done += size_t(k);
  }
  v.Close(n);
  return 0;
}

inline int WriteAll(vandu::fat::Volume& v, const std::string& path, const std::string& data) {
  return WriteAt(v, path, true, 0, data);
}

// The whole file; *err (may be null) gets the open's or a read's error.
inline std::string ReadAll(vandu::fat::Volume& v, const std::string& path, int* err = nullptr) {
  vandu::fat::Node* n;
  int r = v.Open(path, false, false, &n);
  if (err) *err = r;
  if (r) return {};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t k = v.Read(n, out.size(), buf, sizeof buf);
    if (k < 0 && err) *err = int(k);
    if (k <= 0) break;
    out.append(buf, size_t(k));
  }
  v.Close(n);
  return out;
}

}  // namespace fattest
