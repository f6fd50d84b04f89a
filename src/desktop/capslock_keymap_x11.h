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

// While a run of velmora has the key's actions off, a mark on the root window
// says which run (`owner`, a word of letters, digits and '-'), which key, and
// the actions the key had. The mark outlives the run on the server: a start
// after a run that died together with its watchdog finds the key's own
// actions there instead of taking the emptied key for the user's keyboard map.
struct CapsLockMark {
  std::string owner;
  KeyCode key = 0;
  KeyActions saved;
};

// The mark's text form on the server, and back (none when malformed).
std::string encode_capslock_mark(const CapsLockMark& mark);
std::optional<CapsLockMark> decode_capslock_mark(std::string_view text);

// The mark on the server now, if there is a well-formed one.
std::optional<CapsLockMark> read_capslock_mark(Display* display);

struct MarkedKey {
  KeyActions saved;  // empty: the key has no action to take off, and nothing was marked
  bool repaired = false;
};

// Before the key's actions are taken off, in one step no other client comes
// between (the server is grabbed): a key that a run of velmora left emptied
// (a mark names it and it is exactly as clear_key_actions leaves it) gets the
// mark's actions back, then the key's actions are marked as `owner`'s and
// answered. A key with no action and no such mark is the user's keyboard
// map: it is left alone. Errors of the server's own show on the connection.
Result<MarkedKey> mark_key_actions(Display* display, KeyCode key, std::string_view owner);

enum class GiveBack {
  restored,    // `saved` is back on the key
  had_action,  // the key had an action again; it was left alone
  not_ours,    // another run's mark: that run holds the key now
};

// Puts `saved` back as restore_key_actions does and removes the mark, in one
// step, unless the mark names another run than `owner`. A missing mark does
// not stop it: a key without action is given its actions either way.
Result<GiveBack> give_back_key_actions(Display* display, KeyCode key, const KeyActions& saved,
                                       std::string_view owner);

}  // namespace velmora
