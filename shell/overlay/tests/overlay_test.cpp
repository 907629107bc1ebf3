// The overlay handler loaded through COM as the shell loads it: registration,
// the roots it claims against the driver's list at each call, its icon.
#include <objbase.h>
#include <shlobj.h>

#include "../../tests/BoxMachine.h"
#include "vandu/shellhost.h"

namespace {

// Drives the overlay module through its four exports and through a shell host that finds it by its
// registration. The fixture loads the module and looks up the exports; the tests then check the
// registry, object lifetimes and the answers given for paths. The driver flag is shared by the
// whole suite and the driver keeps running once started, so the lifetime test, which needs an
// object built without the driver, has to run before the test of open boxes.
const CLSID kClsid = {0xC47E2B19, 0x5A80, 0x4D36, {0x9E, 0x1F, 0x72, 0xD0, 0x4B, 0x6A, 0x8C, 0x35}};
const char16_t kClassKey[] = u"CLSID\\{C47E2B19-5A80-4D36-9E1F-72D04B6A8C35}";
const char16_t kOverlayKey[] =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\Sample Shell Icon Overlay "
    u"Identifier";
const char16_t kApproved[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// Returns an empty text both for a missing value and for one that is stored empty; `found` tells
// the two apart.
std::u16string Value(HKEY root, const std::u16string& key, const char16_t* name, bool* found = nullptr) {
  HKEY k = nullptr;
  if (found) *found = false;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
  char16_t buf[MAX_PATH + 1] = {};
  // Two bytes are held back, so the zeroed buffer still ends in a zero character even if the
  // stored text has none.
  DWORD type = 0, size = sizeof(buf) - 2;
  LONG r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (r == ERROR_SUCCESS && found) *found = true;
  return r == ERROR_SUCCESS ? std::u16string(buf) : std::u16string();
}

// Opens the key to test for it, so a key that exists but cannot be read counts as absent.
bool KeyExists(HKEY root, const std::u16string& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

using Fn = HRESULT (*)();
using GetFn = HRESULT (*)(REFCLSID, REFIID, void**);

class Overlay : public shelltest::BoxMachine {
 protected:
  void SetUp() override {
    // The base class comes first because its set-up may prepare what the module load relies on; an
    // override does not call it by itself.
    BoxMachine::SetUp();
    module_ = LoadLibraryA("MorvaneShell.dll");
    ASSERT_NE(module_, nullptr);
    reg_ = reinterpret_cast<Fn>(GetProcAddress(module_, "DllRegisterServer"));
    unreg_ = reinterpret_cast<Fn>(GetProcAddress(module_, "DllUnregisterServer"));
    can_ = reinterpret_cast<Fn>(GetProcAddress(module_, "DllCanUnloadNow"));
    get_ = reinterpret_cast<GetFn>(GetProcAddress(module_, "DllGetClassObject"));
    ASSERT_TRUE(reg_ && unreg_ && can_ && get_);
  }
  HMODULE module_ = nullptr;
  Fn reg_ = nullptr, unreg_ = nullptr, can_ = nullptr;
  GetFn get_ = nullptr;
};

TEST_F(Overlay, RegistersItselfAndRemovesEveryTrace) {
  ASSERT_EQ(reg_(), S_OK);
  char16_t self[MAX_PATH + 1] = {};
  ASSERT_GT(GetModuleFileNameW(module_, self, MAX_PATH), 0u);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kClassKey, nullptr), u"Sample Shell Icon Overlay Identifier");
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\InprocServer32", nullptr), self);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kOverlayKey, nullptr), u"{C47E2B19-5A80-4D36-9E1F-72D04B6A8C35}");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kApproved, u"{C47E2B19-5A80-4D36-9E1F-72D04B6A8C35}"),
            u"Sample Shell Icon Overlay Identifier");

  ASSERT_EQ(unreg_(), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kOverlayKey));
  // Starts as true so that the false seen below must come from Value.
  bool found = true;
  // Looks for the value rather than the key, since removal leaves the shared approved key in
  // place.
  Value(HKEY_LOCAL_MACHINE, kApproved, u"{C47E2B19-5A80-4D36-9E1F-72D04B6A8C35}", &found);
  EXPECT_FALSE(found);
}

TEST_F(Overlay, ClassObjectAndLifetime) {
  // A non-null start value shows that the refused call really clears the pointer.
  void* out = reinterpret_cast<void*>(1);
  CLSID other = kClsid;
  // Flipping one bit turns 0xC47E2B19 into 0xC47E2B18, a class id that differs from the served one
  // as little as possible.
  other.Data1 ^= 1;
  EXPECT_EQ(get_(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  IClassFactory* f = nullptr;
  ASSERT_EQ(get_(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
  EXPECT_EQ(can_(), S_FALSE);
  EXPECT_EQ(f->LockServer(TRUE), E_NOTIMPL);
  // Any non-null pointer will do as the outer object: CreateInstance refuses it without calling
  // through it.
  IUnknown* outer = reinterpret_cast<IUnknown*>(f);
  EXPECT_EQ(f->CreateInstance(outer, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  IShellIconOverlayIdentifier* o = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IShellIconOverlayIdentifier, reinterpret_cast<void**>(&o)), S_OK);
  // From here the overlay object alone holds the live count above zero, which the next check
  // relies on.
  f->Release();
  EXPECT_EQ(can_(), S_FALSE) << "the overlay object still lives";

  int priority = -1;
  EXPECT_EQ(o->GetPriority(&priority), S_OK);
  EXPECT_EQ(priority, 0);
  EXPECT_EQ(o->GetPriority(nullptr), E_INVALIDARG);
  // Shorter than the module's path on purpose, to exercise the cut: ten places hold nine
  // characters and the final zero.
  char16_t file[10];
  int index = -1;
  DWORD flags = 0;
  EXPECT_EQ(o->GetOverlayInfo(file, 10, nullptr, &flags), E_INVALIDARG);
  ASSERT_EQ(o->GetOverlayInfo(file, 10, &index, &flags), S_OK);
  char16_t self[MAX_PATH + 1] = {};
  GetModuleFileNameW(module_, self, MAX_PATH);
  EXPECT_EQ(std::u16string(file), std::u16string(self).substr(0, 9)) << "cut to nine characters and a zero";
  EXPECT_EQ(index, 0);
  EXPECT_EQ(flags, static_cast<DWORD>(ISIOI_ICONFILE | ISIOI_ICONINDEX));
  // The icon it names is the module's first icon group.
  EXPECT_NE(FindResourceA(module_, MAKEINTRESOURCEA(119), MAKEINTRESOURCEA(14)), nullptr);
  // Built while no driver runs (this suite starts it only later): nothing
  // is ever claimed by this object, even once the driver runs.
  ASSERT_FALSE(driver_);
  // Started after the object was built, whose device_ therefore stays null. E: is then open, yet
  // the answer remains S_FALSE.
  StartDriver();
  Open(4, "IMAGE1");
  EXPECT_EQ(o->IsMemberOf(u"E:\\", 0), S_FALSE);
  // The last reference: the destructor brings the count back to zero, so the module reports that
  // it can be unloaded.
  o->Release();
  EXPECT_EQ(can_(), S_OK);
}

TEST_F(Overlay, OnlyTheRootsOfOpenBoxes) {
  ASSERT_EQ(reg_(), S_OK);
  // The driver must run before the shell host creates the handler, because the handler opens the
  // device just once, in its constructor.
  StartDriver();
  Open(4, "IMAGE1");  // E:
  vandu::shell::OverlayHandlers shell;
  ASSERT_EQ(shell.Count(), 1u) << "loaded through its registration";
  struct Case {
    const char16_t* path;
    bool claimed;
  } cases[] = {{u"E:\\", true},  {u"e:\\", true}, {u"E:", true},    {u"E:\\dir", false}, {u"E:\\a.txt", false},
               {u"C:\\", false}, {u"", false},    {u"1:\\", false}, {u"\\", false}};
  for (auto& c : cases) EXPECT_EQ(shell.OverlayOf(c.path) != nullptr, c.claimed) << vandu::WideToUtf8(c.path);
  const vandu::shell::Overlay* o = shell.OverlayOf(u"E:\\");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->iconIndex, 0);
  EXPECT_EQ(o->priority, 0);
  // The same handler object is asked again after the box closes, which shows that it keeps no copy
  // of the earlier mask.
  Close(4);
  EXPECT_EQ(shell.OverlayOf(u"E:\\"), nullptr) << "asked anew at every call";
  // Takes the entries out again, as the machine's registry is shared by the tests of this suite.
  ASSERT_EQ(unreg_(), S_OK);
}

}  // namespace
