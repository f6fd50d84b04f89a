// The main loop's side of the stall watch on GLib and GTK: a source that
// tells it when the loop wakes and polls, and the names of toolkit events.
// Main thread.
#pragma once

#include <gtk/gtk.h>

#include "shell/stall_watch.h"

namespace velmora {

// A source for the default main context (attach it, destroy it before `watch` goes).
GSource* new_loop_turns(StallWatch& watch);

// What a toolkit event is called in a stall's report.
const char* event_kind(GdkEventType type);

}  // namespace velmora
