// Profile settings of the application in the machine's registry, message
// boxes asked from worker threads, bitmap push buttons and the shell's file
// information.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QTimer>
#include <filesystem>
#include <thread>

#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/registry.h>

#include "afxwin.h"
#include "afxfiledlg.h"
#include "shell_drop.h"
#include "shell_fileinfo.h"
#include "test_ids.h"
#include "vandu/gui_test.h"
#include "vandu/testing/fresh_machine.h"

namespace {

// Constructed at namespace scope, so it stands before gtest runs the first test body. The tests
// below write registry keys and files and mostly leave them there, so a new test should use
// application names, extensions and paths of its own.
vandu::test::FreshMachine machine("mfc-shell");

class ShellTest : public ::testing::Test {
 protected:
  // Runs before each test body, because the dialogs, timers and message pumping below need the GUI
  // application to exist first.
  void SetUp() override { vandu::EnsureGuiApplication(); }
};

TEST_F(ShellTest, ProfileSettingsLiveUnderTheCompanyAndApplicationKey) {
  CWinApp app("ProfApp");
  EXPECT_EQ(app.GetProfileInt("Sec", "n", 7), 7u);  // no registry key named yet
  // Until SetRegistryKey is called, a read hands back the caller's default and a write reports
  // FALSE, so the key has to be named before settings can be kept.
  EXPECT_FALSE(app.WriteProfileInt("Sec", "n", 1));
  app.SetRegistryKey("Local AppWizard-Generated Applications");
  EXPECT_EQ(app.GetProfileString("Sec", "s", "dflt").Std(), "dflt");
  ASSERT_TRUE(app.WriteProfileInt("Sec", "n", 2));
  ASSERT_TRUE(app.WriteProfileString("Sec", "s", "C:\\some path"));
  EXPECT_EQ(app.GetProfileInt("Sec", "n", 7), 2u);
  EXPECT_EQ(app.GetProfileString("Sec", "s").Std(), "C:\\some path");
  // The same values, read as any registry client would.
  HKEY k = nullptr;
  // The key path is Software, then the registry key name, the application name and the section;
  // the entry name becomes the value's name. Other programs that read the settings directly depend
  // on this layout.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Local AppWizard-Generated Applications\\ProfApp\\Sec", 0,
                          KEY_READ, &k),
            ERROR_SUCCESS);
  // size goes in as the room in v and comes back as the bytes stored, so it must be set before the
  // query.
  DWORD type = 0, v = 0, size = sizeof v;
  EXPECT_EQ(RegQueryValueExA(k, "n", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(v, 2u);
  RegCloseKey(k);
  // A null string deletes the value instead of storing an empty one; the next read shows this by
  // returning its own default, "gone".
  ASSERT_TRUE(app.WriteProfileString("Sec", "s", nullptr));  // removes it
  EXPECT_EQ(app.GetProfileString("Sec", "s", "gone").Std(), "gone");
}

TEST_F(ShellTest, RecentFilesNewestFirstWithoutRepeatsAndKeptInTheProfile) {
  {
    // The inner block ends this object's life before the second one is built, so the list the
    // second one loads can only come from the stored profile.
    CWinApp app("RecentApp");
    app.SetRegistryKey("Local AppWizard-Generated Applications");
    app.LoadStdProfileSettings(4);
    EXPECT_TRUE(app.RecentFiles().empty());
    // With room for 4 files, the list after C is c, b, a. "C:\A.VK" matches a without regard to
    // case, so it moves to the front in its new spelling: A, c, b. Then d makes it d, A, c, b, and
    // e pushes b off the end.
    for (const char* f : {"C:\\a.vk", "C:\\b.vk", "C:\\c.vk", "C:\\A.VK", "C:\\d.vk", "C:\\e.vk"})
      app.AddToRecentFileList(f);
    std::vector<std::string> got;
    for (const CString& f : app.RecentFiles()) got.push_back(f.Std());
    EXPECT_EQ(got, (std::vector<std::string>{"C:\\e.vk", "C:\\d.vk", "C:\\A.VK", "C:\\c.vk"}));
    // Indexes count from 0 at the newest, so 1 takes out d.vk and leaves three files.
    app.RemoveFromRecentFileList(1);
  }
  CWinApp again("RecentApp");
  again.SetRegistryKey("Local AppWizard-Generated Applications");
  again.LoadStdProfileSettings(4);
  std::vector<std::string> got;
  for (const CString& f : again.RecentFiles()) got.push_back(f.Std());
  EXPECT_EQ(got, (std::vector<std::string>{"C:\\e.vk", "C:\\A.VK", "C:\\c.vk"}));
  // Stored entries count from File1, so three files end at File3. A File4 left behind from the
  // longer list would come back as a fourth file on the next load.
  EXPECT_EQ(again.GetProfileString("Recent File List", "File4", "none").Std(), "none") << "no stale entry";
}

TEST_F(ShellTest, MessageBoxOfAWorkerThreadIsAnsweredOnTheInterfaceThread) {
  std::thread::id asked;
  // The hook holds references to this test's locals, so it is cleared below before they go out of
  // scope.
  vandu::MessageBoxHook() = [&](HWND, const std::string& text, const std::string&, UINT) {
    asked = std::this_thread::get_id();
    // IDYES is given only for the exact text, so the final answer shows that the text reached this
    // thread and the reply went back to the worker.
    return text == "yes?" ? IDYES : IDNO;
  };
  int answer = 0;
  bool done = false;
  std::thread worker([&] {
    answer = MessageBoxA(nullptr, "yes?", "t", MB_YESNO);
    done = true;
  });
  // The worker waits inside MessageBoxA until this thread runs the hook, so messages are pumped
  // first. Joining straight away would leave each thread waiting for the other.
  EXPECT_TRUE(vandu::PumpUntil([&] { return done; }));
  worker.join();
  vandu::MessageBoxHook() = nullptr;
  EXPECT_EQ(answer, IDYES);
  EXPECT_EQ(asked, std::this_thread::get_id());
}

TEST_F(ShellTest, PushButtonShowsItsBitmap) {
  CDialog dlg;
  ASSERT_TRUE(dlg.Create(IDD_PLAIN, nullptr));
  CWnd* ok = dlg.GetDlgItem(IDOK);
  ASSERT_TRUE(ok);
  HBITMAP bmp = LoadBitmapA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDB_STRIP));
  ASSERT_TRUE(bmp);
  // The wParam 0 is IMAGE_BITMAP, which tells the button that the handle is a bitmap and not an
  // icon.
  ok->SendMessage(BM_SETIMAGE, 0, reinterpret_cast<LPARAM>(bmp));
  auto* b = qobject_cast<QAbstractButton*>(ok->Widget());
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->icon().isNull());
  dlg.DestroyWindow();
}

// Types into the open file dialog (its path edit has the focus) and presses a button.
void AnswerFileDialog(const std::string& text, int button, int delayMs = 50) {
  // Scheduled before the dialog opens, because the dialog call does not return until it is
  // answered; the timer fires inside the dialog's own message loop. The captures are copies, since
  // this function has returned by then.
  QTimer::singleShot(delayMs, [=] {
    HWND edit = GetFocus();
    if (!edit) return;
    // Empty text leaves the name the dialog already proposes.
    if (!text.empty()) SetWindowTextA(edit, text.c_str());
    // Posted rather than sent, so the timer callback returns before the button's handling starts,
    // which may itself open a message box.
    PostMessageA(GetParent(edit), WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  });
}

// One run of the open or save dialog: the chosen path, or "" when cancelled.
std::string RunFileDialog(bool open, LPCSTR defExt, LPCSTR initial, DWORD flags) {
  char file[MAX_PATH] = {};
  // Copies at most MAX_PATH - 1 characters and ends them with a NUL. Without an initial name the
  // zeroed buffer is an empty string, which proposes nothing.
  if (initial) lstrcpynA(file, initial, MAX_PATH);
  char leaf[MAX_PATH] = {};
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrFileTitle = leaf;
  ofn.nMaxFileTitle = MAX_PATH;
  ofn.Flags = flags | (open ? OFN_FILEMUSTEXIST : 0);
  ofn.lpstrDefExt = defExt;
  if (!(open ? GetOpenFileNameA(&ofn) : GetSaveFileNameA(&ofn))) return "";
  // For "C:\files\have.vk" the last backslash is at 8, so the leaf starts at 9: "have.vk". Without
  // a backslash, npos + 1 wraps to 0 and the whole string is compared.
  EXPECT_EQ(std::string(leaf), std::string(file).substr(std::string(file).find_last_of('\\') + 1));
  return file;
}

TEST_F(ShellTest, FileDialogsCheckTheirFlags) {
  CreateDirectoryA("C:\\files", nullptr);
  // An empty file is enough, as only its existence matters; the handle is closed at once so that
  // nothing holds the file open.
  CloseHandle(CreateFileA("C:\\files\\have.vk", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  // Open: a missing file is refused with the system's words, the default
  // extension is added.
  std::vector<std::string> said;
  vandu::MessageBoxHook() = [&](HWND, const std::string& text, const std::string&, UINT) {
    said.push_back(text);
    return IDOK;
  };
  AnswerFileDialog("C:\\files\\none.vk", IDOK);
  // The delays set the order: at 50 ms the missing name is refused and the dialog stays open, and
  // at 300 ms this name gets ".vk" added and is accepted. The single recorded message shows that
  // the second answer raised none.
  AnswerFileDialog("C:\\files\\have", IDOK, 300);
  EXPECT_EQ(RunFileDialog(true, "vk", nullptr, 0), "C:\\files\\have.vk");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("none.vk\n找不到文件。"), std::string::npos) << said[0];
  vandu::MessageBoxHook() = nullptr;
  // Save over an existing file asks first; No keeps the dialog, Cancel ends it.
  int asked = 0;
  vandu::MessageBoxHook() = [&](HWND, const std::string&, const std::string&, UINT) { return ++asked, IDNO; };
  AnswerFileDialog("", IDOK);
  AnswerFileDialog("", IDCANCEL, 300);
  // OK on the proposed name asks once, and the hook's No keeps the dialog open until Cancel
  // arrives at 300 ms, so the result is "" and the count is 1.
  EXPECT_EQ(RunFileDialog(false, "vk", "C:\\files\\have.vk", OFN_OVERWRITEPROMPT), "");
  EXPECT_EQ(asked, 1);
  vandu::MessageBoxHook() = nullptr;
  // A new name in an existing folder is taken as it is.
  AnswerFileDialog("", IDOK);
  EXPECT_EQ(RunFileDialog(false, "exe", "C:\\files\\new", 0), "C:\\files\\new.exe");
}

TEST_F(ShellTest, DroppedFileListHasTheShellsLayout) {
  std::vector<BYTE> b = vandu::DropFilesBlock({"C:\\a.txt", vandu::Utf8ToGbk("D:\\中")});
  // The sum is 20 bytes of header, 8 characters and a NUL for the first name, 3 ASCII bytes, 2 GBK
  // bytes and a NUL for the second, and a last NUL that ends the list: 36 in all.
  ASSERT_EQ(b.size(), 20u + 9 + 1 + 4 + 1 + 1);  // "D:\中" is 5 GBK bytes with its NUL
  EXPECT_EQ(b[0], 20);                           // the list's offset
  // The offset is little-endian, so its upper bytes are zero. The drop point and the two flags are
  // zero as well, and a zero wide flag marks the names as ANSI text.
  for (int i = 1; i < 20; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[20])), "C:\\a.txt");
  EXPECT_EQ(b.back(), 0);
  EXPECT_EQ(b[b.size() - 2], 0);
  HDROP d = vandu::MakeDrop({"C:\\a.txt", "C:\\long name.bin"});
  // The index 0xFFFFFFFF asks for the number of files instead of a name.
  EXPECT_EQ(DragQueryFileA(d, 0xFFFFFFFFu, nullptr, 0), 2u);
  char buf[8];
  // With no buffer the call returns the length without the NUL: 3 for "C:\" and 13 for "long
  // name.bin".
  EXPECT_EQ(DragQueryFileA(d, 1, nullptr, 0), 16u);
  EXPECT_EQ(DragQueryFileA(d, 1, buf, sizeof buf), 7u);  // cut to the buffer
  EXPECT_STREQ(buf, "C:\\long");
  EXPECT_EQ(DragQueryFileA(d, 2, buf, sizeof buf), 0u);
  DragFinish(d);
}

TEST_F(ShellTest, FileInformationByNameWithoutTheDisk) {
  SHFILEINFOA folder{}, text{}, bare{}, registered{};
  // With SHGFI_USEFILEATTRIBUTES the shell goes by the name and the attribute passed in, so the
  // path need not exist. SHGFI_SYSICONINDEX makes the return value the system image list, in which
  // iIcon is an index.
  const DWORD_PTR list =
      SHGetFileInfoA("c:\\Dir", FILE_ATTRIBUTE_DIRECTORY, &folder, sizeof folder,
                     SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_TYPENAME | SHGFI_USEFILEATTRIBUTES);
  ASSERT_NE(list, 0u);
  CImageList* images = ImageListFromHandle(reinterpret_cast<HIMAGELIST>(list));
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(images->ImageSize(), CSize(16, 16));
  EXPECT_EQ(std::string(folder.szTypeName), vandu::Utf8ToGbk("文件夹"));
  EXPECT_EQ(SHGetFileInfoA("docs\\notes.txt", FILE_ATTRIBUTE_NORMAL, &text, sizeof text,
                           SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_TYPENAME | SHGFI_USEFILEATTRIBUTES),
            list)
      << "one system list";
  EXPECT_NE(text.iIcon, folder.iIcon);
  EXPECT_LT(text.iIcon, images->GetImageCount());
  EXPECT_EQ(std::string(text.szTypeName), vandu::Utf8ToGbk("TXT 文件"));
  // The only dot is in the folder's name, so it must not be taken for the start of an extension.
  SHGetFileInfoA("a.dir\\README", FILE_ATTRIBUTE_NORMAL, &bare, sizeof bare, SHGFI_TYPENAME | SHGFI_USEFILEATTRIBUTES);
  EXPECT_EQ(std::string(bare.szTypeName), vandu::Utf8ToGbk("文件"));
  // A registered extension gets its class's name.
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ".ibp", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  // The null value name sets the key's default value, here the class that the extension belongs
  // to. The size 8 counts the 7 letters and the NUL.
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("ibpfile"), 8);
  RegCloseKey(k);
  const std::string name = vandu::Utf8ToGbk("备份文件");
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "ibpfile", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()), DWORD(name.size() + 1));
  RegCloseKey(k);
  // The upper-case extension must still find ".ibp"; from there the lookup goes to the "ibpfile"
  // key, whose default value is the type name.
  SHGetFileInfoA("x.IBP", FILE_ATTRIBUTE_NORMAL, &registered, sizeof registered,
                 SHGFI_TYPENAME | SHGFI_USEFILEATTRIBUTES);
  EXPECT_EQ(std::string(registered.szTypeName), name);
}

}  // namespace
