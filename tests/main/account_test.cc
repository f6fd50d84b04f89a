// The sign-in command's body with scripted attempts: what it stores in
// config.json (a temporary folder), what it answers, and what it reports to a
// fake analytics service on 127.0.0.1.
#include "main/account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "settings/settings_file.h"
#include "settings/test_helpers.h"
#include "support/fake_http_service.h"
#include "support/thread_count.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeTokenProtector;
using testing::TempDir;

// The account a successful sign-in brings in. Its subject is the distinct_id every analytics body
// below must carry, and its e-mail, name and given name feed the profile update.
Account ada() {
  return Account{
      "110248495921238986420",       "ada@example.com", "Ada",         "Lovelace",   "Ada Lovelace",
      "https://example.com/ada.png", "id-token-new",    1'900'000'000, "refresh-new"};
}

// The account in the store's live settings when a fixture starts. A failed attempt must leave it
// there, and a failed save must leave it on disk.
Account earlier_account() {
  return Account{"999",          "old@example.com", "Old",
                 "Name",         "Old Name",        "https://example.com/old.png",
                 "id-token-old", 1'700'000'000,     "refresh-old"};
}

struct SignInFixture {
  // The settings exist only in memory at first, with language "de", so config.json appears only
  // once something persists them.
  SignInFixture() {
    Settings live = default_settings();
    live.language = "de";
    live.account = earlier_account();
    store.emplace(live, temp.path(), protector);
    auto service = test::FakeHttpService::start();
    EXPECT_TRUE(service.ok());
    analytics_service = std::move(*service);
    // The fake service's address is the base, so every analytics send lands in its request log.
    analytics.emplace(AnalyticsConfig{analytics_service->url(""), "0123456789abcdef0123456789abcdef"});
  }
  // Stops the fake service, then checks that the thread count falls back to what it was before the
  // fixture, so threads that outlive a sign-in fail the test.
  ~SignInFixture() {
    analytics_service->stop();
    EXPECT_TRUE(test::wait_for_thread_count_at_most(threads_before));
  }

  // Runs one start_google_signin and waits up to ten seconds for the answer its callback delivers
  // through a promise. A timeout returns the failure "no answer" instead of hanging. The last
  // argument counts signed-in notifications.
  CommandAnswer sign_in(SignInAttempt attempt) {
    std::promise<CommandAnswer> answered;
    auto future = answered.get_future();
    start_google_signin(CommandCall{"start_google_signin", Json::object(),
                                    [&](CommandAnswer answer) { answered.set_value(std::move(answer)); }},
                        *store, *analytics, tasks, std::move(attempt), [this] { ++signed_in_calls; });
    if (future.wait_for(10s) != std::future_status::ready) return fail("no answer");
    return future.get();
  }

  // Reads config.json back through the same protector, to compare what was written with the
  // expected settings.
  Settings on_disk() { return load_settings(temp.path(), *protector); }

  // The analytics bodies that arrived, by path.
  std::map<std::string, Json> analytics_bodies(std::size_t expected) {
    std::map<std::string, Json> bodies;
    if (expected > 0) EXPECT_TRUE(analytics_service->wait_for_requests(expected, 5s));
    // Sends run on threads of their own; an unexpected one would be here by now.
    else
      EXPECT_FALSE(analytics_service->wait_for_requests(1, 300ms));
    // Keyed by path, so a second request to one path overwrites the first. Tests check how many
    // requests arrived through the map's size.
    for (const auto& request : analytics_service->requests())
      bodies[request.path] = Json::parse(request.body);
    return bodies;
  }

  // The first member initialised, so the count is taken before the service, analytics and task
  // pool start any thread.
  const std::size_t threads_before = test::live_thread_count();
  TempDir temp;
  // Shared by the store and on_disk. Setting fail_protect makes a save fail.
  std::shared_ptr<FakeTokenProtector> protector = std::make_shared<FakeTokenProtector>();
  std::optional<SettingsStore> store;
  std::unique_ptr<test::FakeHttpService> analytics_service;
  std::optional<Analytics> analytics;
  std::atomic<int> signed_in_calls{0};  // before the answer, so counted by then
  LongTasks tasks;                      // last: its workers end before what they use goes
};

// An attempt that ignores its stop token and returns the given outcome at once. nullopt is an
// attempt that ended with no result.
SignInAttempt answering(std::optional<Result<Account>> outcome) {
  return [outcome](std::stop_token) { return outcome; };
}

// Key order is part of the view, hence the comparison of dumped text rather than of parsed JSON.
TEST(SignInStatusView, SevenKeysInOrder) {
  Settings settings = default_settings();
  settings.account = earlier_account();
  EXPECT_EQ(json_dump(signin_status_view(settings)),
            R"({"signed_in":true,"email":"old@example.com","google_sub":"999","given_name":"Old",)"
            R"("family_name":"Name","name":"Old Name","picture":"https://example.com/old.png"})");
  EXPECT_EQ(json_dump(signin_status_view(default_settings())),
            R"({"signed_in":false,"email":null,"google_sub":null,"given_name":null,"family_name":null,)"
            R"("name":null,"picture":null})");
}

// Being signed in needs a subject, an id token and a refresh token. An expired id token still
// counts. Any missing piece makes the whole view equal to the signed-out one, so no account field
// shows through.
TEST(SignInStatusView, SignedInOnlyWithSubjectAndBothTokens) {
  const OrderedJson signed_out = signin_status_view(default_settings());
  const struct {
    std::string name;
    std::function<void(Account&)> change;
    std::optional<std::string> sub;  // none: signed out
  } cases[] = {
      {"complete", [](Account&) {}, "999"},
      {"expired token", [](Account& a) { a.id_token_expires_at = 1; }, "999"},
      {"no refresh token", [](Account& a) { a.refresh_token.clear(); }, std::nullopt},
      {"no id token", [](Account& a) { a.id_token.clear(); }, std::nullopt},
      {"no subject", [](Account& a) { a.google_sub.clear(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    Account account = earlier_account();
    c.change(account);
    Settings settings = default_settings();
    settings.account = account;
    const OrderedJson view = signin_status_view(settings);
    if (c.sub) {
      EXPECT_EQ(view["signed_in"], true) << c.name;
      EXPECT_EQ(view["google_sub"], *c.sub) << c.name;
    } else {
      EXPECT_EQ(view, signed_out) << c.name;
    }
  }

  // Empty texts of a signed-in account are null.
  Settings settings = default_settings();
  // Empty profile texts become null while signed_in stays true.
  settings.account = Account{"5", "", "", "", "", "", "i", 0, "r"};
  EXPECT_EQ(json_dump(signin_status_view(settings)),
            R"({"signed_in":true,"email":null,"google_sub":"5","given_name":null,"family_name":null,)"
            R"("name":null,"picture":null})");
}

// The attempt blocks on a shared future that the test releases only after checking that no answer
// has come. The command therefore returns before the attempt ends, and the answer arrives on
// another thread.
TEST(StartGoogleSignin, ReturnsAtOnceAndTheWorkerAnswers) {
  SignInFixture f;
  std::promise<void> browser_done;
  std::shared_future<void> done = browser_done.get_future().share();
  std::promise<std::thread::id> answered_on;
  start_google_signin(CommandCall{"start_google_signin", Json::object(),
                                  [&](CommandAnswer answer) {
                                    EXPECT_TRUE(answer.ok());
                                    answered_on.set_value(std::this_thread::get_id());
                                  }},
                      *f.store, *f.analytics, f.tasks, [done](std::stop_token) {
                        done.wait();
                        return std::optional<Result<Account>>(ada());
                      });
  // Back before the attempt has ended.
  auto answer = answered_on.get_future();
  EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);
  browser_done.set_value();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_NE(answer.get(), std::this_thread::get_id());
  EXPECT_EQ(f.analytics_bodies(2).size(), 2u);
}

TEST(StartGoogleSignin, ReplacesTheAccountAndReportsTheSignIn) {
  // Copies ada() and clears fields through a captureless lambda passed as a function pointer.
  const auto without = [](void (*clear)(Account&)) {
    Account account = ada();
    clear(account);
    return account;
  };
  // $set takes $email, $name from the full name and first_name from the given name. An empty field
  // leaves its key out, and the family name and picture are not sent even when present.
  const struct {
    std::string name;
    Account account;
    Json profile;  // the "$set" of the profile update
  } cases[] = {
      {"every claim",
       ada(),
       {{"$email", "ada@example.com"}, {"$name", "Ada Lovelace"}, {"first_name", "Ada"}}},
      {"no name",
       without([](Account& a) { a.google_name.clear(); }),
       {{"$email", "ada@example.com"}, {"first_name", "Ada"}}},
      {"no given name",
       without([](Account& a) { a.google_given_name.clear(); }),
       {{"$email", "ada@example.com"}, {"$name", "Ada Lovelace"}}},
      {"only the e-mail",
       without([](Account& a) {
         a.google_name = a.google_given_name = a.google_family_name = a.google_picture = "";
       }),
       {{"$email", "ada@example.com"}}},
  };
  for (const auto& c : cases) {
    SignInFixture f;
    const auto answer = f.sign_in(answering(Result<Account>(c.account)));
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();

    // Only the account may change. Language "de" and every other setting must reach disk as they
    // were in memory.
    Settings expected = f.store->snapshot();
    expected.account = c.account;
    EXPECT_EQ(f.store->snapshot().language, "de") << c.name;
    EXPECT_EQ(f.store->snapshot().account, c.account) << c.name;
    EXPECT_EQ(f.on_disk(), expected) << c.name;
    EXPECT_EQ(json_dump(*answer), json_dump(signin_status_view(expected))) << c.name;
    EXPECT_EQ(f.signed_in_calls, 1) << c.name;

    const auto bodies = f.analytics_bodies(2);
    ASSERT_EQ(bodies.count("/engage"), 1u) << c.name;
    ASSERT_EQ(bodies.count("/track"), 1u) << c.name;
    // Each body is a JSON array whose first element holds the profile update or the event.
    const Json& profile = bodies.at("/engage").at(0);
    EXPECT_EQ(profile["$distinct_id"], "110248495921238986420") << c.name;
    EXPECT_EQ(profile["$set"], c.profile) << c.name;
    const Json& event = bodies.at("/track").at(0);
    EXPECT_EQ(event["event"], "sign_up_completed") << c.name;
    EXPECT_EQ(event["properties"]["distinct_id"], "110248495921238986420") << c.name;
    EXPECT_EQ(event["properties"]["sign_up_method"], "google") << c.name;
    EXPECT_EQ(event["properties"]["email"], "ada@example.com") << c.name;
  }
}

// Without an e-mail the account is stored and the answer shows signed in with a null email, but no
// analytics request is sent.
TEST(StartGoogleSignin, AnAccountWithoutEmailIsSignedInButNotReported) {
  SignInFixture f;
  Account account = ada();
  account.google_email.clear();
  const auto answer = f.sign_in(answering(Result<Account>(account)));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["signed_in"], true);
  EXPECT_TRUE((*answer)["email"].is_null());
  EXPECT_EQ(f.on_disk().account, account);
  EXPECT_TRUE(f.analytics_bodies(0).empty());
}

TEST(StartGoogleSignin, AFailedStoreKeepsTheNewAccountInMemoryOnly) {
  SignInFixture f;
  // Puts earlier_account on disk, so a failed save can be seen to leave it there.
  ASSERT_TRUE(persist_settings(f.store->snapshot(), f.temp.path(), *f.protector));
  f.protector->fail_protect = true;

  const auto answer = f.sign_in(answering(Result<Account>(ada())));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "save settings: protection refused");

  // The store's snapshot already holds the new account although the save failed, while analytics
  // and the signed-in callback never run.
  const OrderedJson status = signin_status_view(f.store->snapshot());
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["google_sub"], "110248495921238986420");
  f.protector->fail_protect = false;
  EXPECT_EQ(f.on_disk().account, earlier_account());
  EXPECT_TRUE(f.analytics_bodies(0).empty());
  EXPECT_EQ(f.signed_in_calls, 0);
}

// An attempt error passes its text through. An empty result and a thrown exception both give the
// same dropped-worker error. In each case nothing is stored, written, reported or notified.
TEST(StartGoogleSignin, AFailedAttemptLeavesTheSettingsAlone) {
  const struct {
    std::string name;
    SignInAttempt attempt;
    std::string error;
  } cases[] = {
      {"attempt error", answering(Result<Account>(fail("state mismatch"))), "state mismatch"},
      {"no result", answering(std::nullopt), "signin worker dropped: channel closed"},
      {"attempt died",
       [](std::stop_token) -> std::optional<Result<Account>> { throw std::runtime_error("out of memory"); },
       "signin worker dropped: channel closed"},
  };
  for (const auto& c : cases) {
    SignInFixture f;
    const Settings before = f.store->snapshot();
    const auto answer = f.sign_in(c.attempt);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
    EXPECT_EQ(f.store->snapshot(), before) << c.name;
    // config.json did not exist before, so its absence shows no settings were written.
    EXPECT_FALSE(std::filesystem::exists(f.temp.path() / "config.json")) << c.name;
    EXPECT_TRUE(f.analytics_bodies(0).empty()) << c.name;
    EXPECT_EQ(f.signed_in_calls, 0) << c.name;
  }
}

}  // namespace
}  // namespace velmora
