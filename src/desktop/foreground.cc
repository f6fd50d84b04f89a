#include "desktop/foreground.h"

#include <array>

#include "base/text.h"

namespace velmora {

namespace {

// The browsers' names on their own desktops, then the executables the same
// browsers run as here (Debian's, Flatpak's and Snap's packages and the
// makers' own; the others already run under a name above).
constexpr std::array<std::string_view, 22> kBrowserIds = {
    "arc",
    "edge",
    "brave",
    "opera",
    "chrome",
    "msedge",
    "firefox",
    "vivaldi",
    "com.google.chrome",
    "com.brave.browser",
    "org.mozilla.firefox",
    "com.vivaldi.vivaldi",
    "com.microsoft.edgemac",
    "com.operasoftware.opera",
    "company.thebrowser.browser",
    "chromium",
    "chromium-browser",
    "google-chrome",
    "firefox-esr",
    "vivaldi-bin",
    "brave-browser",
    "microsoft-edge",
};

}  // namespace

std::optional<std::string> file_stem(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A leading dot alone (".profile") belongs to the name.
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<AppContext> active_app_context(ForegroundWindowQuery& query) {
  auto window = query.foreground_window();
  if (!window) return std::nullopt;
  return app_context_of(*window);
}

std::optional<AppContext> app_context_of(const ForegroundWindow& foreground) {
  const ForegroundWindow* window = &foreground;
  AppContext context;
  const std::string& name = window->app_name;
  if (!window->process_path.empty()) {
    auto stem = file_stem(window->process_path);
    if (stem && !stem->empty() && is_valid_utf8(*stem)) {
      context.app_id = to_lower(*stem);
      context.app_name = name.empty() ? context.app_id : name;
    } else if (!name.empty()) {
      context.app_id = to_lower(name);
      context.app_name = name;
    } else {
      context.app_id = "unknown";
      context.app_name = "unknown";
    }
  } else {
    if (name.empty()) return std::nullopt;
    context.app_id = to_lower(name);
    context.app_name = name;
  }
  if (!window->title.empty()) context.title = window->title;
  return context;
}

bool is_browser_app(std::string_view app_id) {
  for (std::string_view id : kBrowserIds)
    if (id == app_id) return true;
  return false;
}

}  // namespace velmora
