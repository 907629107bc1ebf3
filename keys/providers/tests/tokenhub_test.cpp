// The hub's entry table: VanduGetMisc, registration of the ten key types in
// order with their classes, and the two watchers' start and stop.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <windows.h>

#include "KeyPlugin.h"

extern "C" int VanduGetMisc(int kind, unsigned capacity, void* out);

namespace {

std::vector<KEYS_INFO*> g_added;
int g_removed = 0;

int OnAdd(void*, KEYS_INFO* type) {
  g_added.push_back(type);
  return 1;
}
int OnRemove(void*, KEYS_INFO*) {
  ++g_removed;
  return 1;
}
int OnDeviceEvent(int, const DEV_BROADCAST_DEVICEINTERFACE_A*) { return 1; }

constexpr GUID kDisk = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID kPellar = {0x25C8BE3E, 0x184F, 0x4E06, {0x9A, 0x4E, 0x5D, 0x03, 0x6F, 0xD1, 0x0C, 0x8C}};
constexpr GUID kHid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

TEST(Tokenhub, EntryCountAndCapacity) {
  int32_t count = 0;
  ASSERT_EQ(VanduGetMisc(VANDU_MISC_COUNT, 0, &count), 1);
  EXPECT_EQ(count, 10);
  KEY_PLUGIN_ENTRY entries[11];
  std::memset(entries, 0xCD, sizeof entries);
  EXPECT_EQ(VanduGetMisc(VANDU_MISC_ENTRIES, 9, entries), 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(entries);
  for (size_t i = 0; i < sizeof entries; ++i) ASSERT_EQ(bytes[i], 0xCD);
  EXPECT_EQ(VanduGetMisc(VANDU_MISC_ENTRIES, 0xFFFFFFFFu, entries), 1);  // compared unsigned
  EXPECT_EQ(VanduGetMisc(3, 10, entries), 0);
}

TEST(Tokenhub, TypesRegisterInOrderAndWatchersStartAndStop) {
  KEY_PLUGIN_ENTRY entries[10];
  ASSERT_EQ(VanduGetMisc(VANDU_MISC_ENTRIES, 10, entries), 1);
  for (auto& e : entries) ASSERT_EQ(e.init(nullptr, OnDeviceEvent, OnAdd, OnRemove), 1);
  for (auto& e : entries) ASSERT_EQ(e.start(nullptr), 1);
  ASSERT_EQ(g_added.size(), 10u);
  const GUID expected[10] = {kDisk, KEY_TYPE_GUID_WATCH_KVDRM, kPellar, kDisk, kDisk,
                             kDisk, KEY_TYPE_GUID_WATCH_QWNL,  kDisk,   kHid,  kHid};
  for (int i = 0; i < 10; ++i) {
    KEYS_INFO* t = g_added[static_cast<size_t>(i)];
    EXPECT_TRUE(t->ClassGuid == expected[i]) << "entry " << i;
    EXPECT_EQ(t->StartDemon != nullptr, i == 1 || i == 6) << "entry " << i;
    EXPECT_EQ(t->hNotify, nullptr);
    // The command-protocol types need no plug-in; the others make a key
    // item only when their plug-in is built.
    static const char* const plugins[10] = {"Vendfob.dll",  "Vendfob.dll",  nullptr,      nullptr,      "Genfob.dll",
                                            "Cobalink.dll", "Cobalink.dll", "Cmdfob.dll", "Hidfob.dll", "Featfob.dll"};
    HMODULE plugin = plugins[i] ? LoadLibraryA(plugins[i]) : nullptr;
    const bool makes = !plugins[i] || (plugin && GetProcAddress(plugin, "fill_misc"));
    if (plugin) FreeLibrary(plugin);
    USB_KEY* key = t->CreateKey();
    EXPECT_EQ(key != nullptr, makes) << "entry " << i;
    if (key) {
      EXPECT_FALSE(key->IsInitialize());
      EXPECT_EQ(key->Release(), 0);
    }
  }
  for (int i : {1, 6}) {
    KEYS_INFO* t = g_added[static_cast<size_t>(i)];
    ASSERT_EQ(t->StartDemon(), 1);
    ASSERT_TRUE(t->hDemonStop && t->hDemonDone);
    // Without the vendor library the KvDrm watcher ends by itself; with it
    // (built here as its stand-in) it runs as the QWNL watcher does.
    HMODULE vendor = LoadLibraryA("keyAssist.dll");
    const bool runs =
        i == 6 || (vendor && GetProcAddress(vendor, "OpenUSBDisk") && GetProcAddress(vendor, "CloseUSBDisk"));
    if (vendor) FreeLibrary(vendor);
    if (!runs) {
      EXPECT_EQ(WaitForSingleObject(t->hDemonDone, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    } else {  // the watcher runs until it is stopped
      EXPECT_EQ(WaitForSingleObject(t->hDemonDone, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    EXPECT_EQ(t->StopDemon(), 1);
    EXPECT_EQ(WaitForSingleObject(t->hDemonDone, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(t->hDemonStop, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  }
  for (auto& e : entries) EXPECT_EQ(e.stop(nullptr), 1);
  EXPECT_EQ(g_removed, 10);
}

}  // namespace
