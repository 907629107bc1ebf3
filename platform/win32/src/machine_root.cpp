// The machine root (VANDU_MACHINE, else under the user's data folder), paths in it, owner-only folders.
#include "win32/machine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace vandu {

const std::string& MachineRoot() {
  static const std::string root = [] {
    std::string r;
    if (const char* m = std::getenv("VANDU_MACHINE"); m && *m) {
      r = m;
    } else if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
      r = std::string(x) + "/vandu/machine";
    } else {
      const char* h = std::getenv("HOME");
      r = std::string(h && *h ? h : "/tmp") + "/.local/share/vandu/machine";
    }
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
  }();
  return root;
}

std::string MachinePath(const std::string& relative) { return MachineRoot() + "/" + relative; }

bool MakePrivateFolders(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string cur = path.substr(0, i);
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace vandu
