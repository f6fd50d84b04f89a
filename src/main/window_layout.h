// Every window velmora builds, and where the overlays and the captions window
// go on the monitors the shell reports. Each names the events its page
// listens for, so that a hidden window's page loads only for those.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace velmora {

// The overlay's round button (the page's click target), centred in its window.
inline constexpr double kOverlayButtonDiameter = 32;

WindowOptions main_window_options();
WindowOptions overlay_window_options(std::string label, LogicalPoint position);
WindowOptions fixup_window_options();
WindowOptions captions_window_options(LogicalPoint position);

// "overlay" for the first monitor, "overlay-{n}" (counted from 1) for the others.
std::string overlay_label(std::size_t monitor_index);

// Centred on the monitor, its top 96 logical pixels above the bottom of the
// monitor's whole area; every monitor uses its own scale factor.
LogicalPoint overlay_position(const MonitorInfo& monitor);
// Where the one overlay goes when no monitor is reported.
inline constexpr LogicalPoint kFallbackOverlayPosition{680, 830};

// Above the bottom of the primary monitor, truncated to whole logical pixels;
// (300, 700) without a primary monitor.
LogicalPoint captions_position(const std::optional<MonitorInfo>& primary);

}  // namespace velmora
