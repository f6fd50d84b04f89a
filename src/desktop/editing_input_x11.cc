#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>

#include "desktop/editing_input.h"

namespace velmora {
namespace {

// Held with a character, these make it a shortcut rather than typing.
constexpr unsigned kShortcutModifiers = ControlMask | Mod1Mask | Mod4Mask;

constexpr std::uint32_t kUnicodeKeysyms = 0x01000000;

// A keysym that stands for a character: Latin-1, the older character sets
// below the function keys, the keypad's characters, or a Unicode keysym.
bool is_character(std::uint32_t sym) {
  if (sym >= kUnicodeKeysyms) {
    const std::uint32_t code = sym - kUnicodeKeysyms;
    return code <= 0x10FFFF && code >= 0x20 && !(code >= 0x7F && code < 0xA0);
  }
  if (sym >= 0x20 && sym <= 0x7E) return true;
  if (sym >= 0xA0 && sym < 0xFE00) return true;
  return sym == XK_KP_Space || sym == XK_KP_Equal || (sym >= XK_KP_Multiply && sym <= XK_KP_9);
}

// Keys that delete, break a line or take a step in the edit history,
// whatever is held with them (Ctrl+Backspace deletes a word).
bool always_edits(std::uint32_t sym) {
  switch (sym) {
    case XK_BackSpace:
    case XK_Delete:
    case XK_KP_Delete:
    case XK_Return:
    case XK_KP_Enter:
    case XK_Linefeed:
    case XK_Undo:
    case XK_Redo:
    case XF86XK_Cut:
    case XF86XK_Paste:
      return true;
    default:
      return false;
  }
}

std::uint32_t lower_latin(std::uint32_t sym) { return sym >= 'A' && sym <= 'Z' ? sym + ('a' - 'A') : sym; }

// Ctrl+X, Ctrl+V, Ctrl+Z and Ctrl+Y, with Shift too (redo, a plain-text paste).
bool is_editing_chord_key(std::uint32_t sym) {
  switch (lower_latin(sym)) {
    case XK_x:
    case XK_v:
    case XK_z:
    case XK_y:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool key_can_edit(const KeyPressSymbols& key) {
  if (always_edits(key.typed)) return true;
  const unsigned held = key.modifiers;
  // Shift+Insert pastes; Ctrl+Insert copies.
  if ((key.typed == XK_Insert || key.typed == XK_KP_Insert) && (held & ShiftMask) &&
      !(held & kShortcutModifiers))
    return true;
  if ((held & ControlMask) && !(held & (Mod1Mask | Mod4Mask))) {
    return is_editing_chord_key(key.typed) ||
           std::any_of(key.base.begin(), key.base.end(), is_editing_chord_key);
  }
  if (held & kShortcutModifiers) return false;
  return is_character(key.typed);
}

}  // namespace velmora
