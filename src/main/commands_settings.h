// The settings and device commands: reading and saving the user's settings
// (bringing the CapsLock hook, the microphone pre-warm, the login entry and
// the global shortcuts in line with a saved record), the shortcut-capture
// flag, the input devices, opening a web or mail address, and the engine
// folder of the recording section.
#pragma once

#include <string_view>

#include "main/app_state.h"
#include "main/dispatcher.h"

namespace velmora {

inline constexpr std::string_view kHotkeysMustDiffer =
    "Toggle, push-to-talk, and fix-up hotkeys must all be different";
inline constexpr std::string_view kUrlSchemeRefused = "only http(s) and mailto urls are allowed";

void register_settings_commands(Dispatcher& dispatcher, AppState& state);

}  // namespace velmora
