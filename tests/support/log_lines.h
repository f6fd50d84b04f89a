// The log lines written while a test runs, from every thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace velmora::test {

class LogLines {
 public:
  // The capture appends every line, from any thread, under m_lock. m_capture is declared after the
  // mutex and the vector, so it is built after them and destroyed before them, and its callback
  // only ever sees live members.
  LogLines()
      : m_capture([this](LogStream stream, std::string_view line) {
          std::lock_guard guard(m_lock);
          m_lines.emplace_back(stream, std::string(line));
        }) {}

  std::vector<std::pair<LogStream, std::string>> lines() const {
    std::lock_guard guard(m_lock);
    return m_lines;
  }
  // Needs both the stream and the exact whole line. mentions, by contrast, matches a fragment of
  // any line on either stream.
  bool has(LogStream stream, std::string_view line) const {
    std::lock_guard guard(m_lock);
    return std::find(m_lines.begin(), m_lines.end(), std::pair{stream, std::string(line)}) != m_lines.end();
  }
  bool mentions(std::string_view fragment) const {
    std::lock_guard guard(m_lock);
    return std::any_of(m_lines.begin(), m_lines.end(),
                       [&](const auto& l) { return l.second.find(fragment) != std::string::npos; });
  }
  // Counts lines equal to the text on either stream, so a test can tell a line written once from
  // one written twice.
  int count(std::string_view line) const {
    std::lock_guard guard(m_lock);
    return static_cast<int>(
        std::count_if(m_lines.begin(), m_lines.end(), [&](const auto& l) { return l.second == line; }));
  }
  void clear() {
    std::lock_guard guard(m_lock);
    m_lines.clear();
  }

 private:
  mutable std::mutex m_lock;
  std::vector<std::pair<LogStream, std::string>> m_lines;
  ScopedLogCapture m_capture;
};

}  // namespace velmora::test
