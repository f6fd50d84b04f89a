// One endpoint policy, met by each of the client's callers in its own words:
// transcription, the sign-in's token request and analytics send to the same
// addresses, and refuse the same ones.
#include <gtest/gtest.h>

#include <set>

#include "analytics/analytics.h"
#include "auth/google_signin.h"
#include "support/curl_global.h"
#include "support/fake_http_service.h"
#include "support/log_lines.h"
#include "transcribe/cloud_engine.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpService;
using test::ScriptedReply;

// This is the shared policy's text for plain http to a host that is not loopback. The
// transcription error and the analytics log line carry it, while the sign-in reports its own
// kSignInRefusal.
constexpr std::string_view kOtherHost =
    "refused to send over plain http to a host other than this computer; the endpoint must use https";
constexpr std::string_view kSignInRefusal =
    "token request: only https, or plain http to the loopback address, is allowed";

// Each service answers the three paths the callers use, so any request that gets through succeeds.
// If the service cannot start, the test fails and null is returned, which the caller's ASSERT
// catches.
std::unique_ptr<FakeHttpService> start_service(const std::string& address) {
  auto started = FakeHttpService::start(address);
  EXPECT_TRUE(started) << address << ": " << started.error();
  if (!started) return nullptr;
  auto service = std::move(*started);
  service->on("/transcribe", ScriptedReply{.body = R"({"transcript":"heard"})"});
  service->on("/token", ScriptedReply{.body = "{}"});
  service->on("/track", ScriptedReply{.body = "1"});
  return service;
}

// An empty base stays empty, so the no-endpoint case reaches every caller as an empty URL rather
// than as a bare path.
std::string url_of(const std::string& base, std::string_view path) {
  return base.empty() ? "" : base + std::string(path);
}

// The engine's encoder turns any samples into two fixed bytes, so only the endpoint handling
// decides the outcome.
Result<std::string> transcribe_at(const std::string& url) {
  VELMORA_ASSIGN_OR_RETURN(auto engine,
                           CloudEngine::create({.url = url, .timeout = 5s}, [](std::span<const float>) {
                             return std::vector<std::uint8_t>{1, 2};
                           }));
  return engine->transcribe({0.0f}, default_transcribe_options());
}

Result<TokenResponse> token_request_at(const std::string& url) {
  GoogleOAuthConfig config;
  config.client_id = "client";
  config.token_endpoint = url;
  // A refresh-token grant is sent; the service answers "{}" at /token.
  return exchange_at_token_endpoint(config, "grant_type=refresh_token&refresh_token=r", 5s);
}

// Two sends; the destructor waits for both.
void analytics_at(const std::string& base) {
  // Analytics is built inside this function, so its destructor runs before the function returns
  // and the request counts can be read right after.
  Analytics analytics({base, "0123456789abcdef0123456789abcdef"});
  analytics.track_event("app_launched", "sub-1", {{"signed_in", true}});
  analytics.track_event("app_launched", "sub-1", {{"signed_in", true}});
}

// Every base URL is sent to by all three callers. Each one must reach exactly the one service it
// names, or none.
TEST(EndpointPolicy, TheSameForEveryCaller) {
  const auto local = start_service("127.0.0.1");
  const auto other_local = start_service("127.5.6.7");
  const auto local_v6 = start_service("::1");
  ASSERT_TRUE(local && other_local && local_v6);
  // Only the port outlives this block. The service ends with the block, so nothing listens there
  // when the cases run.
  std::string closed_port;
  {
    auto closed = FakeHttpService::start();
    ASSERT_TRUE(closed) << closed.error();
    closed_port = std::to_string((*closed)->port());
  }
  // The refused hosts use a live loopback port. If a refusal did not happen and a name resolved to
  // loopback, the stray request would show up in the per-service counts below.
  const std::string port = std::to_string(local->port());

  const struct {
    std::string base;
    FakeHttpService* reaches;  // null: no service of ours sees the request
    std::string refusal;       // the policy's reason; empty when the address is allowed
  } cases[] = {
      // Allowed, and tried: nothing listens there, so the exchange fails.
      {"https://127.0.0.1:" + closed_port, nullptr, ""},
      {local->url(""), local.get(), ""},
      {other_local->url(""), other_local.get(), ""},
      {local_v6->url(""), local_v6.get(), ""},
      {"http://192.168.1.20:" + port, nullptr, std::string(kOtherHost)},
      {"http://localhost:" + port, nullptr, std::string(kOtherHost)},
      {"http://velmora.invalid:" + port, nullptr, std::string(kOtherHost)},
      {"", nullptr, "no endpoint URL is set"},
  };
  // These are all the services a request could land on. Their counts are compared before and after
  // each case.
  FakeHttpService* const services[] = {local.get(), other_local.get(), local_v6.get()};

  for (const auto& c : cases) {
    // This is a snapshot, because the services keep every request from earlier cases.
    std::size_t before[std::size(services)];
    for (std::size_t i = 0; i < std::size(services); ++i) before[i] = services[i]->requests().size();
    // Log lines are captured only while this case runs.
    const test::LogLines log;

    const auto transcript = transcribe_at(url_of(c.base, "/transcribe"));
    const auto tokens = token_request_at(url_of(c.base, "/token"));
    analytics_at(c.base);

    if (c.reaches) {
      // On failure the error text is compared instead, so a mismatch prints why the call failed.
      EXPECT_EQ(transcript.value_or(transcript.ok() ? "" : transcript.error()), "heard") << c.base;
      EXPECT_TRUE(tokens.ok()) << c.base << ": " << tokens.error();
    } else if (c.refusal.empty()) {
      ASSERT_FALSE(transcript.ok()) << c.base;
      // https is allowed to any host, so this request is attempted and fails at connect. The
      // transcription wraps the client's error in its own prefix.
      EXPECT_TRUE(transcript.error().starts_with("Cloud network error: Failed to connect to 127.0.0.1"))
          << transcript.error();
      ASSERT_FALSE(tokens.ok()) << c.base;
      EXPECT_TRUE(tokens.error().starts_with("token request: Failed to connect to 127.0.0.1"))
          << tokens.error();
    } else {
      ASSERT_FALSE(transcript.ok()) << c.base;
      // The transcription passes the policy's own reason through under its prefix.
      EXPECT_EQ(transcript.error(), "Cloud network error: " + c.refusal);
      ASSERT_FALSE(tokens.ok()) << c.base;
      // The sign-in gives one text for every refusal, including the empty URL.
      EXPECT_EQ(tokens.error(), kSignInRefusal);
    }
    // Analytics never answers its caller: a refused address is said once in
    // the log, and an empty one means the build has no analytics at all.
    const bool analytics_refused = !c.refusal.empty() && !c.base.empty();
    EXPECT_EQ(log.lines().size(), analytics_refused ? 1u : 0u) << c.base;
    if (analytics_refused) {
      EXPECT_TRUE(log.has(LogStream::Err, "[velmora] analytics are off: " + c.refusal)) << c.base;
    }

    for (std::size_t i = 0; i < std::size(services); ++i) {
      const auto requests = services[i]->requests();
      // Exactly four requests are expected at the reached service and none at every other one, so
      // a request landing on the wrong loopback service also fails.
      const std::size_t expected = services[i] == c.reaches ? 4 : 0;  // transcription, tokens, two events
      ASSERT_EQ(requests.size() - before[i], expected) << c.base << " at " << services[i]->url("");
      std::multiset<std::string> paths;
      // A multiset ignores the order of arrival but still requires both /track events.
      for (std::size_t r = before[i]; r < requests.size(); ++r) paths.insert(requests[r].path);
      if (expected > 0) {
        EXPECT_EQ(paths, (std::multiset<std::string>{"/transcribe", "/token", "/track", "/track"})) << c.base;
      }
    }
  }
}

}  // namespace
}  // namespace velmora
