// A private Xlib connection for a backend that talks to the X server itself.
// X errors on these connections are recorded instead of ending the process
// (Xlib's default), and errors on other connections (the toolkit's) still go
// to the handler that was installed before.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"

typedef struct _XDisplay Display;

namespace velmora {

class ServiceThread;

// Used from one thread at a time, like any Xlib connection.
class X11Connection {
 public:
  // Opens $DISPLAY; fails with "cannot open the X display".
  static Result<std::unique_ptr<X11Connection>> open();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return m_display; }
  // Waits until the server has handled every request so far; false when any
  // request since the last call failed.
  bool sync_ok();

 private:
  explicit X11Connection(Display* display) : m_display(display) {}
  Display* m_display;
};

// On `service`'s own thread, once: wakes it for the events of `display` and
// calls `drain` on every turn of its loop, since Xlib may have queued events
// while answering a request, with nothing left on the socket; once the
// connection breaks, calls `lost` and serves it no more.
void serve_x11_events(ServiceThread& service, Display* display, std::function<void()> drain,
                      std::function<void()> lost);

}  // namespace velmora
