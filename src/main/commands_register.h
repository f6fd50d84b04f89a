// Every command body of the pages, registered in one place.
#pragma once

#include "main/app_state.h"
#include "main/dispatcher.h"

namespace velmora {

class Triggers;
class FixupCapture;

// The settings, learning and profile families: the commands that need only
// the state. `state` must outlive `dispatcher`.
void register_commands(Dispatcher& dispatcher, AppState& state);

// Every command of the table: the families above, sign-in, recording, fix-up
// and the engine folder.
void register_app_commands(Dispatcher& dispatcher, AppState& state, Triggers& triggers, FixupCapture& fixup);

}  // namespace velmora
