/*
 * Builds each log line from its area tag, an optional level name and the text, then writes it
 * while holding one process-wide mutex. The line goes either to the sink a ScopedLogCapture
 * installed or to stdout or stderr. The mutex and the sink are function-local statics, and the
 * sink is reached only with the mutex held.
 */
#include "base/log.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

#include "base/mutex.h"

namespace velmora {
namespace {

Mutex& log_mutex() {
  static Mutex mutex;
  return mutex;
}

LogSink& log_sink() REQUIRES(log_mutex()) {
  static LogSink sink;
  return sink;
}

// By LogArea and by LogLevel.
constexpr std::string_view kTags[] = {"[velmora] ", "[autolearn] "};
constexpr std::string_view kLevelNames[] = {"", "WARNING: ", "ERROR: ", "fatal: "};

std::string log_line(LogLevel level, LogAs as, std::string_view text) {
  std::string line(kTags[static_cast<std::size_t>(as.area)]);
  // The level name for Info is empty, so naming the level on an info line adds nothing.
  if (as.level_named || level == LogLevel::Fatal) line += kLevelNames[static_cast<std::size_t>(level)];
  line += text;
  return line;
}

}  // namespace

void write_log(LogLevel level, LogAs as, std::string_view text) {
  const std::string line = log_line(level, as, text);
  const LogStream stream = level == LogLevel::Info ? LogStream::Out : LogStream::Err;
  // The line is built before the lock is taken, and the sink is called with the lock held.
  MutexLock lock(log_mutex());
  if (log_sink()) {
    log_sink()(stream, line);
    return;
  }
  FILE* out = stream == LogStream::Out ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  // Each line is flushed at once, so none is left in a buffer if the process ends next.
  std::fflush(out);
}

ScopedLogCapture::ScopedLogCapture(LogSink sink) {
  MutexLock lock(log_mutex());
  // The replaced sink is kept and put back on destruction, so nested captures restore correctly
  // only when they end in reverse order.
  m_previous = std::exchange(log_sink(), std::move(sink));
}

ScopedLogCapture::~ScopedLogCapture() {
  MutexLock lock(log_mutex());
  log_sink() = std::move(m_previous);
}

}  // namespace velmora
