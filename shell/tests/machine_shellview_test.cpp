// The machine's file view with the product's shell extensions registered as
// the installer leaves them, used with real pointer and key input on its own
// display: the overlay on the open box's root only, and the context menu's
// send-to and shred commands carried out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <windows.h>
// after the user-mode headers, whose definitions it shares
#include "VDiskControl.h"
#include "VolumeCreate.h"
#include "crypto/rand_pool.h"
#include "Installed.h"
#include "ViewMachine.h"
#include "vandu/ui_session.h"
#include "win32/service.h"
#include "vandu/testing/program_folder.h"

namespace {

namespace fs = std::filesystem;
using vandu::ui::UiWindow;
using vandu::ui::XSession;

bool WaitUntil(const std::function<bool()>& f, int ms = XSession::kWaitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return true;
}

// The colour of one pixel of a screenshot, read by ImageMagick.
std::string PixelAt(const std::string& png, int x, int y) {
  std::string cmd = "convert '" + png + "' -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) +
                    "}]' info: 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {};
  if (p) {
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    buf[n] = 0;
    pclose(p);
  }
  return buf;
}

class ShellView : public ViewMachine {
 protected:
  ShellView() : ViewMachine("vandu-shellview") {}
};

TEST_F(ShellView, OverlayOnTheOpenBoxAndTheContextMenuWithRealInput) {
  OpenBox();
  ASSERT_FALSE(HasFatalFailure());
  fs::create_directories(root_ + "/drives/C/Docs");
  std::ofstream(root_ + "/drives/C/Docs/报告.txt") << "quarterly figures";
  std::ofstream(root_ + "/drives/C/Docs/old.txt") << "to be shredded";
  std::ofstream(root_ + "/drives/C/Docs/kept.txt") << "read-only, to be shredded too";
  ASSERT_TRUE(SetFileAttributesA("C:\\Docs\\kept.txt", FILE_ATTRIBUTE_READONLY));
  // Second names of the files' host bytes: what the shredder leaves in
  // them stays readable after their names are gone.
  fs::create_hard_link(root_ + "/drives/C/Docs/old.txt", root_ + "/old.bytes");
  fs::create_hard_link(root_ + "/drives/C/Docs/kept.txt", root_ + "/kept.bytes");
  // A folder with a file of its own and a link to a folder elsewhere, whose
  // file is not part of what is shredded.
  fs::create_directories(root_ + "/drives/C/Docs/旧资料");
  fs::create_directories(root_ + "/drives/C/Elsewhere");
  std::ofstream(root_ + "/drives/C/Docs/旧资料/draft.txt") << "draft";
  std::ofstream(root_ + "/drives/C/Elsewhere/precious.txt") << "not chosen";
  fs::create_directory_symlink(root_ + "/drives/C/Elsewhere", root_ + "/drives/C/Docs/旧资料/link");

  XSession x("shellview");
  ASSERT_TRUE(x.Ok());
  StartView(x, "");
  auto top = x.WaitTop("我的电脑");
  ASSERT_TRUE(top) << "the view never showed";
  auto box =
      x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.text.find("(E:)") != std::string::npos; });
  auto c = x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.text.find("(C:)") != std::string::npos; });
  ASSERT_TRUE(box && c);
  std::string shot = x.Screenshot("drives");
  // The overlay's lock (its face at 2,12 of the 16-pixel icon) is drawn over
  // the item icon of E: only; the other items show their own icon there.
  int ix = 6 + 2, iy = (24 - 16) / 2 + 12;
  EXPECT_EQ(PixelAt(shot, box->x + ix, box->y + iy), "srgb(80,150,230)") << "overlay on the open box's root";
  EXPECT_EQ(PixelAt(shot, c->x + ix, c->y + iy), "srgb(240,200,90)") << "no overlay on an ordinary drive";

  // Into C:\Docs: no overlay inside folders, then send 报告.txt to E:.
  x.DoubleClick(*c);
  auto docs = x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.text == "Docs"; });
  ASSERT_TRUE(docs);
  x.DoubleClick(*docs);
  auto report = x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.text == "报告.txt"; });
  ASSERT_TRUE(report);
  shot = x.Screenshot("docs");
  // A picture with few colours reads as grey.
  const std::string inside = PixelAt(shot, report->x + ix, report->y + iy);
  EXPECT_TRUE(inside == "gray(200)" || inside == "srgb(200,200,200)") << inside << ": no overlay inside";
  auto item = [&](const std::string& text) {
    return x.WaitFor([&](const UiWindow& w) { return w.className == "#32768" && w.text == text; });
  };
  x.Click(*report);
  x.Click(*report, 3);
  auto sendTo = item("发送到");
  ASSERT_TRUE(sendTo) << "no send-to pop-up";
  x.Screenshot("menu");
  x.Click(*sendTo);
  auto target =
      x.WaitFor([&](const UiWindow& w) { return w.className == "#32768" && w.text.find("(E:)") != std::string::npos; });
  ASSERT_TRUE(target) << "the box is not offered";
  x.Screenshot("send-to");
  x.Click(*target);
  // As out of the box, the copy's file shows up before its bytes are
  // written: the copy is done when they are all there.
  auto sent = [] {
    HANDLE h = CreateFileW(u"E:\\报告.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    char buf[64] = {};
    DWORD n = 0;
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    CloseHandle(h);
    return std::string(buf, n);
  };
  ASSERT_TRUE(WaitUntil([&] { return sent() == "quarterly figures"; }))
      << "the file never reached the box whole: \"" << sent() << "\"";

  // Shred old.txt, the read-only kept.txt and the folder 旧资料 from the product pop-up.
  auto old = x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.text == "old.txt"; });
  auto kept = x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.text == "kept.txt"; });
  auto drafts = x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.text == "旧资料"; });
  ASSERT_TRUE(old && kept && drafts);
  x.Click(*old);
  for (const UiWindow* also : {&*kept, &*drafts}) {
    x.RunX({"xdotool", "mousemove", "--sync", std::to_string(also->CenterX()), std::to_string(also->CenterY()),
            "keydown", "ctrl", "click", "1", "keyup", "ctrl"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  x.Click(*old, 3);
  auto product = item("Nimbra助手");
  ASSERT_TRUE(product);
  x.Click(*product);
  auto shred = item("粉碎文件");
  ASSERT_TRUE(shred);
  EXPECT_TRUE(item("加密压缩")) << "no decrypt entry for a .txt";
  x.Screenshot("shred");
  x.Click(*shred);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(root_ + "/drives/C/Docs/old.txt"); })) << "never shredded";
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(root_ + "/drives/C/Docs/kept.txt"); })) << "a read-only file stays";
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(root_ + "/drives/C/Docs/旧资料/draft.txt"); }))
      << "the folder's file stays";
  std::ifstream precious(root_ + "/drives/C/Elsewhere/precious.txt", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(precious)), std::istreambuf_iterator<char>()), "not chosen")
      << "a file reached through a link was shredded";
  for (const char* bytes : {"/old.bytes", "/kept.bytes"}) {
    std::ifstream in(root_ + bytes, std::ios::binary);
    std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(left.empty()) << bytes;
    EXPECT_EQ(left.find_first_not_of('\xFF'), std::string::npos) << bytes << " was not overwritten: " << left;
  }
  EXPECT_TRUE(fs::exists(root_ + "/drives/C/Docs/报告.txt"));
  x.Screenshot("after");

  // Up to the drives and into the box: there the send-to pop-up offers the
  // ordinary drives, not the box, and copies out of it; shredding removes a
  // file of the box.
  auto row = [&](const std::string& text) {
    return x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.text == text && w.visible; });
  };
  x.Key("BackSpace");
  ASSERT_TRUE(row("Docs")) << "not back in C:";
  x.Key("BackSpace");
  auto e = x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.text.find("(E:)") != std::string::npos; });
  ASSERT_TRUE(e) << "not back at the drives";
  x.DoubleClick(*e);
  auto inBox = row("报告.txt");
  ASSERT_TRUE(inBox) << "the box's file is not shown";
  x.Click(*inBox);
  x.Click(*inBox, 3);
  sendTo = item("发送到");
  ASSERT_TRUE(sendTo) << "no send-to pop-up inside the box";
  x.Click(*sendTo);
  target =
      x.WaitFor([&](const UiWindow& w) { return w.className == "#32768" && w.text.find("(C:)") != std::string::npos; });
  ASSERT_TRUE(target) << "the ordinary drive is not offered";
  x.Screenshot("send-out");
  for (const UiWindow& w : x.Windows())
    EXPECT_FALSE(w.className == "#32768" && w.text.find("(E:)") != std::string::npos) << "the box offers itself";
  x.Click(*target);
  // The copy's file shows up before its bytes are written: the copy is done
  // when they are all there.
  auto copied = [&] {
    std::ifstream out(root_ + "/drives/C/报告.txt", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(WaitUntil([&] { return copied() == "quarterly figures"; }))
      << "never copied out of the box: \"" << copied() << "\"";
  x.Click(*inBox);
  x.Click(*inBox, 3);
  product = item("Nimbra助手");
  ASSERT_TRUE(product);
  x.Click(*product);
  shred = item("粉碎文件");
  ASSERT_TRUE(shred);
  x.Click(*shred);
  EXPECT_TRUE(WaitUntil([] { return GetFileAttributesW(u"E:\\报告.txt") == INVALID_FILE_ATTRIBUTES; }))
      << "never shredded in the box";
  EXPECT_TRUE(fs::exists(root_ + "/drives/C/报告.txt"));
  x.Screenshot("box-after");
}

}  // namespace
