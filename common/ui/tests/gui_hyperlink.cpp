// The hyperlink static: address and text, colours through a visit, hover
// capture, sizing to the text, the failure message and the ".htm" fallback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "HyperlinkStatic.h"
#include "vandu/gui_input.h"
#include "vandu/gui_test.h"

namespace {

// Drives hyperlink controls on a real dialog with synthetic mouse events and checks what they
// open, show and draw. The fixture creates the dialog and collects message boxes in vectors.
// Attach swaps the link's open callback for a recorder returning a chosen code and then subclasses
// the control, so a click starts no browser. As with ShellExecute, a code above 32 counts as
// success, which is why the default is 42. The last test needs no dialog and works on registry
// entries it writes itself.
const std::string g_root = [] {
  // mkdtemp replaces the trailing X characters in place, so this has to be a writable array and
  // not a pointer to a literal.
  char t[] = "/tmp/vandu-hyperlink-XXXXXX";
  std::string r = mkdtemp(t);
  // Done in a static initializer, so the variable is set before the first test body runs.
  setenv("VANDU_MACHINE", r.c_str(), 1);
  return r;
}();
// The instance is defined after g_root in the same source and is therefore destroyed first, while
// the path string is still alive.
struct RemoveRoot {
  ~RemoveRoot() {
    std::error_code ec;
    // The error_code form reports a file system failure through ec instead of throwing out of a
    // destructor at exit.
    std::filesystem::remove_all(g_root, ec);
  }
} g_removeRoot;

constexpr UINT IDD_ABOUT = 900;
constexpr int IDC_ADDRESS = 901, IDC_NAMED = 902, IDC_CENTERED = 903;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    ASSERT_TRUE(dlg.Create(IDD_ABOUT, nullptr));
    dlg.ShowWindow(SW_SHOW);
    vandu::MessageBoxHook() = [this](HWND, const std::string& text, const std::string&, UINT type) {
      boxes.push_back(text);
      boxTypes.push_back(type);
      return IDOK;
    };
  }
  void TearDown() override {
    // The hook's lambda holds a pointer to this fixture, so it must not outlive the test.
    vandu::MessageBoxHook() = nullptr;
    dlg.DestroyWindow();
  }
  // The vector is captured by pointer and has to exist for as long as the link can be clicked. A
  // failed assertion in here ends only Attach; the calling test goes on.
  void Attach(HyperlinkStatic& link, int id, std::vector<std::string>* opened, INT_PTR result = 42) {
    link.open = [opened, result](LPCSTR url, int) {
      opened->push_back(url);
      return result;
    };
    ASSERT_TRUE(link.SubclassDlgItem(static_cast<UINT>(id), &dlg));
  }
  CDialog dlg;
  std::vector<std::string> boxes;
  std::vector<UINT> boxTypes;
};

TEST_F(LinkTest, AddressTextIsTheUrlAndAClickVisitsIt) {
  HyperlinkStatic link;
  std::vector<std::string> opened;
  Attach(link, IDC_ADDRESS, &opened);
  EXPECT_EQ(link.GetURL(), "http://www.example.com/");
  EXPECT_EQ(link.ToolTip().GetToolText(&link, 1), "http://www.example.com/");
  EXPECT_TRUE(link.GetStyle() & SS_NOTIFY);
  LOGFONT lf;
  link.GetFont()->GetLogFont(&lf);
  EXPECT_EQ(lf.lfUnderline, 1);
  // COLORREF keeps blue in its third byte: 0x00EE0000 is red 0, green 0, blue 238.
  EXPECT_EQ(link.CurrentColour(), 0x00EE0000u);
  vandu::test::Click(&link, 3, 3);
  EXPECT_EQ(opened, std::vector<std::string>{"http://www.example.com/"});
  EXPECT_TRUE(link.IsVisited());
  EXPECT_TRUE(boxes.empty());
}

TEST_F(LinkTest, NamedLinkShowsItsTextAndOpensItsUrlInVisitedColourAfterwards) {
  HyperlinkStatic link;
  // With an address set before attaching, the window text stays a caption. The previous test sets
  // none, and there the text itself becomes the address.
  link.SetURL("http://vandu.example/");
  std::vector<std::string> opened;
  Attach(link, IDC_NAMED, &opened);
  CString text;
  link.GetWindowText(text);
  // The window text is held in GBK, so it is converted before the comparison with the UTF-8
  // literal.
  EXPECT_EQ(vandu::GbkToUtf8(text.Std()), "访问我们的网站");
  EXPECT_EQ(link.ToolTip().GetToolText(&link, 1), "http://vandu.example/");
  // Hovering captures the mouse and shows the hover colour.
  vandu::test::Mouse(&link, QEvent::MouseMove, 4, 4);
  EXPECT_TRUE(link.IsHovering());
  EXPECT_EQ(GetCapture(), link.m_hWnd);
  EXPECT_EQ(link.CurrentColour(), GetSysColor(COLOR_HIGHLIGHT));
  vandu::test::Click(&link, 4, 4);
  EXPECT_EQ(opened, std::vector<std::string>{"http://vandu.example/"});
  // Leaving releases the capture; the visited colour stays.
  vandu::test::Mouse(&link, QEvent::MouseMove, -20, 40);
  EXPECT_FALSE(link.IsHovering());
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(link.CurrentColour(), 0x008B1A55u);
  // Another window taking the capture ends the hovering too.
  vandu::test::Mouse(&link, QEvent::MouseMove, 4, 4);
  ASSERT_TRUE(link.IsHovering());
  // No mouse move follows this call: losing the capture alone has to end the hover state.
  SetCapture(dlg.m_hWnd);
  EXPECT_FALSE(link.IsHovering()) << "the capture went elsewhere";
  EXPECT_EQ(link.CurrentColour(), 0x008B1A55u);
  ReleaseCapture();
  QImage img = vandu::test::Grab(&dlg);
  vandu::test::SaveArtifact(img, "backup_tool_hyperlink");
  // Some pixel of the text is in the visited colour (red 85, green 26, blue 139).
  CRect r;
  link.GetWindowRect(&r);
  dlg.ScreenToClient(&r);
  // The grabbed pixel has red in the high byte, so COLORREF 0x008B1A55 is looked for as 0x551A8B.
  bool found = false;
  for (int y = r.top; y < r.bottom && !found; ++y)
    for (int x = r.left; x < r.right && !found; ++x) found = vandu::test::Pixel(img, x, y) == 0x551A8Bu;
  EXPECT_TRUE(found);
}

TEST_F(LinkTest, CentredLinkShrinksToItsTextAroundTheCentre) {
  CWnd* raw = dlg.GetDlgItem(IDC_CENTERED);
  // Measured before attaching, because attaching shrinks the control.
  CRect before;
  raw->GetWindowRect(&before);
  dlg.ScreenToClient(&before);
  HyperlinkStatic link;
  link.SetURL("http://centre.example/");
  std::vector<std::string> opened;
  Attach(link, IDC_CENTERED, &opened);
  CRect after;
  link.GetWindowRect(&after);
  dlg.ScreenToClient(&after);
  EXPECT_LT(after.Width(), before.Width());
  // Odd spare width cannot be halved in whole pixels: going from 101 to 60 leaves 41, split 20 and
  // 21, which moves the centre by half a pixel.
  EXPECT_NEAR((after.left + after.right) / 2.0, (before.left + before.right) / 2.0, 1.0);
  EXPECT_EQ(after.top, before.top);
  // Through the window system a click just outside the text lands on the
  // dialog, not on the link; one just inside opens it.
  vandu::test::SystemClick(&dlg, after.left - 3, after.top + 2);
  EXPECT_TRUE(opened.empty());
  vandu::test::SystemClick(&dlg, after.left + 2, after.top + 2);
  EXPECT_EQ(opened, std::vector<std::string>{"http://centre.example/"});
}

TEST_F(LinkTest, FailureShowsTheTextForTheShellsCode) {
  HyperlinkStatic link;
  std::vector<std::string> opened;
  // 31 is the shell's code for a file type without an associated application, and it lies below
  // the success limit.
  Attach(link, IDC_ADDRESS, &opened, 31);
  vandu::test::Click(&link, 3, 3);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0],
            "Unable to open hyperlink:\n\nThere is no application associated\nwith the given filename extension.");
  // The mask 0xF0 keeps the icon bits and drops the button bits of the message box type.
  EXPECT_EQ(boxTypes[0] & 0xF0, static_cast<UINT>(MB_ICONEXCLAMATION));
  EXPECT_FALSE(link.IsVisited());
  EXPECT_EQ(HyperlinkStatic::ErrorText(99).Std(), "Unable to open hyperlink:\n\nUnknown Error (99) occurred.");
  EXPECT_EQ(HyperlinkStatic::ErrorText(2).Std(), "Unable to open hyperlink:\n\nThe specified file was not found.");
}

// A null value name addresses the key's default value. RegCreateKeyEx opens the key if it exists,
// so a later call replaces the earlier value.
void SetDefault(const char* path, const char* value) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The size of a REG_SZ value includes the terminating zero.
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(strlen(value) + 1));
  RegCloseKey(k);
}

TEST(Hyperlink, HtmHandlerCommandIsCutAtItsArgument) {
  CString cmd;
  // Has to come before the first SetDefault: without a handler for ".htm" the lookup must fail.
  EXPECT_FALSE(HtmOpenCommand("http://a/", &cmd));
  SetDefault(".htm", "htmlfile");
  SetDefault("htmlfile\\shell\\open\\command", "\"C:\\Browser\\b.exe\" -nohome \"%1\"");
  ASSERT_TRUE(HtmOpenCommand("http://a/", &cmd));
  // The cut is made at the quote before %1. The space in front of it stays and another is added
  // before the address, hence two spaces.
  EXPECT_EQ(cmd, "\"C:\\Browser\\b.exe\" -nohome  http://a/");
  SetDefault("htmlfile\\shell\\open\\command", "C:\\b.exe %1 -x");
  ASSERT_TRUE(HtmOpenCommand("http://a/", &cmd));
  // Everything from %1 onwards is dropped, so the trailing -x is gone too.
  EXPECT_EQ(cmd, "C:\\b.exe  http://a/");
  SetDefault("htmlfile\\shell\\open\\command", "C:\\b.exe");
  ASSERT_TRUE(HtmOpenCommand("http://a/", &cmd));
  // Without a placeholder the whole command is kept, followed by one space and the address.
  EXPECT_EQ(cmd, "C:\\b.exe http://a/");
  // Neither the shell nor the handler can start anything here: a code at most 32.
  EXPECT_LE(GotoURL("http://a/", SW_SHOW), 32);
}

}  // namespace
