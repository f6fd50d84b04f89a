// The GTK window around a page's web view: made as WindowOptions say, and
// shaped to what of it is seen and takes clicks. Main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>

#include "shell/bridge.h"
#include "shell/shell.h"

namespace velmora {

// What of a window is seen and takes clicks.
struct WindowShape {
  int width = 0;  // the fixed size of a window that cannot be resized
  int height = 0;
  std::optional<double> round_diameter;
  bool shaped_by_page = false;
  std::optional<bridge::VisibleArea> visible_area;  // where the page draws, as it last said
  bool ignores_mouse = false;
};

WindowShape shape_of(const WindowOptions& options);

// A new top-level window holding `view`, neither of them shown yet.
GtkWidget* new_page_window(const WindowOptions& options, const WindowShape& shape, WebKitWebView* view);

// The settings every page's view has; `debug_tools` gives it developer tools.
void set_up_page_view(WebKitWebView* view, bool debug_tools);

// A round window shows only its circle, and a page that says where it draws
// only that area (nothing before it has said so): a compositing manager
// blends the page's own edges and shadows over the desktop, and without one
// the X server cuts the window to the shape (a see-through page would show
// black around it). Either way a click outside the shape goes to the window
// below.
void apply_shape(GtkWidget* window, const WindowShape& shape);

}  // namespace velmora
