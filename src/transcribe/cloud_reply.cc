/*
 * Turns the transcription service's reply bodies into records and into error text for the user.
 * read_cloud_response and read_cloud_error_body parse with parse_strict_json. They read each named
 * key through one of three field readers, which differ in what they forgive: absence only, absence
 * or null, or any value that is not a string. read_cloud_failure builds on read_cloud_error_body.
 * It picks the request id to log, decides whether an HTML page's markup is hidden, and chooses the
 * text by status, using detail_of and http_reason_phrase for the general message.
 */
#include "transcribe/cloud_reply.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velmora {
namespace {

// is_stripped_control covers the C0 and C1 controls. The two ranges add the bidirectional
// embedding and override characters U+202A to U+202E and the isolates U+2066 to U+2069.
bool is_dropped_character(char32_t c) {
  return is_stripped_control(c) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Absent and JSON null both give an empty optional, and any other non-string fails the whole read.
// For example, {"language_code": 5} makes read_cloud_response fail, while {"language_code": null}
// leaves language_code unset.
Result<std::optional<std::string>> optional_string_field(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return invalid_type(*found, "a string");
  return std::optional<std::string>(found->get<std::string>());
}

// A string that may be absent (the empty text) but never null or of another type.
Result<std::string> defaulted_string_field(const Json& object, const char* key) {
  // A null reaches the is_string check and fails, so {"message": null} inside an error object
  // makes read_cloud_error_body fail.
  const auto found = object.find(key);
  if (found == object.end()) return std::string();
  if (!found->is_string()) return invalid_type(*found, "a string");
  return found->get<std::string>();
}

// A string, or none whatever else the key holds.
std::optional<std::string> lenient_string_field(const Json& object, const char* key) {
  // Used only for request ids, so {"request_id": 42} reads as none instead of failing the whole
  // error body.
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The id goes into a log line: nothing in it may end or split the line.
std::optional<std::string> loggable_request_id(const std::optional<std::string>& id) {
  // Tab and newline are added to the test here because drop_control_characters keeps them for
  // transcripts. An id made only of such characters, e.g. "\t\n", ends up empty and counts as
  // none.
  if (!id) return std::nullopt;
  std::string clean =
      drop_characters_if(*id, [](char32_t c) { return is_stripped_control(c) || c == U'\t' || c == U'\n'; });
  if (clean.empty()) return std::nullopt;
  return clean;
}

// `text` begins with the tag `tag` ("<html" and "<html lang=..." alike).
bool opens_with_tag(std::string_view text, std::string_view tag) {
  // The prefix is compared case-blind, so "<HTML>" matches "<html". The character after it must
  // end the tag name, so "<htmlx" does not count, and a text exactly as long as the tag does
  // count.
  if (text.size() < tag.size() || !ascii_iequals(text.substr(0, tag.size()), tag)) return false;
  if (text.size() == tag.size()) return true;
  const char next = text[tag.size()];
  return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\r' || next == '\n';
}

// A page of markup, as a proxy or gateway answers: said so by its content
// type, or opening as an HTML document whatever it is called.
bool is_html_page(std::string_view body, std::string_view content_type) {
  // Only the media type before any parameter is kept: "Text/HTML; charset=utf-8" trims to
  // "Text/HTML" and matches case-blind. With no ';', find gives npos and substr takes the whole
  // header.
  const std::string_view media_type = trim_white_space(content_type.substr(0, content_type.find(';')));
  if (ascii_iequals(media_type, "text/html") || ascii_iequals(media_type, "application/xhtml+xml"))
    return true;
  // Without such a content type, leading white space is skipped and the body is tested for a
  // doctype or an html opening tag, so "\n <!DOCTYPE html>" counts.
  const std::string_view start = trim_start_white_space(body);
  return opens_with_tag(start, "<!doctype html") || opens_with_tag(start, "<html");
}

// An unreadable body is shown as it is. An error object gives "message (code)", or the code alone
// when the message is empty; with neither set, this is the empty text. Without an error object,
// the top-level message is used, else the body.
std::string detail_of(const Result<CloudErrorBody>& parsed, std::string_view body) {
  if (!parsed) return std::string(body);
  if (parsed->error) {
    if (parsed->error->message.empty()) return parsed->error->code;
    return fmt::format("{} ({})", parsed->error->message, parsed->error->code);
  }
  if (parsed->message) return *parsed->message;
  return std::string(body);
}

// A 429 that names no code at all is still the plain rate limit.
bool is_rate_limit(const Result<CloudErrorBody>& parsed) {
  // An unreadable body, a missing error object or an empty code all count as the plain rate limit.
  // Only a non-empty code other than kRateLimitErrorCode sends the 429 to the general text.
  if (!parsed || !parsed->error || parsed->error->code.empty()) return true;
  return parsed->error->code == kRateLimitErrorCode;
}

}  // namespace

Result<CloudResponse> read_cloud_response(std::string_view body) {
  // A parse failure (trailing data, a duplicate key) is returned as it is.
  VELMORA_ASSIGN_OR_RETURN(auto value, parse_strict_json(body));
  if (!value.is_object()) return invalid_type(value, "struct CloudResponse");
  CloudResponse response;
  VELMORA_ASSIGN_OR_RETURN(auto transcript, defaulted_string_field(value, "transcript"));
  // The transcript is cleaned here, before any caller sees it.
  response.transcript = drop_control_characters(transcript);
  VELMORA_ASSIGN_OR_RETURN(auto language_code, optional_string_field(value, "language_code"));
  response.language_code = std::move(language_code);
  VELMORA_ASSIGN_OR_RETURN(auto request_id, optional_string_field(value, "request_id"));
  response.request_id = std::move(request_id);
  return response;
}

Result<CloudErrorBody> read_cloud_error_body(std::string_view body) {
  VELMORA_ASSIGN_OR_RETURN(auto value, parse_strict_json(body));
  if (!value.is_object()) return invalid_type(value, "struct CloudErrorBody");
  CloudErrorBody error_body;
  // A null error counts as absent, and any other value that is not an object fails the read.
  if (const auto error = value.find("error"); error != value.end() && !error->is_null()) {
    if (!error->is_object()) return invalid_type(*error, "struct CloudErrorDetail");
    VELMORA_ASSIGN_OR_RETURN(auto message, defaulted_string_field(*error, "message"));
    VELMORA_ASSIGN_OR_RETURN(auto code, defaulted_string_field(*error, "code"));
    // message and code are strict, but the inner request_id is read leniently, so an odd id never
    // fails the body.
    error_body.error =
        CloudErrorDetail{std::move(message), std::move(code), lenient_string_field(*error, "request_id")};
  }
  VELMORA_ASSIGN_OR_RETURN(auto message, optional_string_field(value, "message"));
  error_body.message = std::move(message);
  error_body.request_id = lenient_string_field(value, "request_id");
  return error_body;
}

std::string drop_control_characters(std::string_view text) {
  return drop_characters_if(text, is_dropped_character);
}

// When read_cloud_error_body fails, detail_of returns the raw body.
std::string cloud_error_detail(std::string_view body) { return detail_of(read_cloud_error_body(body), body); }

CloudFailure read_cloud_failure(long status, std::string_view body, std::string_view content_type) {
  // The service's own envelope is told whatever the reply calls itself.
  const Result<CloudErrorBody> parsed = read_cloud_error_body(body);
  // Markup counts only when the body is neither the service's envelope nor any JSON at all, so a
  // JSON body sent as text/html keeps its detail. The second parse tells a JSON value that is not
  // an object, which fails read_cloud_error_body, apart from a page.
  const bool markup = !parsed && is_html_page(body, content_type) && !parse_strict_json(body);
  CloudFailure failure;
  if (parsed) {
    // The error object's id wins over the top-level one. Either goes through loggable_request_id,
    // so an id of only control characters gives none.
    failure.request_id = loggable_request_id(
        parsed->error && parsed->error->request_id ? parsed->error->request_id : parsed->request_id);
  }
  // For example, 500 with {"error":{"message":"boom","code":"x"}} gives "Cloud error 500 Internal
  // Server Error: boom (x)". An HTML page gives the same prefix with nothing after the colon.
  const auto general = [&] {
    return fmt::format("Cloud error {} {}: {}", status, http_reason_phrase(status),
                       markup ? std::string() : detail_of(parsed, body));
  };
  // 413, 503 and a plain rate-limit 429 get fixed texts that never show the body. Every other
  // status takes the general text.
  switch (status) {
    case 413:
      failure.text = "Clip exceeds cloud size limit";
      break;
    case 429:
      failure.text = is_rate_limit(parsed) ? "Cloud is rate-limited, please retry shortly" : general();
      break;
    case 503:
      failure.text = "velmora Cloud temporarily unavailable";
      break;
    default:
      failure.text = general();
  }
  return failure;
}

// Any status not listed, negative numbers included, falls to the default phrase.
std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace velmora
