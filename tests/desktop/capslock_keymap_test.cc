// The text form in which the CapsLock source hands the key's saved actions to
// its watchdog on the command line.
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

}  // namespace
}  // namespace velmora
