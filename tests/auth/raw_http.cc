/*
 * Implements the byte-level test client with blocking sockets to 127.0.0.1. Each exchange
 * connects, sends everything, reads until the server closes or a deadline passes, and then takes
 * the status and body from the raw bytes. OpenConnection keeps one such socket open, so a test can
 * send a request in pieces and read the answer later.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 if the socket cannot be made or the connection is refused, which callers report as
// not connected.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the test process. Any error simply stops sending.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads until EOF; none when `limit` passes first.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or error goes back to the deadline check, which returns none once the limit
    // has passed.
    if (::poll(&p, 1, static_cast<int>(remaining.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // A reset is treated like an orderly close, so bytes that arrived before it are kept.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return out;
    if (got < 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

// Scans the lines between the status line (after the first CRLF) and the blank line. The first
// name that matches without regard to case wins, and leading spaces are dropped from its value.
// For example, "Content-Length: 0" gives "0".
std::string RawReply::header(std::string_view name) const {
  const std::size_t head_end = raw.find("\r\n\r\n");
  std::string_view head = std::string_view(raw).substr(0, head_end);
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = next;
  }
  return {};
}

RawReply raw_exchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit) {
  RawReply reply;
  const int fd = connect_to(port);
  if (fd < 0) return reply;
  reply.connected = true;
  send_all(fd, bytes);
  // If the limit passes, raw is empty and status stays 0, while connected is still true.
  reply.raw = read_to_end(fd, limit).value_or("");
  ::close(fd);
  if (reply.raw.rfind("HTTP/1.1 ", 0) == 0 && reply.raw.size() >= 12)
    reply.status = std::atoi(reply.raw.substr(9, 3).c_str());
  const std::size_t head_end = reply.raw.find("\r\n\r\n");
  if (head_end != std::string::npos) reply.body = reply.raw.substr(head_end + 4);
  return reply;
}

RawReply raw_get(std::uint16_t port, std::string_view target) {
  return raw_exchange(
      port, "GET " + std::string(target) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\nConnection: keep-alive\r\n\r\n");
}

OpenConnection::OpenConnection(std::uint16_t port, std::string_view bytes) : m_fd(connect_to(port)) {
  if (m_fd >= 0) send_all(m_fd, bytes);
}

OpenConnection::~OpenConnection() {
  if (m_fd >= 0) ::close(m_fd);
}

void OpenConnection::send(std::string_view bytes) {
  if (m_fd >= 0) send_all(m_fd, bytes);
}

std::optional<std::string> OpenConnection::read_until_closed(std::chrono::milliseconds limit) {
  // With no socket this returns an empty string rather than none, as if the server had closed at
  // once.
  if (m_fd < 0) return std::string();
  return read_to_end(m_fd, limit);
}

}  // namespace velmora::testing
