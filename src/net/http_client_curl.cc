// libcurl backend of HttpClient. A request runs on a channel: an easy handle
// driven by a multi handle of its own, so that a cancel can wake its wait at
// once. A channel is used by one request at a time and kept for the next one
// with its open connection (in the multi handle's cache), its TLS sessions
// and DNS answers (in the easy handle), so a request after the first pays no
// new TCP and TLS handshake. Every libcurl resource is owned by a handle of
// its own.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/mutex.h"
#include "net/endpoint_policy.h"
#include "net/http_client.h"

namespace velmora {
namespace {

constexpr const char* kCancelled = "the request was cancelled";
// The longest a transfer waits for its sockets before it looks again; a
// cancel wakes it sooner.
constexpr int kPollMs = 1000;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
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
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

class HeaderList {
 public:
  bool append(const std::string& line) {
    curl_slist* grown = curl_slist_append(m_list.get(), line.c_str());
    if (!grown) return false;
    m_list.release();
    m_list.reset(grown);
    return true;
  }
  curl_slist* get() const { return m_list.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> m_list;
};

struct Endpoint {
  Url url;
  std::string host;  // as parsed: an IPv6 address in brackets
  bool loopback = false;
};

std::string url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return {};
  const CurlText text(raw);
  return text ? std::string(text.get()) : std::string();
}

Result<Endpoint> parse_endpoint(std::string_view url) {
  if (url.empty()) return fail(ErrorKind::Invalid, "no endpoint URL is set");
  Url parsed(curl_url());
  if (!parsed) return fail("out of memory");
  const std::string text(url);
  if (const auto rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return fail(ErrorKind::Invalid, "the endpoint URL is not valid: {}", curl_url_strerror(rc));
  const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  std::string host = url_part(parsed.get(), CURLUPART_HOST);
  VELMORA_TRY(endpoint_rule(scheme, host));
  const bool loopback = is_loopback_address(host);
  return Endpoint{std::move(parsed), std::move(host), loopback};
}

// The proxy exception list takes an IPv6 address without its brackets.
std::string no_proxy_entry(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

// A control character other than tab would end or split the header line.
bool fits_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// Streams a body's bytes (or a part's) to libcurl straight from the caller's
// buffer, once. libcurl rewinds a body only to send the request again on a
// new connection, when a reused one closed before any reply came: the server
// may have read and acted on the first copy (a transcription, a sign-in code,
// an event), so the rewind is refused and the request fails. A connection
// that closed while it was idle is found before the request and replaced
// without sending anything twice.
struct BodyCursor {
  std::string_view data;
  bool* resend_refused = nullptr;
  std::size_t offset = 0;
};

std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* cursor = static_cast<BodyCursor*>(user);
  const std::size_t n = std::min(size * count, cursor->data.size() - cursor->offset);
  if (n > 0) std::memcpy(buffer, cursor->data.data() + cursor->offset, n);
  cursor->offset += n;
  return n;
}

int refuse_resend(void* user, curl_off_t, int) {
  *static_cast<BodyCursor*>(user)->resend_refused = true;
  return CURL_SEEKFUNC_CANTSEEK;
}

// What a request needs alive until its transfer ends.
struct Transfer {
  CURL* easy = nullptr;
  std::size_t max_reply_bytes = 0;
  std::string body;
  bool body_too_large = false;
  // The final (non-1xx) status line and its header block have arrived.
  bool header_complete = false;
  Mime mime;
  std::vector<BodyCursor> cursors;
  bool resend_refused = false;
};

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

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->body.size() + n > transfer->max_reply_bytes) {
    transfer->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, n);
  return n;
}

Result<void> attach_multipart(const MultipartBody& body, Transfer& transfer) {
  transfer.mime.reset(curl_mime_init(transfer.easy));
  if (!transfer.mime) return fail("out of memory");
  // Sized once: the parts keep pointers to their cursors.
  transfer.cursors.resize(body.parts.size());
  for (std::size_t i = 0; i < body.parts.size(); ++i) {
    const MimePart& source = body.parts[i];
    transfer.cursors[i] = {source.data, &transfer.resend_refused};
    curl_mimepart* part = curl_mime_addpart(transfer.mime.get());
    if (!part) return fail("out of memory");
    CURLcode rc = curl_mime_name(part, source.name.c_str());
    if (rc == CURLE_OK)
      rc = curl_mime_data_cb(part, static_cast<curl_off_t>(source.data.size()), read_body, refuse_resend,
                             nullptr, &transfer.cursors[i]);
    if (rc == CURLE_OK && !source.filename.empty()) rc = curl_mime_filename(part, source.filename.c_str());
    if (rc == CURLE_OK && !source.content_type.empty())
      rc = curl_mime_type(part, source.content_type.c_str());
    if (rc != CURLE_OK) return fail("cannot build the form: {}", curl_easy_strerror(rc));
  }
  if (curl_easy_setopt(transfer.easy, CURLOPT_MIMEPOST, transfer.mime.get()) != CURLE_OK)
    return fail("cannot build the form");
  return success();
}

// A form or JSON body: the caller's bytes, sent as they are.
Result<void> attach_body(const HttpBody& body, Transfer& transfer, HeaderList& headers) {
  if (const auto* multipart = std::get_if<MultipartBody>(&body))
    return attach_multipart(*multipart, transfer);
  const bool form = std::holds_alternative<FormBody>(body);
  const std::string_view bytes = form ? std::get<FormBody>(body).encoded : std::get<JsonBody>(body).text;
  if (!headers.append(form ? "Content-Type: application/x-www-form-urlencoded"
                           : "Content-Type: application/json"))
    return fail("out of memory");
  transfer.cursors.assign(1, {bytes, &transfer.resend_refused});
  CURLcode rc = curl_easy_setopt(transfer.easy, CURLOPT_POST, 1L);
  const auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(transfer.easy, option, value);
  };
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  set(CURLOPT_READFUNCTION, read_body);
  set(CURLOPT_READDATA, &transfer.cursors[0]);
  set(CURLOPT_SEEKFUNCTION, refuse_resend);
  set(CURLOPT_SEEKDATA, &transfer.cursors[0]);
  if (rc != CURLE_OK) return fail("cannot set up the request: {}", curl_easy_strerror(rc));
  return success();
}

// What a failed transfer's result says of the service: one that cannot be
// reached, or that broke off or timed out, is unavailable.
ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::Unavailable;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::Invalid;
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
      return ErrorKind::Io;
    default:
      return ErrorKind::Internal;
  }
}

Error describe_failure(CURLcode rc, const char* detail, const Transfer& transfer) {
  if (transfer.resend_refused)
    return Error{"the connection closed before the reply came; the request was not sent again",
                 ErrorKind::Unavailable};
  // One phrase: libcurl's detail already names what its short text says.
  std::string_view told(detail);
  while (!told.empty() && (told.back() == '\n' || told.back() == '\r' || told.back() == ' '))
    told.remove_suffix(1);
  if (told.empty()) return Error{curl_easy_strerror(rc), kind_of(rc)};
  return Error{std::string(told), kind_of(rc)};
}

// The result of the transfer that ended on `multi`.
CURLcode finished_code(CURLM* multi) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) return message->data.result;
  }
  return CURLE_RECV_ERROR;
}

// Drives `easy` on `multi` until the transfer ends (its libcurl result) or
// `cancelled` is seen set, which a wake-up of `multi` makes happen at once.
Result<CURLcode> drive(CURLM* multi, CURL* easy, const std::atomic<bool>& cancelled) {
  if (const CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK)
    return fail("cannot start an HTTP transfer: {}", curl_multi_strerror(added));
  Result<CURLcode> ended = fail(ErrorKind::Unavailable, kCancelled);
  while (!cancelled.load()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK && running == 0) {
      ended = finished_code(multi);
      break;
    }
    if (mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
    if (mc != CURLM_OK) {
      ended = fail("the HTTP transfer failed: {}", curl_multi_strerror(mc));
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return ended;
}

}  // namespace

namespace {

struct Channel {
  Multi multi;
  Easy easy;  // cleaned up before its multi handle, as libcurl asks
};

// Channels kept idle for the next request: enough for the few requests of a
// client that overlap (an analytics batch beside a dictation).
constexpr std::size_t kKeptChannels = 4;

}  // namespace

// The channels kept open between requests, those of the requests in flight
// (which a cancel wakes from their wait), and the switch.
struct HttpClient::Connections {
  // An idle channel, or a new one; none once cancelled (the request must not
  // start) or when libcurl cannot make one.
  Result<Channel*> enter() {
    std::unique_ptr<Channel> channel;
    {
      MutexLock lock(mutex);
      if (cancelled.load()) return fail(ErrorKind::Unavailable, kCancelled);
      if (!idle.empty()) {
        channel = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (!channel) {
      channel = std::make_unique<Channel>(Channel{Multi(curl_multi_init()), Easy(curl_easy_init())});
      if (!channel->multi || !channel->easy) return fail("cannot start an HTTP transfer");
    }
    MutexLock lock(mutex);
    // A cancel between the two locks must still find it.
    if (cancelled.load()) return fail(ErrorKind::Unavailable, kCancelled);
    in_flight.push_back(std::move(channel));
    return in_flight.back().get();
  }

  // Kept for the next request with its connection, or closed once cancelled
  // or when enough are kept.
  void leave(Channel* channel) {
    // No option of this request (pointers into it included) outlives it.
    curl_easy_reset(channel->easy.get());
    std::unique_ptr<Channel> closing;
    MutexLock lock(mutex);
    const auto found = std::find_if(in_flight.begin(), in_flight.end(),
                                    [&](const std::unique_ptr<Channel>& c) { return c.get() == channel; });
    if (found == in_flight.end()) return;
    if (!cancelled.load() && idle.size() < kKeptChannels) {
      idle.push_back(std::move(*found));
    } else {
      closing = std::move(*found);
    }
    in_flight.erase(found);
  }

  // Under the lock, so no handle is cleaned up while it is being woken.
  void cancel() {
    std::vector<std::unique_ptr<Channel>> closing;
    MutexLock lock(mutex);
    cancelled.store(true);
    for (const auto& channel : in_flight) curl_multi_wakeup(channel->multi.get());
    closing.swap(idle);
  }

  Mutex mutex;
  std::atomic<bool> cancelled{false};
  std::vector<std::unique_ptr<Channel>> in_flight GUARDED_BY(mutex);
  std::vector<std::unique_ptr<Channel>> idle GUARDED_BY(mutex);
};

HttpProcessState::HttpProcessState() { curl_global_init(CURL_GLOBAL_DEFAULT); }

HttpProcessState::~HttpProcessState() { curl_global_cleanup(); }

Result<void> check_endpoint(std::string_view url) {
  VELMORA_TRY(parse_endpoint(url));
  return success();
}

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || (info->features & CURL_VERSION_SSL) == 0) return fail("libcurl has no TLS support");
  return HttpClient(std::move(options), std::make_shared<Connections>());
}

void HttpClient::cancel() const { m_connections->cancel(); }

Result<HttpResponse> HttpClient::post(const HttpRequest& request) const {
  VELMORA_ASSIGN_OR_RETURN(const Endpoint endpoint, parse_endpoint(request.url));

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!fits_header_value(value))
      return fail(ErrorKind::Invalid, "the value of header `{}` holds a control character", name);
    if (!headers.append(name + ": " + value)) return fail("out of memory");
  }
  // No "Expect: 100-continue" round trip before the body.
  if (!headers.append("Expect:")) return fail("out of memory");

  VELMORA_ASSIGN_OR_RETURN(Channel* const channel, m_connections->enter());
  // Given back after everything of this request below is gone.
  struct Leave {
    Connections& connections;
    Channel* channel;
    ~Leave() { connections.leave(channel); }
  } const leave{*m_connections, channel};
  CURL* const easy = channel->easy.get();

  // libcurl writes its detail of a failure here.
  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.easy = easy;
  transfer.max_reply_bytes = m_options.max_reply_bytes;
  VELMORA_TRY(attach_body(request.body, transfer, headers));

  CURLcode rc = CURLE_OK;
  const auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, detail);
  set(CURLOPT_CURLU, endpoint.url.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!m_options.ca_file.empty()) set(CURLOPT_CAINFO, m_options.ca_file.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(m_options.timeout.count())));
  // libcurl reuses a connection whose idle time, in whole seconds, is at most this.
  set(CURLOPT_MAXAGE_CONN, std::max<long>(0, static_cast<long>(m_options.reuse_idle_below.count()) - 1));
  if (!m_options.user_agent.empty()) set(CURLOPT_USERAGENT, m_options.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  // This computer's own services are never reached through a proxy.
  const std::string no_proxy = endpoint.loopback ? no_proxy_entry(endpoint.host) : std::string();
  if (endpoint.loopback) set(CURLOPT_NOPROXY, no_proxy.c_str());
  if (rc != CURLE_OK) return fail("cannot set up the request: {}", curl_easy_strerror(rc));

  // A cancelled request has no reply, whatever of it had arrived.
  VELMORA_ASSIGN_OR_RETURN(rc, drive(channel->multi.get(), easy, m_connections->cancelled));
  if (rc != CURLE_OK && !transfer.header_complete) return describe_failure(rc, detail, transfer);

  HttpResponse response;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  const char* content_type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
    response.content_type = content_type;
  if (transfer.body_too_large) {
    response.body =
        fail(ErrorKind::Invalid, "the reply body is larger than {} bytes", m_options.max_reply_bytes);
  } else if (rc != CURLE_OK) {
    response.body = describe_failure(rc, detail, transfer);
  } else {
    response.body = std::move(transfer.body);
  }
  return response;
}

}  // namespace velmora
