#include "auth/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// How long the listening socket is left alone after running out of
// descriptors or memory: the refused connection stays queued, so polling it
// at once would only report it again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string errno_text(int error) { return std::system_category().message(error); }

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

// Clamped to 0 through 60000 ms: a passed deadline gives 0 (no wait), 0.2 ms becomes 1 ms so poll
// does not return early and spin, and 90 s becomes 60000 so the caller polls again.
int poll_timeout_ms(Clock::duration remaining) {
  if (remaining <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

// Writes all of `bytes` to a non-blocking socket within `limit`.
Result<void> send_all(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer report an error instead of raising SIGPIPE.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto remaining = deadline - Clock::now();
      if (remaining <= Clock::duration::zero()) return fail("answer not delivered in time");
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, poll_timeout_ms(remaining)) < 0 && errno != EINTR)
        return fail("poll: {}", errno_text(errno));
      continue;
    }
    return fail("send: {}", errno_text(errno));
  }
  return success();
}

// Reads and drops what the peer has already sent, so closing does not reset
// the connection before it has read the answer.
void drain_and_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  char scratch[4096];
  // MSG_DONTWAIT drains only what is already queued and never waits for more.
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

}  // namespace

// Reparsed from the start with all bytes so far on each read; without a full request line the head
// keeps its default kind.
RequestHead parse_request_head(std::string_view received) {
  RequestHead head;
  const std::size_t line_end = received.find('\n');
  if (line_end == std::string_view::npos) return head;

  // A request line that is already wrong need not wait for the rest.
  std::string_view line = received.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Set before the checks so every early return below reports Malformed; only reaching the end of
  // the head changes it.
  head.kind = RequestHead::Kind::Malformed;
  const std::size_t first_space = line.find(' ');
  // Example: "GET /callback?x HTTP/1.1" gives method "GET" and target "/callback?x"; "GET  /
  // HTTP/1.1" (two spaces) fails below, as does a version "HTTP/2.0".
  if (first_space == 0 || first_space == std::string_view::npos) return head;
  const std::size_t second_space = line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos || second_space == first_space + 1) return head;
  const std::string_view version = line.substr(second_space + 1);
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1.") return head;
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  if (target.find_first_of(" \t\r") != std::string_view::npos) return head;

  // The head ends with the first empty line.
  std::size_t pos = line_end + 1;
  for (;;) {
    const std::size_t next = received.find('\n', pos);
    if (next == std::string_view::npos) {
      head.kind = RequestHead::Kind::Incomplete;
      return head;
    }
    const std::string_view header_line = received.substr(pos, next - pos);
    pos = next + 1;
    // Accepts both CRLF and bare LF endings; a line of only "\r" is the CRLF form of the empty
    // line.
    if (header_line.empty() || header_line == "\r") break;
  }
  head.kind = RequestHead::Kind::Complete;
  // Counts bytes through the blank line, so read_from can check the head alone against
  // max_head_bytes even when more bytes followed.
  head.size = pos;
  head.method = std::string(line.substr(0, first_space));
  head.target = std::string(target);
  return head;
}

std::string serialise_answer(const HttpAnswer& answer) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reason_phrase(answer.status));
  for (const auto& header : answer.headers) out += fmt::format("{}: {}\r\n", header.name, header.value);
  // Content-Length and Connection: close are always added here, and the connection is closed after
  // each answer.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", answer.body.size());
  out += answer.body;
  return out;
}

LoopbackRequest::LoopbackRequest(int fd, RequestHead head, std::chrono::milliseconds write_limit)
    : m_fd(fd), m_head(std::move(head)), m_write_limit(write_limit) {}

LoopbackRequest::LoopbackRequest(LoopbackRequest&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_head(std::move(other.m_head)),
      m_write_limit(other.m_write_limit) {}

LoopbackRequest& LoopbackRequest::operator=(LoopbackRequest&& other) noexcept {
  if (this != &other) {
    // This object's own unanswered connection is answered with a 500 before it takes over the
    // other one.
    close_connection();
    m_fd = std::exchange(other.m_fd, -1);
    m_head = std::move(other.m_head);
    m_write_limit = other.m_write_limit;
  }
  return *this;
}

LoopbackRequest::~LoopbackRequest() { close_connection(); }

void LoopbackRequest::close_connection() {
  if (m_fd < 0) return;
  (void)respond(HttpAnswer{500, {}, {}});
}

Result<void> LoopbackRequest::respond(const HttpAnswer& answer) {
  if (m_fd < 0) return fail("already answered");
  // The descriptor is cleared before sending, so a second respond or the destructor never writes
  // again, even when the send failed.
  const int fd = std::exchange(m_fd, -1);
  auto sent = send_all(fd, serialise_answer(answer), m_write_limit);
  drain_and_close(fd);
  return sent;
}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind(LoopbackServerLimits limits) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: {}", errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system pick a free port; getsockname below reads which one it chose.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("bind 127.0.0.1:0: {}", errno_text(error));
  }
  if (::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("listen: {}", errno_text(error));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("getsockname: {}", errno_text(error));
  }
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(fd, ntohs(address.sin_port), limits));
}

LoopbackServer::~LoopbackServer() {
  // Stop accepting before the connections go, so nothing new is queued.
  ::close(m_listen_fd);
  // Clearing the queue runs each request's destructor, which answers 500 and closes its socket
  // after the listener is already gone.
  m_ready.clear();
  for (auto& connection : m_connections) ::close(connection.fd);
}

Result<void> LoopbackServer::accept_pending() {
  for (;;) {
    // Accepts in a loop until EAGAIN, since one readiness report may stand for several queued
    // connections.
    const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // The read deadline starts at accept, so a peer that trickles bytes slowly still times out.
      m_connections.push_back(Connection{fd, {}, Clock::now() + m_limits.read_limit});
      continue;
    }
    switch (errno) {
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
        return success();
      case EINTR:
      // That one connection failed before it could be accepted; the next one may be fine.
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of resources for now: leave the connection queued and try again
        // after a pause, serving the connections already open meanwhile.
        m_accept_paused_until = Clock::now() + kAcceptPause;
        return success();
      default:
        return fail("accept: {}", errno_text(errno));
    }
  }
}

void LoopbackServer::refuse(Connection& connection, int status) {
  (void)send_all(connection.fd, serialise_answer(HttpAnswer{status, {}, {}}), m_limits.write_limit);
  drain_and_close(connection.fd);
  // A descriptor of -1 marks the connection for removal by the erase at the end of next_request.
  connection.fd = -1;
}

void LoopbackServer::read_from(Connection& connection) {
  char buffer[4096];
  bool peer_done = false;
  for (;;) {
    const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      connection.received.append(buffer, static_cast<std::size_t>(got));
      // Reading stops once past the limit; the head check below then refuses with 431.
      if (connection.received.size() > m_limits.max_head_bytes) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer has finished sending (or the connection failed): what arrived
    // is all there will be.
    peer_done = true;
    break;
  }
  RequestHead head = parse_request_head(connection.received);
  switch (head.kind) {
    case RequestHead::Kind::Complete:
      if (head.size > m_limits.max_head_bytes) {
        refuse(connection, 431);
        return;
      }
      // The socket passes to the queued request; fd -1 drops the Connection from the list.
      m_ready.emplace_back(std::exchange(connection.fd, -1), std::move(head), m_limits.write_limit);
      return;
    case RequestHead::Kind::Malformed:
      refuse(connection, 400);
      return;
    case RequestHead::Kind::Incomplete:
      if (connection.received.size() > m_limits.max_head_bytes) {
        refuse(connection, 431);
      } else if (peer_done) {
        ::close(connection.fd);
        connection.fd = -1;
      }
      return;
  }
}

Result<std::optional<LoopbackRequest>> LoopbackServer::next_request(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Already queued requests are handed out oldest first, before any waiting.
    if (!m_ready.empty()) {
      LoopbackRequest request = std::move(m_ready.front());
      m_ready.erase(m_ready.begin());
      return std::optional<LoopbackRequest>(std::move(request));
    }

    // Connections that took too long to send their request are closed.
    const auto now = Clock::now();
    // Connections whose read deadline has passed are refused with 408 and removed before polling.
    std::erase_if(m_connections, [&](Connection& connection) {
      if (connection.deadline > now) return false;
      refuse(connection, 408);
      return true;
    });

    // Once the deadline has passed this is one last look without waiting.
    auto wake_at = deadline;
    // Waking at the earliest of the caller's deadline, any read deadline and the end of an accept
    // pause enforces each timeout on time.
    for (const auto& connection : m_connections) wake_at = std::min(wake_at, connection.deadline);
    const bool accepting = now >= m_accept_paused_until;
    if (!accepting) wake_at = std::min(wake_at, m_accept_paused_until);

    // A negative descriptor is skipped by poll, keeping the indices in place.
    std::vector<pollfd> polled;
    polled.reserve(m_connections.size() + 1);
    // Slot 0 is the listener, ignored as -1 during an accept pause; connection i sits at slot i +
    // 1.
    polled.push_back(pollfd{accepting ? m_listen_fd : -1, POLLIN, 0});
    for (const auto& connection : m_connections) polled.push_back(pollfd{connection.fd, POLLIN, 0});

    const int ready = ::poll(polled.data(), polled.size(), poll_timeout_ms(wake_at - now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail("poll: {}", errno_text(errno));
    }
    if (polled[0].revents & (POLLERR | POLLNVAL)) return fail("listening socket failed");

    for (std::size_t i = 1; i < polled.size(); ++i) {
      // read_from may close a connection or queue a request, but it does not resize the list, so
      // the indices stay valid until the erase below.
      if (polled[i].revents != 0) read_from(m_connections[i - 1]);
    }
    if (polled[0].revents & POLLIN) {
      const std::size_t known = m_connections.size();
      // New connections are appended after the polled ones, so the loop above never saw them; they
      // are read straight away.
      VELMORA_TRY(accept_pending());
      // A new connection often carries its request already.
      for (std::size_t i = known; i < m_connections.size(); ++i) read_from(m_connections[i]);
    }
    std::erase_if(m_connections, [](const Connection& connection) { return connection.fd < 0; });

    // Returns empty only once the deadline has passed; otherwise, for example after a partial
    // head, it polls again for the remaining time, and a zero timeout makes one pass.
    if (m_ready.empty() && Clock::now() >= deadline) return std::optional<LoopbackRequest>{};
  }
}

}  // namespace velmora
