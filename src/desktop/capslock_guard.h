// The watchdog that gives the CapsLock key its actions back however velmora
// ends (a crash, an abort, SIGKILL). It is a small program of its own
// (capslock_guard_main.cc), started with posix_spawn so that nothing of this
// multi-threaded process runs in the child, holding its own X connection and
// the saved actions. Its standard input is a socket to velmora:
//   - the watchdog writes kGuardReady once it holds its X connection;
//   - velmora writes kGuardDismissed after putting the key back itself: the
//     watchdog then ends without touching the keyboard map;
//   - end of file (velmora has ended, or gave up on the key): the watchdog
//     puts the saved actions back and ends, unless the key's mark on the
//     server names another run of velmora by then (that run holds the key).
// The parent-death signal is a second wake-up for the same check, and the
// watchdog also ends when its X server goes away. X11 only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"
#include "desktop/capslock_guard_protocol.h"
#include "desktop/capslock_keymap_x11.h"

namespace velmora {

// The watchdog as its parent sees it. Used from one thread at a time.
class CapsLockGuard {
 public:
  // Starts `program` for the display `display_name` and waits until it holds
  // its own connection there. `owner` is the run whose mark it honours.
  static Result<std::unique_ptr<CapsLockGuard>> start(const std::string& program,
                                                      const std::string& display_name, KeyCode key,
                                                      const KeyActions& saved, const std::string& owner);
  // Without dismiss(): the watchdog puts the key back (as when velmora dies).
  // Either way it is waited for, so no process is left behind.
  ~CapsLockGuard();
  CapsLockGuard(const CapsLockGuard&) = delete;
  CapsLockGuard& operator=(const CapsLockGuard&) = delete;

  // velmora has put the key back itself: the watchdog ends without touching it.
  void dismiss();

 private:
  CapsLockGuard(pid_t pid, int channel) : m_pid(pid), m_channel(channel) {}
  void close_channel();
  void reap();

  pid_t m_pid;
  int m_channel;
};

// The watchdog program beside the running executable (velmora's helpers are
// built and installed beside it); in test builds, the build tree's when there
// is none there. Empty when the running executable's path cannot be read.
std::string capslock_guard_program();

}  // namespace velmora
