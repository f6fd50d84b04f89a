// System-wide keyboard shortcuts: texts such as "CmdOrCtrl+Shift+Space" parsed
// into a key combination and registered with the desktop. Registration and
// handlers run on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

enum class ShortcutState { Pressed, Released };

enum ModifierBits : std::uint8_t {
  kControl = 1 << 0,
  kShift = 1 << 1,
  kAlt = 1 << 2,
  kSuper = 1 << 3,
};

struct KeyCombination {
  std::uint8_t modifiers = 0;
  // The key as an X keysym name ("space", "semicolon", "a", "KP_1", "F5").
  std::string key;

  bool operator==(const KeyCombination&) const = default;
};

// Modifier words first, then one key, joined by "+"; words are matched without
// regard to letter case. "CmdOrCtrl" is the Control key.
Result<KeyCombination> parse_shortcut(std::string_view text);

using ShortcutHandler = std::function<void(ShortcutState)>;

// A key going down or up as the desktop's raw input reports it, which it also
// does while another program holds the keyboard (an open menu).
struct RawKeyEvent {
  unsigned keycode = 0;
  bool pressed = false;
  // The X core modifier mask of the other keys held down at the time.
  unsigned modifiers = 0;
};

// Main thread.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails when the text does not parse, when this facility already holds the
  // same combination, or when the desktop refuses it.
  virtual Result<void> register_shortcut(const std::string& text, ShortcutHandler handler) = 0;
  virtual Result<void> unregister_shortcut(const std::string& text) = 0;

  // From now on the handlers hear of presses and releases through
  // on_raw_key() alone, and the grabs only keep the combinations from other
  // programs: a press during another program's keyboard grab still counts,
  // and none counts twice.
  virtual void use_raw_keys() = 0;
  virtual void on_raw_key(const RawKeyEvent& event) = 0;

  // While suspended nothing is grabbed, so that the window in front (the
  // shortcut editor) gets the combinations as keys, and no handler is
  // called; registrations go on as usual and take hold at the resume.
  virtual void suspend_grabs(bool suspended) = 0;
};

// Passive key grabs on the X root window, seen through the toolkit's event
// filter. Needs the window shell to be up (it opens the display).
Result<std::unique_ptr<GlobalShortcuts>> make_x11_shortcuts();

}  // namespace velmora
