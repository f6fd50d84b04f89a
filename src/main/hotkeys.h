// The three system-wide shortcuts (toggle, push-to-talk, fix-up): turning the
// settings' texts into registrations, putting the previous ones back when a
// new one is refused, and handing presses to the dictation tasks. Main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "settings/settings.h"
#include "shell/shortcuts.h"

namespace velmora {

struct RegisteredHotkeys {
  std::optional<std::string> toggle;
  std::optional<std::string> push_to_talk;  // may be "CapsLock": nothing registered then
  std::optional<std::string> fixup;

  bool operator==(const RegisteredHotkeys&) const = default;
};

// What each role does; every action only spawns a task and returns.
struct HotkeyActions {
  std::function<void()> toggle_pressed;
  std::function<void()> push_to_talk_pressed;
  std::function<void()> push_to_talk_released;
  std::function<void()> fixup_pressed;
};

class HotkeyRegistry {
 public:
  // `capture_active` tells whether the settings page is recording a shortcut:
  // every press and release is ignored meanwhile.
  HotkeyRegistry(GlobalShortcuts& shortcuts, HotkeyActions actions, std::function<bool()> capture_active);
  // Takes its shortcuts back: their handlers refer to it.
  ~HotkeyRegistry();
  HotkeyRegistry(const HotkeyRegistry&) = delete;
  HotkeyRegistry& operator=(const HotkeyRegistry&) = delete;

  // Registers the shortcuts of `settings`; on a refused toggle or push-to-talk
  // shortcut the previous three are registered again and the error returned.
  Result<void> register_hotkeys(const Settings& settings);

  RegisteredHotkeys registered() const;

  // While the settings page records a shortcut, nothing is grabbed: the page
  // sees the combinations velmora holds, to tell the user they are taken.
  void suspend_grabs(bool suspended);

  Result<void> register_toggle_hotkey(const std::string& text);
  Result<void> register_push_to_talk_hotkey(const std::string& text);
  Result<void> register_fixup_hotkey(const std::string& text);

 private:
  void restore(const RegisteredHotkeys& old) REQUIRES(m_mutex);
  bool ignoring() const;

  GlobalShortcuts& m_shortcuts;
  HotkeyActions m_actions;
  std::function<bool()> m_capture_active;
  mutable Mutex m_mutex;
  RegisteredHotkeys m_registered GUARDED_BY(m_mutex);
};

}  // namespace velmora
