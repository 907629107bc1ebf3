// COM texts, registry scripts, dropped-file lists and file operations on a
// machine of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "atlbase.h"
#include "objbase.h"
#include "shlobj.h"
#include "vandu/shellhost.h"

namespace {

// Runs the shell's calls against a throwaway machine: a temporary directory that VANDU_MACHINE
// points to, where drive C: is the folder drives/C. The suite creates it once and removes it at
// the end, so files made by one test are still there for the next. Write and Read go straight to
// the host's files, which lets the file test prepare and check contents without the calls under
// test.
class Shell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vandu-shell32-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    ASSERT_TRUE(vandu::EnsureMachineLayout());
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }
  static void Write(const std::string& host, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty text, so a missing copy fails the comparison.
  static std::string Read(const std::string& host) {
    std::ifstream f(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static inline std::string root_;
};

TEST_F(Shell, GuidTexts) {
  const CLSID id = {0x8B15D7E3, 0x2C94, 0x4A6F, {0xB0, 0x31, 0xE6, 0xA9, 0xF4, 0x7C, 0x2D, 0x80}};
  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(id, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"{8B15D7E3-2C94-4A6F-B031-E6A9F47C2D80}");
  CLSID back{};
  EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_TRUE(IsEqualCLSID(back, id));
  CoTaskMemFree(text);
  EXPECT_EQ(CLSIDFromString(u"{8b15d7e3-2c94-4a6f-b031-e6a9f47c2d80}", &back), S_OK) << "either case";
  EXPECT_TRUE(IsEqualCLSID(back, id));
  // Among these, one lacks the braces, one is a digit short, one carries a character after the
  // closing brace and one has + for a dash.
  for (const char16_t* bad : {u"", u"8B15D7E3-2C94-4A6F-B031-E6A9F47C2D80", u"{8B15D7E3-2C94-4A6F-B031-E6A9F47C2D8}",
                              u"{8B15D7E3-2C94-4A6F-B031-E6A9F47C2D80}x", u"{8B15D7E3+2C94-4A6F-B031-E6A9F47C2D80}"})
    EXPECT_EQ(CLSIDFromString(bad, &back), E_INVALIDARG) << vandu::WideToUtf8(bad);
  // One short of the 39 places that the text and its terminator need.
  char16_t small[38];
  EXPECT_EQ(StringFromGUID2(id, small, 38), 0);
  // A non-null start value shows that the failing call clears the pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
}

TEST_F(Shell, RegistryScripts) {
  // A doubled quote stands for one quote, %% for one percent sign, and %WHO% is filled in from the
  // map given with the call.
  const std::string script = R"(
HKCR
{
  NoRemove Keep
  {
    ForceRemove 'Item {1}' = s 'Name ''quoted'''
    {
      Sub = s '%WHO% at 100%%'
      {
        val Mode = s 'Apartment'
        val Count = d '42'
      }
    }
  }
})";
  HKEY k = nullptr;
  // ForceRemove clears what was there before.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Keep\\Item {1}\\Old", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(vandu::atl::UpdateRegistryFromText(script, true, {{u"WHO", u"我"}}), S_OK);
  auto text = [](const char16_t* key, const char16_t* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return std::u16string(u"<no key>");
    char16_t buf[128] = {};
    // Two bytes are held back, so the zeroed buffer still ends the text.
    DWORD type = 0, size = sizeof buf - 2;
    LONG r = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (r != ERROR_SUCCESS) return std::u16string(u"<no value>");
    if (type == REG_DWORD) {
      DWORD d = 0;
      std::memcpy(&d, buf, 4);
      // Only the last decimal digit is kept, so 42 reads as "dword 2".
      return std::u16string(u"dword ") + char16_t(u'0' + d % 10);
    }
    return std::u16string(buf);
  };
  EXPECT_EQ(text(u"Keep\\Item {1}", nullptr), u"Name 'quoted'");
  EXPECT_EQ(text(u"Keep\\Item {1}\\Sub", nullptr), u"我 at 100%");
  EXPECT_EQ(text(u"Keep\\Item {1}\\Sub", u"Mode"), u"Apartment");
  EXPECT_EQ(text(u"Keep\\Item {1}\\Sub", u"Count"), u"dword 2");
  EXPECT_EQ(text(u"Keep\\Item {1}\\Old", nullptr), u"<no key>");

  // With false the same script removes: Item {1} goes, while Keep, marked NoRemove, remains.
  ASSERT_EQ(vandu::atl::UpdateRegistryFromText(script, false, {{u"WHO", u"我"}}), S_OK);
  EXPECT_EQ(text(u"Keep\\Item {1}", nullptr), u"<no key>");
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Keep", 0, KEY_READ, &k), ERROR_SUCCESS) << "NoRemove stays";
  RegCloseKey(k);
  // In turn: a block never closed, an unknown root, an unknown value type and a quote never
  // closed.
  for (const char* bad : {"HKCR {", "HKXX { A }", "HKCR { A = x 'y' }", "HKCR { A = s 'open }"})
    EXPECT_EQ(vandu::atl::UpdateRegistryFromText(bad, true, {}), E_UNEXPECTED) << bad;
}

TEST_F(Shell, DroppedFileLists) {
  IDataObject* data = vandu::shell::CreateHDropDataObject({u"C:\\a.txt", u"C:\\文件夹\\很长的名字.vk"});
  FORMATETC f = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM m{};
  ASSERT_EQ(data->GetData(&f, &m), S_OK);
  auto drop = static_cast<HDROP>(m.hGlobal);
  EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFFu, nullptr, 0), 2u);
  // 3 for the drive, 3 and a backslash for the folder, 5 and 3 for the file name: 15 UTF-16 units.
  EXPECT_EQ(DragQueryFileW(drop, 1, nullptr, 0), 15u);
  char16_t buf[8];
  // Eight places hold seven characters and the zero, so the cut falls just after the folder's
  // backslash.
  EXPECT_EQ(DragQueryFileW(drop, 1, buf, 8), 7u) << "cut to the buffer";
  EXPECT_EQ(std::u16string(buf), u"C:\\文件夹\\");
  char a[64];
  // Eight Chinese characters take two bytes each and seven ASCII ones take one: 16 + 7 = 23.
  EXPECT_EQ(DragQueryFileA(drop, 1, a, sizeof a), 23u) << "GBK bytes";
  EXPECT_EQ(DragQueryFileW(drop, 2, buf, 8), 0u);
  // This frees the block behind drop, so drop must not be used after it.
  ReleaseStgMedium(&m);
  f.cfFormat = CF_TEXT;
  EXPECT_EQ(data->GetData(&f, &m), DV_E_FORMATETC);
  data->Release();
}

TEST_F(Shell, FileOperationsCopyTreesAndAskBeforeReplacing) {
  std::string c = root_ + "/drives/C";
  Write(c + "/src/dir/one.txt", "1");
  Write(c + "/src/dir/sub/two.txt", "22");
  Write(c + "/src/top.txt", "top");
  std::filesystem::create_directories(c + "/dst");
  // The old top.txt is the single collision the callback should be asked about.
  Write(c + "/dst/top.txt", "old");
  // A static needs no capture, so the lambda below still converts to a plain function pointer.
  static int asked = 0;
  vandu::SetFileOperationConfirm([](LPCWSTR) -> BOOL {
    ++asked;
    return FALSE;
  });
  // The inner \0 parts the two names; the one written at the end and the literal's own make the
  // closing pair.
  const char16_t from[] = u"C:\\src\\dir\0C:\\src\\top.txt\0";
  const char16_t to[] = u"C:\\dst\0";
  SHFILEOPSTRUCTW op{};
  op.wFunc = FO_COPY;
  op.pFrom = from;
  op.pTo = to;
  EXPECT_EQ(SHFileOperationW(&op), 0);
  EXPECT_EQ(Read(c + "/dst/dir/one.txt"), "1");
  EXPECT_EQ(Read(c + "/dst/dir/sub/two.txt"), "22");
  EXPECT_EQ(Read(c + "/dst/top.txt"), "old") << "the user said no";
  EXPECT_EQ(asked, 1);
  // The callback would still answer no; the flag keeps it from being asked.
  op.fFlags = FOF_NOCONFIRMATION;
  EXPECT_EQ(SHFileOperationW(&op), 0);
  EXPECT_EQ(Read(c + "/dst/top.txt"), "top");
  // The callback is global to the process, so it is cleared for whatever runs next.
  vandu::SetFileOperationConfirm(nullptr);

  const char16_t self[] = u"C:\\src\0";
  // This is an existing folder, so the target becomes C:\src\dir\src, which lies under the source
  // C:\src.
  const char16_t inside[] = u"C:\\src\\dir\0";
  op.pFrom = self;
  op.pTo = inside;
  EXPECT_NE(SHFileOperationW(&op), 0) << "a folder does not go into itself";
  const char16_t missing[] = u"C:\\nothing\0";
  op.pFrom = missing;
  op.pTo = to;
  EXPECT_EQ(SHFileOperationW(&op), static_cast<int>(ERROR_FILE_NOT_FOUND));

  const char16_t del[] = u"C:\\dst\0";
  op.wFunc = FO_DELETE;
  op.pFrom = del;
  EXPECT_EQ(SHFileOperationW(&op), 0);
  EXPECT_FALSE(std::filesystem::exists(c + "/dst"));
}

TEST_F(Shell, MenusFindItemsByPositionAndCommand) {
  HMENU m = CreatePopupMenu();
  HMENU sub = CreatePopupMenu();
  ASSERT_TRUE(AppendMenuW(m, MF_STRING, 10, u"十"));
  ASSERT_TRUE(InsertMenuW(m, 0, MF_BYPOSITION | MF_SEPARATOR, 1, nullptr));
  // A position past the end appends, so the pop-up comes last here.
  ASSERT_TRUE(InsertMenuW(m, 99, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), u"子"));
  ASSERT_TRUE(AppendMenuA(sub, MF_STRING | MF_GRAYED, 20, "twenty"));
  // Placed in front of command 10, which makes the order separator, 11, 10, pop-up.
  ASSERT_TRUE(InsertMenuA(m, 10, MF_BYCOMMAND, 11, "before ten"));
  ASSERT_EQ(GetMenuItemCount(m), 4);
  EXPECT_EQ(GetMenuItemID(m, 1), 11u);
  EXPECT_EQ(GetMenuItemID(m, 3), static_cast<UINT>(-1)) << "a pop-up has no id";
  EXPECT_EQ(GetSubMenu(m, 3), sub);
  EXPECT_EQ(GetMenuState(m, 20, MF_BYCOMMAND) & MF_GRAYED, static_cast<UINT>(MF_GRAYED)) << "found in the pop-up";
  EXPECT_EQ(GetMenuState(m, 3, MF_BYPOSITION) >> 8, 1u) << "a pop-up's state holds its item count";
  char16_t buf[16];
  EXPECT_EQ(GetMenuStringW(m, 2, buf, 16, MF_BYPOSITION), 1);
  EXPECT_EQ(std::u16string(buf), u"十");
  // 12345 is not the handle of a menu, so the insert is refused.
  EXPECT_FALSE(InsertMenuW(m, 0, MF_BYPOSITION | MF_POPUP, 12345, u"bad pop-up"));
  ASSERT_TRUE(DeleteMenu(m, 3, MF_BYPOSITION));
  EXPECT_FALSE(IsMenu(sub)) << "a deleted pop-up is destroyed";
  EXPECT_TRUE(DestroyMenu(m));
  EXPECT_FALSE(IsMenu(m));
  EXPECT_EQ(GetMenuItemCount(m), -1);
}

}  // namespace
