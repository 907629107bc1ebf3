// snetcfg: the machine's stand-in for the network configuration tool.
//   snetcfg -l INF -c s -i COMPONENT   installs the component from INF
//   snetcfg -u COMPONENT                removes it
// Installed components are kept under HKLM\SOFTWARE\Vandu\Standins\snetcfg
// (value: the component, data: its INF path as given, resolved against the
// current folder); every run appends its command line to the value "Runs".
// A DWORD value "ExitCode" there makes every run end with that code.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kKey[] = "SOFTWARE\\Vandu\\Standins\\snetcfg";

std::vector<std::string> Args(const char* line) {
  std::vector<std::string> out;
  for (const std::u16string& a : vandu::SplitCommandLine(vandu::GbkToWide(line))) out.push_back(vandu::WideToGbk(a));
  return out;
}

void AppendRun(HKEY k, const char* line) {
  char old[4096] = {};
  DWORD type = 0, size = sizeof(old) - 1;
  RegQueryValueExA(k, "Runs", nullptr, &type, reinterpret_cast<BYTE*>(old), &size);
  std::string runs = std::string(old) + line + "\n";
  RegSetValueExA(k, "Runs", 0, REG_SZ, reinterpret_cast<const BYTE*>(runs.c_str()),
                 static_cast<DWORD>(runs.size() + 1));
}

}  // namespace

int main() {
  const char* line = GetCommandLineA();
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return 3;
  AppendRun(k, line);
  DWORD forced = 0, size = sizeof forced, type = 0;
  bool force =
      RegQueryValueExA(k, "ExitCode", nullptr, &type, reinterpret_cast<BYTE*>(&forced), &size) == ERROR_SUCCESS &&
      type == REG_DWORD;
  auto a = Args(line);
  int code = 2;  // a command line it does not know
  if (a.size() == 7 && a[1] == "-l" && a[3] == "-c" && a[4] == "s" && a[5] == "-i") {
    // The INF must be there, relative to the current folder or absolute.
    char full[MAX_PATH] = {};
    if (GetFullPathNameA(a[2].c_str(), MAX_PATH, full, nullptr) &&
        GetFileAttributesA(full) != INVALID_FILE_ATTRIBUTES) {
      RegSetValueExA(k, a[6].c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(full),
                     static_cast<DWORD>(std::strlen(full) + 1));
      code = 0;
    } else {
      code = 1;
    }
  } else if (a.size() == 3 && a[1] == "-u") {
    code = RegDeleteValueA(k, a[2].c_str()) == ERROR_SUCCESS ? 0 : 1;
  }
  RegCloseKey(k);
  return force ? static_cast<int>(forced) : code;
}
