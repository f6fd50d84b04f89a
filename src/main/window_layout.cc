/*
 * Builds the options of the main, overlay, fix-up and captions windows and places the overlays and
 * the captions window in logical pixels, dividing each monitor's physical geometry by its own
 * scale factor.
 */
#include "main/window_layout.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace velmora {

WindowOptions main_window_options() {
  return {
      .label = "main",
      .page = "index.html",
      .title = "velmora",
      .width = 900,
      .height = 600,
      .min_size = LogicalPoint{700, 500},
      .page_events = std::vector<std::string>{"recording-state", "toast", "auto-learn://applied",
                                              "learning://changed", "signin://changed", "download-progress"}};
}

WindowOptions overlay_window_options(std::string label, LogicalPoint position) {
  return {.label = std::move(label),
          .page = "src/overlay.html",
          .title = "",
          .width = 48,
          .height = 48,
          .position = position,
          .visible = true,
          .decorations = false,
          .resizable = false,
          .transparent = true,
          .always_on_top = true,
          .skip_taskbar = true,
          .shadow = false,
          .focused = false,
          .focusable = false,
          .round_diameter = kOverlayButtonDiameter,
          .page_events = std::vector<std::string>{}};
}

WindowOptions fixup_window_options() {
  return {.label = "fixup",
          .page = "src/fixup.html",
          .title = "Teach velmora a correction",
          .width = 640,
          .height = 480,
          .visible = false,
          .always_on_top = true,
          .page_events = std::vector<std::string>{"fixup://event"}};
}

WindowOptions captions_window_options(LogicalPoint position) {
  return {.label = "captions",
          .page = "src/captions.html",
          .title = "",
          .width = 720,
          .height = 110,
          .position = position,
          .visible = false,
          .decorations = false,
          .resizable = false,
          .transparent = true,
          .always_on_top = true,
          .skip_taskbar = true,
          .shadow = false,
          .focused = false,
          .focusable = true,
          .shaped_by_page = true,
          .page_events = std::vector<std::string>{"transcription://partial", "transcription://final",
                                                  "recording-state"}};
}

std::string overlay_label(std::size_t monitor_index) {
  // Index 0 gives "overlay" and index 1 gives "overlay-2", so the numbers in labels start at 2.
  return monitor_index == 0 ? "overlay" : "overlay-" + std::to_string(monitor_index + 1);
}

LogicalPoint overlay_position(const MonitorInfo& monitor) {
  const double s = monitor.scale;
  // The 48 is the overlay window's width. A monitor at (0, 0) of 2880 by 1800 at scale 2 is 1440
  // by 900 logical, so the overlay goes at x = (1440 - 48) / 2 = 696 and y = 900 - 96 = 804.
  return {monitor.x / s + (monitor.width / s - 48) * 0.5, monitor.y / s + monitor.height / s - 96};
}

namespace {

// Truncation toward zero, clamped to the 32-bit range, NaN as 0.
double truncate_to_i32(double value) {
  // Converting a double outside the int32 range to int32 is undefined, so both ends are clamped
  // before the cast.
  if (std::isnan(value)) return 0;
  if (value <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (value >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<double>(static_cast<std::int32_t>(value));
}

}  // namespace

LogicalPoint captions_position(const std::optional<MonitorInfo>& primary) {
  // With no primary monitor, a fixed point is used.
  if (!primary) return {300, 700};
  const double s = primary->scale;
  // The 720 is the captions window's width. A 1920 by 1080 monitor at scale 1.25 is 1536 by 864
  // logical, giving x = (1536 - 720) / 2 = 408 and y = 864 - 220 = 644.
  return {truncate_to_i32((primary->width / s - 720) * 0.5), truncate_to_i32(primary->height / s - 220)};
}

}  // namespace velmora
