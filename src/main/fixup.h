// The fix-up capture: copy the selection, find the recent dictation it came
// from, keep the result for the fix-up window and tell the window about it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/app_context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/strand.h"

namespace velmora {

class LearningDb;
struct AppState;

// What a capture needs of its neighbours.
struct FixupSources {
  std::function<std::optional<AppContext>()> active_app;                  // inline in the task
  std::function<Result<std::optional<std::string>>()> capture_selection;  // blocking
  std::function<std::int64_t()> unix_now;
};

// The result as the page receives it: "no-selection", "no-match" with the
// selection, or "match" with the transcription and the selection.
OrderedJson fixup_no_selection();

class FixupCapture {
 public:
  // The capture's first step runs on `strand`, among the dictation triggers.
  FixupCapture(Runtime& runtime, Strand& strand, LearningDb& db, FixupSources sources);
  ~FixupCapture() { m_token.invalidate_and_wait(); }

  // Runs the capture as a task and calls `done` with the result or an error
  // text. A capture asked for while another runs is refused: two copies
  // through the clipboard at once would read each other's text.
  void find_fixup_match(std::function<void(Result<OrderedJson>)> done);

  // The shortcut's task: the result goes to the pending slot, the fix-up
  // window is shown and focused, and "fixup://event" is emitted.
  void handle_fixup_hotkey(AppState& state);

 private:
  // Clears the running flag when the last step holding it is gone, whatever
  // ended the capture (an answer, an exception, a dropped task).
  using RunningGuard = std::shared_ptr<void>;

  void finish(RunningGuard running, std::optional<std::string> app_filter,
              Result<std::optional<std::string>> copied,
              const std::function<void(Result<OrderedJson>)>& done);

  Runtime& m_runtime;
  Strand& m_strand;
  LearningDb& m_db;
  FixupSources m_sources;
  std::atomic<bool> m_running{false};
  OwnerToken m_token;  // a step under way ends before the members above go
};

}  // namespace velmora
