// Every synchronous command body of the pages, registered in one call.
#pragma once

#include "main/app_state.h"
#include "main/dispatcher.h"

namespace velmora {

// The settings, learning and profile families. `state` must outlive `dispatcher`.
void register_commands(Dispatcher& dispatcher, AppState& state);

}  // namespace velmora
