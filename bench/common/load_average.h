// The machine's one-minute load average, printed beside a bench's figures.
#pragma once
#include <cstdio>

namespace bench {

inline double LoadAverage() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

}  // namespace bench
