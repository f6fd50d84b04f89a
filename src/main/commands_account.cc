#include "main/commands_account.h"

#include "auth/google_config.h"
#include "main/account.h"
#include "main/startup.h"

namespace velmora {

namespace {

CommandAnswer sign_out(AppState& state) {
  VELMORA_TRY(state.settings.clear_account(), with_context("save settings"));
  return OrderedJson();
}

}  // namespace

void register_account_commands(Dispatcher& dispatcher, AppState& state) {
  // The view is built from a copy taken under the settings lock, so it never
  // mixes two accounts.
  dispatcher.add_sync("signin_status", [&state](const CommandArgs&) -> CommandAnswer {
    return signin_status_view(state.settings.snapshot());
  });

  dispatcher.add_sync("sign_out", [&state](const CommandArgs&) { return sign_out(state); });

  dispatcher.add_async("start_google_signin", [&state](CommandCall call) {
    static const GoogleOAuthConfig config = google_oauth_build_config();
    // The browser that held the consent page is in front by then.
    const auto bring_back = [&state] {
      Shell& shell = *state.services.shell;
      shell.post(unretained(&shell, [&shell] { show_main_window(shell); }));
    };
    start_google_signin(std::move(call), state.settings, state.services.analytics, state.services.long_tasks,
                        google_signin_attempt(config, state.services.url_opener), bring_back);
  });
}

}  // namespace velmora
