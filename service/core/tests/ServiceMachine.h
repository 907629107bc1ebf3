// A fresh machine running the real service program under the machine's
// service manager, with the channel driver and the test key provider (which
// stands in for the soft-key provider beside the program), or the real
// soft-key provider.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include "vandu/testing/wait.h"

namespace svctest {

// Sets or clears the named event.
void SetNamed(const char* name, bool set);
// Plugs the test provider's key device in or out.
void PlugKey(bool in);
using vandu::test::WaitUntil;
SC_HANDLE InstallAndStart(SC_HANDLE scm, const char* name, DWORD type, DWORD start, const char* path);

struct ServiceMachine {
  // Options, set before Start. realSoftKey: the service loads the build's
  // own soft-key provider (Phantomfob) in place of the test provider.
  bool realSoftKey = false;
  // More modules for the program folder: {file of the build's bin, name there}.
  std::vector<std::pair<std::string, std::string>> programFiles;
  // Run once the machine has booted, before the drivers and the service.
  std::function<void()> beforeDrivers;

  std::string build, root;
  SC_HANDLE scm = nullptr, channel = nullptr, service = nullptr;
  // Boots the machine in a new root and starts the service; fatal test
  // failures on the way (check HasFatalFailure()).
  void Start();
  // After the service has stopped: removes it, stops the machine and
  // deletes the root.
  void TearDown();
  // A test that ended early still leaves no host or root behind.
  ~ServiceMachine() {
    if (!root.empty()) TearDown();
  }
};

}  // namespace svctest
