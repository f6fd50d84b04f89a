#include "analytics/analytics.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <mutex>

#include "base/time.h"

#ifndef VELMORA_ANALYTICS_URL
#define VELMORA_ANALYTICS_URL ""
#endif
#ifndef VELMORA_ANALYTICS_TOKEN
#define VELMORA_ANALYTICS_TOKEN ""
#endif

namespace velmora {

namespace {

constexpr const char* kUserAgent = "velmora-pro/0.1.1";
constexpr long kTimeoutMs = 5000;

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

AnalyticsConfig build_analytics_config() { return {VELMORA_ANALYTICS_URL, VELMORA_ANALYTICS_TOKEN}; }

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

std::optional<std::string> analytics_event_body(const AnalyticsConfig& config, const AnalyticsSources& sources,
                                                const std::string& event, const std::string& distinct_id,
                                                const AnalyticsProperties& properties) {
  const auto random = sources.random();
  if (!random) return std::nullopt;
  Json fixed = Json::object();
  fixed["token"] = config.project_token;
  fixed["distinct_id"] = distinct_id;
  fixed["time"] = sources.unix_now();
  fixed["$insert_id"] = hex(*random);
  fixed["platform"] = "desktop";
  fixed["os"] = "windows";
  fixed["app_version"] = "0.1.1";
  for (const auto& [key, value] : properties) fixed[key] = value;
  Json body = Json::array({Json{{"event", event}, {"properties", std::move(fixed)}}});
  return json_dump(body);
}

std::string analytics_profile_body(const AnalyticsConfig& config, const std::string& distinct_id,
                                   const AnalyticsProperties& properties) {
  Json body = Json::array(
      {Json{{"$distinct_id", distinct_id}, {"$set", properties_object(properties)}, {"$token", config.project_token}}});
  return json_dump(body);
}

struct Analytics::Shared {
  AnalyticsConfig config;
  AnalyticsSources sources;
  std::once_flag client_once;
  bool client_ready = false;

  // The client is only the validated configuration: each send uses its own
  // easy handle, so concurrent sends share nothing mutable.
  bool client() {
    std::call_once(client_once, [this] { client_ready = !config.service_url.empty(); });
    return client_ready;
  }

  void post(const std::string& path, const std::string& body) {
    if (!client()) return;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return;
    const std::string url = config.service_url + path;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    curl_easy_perform(curl);  // the answer and any failure are dropped
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
};

Analytics::Analytics(AnalyticsConfig config, AnalyticsSources sources)
    : m_shared(std::make_shared<Shared>()) {
  m_shared->config = std::move(config);
  m_shared->sources = std::move(sources);
}

Analytics::~Analytics() { m_sends.stop_all(); }

template <typename Send>
void Analytics::start_send(Send send) {
  // A send that cannot start is dropped: analytics never disturb the program.
  (void)m_sends.spawn("velmora-send", [send = std::move(send)](std::stop_token) mutable { send(); });
}

void Analytics::track_event(const std::string& event, const std::string& distinct_id,
                            AnalyticsProperties properties) {
  start_send([shared = m_shared, event, distinct_id, properties = std::move(properties)] {
    const auto body = analytics_event_body(shared->config, shared->sources, event, distinct_id, properties);
    if (body) shared->post("/track", *body);
  });
}

void Analytics::set_profile(const std::string& distinct_id, AnalyticsProperties properties) {
  start_send([shared = m_shared, distinct_id, properties = std::move(properties)] {
    shared->post("/engage", analytics_profile_body(shared->config, distinct_id, properties));
  });
}

}  // namespace velmora
