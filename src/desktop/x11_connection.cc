#include "desktop/x11_connection.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/service_thread.h"

namespace velmora {
namespace {

// Recursive: Xlib calls the handler on the thread that holds it while closing.
std::recursive_mutex g_mutex;
// Our connections and whether an error arrived on each since the last check.
std::map<Display*, bool>& connections() {
  static std::map<Display*, bool> all;
  return all;
}
XErrorHandler g_previous = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    auto it = connections().find(display);
    if (it != connections().end()) {
      it->second = true;
      return 0;
    }
    previous = g_previous;
  }
  return previous ? previous(display, event) : 0;
}

}  // namespace

Result<std::unique_ptr<X11Connection>> X11Connection::open() {
  static std::once_flag install_once;
  std::call_once(install_once, [] {
    XInitThreads();
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    std::lock_guard lock(g_mutex);
    g_previous = previous;
  });
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the X display");
  {
    std::lock_guard lock(g_mutex);
    connections()[display] = false;
  }
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() {
  // Kept registered while closing, so a last error is not fatal, and locked so
  // a new connection cannot reuse the address meanwhile.
  std::lock_guard lock(g_mutex);
  XCloseDisplay(m_display);
  connections().erase(m_display);
}

bool X11Connection::sync_ok() {
  XSync(m_display, False);
  std::lock_guard lock(g_mutex);
  bool& failed = connections()[m_display];
  const bool ok = !failed;
  failed = false;
  return ok;
}

void serve_x11_events(ServiceThread& service, Display* display, std::function<void()> drain,
                      std::function<void()> lost) {
  const int fd = ConnectionNumber(display);
  service.watch(fd, [&service, fd, lost = std::move(lost)](short revents) {
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return;  // read on the turn
    service.unwatch(fd);
    service.on_each_turn(nullptr);
    lost();
  });
  service.on_each_turn([drain = std::move(drain)]() -> std::optional<std::chrono::milliseconds> {
    drain();
    return std::nullopt;
  });
}

}  // namespace velmora
