// Netwarden loaded by name as the installer loads it, against the stand-in
// network configuration tool in an installation folder on a machine of the
// test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <windows.h>

namespace {

namespace fs = std::filesystem;
using InstallFn = int (*)(const char*, const char*, const char*);
using UninstallFn = int (*)(const char*, const char*);

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of stopping the test.
std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Creates missing parent folders and replaces the content of an existing file.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string RegText(const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vandu\\Standins\\snetcfg", 0, KEY_READ, &k) != ERROR_SUCCESS)
    return "<none>";
  char buf[4096] = {};
  DWORD type = 0, size = sizeof(buf) - 1;
  LONG r = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return r == ERROR_SUCCESS ? std::string(buf) : "<none>";
}

// Sets the version text that the driver choice in install_network_filter is tested against; the
// value stays until the next call, so SetUp puts it back to 5.1 for each test.
void SetVersion(const char* version) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(k, "CurrentVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                 static_cast<DWORD>(strlen(version) + 1));
  RegCloseKey(k);
}

// With `set` the tool ends with `code` whatever it did; without it the forced code is removed and
// `code` is ignored. Either way "Runs" is cleared, so later checks see only the command lines run
// since this call.
void SetToolExit(DWORD code, bool set) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vandu\\Standins\\snetcfg", 0, nullptr, 0, KEY_WRITE, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  if (set)
    RegSetValueExA(k, "ExitCode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&code), 4);
  else
    RegDeleteValueA(k, "ExitCode");
  RegDeleteValueA(k, "Runs");
  RegCloseKey(k);
}

// The machine, drive D: and the loaded module are shared by the whole suite, since loading and
// layout happen once. Files and registry values therefore carry over between tests; SetUp resets
// only the tool's exit code and run list, the version and the current folder.
class Netwarden : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/vandu-netwarden-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Set ahead of the layout, drive and library calls, which are to work on this temporary tree.
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    ASSERT_TRUE(vandu::EnsureMachineLayout());
    vandu::DriveInfo d;
    d.letter = 'D';
    d.hostRoot = root_ + "/drive-d";
    fs::create_directories(d.hostRoot);
    ASSERT_TRUE(vandu::AddDrive(d));
    setup_ = d.hostRoot + "/setup";
    fs::create_directories(setup_);
    // Keeps the name without an extension, as Netwarden's command line gives it.
    fs::copy_file(std::string(std::getenv("VANDU_BUILD_DIR")) + "/bin/snetcfg", setup_ / "snetcfg");
    for (const char* family : {"win2k", "xp_or_later", "Vista"}) {
      // The text names its folder, so the copied driver shows which folder it was taken from.
      Write(setup_ / "network" / family / "mpassthru.sys", std::string("driver for ") + family);
      Write(setup_ / "network" / family / "netsf.inf", "[Version]");
    }
    // The files directly in network serve versions below 5, which have no folder of their own.
    Write(setup_ / "network" / "mpassthru.sys", "driver for NT4");
    Write(setup_ / "network" / "netsf.inf", "[Version]");
    module_ = LoadLibraryA("Netwarden.dll");
    ASSERT_NE(module_, nullptr);
    install_ = reinterpret_cast<InstallFn>(GetProcAddress(module_, "install_network_filter"));
    uninstall_ = reinterpret_cast<UninstallFn>(GetProcAddress(module_, "uninstall_network_filter"));
    ASSERT_TRUE(install_ && uninstall_);
  }
  static void TearDownTestSuite() {
    // Unloading comes before the tree is deleted, as the module's log object writes a closing
    // entry when it is destroyed.
    FreeLibrary(module_);
    fs::remove_all(root_);
  }
  void SetUp() override {
    SetToolExit(0, false);
    SetVersion("5.1");
    // A known folder other than the setup folder, so a later check of Cwd shows whether an export
    // restored it.
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\WINDOWS"));
  }
  static std::string Cwd() {
    char buf[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, buf);
    return buf;
  }
  // The host's path of C:\WINDOWS\inf, for placing and checking files without the Windows calls.
  static fs::path Inf() { return fs::path(root_) / "drives/C/WINDOWS/inf"; }
  static inline std::string root_;
  static inline fs::path setup_;
  static inline HMODULE module_ = nullptr;
  static inline InstallFn install_ = nullptr;
  static inline UninstallFn uninstall_ = nullptr;
};

// Covers a whole install and removal on 5.1: which old INFs go and which stay, the exact command
// line, the copied driver, the restored folder and the log.
TEST_F(Netwarden, InstallsOnXpAndClearsOldInfs) {
  // 300 characters push the search text past the 260 bytes that are read.
  std::string pad(300, 'x');
  Write(Inf() / "netsf.inf", "old");
  Write(Inf() / "netsf.PNF", "old");
  Write(Inf() / "mpassthru.inf", "old");
  Write(Inf() / "oem12.inf", "; NETSF.INF of an earlier set-up");
  Write(Inf() / "oem12.PNF", "compiled");
  Write(Inf() / "oem13.inf", pad + "NETSF.INF");  // only after the first 260 bytes
  Write(Inf() / "oem14.inf", "; netsf.inf in other letters");
  // Found by another of the three search texts than oem12.inf.
  Write(Inf() / "oem15.inf", "; Morvane mpassthru");

  ASSERT_EQ(install_("D:\\setup\\", "netsf.inf", "ms_passthru"), 1);
  EXPECT_EQ(RegText("Runs"), "\"D:\\setup\\snetcfg\" -l \"network\\xp_or_later\\netsf.inf\" -c s -i ms_passthru\n");
  // The tool was given a relative path and recorded it resolved, so this also proves that D:\setup
  // was current while it ran.
  EXPECT_EQ(RegText("ms_passthru"), "D:\\setup\\network\\xp_or_later\\netsf.inf");
  EXPECT_EQ(Read(fs::path(root_) / "drives/C/WINDOWS/system32/drivers/mpassthru.sys"), "driver for xp_or_later");
  for (const char* gone : {"netsf.inf", "netsf.PNF", "mpassthru.inf", "oem12.inf", "oem12.PNF", "oem15.inf"})
    EXPECT_FALSE(fs::exists(Inf() / gone)) << gone;
  // oem13.inf has the text too late and oem14.inf has it in lower case, while the search is
  // case-sensitive.
  for (const char* kept : {"oem13.inf", "oem14.inf"}) EXPECT_TRUE(fs::exists(Inf() / kept)) << kept;
  EXPECT_EQ(Cwd(), "C:\\WINDOWS");

  // Removed again; a second removal finds nothing to remove.
  SetToolExit(0, false);
  ASSERT_EQ(uninstall_("D:\\setup", "ms_passthru"), 1);
  EXPECT_EQ(RegText("Runs"), "\"D:\\setup\\snetcfg\" -u ms_passthru\n");
  EXPECT_EQ(RegText("ms_passthru"), "<none>");
  // The component's value is already gone, so the tool ends with 1 and the export answers 0.
  EXPECT_EQ(uninstall_("D:\\setup", "ms_passthru"), 0);
  EXPECT_EQ(Cwd(), "C:\\WINDOWS");

  // The log at the root of the system drive.
  std::string log = Read(fs::path(root_) / "drives/C/vqzservice_install_dll_log.log");
  // Written in text mode: each entry and the line end after it gain a
  // carriage return before their line feeds.
  EXPECT_TRUE(std::regex_search(log, std::regex("^\r\r\n\r\r\n\\*{24}Begin<2007-9-11-2>\\*{24}\r\r\n\r\n"
                                                "\t\t\\d+-\\d+-\\d+\t\t \\d+:\\d+:\\d+\r\r\n\r\n")))
      << log;
}

// Tries both sides of each limit: 5.2 is served and 5.3 refused, 6.1 is served and 7.0 refused.
TEST_F(Netwarden, DriverFilesFollowTheWindowsVersion) {
  struct Case {
    const char* version;
    int answer;
    const char* folder;  // nullptr: nothing run
  } cases[] = {{"6.1", 1, "network\\Vista\\"},
               {"6.0", 1, "network\\Vista\\"},
               {"5.2", 1, "network\\xp_or_later\\"},
               {"5.0", 1, "network\\win2k\\"},
               {"4.0", 1, "network\\"},
               {"5.3", 0, nullptr},
               {"7.0", 0, nullptr},
               {"10.0", 0, nullptr}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.version);
    SetVersion(c.version);
    // Clears the previous case's command line; without this a refused version would still show a
    // run.
    SetToolExit(0, false);
    EXPECT_EQ(install_("D:\\setup", "netsf.inf", "ms_passthru"), c.answer);
    if (c.folder)
      EXPECT_EQ(RegText("Runs"),
                std::string("\"D:\\setup\\snetcfg\" -l \"") + c.folder + "netsf.inf\" -c s -i ms_passthru\n");
    else
      EXPECT_EQ(RegText("Runs"), "<none>");
    // Checked for refused versions too, since the version is looked at after the folder has been
    // changed.
    EXPECT_EQ(Cwd(), "C:\\WINDOWS");
  }
}

// Takes the failures in turn: a tool that reports an error, a tool that cannot be started, and
// arguments refused before a command line is run.
TEST_F(Netwarden, FailuresAnswerZeroAndRestoreTheFolder) {
  SetToolExit(1, true);
  EXPECT_EQ(install_("D:\\setup\\", "netsf.inf", "ms_passthru"), 0) << "snetcfg ended with 1";
  EXPECT_EQ(Cwd(), "C:\\WINDOWS");
  EXPECT_EQ(uninstall_("D:\\setup\\", "ms_passthru"), 0);
  // Also empties "Runs", so the final check covers every call from here on.
  SetToolExit(0, false);
  EXPECT_EQ(install_("D:\\nowhere\\", "netsf.inf", "ms_passthru"), 0) << "no tool";
  EXPECT_EQ(Cwd(), "C:\\WINDOWS");
  // Texts that do not fit the buffers, or that would change the command's
  // words, run nothing.
  std::string huge(1100, 'a');
  // 1100 characters exceed the 1024-byte buffer, so the INF path is refused when it is joined to
  // the driver folder.
  EXPECT_EQ(install_("D:\\setup\\", huge.c_str(), "ms_passthru"), 0);
  // The quote fails the argument check at the very start, before the current folder is changed.
  EXPECT_EQ(install_("D:\\setup\\", "netsf.inf", "x\" -u other"), 0);
  EXPECT_EQ(RegText("Runs"), "<none>");
}

}  // namespace
