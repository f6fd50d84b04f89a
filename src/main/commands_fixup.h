// The fix-up window's commands: handing the pending fix-up to its page, and
// the same lookup as the fix-up shortcut without its side effects. The
// window's save_correction learns, so it is one of the learning commands.
#pragma once

#include "main/app_state.h"
#include "main/dispatcher.h"
#include "main/fixup.h"

namespace velmora {

// `fixup` must outlive `dispatcher`.
void register_fixup_commands(Dispatcher& dispatcher, AppState& state, FixupCapture& fixup);

}  // namespace velmora
