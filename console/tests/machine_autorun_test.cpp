// The autorun list on a box's drive: its bytes read back by a reader of the
// format, old plain lists and damaged fields, and the programs started from
// it with the identities the list names, checked in the host's process
// table. The started program is this test run again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "AutoRunList.h"
#include "machine/host.h"
#include "win32/accounts.h"
#include "win32/files.h"
#include "vandu/testing/program_folder.h"
#include "vandu/testing/remove_tree.h"

namespace {

// The started program: tells the host it runs, then waits to be ended; or,
// asked to, reads the list of C: and writes into C:\unsealed_<pid> whether
// the first entry's password opened for it.
const int g_child = [] {
  if (getenv("VANDU_AUTORUN_UNSEAL")) {
    CAutoRunList list('C');
    const bool opened = list.Load() && list.GetCount() == 1 && list.GetAt(0).password == "Pa55word";
    const bool sealed = list.GetCount() == 1 && list.GetAt(0).password.empty() && !list.GetAt(0).sealed.empty();
    const std::string path = "C:\\unsealed_" + std::to_string(GetCurrentProcessId());
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    const char* answer = opened ? "opened" : sealed ? "sealed" : "neither";
    DWORD n = 0;
    WriteFile(f, answer, static_cast<DWORD>(std::strlen(answer)), &n, nullptr);
    CloseHandle(f);
    _exit(0);
  }
  if (!getenv("VANDU_AUTORUN_CHILD")) return 0;
  CreateEventA(nullptr, TRUE, FALSE, "Local\\AutorunChild");
  Sleep(20000);
  _exit(0);
}();

std::string Root() {
  static const std::string root = [] {
    char t[] = "/tmp/vandu-autorun-XXXXXX";
    std::string r = mkdtemp(t);
    setenv("VANDU_MACHINE", r.c_str(), 1);
    vandu::test::UseOwnProgramFolder(r);
    return r;
  }();
  return root;
}

std::string Host(const char* windowsPath) {
  std::string host;
  DWORD e = 0;
  std::u16string w(windowsPath, windowsPath + std::strlen(windowsPath));
  return vandu::ResolvePath(w, &host, &e) ? host : std::string();
}

std::string Bytes(const char* windowsPath) {
  std::ifstream f(Host(windowsPath), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Put(const char* windowsPath, const std::string& bytes) {
  std::ofstream(Host(windowsPath), std::ios::binary) << bytes;
}

// A reader of the format: a field's hex pairs as bytes.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class Autorun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new vandu::host::InProcessHost(Root());
    std::filesystem::copy_file("/proc/self/exe", Host("C:\\") + "/probe",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(vandu::SetMachineAccount("runner", "Pa55word", false));
  }
  static void TearDownTestSuite() {
    delete host_;
    vandu::test::RemoveTree(Root());
  }
  void TearDown() override { DeleteFileA("C:\\Vandu\\VQZ_AUTORUN.conf"); }
  static vandu::host::InProcessHost* host_;
};
vandu::host::InProcessHost* Autorun::host_ = nullptr;

TEST_F(Autorun, FileFormatWrittenAndReadBack) {
  ASSERT_TRUE(host_->ok());
  EXPECT_EQ(GetFileAttributesA("C:\\Vandu"), INVALID_FILE_ATTRIBUTES);
  CAutoRunList list('C');
  list.Add({"E:\\a.exe", "", ""});
  list.Add({"C:\\some folder\\tool.exe", "sixteen-chars-ab", ""});
  list.Add({"C:\\exactly16bytes", "", ""});
  EXPECT_TRUE(list.Save());
  // A new folder is hidden and system.
  const DWORD a = GetFileAttributesA("C:\\Vandu");
  ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_SYSTEM);

  const std::string bytes = Bytes("C:\\Vandu\\VQZ_AUTORUN.conf");
  // Line 1: E:\a.exe is 8 bytes and 8 zero bytes, 32 lower-case digits, then "||" CR LF.
  const std::string line1 = "453a5c612e6578650000000000000000||\r\n";
  ASSERT_EQ(bytes.substr(0, line1.size()), line1);
  size_t end2 = bytes.find("\r\n", line1.size());
  ASSERT_NE(end2, std::string::npos);
  const std::string line2 = bytes.substr(line1.size(), end2 - line1.size());
  const size_t bar = line2.find('|');
  EXPECT_EQ(line2.substr(bar + 1), std::string(64, '0').replace(0, 32, "7369787465656e2d63686172732d6162") + "|")
      << "a 16-character user takes 64 digits";
  EXPECT_EQ(Unhex(line2.substr(0, bar)).substr(0, 23), "C:\\some folder\\tool.exe");
  EXPECT_EQ(bar, 64u);
  const std::string line3 = bytes.substr(end2 + 2);
  EXPECT_EQ(line3.size(), 64u + 4u) << "16 bytes take 32, a zero block follows";
  EXPECT_EQ(line3.find_first_not_of("0123456789abcdef|\r\n"), std::string::npos);

  // Read back on another letter: the stored letter is replaced by the box's.
  std::filesystem::copy(Host("C:\\Vandu"), Host("C:\\") + "/copy");
  CAutoRunList back('C');
  ASSERT_TRUE(back.Load());
  ASSERT_EQ(back.GetCount(), 3);
  EXPECT_EQ(back.GetAt(0).path, "C:\\a.exe");
  EXPECT_EQ(back.GetAt(1).user, "sixteen-chars-ab");
  EXPECT_EQ(back.GetAt(2).path, "C:\\exactly16bytes");
  CAutoRunList missing('Q');
  EXPECT_FALSE(missing.Load());
  EXPECT_EQ(missing.GetCount(), 0);
}

TEST_F(Autorun, PlainListsUpperCaseAndDamagedFields) {
  ASSERT_TRUE(host_->ok());
  CreateDirectoryA("C:\\Vandu", nullptr);
  const std::string path = EncodeAutoRunField("G:\\b.exe");
  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  Put("C:\\Vandu\\VQZ_AUTORUN.conf",
      upper + "|" + EncodeAutoRunField("bob") + "|" + EncodeAutoRunField("secret") + "\r\n" +  // old plain form
          "|" + EncodeAutoRunField("nobody") + "||\r\n" +                                      // no path: skipped
          path + "||" + EncodeAutoRunField("kept") + "\r\n" +                                  // fields by position
          "453a5c6zz0\r\n" +                                                                   // bad pair ends it
          path);                                                                               // no line end
  CAutoRunList list('C');
  ASSERT_TRUE(list.Load());
  ASSERT_EQ(list.GetCount(), 4);
  EXPECT_EQ(list.GetAt(0).path, "C:\\b.exe");
  EXPECT_EQ(list.GetAt(0).user, "bob");
  EXPECT_EQ(list.GetAt(0).password, "secret");
  EXPECT_EQ(list.GetAt(1).user, "");
  EXPECT_EQ(list.GetAt(1).password, "kept");
  EXPECT_EQ(list.GetAt(2).path, "C:\\") << "decoded up to the bad pair";
  EXPECT_EQ(list.GetAt(3).path, "C:\\b.exe");
}

TEST_F(Autorun, ProtectedPasswordsNeverInTheClear) {
  ASSERT_TRUE(host_->ok());
  CAutoRunList list('C');
  list.Add({"C:\\p.exe", "runner", "Pa55word"});
  const BOOL saved = list.Save();
  const std::string bytes = Bytes("C:\\Vandu\\VQZ_AUTORUN.conf");
  EXPECT_EQ(bytes.find(EncodeAutoRunField("Pa55word")), std::string::npos);
  EXPECT_EQ(bytes.find("Pa55word"), std::string::npos);
  const size_t third = bytes.rfind('|');
  ASSERT_TRUE(saved);
  ASSERT_EQ(bytes[third + 1], kProtectedMarker);
  CAutoRunList back('C');
  ASSERT_TRUE(back.Load());
  ASSERT_EQ(back.GetCount(), 1);
  EXPECT_EQ(back.GetAt(0).password, "Pa55word");

  // Another process of the same user opens it; a process of another user
  // keeps it sealed (and would not start the entry).
  setenv("VANDU_AUTORUN_UNSEAL", "1", 1);
  auto answer = [](PROCESS_INFORMATION& pi) {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    const std::string path = "C:\\unsealed_" + std::to_string(pi.dwProcessId);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    const std::string a = Bytes(path.c_str());
    DeleteFileA(path.c_str());
    return a;
  };
  PROCESS_INFORMATION same{}, other{};
  STARTUPINFOA si{};
  si.cb = sizeof si;
  ASSERT_TRUE(CreateProcessA("C:\\probe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &same));
  EXPECT_EQ(answer(same), "opened");
  STARTUPINFOW wsi{};
  wsi.cb = sizeof wsi;
  ASSERT_TRUE(
      CreateProcessWithLogonW(reinterpret_cast<LPCWSTR>(u"runner"), nullptr, reinterpret_cast<LPCWSTR>(u"Pa55word"), 0,
                              reinterpret_cast<LPCWSTR>(u"C:\\probe"), nullptr, 0, nullptr, nullptr, &wsi, &other));
  EXPECT_EQ(answer(other), "sealed");
  unsetenv("VANDU_AUTORUN_UNSEAL");
}

// The processes of the table started after `before` that run `probe`.
std::vector<vandu::MachineProcess> Probes(const std::set<uint32_t>& before, size_t want) {
  std::vector<vandu::MachineProcess> found;
  for (int i = 0; i < 200 && found.size() < want; ++i) {
    found.clear();
    std::vector<vandu::MachineProcess> table;
    vandu::ListMachineProcesses(&table);
    for (const auto& p : table)
      if (!before.count(p.pid) && p.pid != static_cast<uint32_t>(getpid())) found.push_back(p);
    if (found.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return found;
}

TEST_F(Autorun, ProgramsStartWithTheirIdentities) {
  ASSERT_TRUE(host_->ok());
  setenv("VANDU_AUTORUN_CHILD", "1", 1);
  CreateDirectoryA("C:\\Vandu", nullptr);
  // Stored on E:, opened as C:; one as the console's user, one as "runner"
  // (the plain form an older list holds), one with a wrong password, one
  // path too short, one missing program, one protected for someone else.
  const std::string probe = EncodeAutoRunField("E:\\probe.exe");
  Put("C:\\Vandu\\VQZ_AUTORUN.conf", probe + "||\r\n" + probe + "|" + EncodeAutoRunField("runner") + "|" +
                                         EncodeAutoRunField("Pa55word") + "\r\n" + probe + "|" +
                                         EncodeAutoRunField("runner") + "|" + EncodeAutoRunField("wrong") + "\r\n" +
                                         EncodeAutoRunField("E:\\") + "||\r\n" + EncodeAutoRunField("E:\\absent.exe") +
                                         "||\r\n" + probe + "|" + EncodeAutoRunField("runner") + "|*00112233\r\n");
  std::vector<vandu::MachineProcess> table;
  ASSERT_TRUE(vandu::ListMachineProcesses(&table));
  std::set<uint32_t> before;
  for (const auto& p : table) before.insert(p.pid);
  EXPECT_TRUE(RunAutoRunPrograms('C'));
  Probes(before, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a late third would show now
  auto started = Probes(before, 2);
  ASSERT_EQ(started.size(), 2u) << "the console's user and runner, nothing else";
  int runner = 0, own = 0;
  for (const auto& p : started) {
    if (p.user == "runner") {
      ++runner;
      EXPECT_FALSE(p.admin);
    } else {
      ++own;
      EXPECT_TRUE(p.admin) << p.user;
    }
    kill(static_cast<pid_t>(p.pid), SIGKILL);
  }
  EXPECT_EQ(runner, 1);
  EXPECT_EQ(own, 1);
  EXPECT_FALSE(RunAutoRunPrograms('Q')) << "no list on that drive";
  unsetenv("VANDU_AUTORUN_CHILD");
}

}  // namespace
