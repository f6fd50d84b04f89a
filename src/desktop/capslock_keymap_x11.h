// The CapsLock key's actions in the server's XKB keyboard map: taken off while
// velmora holds the key, put back afterwards by velmora or by its watchdog.
// Shared by the CapsLock source and the watchdog program; X11 only.
#pragma once

#include <X11/XKBlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora {

using KeyActions = std::vector<XkbAction>;

// The key's actions as they are now; empty when it has none.
Result<KeyActions> read_key_actions(Display* display, KeyCode key);

// Makes every action of the key a no-op; the key then changes no state.
Result<void> clear_key_actions(Display* display, KeyCode key);

// Puts `saved` back while the key is still without an action, and answers
// whether it did. A key that has an action again (it was restored already, or
// a new keyboard map was loaded meanwhile) is left alone, so restoring twice
// is harmless.
Result<bool> restore_key_actions(Display* display, KeyCode key, const KeyActions& saved);

// A text form of actions for a command line, and back (none when malformed).
std::string encode_key_actions(const KeyActions& actions);
std::optional<KeyActions> decode_key_actions(std::string_view text);

}  // namespace velmora
