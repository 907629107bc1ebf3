// Built into every test program: the machine hosts it or its programs boot end with it.
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// A host started under VANDU_HOST_OWNER stops when that process ends, however
// it ends (a crash, an abort, a time-out's kill). Children of the test keep
// the test's own pid.
const bool kOwned = [] {
  if (!getenv("VANDU_HOST_OWNER")) setenv("VANDU_HOST_OWNER", std::to_string(getpid()).c_str(), 1);
  return true;
}();

}  // namespace
