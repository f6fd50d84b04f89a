// A minimal HTTP/1.1 server on 127.0.0.1 for the sign-in redirect: it binds a
// port the system picks, reads whole request heads from any number of
// connections, and hands them out one at a time. Every answer closes its
// connection. Used from one thread at a time (the sign-in worker).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpAnswer {
  int status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
};

// What a buffer of received bytes holds so far.
struct RequestHead {
  enum class Kind { Incomplete, Malformed, Complete };
  Kind kind = Kind::Incomplete;
  std::string method;
  std::string target;    // as received: path and query
  std::size_t size = 0;  // bytes of a complete head, its empty line included
};

// Reads the request line of a head that ends with an empty line.
RequestHead parse_request_head(std::string_view received);

// The serialised form of an answer: status line, the given headers,
// Content-Length and "Connection: close", then the body.
std::string serialise_answer(const HttpAnswer& answer);

// One received request; it owns its connection. A request dropped without an
// answer is answered with an empty status 500.
class LoopbackRequest {
 public:
  LoopbackRequest(int fd, RequestHead head, std::chrono::milliseconds write_limit);
  LoopbackRequest(LoopbackRequest&& other) noexcept;
  LoopbackRequest& operator=(LoopbackRequest&& other) noexcept;
  LoopbackRequest(const LoopbackRequest&) = delete;
  LoopbackRequest& operator=(const LoopbackRequest&) = delete;
  ~LoopbackRequest();

  const std::string& method() const { return m_head.method; }
  const std::string& target() const { return m_head.target; }

  // Sends the answer and closes the connection; only the first answer counts.
  Result<void> respond(const HttpAnswer& answer);

 private:
  void close_connection();

  int m_fd = -1;
  RequestHead m_head;
  std::chrono::milliseconds m_write_limit;
};

struct LoopbackServerLimits {
  // How long one connection may take to deliver its request head.
  std::chrono::milliseconds read_limit{10'000};
  // How long delivering one answer may take.
  std::chrono::milliseconds write_limit{5'000};
  // The largest request head accepted.
  std::size_t max_head_bytes = 16 * 1024;
};

class LoopbackServer {
 public:
  // Binds 127.0.0.1 on a port the system assigns and starts accepting.
  static Result<std::unique_ptr<LoopbackServer>> bind(LoopbackServerLimits limits = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return m_port; }

  // The next whole request, none when nothing arrived within `timeout`, or an
  // error when the listening socket fails.
  Result<std::optional<LoopbackRequest>> next_request(std::chrono::milliseconds timeout);

 private:
  struct Connection {
    int fd = -1;
    std::string received;
    std::chrono::steady_clock::time_point deadline;
  };

  LoopbackServer(int listen_fd, std::uint16_t port, LoopbackServerLimits limits)
      : m_listen_fd(listen_fd), m_port(port), m_limits(limits) {}

  Result<void> accept_pending();
  // Reads what a connection has; a whole request moves to the ready queue and a
  // finished connection is marked with fd -1.
  void read_from(Connection& connection);
  void refuse(Connection& connection, int status);

  int m_listen_fd = -1;
  std::uint16_t m_port = 0;
  LoopbackServerLimits m_limits;
  std::vector<Connection> m_connections;
  std::vector<LoopbackRequest> m_ready;
  // Accepting pauses after running out of descriptors (see accept_pending).
  std::chrono::steady_clock::time_point m_accept_paused_until{};
};

}  // namespace velmora
