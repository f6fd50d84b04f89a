// CapsLock push-to-talk. While the hook is installed the CapsLock key never
// changes the Caps Lock state; each hold becomes "capslock://arming", then
// "capslock://press" once held for 500 ms, and at the key-up
// "capslock://release" (after a press) or "capslock://disarm" (before one).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/events.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/runtime.h"

namespace velmora {

// Where CapsLock key events come from. start() runs the observation on a
// thread of its own and calls back on it; stop() ends that thread and puts the
// key's usual action back.
class CapsLockSource {
 public:
  struct Callbacks {
    std::function<void()> key_down;  // also called for auto-repeats
    std::function<void()> key_up;
  };
  virtual ~CapsLockSource() = default;
  virtual Result<void> start(Callbacks callbacks) = 0;
  virtual void stop() = 0;
};

// XInput2 raw key events on a connection of its own, with the Lock action
// taken off the CapsLock key through XKB while it runs; a watchdog process
// puts it back if velmora ends without stopping the source.
Result<std::unique_ptr<CapsLockSource>> make_x11_capslock_source();

class CapsLockHook {
 public:
  static constexpr std::chrono::milliseconds kThreshold{500};

  using SourceFactory = std::function<Result<std::unique_ptr<CapsLockSource>>()>;

  // The threshold waits on `runtime`'s timers; events go to `events`.
  CapsLockHook(Runtime& runtime, EventEmitter& events, SourceFactory make_source,
               std::chrono::milliseconds threshold = kThreshold);
  ~CapsLockHook();

  // Installs the hook; nothing when one is installed. A source that cannot
  // start is logged and CapsLock stays an ordinary key.
  void install();
  // Uninstalls it: CapsLock toggles normally again; nothing when none is installed.
  void release();
  bool installed() const;

  // The key events, as the source reports them (public for tests).
  void on_key_down();
  void on_key_up();

 private:
  void on_threshold(std::uint64_t press);

  Runtime& m_runtime;
  EventEmitter& m_events;
  SourceFactory m_make_source;
  std::chrono::milliseconds m_threshold;

  // Held for the whole of install and release.
  mutable Mutex m_install_mutex ACQUIRED_BEFORE(m_key_mutex);
  std::unique_ptr<CapsLockSource> m_source GUARDED_BY(m_install_mutex);
  bool m_installed GUARDED_BY(m_install_mutex) = false;

  // One protected state for the key: a press generation ties each threshold
  // to the press that started it, so a quick re-press cannot fire an old one.
  mutable Mutex m_key_mutex;
  bool m_down GUARDED_BY(m_key_mutex) = false;
  bool m_press_emitted GUARDED_BY(m_key_mutex) = false;
  std::uint64_t m_press GUARDED_BY(m_key_mutex) = 0;

  OwnerToken m_token;  // a threshold under way ends before the state above goes
};

}  // namespace velmora
