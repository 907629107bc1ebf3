// The uninstaller on its own display against a machine set up by the
// stand-in installer: the dialog, the uninstall run with the key's access
// list opened and closed around it, and its failures, each checked in
// the machine's registry.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include "KeyAccess.h"
#include "vandu/ui_session.h"
#include "vandu/testing/program_folder.h"

namespace {

namespace fs = std::filesystem;
using vandu::ui::UiWindow;
using vandu::ui::XSession;

// Drives the built Uninstall and VanduSetup programs as child processes and judges them by their
// windows, their output and the registry they leave. The fixture boots one machine in a temporary
// folder and shares it through static members, so the registry outlives a single test and SetUp
// has to clear the product's key and the installer's record. The uninstaller tests install first,
// start the program on an X session, find windows by class, id and text, and read the registry
// after the process has ended. The last test puts a running console and its service beside the
// uninstaller and polls for their state.
const char kKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{6A3F0C52-91D4-4E7B-8C25-3B7E90A1D46F}";

std::string Text(HKEY root, const char* key, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[4096] = {};
  // One byte of the zeroed buffer is held back, so the text ends in a null even when the stored
  // value has none.
  DWORD type = 0, size = sizeof(buf) - 1;
  LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return r == ERROR_SUCCESS ? std::string(buf) : "<none>";
}

// Gives the error code itself, because the tests must tell a closed key (ERROR_ACCESS_DENIED) from
// a removed one (ERROR_FILE_NOT_FOUND).
LONG OpenKey(REGSAM sam) {
  HKEY k = nullptr;
  LONG r = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, sam, &k);
  if (r == ERROR_SUCCESS) RegCloseKey(k);
  return r;
}

// The masks of the key's access list, in order.
std::vector<DWORD> Masks() {
  std::vector<DWORD> out;
  HKEY k = nullptr;
  // READ_CONTROL is part of KEY_WRITE, so the list can be read even while the key refuses
  // KEY_READ. A key that does not open gives an empty list, which no expected pair of masks
  // equals.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, READ_CONTROL, &k) != ERROR_SUCCESS) return out;
  std::vector<BYTE> sd(512);
  DWORD size = static_cast<DWORD>(sd.size());
  if (RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, reinterpret_cast<PSECURITY_DESCRIPTOR>(sd.data()), &size) ==
      ERROR_SUCCESS) {
    BOOL present = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(reinterpret_cast<PSECURITY_DESCRIPTOR>(sd.data()), &present, &dacl, nullptr);
    for (DWORD i = 0; present && dacl && i < dacl->AceCount; ++i) {
      BYTE* ace = nullptr;
      GetAce(dacl, i, reinterpret_cast<LPVOID*>(&ace));
      DWORD mask;
      // An entry starts with a four-byte header of type, flags and size; the access mask follows
      // it at offset 4.
      std::memcpy(&mask, ace + 4, 4);
      out.push_back(mask);
    }
  }
  RegCloseKey(k);
  return out;
}

// Every key and value below a key, as "path=type:bytes" lines, for
// comparing the registry before and after.
void Snapshot(HKEY root, const std::string& path, std::vector<std::string>* out) {
  HKEY k = nullptr;
  // An empty path is passed as null, which opens the root itself.
  if (RegOpenKeyExA(root, path.empty() ? nullptr : path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
    // A closed key gets a line of its own, so the walk goes on and the key still counts in the
    // comparison.
    out->push_back(path + " <unreadable>");
    return;
  }
  // The key's own line holds the path without "=", which is how the comparison later tells keys
  // from values.
  out->push_back(path);
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD n = sizeof name, type = 0;
    BYTE data[4096];
    DWORD size = sizeof data;
    if (RegEnumValueA(k, i, name, &n, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    out->push_back(path + "=" + name + ":" + std::to_string(type) + ":" +
                   std::string(reinterpret_cast<char*>(data), size));
  }
  // The names are gathered first and the key is closed before going down, so one handle is open at
  // a time however deep the tree is.
  std::vector<std::string> subs;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD n = sizeof name;
    if (RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subs.push_back(name);
  }
  RegCloseKey(k);
  // Below the root the name stands without a leading backslash, giving "SOFTWARE\..." as the
  // filter in Registry expects.
  for (auto& sub : subs) Snapshot(root, path.empty() ? sub : path + "\\" + sub, out);
}

// The lines keep the order of the enumeration, and comparing two results is sensitive to that
// order.
std::vector<std::string> Registry() {
  std::vector<std::string> all;
  Snapshot(HKEY_LOCAL_MACHINE, "", &all);
  // The stand-ins' own records are not the product's.
  std::erase_if(all, [](const std::string& l) { return l.rfind("SOFTWARE\\Vandu\\Standins", 0) == 0; });
  return all;
}

void SetFlag(const char* name, DWORD value) {
  HKEY k = nullptr;
  // Creates the key if SetUp has removed it and otherwise opens it with its values intact, so the
  // "Runs" record of an installation survives setting a flag.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vandu\\Standins\\installer", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(k);
}

// One machine for the test program (a process keeps the machine it first
// used); each test starts from a fresh installation.
class Uninstaller : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    build_ = std::getenv("VANDU_BUILD_DIR");
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/vandu-uninstall-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The machine's folder must be in the environment before the first call that uses the machine,
    // which is OpenSCManagerA below.
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    vandu::test::UseOwnProgramFolder(root_);
    // The machine and its service run with short pauses.
    setenv("VANDU_SLEEP_SCALE", "0.01", 1);
    scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);  // boots the machine
    // Taken back straight after the boot, so that programs started later by the tests do not
    // inherit the shortened pauses.
    unsetenv("VANDU_SLEEP_SCALE");
    ASSERT_NE(scm_, nullptr);
  }
  static void TearDownTestSuite() {
    if (scm_) CloseServiceHandle(scm_);
    // The machine is stopped before its folder is removed under it. VANDU_MACHINE is still set
    // here, so the command inherits the same machine.
    EXPECT_EQ(std::system((build_ + "/bin/vmachine stop").c_str()), 0);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    // An earlier test can leave the key at write access, which does not include the right to
    // delete, so the list is opened before the key is removed. The results are not checked because
    // the key may not exist.
    SetTwoGroupKeyAccess(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kKey);
    // Drops both the "Cancel" flag and the "Runs" record, so neither carries over into the next
    // test.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vandu\\Standins\\installer");
  }
  // The assertions leave just this helper when they fail, not the calling test, so callers check
  // HasFatalFailure afterwards.
  void Install() {
    ASSERT_EQ(std::system((build_ + "/bin/VanduSetup").c_str()), 0);
    ASSERT_EQ(OpenKey(KEY_READ), ERROR_ACCESS_DENIED) << "the installer leaves the key unreadable";
  }
  // The uninstaller; what the programs it runs print goes to `out` when given.
  pid_t Start(const XSession& x, const std::string& out = "") { return x.Start({build_ + "/bin/Uninstall"}, out); }
  // Polls every 20 ms, so the default of 15000 allows 750 tries. A true result has also reaped the
  // child, so the same pid cannot be waited for a second time; its exit status is dropped.
  static bool Ended(pid_t pid, int ms = 15000) {
    for (int i = 0; i < ms / 20; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
      usleep(20000);
    }
    return false;
  }
  // Finds a message box by its text, checks the caption of the window that holds it, and returns
  // its OK button (id 1) for the caller to click. Empty when the text or the button does not
  // appear in time.
  std::optional<UiWindow> Box(const XSession& x, const std::string& text) {
    auto t =
        x.WaitFor([&](const UiWindow& w) { return w.className == "Static" && w.ctrlId == 0xFFFF && w.text == text; });
    if (!t) return std::nullopt;
    EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == t->top && w.text == "卸载失败"; }));
    // Clicked once it is on the display.
    return x.WaitFor(
        [&](const UiWindow& w) { return w.top == t->top && w.className == "Button" && w.ctrlId == 1 && w.visible; });
  }
  // Static because SetUpTestSuite fills them before a fixture object exists, and the tests share
  // them.
  static inline std::string build_, root_;
  static inline SC_HANDLE scm_ = nullptr;
};

TEST_F(Uninstaller, TheButtonRunsTheRecordedCommandWithTheKeyOpenedForIt) {
  std::vector<std::string> before = Registry();
  Install();
  // Guards the comparison at the end: a snapshot blind to the installation would find before and
  // after equal whatever the uninstaller did.
  ASSERT_GT(Registry().size(), before.size() + 8) << "the snapshot sees the installation";
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(Text(HKEY_CLASSES_ROOT, "CLSID\\{C47E2B19-5A80-4D36-9E1F-72D04B6A8C35}", nullptr), "<no key>");
  XSession x("uninstall");
  ASSERT_TRUE(x.Ok());
  pid_t pid = Start(x);
  auto top = x.WaitTop("卸载 Nimbra");
  ASSERT_TRUE(top) << "an unreadable key shows the dialog";
  auto run = x.WaitControl(top->hwnd, 1000);
  // Id 2 is IDCANCEL, the dialog's standard cancel button.
  auto cancel = x.WaitControl(top->hwnd, 2);
  ASSERT_TRUE(run && cancel);
  EXPECT_EQ(run->text, "卸载");
  EXPECT_EQ(cancel->text, "取消");
  x.Screenshot("dialog");
  x.Click(*run);
  ASSERT_TRUE(Ended(pid)) << "the uninstaller did not end after the run";
  // The uninstaller splits the recorded line after ".exe" and skips one character. For "C:\a\s.exe
  // /x" the match is at 6, the program is the first 10 characters and the arguments start at 11,
  // which leaves "/x" as the whole command line.
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vandu\\Standins\\installer", "Runs"), "install ok\nuninstall: /x\n")
      << "the program started with its arguments alone";
  // Not found rather than denied: the key is gone, and setting the access list back after the run
  // has not made it again.
  EXPECT_EQ(OpenKey(KEY_READ), ERROR_FILE_NOT_FOUND) << "the uninstall program removed its key";
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "CLSID\\{C47E2B19-5A80-4D36-9E1F-72D04B6A8C35}", nullptr), "<no key>");
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "CLSID\\{8B15D7E3-2C94-4A6F-B031-E6A9F47C2D80}", nullptr), "<no key>");
  EXPECT_EQ(Text(HKEY_CLASSES_ROOT, "*\\shellex\\ContextMenuHandlers\\Mrv_ShellExt", nullptr), "<no key>");
  // Parent keys the installer made may stay; nothing else differs.
  std::vector<std::string> after = Registry();
  std::erase_if(after, [&](const std::string& l) {
    // Drops a line only when it is new and names a bare key. A new or changed value holds "=" and
    // stays, and a lost line makes the lists differ, so both still fail the comparison.
    return std::find(before.begin(), before.end(), l) == before.end() && l.find('=') == std::string::npos;
  });
  EXPECT_EQ(after, before) << "the uninstall changed more than the installation";
}

TEST_F(Uninstaller, ACancelledRunLeavesTheKeyClosedAgain) {
  Install();
  ASSERT_FALSE(HasFatalFailure());
  // Set after Install, so the installation itself runs without the flag. The uninstaller does not
  // look at the command's exit code, so it closes the key again after a cancelled run too.
  SetFlag("Cancel", 1);
  XSession x("uninstall_cancelled");
  ASSERT_TRUE(x.Ok());
  pid_t pid = Start(x);
  auto top = x.WaitTop("卸载 Nimbra");
  ASSERT_TRUE(top);
  auto run = x.WaitControl(top->hwnd, 1000);
  ASSERT_TRUE(run);
  x.Click(*run);
  ASSERT_TRUE(Ended(pid));
  EXPECT_EQ(Masks(), (std::vector<DWORD>{KEY_WRITE, KEY_WRITE})) << "write access only, again";
  EXPECT_EQ(OpenKey(KEY_READ), ERROR_ACCESS_DENIED);
  // So the next start shows the dialog instead of running at once.
  pid = Start(x);
  top = x.WaitTop("卸载 Nimbra");
  ASSERT_TRUE(top);
  x.Screenshot("second-start");
  x.Click(*x.WaitControl(top->hwnd, 2));
  EXPECT_TRUE(Ended(pid));
}

TEST_F(Uninstaller, AReadableKeyRunsAtOnceAndTheFailuresSayWhy) {
  Install();
  ASSERT_FALSE(HasFatalFailure());
  XSession x("uninstall_failures");
  ASSERT_TRUE(x.Ok());

  // A program path in capitals holds no ".exe": not found, then the dialog.
  ASSERT_TRUE(SetTwoGroupKeyAccess(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS));
  HKEY k = nullptr;
  // The handle needs the list opened above. It stays open for both rewrites of the command, the
  // bad one here and the good one further down.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
  std::string upper = Text(HKEY_LOCAL_MACHINE, kKey, "UninstallString");
  std::string good = upper;
  upper.replace(upper.find(".exe"), 4, ".EXE");
  // The size counts the terminating null, which belongs to the stored data of a REG_SZ value.
  RegSetValueExA(k, "UninstallString", 0, REG_SZ, reinterpret_cast<const BYTE*>(upper.c_str()),
                 static_cast<DWORD>(upper.size() + 1));
  pid_t pid = Start(x);
  // The first attempt is made while the dialog is being initialised, so the message comes before
  // the dialog. Once it is answered the attempt counts as failed and the dialog stays open.
  auto ok = Box(x, "找不到卸载文件");
  ASSERT_TRUE(ok) << "no message for a missing program";
  x.Screenshot("not-found");
  x.Click(*ok);
  auto top = x.WaitTop("卸载 Nimbra");
  ASSERT_TRUE(top);
  x.Click(*x.WaitControl(top->hwnd, 2));
  ASSERT_TRUE(Ended(pid));

  // The right program and a readable key: it runs with no question.
  RegSetValueExA(k, "UninstallString", 0, REG_SZ, reinterpret_cast<const BYTE*>(good.c_str()),
                 static_cast<DWORD>(good.size() + 1));
  RegCloseKey(k);
  pid = Start(x);
  ASSERT_TRUE(Ended(pid)) << "it should run at once";
  // One uninstall line in the record shows that the earlier start with the bad path ran nothing.
  EXPECT_EQ(Text(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vandu\\Standins\\installer", "Runs"), "install ok\nuninstall: /x\n");

  // No key: nothing runs at the start, and the button cannot open it.
  pid = Start(x);
  top = x.WaitTop("卸载 Nimbra");
  ASSERT_TRUE(top);
  x.Click(*x.WaitControl(top->hwnd, 1000));
  ok = Box(x, "修改注册信息失败");
  ASSERT_TRUE(ok);
  x.Screenshot("access-failed");
  x.Click(*ok);
  EXPECT_TRUE(Ended(pid));
}

// The stand-in installer tells each step and the outcome, and its exit code
// says whether all went well: installed, uninstalled, uninstalled again with
// nothing left to remove, cancelled.
TEST_F(Uninstaller, SetupSaysWhatItDidAndWhatFailed) {
  // Returns what the program printed on its standard output and stores its exit code, or -1 if it
  // did not exit normally. The arguments are joined straight to the path, so they bring their own
  // leading space.
  auto run = [&](const std::string& args, int* code) {
    std::string out;
    FILE* p = popen((build_ + "/bin/VanduSetup" + args).c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int status = pclose(p);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  };
  int code = -1;
  std::string out = run("", &code);
  EXPECT_EQ(code, 0);
  for (const char* line : {"已注册安全箱图标扩展 MorvaneShell.dll\n", "已注册右键菜单扩展 Mrv_ShellExt.dll\n",
                           "已为文件和文件夹加上右键菜单\n", "已写入卸载信息：", "Nimbra 安装完成\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " missing in:\n" << out;
  // Run as the uninstaller runs it: with the key's access list opened.
  ASSERT_TRUE(SetTwoGroupKeyAccess(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS));
  out = run(" /x", &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("已删除卸载信息\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Nimbra 已卸载\n"), std::string::npos) << out;
  out = run(" /x", &code);
  EXPECT_EQ(code, 1) << "nothing to remove is a failure";
  EXPECT_NE(out.find("删除卸载信息失败"), std::string::npos) << out;
  EXPECT_NE(out.find("Nimbra 卸载未完成\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Nimbra 已卸载"), std::string::npos) << out;
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vandu\\Standins\\installer", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  RegSetValueExA(k, "Cancel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(k);
  // The key went with the first uninstall, yet the answer is the cancellation and not the failure
  // of the run before: the flag decides first.
  out = run(" /x", &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("卸载已取消，未做任何更改\n"), std::string::npos) << out;
}

// A service not yet registered, or one still starting, counts as not running, so this can be
// polled from the moment the console is launched.
bool ServiceRunning(SC_HANDLE scm) {
  SC_HANDLE s = OpenServiceA(scm, "VanduService", SERVICE_QUERY_STATUS);
  if (!s) return false;
  SERVICE_STATUS st{};
  const bool running = QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_RUNNING;
  CloseServiceHandle(s);
  return running;
}

bool ConsoleRuns() {
  HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "Local\\MV_VANDU_UI_EVENT");
  // The handle is closed at once, because a named event lives as long as somebody holds it and the
  // test would otherwise keep it alive itself.
  if (h) CloseHandle(h);
  return h != nullptr;
}

bool WaitUntil(const std::function<bool()>& f, int ms) {
  for (int i = 0; i < ms / 50; ++i) {
    if (f()) return true;
    usleep(50000);
  }
  // One more look after the last pause, so a condition that came true during it still counts.
  return f();
}

// The run through the button beside a console and its service: the service
// is stopped and removed and the console ends before anything else goes;
// the box images stay in place and are named; the dialog says all that
// before the button is pressed.
TEST_F(Uninstaller, TheServiceAndTheConsoleGoFirstAndTheBoxImagesStay) {
  Install();
  ASSERT_FALSE(HasFatalFailure());
  XSession x("uninstall_running");
  ASSERT_TRUE(x.Ok());
  x.ExportEnv();
  // The tests share one machine, so the folder may already be there.
  ASSERT_TRUE(CreateDirectoryA("C:\\Vandu", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  HANDLE image = CreateFileA("C:\\Vandu\\box1.vdk", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(image, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(image, "image", 5, &written, nullptr);
  CloseHandle(image);

  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION console{};
  // With no program name given, the path is taken from this line; the quotes keep the space in
  // "Program Files" from ending it early.
  char line[] = "\"C:\\Program Files\\Vandu\\nimbra.exe\"";
  ASSERT_TRUE(CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &console));
  ASSERT_TRUE(WaitUntil([] { return ServiceRunning(scm_); }, 90000)) << "the console did not start the service";
  ASSERT_TRUE(WaitUntil(ConsoleRuns, 30000));
  // Connected, the console waits for a key in the tray.
  ASSERT_TRUE(x.WaitFor([](const UiWindow& w) { return w.className == "#trayicon"; }, 90000))
      << "the console did not connect";

  const std::string out = x.ArtifactDir() + "/uninstall-output.txt";
  pid_t pid = Start(x, out);
  auto top = x.WaitTop("卸载 Nimbra");
  ASSERT_TRUE(top);
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.top == top->hwnd && w.className == "Static" && w.visible &&
           w.text.find("保险箱映像文件不会被删除") != std::string::npos;
  })) << "the dialog does not say what stays";
  x.Screenshot("dialog-beside-the-console");
  x.Click(*x.WaitControl(top->hwnd, 1000));
  // A longer limit than the default, since the service and the console have to end within this run
  // as well.
  ASSERT_TRUE(Ended(pid, 120000)) << "the uninstaller did not end";
  x.Screenshot("uninstalled");

  SC_HANDLE service = OpenServiceA(scm_, "VanduService", SERVICE_QUERY_STATUS);
  EXPECT_EQ(service, nullptr) << "the service is still registered";
  if (service) CloseServiceHandle(service);
  EXPECT_FALSE(ConsoleRuns()) << "the console stays in memory";
  // The event can vanish before the process has ended, so the process is waited for separately
  // through the handle kept since its start.
  EXPECT_EQ(WaitForSingleObject(console.hProcess, 30000), WAIT_OBJECT_0) << "the console process runs on";
  CloseHandle(console.hProcess);
  CloseHandle(console.hThread);
  EXPECT_NE(GetFileAttributesA("C:\\Vandu\\box1.vdk"), INVALID_FILE_ATTRIBUTES) << "a box image was removed";
  EXPECT_EQ(OpenKey(KEY_READ), ERROR_FILE_NOT_FOUND);

  std::string said;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    char b[512];
    while (std::fgets(b, sizeof b, f)) said += b;
    std::fclose(f);
  }
  // All the messages are in one output, so their offsets stand for the order of the steps.
  const size_t stopped = said.find("已停止并删除 Nimbra 服务 VanduService\n");
  const size_t closed = said.find("Nimbra 管理界面已关闭\n");
  const size_t removed = said.find("已删除卸载信息\n");
  EXPECT_NE(stopped, std::string::npos) << said;
  EXPECT_NE(closed, std::string::npos) << said;
  EXPECT_LT(stopped, removed) << "the service went after the rest:\n" << said;
  EXPECT_LT(closed, removed) << said;
  EXPECT_NE(said.find("Nimbra 已卸载\n保险箱映像文件保留在 C:\\Vandu，"), std::string::npos) << said;
}

}  // namespace
