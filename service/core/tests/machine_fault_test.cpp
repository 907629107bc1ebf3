// The service program killed (SIGKILL) at its worst moments, then started
// again by the service manager: during a full format, while files are
// written into an open box (which closes, clean, as its service ends), and
// while its box list is saved. After each restart the box list is
// consistent, the half-made image is gone and its number free again, every
// box opens, its file system is clean and every file fsynced before the
// kill is whole.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BoxWire.h"
#include "StorageFolders.h"

namespace {

using namespace boxwire;
using svctest::WaitUntil;

constexpr uint64_t kMiB = 1048576;

// The service program's process on this machine.
pid_t ServicePid(const std::string& root) {
  const std::string exe = root + "/drives/C/Test/VanduService";
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

void Kill(pid_t pid) {
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
}

// The service started again after its process died; both connections anew,
// the key logged on again.
void Restart(BoxMachine& x) {
  x.a.Close();
  x.b.Close();
  ASSERT_TRUE(WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }));
  ASSERT_TRUE(WaitUntil([&] {
    SERVICE_STATUS s{};
    return QueryServiceStatus(x.m.service, &s) && s.dwCurrentState == SERVICE_STOPPED;
  }));
  ASSERT_TRUE(StartServiceA(x.m.service, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitUntil([] { return IsNamedEventExist("MV_Manager_Service", TRUE); }));
  ASSERT_TRUE(x.a.Connect());
  ASSERT_TRUE(x.b.Connect());
  // The new process finds the key when it arrives again.
  svctest::PlugKey(false);
  svctest::PlugKey(true);
  ASSERT_TRUE(WaitUntil([&] { return x.a.Status(REQUEST_HAS_ACTIVE_KEY) == STATUS_OK; }));
  ASSERT_TRUE(WaitUntil([&] { return x.a.Status(REQUEST_LOGON, Text(kPassword)) == STATUS_OK; }));
  ASSERT_EQ(x.a.Status(REQUEST_LOAD_DISK_LIST_INFO), STATUS_OK);  // as the console does
  x.a.Drain(200);
  x.b.Drain(200);
}

std::vector<DISK_ENTRY> List(Client& c) {
  auto r = c.Request(REQUEST_QUERY_DISK_LIST);
  if (!r || r->h.status != STATUS_OK) return {};
  return Entries(r->payload);
}

bool WriteSynced(const std::string& path, const std::string& text) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok =
      WriteFile(h, text.data(), DWORD(text.size()), &done, nullptr) && done == text.size() && FlushFileBuffers(h);
  return CloseHandle(h) && ok;
}

// The box's image decrypted: its file system is clean and holds the synced
// file whole.
void ExpectCleanWithSynced(BoxMachine& x, const std::string& image, const std::string& synced) {
  const std::string key = UnwrapDataKey(image);
  ASSERT_EQ(key.size(), 32u);
  const std::string plain = x.m.root + "/plain.img";
  ASSERT_TRUE(DecryptImage(image, key, plain));
  int status = 0;
  std::string out = Shell("fsck.fat -n '" + plain + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Shell("mtype -i '" + plain + "' ::/synced.txt", &status), synced);
}

TEST(ServiceFaults, KilledDuringAFullFormatAndDuringWritesLosesNothingRecorded) {
  BoxMachine x;
  x.Start();
  if (HasFatalFailure()) return;
  const std::string making = Host("D:\\") + "/Vandu/IMAGE1" + IMAGE_MAKING_SUFFIX;

  // ---- killed while a 512 MiB box on the removable D: is fully formatted ----
  // Before its first byte the service draws the header's key area and salt
  // from the entropy pool, each after a full slow poll: under a sanitizer on
  // a loaded machine that alone takes tens of seconds.
  x.a.Send(REQUEST_CREATE_DISK_2, Create2(512, "half made", 'D', 0));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        const uintmax_t n = fs::file_size(making, ec);
        return !ec && n > kMiB;
      },
      120000))
      << "the format did not start";
  Kill(ServicePid(x.m.root));
  if (HasFatalFailure()) return;
  EXPECT_TRUE(fs::exists(making));
  Restart(x);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(fs::exists(making));
  EXPECT_FALSE(Exists("D:\\Vandu\\IMAGE1"));
  EXPECT_TRUE(List(x.a).empty());

  // ---- the next box gets the number, opens, and takes files ----
  Creation c = Create(x.a, REQUEST_CREATE_DISK_2, Create2(16, "kept", 'D', 'K'));
  SCOPED_TRACE("creation:\n" + Describe(c.all));
  ASSERT_EQ(c.status, STATUS_OK);
  ASSERT_EQ(c.end, 0);
  ASSERT_EQ(c.mounted.size(), 1u);
  const char letter = c.mounted[0].first;
  const std::string image = Host("D:\\Vandu\\IMAGE1");
  ASSERT_TRUE(fs::exists(image));
  const std::string root = std::string(1, letter) + ":\\";
  const std::string synced = std::string(300000, 'S') + "end of the synced file";
  ASSERT_TRUE(WriteSynced(root + "synced.txt", synced));

  // ---- killed while a writer keeps writing into the open box ----
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; !stop && i < 400; ++i)
      if (WriteSynced(root + "w" + std::to_string(i % 20) + ".bin", std::string(20000 + i, char('a' + i % 26))))
        ++written;
  });
  ASSERT_TRUE(WaitUntil([&] { return written > 5; }));
  Kill(ServicePid(x.m.root));
  // The plain drive goes with its service, flushed, before any restart.
  EXPECT_TRUE(WaitUntil([&] { return !DrivePresent(letter); }, 3000)) << "the open box outlived its service";
  stop = true;
  writer.join();
  if (HasFatalFailure()) return;
  ExpectCleanWithSynced(x, image, synced);
  if (HasFatalFailure()) return;
  Restart(x);
  if (HasFatalFailure()) return;

  // One box listed, its image there.
  auto entries = List(x.a);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].szImagePath, "D:\\Vandu\\IMAGE1");

  // ---- killed while renames of the box save its list over and over ----
  {
    Client renamer;
    ASSERT_TRUE(renamer.Connect());
    std::atomic<int> saved{0};
    std::thread t([&] {
      for (int i = 0; i < 2000; ++i) {
        if (renamer.Status(REQUEST_SET_VOLUME_LABEL, Label(0, ("name" + std::to_string(i % 7)).c_str())) != STATUS_OK)
          break;
        ++saved;
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return saved > 20; }));
    Kill(ServicePid(x.m.root));
    t.join();
    renamer.Close();
  }
  if (HasFatalFailure()) return;
  Restart(x);
  if (HasFatalFailure()) return;
  const std::vector<std::string> lines = ListLines("D:\\Vandu\\FAKEKEY-0001");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "header 2 0");
  entries = List(x.a);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].szImagePath, "D:\\Vandu\\IMAGE1");
  EXPECT_EQ(std::string(entries[0].szName).rfind("name", 0), 0u) << entries[0].szName;

  // Closing it flushes; its file system is clean with the synced file whole.

  EXPECT_EQ(x.a.Status(REQUEST_UNMOUNT_ALLDISK), STATUS_OK);
  ASSERT_TRUE(WaitUntil([&] { return !DrivePresent(letter); }));
  ExpectCleanWithSynced(x, image, synced);
  if (HasFatalFailure()) return;

  // It opens again with the file in it.
  auto r = x.a.Request(REQUEST_MOUNT_DISK_BY_PATH, Text("D:\\Vandu\\IMAGE1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(+r->h.status, STATUS_OK);
  auto results = Results(r->payload);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_NE(results[0].mountedDrive, 0);
  const std::string again = std::string(1, char(results[0].mountedDrive)) + ":\\synced.txt";
  EXPECT_TRUE(Read(again) == synced);
  EXPECT_EQ(x.a.Status(REQUEST_UNMOUNT_ALLDISK), STATUS_OK);
}

}  // namespace
