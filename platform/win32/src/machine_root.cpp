#include "win32/machine.h"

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

std::string MachinePath(const std::string& relative) {
  return MachineRoot() + "/" + relative;
}

}  // namespace vandu
