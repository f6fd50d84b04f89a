// Usage analytics: fire-and-forget events and profile updates, each sent on a
// thread of its own so no caller ever waits. Failures are silent by design.
// Safe to call from any thread, also while the caller holds its own locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/long_tasks.h"

namespace velmora {

// Properties of an event or a profile update, by key.
using AnalyticsProperties = std::map<std::string, Json>;

struct AnalyticsConfig {
  // Scheme and host of the ingestion service, without a trailing slash; empty
  // when this build has none, and then nothing is ever sent. Nor is anything
  // sent to an address the endpoint policy refuses (plain http beyond the
  // loopback address): the first send logs the refusal once.
  std::string service_url;
  // The project token (32 lower-case hexadecimal digits).
  std::string project_token;
};

// The configuration this build was made with (see the CMake cache values
// VELMORA_ANALYTICS_URL and VELMORA_ANALYTICS_TOKEN).
AnalyticsConfig build_analytics_config();

struct AnalyticsSources {
  std::function<std::int64_t()> unix_now;                               // whole seconds
  std::function<std::optional<std::array<std::uint8_t, 16>>()> random;  // none when the source fails
};
AnalyticsSources system_analytics_sources();

// The bodies, exposed for tests; none when the random source fails.
std::optional<std::string> analytics_event_body(const AnalyticsConfig& config,
                                                const AnalyticsSources& sources, const std::string& event,
                                                const std::string& distinct_id,
                                                const AnalyticsProperties& properties);
std::string analytics_profile_body(const AnalyticsConfig& config, const std::string& distinct_id,
                                   const AnalyticsProperties& properties);

class Analytics {
 public:
  explicit Analytics(AnalyticsConfig config, AnalyticsSources sources = system_analytics_sources());
  // Waits for the sends still under way (each has a short time limit).
  ~Analytics();

  void track_event(const std::string& event, const std::string& distinct_id, AnalyticsProperties properties);
  void set_profile(const std::string& distinct_id, AnalyticsProperties properties);

 private:
  void start_send(PostedTask send);

  struct Shared;
  std::shared_ptr<Shared> m_shared;
  LongTasks m_sends;  // a thread per send, as each may wait on the network
};

}  // namespace velmora
