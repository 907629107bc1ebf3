// SingleArchive::OpenReadOnly: a single-file archive opened for reading only.
#include "SingleArchive.h"

namespace mrv {

bool SingleArchive::OpenReadOnly(const char* path, const char* password, DWORD* error) {
  Close();
  DWORD err = 0;
  file_ = ArchiveFile::OpenArchive(path, std::string_view(password ? password : ""), true, &err);
  if (!file_) {
    if (error) *error = err;
    return false;
  }
  readOnly_ = true;
  if (!file_->ReadHeader(header_) || !ReadDirectory(error)) {
    Close();
    return false;
  }
  return true;
}

}  // namespace mrv
