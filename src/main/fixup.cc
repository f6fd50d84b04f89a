/*
 * Runs the fix-up capture in three steps. On the strand it reads the application in front. On the
 * runtime's blocking pool it copies the selection. In finish() it searches the learning database
 * and builds the page's JSON. One atomic flag refuses overlapping captures, and a shared_ptr guard
 * carried through every step clears it. handle_fixup_hotkey stores the result in the pending slot,
 * shows the fix-up window and emits the event.
 */
#include "main/fixup.h"

#include "base/exception_text.h"
#include "base/log.h"
#include "base/text.h"
#include "db/transcriptions.h"
#include "main/app_state.h"
#include "shell/shell.h"

namespace velmora {

namespace {

// Only dictations from the last 1800 seconds are searched; the candidate count and the minimum
// ratio are passed on unchanged to find_matching_transcription.
constexpr std::int64_t kWindowSeconds = 1800;
constexpr std::int64_t kCandidates = 50;
constexpr double kMinimumRatio = 0.6;

}  // namespace

OrderedJson fixup_no_selection() { return OrderedJson{{"kind", "no-selection"}}; }

FixupCapture::FixupCapture(Runtime& runtime, Strand& strand, LearningDb& db, FixupSources sources)
    : m_runtime(runtime), m_strand(strand), m_db(db), m_sources(std::move(sources)) {}

void FixupCapture::find_fixup_match(std::function<void(Result<OrderedJson>)> done) {
  // exchange returns the previous value, so only the caller that flips the flag from false to true
  // goes on.
  if (m_running.exchange(true)) {
    done(Error{"a fix-up capture is already running"});
    return;
  }
  // A null pointer with a deleter: the deleter clears the flag when the last copy of the guard is
  // destroyed, even if a step is dropped without running.
  RunningGuard running(nullptr, m_token.bind([this](void*) { m_running = false; }));
  m_strand.post(m_token.bind([this, running = std::move(running), done = std::move(done)]() mutable {
    std::optional<std::string> app_filter;
    try {
      if (auto app = m_sources.active_app()) app_filter = app->app_id;
    } catch (...) {
      // Then every application's dictations are searched, as with no window in front.
      log_error("fix-up: the application in front is unknown: {}", exception_text(std::current_exception()));
    }
    // Exceptions from the copy become an error Result, so the completion always receives a value
    // to pass to finish.
    m_runtime.run_blocking_then(
        detached([capture_selection = m_sources.capture_selection]() -> Result<std::optional<std::string>> {
          try {
            return capture_selection();
          } catch (...) {
            return fail("copy join: {}", exception_text(std::current_exception()));
          }
        }),
        m_token.bind([this, running = std::move(running), app_filter = std::move(app_filter),
                      done = std::move(done)](Result<std::optional<std::string>> copied) mutable {
          finish(std::move(running), app_filter, std::move(copied), done);
        }));
  }));
}

void FixupCapture::finish(RunningGuard running, std::optional<std::string> app_filter,
                          Result<std::optional<std::string>> copied,
                          const std::function<void(Result<OrderedJson>)>& done) {
  // Each early return gives one kind of answer; a failed copy or search passes its error on to
  // done.
  const auto answer = [&]() -> Result<OrderedJson> {
    VELMORA_TRY(copied);
    if (!*copied) return fixup_no_selection();
    const std::string selection(trim_white_space(**copied));
    if (selection.empty()) return fixup_no_selection();
    // For example, with now at 10000 the search starts at 8200.
    const std::int64_t since = m_sources.unix_now() - kWindowSeconds;
    VELMORA_ASSIGN_OR_RETURN(auto found, find_matching_transcription(m_db, selection, app_filter, since,
                                                                     kCandidates, kMinimumRatio));
    if (!found) return OrderedJson{{"kind", "no-match"}, {"selection", selection}};
    return OrderedJson{{"kind", "match"}, {"transcription", page_json(*found)}, {"selection", selection}};
  }();
  // This copy of the guard is released before done runs, so once no other copy remains, a capture
  // started from inside done is not refused.
  running.reset();
  done(answer);
}

void FixupCapture::handle_fixup_hotkey(AppState& state) {
  find_fixup_match([&state](Result<OrderedJson> result) {
    // Errors are only logged: nothing is stored and no event is sent.
    if (!result) {
      log_error("Fixup error: {}", result.error());
      return;
    }
    const OrderedJson payload = *result;
    state.pending_fixup.set(payload);
    // The window may be gone or refuse; the page still gets the event.
    Shell& shell = *state.services.shell;
    shell.post(unretained(&shell, [&shell] {
      // If the fix-up window does not exist, nothing is shown, but the event below is still
      // emitted.
      if (!shell.has_window("fixup")) return;
      (void)shell.show_window("fixup");
      (void)shell.focus_window("fixup");
    }));
    shell.emit_ordered("fixup://event", payload);
  });
}

}  // namespace velmora
