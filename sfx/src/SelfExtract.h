// Extraction of the archive a self-extracting program carries behind itself.
#pragma once
#include <win32/types.h>

#include <cstdint>
#include <functional>
#include <string>

// Out codes of ExtractAllFromSelf.
enum SelfExtractCode : int {
  kSfxOk = 0,          // also: an unknown compression method stopped the run
  kSfxDestIsFile = 1,  // the destination or one of its parts exists as a file
  kSfxWrongPassword = 2,
  kSfxNoArchive = 4,  // no archive behind the program
  kSfxDamaged = 5,    // the header, the directory or a name is damaged
  kSfxNoFolder = 6,   // the destination cannot be created
  kSfxBadData = 7,    // an entry's data is damaged
  kSfxCancelled = 8,
  kSfxIncomplete = 9,  // the others written, some entries could not be placed
};

// Asked before an existing file is replaced (true: replace).
using SfxReplacePrompt = std::function<bool(const std::string& path)>;

// Extracts every entry of the archive appended to ownPath into destination.
// Every name is checked before anything is written, so that a damaged
// archive or one whose names would leave the destination writes nothing.
// Entries that cannot be placed are passed over and the run ends with
// kSfxIncomplete; those whose replacement `replace` declines count as done.
bool ExtractAllFromSelf(const char* ownPath, const char* destination, const char* password, uint64_t* done,
                        const volatile LONG* cancel, int* code, const SfxReplacePrompt& replace);
