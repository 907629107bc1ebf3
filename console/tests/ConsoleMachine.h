// What the console's machine tests share: a fresh machine whose program
// folder is its own (the console keeps files there), programs started as a
// user starts them, waits, and finding windows of the programs under Xvfb.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "vandu/ui_session.h"
#include "windows.h"
#include "win32/files.h"
#include "win32/service.h"
#include "vandu/testing/program_folder.h"

namespace console_machine {

using vandu::ui::UiWindow;
using vandu::ui::XSession;

inline bool WaitUntil(const std::function<bool()>& f, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct Program {
  PROCESS_INFORMATION pi{};
  bool Start(const char* line) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    std::string copy(line);
    return CreateProcessA(nullptr, copy.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != FALSE;
  }
  // Its exit code, or -1 while it still runs after `ms`.
  long Wait(int ms) {
    if (!pi.hProcess || WaitForSingleObject(pi.hProcess, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<long>(code);
  }
  void Kill() {
    if (pi.hProcess && Wait(0) == -1) {
      TerminateProcess(pi.hProcess, 1);
      Wait(10000);
    }
  }
  ~Program() {
    Kill();
    if (pi.hProcess) CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
  }
};

inline bool Running(SC_HANDLE scm, const char* name) {
  SC_HANDLE s = OpenServiceA(scm, name, SERVICE_QUERY_STATUS);
  if (!s) return false;
  SERVICE_STATUS st{};
  bool ok = QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_RUNNING;
  CloseServiceHandle(s);
  return ok;
}

// Marks a key identity as welcomed on this machine before: its first logon
// brings up no first-use wizard.
inline bool Welcome(const char* identity) {
  HKEY known = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvane\\Nimbra\\users", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &known, nullptr) != ERROR_SUCCESS)
    return false;
  const bool ok = RegSetValueExA(known, identity, 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2) == ERROR_SUCCESS;
  RegCloseKey(known);
  return ok;
}

// Every window the programs publish, for failure messages.
inline std::string Dump(const XSession& x) {
  std::string out;
  for (const UiWindow& w : x.Windows())
    out += std::to_string(w.hwnd) + " top " + std::to_string(w.top) + " id " + std::to_string(w.ctrlId) + " " +
           w.className + (w.visible ? " shown " : " hidden ") + std::to_string(w.x) + "," + std::to_string(w.y) + " " +
           std::to_string(w.w) + "x" + std::to_string(w.h) + " \"" + w.text + "\"\n";
  return out;
}

// A shown top-level window by its title.
inline std::optional<UiWindow> Top(const XSession& x, const std::string& title, int ms = XSession::kWaitMs) {
  return x.WaitFor([&](const UiWindow& w) { return w.hwnd == w.top && w.visible && w.text == title; }, ms);
}

// After 确定 in the password dialog `entry`: true once that dialog is gone
// and no password dialog comes up again within `settleMs` (a refused
// password is asked again). The main window may show before the dialog ends.
inline bool PasswordTaken(const XSession& x, const UiWindow& entry, int settleMs = 1000) {
  if (!x.WaitGone([&](const UiWindow& w) { return w.hwnd == entry.hwnd && w.pid == entry.pid; }, 60000)) return false;
  return !x.WaitFor([](const UiWindow& w) { return w.hwnd == w.top && w.visible && w.text == "请输入口令"; }, settleMs);
}

// A 0.02 GB box made through the main window's creation dialog; the letter
// it opens on, or 0.
inline char CreateBox(const XSession& x, const UiWindow& main) {
  constexpr int IDC_CAPACITY = 1004, IDC_CREATE = 1003;
  const DWORD drivesBefore = GetLogicalDrives();
  // Enabled again once the console's list request after the last box is answered.
  // The window itself is disabled while the console asks for its list, and a
  // click then does nothing: a person clicks again once it takes input.
  std::optional<UiWindow> create;
  for (int attempt = 0; attempt < 3 && !create; ++attempt) {
    if (!x.WaitFor([&](const UiWindow& w) { return w.hwnd == main.hwnd && w.enabled; })) return 0;
    auto add =
        x.WaitFor([&](const UiWindow& w) { return w.top == main.hwnd && w.ctrlId == 1 && w.visible && w.enabled; });
    if (!add) return 0;
    x.Click(*add);
    create = Top(x, "创建保险箱", 5000);
  }
  if (!create) return 0;
  auto capacity = x.WaitControl(create->hwnd, IDC_CAPACITY);
  if (!capacity || !x.ClickToFocus(*capacity)) return 0;
  x.Key("ctrl+a");
  x.Type("0.02");
  if (!x.WaitFor([&](const UiWindow& w) { return w.hwnd == capacity->hwnd && w.text == "0.02"; })) return 0;
  auto go = x.WaitControl(create->hwnd, IDC_CREATE);
  if (!go) return 0;
  x.Click(*go);
  char letter = 0;
  WaitUntil(
      [&] {
        const DWORD added = GetLogicalDrives() & ~drivesBefore;
        for (int n = 0; n < 26 && !letter; ++n)
          if (added & (1u << n)) letter = static_cast<char>('A' + n);
        return letter != 0;
      },
      120000);
  return letter;
}

inline bool DriveOpen(char letter) { return letter && (GetLogicalDrives() & (1u << (letter - 'A'))) != 0; }

// A fresh machine with a program folder of its own; the machine is stopped and removed afterwards.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vandu-console-machine-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root.c_str(), 1);
    ASSERT_TRUE(vandu::test::UseOwnProgramFolder(root));
    // The machine and its service run with short pauses; the console, started
    // later, waits for the service as long as it would.
    setenv("VANDU_SLEEP_SCALE", "0.01", 1);
    scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);  // boots the machine
    unsetenv("VANDU_SLEEP_SCALE");
    ASSERT_NE(scm, nullptr);
  }
  void TearDown() override {
    if (scm) CloseServiceHandle(scm);
    const char* build = std::getenv("VANDU_BUILD_DIR");
    const std::string stop = std::string(build ? build : ".") + "/bin/vmachine stop";
    EXPECT_EQ(std::system(stop.c_str()), 0);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  void UseDisplay(const XSession& x) { x.ExportEnv(); }
  std::string root;
  SC_HANDLE scm = nullptr;
};

}  // namespace console_machine
