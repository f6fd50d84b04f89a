// A plain socket client for talking to the loopback listener the way a browser
// does, byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::testing {

struct RawReply {
  bool connected = false;  // false: the connection was refused
  std::string raw;         // everything received until the server closed
  int status = 0;
  std::string body;

  // The value of a header (name compared without case), empty when absent.
  std::string header(std::string_view name) const;
};

// Connects to 127.0.0.1:port, sends `bytes`, and reads until the server
// closes or `limit` passes.
RawReply raw_exchange(std::uint16_t port, std::string_view bytes,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A browser-like GET of `target`.
RawReply raw_get(std::uint16_t port, std::string_view target);

// A connection held open without sending anything more than `bytes`.
class OpenConnection {
 public:
  OpenConnection(std::uint16_t port, std::string_view bytes);
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  void send(std::string_view bytes);
  // Reads until the server closes or `limit` passes; none when it stayed open.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds limit);

 private:
  int m_fd = -1;
};

}  // namespace velmora::testing
