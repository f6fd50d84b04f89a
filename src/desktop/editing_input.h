// Which of the user's keys can change the text of the control they go to:
// what they type, what deletes or breaks a line, and the cut, paste, undo and
// redo chords. Moving the caret, a modifier alone, a function key or another
// shortcut changes nothing, so a change of the text that follows them is the
// application's own. Decided by the keys' symbols in the keyboard map, so a
// layout that puts its letters elsewhere is judged alike.
#pragma once

#include <cstdint>
#include <span>

namespace velmora {

// One key going down, as the keyboard map tells it.
struct KeyPressSymbols {
  // The keysym the key gives with the modifiers and locks in force (Shift,
  // NumLock, the layout's group).
  std::uint32_t typed = 0;
  // The key's first-level keysym in each group of the layout: a shortcut such
  // as Ctrl+Z is the Z key's in any of them, as toolkits take it.
  std::span<const std::uint32_t> base;
  // The X core modifier mask (ShiftMask, ControlMask, Mod1Mask ...) of the
  // other keys held down.
  unsigned modifiers = 0;
};

bool key_can_edit(const KeyPressSymbols& key);

// The middle button pastes the selection; another button changes text only
// as a drag or on a menu's item (key_can_edit's counterpart lives with the
// pointer's motion and the desktop's windows).
inline constexpr int kPasteButton = 2;

}  // namespace velmora
