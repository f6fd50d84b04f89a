// Unix time as velmora stores and exchanges it: whole seconds from the system
// clock, 0 when the clock reads before 1970.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmora {

std::int64_t unix_seconds(std::chrono::system_clock::time_point when);
std::int64_t unix_millis(std::chrono::system_clock::time_point when);
std::int64_t unix_now_seconds();

}  // namespace velmora
