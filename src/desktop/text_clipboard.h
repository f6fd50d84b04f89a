// The system clipboard as velmora uses it: plain text only.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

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
  // Whether another program has fetched the text placed last. On X11 a paste
  // fetches the data from its owner when it happens, not when the text is placed.
  virtual bool placed_text_fetched() = 0;
};

// An X11 clipboard owner of our own on a private connection and thread.
// Fails when the X display cannot be opened.
Result<std::unique_ptr<TextClipboard>> make_x11_clipboard();

}  // namespace velmora
