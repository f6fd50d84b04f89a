/*
 * Implements the real clock: now reads std::chrono::steady_clock and sleep_for blocks the calling
 * thread.
 */
#include "desktop/wait_clock.h"

#include <thread>

namespace velmora {

WaitClock::TimePoint SteadyWaitClock::now() { return std::chrono::steady_clock::now(); }

void SteadyWaitClock::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace velmora
