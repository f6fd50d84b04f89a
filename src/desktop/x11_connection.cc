#include "desktop/x11_connection.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/mutex.h"
#include "base/service_thread.h"

namespace velmora {
namespace {

Mutex g_mutex;
// Our connections and whether an error arrived on each since the last check.
std::map<Display*, bool>& connections() REQUIRES(g_mutex) {
  static std::map<Display*, bool> all;
  return all;
}
XErrorHandler g_previous GUARDED_BY(g_mutex) = nullptr;
// The display this thread is closing with g_mutex held: Xlib calls the
// handler for its last errors from inside XCloseDisplay, on this thread.
thread_local Display* t_closing = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  if (display == t_closing) return 0;  // one of ours, forgotten as it closes
  XErrorHandler previous = nullptr;
  {
    MutexLock lock(g_mutex);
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
    MutexLock lock(g_mutex);
    g_previous = previous;
  });
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the X display");
  {
    MutexLock lock(g_mutex);
    connections()[display] = false;
  }
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::~X11Connection() {
  // Known to the handler while closing, so a last error is not fatal, and
  // locked so a new connection cannot reuse the address meanwhile.
  MutexLock lock(g_mutex);
  t_closing = m_display;
  XCloseDisplay(m_display);
  t_closing = nullptr;
  connections().erase(m_display);
}

bool X11Connection::sync_ok() {
  XSync(m_display, False);
  MutexLock lock(g_mutex);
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
