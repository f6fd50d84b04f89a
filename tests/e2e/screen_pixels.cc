// What the screen shows, for the desktop tests:
//   screen_pixels background '#RRGGBB'   fills the desktop with one colour, as a
//                                        background pixmap that a compositing
//                                        manager paints too (_XROOTPMAP_ID);
//                                        it stays after this program ends
//   screen_pixels at X Y [X Y ...]       prints the colour shown at each point
//                                        of the screen, '#rrggbb' one a line
//   screen_pixels watch MS X Y [X Y ...]
//                                        samples those points for MS
//                                        milliseconds: one line of colours,
//                                        space-separated, each time they change
//   screen_pixels near X Y W H '#RRGGBB' T
//                                        counts the pixels of that rectangle
//                                        within T of the colour on each
//                                        channel; prints 'COUNT CX CY', their
//                                        number and mean position (-1 -1: none)
//   screen_pixels composited             prints 'yes' while a compositing
//                                        manager runs (it owns the screen's
//                                        _NET_WM_CM_Sn selection), else 'no'
//   screen_pixels grabbed pointer|keyboard
//                                        prints 'yes' while another client
//                                        holds it grabbed (an open menu does),
//                                        else 'no'; it grabs nothing itself
// Exits with 1 when the display cannot be opened, 2 on bad arguments.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

bool parse_colour(const char* text, unsigned long& rgb) {
  if (text[0] != '#' || std::string_view(text).size() != 7) return false;
  char* end = nullptr;
  rgb = std::strtoul(text + 1, &end, 16);
  return *end == '\0';
}

int set_background(Display* display, const char* colour_text) {
  unsigned long rgb = 0;
  if (!parse_colour(colour_text, rgb)) return 2;
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  XColor colour{};
  colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
  colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
  colour.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
  if (!XAllocColor(display, DefaultColormap(display, screen), &colour)) return 1;
  const Pixmap tile =
      XCreatePixmap(display, root, 8, 8, static_cast<unsigned>(DefaultDepth(display, screen)));
  GC gc = XCreateGC(display, tile, 0, nullptr);
  XSetForeground(display, gc, colour.pixel);
  XFillRectangle(display, tile, gc, 0, 0, 8, 8);
  XFreeGC(display, gc);
  XSetWindowBackgroundPixmap(display, root, tile);
  XClearWindow(display, root);
  const Atom property = XInternAtom(display, "_XROOTPMAP_ID", False);
  XChangeProperty(display, root, property, XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&tile), 1);
  // The pixmap must outlive this connection.
  XSetCloseDownMode(display, RetainPermanent);
  return 0;
}

// The colour shown at each point, '#rrggbb', each followed by `separator`;
// empty when a point is off the screen.
std::string colours_at(Display* display, int count, char** coordinates, char separator) {
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  std::string colours;
  for (int i = 0; i < count; i += 2) {
    const int x = std::atoi(coordinates[i]);
    const int y = std::atoi(coordinates[i + 1]);
    XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    XColor colour{};
    colour.pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    XQueryColor(display, DefaultColormap(display, screen), &colour);
    char text[9];
    std::snprintf(text, sizeof text, "#%02x%02x%02x%c", colour.red >> 8, colour.green >> 8, colour.blue >> 8,
                  separator);
    colours += text;
  }
  return colours;
}

int print_colours(Display* display, int count, char** coordinates) {
  if (count == 0 || count % 2 != 0) return 2;
  const std::string colours = colours_at(display, count, coordinates, '\n');
  if (colours.empty()) return 2;
  std::fputs(colours.c_str(), stdout);
  return 0;
}

// Samples the points over and over for `milliseconds`, in this one process
// (a screen shown for a moment is caught on a busy machine too), and prints
// each sample that differs from the one before as one line.
int watch_colours(Display* display, int milliseconds, int count, char** coordinates) {
  if (milliseconds <= 0 || count == 0 || count % 2 != 0) return 2;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    std::string colours = colours_at(display, count, coordinates, ' ');
    if (colours.empty()) return 2;
    if (colours != last) {
      std::printf("%s\n", colours.substr(0, colours.size() - 1).c_str());
      std::fflush(stdout);
      last = std::move(colours);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

// One channel of a true-colour pixel, scaled to 0..255.
unsigned channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long top = mask >> shift;
  return static_cast<unsigned>(((pixel & mask) >> shift) * 255 / top);
}

int count_near(Display* display, char** arguments) {
  const int x = std::atoi(arguments[0]);
  const int y = std::atoi(arguments[1]);
  const int width = std::atoi(arguments[2]);
  const int height = std::atoi(arguments[3]);
  unsigned long rgb = 0;
  if (width <= 0 || height <= 0 || !parse_colour(arguments[4], rgb)) return 2;
  const int tolerance = std::atoi(arguments[5]);
  const int screen = DefaultScreen(display);
  const Visual* visual = DefaultVisual(display, screen);
  XImage* image = XGetImage(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) return 2;
  const auto close = [tolerance](unsigned a, unsigned long b) {
    return std::abs(static_cast<int>(a) - static_cast<int>(b & 0xff)) <= tolerance;
  };
  long count = 0;
  long sum_x = 0;
  long sum_y = 0;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      if (close(channel(pixel, visual->red_mask), rgb >> 16) &&
          close(channel(pixel, visual->green_mask), rgb >> 8) &&
          close(channel(pixel, visual->blue_mask), rgb)) {
        ++count;
        sum_x += x + column;
        sum_y += y + row;
      }
    }
  }
  XDestroyImage(image);
  if (count == 0)
    std::printf("0 -1 -1\n");
  else
    std::printf("%ld %ld %ld\n", count, sum_x / count, sum_y / count);
  return 0;
}

int print_composited(Display* display) {
  const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
  const Atom atom = XInternAtom(display, selection.c_str(), False);
  std::puts(XGetSelectionOwner(display, atom) != None ? "yes" : "no");
  return 0;
}

// The server's time now: that of a change to a property of our own window.
Time server_time(Display* display) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);
  XChangeProperty(display, window, XInternAtom(display, "_VELMORA_E2E_TIME", False), XA_STRING, 8,
                  PropModeAppend, nullptr, 0);
  XEvent event;
  XWindowEvent(display, window, PropertyChangeMask, &event);
  XDestroyWindow(display, window);
  return event.xproperty.time;
}

// Asks for the grab at a time still to come: the server refuses it as
// AlreadyGrabbed while another client holds one, else as GrabInvalidTime, so
// no grab of ours ever stands in the way of the client under test.
int print_grabbed(Display* display, std::string_view device) {
  const Window root = DefaultRootWindow(display);
  const Time later = server_time(display) + 3600 * 1000;
  int status = 0;
  if (device == "pointer")
    status =
        XGrabPointer(display, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, later);
  else if (device == "keyboard")
    status = XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, later);
  else
    return 2;
  std::puts(status == AlreadyGrabbed ? "yes" : "no");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s background '#RRGGBB' | at X Y [X Y ...] | watch MS X Y [X Y ...] | near X Y W H "
                 "'#RRGGBB' T | composited | grabbed pointer|keyboard\n",
                 argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const std::string_view command = argv[1];
  const int status = command == "background" && argc == 3 ? set_background(display, argv[2])
                     : command == "at"                    ? print_colours(display, argc - 2, argv + 2)
                     : command == "watch" && argc >= 5
                         ? watch_colours(display, std::atoi(argv[2]), argc - 3, argv + 3)
                     : command == "near" && argc == 8       ? count_near(display, argv + 2)
                     : command == "composited" && argc == 2 ? print_composited(display)
                     : command == "grabbed" && argc == 3    ? print_grabbed(display, argv[2])
                                                            : 2;
  XCloseDisplay(display);
  return status;
}
