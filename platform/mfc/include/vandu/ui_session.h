// Machine tests of programs: an Xvfb display of the test's own (managed by
// openbox unless VANDU_UI_WM=none), the window maps the
// programs on it publish, real input through xdotool and
// screenshots kept as build artefacts.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vandu::ui {

// One window of a program, as the program publishes it.
struct UiWindow {
  uint32_t hwnd = 0;
  uint32_t parent = 0;  // 0 for a top-level window
  uint32_t top = 0;     // its top-level window
  int pid = 0;
  int ctrlId = 0;
  std::string className;           // "Button", "Edit", "#32770", ...
  std::string text;                // UTF-8; empty for password edits
  int x = 0, y = 0, w = 0, h = 0;  // screen pixels
  bool visible = false;            // shown and exposed on the display
  bool enabled = false;
  bool focused = false;
  int CenterX() const { return x + w / 2; }
  int CenterY() const { return y + h / 2; }
};

// An Xvfb server on a free display (openbox managing its windows unless
// VANDU_UI_WM=none), stopped with the object.
class XSession {
 public:
  // Artefacts go to <VANDU_BUILD_DIR or .>/artifacts/<name>/.
  explicit XSession(const std::string& name, int width = 1280, int height = 1024);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool Ok() const { return pid_ > 0; }
  const std::string& Display() const { return display_; }
  const std::string& ArtifactDir() const { return artifacts_; }
  // Environment entries a program started under this session needs.
  std::vector<std::string> Env() const;
  // Puts them into this process's environment (copied), for the programs it
  // starts after; safe while other threads read the environment.
  void ExportEnv() const;
  // Starts a program on this display with this process's environment and
  // Env(), its output where this process's goes (to the file `out` when
  // given); its pid, -1 when it did not start.
  int Start(const std::vector<std::string>& argv, const std::string& out = "") const;

  // Every visible or hidden window of every live program on this display.
  std::vector<UiWindow> Windows() const;
  // The waits end as soon as their condition holds; their default is long
  // enough for a program under a sanitizer on a loaded machine to start
  // (tens of seconds). A wait for something not to happen gives its own.
  static constexpr int kWaitMs = 60000;
  std::optional<UiWindow> WaitFor(const std::function<bool(const UiWindow&)>& pred, int timeoutMs = kWaitMs) const;
  // A visible top-level window with this title.
  std::optional<UiWindow> WaitTop(const std::string& titleUtf8, int timeoutMs = kWaitMs) const;
  // A visible control of a top-level window by its id.
  std::optional<UiWindow> WaitControl(uint32_t top, int ctrlId, int timeoutMs = kWaitMs) const;
  // The same within `top`'s own program (window handles are per program).
  std::optional<UiWindow> WaitControl(const UiWindow& top, int ctrlId, int timeoutMs = kWaitMs) const;
  // True once no window matches.
  bool WaitGone(const std::function<bool(const UiWindow&)>& pred, int timeoutMs = kWaitMs) const;

  void Click(const UiWindow& w, int button = 1) const;
  // Clicks into a control and waits until it has the keyboard focus.
  bool ClickToFocus(const UiWindow& w) const;
  void ClickAt(int x, int y, int button = 1) const;
  void DoubleClick(const UiWindow& w) const;
  void Drag(int x0, int y0, int x1, int y1) const;
  void Type(const std::string& utf8) const;
  // xdotool key syntax: "Return", "ctrl+a", "Tab".
  void Key(const std::string& keys) const;
  // The whole screen as a PNG; returns its path.
  std::string Screenshot(const std::string& step) const;

  // Runs xdotool (or another X client) on this display; returns its exit code.
  int RunX(const std::vector<std::string>& argv) const;

 private:
  std::vector<std::string> MoveTo(int x, int y) const;
  // The spare key that types `codepoint` ("" when none is left).
  std::string KeyFor(uint32_t codepoint) const;
  mutable std::vector<int> spare_;
  mutable bool spareRead_ = false;
  mutable std::vector<std::pair<uint32_t, int>> mapped_;
  int pid_ = -1;
  int wm_ = -1;  // the window manager, when one was asked for
  std::string display_;
  std::string mapDir_;
  std::string artifacts_;
  mutable int shot_ = 0;
};

}  // namespace vandu::ui
