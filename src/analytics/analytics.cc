/*
 * Builds the JSON bodies for the analytics service and posts them from background tasks. Each body
 * is an array holding one object. Analytics keeps its config, clock and random source in a Shared
 * object behind a shared_ptr, and every send lambda captures a copy of that pointer, so the state
 * stays alive while a send runs. The HTTP client is made at most once, on the first post. When no
 * client can be made, every later post returns without sending, and failed sends are dropped.
 */
#include "analytics/analytics.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/time.h"
#include "net/http_client.h"

#ifndef VELMORA_ANALYTICS_URL
// With no URL given at build time this is empty, so shared_client never makes a client and nothing
// is sent.
#define VELMORA_ANALYTICS_URL ""
#endif
#ifndef VELMORA_ANALYTICS_TOKEN
#define VELMORA_ANALYTICS_TOKEN ""
#endif

namespace velmora {

namespace {

// Every post uses this user agent and a 5000 ms timeout.
constexpr const char* kUserAgent = "velmora-pro/0.1.1";
constexpr std::chrono::milliseconds kTimeout{5000};

// The operating system this build runs on.
#if defined(__linux__)
constexpr const char* kOperatingSystem = "linux";
#elif defined(_WIN32)
constexpr const char* kOperatingSystem = "windows";
#elif defined(__APPLE__)
constexpr const char* kOperatingSystem = "macos";
#else
constexpr const char* kOperatingSystem = "unknown";
#endif

// Writes two lowercase hex digits per byte, so 16 bytes give 32 characters; a byte of 0x0a becomes
// "0a".
std::string hex(const std::array<std::uint8_t, 16>& bytes) {
  std::string out;
  out.reserve(32);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// nlohmann's default object keeps its keys in ascending byte order, which is
// the order the service's bodies are written in.
Json properties_object(const AnalyticsProperties& properties) {
  Json object = Json::object();
  for (const auto& [key, value] : properties) object[key] = value;
  return object;
}

}  // namespace

// The address and token come from the build's macros and default to empty.
AnalyticsConfig build_analytics_config() { return {VELMORA_ANALYTICS_URL, VELMORA_ANALYTICS_TOKEN}; }

// The clock gives whole seconds. The random source yields 16 bytes from OpenSSL, or nullopt when
// RAND_bytes does not report 1, and then no event body is made.
AnalyticsSources system_analytics_sources() {
  return {
      [] { return unix_now_seconds(); },
      []() -> std::optional<std::array<std::uint8_t, 16>> {
        std::array<std::uint8_t, 16> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
        return bytes;
      },
  };
}

// Without random bytes this returns nullopt and the event is not sent. Each call draws fresh bytes
// for $insert_id. The caller's properties are written after the fixed fields, so a property named,
// for example, "os" replaces the fixed value.
std::optional<std::string> analytics_event_body(const AnalyticsConfig& config,
                                                const AnalyticsSources& sources, const std::string& event,
                                                const std::string& distinct_id,
                                                const AnalyticsProperties& properties) {
  const auto random = sources.random();
  if (!random) return std::nullopt;
  Json fixed = Json::object();
  fixed["token"] = config.project_token;
  fixed["distinct_id"] = distinct_id;
  fixed["time"] = sources.unix_now();
  fixed["$insert_id"] = hex(*random);
  fixed["platform"] = "desktop";
  fixed["os"] = kOperatingSystem;
  fixed["app_version"] = "0.1.1";
  for (const auto& [key, value] : properties) fixed[key] = value;
  Json body = Json::array({Json{{"event", event}, {"properties", std::move(fixed)}}});
  return json_dump(body);
}

// Unlike an event, this needs neither the clock nor random bytes, so it always returns a body.
std::string analytics_profile_body(const AnalyticsConfig& config, const std::string& distinct_id,
                                   const AnalyticsProperties& properties) {
  Json body = Json::array({Json{{"$distinct_id", distinct_id},
                                {"$set", properties_object(properties)},
                                {"$token", config.project_token}}});
  return json_dump(body);
}

struct Analytics::Shared {
  AnalyticsConfig config;
  AnalyticsSources sources;
  std::once_flag client_once;
  std::optional<HttpClient> client;

  // Made on the first send. None when this build has no service, or when its
  // address is refused (said once in the log): then nothing is ever sent.
  const HttpClient* shared_client() {
    // call_once makes concurrent first sends build the client only once. When the address is
    // refused or creation fails, client stays empty, and it is never tried again.
    std::call_once(client_once, [this] {
      if (config.service_url.empty()) return;
      if (auto allowed = check_endpoint(config.service_url); !allowed) {
        log_warn("analytics are off: {}", allowed.error());
        return;
      }
      auto made = HttpClient::create({.user_agent = kUserAgent, .timeout = kTimeout});
      if (made) client = std::move(*made);
    });
    return client ? &*client : nullptr;
  }

  void post(const std::string& path, const std::string& body) {
    const HttpClient* http = shared_client();
    if (!http) return;
    // The answer and any failure are dropped.
    (void)http->post({.url = config.service_url + path, .body = JsonBody{body}});
  }
};

Analytics::Analytics(AnalyticsConfig config, AnalyticsSources sources)
    : m_shared(std::make_shared<Shared>()) {
  m_shared->config = std::move(config);
  m_shared->sources = std::move(sources);
}

// Stops the send tasks. A task that is still running keeps Shared alive through its own pointer.
Analytics::~Analytics() { m_sends.stop_all(); }

// The failure result of spawn is discarded, so a send that cannot start is lost without a trace.
void Analytics::start_send(PostedTask send) {
  // A send that cannot start is dropped: analytics never disturb the program.
  (void)m_sends.spawn("velmora-send", detached([send = std::move(send)](std::stop_token) { send(); }));
}

void Analytics::track_event(const std::string& event, const std::string& distinct_id,
                            AnalyticsProperties properties) {
  // The event and id are copied and the properties moved into the task, so the body is built, and
  // its time and insert id taken, on the send thread rather than the caller's.
  start_send(detached([shared = m_shared, event, distinct_id, properties = std::move(properties)] {
    const auto body = analytics_event_body(shared->config, shared->sources, event, distinct_id, properties);
    if (body) shared->post("/track", *body);
  }));
}

void Analytics::set_profile(const std::string& distinct_id, AnalyticsProperties properties) {
  start_send(detached([shared = m_shared, distinct_id, properties = std::move(properties)] {
    shared->post("/engage", analytics_profile_body(shared->config, distinct_id, properties));
  }));
}

}  // namespace velmora
