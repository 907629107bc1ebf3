// The first steps of a soft key's road through the console, which the
// console's road and keyboard tests share: the account made and welcomed,
// the console started on a fresh machine, its logon refused, and the
// password dialog it then asks with.
#pragma once
#include <optional>
#include <string>

#include "ConsoleMachine.h"
#include "NamedEvent.h"
#include "SoftKeyLogon.h"

namespace console_machine {

// The display, the console and the soft key's logon channel of one test, in
// the order they are given up at its end.
struct SoftKeyConsole {
  explicit SoftKeyConsole(const char* session) : x(session) {}

  // Starts the display; makes the soft-key account and marks its identity
  // welcomed (no first-use wizard); starts the console, which registers and
  // starts the drivers and the service; hands the logon over with the wrong
  // password `wrong`. The password dialog the console shows, or nothing with
  // the failure reported.
  std::optional<UiWindow> StartToPasswordDialog(SC_HANDLE scm, const char* account, const char* identity,
                                                const char* password, const char* wrong) {
    if (!x.Ok()) {
      ADD_FAILURE() << "Xvfb did not start";
      return std::nullopt;
    }
    x.ExportEnv();
    std::string error;
    if (!SoftKeyLogon::CreateAccount(account, identity, password, &error)) {
      ADD_FAILURE() << "no soft-key account: " << error;
      return std::nullopt;
    }
    if (!Welcome(identity)) {
      ADD_FAILURE() << "the identity was not recorded as welcomed";
      return std::nullopt;
    }
    if (!console.Start("\"C:\\Program Files\\Vandu\\nimbra.exe\"")) {
      ADD_FAILURE() << "the console did not start";
      return std::nullopt;
    }
    for (const char* name : {"morvane_com", "VexDisk", "VanduService"})
      EXPECT_TRUE(WaitUntil([&] { return Running(scm, name); }, 60000)) << name << " does not run";
    if (!WaitUntil([] { return IsNamedEventExist("MV_VANDU_UI_EVENT", FALSE) != FALSE; }, 60000)) {
      ADD_FAILURE() << "the console opened no UI event";
      return std::nullopt;
    }
    x.Screenshot("started");
    if (!logon.HandOver(account, wrong)) {
      ADD_FAILURE() << "the logon was not handed over";
      return std::nullopt;
    }
    auto entry = Top(x, "请输入口令", 60000);
    if (!entry) ADD_FAILURE() << "no password dialog; console exit " << console.Wait(0) << "\n" << Dump(x);
    return entry;
  }

  XSession x;
  Program console;
  SoftKeyLogon logon;
};

}  // namespace console_machine
