/*
 * Parses shortcut text into a KeyCombination of a modifier mask and one X keysym name. The text is
 * split at "+", and each word is trimmed and lowercased. Modifier words OR their bits into the
 * mask, and the single key word must come last. Key words are looked up in the named-key table
 * first, then as "keyA", "digit1" or "numpad1" codes, then as one letter or digit, then as F1 to
 * F24.
 */
#include "shell/shortcuts.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace velmora {

namespace {

// Key codes as the settings page writes them, and a few plain names, mapped to
// X keysym names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kNamedKeys = {{
    {"space", "space"},
    {"enter", "Return"},
    {"return", "Return"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Prior"},
    {"pagedown", "Next"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"backquote", "grave"},
    {"minus", "minus"},
    {"equal", "equal"},
    {"bracketleft", "bracketleft"},
    {"bracketright", "bracketright"},
    {"backslash", "backslash"},
    {"semicolon", "semicolon"},
    {"quote", "apostrophe"},
    {"comma", "comma"},
    {"period", "period"},
    {"slash", "slash"},
    {"capslock", "Caps_Lock"},
    {"numpadadd", "KP_Add"},
    {"numpadsubtract", "KP_Subtract"},
    {"numpadmultiply", "KP_Multiply"},
    {"numpaddivide", "KP_Divide"},
    {"numpaddecimal", "KP_Decimal"},
    {"numpadenter", "KP_Enter"},
    {"numpadequal", "KP_Equal"},
}};

// A linear search that maps a lowercased modifier word to its bit. Synonyms share a bit, so
// "ctrl+control+a" parses and sets only kControl.
std::optional<std::uint8_t> modifier_bit(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 12> kModifiers = {{
      {"cmdorctrl", kControl},
      {"commandorcontrol", kControl},
      {"ctrl", kControl},
      {"control", kControl},
      {"shift", kShift},
      {"alt", kAlt},
      {"option", kAlt},
      {"super", kSuper},
      {"meta", kSuper},
      {"cmd", kSuper},
      {"command", kSuper},
      {"win", kSuper},
  }};
  for (const auto& [name, bit] : kModifiers)
    if (name == word) return bit;
  return std::nullopt;
}

std::optional<std::string> key_name(std::string_view word) {
  for (const auto& [name, keysym] : kNamedKeys)
    if (name == word) return std::string(keysym);
  const auto single = [](std::string_view rest) { return rest.size() == 1 && is_ascii_alnum(rest[0]); };
  // The word is already lowercased, so "KeyA" gives "a". The alpha check rejects "key1".
  if (word.starts_with("key") && single(word.substr(3)) && is_ascii_alpha(word[3]))
    return std::string(word.substr(3));
  if (word.starts_with("digit") && single(word.substr(5)) && is_ascii_digit(word[5]))
    return std::string(word.substr(5));
  if (word.starts_with("numpad") && single(word.substr(6)) && is_ascii_digit(word[6]))
    return "KP_" + std::string(word.substr(6));
  // Only letters and digits pass here. Punctuation such as ";" fails and must be named
  // ("semicolon").
  if (single(word)) return std::string(word);
  // Handles "f1" to "f24": "f5" gives "F5". "f05" fails the leading-zero check and "f25" fails the
  // range. A bare "f" was already taken as a letter above.
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'f') {
    int n = 0;
    for (char c : word.substr(1)) {
      if (!is_ascii_digit(c)) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24 && word[1] != '0') return "F" + std::string(word.substr(1));
  }
  return std::nullopt;
}

}  // namespace

Result<KeyCombination> parse_shortcut(std::string_view text) {
  // Whitespace-only text gets this message rather than "empty key name".
  if (trim_white_space(text).empty()) return fail("empty shortcut");
  KeyCombination combination;
  bool have_key = false;
  std::size_t start = 0;
  // Using <= lets a trailing "+" produce one last empty word, so "ctrl+" and "ctrl++a" both fail.
  // "+" itself can never be the key.
  while (start <= text.size()) {
    const auto plus = text.find('+', start);
    const auto end = plus == std::string_view::npos ? text.size() : plus;
    const std::string word = ascii_lower(trim_white_space(text.substr(start, end - start)));
    if (word.empty()) return fail("invalid shortcut \"{}\": empty key name", text);
    // This is checked before the word is classified, so any word after the key fails, a modifier
    // as well: "a+ctrl".
    if (have_key) return fail("invalid shortcut \"{}\": the key must come last", text);
    if (const auto bit = modifier_bit(word)) {
      combination.modifiers |= *bit;
    } else if (auto key = key_name(word)) {
      combination.key = std::move(*key);
      have_key = true;
    } else {
      return fail("invalid shortcut \"{}\": unknown key \"{}\"", text, word);
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // A text of modifiers only, such as "ctrl+shift", ends here.
  if (!have_key) return fail("invalid shortcut \"{}\": no key", text);
  return combination;
}

}  // namespace velmora
