/*
 * Turns the embedded icon PNGs into pixbufs and installs them as GTK's default icon list for
 * windows made later, leaving out any image that does not decode.
 */
#include "shell/app_icon_gtk.h"

#include <gtk/gtk.h>

#include "base/log.h"
#include "shell/app_icon.h"

namespace velmora {

std::vector<GdkPixbuf*> decode_pngs(const std::vector<std::string_view>& pngs) {
  std::vector<GdkPixbuf*> images;
  for (const auto png : pngs) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GError* error = nullptr;
    if (GdkPixbuf* image = gdk_pixbuf_new_from_stream(stream, nullptr, &error)) {
      images.push_back(image);
    } else {
      // A bad image is logged and skipped, so the list can come out shorter than the embedded set,
      // or empty.
      log_error("an embedded icon image does not decode: {}", error ? error->message : "unknown error");
      g_clear_error(&error);
    }
    g_object_unref(stream);
  }
  return images;
}

void set_default_window_icon() {
  GList* list = nullptr;
  for (GdkPixbuf* image : decode_pngs(app_icon_pngs())) list = g_list_append(list, image);
  gtk_window_set_default_icon_list(list);
  // The default icon list keeps its own references, so this list and the references taken by
  // decoding are released here.
  g_list_free_full(list, g_object_unref);
}

}  // namespace velmora
