// Which X client and process a window belongs to, through the X-Resource
// extension: unlike _NET_WM_PID this covers the hidden windows that toolkits
// hold selections with.
#pragma once

#include "desktop/window_owner.h"

typedef struct _XDisplay Display;

namespace velmora {

// Zeros for what the server does not tell: no X-Resource 1.2, a client on
// another machine (no process), a window that has gone.
WindowOwner x11_window_owner(Display* display, unsigned long window);

}  // namespace velmora
