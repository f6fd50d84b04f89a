// Every command the pages can call. Each section of the pages has one file
// that registers its commands, named for it (commands_<section>.cc); this
// list of sections is the only caller of those files, and nothing else adds
// a command.
#pragma once

#include "main/app_state.h"
#include "main/dispatcher.h"
#include "main/fixup.h"
#include "main/triggers.h"

namespace velmora {

// `state`, `triggers` and `fixup` must outlive `dispatcher`.
void register_app_commands(Dispatcher& dispatcher, AppState& state, Triggers& triggers, FixupCapture& fixup);

}  // namespace velmora
