// The auto-learn watcher: after a dictation was pasted, it reads the focused
// control of the same application every 1.5 s for up to 60 s, waits until the
// user's edits of the pasted text have settled, and learns them as corrections
// with source "auto". When the application does not expose its text, it gives
// up and suggests the fix-up hotkey. It reads the field once at its start as
// well: what stood there then is nobody's edit, and the control it is of (one
// paragraph of a document, say) is the one it follows. A change is the
// user's only when they typed, deleted, pasted (a key, the middle button or
// a menu's item) or dragged in that application after the paste's chord
// (moving the caret or clicking in the text edits nothing): a field that
// rewrites itself (autocompletion, autocorrect) teaches nothing, and what it
// wrote counts as pasted.
//
// Thread-safety: the watcher runs as a task on the runtime; every service it
// is given must be usable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_context.h"
#include "base/events.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/runtime.h"
#include "db/learning_db.h"
#include "desktop/accessibility.h"
#include "desktop/foreground.h"
#include "desktop/raw_input.h"
#include "learning/edit_match.h"

namespace velmora {

// How one watcher ended; for those who want to know (tests, diagnostics).
enum class AutoLearnEnd {
  Settled,          // the capture stayed the same for the idle threshold
  GaveUp,           // too many captures held nothing of the paste
  LeftApplication,  // the user moved to another application with an edit pending
  TimeLimit,        // 60 s passed
};

// The texts the watchers were started for, newest last, so that a watcher
// leaves to the other dictations into the same application what they pasted
// and what the user made of it. Thread-safe.
class AutoLearnPastes {
 public:
  struct Paste {
    std::uint64_t order = 0;
    std::string app_id;
    std::string text;
  };
  // Remembers a paste (the last kRemembered of them); its place in the order.
  std::uint64_t add(std::string app_id, std::string text);
  // The other pastes remembered for `app_id`, oldest first.
  std::vector<Paste> others(std::string_view app_id, std::uint64_t self) const;

  static constexpr std::size_t kRemembered = 32;

 private:
  mutable Mutex m_mutex;
  std::deque<Paste> m_pastes GUARDED_BY(m_mutex);
  std::uint64_t m_next GUARDED_BY(m_mutex) = 1;
};

// What every watcher shares. The runtime outlives every watcher.
struct AutoLearnServices {
  Runtime* runtime = nullptr;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<LearningDb> db;
  // Asked inline in the task; read on the blocking pool.
  ForegroundWindowQuery* foreground = nullptr;
  AccessibilityReader* accessibility = nullptr;
  // The desktop's presses, to tell the user's edits from the application's
  // own; null: every change counts as the user's.
  RawInput* input = nullptr;
  // Unix seconds for the learned rows; the system clock unless replaced.
  std::function<std::int64_t()> unix_now;
  // Called once, on the task, when a watcher ends; may be empty.
  std::function<void(AutoLearnEnd)> on_end;
  // One for every copy of these services: the watchers they start know each
  // other's pastes. May be null.
  std::shared_ptr<AutoLearnPastes> pastes = std::make_shared<AutoLearnPastes>();
};

inline constexpr std::chrono::milliseconds kAutoLearnTick{1500};
inline constexpr std::chrono::seconds kAutoLearnTimeLimit{60};

// The payload of "auto-learn://applied".
struct AutoLearnApplied {
  std::uint32_t count = 0;
  std::string app;
  std::string sample_wrong;
  std::string sample_right;
};
OrderedJson to_json(const AutoLearnApplied& applied);

// Decides whether to watch this paste and, if so, starts the watcher as a
// detached task. Returns at once. `pasted_at` is where the desktop's input
// stood once the paste's chord had gone out: input after it is the user's.
// Without it (the input did not answer) every change counts as theirs.
void spawn_autolearn_watcher(const AutoLearnServices& services, std::int64_t transcription_id,
                             std::string pasted_text, std::optional<AppContext> paste_ctx,
                             std::optional<InputMark> pasted_at = std::nullopt);

// Looks for the edit of the paste in `captured` (find_edited_text), learns it
// and tells the windows; true when it emitted the events.
bool autolearn_finalize(const AutoLearnServices& services, std::int64_t transcription_id,
                        std::string_view pasted_text, std::string_view captured, const AppContext& paste_ctx,
                        const OtherTexts& others = {});

// Outside text (an application id, an error) for a log line, control
// characters escaped so the line stays one. What the user typed or said is
// never logged, only its length.
std::string log_escaped(std::string_view text);

}  // namespace velmora
