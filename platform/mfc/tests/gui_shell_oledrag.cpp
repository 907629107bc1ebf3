// The shell's file information (type names, icons, system image lists),
// registered clipboard formats, and drop targets hearing drags through
// their IDropTarget.
#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <string>
#include <vector>

#include <win32/clipboard.h>
#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/registry.h>

#include "afxwin.h"
#include "ole2.h"
#include "shell_fileinfo.h"
#include "vandu/gui_test.h"
#include "vandu/testing/fresh_machine.h"

namespace {

// Exercises the shell, clipboard and drag-and-drop calls through their Win32 entry points and
// checks the results that come back. The tests share this one machine object, set up before any
// test runs, and a fixture that only makes sure the GUI application exists. The drag test works in
// a round trip: Qt events sent to a window's widget arrive as IDropTarget calls on a recording
// target, and the effect it answers returns as the event's accepted action.
vandu::test::FreshMachine machine("mfc-oledrag");

class OleTest : public ::testing::Test {
 protected:
  void SetUp() override { vandu::EnsureGuiApplication(); }
};

// Writes the key's unnamed default value, which is why the value name is null. The ASSERT leaves
// only this helper, so a calling test runs on after a failure here.
void SetDefault(const char* key, const char* value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
  std::string v = vandu::Utf8ToGbk(value);
  // The size counts GBK bytes plus the terminating NUL: the four characters of 测试文档 make 8 bytes,
  // so 9 are written.
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), static_cast<DWORD>(v.size() + 1));
  RegCloseKey(k);
}

TEST_F(OleTest, FileInfoGivesTypeNamesAndIconsByExtensionAndAttributes) {
  // The type name takes two steps: the extension's key names a class, and that class's default
  // value is the text shown. Both entries are needed for the .vdt cases below.
  SetDefault(".vdt", "Vandu.TestDoc");
  SetDefault("Vandu.TestDoc", "测试文档");
  // Without a registered class the name is the extension in capitals plus 文件, so archive.Vk gives
  // "VK 文件"; with no extension it is 文件 alone. The directory attribute outranks the extension, as
  // folder.d shows.
  struct Case {
    const char* path;
    DWORD attributes;
    const char* type;
  } cases[] = {
      {"report.txt", 0, "TXT 文件"},
      {"C:\\x\\archive.Vk", 0, "VK 文件"},
      {"", 0, "文件"},
      {"noextension", 0, "文件"},
      {"folder.d", FILE_ATTRIBUTE_DIRECTORY, "文件夹"},
      {"a.vdt", 0, "测试文档"},
      {"A.VDT", 0, "测试文档"},
  };
  for (const Case& c : cases) {
    SHFILEINFOA info{};
    ASSERT_NE(SHGetFileInfoA(c.path, c.attributes, &info, sizeof info,
                             SHGFI_USEFILEATTRIBUTES | SHGFI_TYPENAME | SHGFI_ICON | SHGFI_SMALLICON),
              0u)
        << c.path;
    EXPECT_EQ(vandu::GbkToUtf8(info.szTypeName), c.type) << c.path;
    ASSERT_NE(info.hIcon, nullptr);
    const QImage* img = vandu::IconImage(info.hIcon);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->size(), QSize(16, 16));
    // SHGFI_ICON hands the caller an icon of its own, so each pass destroys the one it got.
    DestroyIcon(info.hIcon);
  }
  // Without the attributes flag the item must exist, and its own attributes count.
  SHFILEINFOA info{};
  EXPECT_EQ(SHGetFileInfoA("C:\\no such file.txt", 0, &info, sizeof info, SHGFI_TYPENAME), 0u);
  // The attributes argument is 0, so the directory answer can only come from the item itself.
  EXPECT_NE(SHGetFileInfoA("C:\\WINDOWS", 0, &info, sizeof info, SHGFI_TYPENAME | SHGFI_ATTRIBUTES), 0u);
  EXPECT_EQ(vandu::GbkToUtf8(info.szTypeName), "文件夹");
  EXPECT_TRUE(info.dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(OleTest, SystemImageListsHoldTheSameIconAtBothSizes) {
  SHFILEINFOA doc{}, dir{}, program{};
  const UINT flags = SHGFI_USEFILEATTRIBUTES | SHGFI_SYSICONINDEX;
  // With SHGFI_SYSICONINDEX the return value is the system image list itself and iIcon the index
  // into it. The system owns the list, so it is not destroyed here.
  auto large = reinterpret_cast<HIMAGELIST>(SHGetFileInfoA("a.txt", 0, &doc, sizeof doc, flags));
  auto small = reinterpret_cast<HIMAGELIST>(
      SHGetFileInfoA("d", FILE_ATTRIBUTE_DIRECTORY, &dir, sizeof dir, flags | SHGFI_SMALLICON));
  SHGetFileInfoA("run.exe", 0, &program, sizeof program, flags);
  ASSERT_NE(large, nullptr);
  ASSERT_NE(small, nullptr);
  EXPECT_NE(large, small);
  EXPECT_NE(doc.iIcon, dir.iIcon);
  EXPECT_NE(doc.iIcon, program.iIcon);
  // One index must serve both lists, so they have to grow together; dir.iIcon, asked for with the
  // small list, is compared with indexes from the large one.
  EXPECT_EQ(ImageList_GetImageCount(large), ImageList_GetImageCount(small));
  EXPECT_EQ(ImageListFromHandle(large)->ImageSize(), CSize(32, 32));
  EXPECT_EQ(ImageListFromHandle(small)->ImageSize(), CSize(16, 16));
  // The same type asks for the same image again.
  SHFILEINFOA again{};
  SHGetFileInfoA("other.TXT", 0, &again, sizeof again, flags);
  EXPECT_EQ(again.iIcon, doc.iIcon);
  HICON icon = ImageList_GetIcon(small, dir.iIcon, 0);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(vandu::IconImage(icon)->size(), QSize(16, 16));
  DestroyIcon(icon);
}

TEST_F(OleTest, RegisteredFormatsAreNumberedByNameWithoutRegardToCase) {
  // Registered formats are numbered from 0xC000 up. A second registration in other case returns
  // the first number, and the name keeps its first spelling.
  UINT a = RegisterClipboardFormatA("MrvArchive");
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(RegisterClipboardFormatA("mrvarchive"), a);
  UINT b = RegisterClipboardFormatW(u"Another");
  EXPECT_NE(a, b);
  EXPECT_EQ(RegisterClipboardFormatA(""), 0u);
  char name[32];
  EXPECT_EQ(GetClipboardFormatNameA(a, name, sizeof name), 10);
  EXPECT_STREQ(name, "MrvArchive");
  // The size includes the NUL, so a buffer of 4 holds "Mrv" and the call returns 3.
  EXPECT_EQ(GetClipboardFormatNameA(a, name, 4), 3);
  EXPECT_STREQ(name, "Mrv");
  EXPECT_EQ(GetClipboardFormatNameA(CF_TEXT, name, sizeof name), 0);
}

// A drop target that takes copies of file lists and records what it heard.
class Recorder final : public IDropTarget {
 public:
  DWORD answer = DROPEFFECT_COPY;
  std::vector<std::string> calls;
  std::vector<std::u16string> dropped;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count is only recorded: the target lives on the test's stack, so Release must not delete
  // it. It starts at 1 for the test's own hold.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // Answers with the offered effects cut down to `answer`: copy and move (1 | 2) masked with copy
  // (1) leaves copy. Data without a file list gets no effect.
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    calls.push_back("enter");
    FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    *effect = data->QueryGetData(&f) == S_OK ? (*effect & answer) : DROPEFFECT_NONE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* effect) override {
    calls.push_back("over");
    *effect &= answer;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override {
    calls.push_back("leave");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    calls.push_back("drop");
    FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m{};
    if (data->GetData(&f, &m) == S_OK) {
      // The index 0xFFFFFFFF asks for the number of files instead of a name.
      UINT n = DragQueryFileW(m.hGlobal, 0xFFFFFFFFu, nullptr, 0);
      for (UINT i = 0; i < n; ++i) {
        char16_t buf[MAX_PATH];
        DragQueryFileW(m.hGlobal, i, buf, MAX_PATH);
        dropped.push_back(buf);
      }
      // GetData passes the medium to the caller, who must release it once the names are copied
      // out.
      ReleaseStgMedium(&m);
    }
    *effect &= answer;
    return S_OK;
  }
  ULONG refs = 1;
};

TEST_F(OleTest, RegisteredWindowsHearDragsThroughTheirTarget) {
  HANDLE f = CreateFileW(u"C:\\拖放.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  CloseHandle(f);
  // Qt's URL needs the host's path, while the target should later report the machine's path again.
  std::string host;
  DWORD err = 0;
  ASSERT_TRUE(vandu::ResolvePath(u"C:\\拖放.txt", &host, &err));

  CWnd w;
  ASSERT_TRUE(w.CreateEx(0, nullptr, "target", WS_POPUP | WS_VISIBLE, CRect(0, 0, 100, 100), nullptr, 0));
  Recorder target;
  ASSERT_EQ(RegisterDragDrop(w.m_hWnd, &target), S_OK);
  EXPECT_EQ(RegisterDragDrop(w.m_hWnd, &target), DRAGDROP_E_ALREADYREGISTERED);
  // One reference from the test and one from the registration; the refused second attempt adds
  // none.
  EXPECT_EQ(target.refs, 2u);

  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(host)), QUrl("http://example.com/x")});
  QWidget* q = w.Widget();
  auto send = [&](QDropEvent& e) {
    QApplication::sendEvent(q, &e);
    return e.isAccepted() ? e.dropAction() : Qt::IgnoreAction;
  };
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  EXPECT_EQ(send(enter), Qt::CopyAction);
  // A target that refuses at a point: the move is not accepted.
  target.answer = DROPEFFECT_NONE;
  QDragMoveEvent refused(QPoint(6, 6), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
  EXPECT_EQ(send(refused), Qt::IgnoreAction);
  target.answer = DROPEFFECT_COPY;
  QDropEvent drop(QPointF(7, 7), Qt::CopyAction | Qt::MoveAction, &mime, Qt::NoButton, Qt::NoModifier);
  EXPECT_EQ(send(drop), Qt::CopyAction);
  EXPECT_EQ(target.calls, (std::vector<std::string>{"enter", "over", "drop"}));
  // Local files only, as the machine's paths.
  EXPECT_EQ(target.dropped, std::vector<std::u16string>{u"C:\\拖放.txt"});

  // The drop ended the first drag, so a new one has to enter before it can leave.
  QDragEnterEvent again(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  send(again);
  QDragLeaveEvent leave;
  QApplication::sendEvent(q, &leave);
  EXPECT_EQ(target.calls.back(), "leave");

  // Revoking gives back the registration's reference, taking the count from 2 to 1, while both the
  // window and the target still exist.
  EXPECT_EQ(RevokeDragDrop(w.m_hWnd), S_OK);
  EXPECT_EQ(RevokeDragDrop(w.m_hWnd), DRAGDROP_E_NOTREGISTERED);
  EXPECT_EQ(target.refs, 1u);
  w.DestroyWindow();
}

}  // namespace
