// libcurl backend of post_multipart: one easy handle per POST.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "transcribe/http_post.h"

namespace velmora {
namespace {

// These deleters let every early return in post_multipart and parse_endpoint free the handle,
// form, URL or header list built so far.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
// Text handed out by curl_url_get is released through curl_free.
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// Streams a part's bytes to curl straight from the caller's buffer.
struct PartCursor {
  // offset is how far curl has read into data; seek_part resets it when curl rewinds the part.
  std::string_view data;
  std::size_t offset = 0;
};

// Copies at most size*count bytes, and returns 0 once offset reaches the end to tell curl the part
// is done. With 10 bytes left and a 16384-byte buffer, the first call gives 10 and the next gives
// 0.
std::size_t read_part(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* cursor = static_cast<PartCursor*>(user);
  const std::size_t n = std::min(size * count, cursor->data.size() - cursor->offset);
  std::memcpy(buffer, cursor->data.data() + cursor->offset, n);
  cursor->offset += n;
  return n;
}

// Only absolute seeks inside the data are accepted. Seeking to exactly data.size() is valid and
// leaves nothing to read, and any other request fails the rewind.
int seek_part(void* user, curl_off_t offset, int origin) {
  auto* cursor = static_cast<PartCursor*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > cursor->data.size())
    return CURL_SEEKFUNC_FAIL;
  cursor->offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// on_header and on_body share one Transfer through the user pointer. It lives on post_multipart's
// stack for the length of curl_easy_perform.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t max_body_bytes = 0;
  std::string body;
  bool body_too_large = false;
  // The final (non-1xx) status line and its header block have arrived.
  bool header_complete = false;
};

// A blank line ends a header block, including an interim 1xx block. Only a block with status 200
// or above sets header_complete, which later decides whether a failed transfer still yields a
// reply.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) transfer->header_complete = true;
  }
  return size * count;
}

// A buffer that would pass the limit is refused whole, not cut. With a limit of 1048576 and
// 1048000 bytes stored, a 1000-byte buffer sets body_too_large and aborts the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->body.size() + n > transfer->max_body_bytes) {
    transfer->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, n);
  return n;
}

// Accepts localhost in any case, the bracketed IPv6 loopback, and any IPv4 address whose top byte
// is 127, such as 127.1.2.3. Other host names are not resolved.
bool is_loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost") || host == "[::1]") return true;
  in_addr address{};
  const std::string text(host);
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// A control character other than tab would end or split the header line.
bool fits_header_value(std::string_view value) {
  // Rejects the C0 controls other than tab, and DEL. Bytes from 0x80 up pass, so UTF-8 text is
  // kept.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// The parsed handle is later given to the transfer through CURLOPT_CURLU, so the scheme and host
// checked here are the ones actually used.
Result<std::unique_ptr<CURLU, UrlDeleter>> parse_endpoint(std::string_view url) {
  if (url.empty()) return fail("no endpoint URL is set");
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return fail("out of memory");
  const std::string text(url);
  if (const auto rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return fail("the endpoint URL is not valid: {}", curl_url_strerror(rc));
  char* scheme_raw = nullptr;
  char* host_raw = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_raw, 0);
  const CurlText scheme(scheme_raw);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host_raw, 0);
  const CurlText host(host_raw);
  const std::string_view scheme_text = scheme ? scheme.get() : "";
  const std::string_view host_text = host ? host.get() : "";
  if (ascii_iequals(scheme_text, "https")) return parsed;
  if (ascii_iequals(scheme_text, "http") && is_loopback_host(host_text)) return parsed;
  if (ascii_iequals(scheme_text, "http"))
    return fail("refused to send over plain http to a host other than this computer; the endpoint must use https");
  return fail("refused the endpoint's scheme `{}`; the endpoint must use https", scheme_text);
}

}  // namespace

Result<void> check_http_tls() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // Asks the library in use at run time whether it has TLS.
  if (!info || (info->features & CURL_VERSION_SSL) == 0) return fail("libcurl has no TLS support");
  return success();
}

Result<void> check_endpoint_url(std::string_view url) {
  auto parsed = parse_endpoint(url);
  if (!parsed) return std::move(parsed).take_error();
  return success();
}

Result<HttpReply> post_multipart(const MultipartPost& post) {
  auto endpoint = parse_endpoint(post.url);
  if (!endpoint) return std::move(endpoint).take_error();
  char* host_raw = nullptr;
  curl_url_get(endpoint->get(), CURLUPART_HOST, &host_raw, 0);
  const CurlText host(host_raw);
  // Decides below whether the proxy is turned off; a missing host counts as not loopback.
  const bool loopback = host && is_loopback_host(host.get());

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : post.headers) {
    // Each value is checked before it is joined into a line, so it cannot start another header.
    // The error names the header but not its value.
    if (!fits_header_value(value)) return fail("the value of header `{}` holds a control character", name);
    curl_slist* grown = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (!grown) return fail("out of memory");
    // curl_slist_append returns the grown list's head. Releasing before reset keeps the old head
    // from being freed while it is still part of that list.
    headers.release();
    headers.reset(grown);
  }
  // No "Expect: 100-continue" round trip before the body.
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(grown);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("cannot start an HTTP transfer");
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(easy.get()));
  if (!mime) return fail("out of memory");
  // The cursors are sized once, before any part takes a pointer into the vector, so the pointers
  // handed to curl stay valid through the transfer.
  std::vector<PartCursor> cursors(post.parts.size());
  for (std::size_t i = 0; i < post.parts.size(); ++i) {
    const FormPart& form_part = post.parts[i];
    cursors[i].data = form_part.data;
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (!part) return fail("out of memory");
    CURLcode rc = curl_mime_name(part, form_part.name.c_str());
    if (rc == CURLE_OK)
      rc = curl_mime_data_cb(part, static_cast<curl_off_t>(form_part.data.size()), read_part, seek_part,
                             nullptr, &cursors[i]);
    if (rc == CURLE_OK && !form_part.filename.empty()) rc = curl_mime_filename(part, form_part.filename.c_str());
    if (rc == CURLE_OK && !form_part.content_type.empty()) rc = curl_mime_type(part, form_part.content_type.c_str());
    if (rc != CURLE_OK) return fail("cannot build the form: {}", curl_easy_strerror(rc));
  }

  Transfer transfer;
  transfer.easy = easy.get();
  transfer.max_body_bytes = post.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* handle = easy.get();
  CURLcode rc = CURLE_OK;
  // Options are applied in order until the first failure, and rc keeps that failure for the single
  // check below.
  const auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_CURLU, endpoint->get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(post.timeout.count()));
  set(CURLOPT_USERAGENT, post.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_MIMEPOST, mime.get());
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  // This computer's own services are never reached through a proxy.
  if (loopback) set(CURLOPT_PROXY, "");
  if (rc != CURLE_OK) return fail("cannot set up the request: {}", curl_easy_strerror(rc));

  rc = curl_easy_perform(handle);
  // curl's error buffer, when filled, is more specific than the generic text for rc.
  const auto description = [&] { return error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc)); };
  // A failure before a complete final header block fails the whole POST. After that block, the
  // status is kept and only the body is marked as failed.
  if (rc != CURLE_OK && !transfer.header_complete) return Error{description()};

  HttpReply reply;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  // body_too_large is tested first because on_body's refusal also makes rc a write error, whose
  // generic text would hide the size limit.
  if (transfer.body_too_large) {
    reply.body = fail("the reply body is larger than {} bytes", post.max_body_bytes);
  } else if (rc != CURLE_OK) {
    reply.body = Error{description()};
  } else {
    reply.body = std::move(transfer.body);
  }
  return reply;
}

}  // namespace velmora
