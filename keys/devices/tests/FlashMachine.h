// The flash-drive plug-ins' machine tests: a machine booted in a fresh root with
// simulated drives plugged in, a plug-in's table filled from the build, the
// simulator's memory file of a device, the hub's device password.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include <windows.h>

#include "KeyDeviceOps.h"
#include "vandu/testing/machine_tool.h"
#include "keycore/KeySector.h"
#include "win32/hostcall.h"

namespace plugintest {

// Boots the machine; plugs `devices` ("KIND --id ID ..." each).
inline void Boot(const char* prefix, std::string* root, std::initializer_list<const char*> devices) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  *root = tmpl;
  setenv("VANDU_MACHINE", root->c_str(), 1);
  ASSERT_TRUE(vandu::hostcall::EnsureHost());
  for (const char* args : devices) {
    int status = 0;
    const std::string out = Tool(std::string("plug ") + args, &status);
    ASSERT_EQ(status, 0) << out;
  }
}
inline void Stop(const std::string& root) {
  Tool("stop");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// Loads bin/FILE and fills `ops` (first filled with noise, so that the
// slots fill_misc leaves empty show); fill_misc's result.
inline int LoadTable(const char* file, HMODULE* plugin, KEY_DEVICE_OPS* ops) {
  *plugin = LoadLibraryA((std::string(std::getenv("VANDU_BUILD_DIR")) + "/bin/" + file).c_str());
  EXPECT_NE(*plugin, nullptr);
  if (!*plugin) return -1;
  auto fill = reinterpret_cast<FILL_MISC>(reinterpret_cast<void*>(GetProcAddress(*plugin, "fill_misc")));
  EXPECT_NE(fill, nullptr);
  if (!fill) return -1;
  std::memset(ops, 0xA5, sizeof *ops);
  return fill(ops);
}

// The drive's whole memory, read at once (it is megabytes long, and read
// a character at a time an unoptimised build takes seconds for each look).
inline std::string Memory(const std::string& root, const std::string& id) {
  const std::string path = root + "/devices/" + id + ".mem";
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::ifstream f(path, std::ios::binary);
  if (ec || !f) return {};
  std::string bytes(size, '\0');
  f.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<size_t>(f.gcount()));
  return bytes;
}

// The 24-character device password the hub derives from a key password.
inline std::string DevicePassword(const char* password) {
  char device[25];
  uint8_t keyText[16];
  keycore::DeriveKeyPasswords(password, device, keyText);
  return std::string(device, 24);
}

inline uint32_t Le32(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace plugintest
