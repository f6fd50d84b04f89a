// Reading the transcription service's replies. The reader is strict: the body is
// exactly one JSON value with only white space after it, a key given twice in
// one object makes it unreadable, and every named key must have its own type.
// Keys a record does not name are skipped, whatever their value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace velmora {

// One JSON value with nothing but space, tab, CR or LF after it; duplicate keys
// refused at any depth.
Result<Json> parse_strict_json(std::string_view text);

// The reply to a successful request.
struct CloudResponse {
  std::string transcript;  // empty when absent
  std::optional<std::string> language_code;
  std::optional<std::string> request_id;
};

struct CloudErrorDetail {
  std::string message;  // empty when absent
  std::string code;     // empty when absent
};

// The body of a failed request, when it is such JSON.
struct CloudErrorBody {
  std::optional<CloudErrorDetail> error;
  std::optional<std::string> message;
};

Result<CloudResponse> read_cloud_response(std::string_view body);
Result<CloudErrorBody> read_cloud_error_body(std::string_view body);

// What an error reply says about itself: the error object's message and code,
// else the top-level message, else the body text.
std::string cloud_error_detail(std::string_view body);

// The error text for a reply whose status is outside 200 to 299.
std::string cloud_status_error(long status, std::string_view body);

// "Not Found" for 404; "<unknown status code>" for a number without a phrase.
std::string_view http_reason_phrase(long status);

}  // namespace velmora
