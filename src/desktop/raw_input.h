// Every key and mouse button of the desktop, read from XInput 2 raw events on
// a connection and a thread of their own. Raw events keep coming while
// another program holds the keyboard (a panel's open menu, a window
// switcher), when a passive key grab sees nothing; and each input that can
// change text (editing_input.h: a key that types, deletes or breaks a line,
// an editing chord, a middle-click, a drag, a click on a menu of the
// application, whose item may be Paste) is noted with the application whose
// window was active then, which tells the user's own edits of a paste from a
// program rewriting its field by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "desktop/window_owner.h"

namespace velmora {

// A key going down or up.
struct RawKey {
  unsigned keycode = 0;
  bool pressed = false;  // else released
  // The X core modifier mask (ShiftMask, ControlMask, Mod1Mask ...) of the
  // other keys held down at the time.
  unsigned modifiers = 0;
};

// A place in the desktop's run of editing inputs: one the server handled
// before mark() returned lies before it.
struct InputMark {
  std::uint64_t edits = 0;
  bool operator==(const InputMark&) const = default;
};

// Thread-safe.
class RawInput {
 public:
  using KeyHandler = std::function<void(const RawKey&)>;
  virtual ~RawInput() = default;

  // Called for each key going down (once a hold: auto-repeats are dropped)
  // and up, in the server's order, on the source's thread: it must not block.
  // Replaces the handler before; an empty one stops the calls, and once this
  // returns the old handler is not running any more.
  virtual void on_key(KeyHandler handler) = 0;

  // Blocking: one round trip to the server, bounded in time.
  virtual Result<InputMark> mark() = 0;

  // Whether input that can change text came after `mark` while a window of
  // `owner`'s application was active; with an owner the desktop does not
  // tell (all zeros), such input anywhere counts. Moving the caret, a
  // modifier alone, a click elsewhere than on one of the application's menus
  // or a step of the wheel is none.
  virtual bool edited_since(const InputMark& mark, const WindowOwner& owner) const = 0;
};

// Fails without an X display or without XInput 2.1 (before it, raw events
// stop during another client's grab).
Result<std::unique_ptr<RawInput>> make_x11_raw_input();

}  // namespace velmora
