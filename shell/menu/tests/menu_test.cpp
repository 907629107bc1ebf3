// The context-menu extension driven as the shell drives it: registration,
// the menu it builds for a selection (texts, command offsets, send-to
// targets), and its commands carried out in the machine.
#include <objbase.h>
#include <shlobj.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../../tests/BoxMachine.h"
#include "vandu/shellhost.h"

namespace {

// Registers the extension in a test machine, creates it through COM and checks the menus it builds
// and the effects of its commands. The suite sets up the driver and a labelled drive D: once, and
// each test gets fresh files on D:. Build takes a handler through the shell's order of calls, and
// the tests then compare item ids with kFirst plus an offset and pass the bare offset to
// InvokeCommand. The expected numbers follow from the selection: a decrypt item moves all later
// offsets up by one, and a send-to menu moves the closing separator.
const CLSID kClsid = {0x8B15D7E3, 0x2C94, 0x4A6F, {0xB0, 0x31, 0xE6, 0xA9, 0xF4, 0x7C, 0x2D, 0x80}};
const char16_t kClassKey[] = u"CLSID\\{8B15D7E3-2C94-4A6F-B031-E6A9F47C2D80}";
// Not zero, so that an id and an offset cannot be mistaken for each other in the checks.
constexpr UINT kFirst = 100;

std::u16string Value(HKEY root, const std::u16string& key, const char16_t* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return u"<none>";
  char16_t buf[MAX_PATH + 1] = {};
  // Leaves out the last character of the zeroed buffer, so the text is terminated whatever was
  // stored.
  DWORD type = 0, size = sizeof(buf) - 2;
  LONG r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return r == ERROR_SUCCESS ? std::u16string(buf) : u"<none>";
}

std::u16string ItemText(HMENU m, int pos) {
  char16_t buf[256] = {};
  GetMenuStringW(m, static_cast<UINT>(pos), buf, 256, MF_BYPOSITION);
  return buf;
}

// Meant for plain items: for a pop-up, the high byte of the state holds its item count and
// overlaps MF_SEPARATOR.
bool IsSeparator(HMENU m, int pos) { return GetMenuState(m, static_cast<UINT>(pos), MF_BYPOSITION) & MF_SEPARATOR; }

// A file that cannot be opened gives an empty string, which then fails the comparison.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The registration, driver and drive D: belong to the whole suite, so a test that changes them has
// to put them back.
class ContextMenuExt : public shelltest::BoxMachine {
 protected:
  static void SetUpTestSuite() {
    // The base class goes first: the code below builds on its machine and its root_.
    BoxMachine::SetUpTestSuite();
    HMODULE m = LoadLibraryA("Mrv_ShellExt.dll");
    ASSERT_NE(m, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    // Writes the class key through which Build's CoCreateInstance finds the library.
    ASSERT_EQ(reg(), S_OK);
    StartDriver();
    std::filesystem::create_directories(root_ + "/drive-d");
    vandu::DriveInfo d;
    d.letter = 'D';
    d.hostRoot = root_ + "/drive-d";
    // The label is what the send-to menu shows for D:, checked later as "数据 (D:)".
    d.label = "数据";
    ASSERT_TRUE(vandu::AddDrive(d));
  }
  void SetUp() override {
    // The two spellings of .vk test that the ending is matched by case, and the space in "x y.txt"
    // tests the quoting of command lines.
    for (auto* f : {"D:\\a.vk", "D:\\a.VK", "D:\\x y.txt", "D:\\z.txt", "D:\\b.exe"}) {
      // CREATE_ALWAYS restores files that an earlier test shredded.
      HANDLE h = CreateFileA(f, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << f;
      DWORD n = 0;
      WriteFile(h, "content", 7, &n, nullptr);
      CloseHandle(h);
    }
  }
  // A new handler initialised with the selection, its menu built.
  IContextMenu* Build(const std::vector<std::u16string>& paths, HMENU menu, HRESULT* answer, UINT flags = CMF_NORMAL) {
    // The caller owns the returned interface and must release it; null means that the object could
    // not be created.
    IShellExtInit* init = nullptr;
    EXPECT_EQ(
        CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit, reinterpret_cast<void**>(&init)),
        S_OK);
    if (!init) return nullptr;
    IDataObject* data = vandu::shell::CreateHDropDataObject(paths);
    EXPECT_EQ(init->Initialize(nullptr, data, nullptr), S_OK);
    // May go at once, because Initialize copied the paths and keeps no reference to the data
    // object.
    data->Release();
    IContextMenu* cm = nullptr;
    EXPECT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&cm)), S_OK);
    // cm holds its own reference, so the handler lives on.
    init->Release();
    *answer = cm->QueryContextMenu(menu, 0, kFirst, 0x7FFF, flags);
    return cm;
  }
  // What the send-to menu calls a drive: its label, else its type's text.
  static std::u16string Label(char letter) {
    char16_t root[4] = {char16_t(letter), ':', '\\', 0};
    char16_t name[MAX_PATH + 1] = {};
    GetVolumeInformationW(root, name, MAX_PATH, nullptr, nullptr, nullptr, nullptr, 0);
    // Mirrors the order in QueryContextMenu: the volume's label wins, and the type's text is used
    // only when there is none.
    if (name[0]) return name;
    switch (GetDriveTypeW(root)) {
      case DRIVE_REMOVABLE: return u"可移动磁盘";
      case DRIVE_FIXED: return u"本地磁盘";
      default: return u"?";
    }
  }
};

TEST_F(ContextMenuExt, RegistryScriptWritesAndRemovesTheClassKey) {
  char16_t self[MAX_PATH + 1] = {};
  GetModuleFileNameW(GetModuleHandleA("Mrv_ShellExt.dll"), self, MAX_PATH);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kClassKey, nullptr), u"MShellObj Class");
  // The server path must be this very module, as COM loads whatever is named here.
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\InprocServer32", nullptr), self);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, std::u16string(kClassKey) + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
  HMODULE m = GetModuleHandleA("Mrv_ShellExt.dll");
  auto unreg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllUnregisterServer"));
  auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"));
  ASSERT_EQ(unreg(), S_OK);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kClassKey, nullptr), u"<none>");
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &k), ERROR_SUCCESS) << "CLSID is never removed";
  RegCloseKey(k);
  // Puts the class back, since the other tests create their objects through it.
  ASSERT_EQ(reg(), S_OK);
  EXPECT_EQ(Value(HKEY_CLASSES_ROOT, kClassKey, nullptr), u"MShellObj Class");
}

TEST_F(ContextMenuExt, InitializeRefusesNoDataOrAnEmptyList) {
  IShellExtInit* init = nullptr;
  ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit, reinterpret_cast<void**>(&init)),
            S_OK);
  // Null data is refused before anything is read from it.
  EXPECT_EQ(init->Initialize(nullptr, nullptr, nullptr), E_INVALIDARG);
  // A valid drop list with no files passes GetData and is refused by its count of 0.
  IDataObject* empty = vandu::shell::CreateHDropDataObject({});
  EXPECT_EQ(init->Initialize(nullptr, empty, nullptr), E_INVALIDARG);
  empty->Release();
  init->Release();
}

// With no box open the send-to targets are empty for a file on D:, so the menu has three items and
// no send-to pop-up.
TEST_F(ContextMenuExt, MenuWithoutSafeBoxes) {
  struct Case {
    std::u16string path;
    bool decrypt;
  } cases[] = {{u"D:\\x y.txt", false}, {u"D:\\a.vk", true}, {u"D:\\a.VK", false}, {u"D:\\b.exe", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(vandu::WideToUtf8(c.path));
    HMENU menu = CreatePopupMenu();
    HRESULT answer = 0;
    IContextMenu* cm = Build({c.path}, menu, &answer);
    ASSERT_NE(cm, nullptr);
    // Without decrypt, shred is 5, the closing separator 5 + 4 = 9 and the code 9 + 2 = 11. With
    // decrypt each is one higher, which gives 12.
    EXPECT_EQ(HRESULT_CODE(answer), c.decrypt ? 12 : 11);
    ASSERT_EQ(GetMenuItemCount(menu), 3) << "separator, product pop-up, closing separator";
    EXPECT_TRUE(IsSeparator(menu, 0));
    // The opening separator has offset 0 and so carries the first id itself.
    EXPECT_EQ(GetMenuItemID(menu, 0), kFirst);
    EXPECT_EQ(ItemText(menu, 1), u"Nimbra助手");
    HBITMAP a = nullptr, b = nullptr;
    ASSERT_TRUE(GetMenuItemBitmaps(menu, 1, MF_BYPOSITION, &a, &b));
    EXPECT_TRUE(a && a == b) << "one mark in both states";
    EXPECT_TRUE(IsSeparator(menu, 2));
    EXPECT_EQ(GetMenuItemID(menu, 2), kFirst + (c.decrypt ? 10 : 9));
    HMENU product = GetSubMenu(menu, 1);
    ASSERT_NE(product, nullptr);
    ASSERT_EQ(GetMenuItemCount(product), c.decrypt ? 3 : 2);
    EXPECT_EQ(ItemText(product, 0), u"加密压缩");
    EXPECT_EQ(GetMenuItemID(product, 0), kFirst + 4);
    if (c.decrypt) {
      EXPECT_EQ(ItemText(product, 1), u"解密到...");
      EXPECT_EQ(GetMenuItemID(product, 1), kFirst + 5);
    }
    EXPECT_EQ(ItemText(product, c.decrypt ? 2 : 1), u"粉碎文件");
    // Shred follows decrypt in both position and offset, hence 6 in place of 5.
    EXPECT_EQ(GetMenuItemID(product, c.decrypt ? 2 : 1), kFirst + (c.decrypt ? 6 : 5));
    cm->Release();
    DestroyMenu(menu);
  }
  // Only the default verb or only verbs: nothing.
  for (UINT flags : {UINT(CMF_DEFAULTONLY), UINT(CMF_VERBSONLY)}) {
    HMENU menu = CreatePopupMenu();
    // Starts as a failure value, so S_OK below must have come from the handler.
    HRESULT answer = -1;
    IContextMenu* cm = Build({u"D:\\a.vk"}, menu, &answer, flags);
    EXPECT_EQ(answer, S_OK);
    EXPECT_EQ(GetMenuItemCount(menu), 0);
    cm->Release();
    DestroyMenu(menu);
  }
}

// Covers both directions, with drives 4 and 5 as boxes: the menu seen from D:, a copy into a box,
// the menu seen from a box, and a copy out of it.
TEST_F(ContextMenuExt, SendToListsTheOtherSide) {
  Open(4, "IMAGE1");  // E:
  Open(5, "IMAGE2");  // F:
  // From an ordinary drive: the open safe boxes.
  HMENU menu = CreatePopupMenu();
  HRESULT answer = 0;
  IContextMenu* cm = Build({u"D:\\a.vk"}, menu, &answer);
  ASSERT_NE(cm, nullptr);
  // One .vk file puts shred at 6 and the send-to base at 10; the separator is 6 + 30 = 36, and 36
  // + 2 = 38.
  EXPECT_EQ(HRESULT_CODE(answer), 38);
  ASSERT_EQ(GetMenuItemCount(menu), 4);
  EXPECT_EQ(ItemText(menu, 2), u"发送到");
  EXPECT_EQ(GetMenuItemID(menu, 3), kFirst + 36);
  HMENU send = GetSubMenu(menu, 2);
  ASSERT_NE(send, nullptr);
  ASSERT_EQ(GetMenuItemCount(send), 2);
  // The labels are read from the machine, so the test does not assume what the mounted volumes are
  // called.
  std::u16string e = Label('E'), f = Label('F');
  EXPECT_EQ(ItemText(send, 0), e + u" (E:)");
  EXPECT_EQ(ItemText(send, 1), f + u" (F:)");
  // Base 10 plus the drive number: 14 for E: and 15 for F:.
  EXPECT_EQ(GetMenuItemID(send, 0), kFirst + 10 + 4);
  EXPECT_EQ(GetMenuItemID(send, 1), kFirst + 10 + 5);

  // Choosing F copies the file to the root of F.
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof info;
  // The bare offset, without kFirst: base 10 plus 5 for F:.
  info.lpVerb = reinterpret_cast<LPCSTR>(uintptr_t(10 + 5));
  EXPECT_EQ(cm->InvokeCommand(&info), S_OK);
  char buf[16] = {};
  HANDLE h = CreateFileA("F:\\a.vk", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ReadFile(h, buf, sizeof buf, &n, nullptr);
  CloseHandle(h);
  // buf has no terminator of its own, so the count read gives the length.
  EXPECT_EQ(std::string(buf, n), "content");
  // Only the chosen box received the file.
  EXPECT_EQ(GetFileAttributesA("E:\\a.vk"), INVALID_FILE_ATTRIBUTES);
  cm->Release();
  DestroyMenu(menu);

  // From a safe box: every present drive that is not one, with free space
  // and a known type; a removable drive without a label has its type's
  // text, a CD-ROM is never listed.
  vandu::DriveInfo g;
  g.letter = 'G';
  g.type = DRIVE_REMOVABLE;
  g.hostRoot = root_ + "/drive-g";
  std::filesystem::create_directories(g.hostRoot);
  ASSERT_TRUE(vandu::AddDrive(g));
  // Differs from G: in letter, type and folder; neither has a label, so the type alone decides
  // whether it is listed.
  vandu::DriveInfo cd = g;
  cd.letter = 'H';
  cd.type = DRIVE_CDROM;
  cd.hostRoot = root_ + "/drive-h";
  std::filesystem::create_directories(cd.hostRoot);
  ASSERT_TRUE(vandu::AddDrive(cd));
  menu = CreatePopupMenu();
  // The first path lies on E:, so the whole selection counts as coming from a box although the
  // second is on D:.
  cm = Build({u"E:\\", u"D:\\z.txt"}, menu, &answer);
  // Two paths give no decrypt item: shred is 5, the separator 5 + 30 = 35 and the code 37.
  EXPECT_EQ(HRESULT_CODE(answer), 37);
  send = GetSubMenu(menu, 2);
  ASSERT_NE(send, nullptr);
  std::vector<std::u16string> items;
  for (int i = 0; i < GetMenuItemCount(send); ++i) items.push_back(ItemText(send, i));
  std::u16string c = Label('C');
  // The boxes E: and F: are left out as well as the CD-ROM, and the order is that of the letters.
  std::vector<std::u16string> want = {c + u" (C:)", u"数据 (D:)", u"可移动磁盘 (G:)"};
  EXPECT_EQ(items, want);
  // G: is drive 6, and the base is 5 + 4 = 9.
  EXPECT_EQ(GetMenuItemID(send, 2), kFirst + 9 + 6) << "base plus the drive number";
  cm->Release();
  DestroyMenu(menu);

  // Out of the box: a file of E: copied to the root of D:.
  HANDLE out = CreateFileA("E:\\from-box.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(out, "kept safe", 9, &written, nullptr);
  CloseHandle(out);
  menu = CreatePopupMenu();
  cm = Build({u"E:\\from-box.txt"}, menu, &answer);
  // A .txt file has no decrypt item, so the base is 9, and D: is drive 3.
  info.lpVerb = reinterpret_cast<LPCSTR>(uintptr_t(9 + 3));  // D:
  EXPECT_EQ(cm->InvokeCommand(&info), S_OK);
  h = CreateFileA("D:\\from-box.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ReadFile(h, buf, sizeof buf, &n, nullptr);
  CloseHandle(h);
  EXPECT_EQ(std::string(buf, n), "kept safe");
  cm->Release();
  DestroyMenu(menu);
  // Drives outlive the test, so those added here are removed again.
  vandu::RemoveDrive('G');
  vandu::RemoveDrive('H');
}

TEST_F(ContextMenuExt, CommandsStartTheirProgramsWithTheirCommandLines) {
  HMENU menu = CreatePopupMenu();
  HRESULT answer = 0;
  // Two paths, so there is no decrypt item: compress is 4 and shred is 5.
  IContextMenu* cm = Build({u"D:\\x y.txt", u"D:\\z.txt"}, menu, &answer);
  ASSERT_NE(cm, nullptr);
  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof info;
  // A pointer to text has a non-zero high word, which is how the handler tells it from an offset.
  info.lpVerb = "shred";
  EXPECT_EQ(cm->InvokeCommand(&info), E_INVALIDARG) << "a verb given as text";
  // 7 lies between shred at 5 and the first possible send-to offset, 9.
  info.lpVerb = reinterpret_cast<LPCSTR>(uintptr_t(7));
  EXPECT_EQ(cm->InvokeCommand(&info), E_INVALIDARG) << "no command has offset 7";
  char name[64];
  // Only command 0 has a help text, and even that one has no verb name.
  EXPECT_EQ(cm->GetCommandString(5, GCS_HELPTEXTA, nullptr, name, sizeof name), E_INVALIDARG);
  EXPECT_EQ(cm->GetCommandString(0, GCS_VERBA, nullptr, name, sizeof name), E_INVALIDARG);

  std::string log = root_ + "/drives/C/WINDOWS/Temp/Wipecut.log";
  // Removes the log of any earlier run, so that the comparison sees this run's line alone.
  std::filesystem::remove(log);
  info.lpVerb = reinterpret_cast<LPCSTR>(uintptr_t(5));  // shred
  EXPECT_EQ(cm->InvokeCommand(&info), S_OK);
  // InvokeCommand returns without waiting for the shredder, so the test polls until both files are
  // gone. After 20 seconds the checks below report what is left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((GetFileAttributesA("D:\\z.txt") != INVALID_FILE_ATTRIBUTES ||
          GetFileAttributesA("D:\\x y.txt") != INVALID_FILE_ATTRIBUTES) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(GetFileAttributesA("D:\\x y.txt"), INVALID_FILE_ATTRIBUTES) << "shredded";
  EXPECT_EQ(GetFileAttributesA("D:\\z.txt"), INVALID_FILE_ATTRIBUTES) << "shredded";
  char16_t dir[MAX_PATH + 1] = {};
  GetModuleFileNameW(GetModuleHandleA("Mrv_ShellExt.dll"), dir, MAX_PATH);
  std::u16string d(dir);
  // Keeps the trailing backslash, as the extension does when it builds the command line.
  d = d.substr(0, d.find_last_of(u'\\') + 1);
  // Two paths, each whole; the log names none of them.
  EXPECT_EQ(Slurp(log), vandu::WideToUtf8(u"\"" + d + u"Wipecut.exe\" -f") + ", 2 paths\n");
  cm->Release();
  DestroyMenu(menu);
}

// A controlling object that counts the references its inner object forwards.
struct Outer : IUnknown {
  // Starts with the test's own reference. The object lives on the stack, so Release only counts
  // and never deletes.
  int refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
};

// Follows the COM rules of aggregation: creation must ask for IUnknown, and interfaces obtained
// from the inner object count their references on the outer one.
TEST_F(ContextMenuExt, CanBeAggregated) {
  Outer outer;
  IUnknown* inner = nullptr;
  EXPECT_EQ(CoCreateInstance(kClsid, &outer, CLSCTX_INPROC_SERVER, IID_IContextMenu, reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION)
      << "an aggregate asks for IUnknown";
  // This pointer is the inner object's own IUnknown, whose references are not forwarded to outer.
  ASSERT_EQ(CoCreateInstance(kClsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&inner)),
            S_OK);
  IContextMenu* cm = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&cm)), S_OK);
  EXPECT_EQ(outer.refs, 2) << "the interface's reference goes to the controlling object";
  cm->Release();
  EXPECT_EQ(outer.refs, 1);
  // Drops the inner object's own reference, separate from outer's count, which is already back to
  // 1.
  inner->Release();
}

}  // namespace
