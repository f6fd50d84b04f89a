// The HTTP client of one token request: a form body POSTed, the whole reply
// read. TLS is always verified; plain http is allowed only to the loopback
// address (where tests run their fake endpoints). Sends no user agent.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

struct FormReply {
  long status = 0;
  std::string body;
};

class HttpFormClient {
 public:
  // `limit` bounds a request and its reply together.
  static Result<HttpFormClient> create(std::chrono::milliseconds limit);
  ~HttpFormClient();
  HttpFormClient(HttpFormClient&& other) noexcept;
  HttpFormClient& operator=(HttpFormClient&&) = delete;
  HttpFormClient(const HttpFormClient&) = delete;
  HttpFormClient& operator=(const HttpFormClient&) = delete;

  // POSTs an application/x-www-form-urlencoded body. The error text never
  // holds the body (it carries secrets).
  Result<FormReply> post_form(const std::string& url, std::string_view body);

 private:
  HttpFormClient(void* handle, std::chrono::milliseconds limit) : m_handle(handle), m_limit(limit) {}

  void* m_handle = nullptr;  // CURL*
  std::chrono::milliseconds m_limit;
};

// True for https, and for http to 127.0.0.1, ::1 or localhost.
bool is_allowed_endpoint(std::string_view url);

}  // namespace velmora
