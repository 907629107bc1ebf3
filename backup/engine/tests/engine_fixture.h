// Projects, runs and restores shared by the backup engine's tests.
#pragma once
#include <string>
#include <vector>

#include "support.h"

namespace bktest {

inline constexpr char kGuid[] = "{0D2B6E4A-1C3F-4A5B-9E8D-7F6A5B4C3D2E}";

struct Project {
  std::u16string folder, file, source;
};

// A project named after its folder, over a new source folder.
Project MakeProject(const char* password = "pw", BYTE type = 3, IDataKeyProvider* key = nullptr);

BOOL RunBackup(const Project& p, const char* password = "pw", DWORD* error = nullptr, IDataKeyProvider* key = nullptr,
               const char* note = "");

BOOL Restore(const Project& p, const std::string& stamp, const std::u16string& dest, DWORD* error = nullptr,
             const char* password = "pw");

std::vector<std::u16string> FailurePaths(IBC* e);

Bytes Text(const char* s);

// Waits until what was written so far is older than the second before the
// next point's: the point after that one does not take it again.
inline void SettleBeforePoint() {
  NextSecond();
  NextSecond();
}

}  // namespace bktest
