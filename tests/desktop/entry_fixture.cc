// A small GTK window for the desktop tests: a labelled text entry and a
// password entry. It reports on standard output, one line each:
//   ready                  the window and its name entry have the focus
//   name=TEXT              the name entry's text changed
//   secret=TEXT            the password entry's text changed
//   focused name|secret    an entry received the focus
//   key MODIFIERS+KEY      with --report-keys, a key press ("key ctrl+shift+V",
//                          "key shift+Insert", "key Control_L")
// and obeys lines on standard input: "focus name", "focus secret",
// "select" (selects the whole name), "quit". LABEL (default "_Full name")
// labels the name entry and so names it. --wm-class gives the window the
// WM_CLASS of another program (a terminal's, say).
//   entry_fixture [--text TEXT] [--select] [--label LABEL] [--report-keys] [--wm-class INSTANCE CLASS]
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

GtkWidget* g_name = nullptr;
GtkWidget* g_secret = nullptr;
bool g_ready = false;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void on_changed(GtkEditable* editable, gpointer label) {
  say(std::string(static_cast<const char*>(label)) + "=" + gtk_entry_get_text(GTK_ENTRY(editable)));
}

gboolean on_entry_focus(GtkWidget*, GdkEvent*, gpointer label) {
  say(std::string("focused ") + static_cast<const char*>(label));
  return FALSE;
}

gboolean on_window_focus(GtkWidget*, GdkEvent*, gpointer) {
  if (!g_ready && gtk_widget_is_focus(g_name)) {
    g_ready = true;
    say("ready");
  }
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  std::string line = "key ";
  if (event->state & GDK_CONTROL_MASK) line += "ctrl+";
  if (event->state & GDK_MOD1_MASK) line += "alt+";
  if (event->state & GDK_SHIFT_MASK) line += "shift+";
  const char* name = gdk_keyval_name(event->keyval);
  say(line + (name ? name : "?"));
  return FALSE;
}

gboolean on_command(GIOChannel* channel, GIOCondition condition, gpointer) {
  gchar* line = nullptr;
  if ((condition & G_IO_IN) &&
      g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) == G_IO_STATUS_NORMAL) {
    const std::string command = g_strchomp(line);
    g_free(line);
    if (command == "focus name")
      gtk_widget_grab_focus(g_name);
    else if (command == "focus secret")
      gtk_widget_grab_focus(g_secret);
    else if (command == "select")
      gtk_editable_select_region(GTK_EDITABLE(g_name), 0, -1);
    else if (command == "quit")
      gtk_main_quit();
    return TRUE;
  }
  gtk_main_quit();  // standard input closed: the test is gone
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* text = "";
  const char* label = "_Full name";
  bool select = false;
  bool report_keys = false;
  const char* wm_class = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--text") == 0 && i + 1 < argc)
      text = argv[++i];
    else if (std::strcmp(argv[i], "--label") == 0 && i + 1 < argc)
      label = argv[++i];
    else if (std::strcmp(argv[i], "--select") == 0)
      select = true;
    else if (std::strcmp(argv[i], "--report-keys") == 0)
      report_keys = true;
    else if (std::strcmp(argv[i], "--wm-class") == 0 && i + 2 < argc) {
      g_set_prgname(argv[++i]);  // the instance name
      wm_class = argv[++i];
    }
  }
  gtk_init(&argc, &argv);
  if (wm_class) gdk_set_program_class(wm_class);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Entry Fixture");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 120);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* grid = gtk_grid_new();
  gtk_container_add(GTK_CONTAINER(window), grid);

  GtkWidget* name_label = gtk_label_new_with_mnemonic(label);
  g_name = gtk_entry_new();
  gtk_widget_set_name(g_name, "full-name");
  gtk_widget_set_tooltip_text(g_name, "Given and family name");
  gtk_entry_set_text(GTK_ENTRY(g_name), text);
  gtk_label_set_mnemonic_widget(GTK_LABEL(name_label), g_name);
  gtk_grid_attach(GTK_GRID(grid), name_label, 0, 0, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), g_name, 1, 0, 1, 1);

  GtkWidget* secret_label = gtk_label_new_with_mnemonic("_Secret");
  g_secret = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(g_secret), FALSE);
  gtk_entry_set_text(GTK_ENTRY(g_secret), "hunter2");
  gtk_label_set_mnemonic_widget(GTK_LABEL(secret_label), g_secret);
  gtk_grid_attach(GTK_GRID(grid), secret_label, 0, 1, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), g_secret, 1, 1, 1, 1);

  g_signal_connect(g_name, "changed", G_CALLBACK(on_changed), (gpointer) "name");
  g_signal_connect(g_secret, "changed", G_CALLBACK(on_changed), (gpointer) "secret");
  g_signal_connect(g_name, "focus-in-event", G_CALLBACK(on_entry_focus), (gpointer) "name");
  g_signal_connect(g_secret, "focus-in-event", G_CALLBACK(on_entry_focus), (gpointer) "secret");
  g_signal_connect_after(window, "focus-in-event", G_CALLBACK(on_window_focus), nullptr);
  if (report_keys) g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);

  gtk_widget_show_all(window);
  gtk_widget_grab_focus(g_name);
  if (select)
    gtk_editable_select_region(GTK_EDITABLE(g_name), 0, -1);
  else
    gtk_editable_set_position(GTK_EDITABLE(g_name), -1);
  gtk_window_present(GTK_WINDOW(window));

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_command, nullptr);
  gtk_main();
  return 0;
}
