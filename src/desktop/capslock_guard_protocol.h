// The bytes velmora and its CapsLock watchdog exchange over the watchdog's
// standard input (capslock_guard.h says when each is sent). Shared by both
// programs, so it holds nothing to link.
#pragma once

namespace velmora {

inline constexpr char kGuardReady = 'r';
inline constexpr char kGuardDismissed = 'q';

}  // namespace velmora
