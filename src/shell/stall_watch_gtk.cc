/*
 * Builds a GLib source that only reports loop turns to a StallWatch, and names GDK event types for
 * its reports. In each iteration, GLib calls prepare before it polls, which ends the watch's turn,
 * and check after the poll, which starts the next. Both return FALSE, so the source is never
 * dispatched. The watch pointer lives in the extra bytes that g_source_new allocates after the
 * GSource header.
 */
#include "shell/stall_watch_gtk.h"

namespace velmora {

namespace {

// Tells the stall watch when the main loop wakes from its poll and when it
// polls again. Above every other source, so that GLib asks it first each turn
// whatever else is ready.
struct LoopTurns {
  GSource source;
  StallWatch* watch;
};
// Lower numbers run first in GLib, so this source sits ahead of G_PRIORITY_HIGH and every default
// priority.
constexpr int kLoopTurnsPriority = G_PRIORITY_HIGH - 1000;

}  // namespace

GSource* new_loop_turns(StallWatch& watch) {
  static GSourceFuncs funcs = {
      .prepare = +[](GSource* source, gint* timeout) -> gboolean {
        *timeout = -1;
        reinterpret_cast<LoopTurns*>(source)->watch->loop_polls();
        return FALSE;
      },
      .check = +[](GSource* source) -> gboolean {
        reinterpret_cast<LoopTurns*>(source)->watch->loop_woke();
        return FALSE;
      },
      .dispatch = +[](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
      .finalize = nullptr,
      .closure_callback = nullptr,
      .closure_marshal = nullptr,
  };
  // The size covers all of LoopTurns, so the cast below reaches the watch field.
  GSource* source = g_source_new(&funcs, sizeof(LoopTurns));
  reinterpret_cast<LoopTurns*>(source)->watch = &watch;
  g_source_set_priority(source, kLoopTurnsPriority);
  g_source_set_name(source, "velmora loop turns");
  return source;
}

const char* event_kind(GdkEventType type) {
  switch (type) {
    case GDK_KEY_PRESS:
      return "key press";
    case GDK_KEY_RELEASE:
      return "key release";
    case GDK_BUTTON_PRESS:
    // Double and triple clicks are reported as plain presses.
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
      return "button press";
    case GDK_BUTTON_RELEASE:
      return "button release";
    case GDK_MOTION_NOTIFY:
      return "pointer motion";
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY:
      return "pointer crossing";
    case GDK_FOCUS_CHANGE:
      return "focus change";
    case GDK_CONFIGURE:
      return "window configure";
    case GDK_EXPOSE:
      return "window expose";
    case GDK_PROPERTY_NOTIFY:
      return "property change";
    case GDK_MAP:
    case GDK_UNMAP:
      return "window map";
    case GDK_WINDOW_STATE:
      return "window state";
    case GDK_SCROLL:
      return "scroll";
    case GDK_SELECTION_REQUEST:
    case GDK_SELECTION_NOTIFY:
    case GDK_SELECTION_CLEAR:
    case GDK_OWNER_CHANGE:
      return "selection";
    default:
      return "toolkit event";
  }
}

}  // namespace velmora
