// Synthesised key presses, delivered to whichever window has the keyboard focus.
#pragma once

#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace velmora {

enum class NamedKey { Control, Shift, Alt, Insert };

// The key's name as a keyboard's legend writes it, for chords in logs and errors.
constexpr std::string_view key_name(NamedKey key) {
  switch (key) {
    case NamedKey::Control:
      return "Ctrl";
    case NamedKey::Shift:
      return "Shift";
    case NamedKey::Alt:
      return "Alt";
    case NamedKey::Insert:
      return "Insert";
  }
  return "?";
}
enum class KeyDirection { Press, Release, Click };

// Modifiers held down around one key, pressed in order and released in
// reverse: Ctrl+V, Ctrl+Shift+V, Shift+Insert. A character key is the one that
// types it without Shift (Ctrl+Shift+V holds Shift over the key of 'v').
struct KeyChord {
  std::vector<NamedKey> modifiers;
  std::variant<NamedKey, char32_t> key;
  bool operator==(const KeyChord&) const = default;
};

// One chord's worth of key events; used from one thread at a time. Destroying
// it releases every key it still holds down.
class KeySynthesizer {
 public:
  virtual ~KeySynthesizer() = default;

  virtual Result<void> send_key(NamedKey key, KeyDirection direction) = 0;
  // Sends the key that types `character` in the current keyboard layout.
  virtual Result<void> send_character(char32_t character, KeyDirection direction) = 0;
  // Releases modifier keys the user still holds from a shortcut, so that a
  // chord sent next is not widened by them (Ctrl+V must not become Ctrl+Shift+V).
  // First it waits, at most a second, for the shortcut's other key to be let
  // go: while it is down the desktop may route the keyboard elsewhere.
  virtual Result<void> release_held_modifiers() = 0;
  // Whether another program holds the keyboard grabbed now (an open menu
  // does): every key, a chord too, then goes to it. Asking grabs nothing.
  virtual bool keyboard_grabbed_elsewhere() = 0;
};

// Safe to use from any thread.
class KeySynthesizerFactory {
 public:
  virtual ~KeySynthesizerFactory() = default;
  virtual Result<std::unique_ptr<KeySynthesizer>> create() = 0;
};

// XTest key events on a private X connection per synthesizer.
std::unique_ptr<KeySynthesizerFactory> make_xtest_key_synthesizer_factory();

}  // namespace velmora
