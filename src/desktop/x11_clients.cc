/*
 * Asks the X server, through the X-Resource extension, which client and process own one window,
 * returning zeros for whatever the server leaves unreported.
 */
#include "desktop/x11_clients.h"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>

namespace velmora {

WindowOwner x11_window_owner(Display* display, unsigned long window) {
  WindowOwner owner;
  int event_base = 0, error_base = 0;
  if (window == 0 || !XResQueryExtension(display, &event_base, &error_base)) return owner;
  // Both masks go in one request, and each returned value is checked below for the mask it
  // carries.
  XResClientIdSpec spec{window, XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  // A server older than 1.2 refuses the request: an error on the connection, not a crash.
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return owner;
  for (long i = 0; i < count; ++i) {
    if (values[i].spec.mask & XRES_CLIENT_ID_XID_MASK) owner.client = values[i].spec.client;
    if (values[i].spec.mask & XRES_CLIENT_ID_PID_MASK) {
      const pid_t pid = XResGetClientPid(&values[i]);
      // A process id that is not positive leaves pid at zero.
      if (pid > 0) owner.pid = pid;
    }
  }
  XResClientIdsDestroy(count, values);
  return owner;
}

}  // namespace velmora
