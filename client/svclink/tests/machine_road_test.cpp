// The whole road of a client through the library, against the real service
// with the real soft-key provider, message-only windows standing in for the
// console's: a soft-key account is made and its logon handed over as the
// logon tool does; the key arrives on every registered window; the client
// logs on, creates a box on C: and follows its formatting on the window it
// named; lists, unmounts and mounts it; writes files onto its drive with the
// platform's file calls; renames it; mounts it again and reads the files
// back; deletes it; the key leaves with a second box open, and the service
// stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "NamedEvent.h"
#include "ServiceMachine.h"
#include "SoftKeyLogon.h"
#include "vandu/testing/machine_client.h"
#include "win32/files.h"
#include "win32/service.h"

namespace {

using svctest::WaitUntil;

constexpr char kAccount[] = "road-user";
constexpr char kIdentity[] = "SOFTKEY-ROAD-0001";
constexpr char kPassword[] = "road1234";

// The names in a folder of the drive, as FindFirstFileA gives them.
std::vector<std::string> Names(const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA d;
  HANDLE h = FindFirstFileA(pattern.c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (std::strcmp(d.cFileName, ".") && std::strcmp(d.cFileName, "..")) names.emplace_back(d.cFileName);
  } while (FindNextFileA(h, &d));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

std::string HostBytes(const char* windowsPath) {
  std::string host;
  DWORD error = 0;
  std::u16string wide;
  for (const char* p = windowsPath; *p; ++p) wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
  if (!vandu::ResolvePath(wide, &host, &error)) return {};
  std::ifstream f(host, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string Root(char letter) { return std::string(1, letter) + ":\\"; }

std::string Label(char letter) {
  char label[64] = {}, fs[16] = {};
  DWORD serial = 0;
  if (!GetVolumeInformationA(Root(letter).c_str(), label, sizeof label, &serial, nullptr, nullptr, fs, sizeof fs))
    return "<none>";
  return label;
}

// The format messages posted to `window` for one creation, in order: the
// total first, progress that never goes back or past the image's end, the
// end last.
void ExpectFormatRun(const Inbox& in, HWND window) {
  std::vector<Posted> run;
  for (const Posted& p : in.All())
    if (p.hwnd == window && p.message >= WM_FORMAT_TOTAL && p.message <= WM_FORMAT_THREAD_END) run.push_back(p);
  ASSERT_GE(run.size(), 3u);
  EXPECT_EQ(run.front().message, WM_FORMAT_TOTAL);
  EXPECT_EQ(run.back().message, WM_FORMAT_THREAD_END);
  EXPECT_EQ(run.back().wParam, 0u) << "creation failed: " << static_cast<int32_t>(run.back().wParam);
  const WPARAM total = run.front().wParam;
  EXPECT_GT(total, 0u);
  WPARAM last = 0;
  size_t progress = 0;
  for (size_t i = 1; i + 1 < run.size(); ++i) {
    EXPECT_EQ(run[i].message, WM_FORMAT_PROGRESS) << i;
    EXPECT_GE(run[i].wParam, last) << i;
    // Sector numbers of the image: a full format ends past the header and reserved area.
    EXPECT_LE(run[i].wParam, total + 3) << i;
    EXPECT_EQ(run[i].lParam, 0) << i;
    last = run[i].wParam;
    ++progress;
  }
  EXPECT_GE(progress, 1u);
  EXPECT_EQ(in.Count(window, WM_FORMAT_THREAD_END), 1u);
}

TEST(Road, SoftKeyLogonBoxCreatedListedMountedWrittenRenamedReadDeletedKeyLeftServiceStopped) {
  svctest::ServiceMachine m;
  StartWithSoftKeyAccount(&m, kAccount, kIdentity, kPassword);
  if (HasFatalFailure()) return;

  HWND main = MessageWindow(), dialog = MessageWindow(), other = MessageWindow();
  ASSERT_TRUE(main && dialog && other);
  Inbox in(main);
  IServiceConnection* connection = nullptr;
  ConnectClient(main, {dialog, other}, &connection);
  if (HasFatalFailure()) return;
  IRemoteService* remote = connection->GetRemoteService();
  EXPECT_FALSE(remote->HaveActiveKey());

  // The hand-over: the key arrives on every registered window.
  SoftKeyLogon logon;
  ASSERT_TRUE(logon.HandOver(kAccount, kPassword));
  ASSERT_TRUE(in.WaitFor([&](const Inbox& i) {
    return i.Count(dialog, WM_NOTIFY_KEY_ARRIVED) && i.Count(other, WM_NOTIFY_KEY_ARRIVED);
  })) << "no key arrival";
  EXPECT_EQ(in.Count(main, WM_NOTIFY_KEY_ARRIVED), 0u) << "the notification window is not registered";
  EXPECT_TRUE(remote->HaveActiveKey());
  EXPECT_TRUE(remote->IsInitialize());

  // Logon: the soft key takes the handed-over password.
  ASSERT_TRUE(remote->Login(kPassword));
  EXPECT_TRUE(remote->IsLoggedOn());
  EXPECT_TRUE(remote->IsLogonKey());
  EXPECT_TRUE(remote->Test_Key_Password(kPassword));
  EXPECT_FALSE(remote->Test_Key_Password("road1235"));
  char identity[64] = {};
  DWORD length = 0;
  ASSERT_TRUE(remote->Query_Identity(identity, sizeof identity, &length));
  EXPECT_STREQ(identity, kIdentity);
  DWORD major = 0, minor = 0;
  EXPECT_TRUE(remote->GetVersion(&major, &minor));
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 2u);
  EXPECT_TRUE(Boxes(remote).empty());

  // A box of 16 MiB on C:, its progress on the window that asked.
  in.Clear();
  ASSERT_TRUE(remote->CreateDisk(16, "RoadBox", 'C', dialog));
  ASSERT_TRUE(in.WaitFor([&](const Inbox& i) {
    return i.Count(dialog, WM_FORMAT_THREAD_END) &&
           (i.Count(main, WM_NOTIFY_DISK_MOUNTED) ||
            static_cast<int32_t>(i.Of(dialog, WM_FORMAT_THREAD_END)[0].wParam) != 0);
  })) << "the creation did not end";
  ExpectFormatRun(in, dialog);
  if (HasFatalFailure()) return;
  EXPECT_EQ(in.Count(other, WM_FORMAT_TOTAL) + in.Count(other, WM_FORMAT_THREAD_END), 0u) << "only the named window";
  ASSERT_EQ(in.Count(main, WM_NOTIFY_DISK_MOUNTED), 1u) << "a new box is mounted once formatted";
  const Posted mounted = in.Of(main, WM_NOTIFY_DISK_MOUNTED)[0];
  const char letter = static_cast<char>(mounted.wParam);
  EXPECT_EQ(mounted.lParam, 1) << "the client announces the new drive";
  ASSERT_GE(letter, 'D');
  ASSERT_LE(letter, 'Z');
  EXPECT_TRUE(DrivePresent(letter));

  std::vector<DISK_ENTRY> boxes = Boxes(remote);
  ASSERT_EQ(boxes.size(), 1u);
  const DISK_ENTRY box = boxes[0];  // packed: wide fields are compared as copies
  EXPECT_STREQ(box.szName, "RoadBox");
  EXPECT_STREQ(box.szImagePath, "C:\\Vandu\\IMAGE1");
  EXPECT_STREQ(box.szFolder, "Vandu");
  EXPECT_EQ(uint32_t{box.nStorageDrive}, 2u);
  EXPECT_EQ(uint32_t{box.nListIndex}, 0u);
  EXPECT_EQ(box.bMounted, 1);
  EXPECT_EQ(box.nDrive, letter);
  // The volume is as long as the sectors formatted (header and reserved area counted).
  EXPECT_EQ(uint64_t{box.nSize}, uint64_t{in.Of(dialog, WM_FORMAT_TOTAL)[0].wParam} * 512);
  EXPECT_EQ(box.nFixedDrive, 0);
  EXPECT_EQ(Label(letter), "ROADBOX") << "a FAT label is kept in capitals";
  BYTE drives[26] = {};
  ASSERT_TRUE(remote->GetRealLogicalDrives(drives, sizeof drives));
  EXPECT_EQ(drives[2], 1);
  EXPECT_EQ(drives[letter - 'A'], 0) << "an open box is no real drive";

  // Unmounted: the drive goes; the list, reloaded, says so.
  in.Clear();
  ASSERT_TRUE(remote->UnMountAll());
  EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_ALL_UNMOUNTED));
  EXPECT_TRUE(WaitUntil([&] { return !DrivePresent(letter); }, 30000));
  ASSERT_TRUE(remote->LoadDiskListInfo());
  boxes = Boxes(remote);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].bMounted, 0);

  // Mounted by its list position; files copied onto its drive.
  in.Clear();
  MOUNT_RESULT result;
  std::memset(&result, 0xEE, sizeof result);
  ASSERT_TRUE(remote->MountDriveByIndex(0, 1, &result));
  EXPECT_EQ(uint32_t{result.index}, 0u);
  EXPECT_EQ(result.state, 0);
  EXPECT_STREQ(result.name, "RoadBox");
  const char drive = result.mountedDrive;
  ASSERT_GE(drive, 'D');
  EXPECT_TRUE(DrivePresent(drive));
  EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_MOUNTED));
  const std::string root = Root(drive);
  const std::string folder = root + Ansi(u"保险箱");
  const std::string chinese = folder + "\\" + Ansi(u"说明文件.txt");
  const std::string readme = root + "readme.txt";
  const std::string text = Ansi(u"这是保险箱里的文件。") + " A file kept in the safe box.";
  std::string big(300 * 1024, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << GetLastError();
  ASSERT_TRUE(WriteFileAt(chinese, text)) << GetLastError();
  ASSERT_TRUE(WriteFileAt(readme, big)) << GetLastError();
  EXPECT_EQ(Names(folder + "\\*"), std::vector<std::string>{Ansi(u"说明文件.txt")});

  // Unmounted again: the image holds none of it in the clear.
  in.Clear();
  ASSERT_TRUE(remote->UnMountAll());
  EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_ALL_UNMOUNTED));
  EXPECT_TRUE(WaitUntil([&] { return !DrivePresent(drive); }, 30000));
  const std::string image = HostBytes(box.szImagePath);
  EXPECT_GT(image.size(), 16u << 20 >> 1);
  EXPECT_EQ(image.find("A file kept in the safe box"), std::string::npos);
  EXPECT_EQ(image.find(big.substr(0, 64)), std::string::npos);

  // Renamed through the service while closed.
  const std::string name = Ansi(u"我的箱子");
  ASSERT_TRUE(remote->SetVDiskVolumeLabel(0, name.c_str()));
  ASSERT_TRUE(remote->LoadDiskListInfo());
  boxes = Boxes(remote);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(std::string(boxes[0].szName), name);
  EXPECT_EQ(boxes[0].bMounted, 0);

  // Mounted by its image path: the files read back, under its new label.
  in.Clear();
  std::memset(&result, 0xEE, sizeof result);
  ASSERT_TRUE(remote->MountDriveByImagePath(box.szImagePath, &result));
  EXPECT_EQ(result.state, 0);
  EXPECT_EQ(std::string(result.name), name);
  const char again = result.mountedDrive;
  ASSERT_GE(again, 'D');
  EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_MOUNTED));
  EXPECT_EQ(Label(again), name);
  const std::string root2 = Root(again);
  EXPECT_EQ(ReadFileAt(root2 + Ansi(u"保险箱") + "\\" + Ansi(u"说明文件.txt")), text);
  EXPECT_TRUE(ReadFileAt(root2 + "readme.txt") == big) << "the large file did not read back";
  EXPECT_EQ(Names(root2 + "*"), (std::vector<std::string>{"readme.txt", Ansi(u"保险箱")}));
  // Asked again while it is open: refused as already mounted.
  std::memset(&result, 0xEE, sizeof result);
  ASSERT_TRUE(remote->MountDriveByImagePath(box.szImagePath, &result));
  EXPECT_EQ(result.mountedDrive, 0);
  EXPECT_EQ(result.state, 4);

  // A second box, with a fixed letter, through the second form of creation.
  in.Clear();
  ASSERT_FALSE(DrivePresent('R'));
  ASSERT_TRUE(remote->CreateDisk2(8, 'R', 0, 0, "Second", 'C', other));
  ASSERT_TRUE(in.WaitFor([&](const Inbox& i) {
    return i.Count(other, WM_FORMAT_THREAD_END) &&
           (i.Count(main, WM_NOTIFY_DISK_MOUNTED) ||
            static_cast<int32_t>(i.Of(other, WM_FORMAT_THREAD_END)[0].wParam) != 0);
  }));
  ExpectFormatRun(in, other);
  EXPECT_EQ(in.Count(dialog, WM_FORMAT_TOTAL), 0u);
  ASSERT_EQ(in.Count(main, WM_NOTIFY_DISK_MOUNTED), 1u);
  EXPECT_EQ(static_cast<char>(in.Of(main, WM_NOTIFY_DISK_MOUNTED)[0].wParam), 'R');
  EXPECT_TRUE(DrivePresent('R'));
  boxes = Boxes(remote);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_STREQ(boxes[1].szImagePath, "C:\\Vandu\\IMAGE2");
  EXPECT_EQ(boxes[1].nFixedDrive, 'R');
  EXPECT_EQ(boxes[1].nDrive, 'R');

  // The first box deleted while open: its drive and its image go.
  in.Clear();
  ASSERT_TRUE(remote->DeleteDisk(0));
  EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_UNMOUNTED));
  ASSERT_EQ(in.Count(main, WM_NOTIFY_DISK_UNMOUNTED), 1u);
  EXPECT_EQ(static_cast<char>(in.Of(main, WM_NOTIFY_DISK_UNMOUNTED)[0].wParam), again);
  boxes = Boxes(remote);  // answered after the deletion
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_STREQ(boxes[0].szName, "Second");
  EXPECT_EQ(uint32_t{boxes[0].nListIndex}, 0u);
  EXPECT_FALSE(DrivePresent(again));
  EXPECT_EQ(GetFileAttributesA(box.szImagePath), INVALID_FILE_ATTRIBUTES);

  // The key leaves: every registered window hears it, every box closes.
  in.Clear();
  ASSERT_TRUE(logon.End());
  EXPECT_TRUE(in.WaitFor([&](const Inbox& i) {
    return i.Count(dialog, WM_NOTIFY_KEY_LEFT) && i.Count(other, WM_NOTIFY_KEY_LEFT) &&
           i.Count(main, WM_NOTIFY_DISK_ALL_UNMOUNTED);
  })) << "no key departure";
  EXPECT_EQ(in.Count(dialog, WM_NOTIFY_KEY_LEFT), 1u);
  EXPECT_EQ(in.Count(other, WM_NOTIFY_KEY_LEFT), 1u);
  EXPECT_TRUE(WaitUntil([] { return !DrivePresent('R'); }, 30000));
  // The flag is cleared just after the broadcast; the key item is dropped after the notices.
  EXPECT_TRUE(WaitUntil([&] { return !remote->IsLoggedOn(); }, 30000));
  EXPECT_TRUE(WaitUntil([&] { return !remote->HaveActiveKey(); }, 30000));
  EXPECT_FALSE(remote->IsLogonKey());

  // The service stops: the notification window hears it go.
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(m.service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_SERVICE_LOST));
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_EQ(connection->Release(), 0);
  for (HWND h : {main, dialog, other}) DestroyWindow(h);
  EXPECT_TRUE(WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 60000));
  m.TearDown();
}

}  // namespace
