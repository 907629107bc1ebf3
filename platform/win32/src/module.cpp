// LoadLibrary, GetProcAddress and module handles over dlopen, with Windows names mapped to host modules.
#include "win32/module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "sync_internal.h"
#include "win32/base.h"
#include "win32/codepage.h"
#include "win32/files.h"

namespace {

// Maps Windows module names to host shared objects and hands out dlopen handles as HMODULEs. The A
// and W entry points convert the name and pass it to Load or Find, which single out the system
// names first and ask ModuleHostPath for a file otherwise. Load keeps a loader reference that
// FreeLibrary gives back, while Find only reports a named module that is already loaded. Failures
// come back as null or FALSE with the reason in SetLastError.
bool Exists(const std::string& p) { return ::access(p.c_str(), R_OK) == 0; }

std::string ProgramFolder() {
  char buf[PATH_MAX];
  // readlink writes no terminating null, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// The exact spelling wins; otherwise the first entry that differs only in case is taken, in
// readdir order. *out is untouched on failure, so callers can try one name after another.
bool FindIn(const std::string& dir, const std::string& file, std::string* out) {
  if (dir.empty()) return false;
  if (Exists(dir + "/" + file)) {
    *out = dir + "/" + file;
    return true;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, file.c_str()) == 0) {
      *out = dir + "/" + e->d_name;
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The system library: this platform itself, already loaded with the program.
bool IsSystemLibrary(const std::string& name) {
  // Folder and ".dll" are dropped before comparing: "C:\x\KERNEL32.DLL" becomes "KERNEL32" and
  // matches.
  std::string base = name.substr(name.find_last_of("\\/:") == std::string::npos ? 0 : name.find_last_of("\\/:") + 1);
  if (auto dot = base.rfind('.'); dot != std::string::npos && ::strcasecmp(base.c_str() + dot, ".dll") == 0)
    base.resize(dot);
  return ::strcasecmp(base.c_str(), "kernel32") == 0 || ::strcasecmp(base.c_str(), "advapi32") == 0;
}

HMODULE Load(const std::string& name) {
  if (IsSystemLibrary(name)) return static_cast<HMODULE>(::dlopen(nullptr, RTLD_NOW));
  std::string path;
  if (!vandu::ModuleHostPath(name, &path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the module's symbols from satisfying those of modules loaded later.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  return static_cast<HMODULE>(h);
}

HMODULE Find(const std::string* name) {
  if (!name || IsSystemLibrary(*name)) return static_cast<HMODULE>(::dlopen(nullptr, RTLD_NOW));
  std::string path;
  // RTLD_NOLOAD yields null unless the module is already loaded, so a query never runs a module's
  // initializers.
  void* h = vandu::ModuleHostPath(*name, &path) ? ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
  if (!h) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ::dlclose(h);  // NOLOAD took a reference; GetModuleHandle takes none
  return static_cast<HMODULE>(h);
}

}  // namespace

namespace vandu {

bool ModuleHostPath(const std::string& windowsName, std::string* hostPath) {
  if (windowsName.empty()) return false;
  if (windowsName[0] == '/' && windowsName.size() > 3 && windowsName.ends_with(".so") && Exists(windowsName)) {
    *hostPath = windowsName;
    return true;
  }
  size_t slash = windowsName.find_last_of("\\/:");
  std::string file = windowsName.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string base = file;
  // Only the last extension goes: "a.b.dll" gives "a.b", and ".dll" keeps its leading dot.
  if (auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) base.resize(dot);
  if (base.empty()) return false;
  // For "engine.dll" this tries engine.so, then libengine.so, in one folder.
  auto findAs = [&](const std::string& dir) {
    return FindIn(dir, base + ".so", hostPath) || FindIn(dir, "lib" + base + ".so", hostPath);
  };
  if (slash != std::string::npos) {
    // A name with a folder is that file alone, found the way a file open finds it.
    std::string hostFile;
    DWORD error = 0;
    if (!ResolvePath(Utf8ToWide(windowsName), &hostFile, &error)) return false;
    struct stat st {};
    if (::stat(hostFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      *hostPath = hostFile;
      return true;
    }
    // The named file is missing or not a regular file, so the .so spellings are tried in its own
    // folder; the program folder is not searched.
    return findAs(hostFile.substr(0, hostFile.rfind('/')));
  }
  for (const std::string& dir : {ProgramFolder(), std::string(VANDU_BUILD_BIN_DIR)})
    if (findAs(dir)) return true;
  return false;
}

}  // namespace vandu

HMODULE LoadLibraryA(LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load(vandu::NameFromAnsi(name));
}

HMODULE LoadLibraryW(LPCWSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Load(vandu::NameFromWide(name));
}

BOOL FreeLibrary(HMODULE module) {
  if (!module || ::dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // Windows passes ordinals as small numbers in the name pointer. They, and a null name, must be
  // turned away before dlsym reads the pointer as a string.
  if (!module || reinterpret_cast<uintptr_t>(name) < 0x10000) {  // ordinals are not exported here
    SetLastError(module ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* p = ::dlsym(module, name);
  if (!p) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

HMODULE GetModuleHandleA(LPCSTR name) {
  if (!name) return Find(nullptr);
  std::string n = vandu::NameFromAnsi(name);
  return Find(&n);
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (!name) return Find(nullptr);
  std::string n = vandu::NameFromWide(name);
  return Find(&n);
}
