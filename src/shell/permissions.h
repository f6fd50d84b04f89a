// What each window's page may do besides calling commands, by window label.
#pragma once

#include <string_view>

namespace velmora {

enum class PageFacility {
  Events,        // listen to application events
  WindowDrag,    // move its window by dragging the page
  FocusNotices,  // hear when its window gains or loses focus
  Dialogs,       // native dialogs (the folder picker)
  OwnWindow,     // show, hide and focus its own window
};

bool page_may(std::string_view window_label, PageFacility facility);

}  // namespace velmora
