/*
 * Runs a scripted HTTP/1.1 server for tests over real sockets. start binds and listens, then runs
 * accept_loop on its own thread, which polls the listening socket and a wake pipe and gives each
 * connection a thread running serve. serve reads request heads and bodies through Reader, records
 * each request, asks the handler for a reply, and then acts on the reply's delay, reset, drop and
 * keep-alive settings before writing it. Handlers, recorded requests and the open and idle sockets
 * live under m_mutex, and m_changed is notified at each change. stop sets m_stopping, shuts the
 * sockets, writes to the pipe and joins every thread.
 */
#include "support/fake_http_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace velmora::test {
namespace {

// A header or chunk-size line still unterminated past 64 KiB of buffered bytes makes head or line
// give up.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Caps both the summed chunked body and a Content-Length body at 64 MiB.
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

// send may write only part of the data, so it loops. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and a zero-byte send counts as failure.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads from a socket into a buffer, keeping what was read past each request part.
class Reader {
 public:
  explicit Reader(int fd) : m_fd(fd) {}

  // Everything up to and including the blank line that ends the header.
  std::optional<std::string> head() {
    for (;;) {
      const auto end = m_buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto head = m_buffer.substr(0, end + 4);
        m_buffer.erase(0, end + 4);
        return head;
      }
      if (m_buffer.size() > kMaxHeaderBytes || !fill()) return std::nullopt;
    }
  }

  // Example: with 3 bytes buffered and count 10, it reads until 10 are there, returns them and
  // keeps the rest for the next call.
  std::optional<std::string> exactly(std::size_t count) {
    while (m_buffer.size() < count) {
      if (!fill()) return std::nullopt;
    }
    auto bytes = m_buffer.substr(0, count);
    m_buffer.erase(0, count);
    return bytes;
  }

  // Returns the line without its CRLF, so an empty string means a bare CRLF.
  std::optional<std::string> line() {
    for (;;) {
      const auto end = m_buffer.find("\r\n");
      if (end != std::string::npos) {
        auto line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 2);
        return line;
      }
      if (m_buffer.size() > kMaxHeaderBytes || !fill()) return std::nullopt;
    }
  }

 private:
  // One recv of up to 16 KiB. It is false on close, on error and on the 5 s receive timeout that
  // accept_loop sets.
  bool fill() {
    char chunk[16 * 1024];
    for (;;) {
      const auto got = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      m_buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }

  int m_fd;
  std::string m_buffer;
};

// Splits the request line at its first and last space. Example: "GET /a?b=1 HTTP/1.1" gives method
// GET, target "/a?b=1" and path "/a".
std::optional<RecordedRequest> parse_head(const std::string& head) {
  RecordedRequest request;
  std::size_t pos = head.find("\r\n");
  const std::string request_line = head.substr(0, pos);
  const auto first_space = request_line.find(' ');
  const auto last_space = request_line.rfind(' ');
  // Fewer than two spaces rejects the request.
  if (first_space == std::string::npos || last_space == first_space) return std::nullopt;
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, last_space - first_space - 1);
  request.path = request.target.substr(0, request.target.find('?'));
  pos += 2;
  while (pos < head.size()) {
    const auto end = head.find("\r\n", pos);
    // Reaching the empty line that ends the head stops the loop.
    if (end == std::string::npos || end == pos) break;
    const std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    const auto colon = line.find(':');
    // A single header line without a colon rejects the whole request.
    if (colon == std::string::npos) return std::nullopt;
    // Names are kept as sent, and values lose surrounding white space.
    request.headers.emplace_back(line.substr(0, colon),
                                 std::string(trim_white_space(std::string_view(line).substr(colon + 1))));
  }
  return request;
}

std::optional<std::string> read_chunked(Reader& reader) {
  std::string body;
  for (;;) {
    auto size_line = reader.line();
    if (!size_line) return std::nullopt;
    char* end = nullptr;
    // strtoull stops at the first non-hex character, so a chunk extension after ';' is ignored.
    const auto size = std::strtoull(size_line->c_str(), &end, 16);
    // A size line with no hex digits, or a body that would pass the cap, fails the body.
    if (end == size_line->c_str() || body.size() + size > kMaxBodyBytes) return std::nullopt;
    if (size == 0) {
      // Trailers end with an empty line.
      for (;;) {
        auto trailer = reader.line();
        if (!trailer) return std::nullopt;
        if (trailer->empty()) return body;
      }
    }
    auto data = reader.exactly(size);
    auto crlf = reader.line();
    // Each chunk's data must be followed by an empty line, which is its CRLF.
    if (!data || !crlf || !crlf->empty()) return std::nullopt;
    body += *data;
  }
}

std::string render_reply(const ScriptedReply& reply) {
  // The reason phrase is always "Scripted", whatever the status.
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += reply.keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  // Content-Length still announces the whole body. Example: a 10-byte body with cut_body sends
  // Content-Length 10 but only 5 bytes.
  out += reply.cut_body ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Returns the first match, compared without regard to ASCII case.
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& header) { return ascii_iequals(header.first, name); }));
}

Result<std::unique_ptr<FakeHttpService>> FakeHttpService::start(const std::string& address) {
  // The zeroed storage leaves port 0, so bind lets the system choose; getsockname reads the chosen
  // port back. v4 and v6 view the same storage.
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  socklen_t length = 0;
  std::string url_host = address;
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
    // IPv6 hosts are bracketed so url can append ":port".
    url_host = "[" + address + "]";
  } else {
    return fail("not an address: {}", address);
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: {}", std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    // The error is built before close so close cannot overwrite errno.
    const auto error = fail("listen on {}: {}", address, std::strerror(errno));
    ::close(fd);
    return error;
  }
  const std::uint16_t port = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return fail("pipe: {}", std::strerror(errno));
  }
  std::unique_ptr<FakeHttpService> service(
      new FakeHttpService(fd, wake[0], wake[1], std::move(url_host), port));
  // The thread gets the raw pointer; the object stays on the heap when the unique_ptr is moved,
  // and the destructor joins the thread before anything is freed.
  service->m_accept_thread = std::thread([raw = service.get()] { raw->accept_loop(); });
  return service;
}

FakeHttpService::FakeHttpService(int listen_fd, int wake_read, int wake_write, std::string url_host,
                                 std::uint16_t port)
    : m_listen_fd(listen_fd),
      m_wake_read(wake_read),
      m_wake_write(wake_write),
      m_url_host(std::move(url_host)),
      m_port(port) {}

FakeHttpService::~FakeHttpService() {
  // Threads are stopped and joined first, so none uses these descriptors after they close.
  stop();
  ::close(m_listen_fd);
  ::close(m_wake_read);
  ::close(m_wake_write);
}

std::string FakeHttpService::url(std::string_view path) const {
  return "http://" + m_url_host + ":" + std::to_string(m_port) + std::string(path);
}

void FakeHttpService::on(std::string path, ScriptedReply reply) {
  // The reply is copied into the handler, so every matching request gets the same reply.
  on(std::move(path), RequestHandler([reply](const RecordedRequest&) { return reply; }));
}

void FakeHttpService::on(std::string path, RequestHandler handler) {
  std::lock_guard lock(m_mutex);
  // A later call for the same path replaces the earlier handler; paths match exactly and exclude
  // the query.
  m_handlers[std::move(path)] = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpService::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

bool FakeHttpService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // Stopping also wakes the wait, but the result is true only if enough requests were recorded.
  return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count || m_stopping; }) &&
         m_requests.size() >= count;
}

void FakeHttpService::stop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_stopping = true;
    // Shutting the sockets makes serving threads blocked in recv return.
    for (const int fd : m_open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes delays waiting in serve and anyone in wait_for_requests.
  m_changed.notify_all();
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(m_wake_write, &byte, 1);
  // The accept thread is joined before the connection threads are taken, so no thread is added
  // after the swap.
  if (m_accept_thread.joinable()) m_accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_threads_mutex);
    threads.swap(m_connection_threads);
  }
  for (auto& thread : threads) thread.join();
}

void FakeHttpService::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends the loop.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped, and the loop keeps listening.
    if (fd < 0) continue;
    {
      std::lock_guard lock(m_mutex);
      // Checking under the lock closes a connection accepted after stop has begun, so it never
      // gets a thread.
      if (m_stopping) {
        ::close(fd);
        return;
      }
      m_open_fds.push_back(fd);
      ++m_connection_count;
    }
    // A silent client must not keep a thread forever.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The thread list has its own mutex because stop swaps it out from another thread.
    std::lock_guard lock(m_threads_mutex);
    m_connection_threads.emplace_back([this, fd] { serve(fd); });
  }
}

RequestHandler FakeHttpService::handler_for(const std::string& path) const {
  std::lock_guard lock(m_mutex);
  const auto found = m_handlers.find(path);
  // The handler is returned by copy, so it runs without m_mutex held.
  if (found != m_handlers.end()) return found->second;
  return [](const RecordedRequest&) { return ScriptedReply{.status = 404, .body = "no scripted reply"}; };
}

void FakeHttpService::serve(int fd) {
  Reader reader(fd);
  bool reset = false;
  for (bool keep_alive = true; keep_alive;) {
    keep_alive = false;
    std::optional<RecordedRequest> request;
    if (auto head = reader.head()) request = parse_head(*head);
    {
      std::lock_guard lock(m_mutex);
      // A kept-alive connection is no longer idle once its next head is read or the read fails.
      std::erase(m_idle_fds, fd);
    }
    m_changed.notify_all();
    if (!request) break;
    bool body_ok = true;
    if (const auto expect = request->header("Expect"); expect && ascii_iequals(*expect, "100-continue")) {
      // Sent before reading the body, as a client waiting on 100-continue expects.
      body_ok = send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    const auto encoding = request->header("Transfer-Encoding");
    // A chunked encoding takes precedence over any Content-Length.
    if (body_ok && encoding && ascii_iequals(*encoding, "chunked")) {
      auto body = read_chunked(reader);
      body_ok = body.has_value();
      if (body) request->body = std::move(*body);
    } else if (const auto length = request->header("Content-Length"); body_ok && length) {
      // A Content-Length that is not a number gives 0, and so an empty body.
      const auto size = std::strtoull(length->c_str(), nullptr, 10);
      auto body = size <= kMaxBodyBytes ? reader.exactly(size) : std::nullopt;
      body_ok = body.has_value();
      if (body) request->body = std::move(*body);
    }
    if (!body_ok) break;
    const auto handler = handler_for(request->path);
    {
      std::lock_guard lock(m_mutex);
      // The request is recorded before the handler and any delay run, so wait_for_requests sees it
      // while they block.
      m_requests.push_back(*request);
    }
    m_changed.notify_all();
    const ScriptedReply reply = handler(*request);
    bool stopped = false;
    if (reply.delay.count() > 0) {
      std::unique_lock lock(m_mutex);
      // The wait returns true when stop begins, which ends the connection without a reply.
      stopped = m_changed.wait_for(lock, reply.delay, [&] { return m_stopping; });
    }
    if (reply.reset_connection && !stopped) {
      // Closing with a zero linger time sends a reset instead of the orderly end.
      const linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      // The final shutdown is skipped so that close sends the reset.
      reset = true;
      break;
    }
    if (stopped || reply.drop_connection) break;
    // Idle from before the reply on: once the client has it, close_idle_connections
    // finds the connection.
    if (reply.keep_alive) {
      std::lock_guard lock(m_mutex);
      if (m_stopping) break;
      m_idle_fds.push_back(fd);
    }
    keep_alive = send_all(fd, render_reply(reply)) && reply.keep_alive;
  }
  // Removal and close happen under the lock and are notified, so close_idle_connections sees the
  // socket gone.
  if (!reset) ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(m_mutex);
  std::erase(m_idle_fds, fd);
  m_open_fds.erase(std::remove(m_open_fds.begin(), m_open_fds.end(), fd), m_open_fds.end());
  ::close(fd);
  m_changed.notify_all();
}

std::size_t FakeHttpService::connection_count() const {
  std::lock_guard lock(m_mutex);
  return m_connection_count;
}

void FakeHttpService::close_idle_connections() {
  std::unique_lock lock(m_mutex);
  const std::vector<int> idle = m_idle_fds;
  // Shutting each idle socket makes its thread's read of the next head fail, which ends that
  // connection.
  for (const int fd : idle) ::shutdown(fd, SHUT_RDWR);
  // Each serving thread closes its socket and says so.
  m_changed.wait(lock, [&] {
    return std::none_of(idle.begin(), idle.end(), [&](int fd) {
      return std::find(m_open_fds.begin(), m_open_fds.end(), fd) != m_open_fds.end();
    });
  });
}

}  // namespace velmora::test
