// Folder listings for scans of whole trees: one directory read and one
// status query a file, with the DOS attributes and creation time (kept
// beside the host file, at a cost of their own) read only where asked for.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/types.h"

namespace vandu {

// One entry of a folder as ListFolder reports it. Without hasMeta,
// `attributes` holds what the status tells (folder, link, else archive) and
// `creation` equals `lastWrite`.
struct FolderEntry {
  std::u16string name;
  bool folder = false;
  uint64_t size = 0;
  FILETIME lastWrite{}, lastAccess{};
  // The last change of the entry's data, attributes, times or name; the
  // moment of the listing where the host keeps no such time for all of them
  // (a link, a FUSE or FAT file system, attributes kept in a side table).
  FILETIME change{};
  bool hasMeta = false;
  DWORD attributes = 0;
  FILETIME creation{};
};

// The entries of `folder` ("." and ".." left out) in the order and with the
// names FindFirstFileW lists them; `wantMeta` is asked of each entry with
// its status filled in. False with the last error when the folder cannot be
// listed; an empty folder gives no entry.
bool ListFolder(std::u16string_view folder, const std::function<bool(const FolderEntry&)>& wantMeta,
                std::vector<FolderEntry>* out);

}  // namespace vandu
