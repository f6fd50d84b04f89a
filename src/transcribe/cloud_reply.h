// Reading the transcription service's replies. The reader is strict: the body is
// exactly one JSON value with only white space after it, a key given twice in
// one object makes it unreadable (parse_strict_json), and every named key must
// have its own type.
// Keys a record does not name are skipped, whatever their value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_text.h"
#include "base/result.h"

namespace velmora {

// The reply to a successful request.
struct CloudResponse {
  std::string transcript;  // empty when absent; cleaned by drop_control_characters
  std::optional<std::string> language_code;
  std::optional<std::string> request_id;
};

struct CloudErrorDetail {
  std::string message;  // empty when absent
  std::string code;     // empty when absent
  // The service's id of the request; a value that is not a string counts as
  // none, so that it never makes the body unreadable.
  std::optional<std::string> request_id;
};

// The body of a failed request, when it is such JSON.
struct CloudErrorBody {
  std::optional<CloudErrorDetail> error;
  std::optional<std::string> message;
  std::optional<std::string> request_id;  // read as the error object's is
};

Result<CloudResponse> read_cloud_response(std::string_view body);

// A transcript is pasted wherever the user is typing: a terminal acts on
// escape sequences, a NUL cuts a text field short, and the bidirectional
// embedding, override and isolate characters make the text read differently
// from what it holds. This drops the C0 and C1 controls (DEL included) except
// newline and tab, and U+202A to U+202E and U+2066 to U+2069.
std::string drop_control_characters(std::string_view text);
Result<CloudErrorBody> read_cloud_error_body(std::string_view body);

// What an error reply says about itself: the error object's message and code,
// else the top-level message, else the body text.
std::string cloud_error_detail(std::string_view body);

// The error code with which the service refuses a request over its rate
// limit; a 429 with another code (credits exhausted) is told like any error.
inline constexpr std::string_view kRateLimitErrorCode = "rate_limit_exceeded_error";

// What a reply whose status is outside 200 to 299 means for the caller.
struct CloudFailure {
  std::string text;                       // the error text
  std::optional<std::string> request_id;  // for the log line, without control characters
};

// `body` as read (empty when reading failed), `content_type` the reply's
// Content-Type header (empty when none). The body is read as the service's
// JSON first, whatever its content type. One that is not JSON but an HTML
// page (text/html or XHTML, or a body that opens as an HTML document) has no
// detail: proxies and gateways answer with such pages, and their markup
// means nothing to the user.
CloudFailure read_cloud_failure(long status, std::string_view body, std::string_view content_type = {});

// "Not Found" for 404; "<unknown status code>" for a number without a phrase.
std::string_view http_reason_phrase(long status);

}  // namespace velmora
