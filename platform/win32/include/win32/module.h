// Loadable modules over dlopen.
//
// A bare Windows module name ("Name.dll") maps to a host module by its base
// name: the extension (".dll", ".sys", ".ocx", ...) is dropped, and "Name" is
// looked for as "Name.so", then "libName.so", in the folder of the running
// program and then in the build's bin folder (case-insensitively when no
// exact match exists). CMake targets of loadable modules therefore produce
// <bin>/<Name>.so (PREFIX "") or <bin>/lib<Name>.so. A name with a folder
// ("C:\\Dir\\Name.dll") is resolved like a file open and names that file
// alone, or the Name.so / libName.so beside it; nothing else is searched. A
// host path ending in ".so" that exists is loaded as it is.
#pragma once
#include <string>

#include "win32/types.h"

// void (*)() rather than Windows' INT_PTR (*)(): callers cast it to the
// export's real type, and this one casts without -Wcast-function-type noise.
typedef void(WINAPI* FARPROC)();

HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadLibraryW(LPCWSTR fileName);
inline HMODULE LoadLibrary(LPCSTR fileName) { return LoadLibraryA(fileName); }
inline HMODULE LoadLibrary(LPCWSTR fileName) { return LoadLibraryW(fileName); }
BOOL FreeLibrary(HMODULE module);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// NULL names the program itself; a name finds a module already loaded.
HMODULE GetModuleHandleA(LPCSTR moduleName);
HMODULE GetModuleHandleW(LPCWSTR moduleName);
inline HMODULE GetModuleHandle(LPCSTR moduleName) { return GetModuleHandleA(moduleName); }

namespace vandu {
// The host file a Windows module name maps to (UTF-8); false when none exists.
bool ModuleHostPath(const std::string& windowsName, std::string* hostPath);
}  // namespace vandu
