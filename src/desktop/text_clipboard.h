// The system clipboard as velmora uses it: text, and whatever it held before
// velmora took it, kept whole to be put back; and the current selection, text
// only: on X11 the PRIMARY selection holds the text selected right now, which
// a middle click pastes (and xterm's Shift+Insert).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "desktop/clipboard_content.h"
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

  // Everything the clipboard holds, to be put back with place_content: each
  // target its owner offers, or its text alone when the targets together
  // would pass kClipboardSaveLimit or the owner lists none. An owner slow to
  // serve some targets is waited for a bounded time, after which what came
  // is kept (the text is asked for first). Returns at once what keep_content
  // saved ahead, when the owner has not changed since. Fails when the
  // clipboard is empty or cannot be reached, or when it holds nothing but
  // targets that cannot be read.
  virtual Result<ClipboardContent> read_content() = 0;
  // While on, another program's clipboard content is saved ahead of the
  // read_content to come: at once, and again whenever the clipboard changes
  // hands; off lets the saved copy go. Returns at once, without waiting for
  // the owner. A backend that cannot tell when the clipboard changes hands
  // saves nothing ahead.
  virtual void keep_content(bool keep) { (void)keep; }
  // Takes the clipboard and serves `content` as it was read.
  virtual Result<void> place_content(ClipboardContent content) = 0;
  // Hands what this process serves on the clipboard, if it still does, to the
  // desktop's clipboard manager, so that it outlives the process; waits up to
  // `within` for the manager to have taken it. Succeeds at once when another
  // program holds the clipboard or no manager runs.
  virtual Result<void> hand_to_clipboard_manager(std::chrono::milliseconds within) {
    (void)within;
    return success();
  }

  // Whether the clipboard still holds what this process placed last, i.e. no
  // other program has copied anything since.
  virtual bool holds_placed_text() = 0;
  // How often the application `app` has fetched the text placed last, from
  // the clipboard or the selection (fetched_by says whose fetch counts). On
  // X11 a paste fetches the data from its owner when it happens, not when the
  // text is placed, and may fetch it twice; a clipboard manager fetches it too.
  virtual std::uint64_t placed_text_fetches_by(const WindowOwner& app) = 0;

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

// Whether a fetch by `requestor` (the owner of the window it asked with) is
// one by `app`: a window of its client or its process. Every fetch counts for
// an application nobody knows.
inline bool fetched_by(const WindowOwner& app, const WindowOwner& requestor) {
  if (app.client == 0 && app.pid <= 0) return true;
  return same_application(app, requestor);
}

// An X11 clipboard and selection owner of our own on a private connection
// and a service thread. `save_limit`: the most that read_content keeps of all
// targets together.
// Fails when the X display cannot be opened.
Result<std::unique_ptr<TextClipboard>> make_x11_clipboard(std::size_t save_limit = kClipboardSaveLimit);

}  // namespace velmora
