// One blocking multipart/form-data POST, each on its own connection state so
// several may run at once from different threads. TLS peers are always
// verified; only https is accepted, plain http only to the loopback interface;
// redirects are never followed.
//
// The process must have called curl_global_init once before the first POST
// (main does, before any thread starts).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora {

struct FormPart {
  std::string name;
  std::string_view data;  // not copied: must stay alive for the whole POST
  std::string filename;   // empty for a plain text field
  std::string content_type;  // empty: none is sent
};

struct MultipartPost {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<FormPart> parts;
  std::string user_agent;
  std::chrono::milliseconds timeout{30'000};  // for the whole exchange
  std::size_t max_body_bytes = 1 << 20;
};

struct HttpReply {
  long status = 0;
  // The body bytes, or why they could not be read in full (cut connection,
  // time-out, larger than max_body_bytes).
  Result<std::string> body = std::string();
};

// Fails when the POST cannot be built, connected or sent, or no status and
// header arrive (time-out included); the text describes the failure. It never
// contains a header value.
Result<HttpReply> post_multipart(const MultipartPost& post);

// Fails when the HTTP layer was built without TLS.
Result<void> check_http_tls();

// Accepts https URLs, and http ones whose host is the loopback interface.
Result<void> check_endpoint_url(std::string_view url);

}  // namespace velmora
