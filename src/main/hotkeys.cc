/*
 * Turns settings texts into global shortcut registrations. Each handler ignores input while a
 * shortcut is being captured and forwards presses (and push-to-talk releases) to HotkeyActions.
 * register_hotkeys holds the mutex, drops the old registrations, registers the new ones and
 * re-registers the old set if toggle or push-to-talk is refused. m_registered records what is
 * held, for the next replacement and for the destructor.
 */
#include "main/hotkeys.h"

#include "base/log.h"

namespace velmora {

HotkeyRegistry::HotkeyRegistry(GlobalShortcuts& shortcuts, HotkeyActions actions,
                               std::function<bool()> capture_active)
    : m_shortcuts(shortcuts), m_actions(std::move(actions)), m_capture_active(std::move(capture_active)) {}

HotkeyRegistry::~HotkeyRegistry() {
  // Only the texts recorded in m_registered are unregistered, so the destructor and
  // register_hotkeys work from the same record.
  MutexLock lock(m_mutex);
  for (const auto* text : {&m_registered.toggle, &m_registered.push_to_talk, &m_registered.fixup})
    if (*text) (void)m_shortcuts.unregister_shortcut(**text);
}

void HotkeyRegistry::suspend_grabs(bool suspended) { m_shortcuts.suspend_grabs(suspended); }

// An empty capture_active callback means input is never ignored.
bool HotkeyRegistry::ignoring() const { return m_capture_active && m_capture_active(); }

Result<void> HotkeyRegistry::register_toggle_hotkey(const std::string& text) {
  const auto on_change = [this](ShortcutState state) {
    // The toggle reacts to presses only; releases are dropped.
    if (ignoring() || state != ShortcutState::Pressed) return;
    m_actions.toggle_pressed();
  };
  VELMORA_TRY(m_shortcuts.register_shortcut(text, on_change),
              with_context("Failed to register toggle hotkey"));
  return success();
}

Result<void> HotkeyRegistry::register_push_to_talk_hotkey(const std::string& text) {
  // Succeeds without registering anything; the text is still recorded in m_registered by
  // register_hotkeys.
  if (text == "CapsLock") return success();  // the CapsLock hook serves it
  const auto on_change = [this](ShortcutState state) {
    if (ignoring()) return;
    // Every state other than Pressed counts as a release.
    if (state == ShortcutState::Pressed)
      m_actions.push_to_talk_pressed();
    else
      m_actions.push_to_talk_released();
  };
  VELMORA_TRY(m_shortcuts.register_shortcut(text, on_change),
              with_context("Failed to register push-to-talk hotkey"));
  return success();
}

Result<void> HotkeyRegistry::register_fixup_hotkey(const std::string& text) {
  const auto on_change = [this](ShortcutState state) {
    if (ignoring() || state != ShortcutState::Pressed) return;
    m_actions.fixup_pressed();
  };
  VELMORA_TRY(m_shortcuts.register_shortcut(text, on_change),
              with_context("Failed to register fix-up hotkey"));
  return success();
}

void HotkeyRegistry::restore(const RegisteredHotkeys& old) {
  // The old record is reinstated before re-registering, and re-registration results are discarded.
  m_registered = old;
  if (old.toggle) (void)register_toggle_hotkey(*old.toggle);
  if (old.push_to_talk) (void)register_push_to_talk_hotkey(*old.push_to_talk);
  if (old.fixup) (void)register_fixup_hotkey(*old.fixup);
}

Result<void> HotkeyRegistry::register_hotkeys(const Settings& settings) {
  MutexLock lock(m_mutex);
  const RegisteredHotkeys old = m_registered;
  // Cleared first; the new texts are recorded only after both required shortcuts succeed.
  m_registered = {};
  for (const auto* text : {&old.toggle, &old.push_to_talk, &old.fixup})
    if (*text) (void)m_shortcuts.unregister_shortcut(**text);

  if (auto toggle = register_toggle_hotkey(settings.toggle_hotkey); !toggle) {
    restore(old);
    return toggle;
  }
  if (auto ptt = register_push_to_talk_hotkey(settings.push_to_talk_hotkey); !ptt) {
    (void)m_shortcuts.unregister_shortcut(settings.toggle_hotkey);
    restore(old);
    return ptt;
  }
  // An empty fix-up text means no fix-up shortcut; its failure is only logged, so the other two
  // stay in place.
  if (!settings.fixup_hotkey.empty()) {
    if (auto fixup = register_fixup_hotkey(settings.fixup_hotkey); fixup) {
      m_registered.fixup = settings.fixup_hotkey;
    } else {
      log_error("Failed to register fix-up hotkey '{}': {}", settings.fixup_hotkey, fixup.error());
    }
  }
  m_registered.toggle = settings.toggle_hotkey;
  m_registered.push_to_talk = settings.push_to_talk_hotkey;
  return success();
}

RegisteredHotkeys HotkeyRegistry::registered() const {
  MutexLock lock(m_mutex);
  return m_registered;
}

}  // namespace velmora
