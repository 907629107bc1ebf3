// Test support: watching what reaches the disk.
//
// The observer is called, in the calling thread, with the host path of every
// file or folder once its fsync has returned successfully (FlushFileBuffers,
// MoveFileEx with MOVEFILE_WRITE_THROUGH). Tests use it to check that an
// operation reports success only after every file it wrote was flushed.
#pragma once
#include <functional>
#include <string>

namespace vandu::win32 {

using SyncObserver = std::function<void(const std::string& hostPath)>;

// Replaces the observer; an empty function stops observing.
void SetSyncObserver(SyncObserver observer);

// Called by the file layer after a successful fsync.
void NoteSynced(const std::string& hostPath);

}  // namespace vandu::win32
