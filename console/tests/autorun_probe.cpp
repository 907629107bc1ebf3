// A program a box starts when it opens: it tells the machine it runs (a
// named object of its own) and waits until it is ended.
#include "windows.h"

int main() {
  HANDLE ready = CreateEventA(nullptr, TRUE, TRUE, "Local\\AutorunProbeRuns");
  if (!ready) return 1;
  Sleep(120000);
  CloseHandle(ready);
  return 0;
}
