// A program slow to paste, as a busy machine's can be: a GTK window that
// handles Ctrl+V by fetching the clipboard's text only DELAY_MS later (or,
// given "never", not at all). Given several, separated by commas, the first
// Ctrl+V is handled as the first says, the next as the next, and so on; the
// last holds for every Ctrl+V after. Prints "ready" once its window is shown,
// "chord" for each Ctrl+V and "pasted=TEXT" for each fetched text.
//   late_paster DELAY_MS|never[,DELAY_MS|never...]
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<int> delays_ms;  // one for each Ctrl+V; -1: never
std::size_t chords = 0;

void on_text(GtkClipboard*, const gchar* text, gpointer) {
  std::printf("pasted=%s\n", text ? text : "");
  std::fflush(stdout);
}

gboolean fetch(gpointer) {
  gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_text, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (!(event->state & GDK_CONTROL_MASK) || (event->keyval != GDK_KEY_v && event->keyval != GDK_KEY_V))
    return FALSE;
  std::printf("chord\n");
  std::fflush(stdout);
  const int delay_ms = delays_ms[std::min(chords++, delays_ms.size() - 1)];
  if (delay_ms >= 0) g_timeout_add(static_cast<guint>(delay_ms), fetch, nullptr);
  return TRUE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: late_paster DELAY_MS|never[,DELAY_MS|never...]\n");
    return 2;
  }
  const std::string list = argv[1];
  for (std::size_t from = 0; from <= list.size();) {
    const std::size_t comma = std::min(list.find(',', from), list.size());
    const std::string delay = list.substr(from, comma - from);
    delays_ms.push_back(delay == "never" ? -1 : std::atoi(delay.c_str()));
    from = comma + 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "late paster");
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 100);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("pastes late"));
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
