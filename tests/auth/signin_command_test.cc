// The sign-in command from end to end: a browser that follows the
// authorisation address to a fake consent screen on 127.0.0.1, which redirects
// to the attempt's loopback listener; a fake token endpoint; config.json in a
// temporary folder with the real token protection; a fake analytics service.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "analytics/analytics.h"
#include "fake_google.h"
#include "main/account.h"
#include "settings/settings_file.h"
#include "settings/test_helpers.h"
#include "support/thread_count.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace velmora::testing;

TEST(SignInCommand, SignsInThroughTheBrowserAndStoresTheProtectedAccount) {
  const std::size_t threads_before = test::live_thread_count();
  {
    FakeGoogle google;
    BrowserRecorder browser;
    TempDir temp;
    auto key = generate_token_key();
    ASSERT_TRUE(key.ok()) << key.error();
    std::shared_ptr<TokenProtector> protector = make_aes_gcm_protector({*key});
    SettingsStore settings(default_settings(), temp.path(), protector);
    auto analytics_service = test::FakeHttpService::start();
    ASSERT_TRUE(analytics_service.ok());
    Analytics analytics({(*analytics_service)->url(""), "0123456789abcdef0123456789abcdef"});

    SignInLimits limits;
    limits.redirect_wait = 10s;
    limits.token_request = 5s;
    std::promise<CommandAnswer> answered;
    LongTasks tasks;
    start_google_signin(CommandCall{"start_google_signin", Json::object(),
                                    [&](CommandAnswer answer) { answered.set_value(std::move(answer)); }},
                        settings, analytics, tasks, google_signin_attempt(google.config(), browser, limits));
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    const CommandAnswer answer = future.get();

    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(json_dump(*answer),
              R"({"signed_in":true,"email":"ada@example.com","google_sub":"110248495921238986420",)"
              R"("given_name":"Ada","family_name":"Lovelace","name":"Ada Lovelace",)"
              R"("picture":"https://example.com/ada.png"})");
    EXPECT_EQ(browser.final_page().status, 200);

    // config.json holds the account; the tokens only in protected form.
    const std::string file = read_file(temp.path() / "config.json");
    EXPECT_EQ(file.find(google.issued_id_token()), std::string::npos);
    EXPECT_EQ(file.find("1//0g-refresh"), std::string::npos);
    const Json stored = Json::parse(file);
    EXPECT_EQ(stored["idToken"].get<std::string>().rfind(kProtectedTokenMarker, 0), 0u);
    EXPECT_EQ(stored["refreshToken"].get<std::string>().rfind(kProtectedTokenMarker, 0), 0u);
    EXPECT_EQ(stored["googleSub"], "110248495921238986420");
    const Settings reloaded = load_settings(temp.path(), *protector);
    EXPECT_EQ(reloaded.account.id_token, google.issued_id_token());
    EXPECT_EQ(reloaded.account.refresh_token, "1//0g-refresh");
    EXPECT_EQ(reloaded.account, settings.snapshot().account);

    // The sign-in was reported: a profile update and an event.
    ASSERT_TRUE((*analytics_service)->wait_for_requests(2, 5s));
    std::set<std::string> paths;
    for (const auto& request : (*analytics_service)->requests()) paths.insert(request.path);
    EXPECT_EQ(paths, (std::set<std::string>{"/engage", "/track"}));
  }
  EXPECT_TRUE(test::wait_for_thread_count_at_most(threads_before));
}

// Quitting while the browser is still open ends the wait for its redirect at
// once: shutdown never waits out the two minutes.
TEST(SignInCommand, StoppingTheTasksEndsAnAttemptWaitingForTheBrowser) {
  FakeGoogle google;
  BrowserRecorder browser(BrowserRecorder::Mode::Ignore);
  TempDir temp;
  SettingsStore settings(default_settings(), temp.path(), std::make_shared<FakeTokenProtector>());
  Analytics analytics({"", ""});
  std::promise<CommandAnswer> answered;
  LongTasks tasks;
  start_google_signin(CommandCall{"start_google_signin", Json::object(),
                                  [&](CommandAnswer answer) { answered.set_value(std::move(answer)); }},
                      settings, analytics, tasks, google_signin_attempt(google.config(), browser));
  for (int i = 0; i < 500 && browser.opened().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(browser.opened().size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  tasks.stop_all();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  const CommandAnswer answer = future.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "sign-in cancelled");
}

}  // namespace
}  // namespace velmora
