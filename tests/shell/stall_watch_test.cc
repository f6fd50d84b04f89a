// The stall watch with a clock the test moves: which turns are reported, and
// what their reports say ran.
#include "shell/stall_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The watch reads time only from now, which the tests move by hand, and appends each report to
// reports, so a turn lasts exactly what the test adds between loop_woke and loop_polls.
struct WatchedLoop {
  StallWatch::Clock::time_point now{};
  std::vector<std::string> reports;
  StallWatch watch{{.report = [this](const std::string& text) { reports.push_back(text); },
                    .now = [this] { return now; }}};

  // One named piece of `spent` inside the current turn.
  void run(const std::string& name, std::chrono::milliseconds spent) {
    // The scope stays open until run returns, so the time added next is charged to name.
    const auto piece = watch.scope(name);
    now += spent;
  }
};

TEST(StallWatch, ReportsOnlyTurnsOverTheLimit) {
  WatchedLoop loop;
  for (const auto turn : {10ms, 50ms, 51ms, 0ms, 400ms}) {
    loop.watch.loop_woke();
    loop.now += turn;
    loop.watch.loop_polls();
    loop.now += 1s;  // asleep in the poll: never a stall
  }
  // 50 ms is not reported and 51 ms is, so only a turn longer than 50 ms counts; time inside no
  // scope is shown as the toolkit's and the web engine's own work.
  EXPECT_EQ(loop.reports,
            (std::vector<std::string>{
                "the main loop stalled for 51 ms: the toolkit's and the web engine's own work 51 ms",
                "the main loop stalled for 400 ms: the toolkit's and the web engine's own work 400 ms",
            }));
  EXPECT_EQ(loop.watch.stalls(), 2u);
}

TEST(StallWatch, NamesWhatRanLongestFirst) {
  WatchedLoop loop;
  loop.watch.loop_woke();
  loop.run("key press", 5ms);
  loop.run("command save_snippet", 120ms);
  loop.run("key press", 7ms);
  loop.now += 2ms;  // a little of the toolkit's own: not worth naming
  loop.watch.loop_polls();
  ASSERT_EQ(loop.reports.size(), 1u);
  // Pieces with the same name add up, 5 + 7 = 12 ms over 2 times; the turn's 134 ms is 5 + 120 + 7
  // + 2, with the unnamed 2 ms left out of the list.
  EXPECT_EQ(loop.reports[0],
            "the main loop stalled for 134 ms: command save_snippet 120 ms, key press 12 ms (2 times)");

  // The next turn starts afresh.
  loop.watch.loop_woke();
  loop.run("posted tasks", 30ms);
  loop.now += 40ms;
  loop.watch.loop_polls();
  ASSERT_EQ(loop.reports.size(), 2u);
  EXPECT_EQ(loop.reports[1],
            "the main loop stalled for 70 ms: posted tasks 30 ms, the toolkit's and the web engine's own "
            "work 40 ms");
}

TEST(StallWatch, ANestedPieceCountsInsideTheOneAroundIt) {
  WatchedLoop loop;
  loop.watch.loop_woke();
  {
    const auto outer = loop.watch.scope("posted tasks");
    loop.now += 10ms;
    // The inner 60 ms counts in both: posted tasks shows 10 + 60 = 70 ms, and the turn is 70 ms,
    // not 130.
    loop.run("event recording-state", 60ms);
  }
  loop.watch.loop_polls();
  ASSERT_EQ(loop.reports.size(), 1u);
  EXPECT_EQ(loop.reports[0],
            "the main loop stalled for 70 ms: posted tasks 70 ms, event recording-state 60 ms");
}

TEST(StallWatch, APieceThatRunsALoopOfItsOwnCountsFromItsLastTurn) {
  WatchedLoop loop;
  loop.watch.loop_woke();
  {
    const auto dialog = loop.watch.scope("command pick");
    loop.now += 10ms;
    loop.watch.loop_polls();  // the dialog's own loop polls: the user takes a minute
    loop.now += 60s;
    // This loop_woke starts the turn over, so the 10 ms and the 60 s before it drop out and only
    // the last 60 ms is reported, charged to command pick.
    loop.watch.loop_woke();
    loop.now += 60ms;
  }
  loop.watch.loop_polls();
  EXPECT_EQ(loop.reports, (std::vector<std::string>{"the main loop stalled for 60 ms: command pick 60 ms"}));
}

TEST(StallWatch, ShowsAtMostTheFourLongestPieces) {
  WatchedLoop loop;
  loop.watch.loop_woke();
  for (int i = 1; i <= 6; ++i) loop.run("piece " + std::to_string(i), std::chrono::milliseconds(10 * i));
  loop.watch.loop_polls();
  ASSERT_EQ(loop.reports.size(), 1u);
  EXPECT_EQ(loop.reports[0],
            "the main loop stalled for 210 ms: piece 6 60 ms, piece 5 50 ms, piece 4 40 ms, piece 3 30 ms");
}

TEST(StallWatch, WorkOutsideATurnIsNotCounted) {
  WatchedLoop loop;
  // No turn is open before the first loop_woke, so these 500 ms are never counted.
  loop.run("before the loop runs", 500ms);
  loop.watch.loop_polls();
  loop.watch.loop_woke();
  loop.watch.loop_polls();
  EXPECT_TRUE(loop.reports.empty());
}

}  // namespace
}  // namespace velmora
