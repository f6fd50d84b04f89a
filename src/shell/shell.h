// The window shell: web-page windows, the bridge to their pages, the event bus
// and the main loop. The GTK/WebKit backend is the only real one; tests use a
// fake. Every method may be called from any thread unless it says otherwise:
// work that needs the main loop is posted to it, never waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.h"
#include "base/result.h"
#include "base/runtime.h"
#include "shell/assets.h"
#include "shell/command_call.h"
#include "shell/setup_steps.h"

namespace velmora {

struct LogicalPoint {
  double x = 0;
  double y = 0;
};

struct WindowOptions {
  std::string label;
  std::string page;  // path under the application root: "index.html", "src/overlay.html"
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<LogicalPoint> min_size;  // x = width, y = height
  std::optional<LogicalPoint> position;  // placed by the window manager when absent
  bool visible = true;
  bool maximized = false;  // shown maximised from the start
  bool decorations = true;
  bool resizable = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool focused = true;    // takes the focus when created
  bool focusable = true;  // may ever take the keyboard focus
  // A window that is a round button: only the circle of this diameter, centred
  // in the window, is seen and takes clicks.
  std::optional<double> round_diameter;
  // A see-through window whose page says where in it it draws (the bridge's
  // visible area): without a compositing manager only that area is seen, and
  // nothing of the window before the page has said it.
  bool shaped_by_page = false;
  // The application events the page listens for, when known. Until the page
  // has loaded, only these load it (and are kept for it); the others would go
  // unheard and are dropped. Unknown: every event loads the page.
  std::optional<std::vector<std::string>> page_events;
};

// A monitor's whole area in physical pixels and its scale factor.
struct MonitorInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1;

  bool operator==(const MonitorInfo&) const = default;
};

// The exit code of a start that failed: a set-up step of the shell's, or
// what the program builds before its loop runs.
inline constexpr int kFatalExitCode = 101;

class Shell : public AppHandle {
 public:
  using CommandHandler = std::function<bool(CommandCall)>;           // false: no such command
  using CloseHandler = std::function<bool(std::string_view label)>;  // true: the close is cancelled
  using Listener = std::function<void(const Json& payload)>;
  using SetupHook = SetupStep;

  // Before run(): where page calls go, and who decides on close requests.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_close_handler(CloseHandler handler) = 0;

  // Runs the main loop on the calling (first) thread, the one that created the
  // main window (the first window) beforehand: calls `setup` once the loop is
  // ready; a setup error ends the process with kFatalExitCode. Returns the
  // exit code once exit() was asked for.
  virtual int run(SetupHook setup) = 0;

  // Main thread. Runs `step` once the main window's page has reported its
  // first paint, or `at_most` from now if that comes first; at once when the
  // page has painted already. An error from it is as fatal as one from setup.
  virtual void after_first_paint(SetupHook step, std::chrono::milliseconds at_most) = 0;

  // Main thread only (setup, commands, handlers).
  virtual Result<void> create_window(const WindowOptions& options) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> maximize_window(std::string_view label) = 0;
  virtual Result<void> set_ignore_mouse(std::string_view label, bool ignore) = 0;
  // True while the window is on screen: shown, mapped and not minimised.
  virtual bool is_window_visible(std::string_view label) = 0;
  virtual Result<std::vector<MonitorInfo>> monitors() = 0;
  virtual Result<std::optional<MonitorInfo>> primary_monitor() = 0;

  // Main thread only: what Ctrl+Q in the main window does (the desktop's
  // Quit chord). Until one is set the chord goes to the page.
  virtual void set_quit_handler(std::function<void()> handler) = 0;

  // Internal listeners are called on the emitting thread, before emit returns.
  virtual void listen(std::string event, Listener listener) = 0;

  // Runs `task` on the main thread soon.
  virtual void post(PostedTask task) = 0;
  // True on the main loop's thread.
  virtual bool runs_tasks_here() const = 0;
  // Ends the main loop; run() returns `code`.
  virtual void exit(int code) = 0;
};

}  // namespace velmora

namespace velmora {

// Where the pages come from: the file served under a path ("/index.html").
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// The real shell on GTK 3 and WebKit2GTK; fails when no display can be opened.
// `debug_tools` enables the pages' developer tools.
Result<std::unique_ptr<Shell>> make_gtk_shell(bool debug_tools, AssetLookup assets);

}  // namespace velmora
