// The application-profile and snippet sections' commands.
#pragma once

#include "main/app_state.h"
#include "main/dispatcher.h"

namespace velmora {

// list_app_profiles, save_app_profile, delete_app_profile, list_snippets,
// save_snippet and delete_snippet.
void register_profile_commands(Dispatcher& dispatcher, AppState& state);

}  // namespace velmora
