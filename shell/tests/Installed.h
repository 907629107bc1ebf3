// What the installer leaves for the shell tests: an extension's export
// called by name, and registry texts written.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <windows.h>

namespace shelltest {

inline HRESULT CallExport(const char* module, const char* name) {
  HMODULE m = LoadLibraryA(module);
  auto fn = m ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, name)) : nullptr;
  return fn ? fn() : E_FAIL;
}

inline void SetText(HKEY root, const char* key, const char* value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS) << key;
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(strlen(value) + 1));
  RegCloseKey(k);
}

// The context-menu handler registered and associated with files and folders.
inline void InstallMenuHandler() {
  ASSERT_EQ(CallExport("Mrv_ShellExt.dll", "DllRegisterServer"), S_OK);
  for (const char* kind : {"*", "Directory"})
    SetText(HKEY_CLASSES_ROOT, (std::string(kind) + "\\shellex\\ContextMenuHandlers\\Mrv_ShellExt").c_str(),
            "{8B15D7E3-2C94-4A6F-B031-E6A9F47C2D80}");
}

}  // namespace shelltest
