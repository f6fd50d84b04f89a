/*
 * Decides, per window label, which page facilities a page may use, from two fixed label lists; a
 * label in neither list, such as overlay-2, gets none.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <array>

namespace velmora {

namespace {

// The overlays of further monitors ("overlay-2", ...) are deliberately absent:
// their page only calls commands.
constexpr std::array<std::string_view, 4> kStandardWindows = {"main", "overlay", "fixup", "captions"};
constexpr std::array<std::string_view, 2> kOwnWindowControl = {"fixup", "captions"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

bool page_may(std::string_view window_label, PageFacility facility) {
  switch (facility) {
    case PageFacility::Events:
    case PageFacility::WindowDrag:
    case PageFacility::FocusNotices:
    case PageFacility::Dialogs:
      return listed(kStandardWindows, window_label);
    case PageFacility::OwnWindow:
      // Only fixup and captions may show, hide or focus their own window or set its visible area.
      return listed(kOwnWindowControl, window_label);
  }
  return false;
}

}  // namespace velmora
