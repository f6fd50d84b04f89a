#include "desktop/capslock_hook.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "support/manual_runtime.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Keeps only event names. The mutex matters in the race test, where the runtime's threads may emit
// while the test thread calls take().
class RecordingEmitter final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json&) override {
    std::lock_guard lock(mutex);
    events.emplace_back(event);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Hands back everything recorded so far and leaves the list empty for the next check.
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

class FakeSource final : public CapsLockSource {
 public:
  // Stops are counted into the fixture's counter so they can be checked after the hook drops the
  // source.
  explicit FakeSource(int& stops, bool fails) : m_stops(stops), m_fails(fails) {}
  Result<void> start(Callbacks) override {
    if (m_fails) return fail("hook refused");
    return success();
  }
  void stop() override { ++m_stops; }

 private:
  int& m_stops;
  bool m_fails;
};

class CapsLockHookTest : public ::testing::Test {
 protected:
  // Members are built in declaration order. The hook is declared last so the runtime, emitter and
  // the counters its factory touches already exist. The log capture comes after logs, which its
  // callback appends to.
  CapsLockHookTest()
      : quiet([this](LogStream, std::string_view line) { logs.emplace_back(line); }),
        hook(runtime, emitter, [this]() -> Result<std::unique_ptr<CapsLockSource>> {
          ++sources;
          return std::unique_ptr<CapsLockSource>(std::make_unique<FakeSource>(stops, source_fails));
        }) {}

  std::vector<std::string> logs;
  ScopedLogCapture quiet;
  testing::ManualRuntime runtime;
  RecordingEmitter emitter;
  int sources = 0;
  int stops = 0;
  bool source_fails = false;
  CapsLockHook hook;
};

// Key events and clock steps, as a script: 'D' key-down, 'U' key-up, a number
// of milliseconds to let pass.
struct Step {
  // 'D', 'U' or 0 for a step that only lets time pass.
  char key = 0;
  int wait_ms = 0;
};

TEST_F(CapsLockHookTest, HoldSequences) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> events;
  } cases[] = {
      {"tap", {{'D'}, {0, 300}, {'U'}, {0, 300}}, {"capslock://arming", "capslock://disarm"}},
      {"hold with repeats",
       {{'D'}, {0, 100}, {'D'}, {0, 450}, {'D'}, {'D'}, {0, 1450}, {'U'}},
       {"capslock://arming", "capslock://press", "capslock://release"}},
      {"quick re-press: the first threshold is stale",
       {{'D'}, {0, 300}, {'U'}, {0, 100}, {'D'}, {0, 150}, {0, 300}, {'U'}},
       {"capslock://arming", "capslock://disarm", "capslock://arming", "capslock://disarm"}},
      {"re-press held long enough",
       {{'D'}, {0, 300}, {'U'}, {0, 100}, {'D'}, {0, 500}, {'U'}},
       {"capslock://arming", "capslock://disarm", "capslock://arming", "capslock://press",
        "capslock://release"}},
      {"stray key-up", {{'U'}}, {}},
  };
  hook.install();
  // One install serves every case, so each case starts from the state the previous one left.
  for (const auto& c : cases) {
    for (const auto& step : c.steps) {
      // Traced for "quick re-press": down at 0 arms and up at 300 disarms. Down at 400 arms again.
      // The first hold's threshold at 500 must not press, and the up at 850 comes before the new
      // one at 900, so it disarms.
      if (step.key == 'D') hook.on_key_down();
      if (step.key == 'U') hook.on_key_up();
      if (step.wait_ms) runtime.advance(std::chrono::milliseconds(step.wait_ms));
    }
    // Letting a further second pass flushes any pending threshold, so a stray press would show in
    // this case's events.
    runtime.advance(1s);
    EXPECT_EQ(emitter.take(), c.events) << c.name;
  }
}

TEST_F(CapsLockHookTest, InstallOnceReleaseUninstalls) {
  hook.install();
  // A second install while installed must neither make another source nor log again.
  hook.install();
  EXPECT_EQ(sources, 1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "[velmora] CapsLock push-to-talk hook installed (threshold: 500 ms)"),
            1);

  // A hold under way when the hook goes: no press follows it.
  hook.on_key_down();
  hook.release();
  runtime.advance(1s);
  EXPECT_EQ(stops, 1);
  // The hold begun before release() only armed, and no press appears even after its threshold time
  // has passed.
  EXPECT_EQ(emitter.take(), std::vector<std::string>{"capslock://arming"});
  EXPECT_FALSE(hook.installed());

  // Releasing twice stops the source only once, and installing again makes a new source.
  hook.release();
  EXPECT_EQ(stops, 1);
  hook.install();
  EXPECT_EQ(sources, 2);
}

TEST_F(CapsLockHookTest, SourceThatCannotStartIsLogged) {
  source_fails = true;
  hook.install();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[velmora] CapsLock hook exited: hook refused"), logs.end());
  // After a failed start, install stays a no-op: the factory count does not rise.
  hook.install();  // nothing more until released
  EXPECT_EQ(sources, 1);
}

// A key-up racing the threshold: every hold that saw a press also sees its
// release right after it, never before.
TEST(CapsLockHookRace, PressIsAlwaysFollowedByRelease) {
  auto runtime = make_asio_runtime(2, 1);
  RecordingEmitter emitter;
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  int stops = 0;
  CapsLockHook hook(
      *runtime, emitter,
      [&] {
        return Result<std::unique_ptr<CapsLockSource>>(
            std::unique_ptr<CapsLockSource>(std::make_unique<FakeSource>(stops, false)));
      },
      std::chrono::milliseconds(2));
  hook.install();
  for (int i = 0; i < 300; ++i) {
    hook.on_key_down();
    std::this_thread::sleep_for(std::chrono::microseconds(1500 + (i % 10) * 100));
    hook.on_key_up();
  }
  // Gives pending threshold work on the runtime's threads time to finish before the events are
  // read.
  std::this_thread::sleep_for(50ms);
  const auto events = emitter.take();
  int presses = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] != "capslock://press") continue;
    ++presses;
    ASSERT_LT(i + 1, events.size());
    EXPECT_EQ(events[i + 1], "capslock://release");
    EXPECT_EQ(events[i - 1], "capslock://arming");
  }
  // Every one of the 300 downs arms, and each press has exactly one release.
  EXPECT_EQ(std::count(events.begin(), events.end(), "capslock://arming"), 300);
  EXPECT_EQ(std::count(events.begin(), events.end(), "capslock://release"), presses);
}

}  // namespace
}  // namespace velmora
