/*
 * Registers the recorder's state query, answered as its text form, and the microphone button,
 * which hands the call to the triggers to answer later.
 */
#include "main/commands_recording.h"

#include "main/commands_answers.h"
#include "recorder/recorder.h"

namespace velmora {

void register_recording_commands(Dispatcher& dispatcher, AppState& state, Triggers& triggers) {
  dispatcher.add_sync("get_recording_state", [&state](const CommandArgs&) -> CommandAnswer {
    return text_answer(std::string(recorder_state_text(state.recorder->recorder_state())));
  });

  dispatcher.add_async("toggle_recording",
                       [&triggers](CommandCall call) { triggers.toggle_recording(std::move(call)); });
}

}  // namespace velmora
