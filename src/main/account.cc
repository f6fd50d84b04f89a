/*
 * Runs a Google sign-in on a long-task worker and turns the stored account into the JSON view the
 * page reads. start_google_signin spawns the worker, which runs the attempt and then saves the
 * account through the settings store. In the store's callback the live settings become the view
 * and the sign-in goes to analytics. The worker answers the call with the view or the error; the
 * call is answered here only when no worker starts.
 */
#include "main/account.h"

#include <memory>

namespace velmora {
namespace {

OrderedJson text_or_null(const std::string& text) {
  return text.empty() ? OrderedJson(nullptr) : OrderedJson(text);
}

// The profile update and the "sign_up_completed" event, for an account with an
// e-mail address. Both only start detached sends.
void report_signin(Analytics& analytics, const OrderedJson& view) {
  // signin_status_view nulls the e-mail when it is empty or the account is signed out, so such a
  // view reports nothing to analytics.
  if (!view["google_sub"].is_string() || !view["email"].is_string()) return;
  const std::string sub = view["google_sub"].get<std::string>();
  const std::string email = view["email"].get<std::string>();

  AnalyticsProperties profile{{"$email", email}};
  if (view["name"].is_string()) profile["$name"] = view["name"].get<std::string>();
  if (view["given_name"].is_string()) profile["first_name"] = view["given_name"].get<std::string>();
  analytics.set_profile(sub, std::move(profile));
  analytics.track_event("sign_up_completed", sub, {{"sign_up_method", "google"}, {"email", email}});
}

CommandAnswer complete_signin(SettingsStore& settings, Analytics& analytics, const Account& account) {
  OrderedJson view;
  const auto show = [&](const Settings& live) {
    view = signin_status_view(live);
    report_signin(analytics, view);
  };
  // show receives the settings as written, so the view reflects what was stored; a failed write
  // returns its error with "save settings" added.
  VELMORA_TRY(settings.write_account(account, show), with_context("save settings"));
  return view;
}

void run_signin_worker(CommandCall& call, SettingsStore& settings, Analytics& analytics,
                       const SignInAttempt& attempt, const std::function<void()>& signed_in,
                       std::stop_token stop) {
  // answered is set before respond, so if respond itself throws, the catch below sends no second
  // answer.
  bool answered = false;
  const auto answer = [&](CommandAnswer result) {
    answered = true;
    call.respond(std::move(result));
  };
  try {
    auto outcome = attempt(stop);
    // An empty optional means the attempt ended without any result, and it gets the same text as a
    // worker that died.
    if (!outcome) return answer(fail("signin worker dropped: channel closed"));
    if (!*outcome) return answer(std::move(*outcome).take_error());
    CommandAnswer view = complete_signin(settings, analytics, **outcome);
    // signed_in runs only once the account was stored and the view built, never after a failed
    // attempt or write.
    if (view.ok() && signed_in) signed_in();
    answer(std::move(view));
  } catch (...) {
    // The attempt died without a result, like a worker that never sent one.
    try {
      if (!answered) call.respond(fail("signin worker dropped: channel closed"));
    } catch (...) {
      // Nobody is left to tell; the thread must not take the program with it.
    }
  }
}

}  // namespace

SignInAttempt google_signin_attempt(GoogleOAuthConfig config, UrlOpener& opener, SignInLimits limits) {
  // mutable lets each run put its own stop token into the lambda's copy of limits before signing
  // in.
  return [config = std::move(config), &opener, limits](std::stop_token stop) mutable {
    limits.stop = std::move(stop);
    return sign_in_with_google(config, opener, limits);
  };
}

void start_google_signin(CommandCall call, SettingsStore& settings, Analytics& analytics, LongTasks& tasks,
                         SignInAttempt attempt, std::function<void()> signed_in) {
  // Shared so that the call can still be answered here when no thread starts.
  auto pending = std::make_shared<CommandCall>(std::move(call));
  // The settings and the analytics outlive the long tasks, which shutdown stops and joins first.
  auto started = tasks.spawn(
      "velmora-signin", unretained(&settings, [pending, &settings, &analytics, attempt = std::move(attempt),
                                               signed_in = std::move(signed_in)](std::stop_token stop) {
        run_signin_worker(*pending, settings, analytics, attempt, signed_in, std::move(stop));
      }));
  // Only a failed spawn answers here; once a thread starts, answering is left to
  // run_signin_worker.
  if (!started) pending->respond(fail("could not start the sign-in: {}", started.error()));
}

void announce_expired_signin(EventEmitter& events) {
  events.emit("toast", Json(std::string(kSigninExpiredToast)));
  events.emit(kSigninChangedEvent, Json(nullptr));
}

OrderedJson signin_status_view(const Settings& settings) {
  const Account& account = settings.account;
  // All three must be non-empty: an account with a subject but an empty refresh token gives
  // signed_in false and the six other fields null.
  const bool signed_in =
      !account.google_sub.empty() && !account.id_token.empty() && !account.refresh_token.empty();
  OrderedJson view = OrderedJson::object();
  view["signed_in"] = signed_in;
  view["email"] = signed_in ? text_or_null(account.google_email) : nullptr;
  view["google_sub"] = signed_in ? OrderedJson(account.google_sub) : nullptr;
  view["given_name"] = signed_in ? text_or_null(account.google_given_name) : nullptr;
  view["family_name"] = signed_in ? text_or_null(account.google_family_name) : nullptr;
  view["name"] = signed_in ? text_or_null(account.google_name) : nullptr;
  view["picture"] = signed_in ? text_or_null(account.google_picture) : nullptr;
  return view;
}

}  // namespace velmora
