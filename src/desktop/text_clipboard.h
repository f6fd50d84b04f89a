// The system clipboard as velmora uses it, plain text only, and the current
// selection: on X11 the PRIMARY selection holds the text selected right now,
// which a middle click pastes (and xterm's Shift+Insert).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "desktop/window_owner.h"

namespace velmora {

// Every call may be made from any thread; each one is complete when it returns.
class TextClipboard {
 public:
  virtual ~TextClipboard() = default;

  // Fails when the clipboard holds no text or cannot be reached.
  virtual Result<std::string> read_text() = 0;
  virtual Result<void> place_text(const std::string& text) = 0;
  // Leaves the clipboard with no content at all.
  virtual Result<void> empty() = 0;

  // Whether the clipboard still holds what this process placed last, i.e. no
  // other program has copied anything since.
  virtual bool holds_placed_text() = 0;
  // How often other programs have fetched the text placed last, from the
  // clipboard or the selection. On X11 a paste fetches the data from its owner
  // when it happens, not when the text is placed, and may fetch it twice.
  virtual std::uint64_t placed_text_fetches() = 0;

  // The selected text, when what holds the selection belongs to `app`. A
  // toolkit holds it through a hidden window of its own, so the holder is
  // compared by client and process, not by window. Fails when nothing is
  // selected, when another application (velmora too) holds the selection or
  // when it is not text.
  virtual Result<std::string> read_selection_of(const WindowOwner& app) = 0;
  // The selected text, whoever holds it.
  virtual Result<std::string> read_selection() = 0;
  // The clipboard's calls above, for the selection.
  virtual Result<void> place_selection(const std::string& text) = 0;
  virtual Result<void> empty_selection() = 0;
  virtual bool holds_placed_selection() = 0;
};

// An X11 clipboard and selection owner of our own on a private connection
// and a service thread.
// Fails when the X display cannot be opened.
Result<std::unique_ptr<TextClipboard>> make_x11_clipboard();

}  // namespace velmora
