#include "desktop/clipboard_insertion.h"

#include <fmt/format.h>

#include <exception>
#include <thread>
#include <utility>

#include "base/log.h"

namespace velmora {

ClipboardInserter::ClipboardInserter(TextClipboard& clipboard, KeySynthesizerFactory& keys, WaitClock& clock,
                                     InsertionTimings timings)
    : m_clipboard(clipboard), m_keys(keys), m_clock(clock), m_timings(timings) {}

ClipboardInserter::~ClipboardInserter() { wait_until_idle(); }

void ClipboardInserter::acquire() {
  std::unique_lock lock(m_busy_mutex);
  m_busy_changed.wait(lock, [this] { return !m_busy; });
  m_busy = true;
}

void ClipboardInserter::release() {
  // Notified under the lock: a waiter in the destructor cannot return (and
  // destroy the condition variable) before this thread is done with it.
  std::lock_guard lock(m_busy_mutex);
  m_busy = false;
  m_busy_changed.notify_all();
}

void ClipboardInserter::wait_until_idle() {
  std::unique_lock lock(m_busy_mutex);
  m_busy_changed.wait(lock, [this] { return !m_busy; });
}

static std::optional<std::string> read_saved_text(TextClipboard& clipboard) {
  auto text = clipboard.read_text();
  if (!text) return std::nullopt;
  return std::move(*text);
}

Result<void> ClipboardInserter::send_chord(char32_t letter) {
  auto keys = m_keys.create();
  if (!keys) return std::move(keys).take_error();
  KeySynthesizer& synth = **keys;
  VELMORA_TRY(synth.release_held_modifiers());
  VELMORA_TRY(synth.send_key(NamedKey::Control, KeyDirection::Press));
  VELMORA_TRY(synth.send_character(letter, KeyDirection::Click));
  VELMORA_TRY(synth.send_key(NamedKey::Control, KeyDirection::Release));
  return success();
}

void ClipboardInserter::put_back(const std::optional<std::string>& saved) {
  auto result = saved ? m_clipboard.place_text(*saved) : m_clipboard.empty();
  if (!result) log_warn("clipboard restore failed: {}", result.error());
}

Result<void> ClipboardInserter::paste_via_clipboard(const std::string& text) {
  acquire();
  std::optional<std::string> saved = read_saved_text(m_clipboard);
  if (auto placed = m_clipboard.place_text(text); !placed) {
    release();
    return placed;
  }
  if (auto sent = send_chord('v'); !sent) {
    release();
    return sent;
  }
  const WaitClock::TimePoint chord_sent = m_clock.now();
  try {
    std::thread([this, saved = std::move(saved), chord_sent]() mutable {
      restore_clipboard_later(std::move(saved), chord_sent);
    }).detach();
  } catch (const std::exception&) {
    // No thread to be had: restore here rather than lose the user's text.
    restore_clipboard_later(std::move(saved), chord_sent);
  }
  return success();
}

void ClipboardInserter::restore_clipboard_later(std::optional<std::string> saved, WaitClock::TimePoint chord_sent) {
  try {
    m_clock.sleep_for(m_timings.restore_delay);
    // The target fetches the text only when it handles the chord: keep it on
    // the clipboard until then, within the grace period.
    while (!m_clipboard.placed_text_fetched() && m_clipboard.holds_placed_text() &&
           m_clock.now() - chord_sent < m_timings.fetch_grace) {
      m_clock.sleep_for(m_timings.poll_interval);
    }
    // A newer copy by the user wins over the text saved before the paste.
    if (m_clipboard.holds_placed_text()) put_back(saved);
  } catch (const std::exception& e) {
    log_error("clipboard restore failed: {}", e.what());
  }
  release();
}

std::string ClipboardInserter::make_sentinel() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(m_clock.now().time_since_epoch()).count();
  return fmt::format("__velmora_fixup_sentinel_{}__", nanos);
}

Result<std::optional<std::string>> ClipboardInserter::capture_selection() {
  acquire();
  std::optional<std::string> saved = read_saved_text(m_clipboard);
  const std::string sentinel = make_sentinel();
  (void)m_clipboard.place_text(sentinel);

  if (auto sent = send_chord('c'); !sent) {
    put_back(saved);
    release();
    return std::move(sent).take_error();
  }

  std::optional<std::string> selection;
  const WaitClock::TimePoint start = m_clock.now();
  for (;;) {
    m_clock.sleep_for(m_timings.poll_interval);
    auto text = m_clipboard.read_text();
    if (text && *text != sentinel) {
      selection = std::move(*text);
      break;
    }
    if (m_clock.now() - start >= m_timings.selection_wait) break;
  }

  put_back(saved);
  release();
  return selection;
}

}  // namespace velmora
