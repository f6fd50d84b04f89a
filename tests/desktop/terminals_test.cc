/*
 * Checks which paste chord, paste source and copy chord clipboard_chords_for picks for a window's
 * instance and class names. Each row of the table goes through clipboard_chords_for, its chords
 * are rendered with chord_text, and every field is compared, so a new terminal is covered by
 * adding one row. The rows include non-terminals, empty names, a name that only begins like a
 * terminal's, terminals with shifted chords, and xterm recognised by class even when its instance
 * is something else.
 */
#include "desktop/terminals.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ClipboardChords, ByWindowClass) {
  // One expected outcome per row; `from` must equal paste_from, and `paste` and `copy` are
  // compared as chord_text strings.
  const struct {
    const char* instance;
    const char* class_name;
    const char* paste;
    PasteSource from;
    const char* copy;  // "" for none
  } cases[] = {
      // Applications that are not terminals.
      {"gedit", "Gedit", "Ctrl+V", PasteSource::Clipboard, "Ctrl+C"},
      {"Navigator", "firefox-esr", "Ctrl+V", PasteSource::Clipboard, "Ctrl+C"},
      {"", "", "Ctrl+V", PasteSource::Clipboard, "Ctrl+C"},
      {"st-notes", "St-notes", "Ctrl+V", PasteSource::Clipboard, "Ctrl+C"},  // names match whole
      // Terminals that take the shifted chords.
      {"gnome-terminal-server", "Gnome-terminal", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"kgx", "Kgx", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"konsole", "konsole", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"xfce4-terminal", "Xfce4-terminal", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"tilix", "Tilix", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"terminator", "Terminator", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"Alacritty", "Alacritty", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"kitty", "kitty", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", "Ctrl+Shift+V", PasteSource::Clipboard,
       "Ctrl+Shift+C"},
      {"lxterminal", "Lxterminal", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"mate-terminal", "Mate-terminal", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"qterminal", "qterminal", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"sakura", "Sakura", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"st-256color", "st-256color", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"foot", "foot", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      {"terminology", "terminology", "Ctrl+Shift+V", PasteSource::Clipboard, "Ctrl+Shift+C"},
      // xterm pastes the selection and has no copy chord.
      {"xterm", "XTerm", "Shift+Insert", PasteSource::Selection, ""},
      {"xterm", "UXTerm", "Shift+Insert", PasteSource::Selection, ""},
      {"logs", "XTerm", "Shift+Insert", PasteSource::Selection, ""},  // started with -name logs
      // rxvt-unicode's clipboard chords hold Meta.
      {"urxvt", "URxvt", "Ctrl+Alt+V", PasteSource::Clipboard, "Ctrl+Alt+C"},
  };
  for (const auto& c : cases) {
    const ClipboardChords chords = clipboard_chords_for(c.instance, c.class_name);
    // Tags each failure with the instance/class pair, since one test runs every row and would
    // otherwise not say which row failed.
    const std::string what = std::string(c.instance) + "/" + c.class_name;
    EXPECT_EQ(chord_text(chords.paste), c.paste) << what;
    EXPECT_EQ(chords.paste_from, c.from) << what;
    // An absent copy chord is turned into "" so it compares equal to the table's "" for xterm; a
    // present chord must render to exactly the expected text.
    EXPECT_EQ(chords.copy ? chord_text(*chords.copy) : "", c.copy) << what;
  }
}

}  // namespace
}  // namespace velmora
