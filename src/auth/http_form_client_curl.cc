/*
 * Posts URL-encoded forms over HTTP(S) with libcurl and collects the reply body and status.
 * is_allowed_endpoint parses the URL with curl's URL API and lowercases the scheme and host. It
 * admits https anywhere, but plain http only to loopback hosts, and post_form checks this before
 * touching the network. HttpFormClient owns one easy handle: create makes it, the destructor
 * releases it unless it was moved away, and post_form resets it on each call.
 */
#include <curl/curl.h>

#include <optional>
#include <utility>

#include "auth/http_form_client.h"
#include "base/text.h"

namespace velmora {
namespace {

// libcurl write callback that appends each chunk to the std::string given as WRITEDATA; returning
// anything but size * count would make curl abort the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> split_url(std::string_view url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<UrlParts> parts;
  if (curl_url_set(handle, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      parts = UrlParts{ascii_lower(scheme), ascii_lower(host)};
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return parts;
}

}  // namespace

bool is_allowed_endpoint(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && (parts->host == "127.0.0.1" || parts->host == "[::1]" || parts->host == "localhost");
}

Result<HttpFormClient> HttpFormClient::create(std::chrono::milliseconds limit) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return fail("could not create an HTTP handle");
  return HttpFormClient(handle, limit);
}

HttpFormClient::~HttpFormClient() {
  if (m_handle != nullptr) curl_easy_cleanup(static_cast<CURL*>(m_handle));
}

HttpFormClient::HttpFormClient(HttpFormClient&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_limit(other.m_limit) {}

Result<FormReply> HttpFormClient::post_form(const std::string& url, std::string_view body) {
  if (!is_allowed_endpoint(url)) return fail("only https, or plain http to the loopback address, is allowed");
  CURL* handle = static_cast<CURL*>(m_handle);
  // Clears every option of the previous call, including pointers into that call's stack frame,
  // before new ones are set.
  curl_easy_reset(handle);

  FormReply reply;
  char detail[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  // An empty "Expect:" header stops curl from sending "Expect: 100-continue" and waiting for an
  // interim answer before the body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(m_limit.count()));
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy from the environment must never see loopback traffic.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  // The size is given explicitly because a string_view need not be NUL-terminated; without it curl
  // would measure the body with strlen.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);

  const CURLcode code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  // The header list and error buffer are detached before they are freed or go out of scope, so the
  // kept handle never points at them between calls.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    if (detail[0] != '\0') return fail("{}: {}", curl_easy_strerror(code), detail);
    return fail("{}", curl_easy_strerror(code));
  }
  return reply;
}

}  // namespace velmora
