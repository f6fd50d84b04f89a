// The application-profile and snippet sections' commands.
#pragma once

#include "main/app_state.h"
#include "main/dispatcher.h"

namespace velmora {

void register_profile_commands(Dispatcher& dispatcher, AppState& state);

}  // namespace velmora
