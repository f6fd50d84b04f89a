// A scripted HTTP/1.1 service on 127.0.0.1 (or another local address) for
// tests that make real requests.
// It listens on an ephemeral port, answers each connection on its own thread
// (so overlapping requests really overlap), records every request, and replies
// as the test scripted it: status, headers, body, a delay before the reply, a
// body cut short after the header, or a connection dropped without a reply.
// One request per connection and every reply closes it, unless a reply keeps
// it alive for the next request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  HeaderList headers;  // in the order sent, names as sent
  std::string body;    // de-chunked when sent chunked

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct ScriptedReply {
  int status = 200;
  HeaderList headers{};  // Content-Length and Connection are added
  std::string body{};
  // Waits this long before answering; stop() cuts the wait short.
  std::chrono::milliseconds delay{0};
  // Announces the whole body in Content-Length, sends only its first half, closes.
  bool cut_body = false;
  // Closes the connection after reading the request, without any reply.
  bool drop_connection = false;
  // Resets the connection (TCP RST) after reading the request, without any reply.
  bool reset_connection = false;
  // Says "Connection: keep-alive" and waits on the connection for the next
  // request.
  bool keep_alive = false;
};

using RequestHandler = std::function<ScriptedReply(const RecordedRequest&)>;

class FakeHttpService {
 public:
  // Listens on `address` (IPv4 or IPv6, as written in a URL's host but without
  // brackets) with a port the system chooses.
  static Result<std::unique_ptr<FakeHttpService>> start(const std::string& address = "127.0.0.1");
  ~FakeHttpService();
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  std::uint16_t port() const { return m_port; }
  // "http://127.0.0.1:<port>" (or the address it listens on) followed by `path`.
  std::string url(std::string_view path) const;

  // Every request to `path` gets `reply`; a path nobody scripted gets 404.
  void on(std::string path, ScriptedReply reply);
  // The handler runs on the connection's thread and may block (bounded).
  void on(std::string path, RequestHandler handler);

  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far.
  std::size_t connection_count() const;
  // Closes every connection that waits for its next request, as a server does
  // when a kept-alive connection has been idle too long; returns once each of
  // them is closed.
  void close_idle_connections();
  // Waits until at least `count` requests were recorded; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Stops listening, cuts delays short and joins every thread. Idempotent.
  void stop();

 private:
  FakeHttpService(int listen_fd, int wake_read, int wake_write, std::string url_host, std::uint16_t port);
  void accept_loop();
  void serve(int fd);
  RequestHandler handler_for(const std::string& path) const;

  const int m_listen_fd;
  const int m_wake_read;
  const int m_wake_write;
  const std::string m_url_host;
  const std::uint16_t m_port;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_stopping = false;
  std::map<std::string, RequestHandler> m_handlers;
  std::vector<RecordedRequest> m_requests;
  std::vector<int> m_open_fds;
  std::vector<int> m_idle_fds;  // kept alive, waiting for the next request
  std::size_t m_connection_count = 0;

  std::mutex m_threads_mutex;
  std::vector<std::thread> m_connection_threads;
  std::thread m_accept_thread;
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  HeaderList headers;
  std::string body;
};

// Splits a recorded multipart/form-data request into its parts, in order. The
// boundary comes from the request's Content-Type header.
Result<std::vector<MultipartPart>> parse_multipart(const RecordedRequest& request);

}  // namespace velmora::test
