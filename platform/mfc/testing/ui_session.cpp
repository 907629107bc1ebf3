// XSession: the Xvfb server and openbox, the programs' window maps, xdotool input and screenshots.
#include "vandu/ui_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace vandu::ui {
namespace {

std::vector<std::string> EnvWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (auto& x : extra)
      if (x.compare(0, key.size() + 1, key + "=") == 0) replaced = true;
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts argv[0] (looked up on PATH) with `env`. The test process has
// threads of its own (the machine's connection, the programs' helpers):
// everything is made before the child exists, which only applies the file
// actions and execs. A quiet child's standard streams are /dev/null
// (stderr kept with VANDU_UI_VERBOSE); `keepFd` becomes its descriptor 3;
// `out`, when given, is its standard output.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool quiet, int keepFd = -1,
            const std::string& out = "") {
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  int keep = keepFd;
  if (keep == 3) keep = fcntl(keepFd, F_DUPFD_CLOEXEC, 4);  // dup2 onto itself would leave it close-on-exec
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    if (!std::getenv("VANDU_UI_VERBOSE")) posix_spawn_file_actions_adddup2(&actions, 0, 2);
  }
  if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (keep >= 0) posix_spawn_file_actions_adddup2(&actions, keep, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, keep >= 0 ? 4 : 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &actions, &attr, a.data(), e.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (keep != keepFd && keep >= 0) close(keep);
  return pid;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (int i = 0; i < 13; ++i) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) return {};
    f.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  f.push_back(line.substr(start));
  return f;
}

// A process that has ended, waited for or not.
bool Gone(int pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  // Read with calls that answer errors: the process may go meanwhile.
  char stat_[1024];
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  const ssize_t n = ::read(fd, stat_, sizeof stat_);
  ::close(fd);
  if (n <= 0) return true;
  const std::string stat(stat_, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

XSession::XSession(const std::string& name, int width, int height) {
  const char* b = std::getenv("VANDU_BUILD_DIR");
  artifacts_ = std::string(b ? b : ".") + "/artifacts/" + name;
  std::filesystem::create_directories(artifacts_);
  char tmpl[] = "/tmp/vandu-ui-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  mapDir_ = tmpl;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"}, EnvWith({}), true,
               fds[1]);
  close(fds[1]);
  std::string num;
  pollfd p{fds[0], POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    num.append(buf, static_cast<size_t>(n));
    if (num.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!num.empty() && (num.back() == '\n' || num.back() == ' ')) num.pop_back();
  if (num.empty()) {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return;
  }
  display_ = ":" + num;
  // A window manager (openbox; VANDU_UI_WM=none leaves it out) frames,
  // places and focuses the windows as on a person's desktop; the session is
  // ready once it has announced itself. Its own key bindings are left out: the keys
  // (Alt+Space, Alt+F4, ...) go to the programs, whose windows answer them
  // as on Windows.
  const char* wmName = std::getenv("VANDU_UI_WM");
  if (wmName && std::strcmp(wmName, "none") == 0) return;
  std::vector<std::string> wm = {"openbox", "--sm-disable"};
  std::ifstream rcIn("/etc/xdg/openbox/rc.xml");
  std::string rc((std::istreambuf_iterator<char>(rcIn)), std::istreambuf_iterator<char>());
  for (size_t at; (at = rc.find("<keybind ")) != std::string::npos;) {
    // To the closing tag that matches (key chains nest bindings).
    size_t pos = at + 1, depth = 1;
    while (depth > 0) {
      const size_t open = rc.find("<keybind ", pos), close = rc.find("</keybind>", pos);
      if (close == std::string::npos) break;
      if (open != std::string::npos && open < close) {
        ++depth;
        pos = open + 1;
      } else {
        --depth;
        pos = close + 10;
      }
    }
    if (depth > 0) break;
    rc.erase(at, pos - at);
  }
  if (!rc.empty()) {
    const std::string rcPath = mapDir_ + "/openbox-rc.xml";
    std::ofstream(rcPath) << rc;
    wm.insert(wm.end(), {"--config-file", rcPath});
  }
  wm_ = Spawn(wm, EnvWith({"DISPLAY=" + display_}), true);
  for (int i = 0; wm_ > 0 && i < 250; ++i) {
    if (RunX({"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"}) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

XSession::~XSession() {
  if (wm_ > 0) {
    kill(wm_, SIGTERM);
    waitpid(wm_, nullptr, 0);
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(pid_, &st, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
  }
  if (!mapDir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(mapDir_, ec);
  }
}

// A session bus is named, where none listens: a program that finds none
// named forks to run the bus's launcher, from a process that already has
// threads; nor does any program reach the desktop's own.
std::vector<std::string> XSession::Env() const {
  return {"DISPLAY=" + display_, "VANDU_UI_MAP=" + mapDir_, "QT_QPA_PLATFORM=xcb",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + mapDir_ + "/no-bus"};
}

// Other threads of the test may read the environment meanwhile (getenv),
// and setenv frees the array it grows. A name already there gets its new
// value in place; new names come in a new array, published at once, the
// old one left whole for readers still walking it.
void XSession::ExportEnv() const {
  static std::mutex m;
  static auto* kept = new std::vector<std::unique_ptr<char[]>>;  // for as long as the process
  std::lock_guard<std::mutex> hold(m);
  std::vector<std::string> added;
  for (const std::string& kv : Env()) {
    const size_t eq = kv.find('=');
    const std::string name = kv.substr(0, eq);
    if (std::getenv(name.c_str()))
      setenv(name.c_str(), kv.c_str() + eq + 1, 1);
    else
      added.push_back(kv);
  }
  if (added.empty()) return;
  size_t n = 0;
  while (environ[n]) ++n;
  auto array = std::make_unique<char[]>((n + added.size() + 1) * sizeof(char*));
  char** entries = reinterpret_cast<char**>(array.get());
  std::copy(environ, environ + n, entries);
  for (const std::string& kv : added) {
    auto text = std::make_unique<char[]>(kv.size() + 1);
    std::memcpy(text.get(), kv.c_str(), kv.size() + 1);
    entries[n++] = text.get();
    kept->push_back(std::move(text));
  }
  entries[n] = nullptr;
  kept->push_back(std::move(array));
  __atomic_store_n(&environ, entries, __ATOMIC_RELEASE);
}

int XSession::Start(const std::vector<std::string>& argv, const std::string& out) const {
  return Spawn(argv, EnvWith(Env()), false, -1, out);
}

std::vector<UiWindow> XSession::Windows() const {
  std::vector<UiWindow> out;
  DIR* d = opendir(mapDir_.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() < 5 || n.compare(n.size() - 4, 4, ".map") != 0) continue;
    int pid = std::atoi(n.c_str());
    if (pid <= 0 || Gone(pid)) continue;
    std::ifstream f(mapDir_ + "/" + n);
    std::string line;
    while (std::getline(f, line)) {
      auto v = Split(line);
      if (v.size() != 14) continue;
      UiWindow w;
      w.hwnd = static_cast<uint32_t>(std::stoul(v[0]));
      w.parent = static_cast<uint32_t>(std::stoul(v[1]));
      w.top = static_cast<uint32_t>(std::stoul(v[2]));
      w.pid = std::stoi(v[3]);
      w.ctrlId = static_cast<int>(std::stoul(v[4]));  // IDC_STATIC is published as 4294967295
      w.className = v[5];
      w.x = std::stoi(v[6]);
      w.y = std::stoi(v[7]);
      w.w = std::stoi(v[8]);
      w.h = std::stoi(v[9]);
      w.visible = v[10] == "1";
      w.enabled = v[11] == "1";
      w.focused = v[12] == "1";
      w.text = Unescape(v[13]);
      out.push_back(std::move(w));
    }
  }
  closedir(d);
  return out;
}

std::optional<UiWindow> XSession::WaitFor(const std::function<bool(const UiWindow&)>& pred, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (auto& w : Windows())
      if (pred(w)) return w;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

std::optional<UiWindow> XSession::WaitTop(const std::string& title, int timeoutMs) const {
  return WaitFor([&](const UiWindow& w) { return w.parent == 0 && w.visible && w.text == title; }, timeoutMs);
}

std::optional<UiWindow> XSession::WaitControl(uint32_t top, int ctrlId, int timeoutMs) const {
  return WaitFor([&](const UiWindow& w) { return w.top == top && w.hwnd != top && w.ctrlId == ctrlId && w.visible; },
                 timeoutMs);
}

std::optional<UiWindow> XSession::WaitControl(const UiWindow& top, int ctrlId, int timeoutMs) const {
  return WaitFor(
      [&](const UiWindow& w) {
        return w.pid == top.pid && w.top == top.hwnd && w.hwnd != top.hwnd && w.ctrlId == ctrlId && w.visible;
      },
      timeoutMs);
}

bool XSession::WaitGone(const std::function<bool(const UiWindow&)>& pred, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    bool any = false;
    for (auto& w : Windows()) any = any || pred(w);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

int XSession::RunX(const std::vector<std::string>& argv) const {
  pid_t pid = Spawn(argv, EnvWith({"DISPLAY=" + display_}), true);
  if (pid < 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) < 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// xdotool's "mousemove --sync" waits for a motion that never comes when the
// pointer is already there, so a move to the same place is left out.
std::vector<std::string> XSession::MoveTo(int x, int y) const {
  std::string cmd = "DISPLAY=" + display_ + " xdotool getmouselocation --shell 2>/dev/null";
  int cx = -1, cy = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[64];
    while (fgets(line, sizeof line, p)) {
      if (!strncmp(line, "X=", 2)) cx = std::atoi(line + 2);
      if (!strncmp(line, "Y=", 2)) cy = std::atoi(line + 2);
    }
    pclose(p);
  }
  if (cx == x && cy == y) return {"xdotool"};
  return {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)};
}

void XSession::ClickAt(int x, int y, int button) const {
  auto a = MoveTo(x, y);
  a.insert(a.end(), {"click", std::to_string(button)});
  RunX(a);
}

// A person waits for a greyed control to take input before clicking it: a
// program disables its window while a request of its own is answered. One
// that stays disabled is clicked all the same, after the wait.
void XSession::Click(const UiWindow& w, int button) const {
  auto same = [&](const UiWindow& v) { return v.hwnd == w.hwnd && v.pid == w.pid; };
  if (auto now = WaitFor(same, 0); now && !now->enabled)
    WaitFor([&](const UiWindow& v) { return same(v) && v.enabled; }, 5000);
  ClickAt(w.CenterX(), w.CenterY(), button);
}

bool XSession::ClickToFocus(const UiWindow& w) const {
  Click(w);
  // As long as any other wait of the session: a program under a sanitizer on
  // a loaded machine takes seconds for a click.
  return WaitFor([&](const UiWindow& v) { return v.hwnd == w.hwnd && v.pid == w.pid && v.focused; }).has_value();
}

void XSession::DoubleClick(const UiWindow& w) const {
  auto a = MoveTo(w.CenterX(), w.CenterY());
  a.insert(a.end(), {"click", "--repeat", "2", "--delay", "80", "1"});
  RunX(a);
}

void XSession::Drag(int x0, int y0, int x1, int y1) const {
  // Moves in steps past the toolkits' drag threshold before releasing.
  std::vector<std::string> a = MoveTo(x0, y0);
  a.insert(a.end(), {"mousedown", "1"});
  for (int i = 1; i <= 8; ++i) {
    a.insert(a.end(), {"sleep", "0.05", "mousemove", "--sync", std::to_string(x0 + (x1 - x0) * i / 8),
                       std::to_string(y0 + (y1 - y0) * i / 8)});
  }
  a.insert(a.end(), {"sleep", "0.1", "mouseup", "1"});
  RunX(a);
}

// A character the keyboard map lacks gets a spare key of its own, mapped once
// for the session (xmodmap) before it is typed: the program reads the new
// map before the key, so no character is read under a later mapping.
std::string XSession::KeyFor(uint32_t codepoint) const {
  for (auto& [cp, code] : mapped_)
    if (cp == codepoint) return std::to_string(code);
  if (spare_.empty() && !spareRead_) {
    spareRead_ = true;
    std::string cmd = "DISPLAY=" + display_ + " xmodmap -pke 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof line, p)) {
        int code = 0;
        char rest[480] = {};
        if (sscanf(line, "keycode %d =%479[^\n]", &code, rest) >= 1 && code >= 8) {
          bool empty = true;
          for (char* c = rest; *c; ++c) empty = empty && (*c == ' ' || *c == '\t');
          if (empty) spare_.push_back(code);
        }
      }
      pclose(p);
    }
  }
  if (spare_.empty()) return "";
  int code;
  if (mapped_.size() < spare_.size()) {
    code = spare_[mapped_.size()];
  } else {  // every spare key is taken: the oldest mapping goes
    code = mapped_.front().second;
    mapped_.erase(mapped_.begin());
  }
  char sym[16];
  snprintf(sym, sizeof sym, "U%04X", codepoint);
  RunX({"xmodmap", "-e", "keycode " + std::to_string(code) + " = " + sym + " " + sym});
  mapped_.emplace_back(codepoint, code);
  return std::to_string(code);
}

void XSession::Type(const std::string& utf8) const {
  size_t i = 0;
  while (i < utf8.size()) {
    size_t j = i;
    while (j < utf8.size() && static_cast<unsigned char>(utf8[j]) < 0x80) ++j;
    if (j > i) RunX({"xdotool", "type", "--delay", "40", "--", utf8.substr(i, j - i)});
    if (j >= utf8.size()) break;
    // One UTF-8 character.
    unsigned char c0 = static_cast<unsigned char>(utf8[j]);
    int n = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : 2;
    uint32_t cp = c0 & (0xFF >> (n + 1));
    for (int k = 1; k < n && j + static_cast<size_t>(k) < utf8.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[j + static_cast<size_t>(k)]) & 0x3F);
    std::string key = KeyFor(cp);
    if (!key.empty()) {
      char sym[16];
      snprintf(sym, sizeof sym, "U%04X", cp);
      RunX({"xdotool", "key", "--delay", "40", sym});
    } else {
      RunX({"xdotool", "type", "--", utf8.substr(j, static_cast<size_t>(n))});
    }
    i = j + static_cast<size_t>(n);
  }
}

void XSession::Key(const std::string& keys) const { RunX({"xdotool", "key", "--delay", "40", "--", keys}); }

std::string XSession::Screenshot(const std::string& step) const {
  char prefix[16];
  snprintf(prefix, sizeof prefix, "%02d-", ++shot_);
  std::string path = artifacts_ + "/" + prefix + step + ".png";
  RunX({"import", "-window", "root", path});
  return path;
}

}  // namespace vandu::ui
