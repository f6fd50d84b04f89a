#include "desktop/clipboard_insertion.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace velmora {

ClipboardInserter::ClipboardInserter(TextClipboard& clipboard, KeySynthesizerFactory& keys, WaitClock& clock,
                                     ForegroundWindowQuery* foreground, InsertionTimings timings,
                                     AccessibilityReader* accessibility, UnfetchedPaste unfetched)
    : m_clipboard(clipboard),
      m_keys(keys),
      m_clock(clock),
      m_foreground(foreground),
      m_timings(timings),
      m_accessibility(accessibility),
      m_unfetched(std::move(unfetched)) {
  auto restorer = ServiceThread::start("velmora-paste");
  if (restorer) {
    m_restorer = std::move(*restorer);
  } else {
    log_warn("{}; the clipboard is put back before each paste returns", restorer.error());
  }
}

ClipboardInserter::~ClipboardInserter() {
  wait_until_idle();
  m_restorer.reset();
}

void ClipboardInserter::acquire() {
  MutexLock lock(m_busy_mutex);
  ++m_wanted_by;
  m_busy_changed.wait(lock, [this]() REQUIRES(m_busy_mutex) { return !m_busy; });
  --m_wanted_by;
  m_busy = true;
}

bool ClipboardInserter::clipboard_wanted() {
  MutexLock lock(m_busy_mutex);
  return m_wanted_by > 0;
}

void ClipboardInserter::release() {
  // Notified under the lock: a waiter in the destructor cannot return (and
  // destroy the condition variable) before this thread is done with it.
  MutexLock lock(m_busy_mutex);
  m_busy = false;
  m_busy_changed.notify_all();
}

void ClipboardInserter::wait_until_idle() {
  MutexLock lock(m_busy_mutex);
  m_busy_changed.wait(lock, [this]() REQUIRES(m_busy_mutex) { return !m_busy; });
}

static std::optional<std::string> saved_text(Result<std::string> read) {
  if (!read) return std::nullopt;
  return std::move(*read);
}

static std::optional<ClipboardContent> saved_content(Result<ClipboardContent> read) {
  if (!read) return std::nullopt;
  return std::move(*read);
}

static std::string without_one_line_break(std::string text) {
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  return text;
}

std::optional<ForegroundWindow> ClipboardInserter::window_in_front() {
  if (!m_foreground) return std::nullopt;
  auto window = m_foreground->foreground_window();
  if (!window) return std::nullopt;
  return std::move(*window);
}

static ClipboardChords chords_for(const std::optional<ForegroundWindow>& window) {
  return window ? clipboard_chords_for(window->class_instance, window->class_name)
                : clipboard_chords_for("", "");
}

Result<void> ClipboardInserter::send_chord(KeySynthesizer& synth, const KeyChord& chord) {
  VELMORA_TRY(synth.release_held_modifiers());
  for (NamedKey modifier : chord.modifiers) VELMORA_TRY(synth.send_key(modifier, KeyDirection::Press));
  if (const auto* named = std::get_if<NamedKey>(&chord.key)) {
    VELMORA_TRY(synth.send_key(*named, KeyDirection::Click));
  } else {
    VELMORA_TRY(synth.send_character(std::get<char32_t>(chord.key), KeyDirection::Click));
  }
  for (auto it = chord.modifiers.rbegin(); it != chord.modifiers.rend(); ++it)
    VELMORA_TRY(synth.send_key(*it, KeyDirection::Release));
  return success();
}

void ClipboardInserter::put_back(std::optional<ClipboardContent> saved) {
  auto result = saved ? m_clipboard.place_content(std::move(*saved)) : m_clipboard.empty();
  if (!result) log_warn("clipboard restore failed: {}", result.error());
}

void ClipboardInserter::put_back_selection(const std::optional<std::string>& saved) {
  auto result = saved ? m_clipboard.place_selection(*saved) : m_clipboard.empty_selection();
  if (!result) log_warn("selection restore failed: {}", result.error());
}

// An open menu holds the keyboard and would take the chord itself: wait for
// it to let go, as long as a paste waits for its fetch. Whether it did.
bool ClipboardInserter::keyboard_let_go(KeySynthesizer& keys) {
  if (!keys.keyboard_grabbed_elsewhere()) return true;
  log_info("another program holds the keyboard (an open menu?): the paste waits for it to let go");
  const WaitClock::TimePoint start = m_clock.now();
  while (m_clock.now() < m_fetch_waits_end.load() && m_clock.now() - start < m_timings.fetch_wait) {
    m_clock.sleep_for(m_timings.poll_interval);
    if (!keys.keyboard_grabbed_elsewhere()) {
      log_info("the keyboard was let go after {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - start).count());
      return true;
    }
  }
  return false;
}

static std::string named(const std::string& app_name) {
  return app_name.empty() ? "the application in front" : app_name;
}

Result<void> ClipboardInserter::paste_via_clipboard(const std::string& text) {
  acquire();
  const std::optional<ForegroundWindow> target = window_in_front();
  const ClipboardChords chords = chords_for(target);
  Saved saved;
  if (target) {
    saved.app_name = target->app_name;
    saved.target = target->owner;
  }
  if (m_unfetched) saved.text = text;
  // Without keys the text is placed all the same, for the user to paste.
  auto keys = m_keys.create();
  if (keys && !keyboard_let_go(**keys)) {
    log_warn("another program held the keyboard throughout: the dictation was not pasted into {}",
             named(saved.app_name));
    if (m_unfetched) m_unfetched(saved.app_name, text);
    release();
    return success();
  }
  saved.clipboard = saved_content(m_clipboard.read_content());
  if (auto placed = m_clipboard.place_text(text); !placed) {
    release();
    return placed;
  }
  if (chords.paste_from == PasteSource::Selection) {
    saved.selection = saved_text(m_clipboard.read_selection());
    if (auto placed = m_clipboard.place_selection(text); !placed) {
      // The chord would paste whatever is selected: send nothing.
      put_back(std::move(saved.clipboard));
      release();
      return placed;
    }
    saved.selection_replaced = true;
  }
  if (!keys) {
    release();
    return std::move(keys).take_error();
  }
  if (auto sent = send_chord(**keys, chords.paste); !sent) {
    release();
    return sent;
  }
  const WaitClock::TimePoint chord_sent = m_clock.now();
  if (m_restorer) {
    m_restorer->post(unretained(this, [this, saved = std::move(saved), chord_sent]() mutable {
      restore_clipboard_later(std::move(saved), chord_sent);
    }));
  } else {
    restore_clipboard_later(std::move(saved), chord_sent);
  }
  return success();
}

void ClipboardInserter::restore_clipboard_later(Saved saved, WaitClock::TimePoint chord_sent) {
  try {
    m_clock.sleep_for(m_timings.restore_delay);
    // The target fetches the text only when it handles the chord, perhaps
    // more than once: keep it until the fetches have stopped, within the
    // longest wait.
    const auto still_placed = [&] {
      return m_clipboard.holds_placed_text() ||
             (saved.selection_replaced && m_clipboard.holds_placed_selection());
    };
    // Only the target's own fetches count: a clipboard manager reads every
    // new text too, at once or every so often.
    std::uint64_t fetches = m_clipboard.placed_text_fetches_by(saved.target);
    WaitClock::TimePoint last_fetch_seen = m_clock.now();
    bool waited_out = false;
    bool cut_short = false;
    while (still_placed() && m_clock.now() < m_fetch_waits_end.load()) {
      const std::uint64_t now_fetched = m_clipboard.placed_text_fetches_by(saved.target);
      if (now_fetched != fetches) {
        fetches = now_fetched;
        last_fetch_seen = m_clock.now();
      }
      if (fetches > 0 && m_clock.now() - last_fetch_seen >= m_timings.fetch_quiet) break;
      // The next paste or selection read must not wait behind a target that
      // may never fetch; one that has fetched is given its quiet time.
      if (fetches == 0 && clipboard_wanted()) {
        cut_short = true;
        break;
      }
      if (m_clock.now() - chord_sent >= m_timings.fetch_wait) {
        waited_out = true;
        break;
      }
      m_clock.sleep_for(m_timings.poll_interval);
    }
    if (fetches == 0 && (waited_out || cut_short)) {
      if (waited_out) {
        log_warn("{} took nothing of the paste within {} s: the dictation may not have arrived",
                 named(saved.app_name),
                 std::chrono::duration_cast<std::chrono::seconds>(m_timings.fetch_wait).count());
      } else {
        log_warn(
            "{} took nothing of the paste before the clipboard was needed again: the dictation may not "
            "have arrived",
            named(saved.app_name));
      }
      if (m_unfetched) m_unfetched(saved.app_name, saved.text);
    }
    // A newer copy or selection by the user wins over what was saved before the paste.
    if (m_clipboard.holds_placed_text()) put_back(std::move(saved.clipboard));
    if (saved.selection_replaced && m_clipboard.holds_placed_selection()) put_back_selection(saved.selection);
  } catch (const std::exception& e) {
    log_error("clipboard restore failed: {}", e.what());
  }
  release();
}

Result<void> ClipboardInserter::copy_text(const std::string& text) {
  acquire();
  auto placed = m_clipboard.place_text(text);
  release();
  return placed;
}

std::string ClipboardInserter::make_sentinel() {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(m_clock.now().time_since_epoch()).count();
  return fmt::format("__velmora_fixup_sentinel_{}__", nanos);
}

// What is selected right now, from the application itself: no key reaches it
// (Ctrl+C would interrupt a terminal's program), the clipboard stays, and
// nobody waits for a copy. None when the application does not tell.
std::optional<std::optional<std::string>> ClipboardInserter::selection_told_by(
    const ForegroundWindow& window, const ClipboardChords& chords) {
  // A terminal's copy chord copies its screen's selection whatever widget has
  // the focus (its search box, say), and would interrupt its program: only
  // its own selection speaks for it.
  if (chords != clipboard_chords_for("", "")) {
    auto selected = m_clipboard.read_selection_of(window.owner);
    if (selected && !selected->empty()) return std::optional<std::string>(std::move(*selected));
    return std::nullopt;
  }
  // Elsewhere the current selection is not what the user has selected now: a
  // browser keeps serving it once the selection is cleared. Only the focused
  // control of the application in front tells (the focus the helper followed
  // may be another's).
  if (!m_accessibility || window.owner.pid <= 0) return std::nullopt;
  auto told = m_accessibility->focused_element_selection();
  if (!told || told->pid != window.owner.pid) return std::nullopt;
  if (told->text && told->text->empty()) return std::optional<std::string>();
  return std::move(told->text);
}

// A selection is cut to the length the accessibility helper tells of, so a
// megabyte selected does not become a megabyte pasted or compared.
static std::optional<std::string> as_captured(std::optional<std::string> selection) {
  if (!selection) return selection;
  std::string text = without_one_line_break(std::move(*selection));
  std::string cut = cut_to_chars(text, kMaxSelectionChars);
  if (cut.size() != text.size())
    log_info("selection of {} characters cut to {}", utf8_length(text), kMaxSelectionChars);
  return cut;
}

Result<std::optional<std::string>> ClipboardInserter::capture_selection() {
  acquire();
  const std::optional<ForegroundWindow> window = window_in_front();
  const ClipboardChords chords = chords_for(window);
  if (window) {
    if (auto told = selection_told_by(*window, chords)) {
      release();
      return as_captured(std::move(*told));
    }
  }
  Result<std::optional<std::string>> copied = std::optional<std::string>();
  if (chords.copy) copied = copy_with(*chords.copy);
  release();
  if (!copied) return copied;
  return as_captured(std::move(*copied));
}

Result<std::optional<std::string>> ClipboardInserter::copy_with(const KeyChord& chord) {
  std::optional<ClipboardContent> saved = saved_content(m_clipboard.read_content());
  const std::string sentinel = make_sentinel();
  (void)m_clipboard.place_text(sentinel);

  // By hand: the clipboard is put back first.
  auto keys = m_keys.create();
  if (!keys) {
    put_back(std::move(saved));
    return std::move(keys).take_error();
  }
  if (auto sent = send_chord(**keys, chord); !sent) {
    put_back(std::move(saved));
    return std::move(sent).take_error();
  }
  keys->reset();

  std::optional<std::string> selection;
  const WaitClock::TimePoint start = m_clock.now();
  for (;;) {
    m_clock.sleep_for(m_timings.poll_interval);
    auto text = m_clipboard.read_text();
    if (text && *text != sentinel) {
      selection = std::move(*text);
      break;
    }
    // Once the application has taken the clipboard the copy has come, and a
    // large one may take its owner a while to hand over.
    const auto waited = m_clock.now() - start;
    if (waited >= m_timings.selection_wait &&
        (m_clipboard.holds_placed_text() ||
         waited >= m_timings.selection_wait + m_timings.copied_transfer_wait))
      break;
  }

  put_back(std::move(saved));
  return selection;
}

}  // namespace velmora
