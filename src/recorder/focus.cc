/*
 * Turns the foreground window into an application context, tells browsers apart by their
 * application id, describes the focused editable element, and reads that element's text.
 * Application ids come from the lowercased stem of the process path, falling back to the
 * lowercased window name and then "unknown". A window with neither a process path nor a name gives
 * no context. Text is read up to a bounded length, and the first non-blank of the element's texts
 * is returned. Password fields yield nothing, and reader errors are passed on.
 */
#include "recorder/focus.h"

#include <array>

#include "base/text.h"

namespace velmora {

namespace {

// The most characters asked of the reader for one read of the focused field.
constexpr std::size_t kMaxTextChars = 10'000;

// Matched whole and case-sensitively; ids made by active_app_context are already lowercase.
constexpr std::array<std::string_view, 15> kBrowserIds = {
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
};

// Whitespace-only text counts as blank, so read_focused_text falls through to the next source.
bool is_blank(const std::string& text) { return trim_white_space(text).empty(); }

}  // namespace

Error accessibility_init_error(std::string_view detail) { return fail("AT-SPI init failed: {}", detail); }
Error accessibility_desktop_error(std::string_view detail) { return fail("AT-SPI desktop failed: {}", detail); }
Error accessibility_focus_error(std::string_view detail) { return fail("AT-SPI focused element failed: {}", detail); }

// Only '/' separates folders, and the last dot starts the extension: "/usr/bin/tool.bin" gives
// "tool", "a.tar.gz" gives "a.tar", and "/opt/app/" gives nothing.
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
  AppContext context;
  const std::string& name = window->app_name;
  if (!window->process_path.empty()) {
    auto stem = file_stem(window->process_path);
    // A stem that is not valid UTF-8 falls back to the window's name rather than becoming the id.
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

// No element, or one that is not editable, gives nothing; absent properties become empty strings,
// control type "edit" and not a password.
std::optional<FocusedField> focused_field_info(AccessibilityReader& reader) {
  auto element = reader.focused_element_properties();
  if (!element || !element->is_edit) return std::nullopt;
  FocusedField field;
  field.name = element->name.value_or("");
  field.help_text = element->help_text.value_or("");
  field.automation_id = element->automation_id.value_or("");
  field.class_name = element->class_name.value_or("");
  field.control_type = element->control_type.value_or("edit");
  field.is_password = element->is_password.value_or(false);
  return field;
}

Result<std::optional<std::string>> read_focused_text(AccessibilityReader& reader) {
  auto texts = reader.focused_element_texts(kMaxTextChars);
  if (!texts) return std::move(texts).take_error();
  // What the user types into a password box is never read.
  if (texts->is_password) return std::optional<std::string>();
  // Tried in this order, and the first non-blank text is returned untrimmed.
  for (const auto* source : {&texts->value, &texts->text, &texts->legacy_value}) {
    if (*source && !is_blank(**source)) return std::optional<std::string>(**source);
  }
  return std::optional<std::string>();
}

}  // namespace velmora
