// Test doubles of the clipboard, the key synthesiser and the wait clock, for
// the tests of every module that pastes or captures text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/key_synthesizer.h"
#include "desktop/text_clipboard.h"
#include "desktop/wait_clock.h"

namespace velmora {

// An in-memory clipboard and selection. The clipboard holds a text, nothing,
// or another program's targets (an image, say, with or without a text); the
// selection a text held by some application, or nothing. Thread-safe.
class FakeClipboard final : public TextClipboard {
 public:
  Result<std::string> read_text() override;
  Result<void> place_text(const std::string& text) override;
  Result<void> empty() override;
  // Counted as reads, and seen by on_read, like read_text.
  Result<ClipboardContent> read_content() override;
  Result<void> place_content(ClipboardContent content) override;
  bool holds_placed_text() override;
  std::uint64_t placed_text_fetches_by(const WindowOwner& app) override;
  Result<std::string> read_selection_of(const WindowOwner& app) override;
  Result<std::string> read_selection() override;
  Result<void> place_selection(const std::string& text) override;
  Result<void> empty_selection() override;
  bool holds_placed_selection() override;

  // What another program does.
  void copy_text_elsewhere(std::string text);
  // An image/png target, with no text.
  void copy_image_elsewhere();
  void copy_targets_elsewhere(std::vector<ClipboardTarget> targets);
  // A paste by the target (of the application `by`): fetches the text and returns it.
  std::optional<std::string> fetch(WindowOwner by = {});
  // What an application does when the user selects text in it.
  void select_elsewhere(std::string text, WindowOwner owner);
  // A paste of the selection (xterm's Shift+Insert): fetches it and returns it.
  std::optional<std::string> fetch_selection(WindowOwner by = {});
  std::optional<std::string> selection();

  std::optional<std::string> text();
  // What the clipboard holds beside a plain text, if anything.
  std::vector<ClipboardTarget> targets();
  bool holds_non_text();
  int read_count();

  // Faults: while set, the call fails with this text.
  void fail_place(std::optional<std::string> error);
  void fail_read(std::optional<std::string> error);
  void fail_place_selection(std::optional<std::string> error);
  // Runs after every read, with the read's 1-based number (outside the lock).
  void on_read(std::function<void(int)> hook);

 private:
  std::mutex m_mutex;
  std::optional<std::string> m_text;
  std::vector<ClipboardTarget> m_targets;
  bool m_ours = false;
  std::vector<WindowOwner> m_fetchers;  // one for each fetch of what we placed
  int m_reads = 0;
  std::optional<std::string> m_place_error;
  std::optional<std::string> m_read_error;
  std::optional<std::string> m_place_selection_error;
  std::function<void(int)> m_on_read;
  std::optional<std::string> m_selection;
  WindowOwner m_selection_owner;
  bool m_selection_ours = false;
};

struct FakeKeyEvent {
  // "Control", "Shift", "Alt", "Insert", a character, or "modifiers" for
  // release_held_modifiers.
  std::string key;
  KeyDirection direction = KeyDirection::Click;
  bool operator==(const FakeKeyEvent&) const = default;
};

// Records the key events of every synthesizer it creates. Thread-safe.
class FakeKeySynthesizerFactory final : public KeySynthesizerFactory {
 public:
  Result<std::unique_ptr<KeySynthesizer>> create() override;

  std::vector<FakeKeyEvent> events();
  // Keys pressed and not released once every synthesizer is gone: should be none.
  std::vector<std::string> keys_left_down();

  void fail_create(std::optional<std::string> error);
  // Whether another program holds the keyboard grabbed, asked at each look;
  // never by default.
  void grab_elsewhere(std::function<bool()> grabbed);
  // The event with this 0-based number (over all synthesizers) fails.
  void fail_event(std::optional<int> index, std::string error = "key event failed");
  // Runs after each successful event: the "focused application" reacting.
  void on_event(std::function<void(const FakeKeyEvent&)> hook);

 private:
  friend class FakeKeySynthesizer;
  Result<void> record(FakeKeyEvent event);
  bool grabbed_elsewhere();
  void release_all(const std::vector<std::string>& held);

  std::mutex m_mutex;
  std::vector<FakeKeyEvent> m_events;
  std::vector<std::string> m_down;
  std::optional<std::string> m_create_error;
  std::optional<int> m_fail_index;
  std::string m_fail_error;
  std::function<void(const FakeKeyEvent&)> m_hook;
  std::function<bool()> m_grabbed;
};

// A clock that sleeps instantly (auto mode) or only when the test advances it
// (manual mode). Thread-safe.
class FakeWaitClock final : public WaitClock {
 public:
  explicit FakeWaitClock(bool manual = false) : m_manual(manual) {}
  TimePoint now() override;
  void sleep_for(std::chrono::milliseconds duration) override;

  // Manual mode: moves time on and wakes the sleepers whose time has come.
  void advance(std::chrono::milliseconds duration);
  // Manual mode: blocks until some thread sleeps past the current time.
  void wait_for_sleeper();
  std::chrono::milliseconds elapsed();

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_manual;
  std::chrono::milliseconds m_now{0};
  std::multiset<std::chrono::milliseconds> m_sleepers;  // their wake-up times
};

}  // namespace velmora
