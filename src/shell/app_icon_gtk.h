// Images for the toolkit: velmora's icon decoded at each embedded size.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string_view>
#include <vector>

namespace velmora {

// Each PNG image decoded; what does not decode is left out. The caller owns the images.
std::vector<GdkPixbuf*> decode_pngs(const std::vector<std::string_view>& pngs);

// Every window made from now on carries velmora's icon (_NET_WM_ICON for
// task lists and window switchers).
void set_default_window_icon();

}  // namespace velmora
