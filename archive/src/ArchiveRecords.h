// What the archive's operations share: their cancel flag and the records of
// the items that failed, with a short GBK text for the system error.
#pragma once
#include <cstddef>
#include <string>

#include "MrvArchive.h"

namespace mrv {

// The longest path a failure record keeps, in UTF-16 units.
constexpr size_t kMaxOutputPath = 520;

inline bool Cancelled(ArchiveCancel cancel) { return cancel && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0; }

std::string SystemMessage(DWORD error);
void FillRecord(FailureRecord* r, const std::u16string& path, DWORD kind, DWORD error, const std::string& message);
// With the system error's text as the message.
void FillRecord(FailureRecord* r, const std::u16string& path, DWORD kind, DWORD error);

}  // namespace mrv
