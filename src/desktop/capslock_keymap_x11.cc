/*
 * Takes the XKB actions off one key and puts them back, and keeps a mark on the root window, a
 * string property holding an owner word, the keycode and the saved actions in hex.
 * mark_key_actions, under a server grab, reads the key's actions; if they are already empty and a
 * mark shows they were emptied from that mark's saved actions, it restores those first, then
 * writes a mark naming the new owner. give_back_key_actions, also under a grab, leaves the key
 * alone when the mark names another owner, otherwise restores the saved actions if the key has
 * none and erases the mark. Each call fetches a fresh copy of the map, so nothing is kept between
 * calls.
 */
#include "desktop/capslock_keymap_x11.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace velmora {

namespace {

// A key's action count depends on its symbols and types, so all three are read.
constexpr unsigned kMapParts = XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask;

// Owns the map fetched for one operation; desc is null when the fetch fails, and each public
// function checks that before touching it.
struct KeyboardMap {
  explicit KeyboardMap(Display* display) : desc(XkbGetMap(display, kMapParts, XkbUseCoreKbd)) {}
  ~KeyboardMap() {
    if (desc) XkbFreeKeyboard(desc, 0, True);
  }
  KeyboardMap(const KeyboardMap&) = delete;
  KeyboardMap& operator=(const KeyboardMap&) = delete;
  XkbDescPtr desc;
};

// The XKB macros index by keycode, so a key outside the map's min..max range is refused before any
// of them run.
bool valid_key(const KeyboardMap& map, KeyCode key) {
  return key >= map.desc->min_key_code && key <= map.desc->max_key_code;
}

// A key without actions yields an empty list; otherwise a copy of all its action slots, including
// NoAction ones.
KeyActions actions_of(const KeyboardMap& map, KeyCode key) {
  if (!XkbKeyHasActions(map.desc, key)) return {};
  const XkbAction* actions = XkbKeyActionsPtr(map.desc, key);
  return KeyActions(actions, actions + XkbKeyNumActions(map.desc, key));
}

// An empty list, or one of only NoAction entries, counts as a key with no action; a
// value-initialised XkbAction is NoAction.
bool has_action(const KeyActions& actions) {
  return std::any_of(actions.begin(), actions.end(),
                     [](const XkbAction& a) { return a.type != XkbSA_NoAction; });
}

// Exactly as clear_key_actions leaves a key whose actions were `saved`: as
// many actions, each all zero, or none at all where the server dropped them.
bool emptied_from(const KeyActions& now, const KeyActions& saved) {
  if (now.empty()) return true;
  // For example, saved with 2 actions and now with 2 zeroed ones gives true; now with 3 zeroed
  // ones gives false, since the count changed.
  if (now.size() != saved.size()) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(now.data());
  return std::all_of(bytes, bytes + now.size() * sizeof(XkbAction), [](unsigned char b) { return b == 0; });
}

// Sends only this key's actions from the local copy; the rest of the server's map is not
// rewritten.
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
  // Zeroing keeps the action count, which is what emptied_from later recognises as our own
  // emptying.
  std::fill_n(actions, XkbKeyNumActions(map.desc, key), XkbAction{});
  send_actions(display, map, key);
  return success();
}

Result<bool> restore_key_actions(Display* display, KeyCode key, const KeyActions& saved) {
  // Nothing saved means nothing to put back, reported as no change rather than an error.
  if (saved.empty()) return false;
  KeyboardMap map(display);
  if (!map.desc) return fail("cannot read the keyboard map");
  if (!valid_key(map, key)) return fail("the keyboard map has no key {}", key);
  // A key that already has an action again is left alone and reported as not restored.
  if (has_action(actions_of(map, key))) return false;
  // The server may have dropped the emptied actions: make room again.
  XkbAction* actions = XkbResizeKeyActions(map.desc, key, static_cast<int>(saved.size()));
  if (!actions) return fail("cannot make room for the key's actions");
  std::copy(saved.begin(), saved.end(), actions);
  send_actions(display, map, key);
  return true;
}

// Two lowercase hex digits per byte, high half first: byte 0x3c becomes "3c", so each action takes
// 2 * sizeof(XkbAction) characters.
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

// Refuses empty text, a length that is not a whole number of actions, more actions than a key can
// hold, and any character outside 0-9 and a-f (uppercase included).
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

namespace {

constexpr const char* kMarkName = "_VELMORA_CAPSLOCK";
// An owner word is short; the actions are at most 4 groups of 63 levels.
constexpr std::size_t kMaxOwner = 64;
// At most 2048 four-byte units (8192 bytes) are fetched; a longer property leaves bytes over and
// is refused when read.
constexpr long kMaxMarkLongs = 2048;

// No spaces are allowed, since the mark is split on spaces; the length bound keeps the whole mark
// within what read_capslock_mark fetches.
bool owner_word(std::string_view owner) {
  return !owner.empty() && owner.size() <= kMaxOwner && std::all_of(owner.begin(), owner.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// The whole server for the few requests of one check and change: no other
// client (another velmora, a watchdog) acts on the key in between.
class ServerGrab {
 public:
  // The grab lasts for this object's lifetime, so callers keep it to one short scope.
  explicit ServerGrab(Display* display) : m_display(display) { XGrabServer(display); }
  ~ServerGrab() {
    XUngrabServer(m_display);
    // Sent at once: a buffered ungrab would keep every other client waiting.
    XFlush(m_display);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* m_display;
};

void write_mark(Display* display, const CapsLockMark& mark) {
  const std::string text = encode_capslock_mark(mark);
  // PropModeReplace overwrites any earlier mark, whoever wrote it; the atom is created if it does
  // not exist yet.
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, kMarkName, False), XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
}

void erase_mark(Display* display) {
  // Looked up without creating it: no atom means no mark to delete.
  const Atom name = XInternAtom(display, kMarkName, True);
  if (name != None) XDeleteProperty(display, DefaultRootWindow(display), name);
}

}  // namespace

std::string encode_capslock_mark(const CapsLockMark& mark) {
  // For example, owner "run-1" and key 66 give "run-1 66 " followed by the hex actions.
  return mark.owner + ' ' + std::to_string(mark.key) + ' ' + encode_key_actions(mark.saved);
}

std::optional<CapsLockMark> decode_capslock_mark(std::string_view text) {
  const auto first = text.find(' ');
  // The first space ends the owner and the second ends the keycode; everything after the second
  // space is the actions.
  const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  CapsLockMark mark;
  mark.owner = std::string(text.substr(0, first));
  const std::string_view key = text.substr(first + 1, second - first - 1);
  unsigned number = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), number);
  if (!owner_word(mark.owner) || error != std::errc() || end != key.data() + key.size() || number < 8 ||
      number > 255)
    return std::nullopt;
  mark.key = static_cast<KeyCode>(number);
  auto saved = decode_key_actions(text.substr(second + 1));
  // A mark whose saved actions hold no real action could never restore anything, so it is treated
  // as no mark.
  if (!saved || !has_action(*saved)) return std::nullopt;
  mark.saved = std::move(*saved);
  return mark;
}

std::optional<CapsLockMark> read_capslock_mark(Display* display) {
  const Atom name = XInternAtom(display, kMarkName, True);
  if (name == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), name, 0, kMaxMarkLongs, False, XA_STRING, &type,
                         &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<CapsLockMark> mark;
  // Decoded only when the whole property came back as 8-bit STRING data; anything else reads as no
  // mark.
  if (data && type == XA_STRING && format == 8 && after == 0)
    mark = decode_capslock_mark(std::string_view(reinterpret_cast<const char*>(data), count));
  if (data) XFree(data);
  return mark;
}

Result<MarkedKey> mark_key_actions(Display* display, KeyCode key, std::string_view owner) {
  if (!owner_word(owner)) return fail("not a CapsLock mark owner: {}", owner);
  ServerGrab grab(display);
  VELMORA_ASSIGN_OR_RETURN(KeyActions now, read_key_actions(display, key));
  MarkedKey marked;
  if (!has_action(now)) {
    const auto left = read_capslock_mark(display);
    // An empty key with no matching mark is returned with nothing saved, and no mark is written.
    if (!left || left->key != key || !emptied_from(now, left->saved)) return marked;
    // The key was left emptied by an earlier run that never gave it back: its saved actions return
    // first and become what this owner saves.
    VELMORA_ASSIGN_OR_RETURN(marked.repaired, restore_key_actions(display, key, left->saved));
    now = left->saved;
  }
  write_mark(display, {std::string(owner), key, now});
  marked.saved = std::move(now);
  return marked;
}

Result<GiveBack> give_back_key_actions(Display* display, KeyCode key, const KeyActions& saved,
                                       std::string_view owner) {
  ServerGrab grab(display);
  const auto mark = read_capslock_mark(display);
  // Another run has taken the key since: its state and its mark are left untouched.
  if (mark && mark->owner != owner) return GiveBack::not_ours;
  VELMORA_ASSIGN_OR_RETURN(const bool restored, restore_key_actions(display, key, saved));
  // The mark is erased even when the key already had an action, so a handled mark does not linger.
  if (mark) erase_mark(display);
  return restored ? GiveBack::restored : GiveBack::had_action;
}

}  // namespace velmora
