// The receiving end of the whole-program latency benchmark: a GTK window
// with one entry, which tells on its standard output, one line each,
//   ready                 the entry has the focus and key events are watched
//   key TIME              a press of KEY anywhere on the display
//   text TIME TEXT        the entry's text changed
// where TIME is the X server's clock (milliseconds). Key presses are read as
// XInput 2 raw events, which come whatever grab another program holds, so the
// press of a shortcut that velmora grabs is seen with the server's own time
// stamp; the time of a change is asked of the server when it happens (a
// property change on a window of ours), so both are on one clock.
//   latency_probe KEY     (KEY a key name such as "space")
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

typedef struct {
  Display* display;  // our own connection, beside GTK's
  int xi_opcode;
  KeyCode key;
  Window clock_window;
  Atom clock_atom;
  gboolean ready;
} Probe;

static void say(const char* line) {
  fputs(line, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// Handles every event already received on our connection.
static void drain(Probe* probe) {
  while (XPending(probe->display)) {
    XEvent event;
    XNextEvent(probe->display, &event);
    XGenericEventCookie* cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != probe->xi_opcode) continue;
    if (!XGetEventData(probe->display, cookie)) continue;
    if (cookie->evtype == XI_RawKeyPress) {
      const XIRawEvent* raw = cookie->data;
      if (raw->detail == probe->key) {
        printf("key %lu\n", (unsigned long)raw->time);
        fflush(stdout);
      }
    }
    XFreeEventData(probe->display, cookie);
  }
}

static gboolean on_display(gint fd, GIOCondition condition, gpointer data) {
  (void)fd;
  (void)condition;
  drain(data);
  return G_SOURCE_CONTINUE;
}

// The server's time now: the stamp of a property change we make.
static Time server_now(Probe* probe) {
  XChangeProperty(probe->display, probe->clock_window, probe->clock_atom, XA_INTEGER, 8, PropModeAppend, NULL, 0);
  XEvent event;
  XWindowEvent(probe->display, probe->clock_window, PropertyChangeMask, &event);
  return event.xproperty.time;
}

static void on_changed(GtkEditable* editable, gpointer data) {
  Probe* probe = data;
  const Time now = server_now(probe);
  // Key presses that came before the change are in by now.
  drain(probe);
  printf("text %lu %s\n", (unsigned long)now, gtk_entry_get_text(GTK_ENTRY(editable)));
  fflush(stdout);
}

static gboolean on_focus(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)event;
  Probe* probe = data;
  if (!probe->ready) {
    probe->ready = TRUE;
    say("ready");
  }
  return FALSE;
}

static gboolean on_stdin(gint fd, GIOCondition condition, gpointer data) {
  (void)fd;
  (void)data;
  // Our caller went away, or asked us to end ("quit").
  char line[64];
  if ((condition & G_IO_HUP) || fgets(line, sizeof line, stdin) == NULL || strncmp(line, "quit", 4) == 0)
    gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    fputs("usage: latency_probe KEY\n", stderr);
    return 2;
  }
  Probe probe = {0};
  probe.display = XOpenDisplay(NULL);
  if (probe.display == NULL) {
    fputs("latency_probe: cannot open the display\n", stderr);
    return 1;
  }
  int event_base = 0, error_base = 0, major = 2, minor = 2;
  if (!XQueryExtension(probe.display, "XInputExtension", &probe.xi_opcode, &event_base, &error_base) ||
      XIQueryVersion(probe.display, &major, &minor) != Success) {
    fputs("latency_probe: the X server has no XInput 2.2\n", stderr);
    return 1;
  }
  probe.key = XKeysymToKeycode(probe.display, XStringToKeysym(argv[1]));
  if (probe.key == 0) {
    fprintf(stderr, "latency_probe: no key named %s\n", argv[1]);
    return 2;
  }
  const Window root = DefaultRootWindow(probe.display);
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {0};
  XISetMask(mask_bits, XI_RawKeyPress);
  XIEventMask mask = {.deviceid = XIAllMasterDevices, .mask_len = sizeof mask_bits, .mask = mask_bits};
  XISelectEvents(probe.display, root, &mask, 1);
  probe.clock_window = XCreateSimpleWindow(probe.display, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(probe.display, probe.clock_window, PropertyChangeMask);
  probe.clock_atom = XInternAtom(probe.display, "VELMORA_LATENCY_PROBE_CLOCK", False);
  XSync(probe.display, False);
  g_unix_fd_add(ConnectionNumber(probe.display), G_IO_IN, on_display, &probe);
  g_unix_fd_add(0, G_IO_IN | G_IO_HUP, on_stdin, NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "latency probe");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 80);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), &probe);
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(on_focus), &probe);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  XCloseDisplay(probe.display);
  return 0;
}
