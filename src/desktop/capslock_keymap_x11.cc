#include "desktop/capslock_keymap_x11.h"

#include <algorithm>
#include <cstring>

namespace velmora {

namespace {

// A key's action count depends on its symbols and types, so all three are read.
constexpr unsigned kMapParts = XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask;

struct KeyboardMap {
  explicit KeyboardMap(Display* display) : desc(XkbGetMap(display, kMapParts, XkbUseCoreKbd)) {}
  ~KeyboardMap() {
    if (desc) XkbFreeKeyboard(desc, 0, True);
  }
  KeyboardMap(const KeyboardMap&) = delete;
  KeyboardMap& operator=(const KeyboardMap&) = delete;
  XkbDescPtr desc;
};

bool valid_key(const KeyboardMap& map, KeyCode key) {
  return key >= map.desc->min_key_code && key <= map.desc->max_key_code;
}

KeyActions actions_of(const KeyboardMap& map, KeyCode key) {
  if (!XkbKeyHasActions(map.desc, key)) return {};
  const XkbAction* actions = XkbKeyActionsPtr(map.desc, key);
  return KeyActions(actions, actions + XkbKeyNumActions(map.desc, key));
}

void send_actions(Display* display, const KeyboardMap& map, KeyCode key) {
  XkbMapChangesRec changes{};
  changes.changed = XkbKeyActionsMask;
  changes.first_key_act = key;
  changes.num_key_acts = 1;
  XkbChangeMap(display, map.desc, &changes);
}

}  // namespace

Result<KeyActions> read_key_actions(Display* display, KeyCode key) {
  KeyboardMap map(display);
  if (!map.desc) return fail("cannot read the keyboard map");
  if (!valid_key(map, key)) return fail("the keyboard map has no key {}", key);
  return actions_of(map, key);
}

Result<void> clear_key_actions(Display* display, KeyCode key) {
  KeyboardMap map(display);
  if (!map.desc) return fail("cannot read the keyboard map");
  if (!valid_key(map, key)) return fail("the keyboard map has no key {}", key);
  if (!XkbKeyHasActions(map.desc, key)) return success();
  XkbAction* actions = XkbKeyActionsPtr(map.desc, key);
  std::fill_n(actions, XkbKeyNumActions(map.desc, key), XkbAction{});
  send_actions(display, map, key);
  return success();
}

Result<bool> restore_key_actions(Display* display, KeyCode key, const KeyActions& saved) {
  if (saved.empty()) return false;
  KeyboardMap map(display);
  if (!map.desc) return fail("cannot read the keyboard map");
  if (!valid_key(map, key)) return fail("the keyboard map has no key {}", key);
  const KeyActions now = actions_of(map, key);
  if (std::any_of(now.begin(), now.end(), [](const XkbAction& a) { return a.type != XkbSA_NoAction; }))
    return false;
  // The server may have dropped the emptied actions: make room again.
  XkbAction* actions = XkbResizeKeyActions(map.desc, key, static_cast<int>(saved.size()));
  if (!actions) return fail("cannot make room for the key's actions");
  std::copy(saved.begin(), saved.end(), actions);
  send_actions(display, map, key);
  return true;
}

std::string encode_key_actions(const KeyActions& actions) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const XkbAction& action : actions) {
    unsigned char bytes[sizeof(XkbAction)];
    std::memcpy(bytes, &action, sizeof bytes);
    for (unsigned char byte : bytes) {
      text += kDigits[byte >> 4];
      text += kDigits[byte & 0xf];
    }
  }
  return text;
}

std::optional<KeyActions> decode_key_actions(std::string_view text) {
  constexpr std::size_t kWidth = 2 * sizeof(XkbAction);
  // A key has at most one action per level of each of its four groups.
  if (text.empty() || text.size() % kWidth != 0 || text.size() / kWidth > 4 * XkbMaxShiftLevel)
    return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  KeyActions actions(text.size() / kWidth);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    unsigned char bytes[sizeof(XkbAction)];
    for (std::size_t b = 0; b < sizeof bytes; ++b) {
      const int high = digit(text[i * kWidth + 2 * b]);
      const int low = digit(text[i * kWidth + 2 * b + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes[b] = static_cast<unsigned char>(high << 4 | low);
    }
    std::memcpy(&actions[i], bytes, sizeof bytes);
  }
  return actions;
}

}  // namespace velmora
