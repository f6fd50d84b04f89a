// Who a window belongs to, as far as the desktop tells.
#pragma once

#include <cstdint>

namespace velmora {

struct WindowOwner {
  // The window's process; 0 when the desktop does not tell.
  std::int64_t pid = 0;
  // The X client that made the window; 0 when unknown.
  std::uint64_t client = 0;
};

// Whether two windows belong to one application: the same client, or else the
// same process (a program may talk to the X server over several connections).
inline bool same_application(const WindowOwner& a, const WindowOwner& b) {
  if (a.client != 0 && a.client == b.client) return true;
  return a.pid > 0 && a.pid == b.pid;
}

}  // namespace velmora
