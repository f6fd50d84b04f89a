/*
 * In-memory doubles for the clipboard, the key synthesiser and the wait clock, each guarding its
 * state with its own mutex. FakeClipboard keeps the clipboard and the selection side by side.
 * Flags record whether the client placed each one, a shared list records who fetched what was
 * placed, and setters script faults and a read hook. Synthesizers made by
 * FakeKeySynthesizerFactory report each event through record, which keeps the global log and the
 * keys still down. A synthesizer's destructor releases whatever it left pressed. FakeWaitClock
 * either moves time forward on each sleep or parks sleepers until advance reaches their wake time.
 */
#include "desktop/fake_input.h"

#include <algorithm>
#include <set>
#include <utility>

namespace velmora {

// --- FakeClipboard

Result<std::string> FakeClipboard::read_text() {
  // The hook and the read number are copied under the lock and used after it, so the hook can call
  // back into this clipboard without deadlocking on the non-recursive mutex.
  std::function<void(int)> hook;
  int number = 0;
  Result<std::string> result = Error{"the clipboard holds no text"};
  {
    std::lock_guard lock(m_mutex);
    // Shares its counter with read_content, so the numbers passed to the hook run 1, 2, 3 across
    // both kinds of read.
    number = ++m_reads;
    hook = m_on_read;
    // A scripted read error takes precedence over any stored text. With neither set, the read
    // fails with the default error.
    if (m_read_error)
      result = Error{*m_read_error};
    else if (m_text)
      result = *m_text;
  }
  if (hook) hook(number);
  return result;
}

// Reads follow this order: a scripted error first, then another program's targets, then a plain
// text wrapped by of_text, and otherwise the empty-clipboard error.
Result<ClipboardContent> FakeClipboard::read_content() {
  std::function<void(int)> hook;
  int number = 0;
  Result<ClipboardContent> result = Error{"the clipboard is empty"};
  {
    std::lock_guard lock(m_mutex);
    number = ++m_reads;
    hook = m_on_read;
    if (m_read_error)
      result = Error{*m_read_error};
    else if (!m_targets.empty())
      result = ClipboardContent{m_targets, {}};
    else if (m_text)
      result = ClipboardContent::of_text(*m_text);
  }
  if (hook) hook(number);
  return result;
}

Result<void> FakeClipboard::place_content(ClipboardContent content) {
  std::lock_guard lock(m_mutex);
  if (m_place_error) return Error{*m_place_error};
  // Keeps m_text in step with the placed content, so text(), read_text and fetch see the text form
  // of what was placed.
  m_text = text_of(content);
  m_targets = std::move(content.targets);
  m_ours = true;
  // Fetch counts only cover the latest placement; earlier pastes are forgotten.
  m_fetchers.clear();
  return success();
}

Result<void> FakeClipboard::place_text(const std::string& text) {
  std::lock_guard lock(m_mutex);
  if (m_place_error) return Error{*m_place_error};
  m_text = text;
  m_targets.clear();
  m_ours = true;
  m_fetchers.clear();
  return success();
}

Result<void> FakeClipboard::empty() {
  std::lock_guard lock(m_mutex);
  m_text.reset();
  m_targets.clear();
  m_ours = false;
  return success();
}

bool FakeClipboard::holds_placed_text() {
  std::lock_guard lock(m_mutex);
  return m_ours;
}

// Counts recorded fetchers that fetched_by matches with app. Fetches of the selection land in the
// same list, so they count too.
std::uint64_t FakeClipboard::placed_text_fetches_by(const WindowOwner& app) {
  std::lock_guard lock(m_mutex);
  return static_cast<std::uint64_t>(std::count_if(
      m_fetchers.begin(), m_fetchers.end(), [&](const WindowOwner& by) { return fetched_by(app, by); }));
}

// Copies by another program clear the ours flag. Later fetches are then not recorded, and
// holds_placed_text turns false.
void FakeClipboard::copy_text_elsewhere(std::string text) {
  std::lock_guard lock(m_mutex);
  m_text = std::move(text);
  m_targets.clear();
  m_ours = false;
}

void FakeClipboard::copy_image_elsewhere() {
  copy_targets_elsewhere({{"image/png", "image/png", 8, "\x89PNG\r\n"}});
}

void FakeClipboard::copy_targets_elsewhere(std::vector<ClipboardTarget> targets) {
  std::lock_guard lock(m_mutex);
  // The text is derived from a copy of the targets, because they are moved into m_targets on the
  // next line.
  m_text = text_of(ClipboardContent{targets, {}});
  m_targets = std::move(targets);
  m_ours = false;
}

std::optional<std::string> FakeClipboard::fetch(WindowOwner by) {
  std::lock_guard lock(m_mutex);
  // Only pastes of what the client placed are recorded; the text is returned either way.
  if (m_ours) m_fetchers.push_back(by);
  return m_text;
}

Result<std::string> FakeClipboard::read_selection_of(const WindowOwner& app) {
  std::lock_guard lock(m_mutex);
  if (!m_selection) return Error{"no text is selected"};
  // Refused both when the client owns the selection and when some other application owns it. Only
  // the application's own selection is returned.
  if (m_selection_ours || !same_application(app, m_selection_owner))
    return Error{"another application holds the selection"};
  return *m_selection;
}

// Unlike read_selection_of, this returns the selection whoever owns it.
Result<std::string> FakeClipboard::read_selection() {
  std::lock_guard lock(m_mutex);
  if (!m_selection) return Error{"no text is selected"};
  return *m_selection;
}

Result<void> FakeClipboard::place_selection(const std::string& text) {
  std::lock_guard lock(m_mutex);
  if (m_place_selection_error) return Error{*m_place_selection_error};
  m_selection = text;
  m_selection_ours = true;
  // Resetting the owner means a later read_selection_of from another application still sees ours
  // and fails.
  m_selection_owner = {};
  m_fetchers.clear();
  return success();
}

Result<void> FakeClipboard::empty_selection() {
  std::lock_guard lock(m_mutex);
  m_selection.reset();
  m_selection_ours = false;
  return success();
}

bool FakeClipboard::holds_placed_selection() {
  std::lock_guard lock(m_mutex);
  return m_selection_ours;
}

void FakeClipboard::select_elsewhere(std::string text, WindowOwner owner) {
  std::lock_guard lock(m_mutex);
  m_selection = std::move(text);
  m_selection_owner = owner;
  m_selection_ours = false;
}

std::optional<std::string> FakeClipboard::fetch_selection(WindowOwner by) {
  std::lock_guard lock(m_mutex);
  // Records into m_fetchers like fetch does, while the client owns the selection.
  if (m_selection_ours) m_fetchers.push_back(by);
  return m_selection;
}

std::optional<std::string> FakeClipboard::selection() {
  std::lock_guard lock(m_mutex);
  return m_selection;
}

std::optional<std::string> FakeClipboard::text() {
  std::lock_guard lock(m_mutex);
  return m_text;
}

std::vector<ClipboardTarget> FakeClipboard::targets() {
  std::lock_guard lock(m_mutex);
  return m_targets;
}

bool FakeClipboard::holds_non_text() {
  std::lock_guard lock(m_mutex);
  // True only for targets without any text, such as after copy_image_elsewhere if text_of yields
  // none.
  return !m_targets.empty() && !m_text;
}

int FakeClipboard::read_count() {
  std::lock_guard lock(m_mutex);
  return m_reads;
}

void FakeClipboard::fail_place(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_place_error = std::move(error);
}

void FakeClipboard::fail_read(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_read_error = std::move(error);
}

void FakeClipboard::fail_place_selection(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_place_selection_error = std::move(error);
}

void FakeClipboard::on_read(std::function<void(int)> hook) {
  std::lock_guard lock(m_mutex);
  m_on_read = std::move(hook);
}

// --- FakeKeySynthesizerFactory

class FakeKeySynthesizer final : public KeySynthesizer {
 public:
  // Holds the factory by reference, so the factory must outlive every synthesizer it created.
  explicit FakeKeySynthesizer(FakeKeySynthesizerFactory& factory) : m_factory(factory) {}
  // Records a Release for each key this synthesizer still holds, so keys_left_down can come back
  // empty even when the caller forgot to release them. These releases skip the fail index and the
  // hook.
  ~FakeKeySynthesizer() override { m_factory.release_all(m_held); }

  Result<void> send_key(NamedKey key, KeyDirection direction) override {
    switch (key) {
      case NamedKey::Control:
        return send("Control", direction);
      case NamedKey::Shift:
        return send("Shift", direction);
      case NamedKey::Alt:
        return send("Alt", direction);
      case NamedKey::Insert:
        return send("Insert", direction);
    }
    // Reached only for a NamedKey value outside the four cases above.
    return Error{"unknown key"};
  }
  Result<void> send_character(char32_t character, KeyDirection direction) override {
    std::string name;
    // ASCII characters are named by themselves; others are named by their decimal code point, e.g.
    // U+00E9 becomes "U+233".
    if (character < 0x80)
      name = std::string(1, static_cast<char>(character));
    else
      name = "U+" + std::to_string(static_cast<unsigned long>(character));
    return send(name, direction);
  }
  // Logged as a single "modifiers" Release. m_held and the factory's down list are left as they
  // are.
  Result<void> release_held_modifiers() override {
    return m_factory.record({"modifiers", KeyDirection::Release});
  }
  bool keyboard_grabbed_elsewhere() override { return m_factory.grabbed_elsewhere(); }

 private:
  Result<void> send(const std::string& name, KeyDirection direction) {
    VELMORA_TRY(m_factory.record({name, direction}));
    // m_held tracks this synthesizer's own presses, so its destructor releases only its own keys.
    // Erase drops every copy of the name.
    if (direction == KeyDirection::Press) m_held.push_back(name);
    if (direction == KeyDirection::Release) std::erase(m_held, name);
    return success();
  }

  FakeKeySynthesizerFactory& m_factory;
  std::vector<std::string> m_held;
};

Result<std::unique_ptr<KeySynthesizer>> FakeKeySynthesizerFactory::create() {
  std::lock_guard lock(m_mutex);
  if (m_create_error) return Error{*m_create_error};
  // Each synthesizer reports back to this factory, so events from all of them share one log and
  // one event numbering.
  return std::unique_ptr<KeySynthesizer>(std::make_unique<FakeKeySynthesizer>(*this));
}

Result<void> FakeKeySynthesizerFactory::record(FakeKeyEvent event) {
  std::function<void(const FakeKeyEvent&)> hook;
  {
    std::lock_guard lock(m_mutex);
    // The index counts events from every synthesizer. For example, fail_event(2) makes the third
    // recorded event fail.
    const int index = static_cast<int>(m_events.size());
    // The failing event is still logged, as "failed <key>", but it is not added to the down list
    // and the hook is not run.
    if (m_fail_index && *m_fail_index == index) {
      m_events.push_back({"failed " + event.key, event.direction});
      return Error{m_fail_error};
    }
    m_events.push_back(event);
    if (event.direction == KeyDirection::Press) m_down.push_back(event.key);
    if (event.direction == KeyDirection::Release) std::erase(m_down, event.key);
    // The hook is copied under the lock and run after it, so it can send further events through a
    // synthesizer without deadlocking.
    hook = m_hook;
  }
  if (hook) hook(event);
  return success();
}

// Appends releases straight to the log without checking the fail index, so destructor releases
// always appear.
void FakeKeySynthesizerFactory::release_all(const std::vector<std::string>& held) {
  std::lock_guard lock(m_mutex);
  for (const auto& key : held) {
    m_events.push_back({key, KeyDirection::Release});
    std::erase(m_down, key);
  }
}

std::vector<FakeKeyEvent> FakeKeySynthesizerFactory::events() {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::vector<std::string> FakeKeySynthesizerFactory::keys_left_down() {
  std::lock_guard lock(m_mutex);
  return m_down;
}

bool FakeKeySynthesizerFactory::grabbed_elsewhere() {
  std::function<bool()> grabbed;
  {
    std::lock_guard lock(m_mutex);
    grabbed = m_grabbed;
  }
  // The function is copied under the lock and called outside it. With no function set, the answer
  // is false.
  return grabbed && grabbed();
}

void FakeKeySynthesizerFactory::grab_elsewhere(std::function<bool()> grabbed) {
  std::lock_guard lock(m_mutex);
  m_grabbed = std::move(grabbed);
}

void FakeKeySynthesizerFactory::fail_create(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_create_error = std::move(error);
}

// Passing std::nullopt turns the fault off.
void FakeKeySynthesizerFactory::fail_event(std::optional<int> index, std::string error) {
  std::lock_guard lock(m_mutex);
  m_fail_index = index;
  m_fail_error = std::move(error);
}

void FakeKeySynthesizerFactory::on_event(std::function<void(const FakeKeyEvent&)> hook) {
  std::lock_guard lock(m_mutex);
  m_hook = std::move(hook);
}

// --- FakeWaitClock

WaitClock::TimePoint FakeWaitClock::now() {
  std::lock_guard lock(m_mutex);
  return TimePoint(m_now);
}

void FakeWaitClock::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(m_mutex);
  // Auto mode: time jumps forward at once and the sleep returns without blocking.
  if (!m_manual) {
    m_now += duration;
    return;
  }
  const auto until = m_now + duration;
  // A multiset, because several threads may share a wake time. The iterator removes exactly this
  // sleeper's entry.
  auto entry = m_sleepers.insert(until);
  // Wakes any wait_for_sleeper that is waiting for a sleeper to arrive.
  m_changed.notify_all();
  // Blocks until advance brings the time to the wake time. For example, with now at 100,
  // sleep_for(50) waits until advance moves now to 150 or later.
  m_changed.wait(lock, [&] { return m_now >= until; });
  m_sleepers.erase(entry);
}

void FakeWaitClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(m_mutex);
  m_now += duration;
  // Wakes all sleepers; each rechecks its own wake time, along with any wait_for_sleeper.
  m_changed.notify_all();
}

// Looks only at the latest wake time. With now at 100, a sleeper due at 150 satisfies it, but once
// advance reaches 150, a new sleep is needed.
void FakeWaitClock::wait_for_sleeper() {
  std::unique_lock lock(m_mutex);
  // A sleeper whose time has already come is about to wake, not waiting.
  m_changed.wait(lock, [&] { return !m_sleepers.empty() && *m_sleepers.rbegin() > m_now; });
}

// The total of all sleeps in auto mode, or of all advances in manual mode, since the clock started
// at zero.
std::chrono::milliseconds FakeWaitClock::elapsed() {
  std::lock_guard lock(m_mutex);
  return m_now;
}

}  // namespace velmora
