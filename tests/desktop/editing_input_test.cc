/*
 * A table-driven test of key_can_edit: each row describes one key press by the keysym it typed,
 * the keysyms its key gives at the base level, and the X modifier mask held, then says whether
 * that press should count as editing text. Rows cover typed characters, deleting and line breaks,
 * edit chords, caret and selection movement, Tab, lone modifiers, and shortcuts that change
 * nothing. All rows are checked in one pass, and each is labelled so a failure names its case.
 */
#include "desktop/editing_input.h"

#include <X11/X.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace velmora {
namespace {

TEST(KeyCanEdit, KeysThatChangeTextAndKeysThatDoNot) {
  // Held in a named constant so the second-group row can use the same keysym both as what was
  // typed and as the second entry of its base list.
  const std::uint32_t cyrillic_ya = XK_Cyrillic_ya;  // where a Russian layout has Z
  const struct {
    std::string_view name;
    // The keysym after modifiers and layout are applied. For example, Shift on the a key gives
    // XK_A while base stays XK_a, so a row can tell a capital from its plain key.
    std::uint32_t typed;
    // The key's keysyms without modifiers, one per group where a row lists two. The Ctrl+Z row
    // gives {XK_z, cyrillic_ya} so the chord is found through the first group. The keypad-digit
    // row pairs XK_KP_7 with XK_KP_Home. An empty list stands for a key that types nothing.
    std::vector<std::uint32_t> base;
    // Core X modifier bits: ShiftMask, ControlMask, Mod1Mask (Alt), Mod4Mask (Super) and Mod5Mask
    // (AltGr, as the table's own comment has it), or combinations of them.
    unsigned modifiers;
    // The answer key_can_edit must give for the row.
    bool edits;
  } cases[] = {
      // What types a character, with Shift or AltGr (Mod5) too.
      {"a letter", XK_a, {XK_a}, 0, true},
      {"a capital", XK_A, {XK_a}, ShiftMask, true},
      {"a digit", XK_5, {XK_5}, 0, true},
      {"the space bar", XK_space, {XK_space}, 0, true},
      {"punctuation", XK_period, {XK_period}, 0, true},
      {"a letter of another script", XK_Cyrillic_a, {XK_Cyrillic_a}, 0, true},
      {"a Unicode keysym", 0x010020AC, {0x010020AC}, 0, true},
      {"AltGr's level", XK_EuroSign, {XK_e}, Mod5Mask, true},
      {"a keypad digit with NumLock", XK_KP_7, {XK_KP_Home}, 0, true},
      {"the keypad's plus", XK_KP_Add, {XK_KP_Add}, 0, true},
      // Deleting, breaking a line, the edit history: with anything held.
      {"Backspace", XK_BackSpace, {XK_BackSpace}, 0, true},
      {"Ctrl+Backspace deletes a word", XK_BackSpace, {XK_BackSpace}, ControlMask, true},
      {"Delete", XK_Delete, {XK_Delete}, 0, true},
      {"Shift+Delete cuts", XK_Delete, {XK_Delete}, ShiftMask, true},
      {"the keypad's Delete", XK_KP_Delete, {XK_KP_Delete}, 0, true},
      {"Return", XK_Return, {XK_Return}, 0, true},
      {"Shift+Return", XK_Return, {XK_Return}, ShiftMask, true},
      {"the keypad's Enter", XK_KP_Enter, {XK_KP_Enter}, 0, true},
      {"an Undo key", XK_Undo, {XK_Undo}, 0, true},
      {"a Paste key", XF86XK_Paste, {XF86XK_Paste}, 0, true},
      {"a Cut key", XF86XK_Cut, {XF86XK_Cut}, 0, true},
      // The cut, paste, undo and redo chords.
      {"Ctrl+X", XK_x, {XK_x}, ControlMask, true},
      {"Ctrl+V", XK_v, {XK_v}, ControlMask, true},
      {"Ctrl+Z", XK_z, {XK_z}, ControlMask, true},
      {"Ctrl+Y", XK_y, {XK_y}, ControlMask, true},
      {"Ctrl+Shift+Z", XK_Z, {XK_z}, ControlMask | ShiftMask, true},
      {"Ctrl+Shift+V, a plain-text paste", XK_V, {XK_v}, ControlMask | ShiftMask, true},
      {"Ctrl+Z in a second group, as toolkits take it", cyrillic_ya, {XK_z, cyrillic_ya}, ControlMask, true},
      {"Shift+Insert", XK_Insert, {XK_Insert}, ShiftMask, true},
      {"Shift+Insert on the keypad", XK_KP_Insert, {XK_KP_Insert}, ShiftMask, true},
      // Moving the caret and the selection.
      {"Left", XK_Left, {XK_Left}, 0, false},
      {"Shift+Right selects", XK_Right, {XK_Right}, ShiftMask, false},
      {"Up", XK_Up, {XK_Up}, 0, false},
      {"Down", XK_Down, {XK_Down}, 0, false},
      {"Home", XK_Home, {XK_Home}, 0, false},
      {"End", XK_End, {XK_End}, 0, false},
      {"Ctrl+End", XK_End, {XK_End}, ControlMask, false},
      {"Page Up", XK_Prior, {XK_Prior}, 0, false},
      {"Page Down", XK_Next, {XK_Next}, 0, false},
      {"a keypad arrow without NumLock", XK_KP_Left, {XK_KP_Left}, 0, false},
      // Tab inserts only white space, which teaches nothing, or moves the focus.
      {"Tab", XK_Tab, {XK_Tab}, 0, false},
      {"Shift+Tab", XK_ISO_Left_Tab, {XK_Tab}, ShiftMask, false},
      // Modifiers alone and other keys.
      {"Shift alone", XK_Shift_L, {XK_Shift_L}, 0, false},
      {"Control alone", XK_Control_R, {XK_Control_R}, ShiftMask, false},
      {"AltGr alone", XK_ISO_Level3_Shift, {XK_ISO_Level3_Shift}, 0, false},
      {"Super alone", XK_Super_L, {XK_Super_L}, 0, false},
      {"Caps Lock", XK_Caps_Lock, {XK_Caps_Lock}, 0, false},
      {"Num Lock", XK_Num_Lock, {XK_Num_Lock}, 0, false},
      {"Escape", XK_Escape, {XK_Escape}, 0, false},
      {"F5", XK_F5, {XK_F5}, 0, false},
      {"Insert alone", XK_Insert, {XK_Insert}, 0, false},
      {"Ctrl+Insert copies", XK_Insert, {XK_Insert}, ControlMask | ShiftMask, false},
      {"the Menu key", XK_Menu, {XK_Menu}, 0, false},
      {"a key that types nothing", NoSymbol, {}, 0, false},
      // Shortcuts that edit nothing.
      {"Ctrl+C", XK_c, {XK_c}, ControlMask, false},
      {"Ctrl+A", XK_a, {XK_a}, ControlMask, false},
      {"Ctrl+S", XK_s, {XK_s}, ControlMask, false},
      {"Alt+F", XK_f, {XK_f}, Mod1Mask, false},
      {"Super+V", XK_v, {XK_v}, Mod4Mask, false},
      {"Ctrl+Alt+V", XK_v, {XK_v}, ControlMask | Mod1Mask, false},
      {"a Copy key", XF86XK_Copy, {XF86XK_Copy}, 0, false},
  };
  // EXPECT_EQ keeps going after a mismatch, so one run reports every failing row rather than only
  // the first.
  for (const auto& c : cases) {
    // Attaches the row's name to any failure inside this iteration, since the failing line is the
    // same for every row.
    SCOPED_TRACE(c.name);
    // The braces build key_can_edit's argument from typed, base and modifiers in that order.
    EXPECT_EQ(key_can_edit({c.typed, c.base, c.modifiers}), c.edits);
  }
}

}  // namespace
}  // namespace velmora
