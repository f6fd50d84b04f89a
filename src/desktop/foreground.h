// The application in front, as a dictation and the auto-learn watcher see it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_context.h"
#include "base/result.h"
#include "desktop/window_owner.h"

namespace velmora {

// The foreground window as the desktop describes it; any text may be empty.
struct ForegroundWindow {
  std::string title;
  // Full path of the window's process image.
  std::string process_path;
  // The application's display name.
  std::string app_name;
  // WM_CLASS as the window sets it: the instance and the class name.
  std::string class_instance;
  std::string class_name;
  WindowOwner owner;
};

// Safe to use from any thread.
class ForegroundWindowQuery {
 public:
  virtual ~ForegroundWindowQuery() = default;
  // Fails when no window is in front.
  virtual Result<ForegroundWindow> foreground_window() = 0;
};

// EWMH _NET_ACTIVE_WINDOW, its _NET_WM_PID through /proc/PID/exe, WM_CLASS and
// _NET_WM_NAME; the owner's client and process through the X-Resource
// extension. Fails when the X display cannot be opened.
Result<std::unique_ptr<ForegroundWindowQuery>> make_x11_foreground_query();

// The application in front; none without a foreground window, or when neither
// its process image nor its application name is known.
std::optional<AppContext> active_app_context(ForegroundWindowQuery& query);
// The same of a window already asked for.
std::optional<AppContext> app_context_of(const ForegroundWindow& window);

// The last path component without its last extension; none for "", "." and "..".
std::optional<std::string> file_stem(std::string_view path);

// Exact, case-sensitive comparison with the known browser identifiers.
bool is_browser_app(std::string_view app_id);

}  // namespace velmora
