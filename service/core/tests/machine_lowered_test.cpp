// A lowered process never rises and does not reach the machine's controls:
// not through an orphan of its own (its parent gone, its environment asking
// for nothing), not through an environment that claims an administrator's
// logon, for a guest as for a machine account logged on through
// CreateProcessWithLogonW; stopping the machine, DOS device links others
// made and the HKEY_USERS root are an administrator's. The owner's boxes,
// key, logon, links and machine go on.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "access_support.h"
#include "win32/accounts.h"
#include "win32/dpapi.h"
#include "win32/hostcall.h"

namespace {

using namespace accesstest;

TEST(Lowered, NeverRisesAndMachineControlsAreAdministrators) {
  svctest::ServiceMachine m;
  m.Start();
  if (HasFatalFailure()) return;
  Client a;
  OwnerWithOpenBox(a);
  if (HasFatalFailure()) return;
  const std::string logon = "logon:" + std::string(kPassword);
  ASSERT_TRUE(vandu::SetMachineAccount("mate", "Mate pw 1", false));

  // A secret of the owner's, sealed for the owner.
  const std::string blobPath = m.root + "/owner.blob";
  ASSERT_TRUE(SealOwnerSecret(blobPath));
  const State before = Snapshot(a);
  ASSERT_EQ(before.boxes.size(), 1u);

  const std::string unprotect = "unprotect:" + blobPath;
  const std::vector<std::string> attacks = {"admin",     "hklm",           "svckey",          "dellist", "moveimage",
                                            "openimage", "vexdisk",        "svc:453",         "svc:8",   unprotect,
                                            "hku",       "rmlink:VexDisk", "setlink:VexDisk", "stop"};
  std::map<std::string, long> refused;
  for (const auto& op : attacks) refused[op] = ERROR_ACCESS_DENIED;
  refused["admin"] = 0;
  refused["svc:453"] = refused["svc:8"] = STATUS_FAILED;
  refused[unprotect] = static_cast<long>(NTE_BAD_KEY_STATE);
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  auto plus = [](std::map<std::string, long> base, const std::map<std::string, long>& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
  };
  const std::map<std::string, long> orphaned = plus(refused, {{"reparented", 1}, {"least", 1}});
  struct Row {
    const char* who;
    std::vector<std::string> identity, ops;
    std::map<std::string, long> expected;
  };
  const std::vector<Row> rows = {
      {"the owner opens its own blob", kAdmin, {"admin", unprotect}, {{"admin", 1}, {unprotect, 0}}},
      // A guest may make, change and remove a link of its own.
      {"guest", kOther,
       with({"setlink:GuestLink", "setlink:GuestLink", "rmlink:GuestLink", "setlink:GuestKept"}, attacks),
       plus(refused, {{"setlink:GuestLink", 0}, {"rmlink:GuestLink", 0}, {"setlink:GuestKept", 0}})},
      {"guest with a forged logon", kOther, with({"forge"}, attacks), refused},
      {"orphan of a guest", kOther, with({"orphan", "reparented", "least"}, attacks), orphaned},
      {"orphan of a guest, forging a logon", kOther, with({"orphan", "forge", "least"}, attacks),
       plus(refused, {{"least", 1}})},
      // A guest's link is in its own map: another user neither sees it nor
      // changes it; a link of the same name is that user's own.
      {"a user and a guest's link",
       kUser,
       {"rmlink:GuestKept", "setlink:GuestKept"},
       {{"rmlink:GuestKept", ERROR_FILE_NOT_FOUND}, {"setlink:GuestKept", 0}}},
      {"an administrator may", kAdmin, {"rmlink:GuestKept", "hku"}, {{"rmlink:GuestKept", 0}, {"hku", 0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.who);
    ExpectResults(Probe(r.identity, r.ops), r.expected);
    a.Drain(100);
    EXPECT_TRUE(Snapshot(a) == before);
  }

  // A machine account's own attempts, and its orphan's.
  namespace fs = std::filesystem;
  fs::copy_file(std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/access_probe", Host("C:\\") + "/access_probe",
                fs::copy_options::overwrite_existing);
  for (const bool orphan : {false, true}) {
    SCOPED_TRACE(orphan ? "orphan of a machine account" : "machine account");
    const std::string out = m.root + (orphan ? "/mate-orphan.out" : "/mate.out");
    std::string line = "C:\\access_probe.exe to:" + out + (orphan ? " orphan reparented least" : "");
    for (const auto& op : attacks) line += " " + op;
    std::u16string wline(line.begin(), line.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessWithLogonW(u"mate", nullptr, u"Mate pw 1", 0, u"C:\\access_probe.exe", wline.data(), 0,
                                        nullptr, nullptr, &si, &pi))
        << GetLastError();
    const auto got = ResultsIn(out);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ExpectResults(got, orphan ? orphaned : refused);
    a.Drain(100);
    EXPECT_TRUE(Snapshot(a) == before);
  }

  // The machine still runs, VexDisk still serves the service, the user's
  // logon holds and the owner still opens its secret.
  EXPECT_TRUE(vandu::hostcall::HostRunning());
  EXPECT_EQ(Probe(kUser, {logon})[logon], STATUS_OK);
  EXPECT_EQ(Probe(kAdmin, {unprotect})[unprotect], 0);
  CloseBoxesAndStop(m, a);
}

}  // namespace
