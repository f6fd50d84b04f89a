#include "main/commands_register.h"

#include "main/commands_learning.h"
#include "main/commands_profiles.h"
#include "main/commands_settings.h"

namespace velmora {

void register_commands(Dispatcher& dispatcher, AppState& state) {
  register_settings_commands(dispatcher, state);
  register_learning_commands(dispatcher, state);
  register_profile_commands(dispatcher, state);
}

}  // namespace velmora
