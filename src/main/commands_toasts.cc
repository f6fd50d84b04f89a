/*
 * Registers the commands behind a toast's buttons: copying a dictation's unpasted text to the
 * clipboard and retrying a dictation. Both read their argument themselves and answer through the
 * call's respond; the copy also reports its outcome as a new toast.
 */
#include "main/commands_toasts.h"

#include <algorithm>

#include "desktop/text_clipboard.h"
#include "shell/command_args.h"
#include "shell/shell.h"

namespace velmora {

namespace {

constexpr const char* kCopied = "The dictation's text is on the clipboard.";
constexpr const char* kNoLongerKept = "That dictation's text is no longer kept.";

Result<void> copy_unpasted_text(AppState& state, std::int64_t paste) {
  // A paste number of zero or below is never looked up and reads as text no longer kept; positive
  // ones become the unsigned key.
  const auto text =
      paste > 0 ? state.unfetched_pastes.text_of(static_cast<std::uint64_t>(paste)) : std::nullopt;
  if (!text) return fail("{}", kNoLongerKept);
  if (!state.services.clipboard) return fail("No clipboard to copy to");
  return state.services.clipboard->place_text(*text);
}

}  // namespace

void register_toast_commands(Dispatcher& dispatcher, AppState& state, Triggers& triggers) {
  // Off the main thread: the clipboard's owner answers on its own thread.
  dispatcher.add_async("copy_unpasted_text", [&state](CommandCall call) {
    const CommandArgs args(call.name, call.payload);
    auto paste = args.integer("paste");
    if (!paste) return call.respond(std::move(paste).take_error());
    auto copied = copy_unpasted_text(state, *paste);
    // The toast carries either the confirmation or the error text, so the user sees the outcome
    // whatever the page does with the answer.
    state.services.shell->emit("toast", Json(copied ? std::string(kCopied) : copied.error()));
    call.respond(copied ? CommandAnswer(OrderedJson()) : CommandAnswer(std::move(copied).take_error()));
  });

  dispatcher.add_async("retry_dictation", [&triggers](CommandCall call) {
    const CommandArgs args(call.name, call.payload);
    auto recording = args.integer("recording");
    if (!recording) return call.respond(std::move(recording).take_error());
    // Negative recording numbers clamp to 0 before the conversion; the retry's text comes back as
    // a JSON string, its error unchanged.
    triggers.retry_dictation(static_cast<RecordingId>(std::max<std::int64_t>(*recording, 0)),
                             [respond = std::move(call.respond)](Result<std::string> result) {
                               respond(result ? CommandAnswer(OrderedJson(*result))
                                              : CommandAnswer(std::move(result).take_error()));
                             });
  });
}

}  // namespace velmora
