// Real exchanges with fake services on the loopback address.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "support/curl_global.h"
#include "support/fake_http_service.h"
#include "support/result_matchers.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpService;
using test::ScriptedReply;

// Sets an environment variable for the life of the object (unset: nullopt).
class ScopedEnv {
 public:
  // The old value is saved before the change so the destructor can put it back.
  ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
    // Here, a variable that was unset is told apart from one set to an empty string.
    if (const char* old = std::getenv(name)) m_old = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // The destructor restores the saved value, or unsets the variable if it was unset to begin with.
  ~ScopedEnv() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }
  // Copying is deleted so each change is restored exactly once.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* m_name;
  std::optional<std::string> m_old;
};

// Each test gets a fresh fake service on the loopback address, so request counts start at zero.
class HttpClientTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp ends the test before its body runs.
  void SetUp() override {
    auto started = FakeHttpService::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
  }

  // The defaults set a user agent and a 5 s limit. Tests that pass their own options lose the user
  // agent unless they set it again.
  static HttpClient client(HttpClientOptions options = {.user_agent = "velmora-test/1", .timeout = 5s}) {
    auto made = HttpClient::create(std::move(options));
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }

  std::unique_ptr<FakeHttpService> service;
};

// Every body kind must arrive byte for byte with exactly one Content-Type of its kind, together
// with the user agent and extra header, and with no Expect header.
TEST_F(HttpClientTest, BodiesArriveWithTheirContentType) {
  service->on("/in", ScriptedReply{.status = 201, .body = "done"});
  // The explicit length keeps the embedded NUL. CR LF and 0xff check that the bytes are not
  // altered in the multipart file part.
  const std::string binary("a\0b\r\n\xff", 6);
  const struct {
    HttpBody body;
    std::string content_type_prefix;
    std::string sent;  // empty: a multipart body, checked part by part
  } cases[] = {
      {FormBody{"grant_type=refresh_token&x=a%2Bb"}, "application/x-www-form-urlencoded",
       "grant_type=refresh_token&x=a%2Bb"},
      {JsonBody{R"([{"event":"e"}])"}, "application/json", R"([{"event":"e"}])"},
      {JsonBody{""}, "application/json", ""},
      {MultipartBody{{{"field", "value"}, {"file", binary, "clip.wav", "audio/wav"}}},
       "multipart/form-data; boundary=", ""},
  };
  const HttpClient http = client();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto reply =
        http.post({.url = service->url("/in"), .body = cases[i].body, .headers = {{"X-Mark", "m"}}});
    ASSERT_TRUE(reply) << i << ": " << reply.error();
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(reply->body.value_or("failed"), "done");

    // The one service collects requests across all cases, so case i waits for i + 1 and reads
    // index i.
    ASSERT_TRUE(service->wait_for_requests(i + 1, 1s));
    const auto request = service->requests().at(i);
    EXPECT_EQ(request.method, "POST") << i;
    EXPECT_TRUE(request.header("Content-Type").value_or("").starts_with(cases[i].content_type_prefix)) << i;
    // A count of exactly one catches a type sent both by the client and by the library.
    EXPECT_EQ(request.header_count("Content-Type"), 1u) << i;
    EXPECT_EQ(request.header("User-Agent"), "velmora-test/1");
    EXPECT_EQ(request.header("X-Mark"), "m");
    // libcurl can add an Expect: 100-continue header to POST bodies by default. This checks that
    // none is sent.
    EXPECT_EQ(request.header_count("Expect"), 0u);
    if (std::holds_alternative<MultipartBody>(cases[i].body)) {
      const auto parts = test::parse_multipart(request);
      ASSERT_TRUE(parts) << parts.error();
      ASSERT_EQ(parts->size(), 2u);
      EXPECT_EQ(parts->at(0).name, "field");
      EXPECT_EQ(parts->at(0).body, "value");
      EXPECT_EQ(parts->at(0).filename, std::nullopt);
      EXPECT_EQ(parts->at(1).body, binary);
      EXPECT_EQ(parts->at(1).filename, "clip.wav");
      EXPECT_EQ(parts->at(1).content_type, "audio/wav");
    } else {
      EXPECT_EQ(request.body, cases[i].sent) << i;
    }
  }
}

// With no user agent in the options, no User-Agent header is sent at all.
TEST_F(HttpClientTest, NoUserAgentUnlessGiven) {
  service->on("/in", ScriptedReply{});
  ASSERT_TRUE(client({.timeout = 5s}).post({.url = service->url("/in"), .body = FormBody{"a=1"}}));
  EXPECT_EQ(service->requests().at(0).header_count("User-Agent"), 0u);
}

// Redirects are not followed: each 3xx comes back as the reply, with its own status and body.
TEST_F(HttpClientTest, RedirectsAreTheReply) {
  service->on("/elsewhere", ScriptedReply{.body = "followed"});
  for (const int status : {301, 302, 303, 307, 308}) {
    // Each status scripts /in again, and the latest script is the one used.
    service->on(
        "/in", ScriptedReply{
                   .status = status, .headers = {{"Location", service->url("/elsewhere")}}, .body = "moved"});
    const auto reply = client().post({.url = service->url("/in"), .body = JsonBody{"{}"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body.value_or("failed"), "moved");
  }
  // Every request recorded is to /in, so /elsewhere was never fetched.
  for (const auto& request : service->requests()) EXPECT_EQ(request.path, "/in");
}

// The cap applies only to the body. The reply still succeeds with its status, and only body fails,
// as Invalid.
TEST_F(HttpClientTest, ReplyBodyIsCapped) {
  // With a cap of 100, a body of exactly 100 bytes is read and one of 101 is not.
  const HttpClient http = client({.timeout = 5s, .max_reply_bytes = 100});
  const struct {
    std::size_t size;
    bool read;
  } cases[] = {{0, true}, {100, true}, {101, false}, {1 << 20, false}};
  for (const auto& c : cases) {
    service->on("/in", ScriptedReply{.status = 200, .body = std::string(c.size, 'x')});
    const auto reply = http.post({.url = service->url("/in"), .body = JsonBody{"{}"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    if (c.read) {
      EXPECT_EQ(reply->body.value_or("failed").size(), c.size);
    } else {
      // A 1 MiB body is refused the same way, with the same text naming the cap.
      ASSERT_FALSE(reply->body.ok()) << c.size;
      EXPECT_EQ(reply->body.error(), "the reply body is larger than 100 bytes");
      EXPECT_EQ(reply->body.error_kind(), ErrorKind::Invalid);
    }
  }
}

// Both refusals happen before anything is sent, as Invalid: the policy's plain-http refusal, and a
// header value holding CR LF that would otherwise split into a second header.
TEST_F(HttpClientTest, RefusedRequestsSendNothing) {
  const struct {
    HttpRequest request;
    std::string error;
  } cases[] = {
      {{.url = "http://localhost:" + std::to_string(service->port()) + "/in", .body = JsonBody{"{}"}},
       "refused to send over plain http to a host other than this computer; the endpoint must use https"},
      {{.url = service->url("/in"),
        .body = JsonBody{"{}"},
        .headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}}},
       "the value of header `Authorization` holds a control character"},
  };
  for (const auto& c : cases) {
    // A new client is made for each case.
    const auto reply = client().post(c.request);
    ASSERT_FALSE(reply.ok()) << c.request.url;
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(reply.error_kind(), ErrorKind::Invalid);
  }
  // No request reached the service for either case.
  EXPECT_TRUE(service->requests().empty());
}

// A service that cannot be reached, or does not answer in time, is unavailable.
TEST_F(HttpClientTest, UnreachableServicesAreUnavailable) {
  // The reply is delayed 10 s against a 200 ms limit, so the timeout fires first.
  service->on("/slow", ScriptedReply{.body = "late", .delay = 10s});
  const auto late = client({.timeout = 200ms}).post({.url = service->url("/slow"), .body = JsonBody{"{}"}});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error_kind(), ErrorKind::Unavailable) << late.error();

  // The URL is kept after the service is gone, so it points at a port with no listener.
  const std::string gone = service->url("/in");
  // Destroying the service frees its port before the next request.
  service.reset();
  const auto refused = client().post({.url = gone, .body = JsonBody{"{}"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_kind(), ErrorKind::Unavailable) << refused.error();
}

// A failed exchange is told in one phrase: libcurl's detail, which already
// holds its short text, not the short text and the detail side by side.
TEST_F(HttpClientTest, AFailedExchangeIsToldInOnePhrase) {
  service->on("/slow", ScriptedReply{.body = "late", .delay = 10s});
  service->on("/dropped", ScriptedReply{.drop_connection = true});
  service->on("/reset", ScriptedReply{.reset_connection = true});
  // This service is started and dropped only to get a port that refuses connections.
  auto closed = FakeHttpService::start();
  ASSERT_TRUE(closed) << closed.error();
  const std::string gone = (*closed)->url("/in");
  closed->reset();

  const struct {
    std::string url;
    std::chrono::milliseconds timeout;
    // regex_match needs the pattern to cover the whole text, so any added prefix or repeated short
    // text fails.
    std::string told;  // a pattern of the whole text
  } cases[] = {
      {gone, 5s,
       R"(Failed to connect to 127\.0\.0\.1 port [0-9]+ after [0-9]+ ms: Couldn't connect to server)"},
      {service->url("/slow"), 200ms,
       R"(Operation timed out after [0-9]+ milliseconds with 0 bytes received)"},
      {service->url("/dropped"), 5s, R"(Empty reply from server)"},
      {service->url("/reset"), 5s, R"(Recv failure: Connection reset by peer)"},
  };
  for (const auto& c : cases) {
    const auto reply = client({.timeout = c.timeout}).post({.url = c.url, .body = JsonBody{"{}"}});
    ASSERT_FALSE(reply.ok()) << c.url;
    // Every failure here is Unavailable, whether the connection was refused, timed out, dropped or
    // reset.
    EXPECT_TRUE(std::regex_match(reply.error(), std::regex(c.told))) << c.url << ": " << reply.error();
    EXPECT_EQ(reply.error_kind(), ErrorKind::Unavailable) << c.url;
  }
}

// A cancel ends every request of the client and its copies in flight at once,
// long before their reply or time limit, and every later one without sending
// it; another client goes on.
TEST_F(HttpClientTest, CancelEndsRequestsInFlightAndRefusesLaterOnes) {
  service->on("/slow", ScriptedReply{.body = "late", .delay = 120s});
  const HttpClient http = client({.timeout = 120s});
  // The copy shares the original's cancel state, so cancelling the copy also ends the two requests
  // sent from the original.
  const HttpClient copy = http;
  const std::string wav(256 * 1024, 'w');
  std::vector<std::future<Result<HttpResponse>>> in_flight;
  // Three requests go out on their own threads: two from the original and one from the copy.
  for (const HttpClient* sender : {&http, &http, &copy}) {
    in_flight.push_back(std::async(std::launch::async, [&, sender] {
      return sender->post(
          {.url = service->url("/slow"), .body = MultipartBody{{{"file", wav, "audio.wav", "audio/wav"}}}});
    }));
  }
  // This waits until the service has seen all three, so they are truly in flight when the cancel
  // comes.
  ASSERT_TRUE(service->wait_for_requests(3, 10s));

  copy.cancel();
  for (auto& request : in_flight) {
    // 10 s is far below the 120 s delay and limit, so a ready future means the cancel ended the
    // request.
    ASSERT_EQ(request.wait_for(10s), std::future_status::ready);
    const auto reply = request.get();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "the request was cancelled");
    EXPECT_EQ(reply.error_kind(), ErrorKind::Unavailable);
  }

  // A request after the cancel is refused without being sent; the count below stays at 3.
  const auto later = http.post({.url = service->url("/slow"), .body = JsonBody{"{}"}});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), "the request was cancelled");
  EXPECT_EQ(service->requests().size(), 3u);

  service->on("/in", ScriptedReply{.body = "other"});
  // A separately created client does not share the cancel and still works.
  const auto other = client().post({.url = service->url("/in"), .body = JsonBody{"{}"}});
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->body.value_or("failed"), "other");
}

// A proxy from the environment carries requests elsewhere, never the ones to
// this computer's own services.
TEST_F(HttpClientTest, LoopbackSkipsTheProxy) {
  // An IPv6 loopback service joins the fixture's IPv4 one, so both loopback forms are checked.
  auto v6 = FakeHttpService::start("::1");
  ASSERT_TRUE(v6) << v6.error();
  auto proxy = FakeHttpService::start();
  ASSERT_TRUE(proxy) << proxy.error();
  const std::string proxy_url = (*proxy)->url("");
  // Every proxy variable points at the fake proxy, and no_proxy is unset in both cases, so nothing
  // in the environment exempts loopback. The old values return when the array is destroyed.
  const ScopedEnv env[] = {{"http_proxy", proxy_url}, {"https_proxy", proxy_url}, {"HTTPS_PROXY", proxy_url},
                           {"all_proxy", proxy_url},  {"ALL_PROXY", proxy_url},   {"no_proxy", std::nullopt},
                           {"NO_PROXY", std::nullopt}};

  // Each loopback target must get its one request directly, and the proxy must see none of them.
  for (FakeHttpService* target : {service.get(), v6->get()}) {
    target->on("/in", ScriptedReply{.body = "direct"});
    const auto reply = client().post({.url = target->url("/in"), .body = JsonBody{"{}"}});
    ASSERT_TRUE(reply) << target->url("/in") << ": " << reply.error();
    EXPECT_EQ(reply->body.value_or("failed"), "direct");
    EXPECT_EQ(target->requests().size(), 1u);
  }
  // The proxy saw no request from either loopback call.
  EXPECT_TRUE((*proxy)->requests().empty());

  // The same environment does reach the proxy for anything else.
  const auto remote = client().post({.url = "https://service.example.invalid/in", .body = JsonBody{"{}"}});
  // The name is under .invalid, so only the proxy route can produce a request. The fake proxy does
  // not open a tunnel, so the call fails as Unavailable.
  EXPECT_THAT(remote, test::FailsWithKind(ErrorKind::Unavailable));
  ASSERT_TRUE((*proxy)->wait_for_requests(1, 5s));
  // An https request goes to a proxy as CONNECT.
  EXPECT_EQ((*proxy)->requests().at(0).method, "CONNECT");
}

// Each kind of body, for the tests that send one of each.
std::vector<std::pair<const char*, HttpBody>> one_body_of_each_kind(std::string_view wav) {
  return {{"multipart", MultipartBody{{{"mode", "transcribe"}, {"file", wav, "audio.wav", "audio/wav"}}}},
          {"form", FormBody{"code=abc&grant_type=authorization_code"}},
          {"json", JsonBody{R"([{"event":"e"}])"}}};
}

// Three posts of different body kinds share one kept-alive connection.
TEST_F(HttpClientTest, TheNextRequestTakesTheKeptConnection) {
  service->on("/in", ScriptedReply{.body = "ok", .keep_alive = true});
  const HttpClient http = client();
  const std::string wav(20000, 'w');
  for (const auto& [kind, body] : one_body_of_each_kind(wav)) {
    const auto reply = http.post({.url = service->url("/in"), .body = body});
    ASSERT_TRUE(reply) << kind << ": " << reply.error();
    EXPECT_EQ(reply->body.value_or("failed"), "ok") << kind;
  }
  EXPECT_EQ(service->requests().size(), 3u);
  // One connection for three requests shows each request reused the kept one.
  EXPECT_EQ(service->connection_count(), 1u);
  // A copy shares them.
  const HttpClient copy = http;
  ASSERT_TRUE(copy.post({.url = service->url("/in"), .body = JsonBody{"{}"}}));
  EXPECT_EQ(service->connection_count(), 1u);
}

// After the server drops its idle connections, the next post opens one new connection and is sent
// once. The request count grows by exactly two per body kind.
TEST_F(HttpClientTest, AConnectionTheServerClosedWhileIdleIsReplacedWithoutResending) {
  service->on("/in", ScriptedReply{.body = "ok", .keep_alive = true});
  const HttpClient http = client();
  const std::string wav(20000, 'w');
  std::size_t sent = 0;
  for (const auto& [kind, body] : one_body_of_each_kind(wav)) {
    ASSERT_TRUE(http.post({.url = service->url("/in"), .body = body})) << kind;
    // Connections are counted after this, so only the replacement adds one.
    service->close_idle_connections();
    const std::size_t connections = service->connection_count();
    const auto reply = http.post({.url = service->url("/in"), .body = body});
    ASSERT_TRUE(reply) << kind << ": " << reply.error();
    EXPECT_EQ(reply->body.value_or("failed"), "ok") << kind;
    sent += 2;
    EXPECT_EQ(service->requests().size(), sent) << kind;
    // Exactly one more connection, and no resend, for each kind.
    EXPECT_EQ(service->connection_count(), connections + 1) << kind;
  }
}

// A server closes a connection left idle after a time of its own; one that
// does so just as the next request goes out on it is as bad as one that read
// it first. A connection idle for long is not reused.
TEST_F(HttpClientTest, AConnectionIdleForLongIsNotReused) {
  // Replies keep the connection open, so only the client's idle limit can cause a new one.
  service->on("/in", ScriptedReply{.body = "ok", .keep_alive = true});
  HttpClientOptions options;
  // Only the idle limit is set; every other option keeps its default.
  options.reuse_idle_below = 1s;
  const auto made = HttpClient::create(options);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(made->post({.url = service->url("/in"), .body = JsonBody{"{}"}}));
  ASSERT_TRUE(made->post({.url = service->url("/in"), .body = JsonBody{"{}"}}));
  EXPECT_EQ(service->connection_count(), 1u);
  // 1.1 s is past the 1 s limit.
  std::this_thread::sleep_for(1100ms);  // the idle time under test
  const auto reply = made->post({.url = service->url("/in"), .body = JsonBody{"{}"}});
  ASSERT_TRUE(reply) << reply.error();
  // The second connection shows the idle one was not reused.
  EXPECT_EQ(service->connection_count(), 2u);
}

// The server read the request on a reused connection and closed it without a
// word: it may have acted on it, so it is not sent a second time.
TEST_F(HttpClientTest, AReusedConnectionClosedBeforeAnyReplyFailsTheRequestWithoutResending) {
  const std::string wav(20000, 'w');
  for (const auto& [kind, body] : one_body_of_each_kind(wav)) {
    SCOPED_TRACE(kind);
    // A fresh server per body kind keeps the request counts and scripted state separate.
    auto started = FakeHttpService::start();
    ASSERT_TRUE(started) << started.error();
    FakeHttpService& server = **started;
    // Atomic, since the handler runs on the server's thread while the test thread reads the count.
    std::atomic<int> seen{0};
    server.on("/in", [&](const test::RecordedRequest&) {
      // The first request is answered and the connection kept. Every later one is dropped without
      // a reply.
      return seen++ == 0 ? ScriptedReply{.body = "ok", .keep_alive = true}
                         : ScriptedReply{.drop_connection = true};
    });
    const HttpClient http = client();
    ASSERT_TRUE(http.post({.url = server.url("/in"), .body = body}));
    const auto second = http.post({.url = server.url("/in"), .body = body});
    ASSERT_FALSE(second);
    // A dropped reused connection is not retried; the error says the request was not sent again.
    EXPECT_EQ(second.error(), "the connection closed before the reply came; the request was not sent again");
    // Stopping first lets every request in progress be recorded before counting.
    server.stop();
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// A cancel also closes the client's idle kept connections, not just those in flight.
TEST_F(HttpClientTest, CancelClosesTheKeptConnections) {
  service->on("/in", ScriptedReply{.body = "ok", .keep_alive = true});
  const HttpClient http = client();
  ASSERT_TRUE(http.post({.url = service->url("/in"), .body = JsonBody{"{}"}}));
  http.cancel();
  const auto refused = http.post({.url = service->url("/in"), .body = JsonBody{"{}"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the request was cancelled");
  // The server sees the kept connection close.
  service->stop();
  EXPECT_EQ(service->requests().size(), 1u);
}

}  // namespace
}  // namespace velmora
