// The one HTTP client: a blocking POST with a multipart, form or JSON body, the
// whole reply read into memory. Every request follows the endpoint policy
// (endpoint_policy.h); TLS peers are always verified; redirects are never
// followed (a 3xx is the reply); a request to the loopback address never goes
// through a proxy; the reply body is capped. Each caller sets its own user
// agent, time limit and cap when it makes its client.
//
// A client holds its options, the connections it keeps open between requests
// and the switch that cancels its requests. A request takes a kept connection
// to the same host when one is idle (no new TCP and TLS handshake), else opens
// one; requests at the same time each have their own, so one client may be
// used from many threads at once. A body is sent once: should a reused
// connection close before any reply, the request fails rather than being sent
// again. Copies share the connections and the switch.
//
// The process must hold an HttpProcessState before the first request (main
// does, before any thread starts).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace velmora {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A part of a multipart/form-data body: a text field, or a file when it has a
// file name.
struct MimePart {
  std::string name;
  std::string_view data;       // not copied: must stay alive for the whole request
  std::string filename{};      // empty for a text field
  std::string content_type{};  // empty: none is sent
};

struct MultipartBody {
  std::vector<MimePart> parts;
};
// Sent as application/x-www-form-urlencoded; already encoded by the caller.
struct FormBody {
  std::string_view encoded;  // not copied
};
// Sent as application/json.
struct JsonBody {
  std::string_view text;  // not copied
};
using HttpBody = std::variant<MultipartBody, FormBody, JsonBody>;

struct HttpRequest {
  std::string url;
  HttpBody body;
  HttpHeaders headers{};
};

struct HttpResponse {
  long status = 0;
  std::string content_type{};  // the Content-Type header; empty when the reply has none
  // The body, or why it could not be read in full (cut connection, time-out,
  // larger than the cap).
  Result<std::string> body = std::string();
};

struct HttpClientOptions {
  std::string user_agent{};                   // empty: no User-Agent header
  std::chrono::milliseconds timeout{30'000};  // the whole exchange; at least 1 ms
  std::size_t max_reply_bytes = 1 << 20;
  // The certificates that TLS peers are verified against; empty: the
  // system's. For a service with a private authority.
  std::string ca_file{};
  // A kept connection idle this long is closed rather than reused (counted
  // in whole seconds, at least 1). A server closes its idle connections after
  // a time of its own, commonly 5 s; one that does so just as a request goes
  // out on it loses that request, which is never sent twice.
  std::chrono::seconds reuse_idle_below{4};
};

class HttpClient {
 public:
  // Fails when libcurl was built without TLS.
  static Result<HttpClient> create(HttpClientOptions options);

  // POSTs `request`. Fails, with a description that never holds a header value
  // or the body, when the endpoint is refused (nothing is sent), when the
  // request cannot be built, connected or sent, or when no status and header
  // arrive (time-out included).
  Result<HttpResponse> post(const HttpRequest& request) const;

  // Ends every request of this client and its copies, for good: one in flight
  // stops at once and fails with "the request was cancelled", a later one
  // fails so without sending anything. For shutdown. Any thread.
  void cancel() const;

  const HttpClientOptions& options() const { return m_options; }

 private:
  struct Connections;  // the backend's: kept connections, transfers in flight, the switch

  HttpClient(HttpClientOptions options, std::shared_ptr<Connections> connections)
      : m_options(std::move(options)), m_connections(std::move(connections)) {}

  HttpClientOptions m_options;
  std::shared_ptr<Connections> m_connections;
};

// Parses `url` as the client does and applies the endpoint policy, for a
// caller that words a refusal its own way.
Result<void> check_endpoint(std::string_view url);

// The HTTP library's process-wide state: set up before any client and torn
// down after the last. One per process, made before any thread starts.
class HttpProcessState {
 public:
  HttpProcessState();
  ~HttpProcessState();
  HttpProcessState(const HttpProcessState&) = delete;
  HttpProcessState& operator=(const HttpProcessState&) = delete;
};

}  // namespace velmora
