// The recording commands: the recorder's state and the overlay's microphone
// button.
#pragma once

#include "main/app_state.h"
#include "main/dispatcher.h"
#include "main/triggers.h"

namespace velmora {

// `triggers` must outlive `dispatcher`.
void register_recording_commands(Dispatcher& dispatcher, AppState& state, Triggers& triggers);

}  // namespace velmora
