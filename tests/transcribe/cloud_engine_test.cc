/*
 * Tests the cloud transcription engine against a local fake HTTP service that records each request
 * and answers with scripted replies. A fixture starts the service, points engines at its
 * /transcribe path in relay or direct mode, and decodes the multipart body of each request. The
 * cases cover configuration read from the environment, the engine interface, request headers and
 * fields, limits on clip length, credentials, URLs and reply size, and how each kind of reply or
 * network failure becomes an error text. Most tests are tables checked in a loop, with inputs and
 * expected outcomes side by side.
 */
#include "transcribe/cloud_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/log.h"
#include "support/curl_global.h"
#include "support/fake_http_service.h"
#include "support/log_lines.h"
#include "support/result_matchers.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpService;
using test::MultipartPart;
using test::ScriptedReply;

// Stands in for the WAV encoder: one byte per sample, the sample's integer
// value, so the test sees exactly which bytes travel (NUL, CR, LF, 0xff too).
std::vector<std::uint8_t> byte_per_sample(std::span<const float> samples) {
  // Casting to int and then to uint8_t keeps each whole sample as one byte: 255 stays 255, 13
  // becomes a carriage return and 10 a line feed. The expected file body can then be written out
  // literally.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size());
  for (const float sample : samples) bytes.push_back(static_cast<std::uint8_t>(static_cast<int>(sample)));
  return bytes;
}

// The fixture's default reply. Successful cases therefore expect the transcript "hello world".
const std::string kOkReply = R"({"transcript":"hello world"})";

class CloudEngineTest : public ::testing::Test {
 protected:
  // Each test gets a fresh service, so its request log starts empty. /transcribe answers kOkReply
  // until a test installs another reply with on.
  void SetUp() override {
    auto started = FakeHttpService::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    service->on("/transcribe", ScriptedReply{.body = kOkReply});
  }

  // Both configs aim at the same fake with a 5 s timeout. Relay mode carries no key, while direct
  // mode carries the given key as its credential.
  CloudEngineConfig relay_config() const { return {.url = service->url("/transcribe"), .timeout = 5s}; }
  CloudEngineConfig direct_config(std::string key) const {
    return {.url = service->url("/transcribe"), .direct = true, .credential = std::move(key), .timeout = 5s};
  }

  // When create refuses the config, this records a test failure and returns nullptr. By default
  // the encoder is byte_per_sample, so request bodies show the raw samples.
  std::shared_ptr<CloudEngine> make(CloudEngineConfig config, WavEncoder encoder = byte_per_sample) {
    auto engine = CloudEngine::create(std::move(config), std::move(encoder));
    EXPECT_TRUE(engine) << engine.error();
    return engine ? *engine : nullptr;
  }

  // One transcription of a short clip by a relay engine against `reply`.
  Result<std::string> transcribe_against(ScriptedReply reply) {
    // Installs the reply and builds a new relay engine on every call, so successive cases in a
    // loop share no engine state. The clip is three samples.
    service->on("/transcribe", std::move(reply));
    return make(relay_config())->transcribe({1, 2, 3}, default_transcribe_options());
  }

  // Records a failure unless the service logged exactly one request. Returns that request's parsed
  // parts, or an empty list when there is no request or it does not parse.
  std::vector<MultipartPart> parts_of_only_request() {
    const auto requests = service->requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    auto parts = test::parse_multipart(requests.front());
    EXPECT_TRUE(parts) << parts.error();
    return parts ? *parts : std::vector<MultipartPart>{};
  }

  std::unique_ptr<FakeHttpService> service;
};

// --- configuration from the environment --------------------------------------

TEST(CloudConfigFromEnv, ModesUrlsAndKey) {
  using Env = std::map<std::string, std::string>;
  // Each case pairs an environment with what the config must hold. The direct switch turns on only
  // for the exact text 1, so true, 01, padded and empty values all leave relay mode.
  const struct {
    // An empty relay URL is kept as an empty URL. A URL or key containing byte 0xff is ignored as
    // though unset. A relay URL set together with the direct switch replaces the direct endpoint.
    Env env;
    bool direct;
    std::string url;  // "<relay>" and "<sarvam>" stand for the built-in endpoints
    std::string credential;
  } cases[] = {
      {{}, false, "<relay>", ""},
      {{{"VELMORA_DEV_SARVAM_DIRECT", "1"}}, true, "<sarvam>", ""},
      {{{"VELMORA_DEV_SARVAM_DIRECT", "1"}, {"VELMORA_DEV_SARVAM_KEY", "k-1"}}, true, "<sarvam>", "k-1"},
      {{{"VELMORA_DEV_SARVAM_DIRECT", "true"}, {"VELMORA_DEV_SARVAM_KEY", "k"}}, false, "<relay>", ""},
      {{{"VELMORA_DEV_SARVAM_DIRECT", "01"}}, false, "<relay>", ""},
      {{{"VELMORA_DEV_SARVAM_DIRECT", " 1"}}, false, "<relay>", ""},
      {{{"VELMORA_DEV_SARVAM_DIRECT", "1 "}}, false, "<relay>", ""},
      {{{"VELMORA_DEV_SARVAM_DIRECT", ""}}, false, "<relay>", ""},
      {{{"VELMORA_DEV_SARVAM_DIRECT", "1\xff"}}, false, "<relay>", ""},
      {{{"VELMORA_RELAY_URL", "http://127.0.0.1:9/x"}}, false, "http://127.0.0.1:9/x", ""},
      {{{"VELMORA_RELAY_URL", ""}}, false, "", ""},
      {{{"VELMORA_RELAY_URL", "https://r.example/\xff"}}, false, "<relay>", ""},
      {{{"VELMORA_DEV_SARVAM_DIRECT", "1"}, {"VELMORA_RELAY_URL", "https://r.example/t"}},
       true,
       "https://r.example/t",
       ""},
      {{{"VELMORA_DEV_SARVAM_DIRECT", "1"}, {"VELMORA_DEV_SARVAM_KEY", "k\xff"}}, true, "<sarvam>", ""},
  };
  // The lookup stands in for getenv and records every name asked for. This lets the test check the
  // number and order of reads, not just the result.
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    const auto config = cloud_config_from_env([&](const char* name) -> std::optional<std::string> {
      asked.emplace_back(name);
      const auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    });
    const std::string context = ::testing::PrintToString(c.env);
    EXPECT_EQ(config.direct, c.direct) << context;
    // The built-in endpoints are checked only by scheme and path, so their hosts are not fixed by
    // the test.
    if (c.url == "<relay>") {
      EXPECT_TRUE(config.url.starts_with("https://")) << config.url;
      EXPECT_TRUE(config.url.ends_with("/transcribe")) << config.url;
    } else if (c.url == "<sarvam>") {
      EXPECT_TRUE(config.url.starts_with("https://")) << config.url;
      EXPECT_TRUE(config.url.ends_with("/speech-to-text")) << config.url;
    } else {
      EXPECT_EQ(config.url, c.url) << context;
    }
    EXPECT_EQ(config.credential, c.credential) << context;
    // No variable sets the timeout, so every case gets 30 s.
    EXPECT_EQ(config.timeout, 30s);
    // Read once each, in this order; the key only in direct mode.
    std::vector<std::string> expected = {"VELMORA_DEV_SARVAM_DIRECT", "VELMORA_RELAY_URL"};
    if (c.direct) expected.emplace_back("VELMORA_DEV_SARVAM_KEY");
    EXPECT_EQ(asked, expected) << context;
  }
}

// Uses the real process environment. The engine keeps what it read at creation, so changing the
// variables afterwards changes neither its mode nor its URL.
TEST(CloudEngineNew, ReadsTheProcessEnvironmentOnce) {
  ::setenv("VELMORA_DEV_SARVAM_DIRECT", "1", 1);
  ::setenv("VELMORA_RELAY_URL", "http://127.0.0.1:9/first", 1);
  ::unsetenv("VELMORA_DEV_SARVAM_KEY");
  auto engine = cloud_engine_new(byte_per_sample);
  ASSERT_TRUE(engine) << engine.error();
  ::setenv("VELMORA_RELAY_URL", "http://127.0.0.1:9/later", 1);
  ::setenv("VELMORA_DEV_SARVAM_DIRECT", "0", 1);
  EXPECT_TRUE((*engine)->direct());
  EXPECT_EQ((*engine)->url(), "http://127.0.0.1:9/first");
}

// --- the interface -------------------------------------------------------------

class OtherEngine final : public TranscriptionEngine {
 public:
  // A type distinct from CloudEngine, so the casts below can be checked in both directions: across
  // types they give null, within a type they give the object itself.
  std::type_index type_id() const override { return typeid(OtherEngine); }
  Result<void> prepare(const std::filesystem::path&) override { return success(); }
  Result<std::string> transcribe(std::vector<float>, TranscribeOptions) override { return std::string(); }
  bool supports_partials() const override { return true; }
  bool second_capability() const override { return true; }
  std::any as_any() override { return this; }
};

// The cloud engine reports neither partials nor the second capability. prepare succeeds even for a
// model folder that does not exist.
TEST_F(CloudEngineTest, InterfaceAnswers) {
  const auto cloud = make(relay_config());
  TranscriptionEngine& engine = *cloud;
  EXPECT_EQ(engine.type_id(), std::type_index(typeid(CloudEngine)));
  EXPECT_EQ(engine_cast<CloudEngine>(engine), cloud.get());
  EXPECT_FALSE(engine.supports_partials());
  EXPECT_FALSE(engine.second_capability());
  EXPECT_TRUE(engine.prepare("/no/such/model/folder").ok());

  OtherEngine other;
  EXPECT_NE(other.type_id(), engine.type_id());
  EXPECT_EQ(engine_cast<CloudEngine>(other), nullptr);
  EXPECT_EQ(engine_cast<OtherEngine>(other), &other);
}

// Exactly one line is written, on the out stream rather than err, with this fixed text.
TEST(LogEngineChoice, OneInformationalLine) {
  std::vector<std::pair<LogStream, std::string>> lines;
  {
    ScopedLogCapture capture(
        [&](LogStream stream, std::string_view line) { lines.emplace_back(stream, line); });
    log_engine_choice();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, LogStream::Out);
  EXPECT_EQ(lines[0].second, "[velmora] cloud-only transcription, no local engine");
}

// --- the request -----------------------------------------------------------------

TEST_F(CloudEngineTest, RelayRequest) {
  const auto engine = make(relay_config());
  engine->set_engine_credential("id-token-1");
  // These five samples become the five file bytes, including NUL, CR and LF, which must reach the
  // server intact inside the multipart body.
  const std::vector<float> samples = {0, 255, 13, 10, 65};
  ASSERT_EQ(engine->transcribe(samples, default_transcribe_options()).value_or("failed"), "hello world");

  const auto request = service->requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/transcribe");
  // Relay mode sends the engine credential as a Bearer token and no subscription key. With no
  // Expect header, the body is sent without waiting for a 100 Continue.
  EXPECT_EQ(request.header("User-Agent"), "velmora-pro/0.1.1");
  EXPECT_EQ(request.header("Authorization"), "Bearer id-token-1");
  EXPECT_EQ(request.header_count("api-subscription-key"), 0u);
  EXPECT_EQ(request.header_count("Expect"), 0u);
  EXPECT_TRUE(request.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));

  const auto parts = parts_of_only_request();
  ASSERT_EQ(parts.size(), 4u);
  // Fields travel in this order: language, mode, the file with its filename and type, then the
  // client version. With no setter called, language is unknown and mode is transcribe.
  const struct {
    std::string name, body;
    std::optional<std::string> filename, content_type;
  } expected[] = {
      {"language_code", "unknown", {}, {}},
      {"mode", "transcribe", {}, {}},
      {"file", std::string("\x00\xff\r\nA", 5), "audio.wav", "audio/wav"},
      {"client_version", "0.1.1", {}, {}},
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].name, expected[i].name) << i;
    EXPECT_EQ(parts[i].body, expected[i].body) << i;
    EXPECT_EQ(parts[i].filename, expected[i].filename) << i;
    EXPECT_EQ(parts[i].content_type, expected[i].content_type) << i;
  }
}

TEST_F(CloudEngineTest, DirectRequest) {
  const auto engine = make(direct_config("sarvam-key"));
  // In direct mode the configured key goes in api-subscription-key and the engine credential is
  // not sent at all. The fourth field names the model in place of the client version.
  engine->set_engine_credential("ignored-in-direct-mode");
  engine->set_cloud_language_mode("hi-IN", "translate");
  ASSERT_EQ(engine->transcribe({7}, default_transcribe_options()).value_or("failed"), "hello world");

  const auto request = service->requests().at(0);
  EXPECT_EQ(request.header("api-subscription-key"), "sarvam-key");
  EXPECT_EQ(request.header_count("Authorization"), 0u);
  EXPECT_EQ(request.header("User-Agent"), "velmora-pro/0.1.1");
  const auto parts = parts_of_only_request();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].body, "hi-IN");
  EXPECT_EQ(parts[1].body, "translate");
  EXPECT_EQ(parts[2].name, "file");
  EXPECT_EQ(parts[3].name, "model");
  EXPECT_EQ(parts[3].body, "saaras:v3");
  EXPECT_EQ(parts[3].filename, std::nullopt);
}

// The speech-to-text API takes the languages of its own list and refuses any
// other code, as a 400 with its error envelope; it knows Odia as "od-IN". The
// relay takes Odia's ISO code, "or-IN", and is sent what the settings hold.
TEST_F(CloudEngineTest, OdiaTravelsAsEachEndpointKnowsIt) {
  // The fake plays both endpoints. A request carrying the subscription key counts as direct and is
  // refused with a 400 error envelope unless its language is in this list. Any other request is
  // answered with the language it sent.
  const std::vector<std::string> accepted = {"unknown", "en-IN", "hi-IN", "ta-IN", "te-IN", "kn-IN", "ml-IN",
                                             "mr-IN",   "bn-IN", "gu-IN", "pa-IN", "od-IN", "ur-IN"};
  service->on("/transcribe", [&](const test::RecordedRequest& request) {
    const auto parts = test::parse_multipart(request);
    const std::string language = parts && !parts->empty() ? parts->front().body : "";
    const bool direct = request.header_count("api-subscription-key") > 0;
    if (direct && std::find(accepted.begin(), accepted.end(), language) == accepted.end())
      return ScriptedReply{
          .status = 400,
          .headers = {{"Content-Type", "application/json"}},
          .body = R"({"error":{"message":"Invalid language code","code":"invalid_request_error",)"
                  R"("request_id":"20250101_0001"}})"};
    return ScriptedReply{
        .headers = {{"Content-Type", "application/json"}},
        .body = R"({"request_id":"20250101_0002","transcript":"ଓଡ଼ିଆ","language_code":")" + language + R"("})"};
  });
  // The stored code is rewritten only for direct requests, and only when it is exactly or-IN. In
  // relay mode or-IN goes unchanged. Lowercase or-in passes through and is refused with the 400.
  const struct {
    bool direct;
    std::string stored;  // the setting, as config.json holds it
    std::string sent;
  } cases[] = {
      {true, "or-IN", "od-IN"},  {true, "od-IN", "od-IN"},  {true, "hi-IN", "hi-IN"},
      {false, "or-IN", "or-IN"}, {false, "od-IN", "od-IN"}, {false, "hi-IN", "hi-IN"},
      {true, "or-in", "or-in"},  // only the exact code is mapped
  };
  for (const auto& c : cases) {
    const std::string context = (c.direct ? "direct " : "relay ") + c.stored;
    const std::size_t before = service->requests().size();
    const auto engine = make(c.direct ? direct_config("sarvam-key") : relay_config());
    engine->set_cloud_language_mode(c.stored, "transcribe");
    const auto result = engine->transcribe({1}, default_transcribe_options());
    if (c.sent == "or-in") {
      EXPECT_THAT(result, test::FailsWith(
                              "Cloud error 400 Bad Request: Invalid language code (invalid_request_error)"))
          << context;
    } else {
      // Using the error as the fallback puts the error text into the failure message when a
      // request fails.
      EXPECT_EQ(result.value_or(result.ok() ? "" : result.error()), "ଓଡ଼ିଆ") << context;
    }
    // Whatever the outcome, each case sends exactly one request, and that request's first field is
    // the code expected on the wire.
    ASSERT_EQ(service->requests().size(), before + 1);
    const auto parts = test::parse_multipart(service->requests().back());
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(parts->at(0).body, c.sent) << context;
  }
}

// One engine serves every step, so each setter must shape the next request. Language and mode are
// sent without trimming and with their case kept. An empty language becomes unknown, an empty mode
// becomes transcribe, and an empty credential sends no Authorization header.
TEST_F(CloudEngineTest, SettersShapeLaterRequests) {
  const auto engine = make(relay_config());
  const struct {
    std::string language, mode, credential;
    std::string sent_language, sent_mode;
    std::optional<std::string> sent_authorization;
  } steps[] = {
      // Signed out: no token, and no header with an empty one.
      {"", "", "", "unknown", "transcribe", std::nullopt},
      {" hi-IN", "Translate ", "first", " hi-IN", "Translate ", "Bearer first"},
      {"en-IN", "", "second", "en-IN", "transcribe", "Bearer second"},
      {"en-IN", "", "", "en-IN", "transcribe", std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    engine->set_cloud_language_mode(steps[i].language, steps[i].mode);
    engine->set_engine_credential(steps[i].credential);
    ASSERT_TRUE(engine->transcribe({1}, default_transcribe_options()).ok()) << i;
    // Waits until the service has logged i + 1 requests, for at most 1 s, before request i is
    // read.
    ASSERT_TRUE(service->wait_for_requests(i + 1, 1s));
    const auto request = service->requests().at(i);
    const auto parts = test::parse_multipart(request);
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(parts->at(0).body, steps[i].sent_language) << i;
    EXPECT_EQ(parts->at(1).body, steps[i].sent_mode) << i;
    EXPECT_EQ(request.header("Authorization"), steps[i].sent_authorization) << i;
    // The count pins the header to exactly one when a token is expected and to none otherwise.
    EXPECT_EQ(request.header_count("Authorization"), steps[i].sent_authorization ? 1u : 0u) << i;
  }
}

// The per-call options are not used by this engine. The prompt text never appears in the body, and
// the language field keeps its default rather than fr.
TEST_F(CloudEngineTest, TheOptionsAreNotSent) {
  const auto engine = make(relay_config());
  TranscribeOptions options{.language = "fr", .prompt = "secret prompt words", .hint = 3, .effort = 1};
  ASSERT_TRUE(engine->transcribe({1}, options).ok());
  const auto request = service->requests().at(0);
  EXPECT_EQ(request.body.find("secret prompt words"), std::string::npos);
  EXPECT_EQ(parts_of_only_request().at(0).body, "unknown");
}

// An empty key in direct mode fails before any request is made. The engine credential is not used
// in its place.
TEST_F(CloudEngineTest, DirectModeWithoutKeySendsNothing) {
  const auto engine = make(direct_config(""));
  engine->set_engine_credential("would-be-key");
  const auto result = engine->transcribe({1}, default_transcribe_options());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "VELMORA_DEV_SARVAM_KEY env var not set");
  EXPECT_TRUE(service->requests().empty());
}

// The encoder records how many samples it received and returns a tiny body, which shows that the
// limit applies to samples before encoding. 448000 samples at 16000 per second is exactly 28 s,
// and that passes.
TEST_F(CloudEngineTest, ClipLengthLimit) {
  std::size_t encoded = 0;
  const auto engine = make(relay_config(), [&](std::span<const float> samples) {
    encoded = samples.size();
    return std::vector<std::uint8_t>(samples.size() / 1000, 1);
  });
  EXPECT_TRUE(engine->transcribe(std::vector<float>(448000), default_transcribe_options()).ok());
  EXPECT_EQ(encoded, 448000u);
  ASSERT_EQ(service->requests().size(), 1u);

  // 448001 samples is one sample over the limit, yet prints as 28.0s because the text keeps one
  // decimal. 16000 * 61 + 1600 is 977600 samples, which is 61.1 s.
  encoded = 0;
  const struct {
    std::size_t samples;
    std::string_view error;
  } too_long[] = {
      {448001, "Cloud clip too long: 28.0s (max 28s)."},
      {480000, "Cloud clip too long: 30.0s (max 28s)."},
      {16000 * 61 + 1600, "Cloud clip too long: 61.1s (max 28s)."},
  };
  // None of these clips reaches the encoder or the service, so encoded stays 0 and the request
  // count stays at one.
  for (const auto& c : too_long) {
    const auto result = engine->transcribe(std::vector<float>(c.samples), default_transcribe_options());
    ASSERT_FALSE(result.ok()) << c.samples;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(encoded, 0u);
  EXPECT_EQ(service->requests().size(), 1u);
}

// An empty clip is not refused. The file part is still sent, named audio.wav, with an empty body.
TEST_F(CloudEngineTest, NoSamplesStillSendsTheFile) {
  ASSERT_TRUE(make(relay_config())->transcribe({}, default_transcribe_options()).ok());
  const auto parts = parts_of_only_request();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[2].filename, "audio.wav");
  EXPECT_EQ(parts[2].body, "");
}

// Credentials are header values: a line break would smuggle in a header of the
// caller's choosing. Tab and bytes above ASCII pass; the secret is never echoed.
TEST_F(CloudEngineTest, CredentialsWithControlCharactersAreRefused) {
  // Collects every log line from this test, so the end of the test can check that no credential
  // text was logged.
  std::vector<std::string> logged;
  ScopedLogCapture capture([&](LogStream, std::string_view line) { logged.emplace_back(line); });
  // Each credential is tried both as the relay token and as the direct key, one new engine per
  // try. The refused ones must fail before any request is sent.
  const struct {
    std::string credential;
    bool sent;
  } cases[] = {
      {"s3cret\r\nX-Injected: 1", false},
      {"s3cret\n", false},
      {std::string("s3cret\0x", 8), false},
      {"s3cret\x7f", false},
      {"s3cret\x1b", false},
      {"s3cret\twith tab", true},
      {"s3cret-\xc3\xa9", true},
  };
  for (const bool direct : {false, true}) {
    for (const auto& c : cases) {
      const std::size_t before = service->requests().size();
      auto engine = make(direct ? direct_config(c.credential) : relay_config());
      engine->set_engine_credential(c.credential);
      const auto result = engine->transcribe({1}, default_transcribe_options());
      // A refused credential yields a network error, and its text never contains the credential.
      EXPECT_EQ(result.ok(), c.sent) << direct << " " << ::testing::PrintToString(c.credential);
      EXPECT_EQ(service->requests().size(), before + (c.sent ? 1 : 0));
      if (!result.ok()) {
        EXPECT_TRUE(result.error().starts_with("Cloud network error: ")) << result.error();
        EXPECT_EQ(result.error().find("s3cret"), std::string::npos) << result.error();
      }
    }
  }
  // No request that did go out carried the header the first case tries to smuggle in.
  for (const auto& request : service->requests()) EXPECT_EQ(request.header_count("X-Injected"), 0u);
  for (const auto& line : logged) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(CloudEngineTest, TranscriptionsOverlap) {
  // Each reply waits until both requests have arrived: serialised requests
  // would make the first one fail.
  service->on("/transcribe", [this](const test::RecordedRequest&) {
    if (!service->wait_for_requests(2, 5s)) return ScriptedReply{.status = 500, .body = "alone"};
    return ScriptedReply{.body = kOkReply};
  });
  // Two threads call the same engine at once. Each result must be the transcript, because a lone
  // request would get the 500 reply.
  const auto engine = make(relay_config());
  Result<std::string> results[2] = {std::string(), std::string()};
  std::thread second([&] { results[1] = engine->transcribe({1}, default_transcribe_options()); });
  results[0] = engine->transcribe({2}, default_transcribe_options());
  second.join();
  for (const auto& result : results)
    EXPECT_EQ(result.value_or(result.ok() ? "" : result.error()), "hello world");
}

// --- endpoints ---------------------------------------------------------------------

TEST_F(CloudEngineTest, OnlyHttpsOrLoopbackHttpIsUsed) {
  // Every URL uses the live service's port, so a refusal comes from the engine's own check and not
  // from a failed connection.
  const std::string port = std::to_string(service->port());
  const struct {
    std::string url;
    bool sent;
  } cases[] = {
      {"", false},
      {"http://example.com:" + port + "/transcribe", false},
      {"http://10.0.0.1:" + port + "/transcribe", false},
      {"http://127.0.0.1.example.com:" + port + "/transcribe", false},
      {"ftp://127.0.0.1:" + port + "/transcribe", false},
      {"file:///etc/hostname", false},
      {"127.0.0.1:" + port + "/transcribe", false},
      {"not a url", false},
      {"http://127.0.0.1:" + port + "/transcribe", true},
      {"HTTP://127.0.0.1:" + port + "/transcribe", true},
      // A name is never the loopback address, whatever it resolves to.
      {"http://localhost:" + port + "/transcribe", false},
  };
  for (const auto& c : cases) {
    const std::size_t before = service->requests().size();
    const auto result = make({.url = c.url, .timeout = 5s})->transcribe({1}, default_transcribe_options());
    EXPECT_EQ(result.ok(), c.sent) << c.url << ": " << (result.ok() ? *result : result.error());
    EXPECT_EQ(service->requests().size(), before + (c.sent ? 1 : 0)) << c.url;
    if (!result.ok()) {
      EXPECT_TRUE(result.error().starts_with("Cloud network error: ")) << result.error();
    }
  }
  // An empty URL gets its own message naming the missing endpoint.
  const auto empty = make({.url = "", .timeout = 5s})->transcribe({1}, default_transcribe_options());
  EXPECT_EQ(empty.error(), "Cloud network error: no endpoint URL is set");
}

// A 302 is reported as an error with its body as the detail. The service sees only the first
// request and never one to /elsewhere.
TEST_F(CloudEngineTest, RedirectsAreNotFollowed) {
  service->on("/elsewhere", ScriptedReply{.body = R"({"transcript":"redirected"})"});
  const auto result = transcribe_against(
      {.status = 302, .headers = {{"Location", service->url("/elsewhere")}}, .body = "moved"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Cloud error 302 Found: moved");
  EXPECT_EQ(service->requests().size(), 1u);
}

// --- replies ------------------------------------------------------------------------

TEST_F(CloudEngineTest, SuccessReplies) {
  // 201 is accepted like 200, and a missing transcript reads as empty. White space around the JSON
  // and unknown fields are allowed. Escapes are decoded, an invalid byte is replaced, and control
  // and direction-override characters are dropped from the transcript.
  const struct {
    int status;
    std::string body;
    std::string transcript;  // "!" + text: the error expected
  } cases[] = {
      {200, R"({"transcript":"hello"})", "hello"},
      {201, R"({"transcript":" Spaced out. "})", " Spaced out. "},
      {200, R"({"transcript":""})", ""},
      {200, "{}", ""},
      {200, " {\"transcript\":\"a\"}\r\n\t ", "a"},
      {200, R"({"request_id":"r","transcript":"b","language_code":null,"x":[{"y":1e5}],"z":true})", "b"},
      {200, R"({"transcript":"caf\u00e9 \ud83d\ude00"})", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {200, "{\"transcript\":\"bad \xff byte\"}", "bad \xef\xbf\xbd byte"},
      {200, R"({"transcript":"a\u001b[2Jb\u202e\u0000"})", "a[2Jb"},
      {200, R"({"transcript":"a"} trailing)", "!Cloud response parse error: "},
      {200, R"({"transcript":"a"}{"transcript":"b"})", "!Cloud response parse error: "},
      {200, R"({"transcript":"a","transcript":"b"})",
       "!Cloud response parse error: duplicate field `transcript`"},
      {200, R"({"meta":{"k":1,"k":1},"transcript":"a"})", "!Cloud response parse error: duplicate field `k`"},
      {200, R"({"transcript":null})", "!Cloud response parse error: invalid type: null, expected a string"},
      {200, R"({"transcript":42})",
       "!Cloud response parse error: invalid type: integer `42`, expected a string"},
      {200, R"({"transcript":["a"]})",
       "!Cloud response parse error: invalid type: sequence, expected a string"},
      {200, R"({"transcript":"a","language_code":1})", "!Cloud response parse error: invalid type"},
      {200, R"(["a"])", "!Cloud response parse error: invalid type: sequence"},
      {200, "", "!Cloud response parse error: "},
      {200, "<html>ok</html>", "!Cloud response parse error: "},
  };
  // Refused replies include trailing text, a second document, duplicate keys at any depth, a
  // transcript or language_code of the wrong type, a root that is not an object, an empty body and
  // markup. Only the error's prefix is compared, so the parser's wording after it is free.
  for (const auto& c : cases) {
    const auto result = transcribe_against({.status = c.status, .body = c.body});
    if (c.transcript.starts_with("!")) {
      // *result is streamed only when the assertion fails, that is, only when result holds a
      // value.
      ASSERT_FALSE(result.ok()) << c.body << " gave " << *result;
      EXPECT_TRUE(result.error().starts_with(c.transcript.substr(1))) << c.body << " gave " << result.error();
    } else {
      ASSERT_TRUE(result.ok()) << c.body << " gave " << result.error();
      EXPECT_EQ(*result, c.transcript) << c.body;
    }
  }
}

// An error object gives its message with the code in brackets. When the message is empty or
// missing, the code alone is given. With no error object, or a null one, a top-level message is
// used. Any other shape, a null message, duplicate keys or trailing text puts the whole body in
// verbatim, with invalid bytes replaced.
TEST_F(CloudEngineTest, ErrorStatuses) {
  const struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {500, R"({"error":{"message":"M","code":"C"}})", "Cloud error 500 Internal Server Error: M (C)"},
      {500, R"({"error":{"message":"M","code":"C"},"message":"top"})",
       "Cloud error 500 Internal Server Error: M (C)"},
      {500, R"({"error":{"message":"M"}})", "Cloud error 500 Internal Server Error: M ()"},
      {500, R"({"error":{"code":"C"}})", "Cloud error 500 Internal Server Error: C"},
      {500, R"({"error":{"message":"","code":"C"},"message":"top"})",
       "Cloud error 500 Internal Server Error: C"},
      {500, R"({"error":{}})", "Cloud error 500 Internal Server Error: "},
      {500, R"({"message":"M"})", "Cloud error 500 Internal Server Error: M"},
      {500, R"({"error":null,"message":"M"})", "Cloud error 500 Internal Server Error: M"},
      {500, R"({"error":null,"message":null})",
       R"(Cloud error 500 Internal Server Error: {"error":null,"message":null})"},
      {500, R"({"other":1})", R"(Cloud error 500 Internal Server Error: {"other":1})"},
      {500, R"({"error":{"message":null,"code":"C"}})",
       R"(Cloud error 500 Internal Server Error: {"error":{"message":null,"code":"C"}})"},
      {500, R"({"error":"flat"})", R"(Cloud error 500 Internal Server Error: {"error":"flat"})"},
      {500, R"({"message":"a","message":"b"})",
       R"(Cloud error 500 Internal Server Error: {"message":"a","message":"b"})"},
      {500, R"({"message":"M"} tail)", R"(Cloud error 500 Internal Server Error: {"message":"M"} tail)"},
      {500, "plain text failure", "Cloud error 500 Internal Server Error: plain text failure"},
      {500, "", "Cloud error 500 Internal Server Error: "},
      {500, "bad \xff byte", "Cloud error 500 Internal Server Error: bad \xef\xbf\xbd byte"},
      {401, R"({"error":{"message":"expired","code":"auth"}})",
       "Cloud error 401 Unauthorized: expired (auth)"},
      {404, "", "Cloud error 404 Not Found: "},
      {599, "x", "Cloud error 599 <unknown status code>: x"},
      {413, R"({"error":{"message":"M","code":"C"}})", "Clip exceeds cloud size limit"},
      {429, "slow down", "Cloud is rate-limited, please retry shortly"},
      {503, "", "velmora Cloud temporarily unavailable"},
  };
  // 413, 429 and 503 map to fixed texts whatever their body says. A status with no known reason
  // phrase, such as 599, is shown with a placeholder.
  for (const auto& c : cases) {
    const auto result = transcribe_against({.status = c.status, .body = c.body});
    ASSERT_FALSE(result.ok()) << c.status << " " << c.body;
    EXPECT_EQ(result.error(), c.error) << c.status << " " << c.body;
  }
}

// Failures as the services answer them: the API's error envelope carries a
// code and the request's id, which goes to the log line and nowhere else; a
// gateway or proxy in front answers with a page of markup.
TEST_F(CloudEngineTest, FailuresAsTheServicesAnswerThem) {
  // A 429 reads as rate limiting unless its code is insufficient_quota_error, which keeps the
  // service's own message and code. A body that parses as JSON is read as JSON whatever its
  // Content-Type claims.
  const std::string json = "application/json";
  const std::string html = "text/html; charset=utf-8";
  // The engine writes one err line only when the reply is JSON with a non-empty string request_id.
  // The error object's id is taken before a top-level one. Line breaks and control characters are
  // stripped from the id, so it cannot start a line of its own.
  const struct {
    std::string what;
    int status;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::string error;
    std::string logged;  // the engine's own line; empty: none
  } cases[] = {
      {"rate limit", 429, json,
       R"({"error":{"message":"Rate limit exceeded. Please retry after some time.",)"
       R"("code":"rate_limit_exceeded_error","request_id":"20250101_a1"}})",
       "Cloud is rate-limited, please retry shortly",
       "[velmora] Cloud request failed (request_id 20250101_a1): Cloud is rate-limited, please retry "
       "shortly"},
      {"credits exhausted", 429, json,
       R"({"error":{"message":"You have exhausted your credits. Please top up to continue.",)"
       R"("code":"insufficient_quota_error","request_id":"20250101_a2"}})",
       "Cloud error 429 Too Many Requests: You have exhausted your credits. Please top up to continue. "
       "(insufficient_quota_error)",
       "[velmora] Cloud request failed (request_id 20250101_a2): Cloud error 429 Too Many Requests: You have "
       "exhausted your credits. Please top up to continue. (insufficient_quota_error)"},
      {"429 naming no code", 429, "text/plain", "Too Many Requests",
       "Cloud is rate-limited, please retry shortly", ""},
      {"429 with an empty code", 429, json, R"({"error":{"message":"slow","code":""}})",
       "Cloud is rate-limited, please retry shortly", ""},
      {"gateway page", 502, "text/html", "<html><body><h1>502 Bad Gateway</h1></body></html>",
       "Cloud error 502 Bad Gateway: ", ""},
      {"page without a content type", 504, "", "\r\n  <!DOCTYPE html><html><title>504</title></html>",
       "Cloud error 504 Gateway Timeout: ", ""},
      {"page called plain text", 500, "text/plain", " <!doctype html><html><h1>oops</h1></html>",
       "Cloud error 500 Internal Server Error: ", ""},
      {"page without a doctype", 500, "", "<HTML lang=\"en\"><body>oops</body></HTML>",
       "Cloud error 500 Internal Server Error: ", ""},
      {"XHTML page", 500, "application/xhtml+xml", "<?xml version=\"1.0\"?><html/>",
       "Cloud error 500 Internal Server Error: ", ""},
      {"plain text that starts with a bracket", 500, "text/plain", "<unknown> backend failed",
       "Cloud error 500 Internal Server Error: <unknown> backend failed", ""},
      {"a bracket and no content type", 500, "", "<htmlish> is not a page",
       "Cloud error 500 Internal Server Error: <htmlish> is not a page", ""},
      {"markup by its content type alone", 500, html, "Internal error",
       "Cloud error 500 Internal Server Error: ", ""},
      {"content type in capitals", 500, "TEXT/HTML", "oops", "Cloud error 500 Internal Server Error: ", ""},
      {"html page on a 429", 429, "text/html", "<html>slow down</html>",
       "Cloud is rate-limited, please retry shortly", ""},
      {"JSON called HTML", 500, "text/html", R"({"error":{"message":"M","code":"C","request_id":"r"}})",
       "Cloud error 500 Internal Server Error: M (C)",
       "[velmora] Cloud request failed (request_id r): Cloud error 500 Internal Server Error: M (C)"},
      {"a top-level message called HTML", 502, "text/html; charset=utf-8", R"({"message":"upstream down"})",
       "Cloud error 502 Bad Gateway: upstream down", ""},
      {"JSON of another shape called HTML", 500, "text/html", R"(["busy"])",
       R"(Cloud error 500 Internal Server Error: ["busy"])", ""},
      {"JSON called plain text", 500, "text/plain", R"( {"error":{"message":"M","code":"C"}})",
       "Cloud error 500 Internal Server Error: M (C)", ""},
      {"credits exhausted, called HTML", 429, "text/html",
       R"({"error":{"message":"No credits","code":"insufficient_quota_error"}})",
       "Cloud error 429 Too Many Requests: No credits (insufficient_quota_error)", ""},
      {"bad request", 400, json,
       R"({"error":{"message":"Invalid model","code":"invalid_request_error","request_id":"20250101_a3"}})",
       "Cloud error 400 Bad Request: Invalid model (invalid_request_error)",
       "[velmora] Cloud request failed (request_id 20250101_a3): Cloud error 400 Bad Request: Invalid model "
       "(invalid_request_error)"},
      {"id at the top level", 500, json, R"({"message":"M","request_id":"top-1"})",
       "Cloud error 500 Internal Server Error: M",
       "[velmora] Cloud request failed (request_id top-1): Cloud error 500 Internal Server Error: M"},
      {"the error object's id first", 500, json,
       R"({"error":{"message":"M","code":"C","request_id":"inner"},"request_id":"outer"})",
       "Cloud error 500 Internal Server Error: M (C)",
       "[velmora] Cloud request failed (request_id inner): Cloud error 500 Internal Server Error: M (C)"},
      {"an id that would forge a line", 401, json,
       R"({"error":{"message":"bad key","code":"unauthorized","request_id":"x\n[velmora] forged\u001b[2J"}})",
       "Cloud error 401 Unauthorized: bad key (unauthorized)",
       "[velmora] Cloud request failed (request_id x[velmora] forged[2J): Cloud error 401 Unauthorized: bad "
       "key "
       "(unauthorized)"},
      {"an id that is no string", 500, json, R"({"error":{"message":"M","code":"C","request_id":12}})",
       "Cloud error 500 Internal Server Error: M (C)", ""},
      {"an empty id", 500, json, R"({"error":{"message":"M","code":"C","request_id":""}})",
       "Cloud error 500 Internal Server Error: M (C)", ""},
      {"service unavailable", 503, json,
       R"({"error":{"message":"down","code":"service_unavailable","request_id":"20250101_a4"}})",
       "velmora Cloud temporarily unavailable",
       "[velmora] Cloud request failed (request_id 20250101_a4): velmora Cloud temporarily unavailable"},
  };
  // Each case gets a fresh LogLines, so it sees only its own lines. The engine runs in direct
  // mode, so there is a key to look for when checking that the log never contains it.
  for (const auto& c : cases) {
    test::LogLines logs;
    ScriptedReply reply{.status = c.status, .body = c.body};
    // Markup replies lose their detail. A page is detected by a Content-Type in any case, or by an
    // opening doctype, html tag or xml declaration after white space. Plain text that merely
    // starts with a bracket, even <htmlish>, is kept.
    if (!c.content_type.empty()) reply.headers = {{"Content-Type", c.content_type}};
    service->on("/transcribe", reply);
    const auto engine = make(direct_config("sarvam-key"));
    const auto result = engine->transcribe({1}, default_transcribe_options());
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    const auto lines = logs.lines();
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.what << ": " << lines.front().second;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines[0], std::pair(LogStream::Err, c.logged)) << c.what;
      // The key must not appear in the logged line, even though the request carried it.
      EXPECT_EQ(lines[0].second.find("sarvam-key"), std::string::npos);
    }
  }
}

// The cap is 1 MiB, counted over the whole body. A valid reply padded with spaces to exactly
// 1048576 bytes is read, and one more byte fails.
TEST_F(CloudEngineTest, ReplyBodyIsCapped) {
  constexpr std::size_t kCap = 1 << 20;
  const std::string frame = R"({"transcript":"t"})";
  // The frame is 18 bytes, so 1048558 spaces bring the body to the cap exactly.
  const std::string at_cap = frame + std::string(kCap - frame.size(), ' ');
  EXPECT_EQ(transcribe_against({.body = at_cap}).value_or("failed"), "t");

  const auto over = transcribe_against({.body = at_cap + " "});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Cloud response parse error: the reply body is larger than 1048576 bytes");

  // An error reply that cannot be read counts as an empty body.
  const auto error_over = transcribe_against({.status = 500, .body = std::string(kCap + 1, 'x')});
  EXPECT_EQ(error_over.error(), "Cloud error 500 Internal Server Error: ");
}

// --- failures of the exchange ----------------------------------------------------------

TEST_F(CloudEngineTest, ClosedPort) {
  // Starts a second service only to obtain a port that was just in use, then destroys it so that
  // nothing listens there. Matching "onnect" accepts both Connect and connect in the cause.
  auto closed = FakeHttpService::start();
  ASSERT_TRUE(closed) << closed.error();
  const std::string url = (*closed)->url("/transcribe");
  closed->reset();
  const auto result = make({.url = url, .timeout = 5s})->transcribe({1}, default_transcribe_options());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("Cloud network error: ")) << result.error();
  EXPECT_NE(result.error().find("onnect"), std::string::npos) << result.error();
}

// The reply is held for 20 s, but the engine gives up after 300 ms. The 10 s bound shows that the
// timeout ended the call, not the reply.
TEST_F(CloudEngineTest, TimeOut) {
  service->on("/transcribe", ScriptedReply{.body = kOkReply, .delay = 20s});
  auto config = relay_config();
  config.timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto result = make(config)->transcribe({1}, default_transcribe_options());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("Cloud network error: ")) << result.error();
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  service->stop();  // ends the scripted wait at once
}

// A dropped connection is a network error, and a success reply cut short is a parse error. An
// error reply cut short keeps its status line with an empty detail. Every other case must name a
// cause after its prefix.
TEST_F(CloudEngineTest, ConnectionDroppedOrCutShort) {
  const struct {
    ScriptedReply reply;
    std::string error_prefix;
  } cases[] = {
      {{.body = kOkReply, .drop_connection = true}, "Cloud network error: "},
      {{.body = kOkReply, .cut_body = true}, "Cloud response parse error: "},
      // The body of an error reply could not be read: the detail is empty.
      {{.status = 500, .body = "half of this is lost", .cut_body = true},
       "Cloud error 500 Internal Server Error: "},
  };
  for (const auto& c : cases) {
    const auto result = transcribe_against(c.reply);
    ASSERT_FALSE(result.ok()) << c.error_prefix;
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    if (c.reply.status == 500) {
      EXPECT_EQ(result.error(), c.error_prefix);
    } else {
      EXPECT_GT(result.error().size(), c.error_prefix.size()) << "the cause is named";
    }
  }
}

}  // namespace
}  // namespace velmora
