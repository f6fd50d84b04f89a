// The monotonic clock and sleeping, injectable so timing logic runs in tests
// without real waits.
#pragma once

#include <chrono>

namespace velmora {

// Safe to use from any thread.
class WaitClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~WaitClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SteadyWaitClock final : public WaitClock {
 public:
  TimePoint now() override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

}  // namespace velmora
