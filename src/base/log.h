// Single-line log output: "[velmora] ..." lines, information on standard output,
// warnings and errors on standard error. Never log a token, a secret or what the
// user typed into a field.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace velmora {

enum class LogStream { Out, Err };

// Writes one whole line (the prefix included) to its stream, or to the sink a
// test installed. Thread-safe.
void write_log_line(LogStream stream, std::string_view line);

template <typename... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
  write_log_line(LogStream::Out, "[velmora] " + fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void log_warn(fmt::format_string<Args...> format, Args&&... args) {
  write_log_line(LogStream::Err, "[velmora] " + fmt::format(format, std::forward<Args>(args)...));
}

// Errors and warnings share standard error; the two names keep call sites honest.
template <typename... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
  write_log_line(LogStream::Err, "[velmora] " + fmt::format(format, std::forward<Args>(args)...));
}

using LogSink = std::function<void(LogStream, std::string_view)>;

// Test seam: while alive, every log line goes to `sink` instead of the streams.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(LogSink sink);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

 private:
  LogSink m_previous;
};

}  // namespace velmora
