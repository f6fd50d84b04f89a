// Waits, on X events rather than by searching over and over, until a
// top-level window with a given title is on screen:
//
//   wait_for_window TITLE
//
// Prints "ready" once it listens (start the program after that line), then,
// when such a window is viewable, the time as seconds since the epoch with
// microseconds (the form of bash's EPOCHREALTIME), and exits 0. A window
// manager's frame is looked into: the client window inside it is the one
// titled. Exits 1 when the display cannot be opened or goes away.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

// A window may be gone by the time it is looked at.
static int ignore_errors(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

static int has_title(Display* display, Window window, const char* title) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* value = NULL;
  int same = 0;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &value) == Success &&
      value != NULL) {
    same = type == utf8 && strcmp((const char*)value, title) == 0;
    XFree(value);
    if (same) return 1;
  }
  char* name = NULL;
  if (XFetchName(display, window, &name) && name != NULL) {
    same = strcmp(name, title) == 0;
    XFree(name);
  }
  return same;
}

// The window, or one of its descendants down to `depth` levels, is viewable
// and titled `title`.
static int shows_titled(Display* display, Window window, const char* title, int depth) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return 0;
  if (has_title(display, window, title)) return 1;
  if (depth == 0) return 0;
  Window root = 0, parent = 0, *children = NULL;
  unsigned int count = 0;
  int found = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i)
      found = shows_titled(display, children[i], title, depth - 1);
    if (children) XFree(children);
  }
  return found;
}

static void print_now(void) {
  struct timeval now;
  gettimeofday(&now, NULL);
  printf("%lld.%06ld\n", (long long)now.tv_sec, (long)now.tv_usec);
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: wait_for_window TITLE\n", stderr);
    return 2;
  }
  const char* title = argv[1];
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fputs("wait_for_window: cannot open the display\n", stderr);
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  puts("ready");
  fflush(stdout);

  // Frames and unmanaged windows are children of the root; the client is at
  // most two levels inside a frame.
  enum { kDepth = 3 };
  if (shows_titled(display, root, title, kDepth)) {
    print_now();
    return 0;
  }
  const Atom wm_name = XInternAtom(display, "WM_NAME", False);
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    // A frame's client may be mapped after the frame, and a window may be
    // titled after it is mapped: watch inside frames, and every title.
    if (event.type == CreateNotify)
      XSelectInput(display, event.xcreatewindow.window,
                   (event.xcreatewindow.parent == root ? SubstructureNotifyMask : 0) | PropertyChangeMask);
    if (event.type == ReparentNotify) XSelectInput(display, event.xreparent.window, PropertyChangeMask);
    const int retitled =
        event.type == PropertyNotify && (event.xproperty.atom == wm_name || event.xproperty.atom == net_wm_name);
    if ((event.type == MapNotify || retitled) && shows_titled(display, root, title, kDepth)) {
      print_now();
      return 0;
    }
  }
}
