// Moves text into and out of the focused application through the clipboard:
// a dictation is pasted with the chord the application pastes with (Ctrl+V,
// or a terminal's own), a selection is read from the focused control (a
// terminal's: its current selection) or else copied with its copy chord, and
// what the user's clipboard held (every target of it) is put back afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/service_thread.h"
#include "desktop/accessibility.h"
#include "desktop/accessibility_protocol.h"
#include "desktop/foreground.h"
#include "desktop/key_synthesizer.h"
#include "desktop/terminals.h"
#include "desktop/text_clipboard.h"
#include "desktop/wait_clock.h"

namespace velmora {

struct InsertionTimings {
  // How long a pasted text stays on the clipboard at least.
  std::chrono::milliseconds restore_delay{120};
  // Once fetched, a pasted text stays until the target has not fetched it
  // again for this long: a browser fetches once for the paste event and once
  // more to insert the text.
  std::chrono::milliseconds fetch_quiet{300};
  // The longest a pasted text waits, counted from the chord, before the old
  // text is put back anyway: a busy machine's target may take seconds to
  // handle the chord, and fetches the clipboard only then.
  std::chrono::milliseconds fetch_wait{10000};
  std::chrono::milliseconds poll_interval{20};
  // How long a selection capture waits for the copied text.
  std::chrono::milliseconds selection_wait{400};
  // How much longer it waits once the application has taken the clipboard
  // but not yet handed over the copied text (a large one).
  std::chrono::milliseconds copied_transfer_wait{2000};
};

// The most of a selection that is taken, whatever tells it: as much as the
// accessibility helper sends of a text.
constexpr std::size_t kMaxSelectionChars = kMaxHelperTextChars;

// Usable from any thread. One operation runs at a time: a paste holds the
// clipboard until its restore has finished on the restore thread
// ("velmora-paste"), so a capture or a second paste never interleaves with it;
// one that comes meanwhile ends the restore's wait for a first fetch at once.
// The backends, the query and the clock must outlive the inserter; destroying
// it waits for a pending restore and joins the restore thread.
class ClipboardInserter {
 public:
  // Told, on the restore thread, that the application in front (its name;
  // empty when unknown) fetched nothing of the paste of `text` before the old clipboard
  // came back: the text may not have arrived. Told by the paste itself when
  // another program held the keyboard throughout and no chord was sent.
  using UnfetchedPaste = std::function<void(const std::string& app_name, const std::string& text)>;

  // `foreground` names the application in front, whose window class picks the
  // chords and whose process the control that tells the selection must
  // belong to. Without it every application is taken to paste with Ctrl+V and
  // copy with Ctrl+C, and the selection is always copied. `accessibility`,
  // when given, asks the focused control of that application what is
  // selected in it.
  ClipboardInserter(TextClipboard& clipboard, KeySynthesizerFactory& keys, WaitClock& clock,
                    ForegroundWindowQuery* foreground = nullptr, InsertionTimings timings = {},
                    AccessibilityReader* accessibility = nullptr, UnfetchedPaste unfetched = {});
  ~ClipboardInserter();
  ClipboardInserter(const ClipboardInserter&) = delete;
  ClipboardInserter& operator=(const ClipboardInserter&) = delete;

  // Places `text` on the clipboard (and, for xterm, as the selection) and
  // presses the paste chord; returns once the chord is sent. While another
  // program holds the keyboard grabbed (an open menu), it first waits for it
  // to let go, up to fetch_wait; when it never does, nothing is placed or
  // sent, which is logged and told to `unfetched`. The earlier clipboard
  // content (or an empty clipboard, when it could not be read) comes back
  // later on the restore thread, once the target (the window in front's
  // client or process) has fetched the text and its fetches have stopped,
  // or, while the target has fetched nothing, once fetch_wait has passed or
  // the clipboard is wanted for the next operation (either is logged and told
  // to `unfetched`), unless the user has copied something else meanwhile;
  // so does the selection's text. Other programs' fetches (a clipboard
  // manager's) count for nothing. When the keys cannot be sent, `text` stays.
  Result<void> paste_via_clipboard(const std::string& text);

  // The text selected in the application in front now. A terminal: its
  // current selection when it holds one, else what its copy chord (if it has
  // one) puts on the clipboard. Elsewhere: what its focused control says is
  // selected in it, with no key sent and the clipboard untouched (nothing
  // selected there is an answer too, and costs no wait); else what its copy
  // chord puts on the clipboard, with the earlier clipboard content put back
  // before it returns. Never another application's current selection, nor
  // the current selection of an application that is not a terminal: a
  // browser serves it still after the user cleared it. Loses one line break
  // at its end (a terminal's line selection ends with one, which would run
  // the line once pasted) and is cut to kMaxSelectionChars. None when nothing
  // is selected or nothing new arrived in time, or when the application has
  // no copy chord.
  Result<std::optional<std::string>> capture_selection();

  // Places `text` on the clipboard for the user to paste, for good: after any
  // restore in progress, which it cuts short like a paste.
  Result<void> copy_text(const std::string& text);

  // Blocks until no paste or restore is in progress.
  void wait_until_idle();
  // From now on a restore waits for fetches until `latest` at the latest,
  // and then puts the clipboard back: a quit leaves the text being pasted to
  // its target within the quit's own time, not fetch_wait's; a paste waits
  // for an open menu's keyboard grab no longer either. Any thread.
  void wait_for_fetches_until(WaitClock::TimePoint latest) { m_fetch_waits_end = latest; }

 private:
  // What a paste replaced, for the restore.
  struct Saved {
    std::string app_name;  // of the target
    WindowOwner target;    // whose fetches count; zeros: anyone's
    std::string text;      // what was pasted
    std::optional<ClipboardContent> clipboard;
    bool selection_replaced = false;
    std::optional<std::string> selection;
  };

  void acquire();
  void release();
  // Whether another operation waits for the clipboard.
  bool clipboard_wanted();
  bool keyboard_let_go(KeySynthesizer& keys);
  std::optional<ForegroundWindow> window_in_front();
  std::optional<std::optional<std::string>> selection_told_by(const ForegroundWindow& window,
                                                              const ClipboardChords& chords);
  void restore_clipboard_later(Saved saved, WaitClock::TimePoint chord_sent);
  void put_back(std::optional<ClipboardContent> saved);
  void put_back_selection(const std::optional<std::string>& saved);
  Result<void> send_chord(KeySynthesizer& synth, const KeyChord& chord);
  Result<std::optional<std::string>> copy_with(const KeyChord& chord);
  std::string make_sentinel();

  TextClipboard& m_clipboard;
  KeySynthesizerFactory& m_keys;
  WaitClock& m_clock;
  ForegroundWindowQuery* m_foreground;
  InsertionTimings m_timings;
  AccessibilityReader* m_accessibility;
  UnfetchedPaste m_unfetched;
  std::atomic<WaitClock::TimePoint> m_fetch_waits_end{WaitClock::TimePoint::max()};

  Mutex m_busy_mutex;
  ConditionVariable m_busy_changed;
  bool m_busy GUARDED_BY(m_busy_mutex) = false;
  int m_wanted_by GUARDED_BY(m_busy_mutex) = 0;  // callers waiting for it

  // Last: joined first, once no restore is pending. Null when it could not be
  // started: restores then run before the paste returns.
  std::unique_ptr<ServiceThread> m_restorer;
};

}  // namespace velmora
