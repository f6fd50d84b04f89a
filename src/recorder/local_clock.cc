/*
 * Backs the snippet placeholders with the system clock broken into local calendar fields down to
 * the minute, and with the clipboard's text, where a failed read counts as no text.
 */
#include "recorder/local_clock.h"

#include <chrono>
#include <ctime>

namespace velmora {

LocalDateTime SystemLocalClock::now() const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // If the local conversion fails, a default-constructed LocalDateTime is returned rather than an
  // error.
  if (localtime_r(&seconds, &local) == nullptr) return {};
  return LocalDateTime{
      .year = local.tm_year + 1900,
      .month = static_cast<unsigned>(local.tm_mon + 1),
      .day = static_cast<unsigned>(local.tm_mday),
      .hour = static_cast<unsigned>(local.tm_hour),
      .minute = static_cast<unsigned>(local.tm_min),
  };
}

std::optional<std::string> TextClipboardReader::read_text() const {
  auto text = m_clipboard.read_text();
  if (!text) return std::nullopt;
  return std::move(text).value();
}

}  // namespace velmora
