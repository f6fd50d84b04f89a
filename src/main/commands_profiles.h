// The application-profile and snippet commands, the hand-over of a pending
// fix-up to its page, and the account view and sign-out.
#pragma once

#include "main/app_state.h"
#include "main/dispatcher.h"

namespace velmora {

// list_app_profiles, save_app_profile, delete_app_profile, list_snippets,
// save_snippet, delete_snippet, take_pending_fixup, signin_status, sign_out.
void register_profile_commands(Dispatcher& dispatcher, AppState& state);

}  // namespace velmora
