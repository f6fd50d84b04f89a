// The account commands: signing in with Google and the account view the page
// uses to choose between the sign-in screen and the control room.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>

#include "analytics/analytics.h"
#include "auth/google_config.h"
#include "auth/google_signin.h"
#include "auth/url_opener.h"
#include "base/events.h"
#include "base/json.h"
#include "base/long_tasks.h"
#include "base/result.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "shell/command_call.h"

namespace velmora {

// One blocking sign-in attempt; it gives up when `stop` is asked (the
// program quits). None when it ended without any result (the random source
// failed).
using SignInAttempt = std::function<std::optional<Result<Account>>(std::stop_token stop)>;

// The attempt of this build: sign_in_with_google with `config`, consent in the
// browser `opener` starts. `opener` must outlive every attempt.
SignInAttempt google_signin_attempt(GoogleOAuthConfig config, UrlOpener& opener, SignInLimits limits = {});

// The `start_google_signin` command. Starts a worker as one of `tasks` and
// returns at once; the worker runs the attempt (up to 120 s waiting for the
// browser plus the token exchange), then under the settings lock stores the
// account, builds the view and reports the sign-in to `analytics`, and answers
// `call` itself with the view or the error text. Once an account is stored,
// `signed_in` runs on the worker (the program brings its window back in front
// of the browser). `settings` and `analytics` must outlive the worker;
// stopping `tasks` ends it.
void start_google_signin(CommandCall call, SettingsStore& settings, Analytics& analytics, LongTasks& tasks,
                         SignInAttempt attempt, std::function<void()> signed_in = {});

// Sent to the pages when the account was signed out by the program itself;
// the main page then reads signin_status again.
inline constexpr std::string_view kSigninChangedEvent = "signin://changed";
inline constexpr std::string_view kSigninExpiredToast =
    "Your Google sign-in has expired. Please sign in again.";

// Google refused the stored refresh token and the account has been signed
// out: the user is told, and the main page shows the sign-in screen. Any thread.
void announce_expired_signin(EventEmitter& events);

// {signed_in, email, google_sub, given_name, family_name, name, picture}, in
// that order. Signed in while googleSub, idToken and refreshToken are all set;
// otherwise the six others are null. Empty texts are null. Ignores the expiry.
OrderedJson signin_status_view(const Settings& settings);

}  // namespace velmora
