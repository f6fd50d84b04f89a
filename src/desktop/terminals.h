// The chords that paste and copy in the application in front. Terminal
// emulators pass Ctrl+V and Ctrl+C on to the program they run (a literal ^V;
// ^C interrupts it), so they paste and copy with chords of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/key_synthesizer.h"

namespace velmora {

enum class PasteSource {
  Clipboard,
  // The current selection (X11's PRIMARY), which xterm's Shift+Insert pastes.
  Selection,
};

struct ClipboardChords {
  KeyChord paste;
  PasteSource paste_from = PasteSource::Clipboard;
  // Copies the selection to the clipboard; none where no chord does that
  // without reaching the program in the terminal.
  std::optional<KeyChord> copy;
  bool operator==(const ClipboardChords&) const = default;
};

// For a window of this class (WM_CLASS: its instance and class names, either
// of which may name the program): a known terminal emulator's chords, else
// Ctrl+V and Ctrl+C.
ClipboardChords clipboard_chords_for(std::string_view class_instance, std::string_view class_name);

// "Ctrl+Shift+V", "Shift+Insert": for log lines and tests.
std::string chord_text(const KeyChord& chord);

}  // namespace velmora
