// The 22 bytes of the close-button preference file, written out by hand for
// tests that read the file the console wrote.
#pragma once
#include <string>

inline std::string CloseChoiceBytes(bool remembered, char choice) {
  std::string r(22, '\0');
  r.replace(4, 6, "CUSTOM");
  r[20] = remembered ? 1 : 0;
  r[21] = choice;
  return r;
}
