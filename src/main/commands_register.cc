/*
 * Gathers every section's command registration into one call. All sections share the same state;
 * the triggers and the fix-up capture go only to the sections that use them.
 */
#include "main/commands_register.h"

#include "main/commands_account.h"
#include "main/commands_fixup.h"
#include "main/commands_learning.h"
#include "main/commands_profiles.h"
#include "main/commands_recording.h"
#include "main/commands_settings.h"
#include "main/commands_toasts.h"

namespace velmora {

void register_app_commands(Dispatcher& dispatcher, AppState& state, Triggers& triggers, FixupCapture& fixup) {
  register_settings_commands(dispatcher, state);
  register_recording_commands(dispatcher, state, triggers);
  register_learning_commands(dispatcher, state);
  register_profile_commands(dispatcher, state);
  register_fixup_commands(dispatcher, state, fixup);
  register_account_commands(dispatcher, state);
  register_toast_commands(dispatcher, state, triggers);
}

}  // namespace velmora
