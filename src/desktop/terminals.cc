#include "desktop/terminals.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/text.h"

namespace velmora {
namespace {

enum class Family {
  // Ctrl+Shift+V pastes the clipboard, Ctrl+Shift+C copies to it.
  ShiftedControl,
  // xterm's default bindings: no chord for the clipboard at all. Shift+Insert
  // pastes the selection (PRIMARY, or CLIPBOARD with selectToClipboard), and
  // selecting is copying, so there is nothing to press for a copy; Ctrl+Shift+C
  // would send ^C to the shell. Classic rxvt pastes the same way.
  XTerm,
  // rxvt-unicode: Ctrl+Meta+V pastes the clipboard, Ctrl+Meta+C copies its
  // selection to it (Meta is Alt on common layouts).
  URxvt,
};

struct Terminal {
  std::string_view name;  // lower case; compared with both WM_CLASS names
  Family family;
};

constexpr auto kTerminals = std::to_array<Terminal>({
    {"gnome-terminal", Family::ShiftedControl},
    {"gnome-terminal-server", Family::ShiftedControl},
    {"kgx", Family::ShiftedControl},  // GNOME Console
    {"org.gnome.console", Family::ShiftedControl},
    {"org.gnome.ptyxis", Family::ShiftedControl},
    {"konsole", Family::ShiftedControl},
    {"xfce4-terminal", Family::ShiftedControl},
    {"tilix", Family::ShiftedControl},
    {"terminator", Family::ShiftedControl},
    {"alacritty", Family::ShiftedControl},
    {"kitty", Family::ShiftedControl},
    {"org.wezfurlong.wezterm", Family::ShiftedControl},
    {"wezterm", Family::ShiftedControl},
    {"lxterminal", Family::ShiftedControl},
    {"mate-terminal", Family::ShiftedControl},
    {"qterminal", Family::ShiftedControl},
    {"sakura", Family::ShiftedControl},
    {"st", Family::ShiftedControl},
    {"st-256color", Family::ShiftedControl},
    {"foot", Family::ShiftedControl},
    {"footclient", Family::ShiftedControl},
    {"terminology", Family::ShiftedControl},
    {"guake", Family::ShiftedControl},
    {"tilda", Family::ShiftedControl},
    {"roxterm", Family::ShiftedControl},
    {"termite", Family::ShiftedControl},
    {"cool-retro-term", Family::ShiftedControl},
    {"deepin-terminal", Family::ShiftedControl},
    {"xterm", Family::XTerm},
    {"uxterm", Family::XTerm},
    {"koi8rxterm", Family::XTerm},
    {"rxvt", Family::XTerm},
    {"urxvt", Family::URxvt},
    {"rxvt-unicode", Family::URxvt},
});

KeyChord chord(std::initializer_list<NamedKey> modifiers, std::variant<NamedKey, char32_t> key) {
  return KeyChord{std::vector<NamedKey>(modifiers), key};
}

std::optional<Family> family_of(std::string_view class_instance, std::string_view class_name) {
  for (const std::string_view name : {class_instance, class_name}) {
    if (name.empty()) continue;
    const std::string lower = ascii_lower(name);
    auto it = std::find_if(kTerminals.begin(), kTerminals.end(),
                           [&](const Terminal& t) { return t.name == lower; });
    if (it != kTerminals.end()) return it->family;
  }
  return std::nullopt;
}

}  // namespace

ClipboardChords clipboard_chords_for(std::string_view class_instance, std::string_view class_name) {
  using enum NamedKey;
  const auto family = family_of(class_instance, class_name);
  if (!family) return {chord({Control}, U'v'), PasteSource::Clipboard, chord({Control}, U'c')};
  switch (*family) {
    case Family::ShiftedControl:
      return {chord({Control, Shift}, U'v'), PasteSource::Clipboard, chord({Control, Shift}, U'c')};
    case Family::XTerm:
      return {chord({Shift}, Insert), PasteSource::Selection, std::nullopt};
    case Family::URxvt:
      return {chord({Control, Alt}, U'v'), PasteSource::Clipboard, chord({Control, Alt}, U'c')};
  }
  return {};
}

std::string chord_text(const KeyChord& chord) {
  std::string text;
  for (NamedKey modifier : chord.modifiers) {
    text += key_name(modifier);
    text += '+';
  }
  if (const auto* named = std::get_if<NamedKey>(&chord.key)) {
    text += key_name(*named);
  } else {
    const char32_t c = std::get<char32_t>(chord.key);
    if (c < 0x80)
      text += ascii_upper(static_cast<char>(c));
    else
      append_utf8(text, c);
  }
  return text;
}

}  // namespace velmora
