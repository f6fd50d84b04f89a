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

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Fails when the text does not parse, when this facility already holds the
  // same combination, or when the desktop refuses it.
  virtual Result<void> register_shortcut(const std::string& text, ShortcutHandler handler) = 0;
  virtual Result<void> unregister_shortcut(const std::string& text) = 0;
};

// Passive key grabs on the X root window, seen through the toolkit's event
// filter. Needs the window shell to be up (it opens the display).
Result<std::unique_ptr<GlobalShortcuts>> make_x11_shortcuts();

}  // namespace velmora
