// BoxRoadDemo: a client's road through the service, told step by step. The
// drivers and the service are registered and started as the console does;
// a soft-key account is made and its logon handed over as the soft-key
// logon tool does; then, through the client library only, the key is heard
// arriving, logged on, a safe box is created, opened, written, closed,
// opened again, read, renamed and deleted; the key leaves and the service
// stops. Runs on the machine of VANDU_MACHINE; exit code 0 when every step
// did what it should.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ClientHelpers.h"
#include "NamedEvent.h"
#include "RemoteService.h"
#include "SoftKeyLogon.h"
#include "win32/files.h"
#include "win32/machine.h"
#include "win32/service.h"

namespace {

constexpr char kAccount[] = "demo";
constexpr char kIdentity[] = "SOFTKEY-DEMO-0001";
constexpr char kPassword[] = "demo2024";
constexpr DWORD kBoxMiB = 16;

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

// ANSI (GBK) text shown in UTF-8.
std::string Shown(const std::string& ansi) {
  WCHAR wide[512];
  char utf8[1024];
  if (MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wide, 512) <= 0) return ansi;
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof utf8, nullptr, nullptr);
  return n > 0 ? std::string(utf8) : ansi;
}

bool WaitUntil(const std::function<bool()>& done, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The messages posted to this thread's windows, one at a time.
bool NextMessage(MSG* m, int seconds = 120) {
  return WaitUntil([&] { return PeekMessageA(m, nullptr, 0, 0, PM_REMOVE) != FALSE; }, seconds);
}

// The drive's volume: "LABEL", file system.
std::string Volume(char letter) {
  char root[] = "?:\\", label[64] = {}, fs[16] = {};
  root[0] = letter;
  DWORD serial = 0;
  if (!GetVolumeInformationA(root, label, sizeof label, &serial, nullptr, nullptr, fs, sizeof fs)) return "none";
  return "\"" + Shown(label) + "\", " + fs;
}

bool DrivePresent(char letter) { return (GetLogicalDrives() & (1u << (letter - 'A'))) != 0; }

using Boxes = List<DISK_ENTRY>;

void SayList(IRemoteService* remote) {
  Boxes list;
  if (!remote->GetDisksList(&list)) {
    Say("  the list request failed");
    return;
  }
  Say("  listed: %d box%s", list.GetCount(), list.GetCount() == 1 ? "" : "es");
  // The service knows a volume's size only while the box is open (the
  // driver reports it); the image file's size is the header's more.
  for (const DISK_ENTRY& e : list.items) {
    WIN32_FILE_ATTRIBUTE_DATA image{};
    const unsigned long long imageBytes =
        GetFileAttributesExA(e.szImagePath, GetFileExInfoStandard, &image)
            ? (static_cast<unsigned long long>(image.nFileSizeHigh) << 32 | image.nFileSizeLow)
            : 0;
    if (e.bMounted)
      Say("    \"%s\"  image %s (%llu bytes)  volume of %llu bytes  open on %c:", Shown(e.szName).c_str(),
          e.szImagePath, imageBytes, static_cast<unsigned long long>(e.nSize), e.nDrive);
    else
      Say("    \"%s\"  image %s (%llu bytes)  closed (a volume's size is known while it is open)",
          Shown(e.szName).c_str(), e.szImagePath, imageBytes);
  }
}

// The road; false at the first step that does not do what it should.
struct Road {
  SC_HANDLE scm = nullptr, service = nullptr;
  IServiceConnection* connection = nullptr;
  IRemoteService* remote = nullptr;
  HWND mainWindow = nullptr, dialog = nullptr;
  SoftKeyLogon logon;

  ~Road() {
    if (connection) connection->Release();
    if (service) {
      SERVICE_STATUS st{};
      if (QueryServiceStatus(service, &st) && st.dwCurrentState != SERVICE_STOPPED)
        ControlService(service, SERVICE_CONTROL_STOP, &st);
      DeleteService(service);
      CloseServiceHandle(service);
    }
    if (scm) CloseServiceHandle(scm);
    if (mainWindow) DestroyWindow(mainWindow);
    if (dialog) DestroyWindow(dialog);
  }

  // Waits for `message` on `window`; what comes before it is handed to
  // `other`. The payloads that messages of the main window own are freed.
  bool WaitMessage(HWND window, UINT message, MSG* got, const std::function<void(const MSG&)>& other = nullptr) {
    MSG m;
    while (NextMessage(&m)) {
      if (m.hwnd == window && m.message == message) {
        if (got) *got = m;
        return true;
      }
      if (m.hwnd == mainWindow && m.message == WM_NOTIFY_DISK_ALL_MOUNTED)
        reinterpret_cast<NotifyBuffer*>(m.wParam)->Release();
      else if (m.hwnd == mainWindow && m.message == WM_NOTIFY_MOUNT_FAILED)
        delete reinterpret_cast<MOUNT_FAILED_RECORD*>(m.wParam);
      else if (other)
        other(m);
    }
    return false;
  }

  bool InstallDriver(const char* name) {
    const std::string path = std::string("C:\\WINDOWS\\system32\\drivers\\") + name + ".sys";
    SC_HANDLE s = CreateServiceA(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START,
                                 SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    // A driver whose entry was removed while it runs (as the service's own
    // installation of the disk driver does) is still loaded.
    if (!s && GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE) return true;
    if (!s) s = OpenServiceA(scm, name, SERVICE_ALL_ACCESS);
    if (!s) return false;
    bool ok = StartServiceA(s, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
    CloseServiceHandle(s);
    return ok;
  }

  bool StartService() {
    scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm || !InstallDriver("morvane_com") || !InstallDriver("VexDisk")) {
      Say("  the drivers do not start (error %u)", GetLastError());
      return false;
    }
    service =
        CreateServiceA(scm, "VanduService", "Morvane Vandu Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "\"C:\\Program Files\\Vandu\\VanduService.exe\"",
                       nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service || !::StartServiceA(service, 0, nullptr)) {
      Say("  VanduService does not start (error %u)", GetLastError());
      return false;
    }
    if (!WaitUntil([] { return IsNamedEventExist("MV_Manager_Service", TRUE) != FALSE; })) {
      Say("  VanduService does not come up");
      return false;
    }
    Say("  drivers morvane_com and VexDisk and service VanduService installed and started");
    return true;
  }

  bool Connect() {
    mainWindow = MessageWindow();
    dialog = MessageWindow();
    connection = CreateRemoteServiceStub();
    if (!mainWindow || !dialog || !connection) return false;
    if (!WaitUntil([&] { return connection->Connect(0x7F000001, 7740) != FALSE; }) ||
        !connection->StartNotifications(mainWindow)) {
      Say("  the service does not accept the connection");
      return false;
    }
    remote = connection->GetRemoteService();
    // The console registers each of its dialogs while a key is in use.
    remote->GetRegistry()->RegisterWindow(dialog);
    Say("  connected to the service through Svclink: a main window takes its notifications, a dialog window is "
        "registered for the key's arrival and departure");
    return true;
  }

  bool KeyAndLogon() {
    std::string error;
    if (!SoftKeyLogon::CreateAccount(kAccount, kIdentity, kPassword, &error)) {
      Say("  the soft-key account could not be made: %s", error.c_str());
      return false;
    }
    Say("  soft-key account \"%s\" made: its record, identity %s, sealed under its password in the registry", kAccount,
        kIdentity);
    if (!logon.HandOver(kAccount, kPassword)) {
      Say("  the logon could not be handed over");
      return false;
    }
    Say("  logon of \"%s\" handed over through the soft-key channel", kAccount);
    if (!WaitMessage(dialog, WM_NOTIFY_KEY_ARRIVED, nullptr)) {
      Say("  no key arrived");
      return false;
    }
    Say("  key arrived: WM_NOTIFY_KEY_ARRIVED on the dialog window");
    if (!remote->Login(kPassword)) {
      Say("  the logon failed");
      return false;
    }
    char identity[64] = {};
    DWORD length = 0, major = 0, minor = 0;
    remote->Query_Identity(identity, sizeof identity, &length);
    remote->GetVersion(&major, &minor);
    Say("  logged on: key identity %s, key version %u.%u", identity, major, minor);
    return true;
  }

  // Creates the box and follows its formatting; the letter it opened on.
  char Create() {
    if (!remote->CreateDisk(kBoxMiB, "DemoBox", 'C', dialog)) {
      Say("  the service refused the creation");
      return 0;
    }
    WPARAM total = 0;
    int shown = 0;
    MSG end{};
    bool ok = WaitMessage(dialog, WM_FORMAT_THREAD_END, &end, [&](const MSG& m) {
      if (m.hwnd != dialog) return;
      if (m.message == WM_FORMAT_TOTAL) {
        total = m.wParam;
        Say("  creating box \"DemoBox\" of %u MiB on C: - %lu sectors to format", kBoxMiB,
            static_cast<unsigned long>(total));
      } else if (m.message == WM_FORMAT_PROGRESS && total) {
        // A line at each quarter reached (a quick format on NTFS reports once).
        const int percent = static_cast<int>(std::min<WPARAM>(m.wParam, total) * 100 / total);
        if (percent >= (shown + 1) * 25) {
          shown = percent / 25;
          Say("    sector %lu of %lu written (%d%%)", static_cast<unsigned long>(m.wParam),
              static_cast<unsigned long>(total), percent);
        }
      }
    });
    if (!ok || static_cast<int32_t>(end.wParam) != 0) {
      Say("  the creation failed (end code %d)", ok ? static_cast<int32_t>(end.wParam) : 1);
      return 0;
    }
    Say("  formatted: an encrypted FAT file system (end code 0)");
    MSG mounted{};
    if (!WaitMessage(mainWindow, WM_NOTIFY_DISK_MOUNTED, &mounted)) {
      Say("  the new box was not opened");
      return 0;
    }
    const char letter = static_cast<char>(mounted.wParam);
    Say("  mounted on %c: (volume %s)", letter, Volume(letter).c_str());
    return letter;
  }

  bool UnmountAll(char letter) {
    if (!remote->UnMountAll() || !WaitMessage(mainWindow, WM_NOTIFY_DISK_ALL_UNMOUNTED, nullptr) ||
        !WaitUntil([&] { return !DrivePresent(letter); })) {
      Say("  the box did not close");
      return false;
    }
    remote->LoadDiskListInfo();
    return true;
  }

  int Run() {
    Say("box road through the service (the client library Svclink, the real soft key):");
    if (!StartService() || !Connect() || !KeyAndLogon()) return 1;

    const char letter = Create();
    if (!letter) return 1;
    SayList(remote);

    const std::string root = std::string(1, letter) + ":\\";
    const std::string folder = Ansi(u"保险箱"), file = Ansi(u"说明.txt");
    const std::string text = Ansi(u"这是保险箱里的文件。") + "A file kept in the safe box.";
    std::string big(100 * 1024, 0);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    if (!CreateDirectoryA((root + folder).c_str(), nullptr) || !WriteFileAt(root + folder + "\\" + file, text) ||
        !WriteFileAt(root + "readme.txt", big)) {
      Say("  copying the files in failed (error %u)", GetLastError());
      return 1;
    }
    Say("  files copied in with CreateFileA/WriteFile: %s (%zu bytes), %sreadme.txt (%zu bytes)",
        Shown(root + folder + "\\" + file).c_str(), text.size(), root.c_str(), big.size());
    WIN32_FIND_DATAA d;
    std::string names;
    HANDLE h = FindFirstFileA((root + "*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
      do names += std::string(names.empty() ? "" : ", ") + Shown(d.cFileName);
      while (FindNextFileA(h, &d));
      FindClose(h);
    }
    Say("  the drive lists: %s", names.c_str());

    if (!UnmountAll(letter)) return 1;
    const std::string image = ImageBytes("C:\\Vandu\\IMAGE1");
    const bool plain = image.find("A file kept in the safe box") != std::string::npos;
    Say("  unmounted: drive %c: is gone; the image C:\\Vandu\\IMAGE1 (%zu bytes) %s the text in the clear", letter,
        image.size(), plain ? "HOLDS" : "does not hold");
    SayList(remote);

    MOUNT_RESULT result{};
    if (!remote->MountDriveByIndex(0, 1, &result) || !result.mountedDrive) {
      Say("  mounting again failed (state %d)", result.state);
      return 1;
    }
    const char again = result.mountedDrive;
    Say("  mounted again by its list position, on %c:", again);
    const std::string root2 = std::string(1, again) + ":\\";
    const std::string back = ReadFileAt(root2 + folder + "\\" + file);
    const bool same = back == text && ReadFileAt(root2 + "readme.txt") == big;
    Say("  files read back: %s reads \"%s\"; readme.txt %s", Shown(root2 + folder + "\\" + file).c_str(),
        Shown(back).c_str(), same ? "is as written" : "DIFFERS");

    const std::string name = Ansi(u"我的箱子");
    if (!remote->SetVDiskVolumeLabel(0, name.c_str())) {
      Say("  the rename was refused");
      return 1;
    }
    Say("  renamed to \"%s\": the drive's volume is now %s", Shown(name).c_str(), Volume(again).c_str());
    SayList(remote);

    if (!remote->DeleteDisk(0) || !WaitMessage(mainWindow, WM_NOTIFY_DISK_UNMOUNTED, nullptr)) {
      Say("  the deletion failed");
      return 1;
    }
    Boxes list;
    remote->GetDisksList(&list);
    const bool gone = GetFileAttributesA("C:\\Vandu\\IMAGE1") == INVALID_FILE_ATTRIBUTES;
    Say("  deleted: drive %c: closed, the image %s, %d boxes listed", again, gone ? "removed" : "STILL THERE",
        list.GetCount());

    if (!logon.End() || !WaitMessage(dialog, WM_NOTIFY_KEY_LEFT, nullptr)) {
      Say("  the key did not leave");
      return 1;
    }
    const bool loggedOff = WaitUntil([&] { return !remote->IsLoggedOn(); });
    Say("  key left: WM_NOTIFY_KEY_LEFT on the dialog window; the library is %slogged on",
        loggedOff ? "no longer " : "still ");

    SERVICE_STATUS st{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &st) ||
        !WaitMessage(mainWindow, WM_NOTIFY_SERVICE_LOST, nullptr)) {
      Say("  the service did not stop");
      return 1;
    }
    Say("  service stopped: WM_NOTIFY_SERVICE_LOST on the main window; its process takes itself down...");
    WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); });
    const bool removed = DeleteService(service);
    CloseServiceHandle(service);
    service = nullptr;
    Say("  service process ended; VanduService %s", removed ? "removed" : "NOT removed");
    return !plain && same && gone && loggedOff ? 0 : 1;
  }

  static std::string ImageBytes(const char* path) {
    std::string host;
    DWORD error = 0;
    std::u16string wide(path, path + std::strlen(path));
    if (!vandu::ResolvePath(wide, &host, &error)) return {};
    std::ifstream f(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

}  // namespace

int main() {
  Road road;
  return road.Run();
}
