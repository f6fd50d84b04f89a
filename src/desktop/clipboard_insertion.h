// Moves text into and out of the focused application through the clipboard:
// a dictation is pasted with Ctrl+V, a selection is copied with Ctrl+C, and in
// both cases the user's clipboard text is put back afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "desktop/key_synthesizer.h"
#include "desktop/text_clipboard.h"
#include "desktop/wait_clock.h"

namespace velmora {

struct InsertionTimings {
  // How long a pasted text stays on the clipboard at least.
  std::chrono::milliseconds restore_delay{120};
  // The longest a pasted text waits, counted from the chord, for the target
  // to fetch it before the old text is put back anyway.
  std::chrono::milliseconds fetch_grace{1000};
  std::chrono::milliseconds poll_interval{20};
  // How long a selection capture waits for the copied text.
  std::chrono::milliseconds selection_wait{400};
};

// Usable from any thread. One operation runs at a time: a paste holds the
// clipboard until its restore has finished on the restore thread, so a capture
// or a second paste never interleaves with it. The backends and the clock must
// outlive the inserter; destroying it waits for a pending restore.
class ClipboardInserter {
 public:
  ClipboardInserter(TextClipboard& clipboard, KeySynthesizerFactory& keys, WaitClock& clock,
                    InsertionTimings timings = {});
  ~ClipboardInserter();
  ClipboardInserter(const ClipboardInserter&) = delete;
  ClipboardInserter& operator=(const ClipboardInserter&) = delete;

  // Places `text` on the clipboard and presses Ctrl+V; returns once the chord
  // is sent. The earlier clipboard text (or an empty clipboard, when it held no
  // text) comes back later on a thread of its own, unless the user has copied
  // something else meanwhile. When the keys cannot be sent, `text` stays.
  Result<void> paste_via_clipboard(const std::string& text);

  // Presses Ctrl+C and returns the text the focused application copied, as the
  // clipboard gives it; none when nothing new arrived in time. The earlier
  // clipboard content is put back before it returns.
  Result<std::optional<std::string>> capture_selection();

  // Blocks until no paste or restore is in progress.
  void wait_until_idle();

 private:
  void acquire();
  void release();
  void restore_clipboard_later(std::optional<std::string> saved, WaitClock::TimePoint chord_sent);
  void put_back(const std::optional<std::string>& saved);
  Result<void> send_chord(char32_t letter);
  std::string make_sentinel();

  TextClipboard& m_clipboard;
  KeySynthesizerFactory& m_keys;
  WaitClock& m_clock;
  InsertionTimings m_timings;

  std::mutex m_busy_mutex;
  std::condition_variable m_busy_changed;
  bool m_busy = false;
};

}  // namespace velmora
