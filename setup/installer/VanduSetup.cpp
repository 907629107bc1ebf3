// VanduSetup: the machine's stand-in for the product's installer. Run
// without arguments it leaves the machine as the installer does: the shell
// extensions registered and the context menu associated with files and
// folders, and the uninstall key written (its command: this program with
// "/x") with its access list at write access only. With "/x" it is the
// installer's uninstall program: it removes all that again and records the
// run under HKLM\SOFTWARE\Vandu\Standins\installer ("Runs"); a DWORD value
// "Cancel" there makes it end with 1 and change nothing, as a user who
// cancels would.
#include <windows.h>

#include <cstring>
#include <string>

#include "KeyAccess.h"

namespace {

const char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{6A3F0C52-91D4-4E7B-8C25-3B7E90A1D46F}";
const char kRecord[] = "SOFTWARE\\Vandu\\Standins\\installer";
const char kMenuClass[] = "{8B15D7E3-2C94-4A6F-B031-E6A9F47C2D80}";
const char* const kAssociations[] = {"*\\shellex\\ContextMenuHandlers\\Mrv_ShellExt",
                                     "Directory\\shellex\\ContextMenuHandlers\\Mrv_ShellExt"};

bool CallExport(const char* module, const char* name) {
  HMODULE m = LoadLibraryA(module);
  auto fn = m ? reinterpret_cast<LONG (*)()>(GetProcAddress(m, name)) : nullptr;
  return fn && fn() == 0;
}

bool SetText(HKEY root, const char* key, const char* name, const std::string& value) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) != ERROR_SUCCESS) return false;
  LONG r = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
  RegCloseKey(k);
  return r == ERROR_SUCCESS;
}

DWORD Flag(const char* name) {
  HKEY k = nullptr;
  DWORD v = 0, size = sizeof v, type = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kRecord, 0, KEY_READ, &k) != ERROR_SUCCESS) return 0;
  if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    v = 0;
  RegCloseKey(k);
  return v;
}

void Record(const std::string& what) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRecord, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &k, nullptr) !=
      ERROR_SUCCESS)
    return;
  char old[4096] = {};
  DWORD type = 0, size = sizeof(old) - 1;
  RegQueryValueExA(k, "Runs", nullptr, &type, reinterpret_cast<BYTE*>(old), &size);
  std::string runs = std::string(old) + what + "\n";
  RegSetValueExA(k, "Runs", 0, REG_SZ, reinterpret_cast<const BYTE*>(runs.c_str()), static_cast<DWORD>(runs.size() + 1));
  RegCloseKey(k);
}

int Install() {
  bool ok = CallExport("MorvaneShell.dll", "DllRegisterServer") && CallExport("Mrv_ShellExt.dll", "DllRegisterServer");
  for (const char* a : kAssociations) ok = SetText(HKEY_CLASSES_ROOT, a, nullptr, kMenuClass) && ok;
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string program = self;
  if (program.size() < 4 || program.compare(program.size() - 4, 4, ".exe") != 0) program += ".exe";
  ok = SetText(HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayName", "Nimbra") &&
       SetText(HKEY_LOCAL_MACHINE, kUninstallKey, "UninstallString", program + " /x") &&
       SetTwoGroupKeyAccess(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WRITE) && ok;
  Record(std::string("install ") + (ok ? "ok" : "failed"));
  return ok ? 0 : 1;
}

int Uninstall(const char* commandLine) {
  if (Flag("Cancel")) {
    Record(std::string("cancelled: ") + commandLine);
    return 1;
  }
  CallExport("Mrv_ShellExt.dll", "DllUnregisterServer");
  CallExport("MorvaneShell.dll", "DllUnregisterServer");
  for (const char* a : kAssociations) RegDeleteKeyA(HKEY_CLASSES_ROOT, a);
  LONG r = RegDeleteKeyA(HKEY_LOCAL_MACHINE, kUninstallKey);
  Record(std::string("uninstall: ") + commandLine + (r == ERROR_SUCCESS ? "" : " (key kept)"));
  return r == ERROR_SUCCESS ? 0 : 1;
}

}  // namespace

int main() {
  const char* line = GetCommandLineA();
  return std::strstr(line, "/x") ? Uninstall(line) : Install();
}
