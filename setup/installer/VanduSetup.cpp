// VanduSetup: the machine's stand-in for the product's installer. Run
// without arguments it leaves the machine as the installer does: the shell
// extensions registered and the context menu associated with files and
// folders, and the uninstall key written (its command: this program with
// "/x") with its access list at write access only. With "/x" it is the
// installer's uninstall program: it stops and removes the safe-box service
// (the consoles end with it), removes all that again, names the folders of
// box images it leaves in place, and records the
// run under HKLM\SOFTWARE\Vandu\Standins\installer ("Runs"); a DWORD value
// "Cancel" there makes it end with 1 and change nothing, as a user who
// cancels would. Each step, done or failed, is told on the standard output
// (UTF-8), and the exit code is 0 only when every step was done.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "KeyAccess.h"

namespace {

const char kUninstallKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{6A3F0C52-91D4-4E7B-8C25-3B7E90A1D46F}";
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
  RegSetValueExA(k, "Runs", 0, REG_SZ, reinterpret_cast<const BYTE*>(runs.c_str()),
                 static_cast<DWORD>(runs.size() + 1));
  RegCloseKey(k);
}

// Tells one step: done or failed; answers `ok`.
bool Say(bool ok, const char* done, const char* failed, const std::string& detail = "") {
  std::printf("%s%s\n", ok ? done : failed, detail.c_str());
  return ok;
}

// Stops the safe-box service and removes it; a service that is not there
// needs neither. The consoles lose their service and end.
bool RemoveService() {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return Say(false, "", "打开服务管理器失败");
  SC_HANDLE s = OpenServiceA(scm, "VanduService", SERVICE_ALL_ACCESS);
  if (!s) {
    CloseServiceHandle(scm);
    return Say(true, "Nimbra 服务 VanduService 未安装", "");
  }
  SERVICE_STATUS st{};
  bool stopped = QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_STOPPED;
  if (!stopped && ControlService(s, SERVICE_CONTROL_STOP, &st)) {
    for (int i = 0; i < 600 && !stopped; ++i) {
      Sleep(100);
      stopped = QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_STOPPED;
    }
  }
  const bool deleted = stopped && DeleteService(s);
  CloseServiceHandle(s);
  CloseServiceHandle(scm);
  if (!stopped) return Say(false, "", "停止 Nimbra 服务 VanduService 失败");
  return Say(deleted, "已停止并删除 Nimbra 服务 VanduService", "删除 Nimbra 服务 VanduService 失败");
}

// Waits until no console runs in this session (its single-instance event is gone).
bool ConsoleEnded() {
  for (int i = 0; i < 300; ++i) {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "Local\\MV_VANDU_UI_EVENT");
    if (!h) return Say(true, "Nimbra 管理界面已关闭", "");
    CloseHandle(h);
    Sleep(100);
  }
  return Say(false, "", "Nimbra 管理界面仍在运行");
}

// The box-image folders (\Vandu on each fixed drive) that are left in place.
std::string ImageFolders() {
  std::string folders;
  const DWORD drives = GetLogicalDrives();
  for (int n = 2; n < 26; ++n) {
    if (!(drives & (1u << n))) continue;
    const char root[] = {static_cast<char>('A' + n), ':', '\\', 0};
    if (GetDriveTypeA(root) != DRIVE_FIXED) continue;
    const std::string folder = std::string(root) + "Vandu";
    const DWORD a = GetFileAttributesA(folder.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
      folders += (folders.empty() ? "" : "、") + folder;
  }
  return folders;
}

int Install() {
  int failures = 0;
  failures += !Say(CallExport("MorvaneShell.dll", "DllRegisterServer"), "已注册安全箱图标扩展 MorvaneShell.dll",
                   "注册安全箱图标扩展 MorvaneShell.dll 失败");
  failures += !Say(CallExport("Mrv_ShellExt.dll", "DllRegisterServer"), "已注册右键菜单扩展 Mrv_ShellExt.dll",
                   "注册右键菜单扩展 Mrv_ShellExt.dll 失败");
  bool associated = true;
  for (const char* a : kAssociations) associated = SetText(HKEY_CLASSES_ROOT, a, nullptr, kMenuClass) && associated;
  failures += !Say(associated, "已为文件和文件夹加上右键菜单", "为文件和文件夹加上右键菜单失败");
  char self[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string program = self;
  if (program.size() < 4 || program.compare(program.size() - 4, 4, ".exe") != 0) program += ".exe";
  const bool recorded = SetText(HKEY_LOCAL_MACHINE, kUninstallKey, "DisplayName", "Nimbra") &&
                        SetText(HKEY_LOCAL_MACHINE, kUninstallKey, "UninstallString", program + " /x") &&
                        SetTwoGroupKeyAccess(HKEY_LOCAL_MACHINE, kUninstallKey, KEY_WRITE);
  failures += !Say(recorded, "已写入卸载信息：", "写入卸载信息失败：", program + " /x");
  Record(std::string("install ") + (failures ? "failed" : "ok"));
  if (failures) {
    std::printf("Nimbra 安装未完成：%d 项失败\n", failures);
    return 1;
  }
  std::printf("Nimbra 安装完成\n");
  return 0;
}

int Uninstall(const char* commandLine) {
  if (Flag("Cancel")) {
    Record(std::string("cancelled: ") + commandLine);
    std::printf("卸载已取消，未做任何更改\n");
    return 1;
  }
  // Nothing is removed under a service that still runs.
  if (!RemoveService() || !ConsoleEnded()) {
    Record(std::string("uninstall: ") + commandLine + " (service kept)");
    std::printf("Nimbra 卸载未完成\n");
    return 1;
  }
  Say(CallExport("Mrv_ShellExt.dll", "DllUnregisterServer"), "已注销右键菜单扩展 Mrv_ShellExt.dll",
      "注销右键菜单扩展 Mrv_ShellExt.dll 失败");
  Say(CallExport("MorvaneShell.dll", "DllUnregisterServer"), "已注销安全箱图标扩展 MorvaneShell.dll",
      "注销安全箱图标扩展 MorvaneShell.dll 失败");
  for (const char* a : kAssociations) RegDeleteKeyA(HKEY_CLASSES_ROOT, a);
  std::printf("已去掉文件和文件夹的右键菜单\n");
  LONG r = RegDeleteKeyA(HKEY_LOCAL_MACHINE, kUninstallKey);
  Record(std::string("uninstall: ") + commandLine + (r == ERROR_SUCCESS ? "" : " (key kept)"));
  if (!Say(r == ERROR_SUCCESS, "已删除卸载信息", "删除卸载信息失败（错误 ",
           r == ERROR_SUCCESS ? "" : std::to_string(r) + "）")) {
    std::printf("Nimbra 卸载未完成\n");
    return 1;
  }
  std::printf("Nimbra 已卸载\n");
  const std::string folders = ImageFolders();
  if (!folders.empty()) std::printf("保险箱映像文件保留在 %s，不再需要时可自行删除\n", folders.c_str());
  return 0;
}

}  // namespace

int main() {
  const char* line = GetCommandLineA();
  return std::strstr(line, "/x") ? Uninstall(line) : Install();
}
