#include "shell/setup_steps.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_lines.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;

// A thrown value that is not a std::exception is still caught, and is logged as "unknown failure".
// A new LogLines is made for each case.
TEST(SetupStep, AStepThatFailsOrThrowsIsFatal) {
  const struct {
    const char* name;
    SetupStep step;
    bool succeeds;
    const char* logged;
  } cases[] = {
      {"succeeds", []() -> Result<void> { return success(); }, true, nullptr},
      {"fails", []() -> Result<void> { return fail("no tray"); }, false, "setup failed: no tray"},
      {"throws", []() -> Result<void> { throw std::runtime_error("a step threw"); }, false,
       "setup failed: a step threw"},
      {"throws a non-exception", []() -> Result<void> { throw 7; }, false, "setup failed: unknown failure"},
  };
  for (const auto& c : cases) {
    test::LogLines log;
    EXPECT_EQ(run_setup_step(c.step), c.succeeds) << c.name;
    if (c.logged) {
      EXPECT_TRUE(log.mentions(c.logged)) << c.name;
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.name;
    }
  }
}

// A loop that queues the steps it is asked to run and keeps one timer.
struct PaintLoop {
  // Runs the steps queued so far, as the loop would once it gets to them.
  void run_queued() {
    // The queue is moved out before running it, so a step that asks for another step adds to a new
    // queue and does not disturb this loop. The next call runs that one. clear() leaves the
    // moved-from vector empty.
    auto steps = std::move(queued);
    queued.clear();
    for (const auto& step : steps) EXPECT_TRUE(step());
  }

  SetupStep step(std::string name) {
    // The step captures this, so the PaintLoop must outlive every step it hands out.
    return [this, name]() -> Result<void> {
      ran.push_back(name);
      return success();
    };
  }

  std::vector<SetupStep> queued;
  std::vector<std::string> ran;
  std::optional<milliseconds> timer;  // running, with its limit
  int timers_started = 0;
  // Declared after queued and timer: members are initialised in declaration order, so the
  // callbacks capture members that already exist.
  FirstPaintWait wait{{.run_soon = [this](SetupStep s) { queued.push_back(std::move(s)); },
                       .start_timer =
                           [this](milliseconds limit) {
                             timer = limit;
                             ++timers_started;
                           },
                       .stop_timer = [this] { timer.reset(); }}};
};

// A paint before any wait is remembered, so a later wait runs at once, every time it is asked. A
// second wait before the paint replaces the first. After the limit, the next wait starts a new
// timer rather than running at once. A cancelled step never runs, and a paint or time-up after the
// step has run does not run it again.
TEST(FirstPaintWait, TheStepRunsOnceAtThePaintOrTheLimitWhicheverComesFirst) {
  const struct {
    const char* name;
    std::vector<std::string> events;  // "wait NAME", "paint", "time up", "cancel"
    std::vector<std::string> ran;
  } cases[] = {
      {"painted in time", {"wait a", "paint", "time up", "paint"}, {"a"}},
      {"painted late", {"wait a", "time up", "paint"}, {"a"}},
      {"painted before it waits", {"paint", "wait a"}, {"a"}},
      {"painted before both", {"paint", "wait a", "wait b"}, {"a", "b"}},
      {"the newer replaces the older", {"wait a", "wait b", "paint"}, {"b"}},
      {"after the limit it waits anew", {"wait a", "time up", "wait b", "time up"}, {"a", "b"}},
      {"cancelled", {"wait a", "cancel", "paint"}, {}},
      {"cancelled before the limit", {"wait a", "cancel", "time up"}, {}},
  };
  for (const auto& c : cases) {
    PaintLoop fresh;
    for (const auto& event : c.events) {
      if (event.starts_with("wait ")) {
        fresh.wait.wait(fresh.step(event.substr(5)), milliseconds(300));
      } else if (event == "paint") {
        fresh.wait.painted();
      } else if (event == "time up") {
        if (!fresh.timer) continue;  // a stopped timer never fires
        // Firing uses up the timer, just as a one-shot timer ends after it fires.
        fresh.timer.reset();
        fresh.wait.time_up();
      } else {
        fresh.wait.cancel();
      }
      fresh.run_queued();
    }
    EXPECT_EQ(fresh.ran, c.ran) << c.name;
    // Whatever the events, the timer must be either stopped or used up by the end.
    EXPECT_FALSE(fresh.timer) << c.name << ": the timer outlives the wait";
  }
}

// Queued behind what the loop was asked before: a paint seen in the middle of
// a dispatch does not run the step inside it.
TEST(FirstPaintWait, TheStepRunsThroughTheLoopNotInsideThePaintReport) {
  PaintLoop loop;
  loop.wait.wait(loop.step("a"), milliseconds(300));
  EXPECT_EQ(loop.timer, milliseconds(300));
  // The paint report only queues the step; it runs on the loop's next pass.
  loop.wait.painted();
  EXPECT_TRUE(loop.ran.empty());
  EXPECT_EQ(loop.queued.size(), 1u);
  loop.run_queued();
  EXPECT_EQ(loop.ran, std::vector<std::string>{"a"});
}

// With no wait pending, two paint reports start no timer, and only the first is logged.
TEST(FirstPaintWait, OnlyTheFirstReportIsLogged) {
  test::LogLines log;
  PaintLoop loop;
  loop.wait.painted();
  loop.wait.painted();
  EXPECT_EQ(log.count("[velmora] Main page painted"), 1);
  EXPECT_EQ(loop.timers_started, 0);
}

}  // namespace
}  // namespace velmora
