// Single-line log output. A line opens with its area's tag ("[velmora] ",
// "[autolearn] "); information goes to standard output, warnings and errors to
// standard error. Never log a token, a secret or what the user typed into a
// field.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace velmora {

enum class LogStream { Out, Err };

// Info goes to standard output, the others to standard error.
enum class LogLevel { Info, Warning, Error, Fatal };

// The part of the program a line is about, named by the tag that opens it.
enum class LogArea { App, AutoLearn };

struct LogAs {
  LogArea area = LogArea::App;
  // Whether the line names its level before its text ("WARNING: ", "ERROR: "):
  // for a warning or error that leaves the whole session degraded, so that it
  // stands out among the failures the program handles on its own. A fatal
  // line always names it ("fatal: ").
  bool level_named = false;
};
inline constexpr LogAs kLevelNamed{.level_named = true};
inline constexpr LogAs kAutoLearnLog{.area = LogArea::AutoLearn};

// Writes one line to its level's stream, or to the sink a test installed.
// Thread-safe.
void write_log(LogLevel level, LogAs as, std::string_view text);

template <typename... Args>
void log_info(LogAs as, fmt::format_string<Args...> format, Args&&... args) {
  write_log(LogLevel::Info, as, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
  log_info(LogAs{}, format, std::forward<Args>(args)...);
}

template <typename... Args>
void log_warn(LogAs as, fmt::format_string<Args...> format, Args&&... args) {
  write_log(LogLevel::Warning, as, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void log_warn(fmt::format_string<Args...> format, Args&&... args) {
  log_warn(LogAs{}, format, std::forward<Args>(args)...);
}

template <typename... Args>
void log_error(LogAs as, fmt::format_string<Args...> format, Args&&... args) {
  write_log(LogLevel::Error, as, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
  log_error(LogAs{}, format, std::forward<Args>(args)...);
}

// A failure the process ends on; the caller ends it.
template <typename... Args>
void log_fatal(fmt::format_string<Args...> format, Args&&... args) {
  write_log(LogLevel::Fatal, {}, fmt::format(format, std::forward<Args>(args)...));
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
