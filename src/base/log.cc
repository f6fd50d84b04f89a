#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace velmora {
namespace {

std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

LogSink& log_sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void write_log_line(LogStream stream, std::string_view line) {
  std::lock_guard lock(log_mutex());
  if (log_sink()) {
    log_sink()(stream, line);
    return;
  }
  FILE* out = stream == LogStream::Out ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

ScopedLogCapture::ScopedLogCapture(LogSink sink) {
  std::lock_guard lock(log_mutex());
  m_previous = std::exchange(log_sink(), std::move(sink));
}

ScopedLogCapture::~ScopedLogCapture() {
  std::lock_guard lock(log_mutex());
  log_sink() = std::move(m_previous);
}

}  // namespace velmora
