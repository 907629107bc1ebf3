// The drive of an open box opened as the console opens it, in the
// machine's file view, and that view's context menu from the keyboard.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <csignal>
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

class OpenDrive : public ViewMachine {
 protected:
  OpenDrive() : ViewMachine("vandu-opendrive") {}
};

// Opening an open box's drive as the console does (ShellExecute "open" of
// "E:\") shows its files in the machine's view; there the context menu
// comes from the keyboard too (Shift+F10, the Menu key), over the selection,
// and the view follows the drive's changes.
TEST_F(OpenDrive, OpeningABoxDriveShowsItsFilesAndTheKeyboardOpensTheMenu) {
  OpenBox();
  ASSERT_FALSE(HasFatalFailure());
  HANDLE h = CreateFileW(u"E:\\账目.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  XSession x("shellview_open_drive");
  ASSERT_TRUE(x.Ok());
  x.ExportEnv();
  EXPECT_LE(reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", "Q:\\", nullptr, nullptr, SW_SHOWNORMAL)), 32)
      << "a drive that is not there opens nothing";
  ASSERT_GT(reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", "E:\\", nullptr, nullptr, SW_SHOWNORMAL)), 32);
  auto top = x.WaitTop("E:\\");
  ASSERT_TRUE(top) << "no view of the drive";
  view_ = static_cast<pid_t>(top->pid);
  auto file = x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.text == "账目.txt" && w.visible; });
  ASSERT_TRUE(file) << "the box's file is not shown";
  x.Screenshot("box_opened");
  // A file made and removed meanwhile by another program shows and goes
  // with no input to the view.
  h = CreateFileW(u"E:\\发票.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.text == "发票.txt" && w.visible; }))
      << "a new file is not shown";
  ASSERT_TRUE(DeleteFileW(u"E:\\发票.txt"));
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.top == top->hwnd && w.text == "发票.txt"; }))
      << "a removed file is still shown";
  file = x.WaitFor([&](const UiWindow& w) { return w.top == top->hwnd && w.text == "账目.txt" && w.visible; });
  ASSERT_TRUE(file);
  for (const char* keys : {"shift+F10", "Menu"}) {
    Sleep(700);  // two clicks on the file a moment apart, not a double click (which opens it)
    x.Click(*file);
    x.Key(keys);
    auto product =
        x.WaitFor([](const UiWindow& w) { return w.className == "#32768" && w.text == "Nimbra助手" && w.visible; });
    ASSERT_TRUE(product) << keys << " opens no context menu";
    EXPECT_LT(std::abs(product->y - file->y), 60) << "the menu is not over the selection";
    x.Screenshot(std::string("menu_") + (keys[0] == 's' ? "shift_f10" : "menu_key"));
    x.Key("Escape");
    ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == product->hwnd; }));
  }
}

}  // namespace
