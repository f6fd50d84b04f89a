/*
 * Builds the GTK top-level window for a page's web view and fits what of it is seen and clicked to
 * a WindowShape. shape_of takes the size, roundness and page shaping from WindowOptions,
 * new_page_window applies the options to a new window around the view, and apply_shape turns the
 * shape into a cairo region, built from one-pixel-high row strips, for the window's outline and
 * its input area.
 */
#include "shell/page_window_gtk.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

// The pixels whose centre lies within the circle of `diameter` centred in a
// width × height window.
cairo_region_t* circle_region(int width, int height, double diameter) {
  cairo_region_t* region = cairo_region_create();
  const double radius = diameter / 2;
  const double cx = width / 2.0;
  const double cy = height / 2.0;
  // Each row is one strip from the leftmost to the rightmost pixel whose centre x + 0.5 lies
  // within half of cx. For a 4 × 4 window and diameter 4, row 0 has dy −1.5 and half about 1.32,
  // giving columns 1 to 2; row 1 has dy −0.5 and half about 1.94, giving columns 0 to 3.
  for (int y = 0; y < height; ++y) {
    const double dy = y + 0.5 - cy;
    // Rows at or past the radius, and rows too narrow to hold a pixel centre, add nothing.
    if (std::abs(dy) >= radius) continue;
    const double half = std::sqrt(radius * radius - dy * dy);
    const int left = static_cast<int>(std::ceil(cx - half - 0.5));
    const int right = static_cast<int>(std::floor(cx + half - 0.5));
    if (right < left) continue;
    const cairo_rectangle_int_t row{left, y, right - left + 1, 1};
    cairo_region_union_rectangle(region, &row);
  }
  return region;
}

// The pixels of the rounded rectangle `area` (corners of its radius, within
// its half size), clipped to a width × height window.
cairo_region_t* rounded_region(int width, int height, const bridge::VisibleArea& area) {
  cairo_region_t* region = cairo_region_create();
  // The area is first clipped to the window, then each row's ends are pulled in by the corner
  // arcs.
  const int left = std::max(0, static_cast<int>(std::floor(area.x)));
  const int top = std::max(0, static_cast<int>(std::floor(area.y)));
  const int right = std::min(width, static_cast<int>(std::ceil(area.x + area.width)));
  const int bottom = std::min(height, static_cast<int>(std::ceil(area.y + area.height)));
  // Clamped so the arcs of opposite corners never cross: a 100 × 50 area asking for radius 30 gets
  // 25.
  const double radius = std::min({area.radius, area.width / 2, area.height / 2});
  for (int y = top; y < bottom; ++y) {
    // How far this row's ends are pulled in by a corner's arc.
    const double centre_y = y + 0.5;
    const double from_edge = std::min(centre_y - area.y, area.y + area.height - centre_y);
    double inset = 0;
    if (from_edge < radius) {
      const double dy = radius - from_edge;
      // The floor at zero covers a row centre outside the area (from_edge negative), which then
      // gets an inset of the full radius. In the 100 × 50 example at radius 25, row 0 has
      // from_edge 0.5, dy 24.5 and inset about 20.03, so it spans columns 20 to 79.
      inset = radius - std::sqrt(std::max(0.0, radius * radius - dy * dy));
    }
    const int row_left = std::max(left, static_cast<int>(std::lround(area.x + inset)));
    const int row_right = std::min(right, static_cast<int>(std::lround(area.x + area.width - inset)));
    if (row_right <= row_left) continue;
    const cairo_rectangle_int_t row{row_left, y, row_right - row_left, 1};
    cairo_region_union_rectangle(region, &row);
  }
  return region;
}

}  // namespace

WindowShape shape_of(const WindowOptions& options) {
  WindowShape shape;
  // Sizes are rounded to the nearest pixel; visible_area and ignores_mouse keep their defaults
  // here.
  shape.width = static_cast<int>(std::lround(options.width));
  shape.height = static_cast<int>(std::lround(options.height));
  shape.round_diameter = options.round_diameter;
  shape.shaped_by_page = options.shaped_by_page;
  return shape;
}

GtkWidget* new_page_window(const WindowOptions& options, const WindowShape& shape, WebKitWebView* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), shape.width, shape.height);
  if (!options.resizable) {
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    // A size request on the view pins a window that cannot be resized to the shape's size.
    gtk_widget_set_size_request(GTK_WIDGET(view), shape.width, shape.height);
  }
  if (options.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(options.min_size->x));
    geometry.min_height = static_cast<int>(std::lround(options.min_size->y));
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (options.position) {
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(options.position->x)),
                    static_cast<int>(std::lround(options.position->y)));
  }
  gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(window), options.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), options.skip_taskbar);
  // skip_taskbar keeps the window out of the pager as well.
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), options.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), options.focusable);
  // The window takes the focus when mapped only if it is both meant to be focused and able to take
  // the focus.
  gtk_window_set_focus_on_map(GTK_WINDOW(window), options.focused && options.focusable);
  if (!options.focusable) gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
  if (options.transparent) {
    // The window's own background is never painted and the page's shows
    // through; with a compositing manager, so does the desktop wherever the
    // page draws nothing.
    gtk_widget_set_app_paintable(window, TRUE);
    // Without an RGBA visual the window keeps its default visual and cannot be see-through.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return window;
}

void set_up_page_view(WebKitWebView* view, bool debug_tools) {
  auto* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, debug_tools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Without debug tools the handler returns TRUE, which stops the right-click menu.
  if (!debug_tools) g_signal_connect(view, "context-menu", G_CALLBACK(+[] { return TRUE; }), nullptr);
}

void apply_shape(GtkWidget* window, const WindowShape& shape) {
  // A round diameter wins over a visible area; a page that shapes itself but has not yet said
  // where it draws gets an empty region, and with none of these the shape is removed.
  cairo_region_t* region =
      shape.round_diameter   ? circle_region(shape.width, shape.height, *shape.round_diameter)
      : shape.visible_area   ? rounded_region(shape.width, shape.height, *shape.visible_area)
      : shape.shaped_by_page ? cairo_region_create()
                             : nullptr;
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window));
  // With compositing the outline is left uncut so the page's own transparency shows; the input
  // shape below is set either way.
  gtk_widget_shape_combine_region(window, composited ? nullptr : region);
  if (shape.ignores_mouse) {
    cairo_region_t* nothing = cairo_region_create();
    // An empty input region sends every click to the window below.
    gtk_widget_input_shape_combine_region(window, nothing);
    cairo_region_destroy(nothing);
  } else {
    gtk_widget_input_shape_combine_region(window, region);
  }
  if (region) cairo_region_destroy(region);
}

}  // namespace velmora
