// The viewer's long jobs, run on a worker thread while the progress dialog
// waits: adding disk files and folders, extracting entries, writing a
// self-extracting program; and the size limit of an archive's drive.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ViewerArchive.h"
#include "ViewerDialogs.h"

// The largest size the archive file may reach on its drive: 4 GiB - 1 on
// FAT32, 2^63 - 1 elsewhere, 0 when the drive cannot be asked.
uint64_t GetMaxArchiveSize(const std::string& archivePath);

enum class SizeLimit { kAllowed, kUnknown, kTooLarge };
// Whether `more` bytes may still be added to the open archive.
SizeLimit CheckSizeLimit(const CViewerArchive& archive, uint64_t more);

// Adds the paths into the archive folder and commits. With `limit` the size
// limit is checked before anything is written (false: refused, its message
// shown). With `reportMissing` a path that does not exist is reported.
// `stored` (when given) receives the paths that went in whole and are on the
// disk in the archive: the only ones whose removal loses nothing.
bool AddSourcesJob(CViewerArchive& archive, OperationBlock& op, const std::vector<std::string>& paths,
                   const std::string& folder, bool limit, bool reportMissing,
                   std::vector<std::string>* stored = nullptr);
// Extracts the named entries of the current folder ("..": the folder itself)
// into op.path.
void ExtractEntriesJob(CViewerArchive& archive, OperationBlock& op, const std::vector<std::string>& names);
// Writes the open archive behind the stub into `output`.
void SfxBuildJob(CViewerArchive& archive, OperationBlock& op, const std::string& stub, const std::string& output);
