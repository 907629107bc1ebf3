// Names and folders made first by a guest, a machine program lowered to
// `guest` and started through CreateProcess as a user's program is: the
// service's global names and the drivers' links cannot be taken before the
// system makes them; a storage folder or private folder the guest made is
// never used, and nobody else makes files in the service's; a password
// handed to the soft-key tool is on no command line.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "PrivateFolder.h"
#include "access_support.h"

namespace {

using namespace accesstest;
namespace fs = std::filesystem;

// The environment of this process for a child lowered to `guest`.
std::string GuestEnvironment() {
  std::string block;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VANDU_USER=", 11) && std::strncmp(*e, "VANDU_ADMIN=", 12) &&
        std::strncmp(*e, "VANDU_SESSION=", 14))
      block.append(*e).push_back('\0');
  block.append("VANDU_USER=guest").push_back('\0');
  block.append("VANDU_ADMIN=0").push_back('\0');
  block.push_back('\0');
  return block;
}

// Runs the probe as the guest's program; its results.
std::map<std::string, long> AsGuest(const std::string& root, const std::vector<std::string>& ops) {
  static int run = 0;
  const std::string out = root + "/guest" + std::to_string(++run) + ".out";
  fs::copy_file(std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/access_probe", Host("C:\\") + "/access_probe",
                fs::copy_options::overwrite_existing);
  std::string line = "C:\\access_probe.exe to:" + out;
  for (const auto& op : ops) line += " " + op;
  std::string env = GuestEnvironment();
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, env.data(), nullptr, &si, &pi))
      << GetLastError();
  auto got = ResultsIn(out);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return got;
}

// Before the drivers and the service, the guest makes C:\Vandu, tries the
// service's global events and defines the drivers' links. The drivers and
// the service start all the same; no box goes into the guest's folder; once
// an administrator removed it, the service's own folder takes the box, and
// the guest can neither make files in it nor reach the box's files.
TEST(MadeFirst, GuestsNamesAndFoldersAreNeverTheSystems) {
  svctest::ServiceMachine m;
  m.beforeDrivers = [&] {
    ExpectResults(AsGuest(m.root, {"mkdir:C:\\Vandu", "event:Global\\MV_Manager_Service", "event:Global\\MV_KEY_EXIST",
                                   "event:Local\\GuestOwn", "setlink:VexDisk", "setlink:morvane_com"}),
                  {{"mkdir:C:\\Vandu", 0},
                   {"event:Global\\MV_Manager_Service", ERROR_ACCESS_DENIED},
                   {"event:Global\\MV_KEY_EXIST", ERROR_ACCESS_DENIED},
                   {"event:Local\\GuestOwn", 0},
                   {"setlink:VexDisk", 0},
                   {"setlink:morvane_com", 0}});
  };
  m.Start();  // the channel driver, VexDisk and the service all start
  if (HasFatalFailure()) return;
  Client a;
  ASSERT_TRUE(a.Connect());
  svctest::PlugKey(true);
  ASSERT_TRUE(svctest::WaitUntil([&] { return a.Status(REQUEST_HAS_ACTIVE_KEY) == STATUS_OK; }));
  const std::string pw(kPassword);
  ASSERT_EQ(a.Status(REQUEST_LOGON, std::vector<uint8_t>(pw.c_str(), pw.c_str() + pw.size() + 1)), STATUS_OK);

  // The guest's C:\Vandu holds no box.
  Creation refused = Create(a, REQUEST_CREATE_DISK_2, Create2(10, "box1", 'C', 'K'));
  EXPECT_EQ(refused.end, -6) << Describe(refused.all);  // no storage folder
  EXPECT_FALSE(Exists("C:\\Vandu\\IMAGE1"));
  EXPECT_FALSE(Exists(std::string("C:\\Vandu\\") + kIdentity));
  a.Drain(200);

  ASSERT_TRUE(RemoveDirectoryA("C:\\Vandu")) << GetLastError();
  Creation c = Create(a, REQUEST_CREATE_DISK_2, Create2(10, "box1", 'C', 'K'));
  ASSERT_EQ(c.status, STATUS_OK) << Describe(c.all);
  ASSERT_TRUE(svctest::WaitUntil([] { return DrivePresent('K'); })) << Describe(c.all);
  a.Drain(200);
  const State before = Snapshot(a);
  ASSERT_EQ(before.boxes.size(), 1u);

  ExpectResults(AsGuest(m.root, {"mkfile:C:\\Vandu\\planted", "mkdir:C:\\Vandu\\sub", "openimage", "dellist",
                                 "moveimage", "event:Global\\MV_Manager_Service", "vexdisk"}),
                {{"mkfile:C:\\Vandu\\planted", ERROR_ACCESS_DENIED},
                 {"mkdir:C:\\Vandu\\sub", ERROR_ACCESS_DENIED},
                 {"openimage", ERROR_ACCESS_DENIED},
                 {"dellist", ERROR_ACCESS_DENIED},
                 {"moveimage", ERROR_ACCESS_DENIED},
                 // the service's event, once the service made it, opens for all
                 {"event:Global\\MV_Manager_Service", 0},
                 // its own link, not the driver: its open goes where it pointed
                 {"vexdisk", ERROR_FILE_NOT_FOUND}});
  EXPECT_FALSE(Exists("C:\\Vandu\\planted"));
  a.Drain(100);
  EXPECT_TRUE(Snapshot(a) == before);

  // Private folders as the viewer makes them: one the guest made first,
  // open to all, is refused; a new one is made and kept, and the guest
  // makes nothing in it.
  ExpectResults(AsGuest(m.root, {"mkdir:C:\\Drag.guest-made"}), {{"mkdir:C:\\Drag.guest-made", 0}});
  EXPECT_FALSE(MakePrivateFolder("C:\\Drag.guest-made"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(MakePrivateFolder("C:\\Drag.owner"));
  EXPECT_TRUE(MakePrivateFolder("C:\\Drag.owner")) << "the owner's own folder is taken again";
  ExpectResults(
      AsGuest(m.root, {"mkfile:C:\\Drag.owner\\p1", "mkdir:C:\\Drag.owner\\p2"}),
      {{"mkfile:C:\\Drag.owner\\p1", ERROR_ACCESS_DENIED}, {"mkdir:C:\\Drag.owner\\p2", ERROR_ACCESS_DENIED}});

  // The soft-key tool takes its password on standard input: the guest,
  // reading every command line of its uid, does not find it.
  constexpr char kPlugPassword[] = "PlugPw7-unseen";
  fs::copy_file(m.build + "/bin/SoftKeyPlug", Host("C:\\") + "/SoftKeyPlug", fs::copy_options::overwrite_existing);
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  const int saved = dup(0);
  dup2(in[0], 0);
  char plugLine[] = "C:\\SoftKeyPlug.exe plugacct";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION plug{};
  const BOOL started = CreateProcessA(nullptr, plugLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &plug);
  dup2(saved, 0);
  close(saved);
  close(in[0]);
  const std::string plugInput = std::string(kPlugPassword) + "\n";
  EXPECT_EQ(write(in[1], plugInput.data(), plugInput.size()), static_cast<ssize_t>(plugInput.size()));
  close(in[1]);
  ASSERT_TRUE(started) << GetLastError();
  const std::string look = std::string("cmdline:SoftKeyPlug:") + kPlugPassword;
  ExpectResults(AsGuest(m.root, {look}), {{look, 0}});
  TerminateProcess(plug.hProcess, 1);
  WaitForSingleObject(plug.hProcess, 10000);
  CloseHandle(plug.hThread);
  CloseHandle(plug.hProcess);
  // A password on the command line is refused, not used.
  char argvLine[] = "C:\\SoftKeyPlug.exe plugacct PlugPw7-seen";
  PROCESS_INFORMATION told{};
  ASSERT_TRUE(CreateProcessA(nullptr, argvLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &told));
  EXPECT_EQ(WaitForSingleObject(told.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(told.hProcess, &code);
  EXPECT_EQ(code, 2u) << "the tool ran with a password on its command line";
  TerminateProcess(told.hProcess, 1);
  CloseHandle(told.hThread);
  CloseHandle(told.hProcess);

  // The owner's box and key go on.
  a.Drain(100);
  EXPECT_TRUE(Snapshot(a) == before);
  CloseBoxesAndStop(m, a);
}

}  // namespace
