/*
 * Runs parse_shortcut over a table of texts: an accepted text must give the expected modifier bits
 * and key name, and a row whose key is empty must be refused. The rows show CmdOrCtrl read as
 * kControl, letter case ignored, and KeyD, Digit3, Numpad7 and ArrowUp turned into d, 3, KP_7 and
 * Up.
 */
#include "shell/shortcuts.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ParseShortcut, Table) {
  const struct {
    std::string_view text;
    std::uint8_t modifiers;
    std::string_view key;  // empty: refused
  } cases[] = {
      {"CmdOrCtrl+Shift+Space", kControl | kShift, "space"},
      {"Ctrl+Shift+Space", kControl | kShift, "space"},
      {"cmdorctrl+shift+space", kControl | kShift, "space"},
      {"CmdOrCtrl+Shift+Semicolon", kControl | kShift, "semicolon"},
      {"CmdOrCtrl+Alt+KeyD", kControl | kAlt, "d"},
      {"CmdOrCtrl+Alt+Digit3", kControl | kAlt, "3"},
      {"Shift+Numpad7", kShift, "KP_7"},
      {"Super+ArrowUp", kSuper, "Up"},
      {"Alt+F12", kAlt, "F12"},
      {"KeyQ", 0, "q"},
      {"CapsLock", 0, "Caps_Lock"},
      {"", 0, ""},
      {"   ", 0, ""},
      {"Ctrl+Shift", 0, ""},
      {"Ctrl++Space", 0, ""},
      {"Space+Ctrl", 0, ""},
      {"Ctrl+Hyper", 0, ""},
      {"F25", 0, ""},
      {"F0", 0, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_shortcut(c.text);
    if (c.key.empty()) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    // ASSERT rather than EXPECT, since the next two lines dereference parsed; on a refusal the
    // message carries its error text.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
  }
}

}  // namespace
}  // namespace velmora
