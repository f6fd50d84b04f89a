/*
 * Converts system-clock time points to Unix seconds or milliseconds, clamping any reading before
 * 1970 to 0.
 */
#include "base/time.h"

namespace velmora {

std::int64_t unix_seconds(std::chrono::system_clock::time_point when) {
  // duration_cast truncates toward zero, so 1999 ms after the epoch gives 1 second.
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  return since < 0 ? 0 : since;
}

std::int64_t unix_millis(std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return since < 0 ? 0 : since;
}

std::int64_t unix_now_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace velmora
