// The text forms in which the CapsLock source hands the key's saved actions to
// its watchdog on the command line, and leaves them marked on the X server.
#include <gtest/gtest.h>

#include <cstring>
// After gtest: Xlib's macros collide with its names.
#include "desktop/capslock_keymap_x11.h"

namespace velmora {
namespace {

TEST(CapsLockKeyActionsText, RoundTrips) {
  KeyActions actions(2);
  actions[0].type = XkbSA_LockMods;
  actions[0].mods.mask = LockMask;
  actions[0].mods.real_mods = LockMask;
  actions[1].any.data[6] = 0xfe;
  const auto back = decode_key_actions(encode_key_actions(actions));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(std::memcmp(back->data(), actions.data(), sizeof(XkbAction) * 2), 0);
}

TEST(CapsLockKeyActionsText, RefusesMalformedText) {
  const std::string one_action(16, '0');
  for (const std::string& text :
       {std::string(), std::string(15, '0'), one_action + "0", std::string(15, '0') + "g",
        std::string(15, '0') + "A", std::string(16 * 253, '0')}) {
    EXPECT_FALSE(decode_key_actions(text).has_value()) << text.size();
  }
  EXPECT_TRUE(decode_key_actions(one_action).has_value());
}

KeyActions lock_action() {
  KeyActions actions(1);
  actions[0].type = XkbSA_LockMods;
  actions[0].mods.mask = LockMask;
  actions[0].mods.real_mods = LockMask;
  return actions;
}

TEST(CapsLockMarkText, RoundTrips) {
  const CapsLockMark mark{"4242-00ff00ff00ff00ff", 66, lock_action()};
  const auto back = decode_capslock_mark(encode_capslock_mark(mark));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->owner, mark.owner);
  EXPECT_EQ(back->key, 66);
  ASSERT_EQ(back->saved.size(), 1u);
  EXPECT_EQ(std::memcmp(back->saved.data(), mark.saved.data(), sizeof(XkbAction)), 0);
}

// Whatever else a root-window property may hold is no mark: a start then
// trusts nothing of it.
TEST(CapsLockMarkText, RefusesMalformedText) {
  const std::string lock = encode_key_actions(lock_action());
  const std::string none = encode_key_actions(KeyActions(1));
  struct Case {
    const char* why;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"owner only", "run"},
      {"no actions", "run 66"},
      {"empty actions", "run 66 "},
      {"actions without effect", "run 66 " + none},
      {"space in the owner", "a run 66 " + lock},
      {"no owner", " 66 " + lock},
      {"owner with other characters", "run/1 66 " + lock},
      {"owner too long", std::string(65, 'a') + " 66 " + lock},
      {"key below 8", "run 7 " + lock},
      {"key above 255", "run 256 " + lock},
      {"key not a number", "run 66x " + lock},
      {"trailing space", "run 66 " + lock + " "},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode_capslock_mark(c.text).has_value()) << c.why;
  EXPECT_TRUE(decode_capslock_mark(std::string(64, 'a') + " 8 " + lock).has_value());
}

}  // namespace
}  // namespace velmora
