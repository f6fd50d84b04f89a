// The account section's commands: the account view, signing out and signing
// in with Google.
#pragma once

#include "main/app_state.h"
#include "main/dispatcher.h"

namespace velmora {

void register_account_commands(Dispatcher& dispatcher, AppState& state);

}  // namespace velmora
