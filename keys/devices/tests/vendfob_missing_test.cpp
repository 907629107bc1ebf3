// Vendfob beside a keyAssist.dll that lacks one of the functions it binds
// (this program's folder holds that library): it fills no slot, so the
// hub's key item cannot open a drive.
#include <gtest/gtest.h>

#include <cstring>

#include <windows.h>

#include "KeyDeviceOps.h"

TEST(VendfobMissing, FillsNoSlotWhenAFunctionIsMissing) {
  HMODULE assist = LoadLibraryA("keyAssist.dll");
  ASSERT_NE(assist, nullptr);
  EXPECT_NE(GetProcAddress(assist, "OpenUSBDisk"), nullptr);
  EXPECT_EQ(GetProcAddress(assist, "LoadISO"), nullptr);
  HMODULE plugin = LoadLibraryA("Vendfob.dll");
  ASSERT_NE(plugin, nullptr);
  auto fill = reinterpret_cast<FILL_MISC>(reinterpret_cast<void*>(GetProcAddress(plugin, "fill_misc")));
  ASSERT_NE(fill, nullptr);
  KEY_DEVICE_OPS ops;
  std::memset(&ops, 0xAB, sizeof ops);
  EXPECT_EQ(fill(&ops), 1);
  const KEY_DEVICE_OPS zero{};
  EXPECT_EQ(std::memcmp(&ops, &zero, sizeof ops), 0);
}
