// The logon tool on a machine with the service and its real soft-key
// provider, on an X display of the test's own: the program as a user starts
// it, its dialogs and message boxes found and answered.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "Keylatch.h"
#include "NamedEvent.h"
#include "ServiceMachine.h"
#include "keylatch_test_util.h"
#include "vandu/testing/machine_client.h"
#include "vandu/ui_session.h"
#include "win32/process.h"

namespace keylatch_machine {

using keylatch_test::ClassValue;
using vandu::ui::UiWindow;
using vandu::ui::XSession;

inline constexpr char kProgram[] = "C:\\Program Files\\Vandu\\Keylatch.exe";
inline constexpr char kUserList[] = "C:\\Program Files\\Vandu\\UserList.db";
inline constexpr char kTitle[] = "登录Nimbra软件版";

// Keylatch started as a user starts it: its program file and command line.
struct Program {
  PROCESS_INFORMATION pi{};
  bool Start(const std::string& args) {
    return Run(std::string("\"") + kProgram + "\"" + (args.empty() ? "" : " " + args));
  }
  bool Run(std::string cmd) {
    STARTUPINFOA si{};
    si.cb = sizeof si;
    return CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  }
  bool Ended(DWORD ms = 20000) { return WaitForSingleObject(pi.hProcess, ms) == WAIT_OBJECT_0; }
  ~Program() {
    if (pi.hProcess) {
      if (!Ended(0)) TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
};

inline std::string Dump(const XSession& x) {
  std::string s;
  for (const UiWindow& w : x.Windows())
    s += std::to_string(w.pid) + ":" + std::to_string(w.hwnd) + " p" + std::to_string(w.parent) + " id" +
         std::to_string(w.ctrlId) + " " + w.className + " '" + w.text + "' " + std::to_string(w.x) + "," +
         std::to_string(w.y) + " " + std::to_string(w.w) + "x" + std::to_string(w.h) + (w.visible ? " shown" : "") +
         "\n";
  return s;
}

// A message box of the program (a window of the toolkit, found by its title).
inline bool MessageBoxShown(const XSession& x, const std::string& title, int ms = 15000) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (x.RunX({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}) == 0) return true;
    usleep(100000);
  }
  return false;
}
inline bool MessageBoxGone(const XSession& x, const std::string& title, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 100) {
    if (x.RunX({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}) != 0) return true;
    usleep(100000);
  }
  return false;
}
// A click where the pointer may be already: it is moved away first, since a
// synchronous move to where it stands waits for a motion that never comes.
inline void ClickAfresh(const XSession& x, int px, int py) {
  x.RunX({"xdotool", "mousemove", "1", "1"});
  x.ClickAt(px, py);
}

// Answers it with a click on its OK button.
inline bool Dismiss(const XSession& x, const std::string& title) {
  for (int tries = 0; tries < 5; ++tries) {
    // The box and its button where the program itself has them on the screen.
    auto box =
        x.WaitFor([&](const UiWindow& w) { return w.parent == 0 && w.className == "#32770" && w.text == title; }, 5000);
    std::optional<UiWindow> ok;
    if (box)
      ok = x.WaitFor(
          [&](const UiWindow& w) {
            return w.pid == box->pid && w.parent == box->hwnd && w.className == "Button" && w.ctrlId == IDOK &&
                   w.visible;
          },
          2000);
    if (ok) ClickAfresh(x, ok->CenterX(), ok->CenterY());
    if (MessageBoxGone(x, title, 2000)) return true;
  }
  return false;
}

inline bool KeyPresent() { return WaitNamedEvent("MV_KEY_EXIST", TRUE); }

class KeylatchMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    StartWithSoftKeyAccount(&m, "dora@mail.cn", "SOFTKEY-DORA-0001", "dora2024");
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(SoftKeyLogon::CreateAccount("long@mail.cn", "SOFTKEY-LONG-0001", "longpass9", &error)) << error;
    ASSERT_TRUE(SoftKeyLogon::CreateAccount("broken@mail.cn", "SOFTKEY-BROKEN-01", "broken12", &error)) << error;
    // The damaged account: its sealed record lost its last byte.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, SOFTKEY_STORE_ROOT "\\broken@mail.cn\\license", 0, KEY_ALL_ACCESS, &k),
              ERROR_SUCCESS);
    BYTE blob[160];
    DWORD size = sizeof blob, type = 0;
    ASSERT_EQ(RegQueryValueExA(k, nullptr, nullptr, &type, blob, &size), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, nullptr, 0, REG_BINARY, blob, 159), ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
    x.ExportEnv();
  }
  void TearDown() override {
    if (console) CloseHandle(console);
    DeleteFileA(kUserList);
    if (connection) connection->Release();
    m.TearDown();
  }
  // A logon dialog of a new copy of the program, and its controls.
  // Window handles are numbered per program: windows are told apart by program too.
  std::optional<UiWindow> Dialog(int notOfProgram = -1) {
    return x.WaitFor(
        [&](const UiWindow& w) { return w.parent == 0 && w.visible && w.text == kTitle && w.pid != notOfProgram; });
  }
  std::optional<UiWindow> Control(const UiWindow& top, int id) {
    return x.WaitFor(
        [&](const UiWindow& w) { return w.pid == top.pid && w.top == top.hwnd && w.ctrlId == id && w.visible; });
  }
  // Types into a control after clicking into it (all of its text replaced).
  void TypeInto(const UiWindow& top, int id, const std::string& text) {
    auto c = Control(top, id);
    ASSERT_TRUE(c);
    ASSERT_TRUE(x.ClickToFocus(*c));
    x.Key("ctrl+a");
    x.Key("BackSpace");
    x.Type(text);
  }
  void Logon(const UiWindow& top, const std::string& account, const std::string& password) {
    TypeInto(top, IDC_ACCOUNT, account);
    TypeInto(top, IDC_PASSWORD, password);
    x.Click(*Control(top, IDC_LOGON));
  }

  svctest::ServiceMachine m;
  XSession x{"machine_keylatch"};
  HANDLE console = nullptr;
  IServiceConnection* connection = nullptr;
};

}  // namespace keylatch_machine
