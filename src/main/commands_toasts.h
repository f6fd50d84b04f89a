// The commands behind the buttons of toasts (and of the desktop notifications
// that stand in for them): no page names them; the back end puts them in the
// toasts it sends. Each tells the user itself, in a toast, how it went.
#pragma once

#include "main/app_state.h"
#include "main/dispatcher.h"
#include "main/triggers.h"

namespace velmora {

// copy_unpasted_text {paste} and retry_dictation {recording}. `state` and
// `triggers` must outlive `dispatcher`.
void register_toast_commands(Dispatcher& dispatcher, AppState& state, Triggers& triggers);

}  // namespace velmora
