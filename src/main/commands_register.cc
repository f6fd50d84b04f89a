// Every command the pages can call, registered in one place: the families of
// synchronous bodies register themselves; the asynchronous commands and the
// engine-folder commands are here.
#include "main/commands_register.h"

#include "auth/google_config.h"
#include "auth/url_opener.h"
#include "main/account.h"
#include "main/commands_learning.h"
#include "main/commands_profiles.h"
#include "main/commands_settings.h"
#include "main/fixup.h"
#include "main/startup.h"
#include "main/triggers.h"

namespace velmora {

void register_commands(Dispatcher& dispatcher, AppState& state) {
  register_settings_commands(dispatcher, state);
  register_learning_commands(dispatcher, state);
  register_profile_commands(dispatcher, state);
}

void register_app_commands(Dispatcher& dispatcher, AppState& state, Triggers& triggers, FixupCapture& fixup) {
  register_commands(dispatcher, state);
  dispatcher.add_async("start_google_signin", [&state](CommandCall call) {
    static const GoogleOAuthConfig config = google_oauth_build_config();
    start_google_signin(std::move(call), state.settings, state.services.analytics, state.services.long_tasks,
                        google_signin_attempt(config, state.services.url_opener));
  });
  dispatcher.add_async("toggle_recording",
                       [&triggers](CommandCall call) { triggers.toggle_recording(std::move(call)); });
  dispatcher.add_async("start_fixup", [&fixup](CommandCall call) {
    fixup.find_fixup_match(
        [respond = std::move(call.respond)](Result<OrderedJson> result) { respond(std::move(result)); });
  });
  dispatcher.add_async("download_model", [&state](CommandCall call) {
    const CommandArgs args(call.name, call.payload);
    auto model = args.text("modelSize");
    if (!model) return call.respond(std::move(model).take_error());
    (void)resolve_model_dir(state.settings.snapshot(), state.data_dir);
    call.respond(OrderedJson());
  });
  dispatcher.add_sync("check_model_downloaded", [](const CommandArgs& args) -> CommandAnswer {
    VELMORA_TRY(args.text("modelSize"));
    return OrderedJson(true);
  });
  dispatcher.add_sync("resolved_model_dir", [&state](const CommandArgs&) -> CommandAnswer {
    return OrderedJson(resolve_model_dir(state.settings.snapshot(), state.data_dir).string());
  });
}

}  // namespace velmora
