// Quitting with a dictation in progress, over the real cloud engine and a
// fake relay: a recording is dropped, a dictation whose reply comes within the
// grace is pasted and stored, one whose reply does not come has its request
// aborted and leaves nothing behind.
#include "recorder/quit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/log.h"
#include "recorder/dictation_rig.h"
#include "support/fake_http_service.h"
#include "transcribe/cloud_engine.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

std::int64_t stored_rows(LearningDb& db) {
  auto count = db.with_connection([](sql::Connection& connection) -> Result<std::int64_t> {
    VELMORA_ASSIGN_OR_RETURN(auto statement, connection.prepare("SELECT count(*) FROM transcriptions"));
    VELMORA_ASSIGN_OR_RETURN(const bool row, statement.step());
    if (!row) return fail("no count");
    return statement.column_i64(0);
  });
  EXPECT_TRUE(count) << count.error();
  return count ? *count : -1;
}

// The real engine, whose own time limit is far beyond the quit's.
Result<std::shared_ptr<CloudEngine>> engine_for(const test::FakeHttpService& relay) {
  return CloudEngine::create({.url = relay.url("/transcribe"), .timeout = 60s},
                             [](std::span<const float> s) { return std::vector<std::uint8_t>(s.size(), 0); });
}

TEST(QuitDuringDictation, FinishedWithinTheGraceOtherwiseCancelled) {
  const struct Case {
    const char* name;
    bool stopped;  // the recording had ended: the dictation is being transcribed
    std::chrono::milliseconds reply_after;
    QuitOutcome outcome;
    std::vector<std::string> pasted;
    std::int64_t stored;
    std::size_t requests;
  } cases[] = {
      {"recording in progress", false, 0ms, QuitOutcome::RecordingDropped, {}, 0, 0},
      {"reply within the grace", true, 300ms, QuitOutcome::Finished, {"Hello there."}, 1, 1},
      // Far beyond the engine's own time limit: only the cancel can end it.
      {"no reply within the grace", true, 120s, QuitOutcome::Cancelled, {}, 0, 1},
  };
  const QuitLimits limits{.reply_grace = 3s, .settle_limit = 20s};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = test::FakeHttpService::start();
    ASSERT_TRUE(started) << started.error();
    auto relay = std::move(*started);
    relay->on("/transcribe",
              test::ScriptedReply{.body = R"({"transcript":"hello there"})", .delay = c.reply_after});
    auto engine = engine_for(*relay);
    ASSERT_TRUE(engine) << engine.error();
    DictationRig rig(*engine);
    const Settings settings = test_settings();
    rig.record(1.0, settings);

    // The pipeline runs on a thread of its own, as the runtime's workers would.
    std::optional<Result<std::string>> done;
    std::thread pipeline;
    if (c.stopped) {
      stop_and_transcribe(*rig.recorder, rig.services, rig.app, settings, rig.data_dir, rig.model_dir,
                          [&](Result<std::string> result) { done = std::move(result); });
      pipeline = std::thread([&] { rig.runtime.run_until_idle(); });
      ASSERT_TRUE(relay->wait_for_requests(1, 10s));
    }

    const auto outcome = end_dictation_for_quit(
        *rig.recorder, *rig.app, std::chrono::steady_clock::now(), [&] { (*engine)->cancel_requests(); },
        limits);
    if (pipeline.joinable()) pipeline.join();
    rig.runtime.run_until_idle();

    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Ready);
    EXPECT_EQ(rig.pasted, c.pasted);
    EXPECT_EQ(stored_rows(*rig.db), c.stored);
    EXPECT_EQ(relay->requests().size(), c.requests);
    if (c.outcome == QuitOutcome::Cancelled) {
      ASSERT_TRUE(done.has_value());
      ASSERT_FALSE(done->ok());
      EXPECT_EQ(done->error(), "Cloud network error: the request was cancelled");
      // The user asked to quit: the failure is not shown.
      for (const auto& event : rig.app->events()) EXPECT_FALSE(event.starts_with("toast ")) << event;
    }
    if (c.outcome == QuitOutcome::RecordingDropped) {
      EXPECT_EQ(rig.app->events().back(), R"(recording-state "Ready")");
      std::lock_guard lock(rig.recorder->capture()->mutex);
      EXPECT_FALSE(rig.recorder->capture()->capture->is_recording());
    }
    // Nothing starts once quitting has begun.
    const auto again = rig.recorder->start_recording(rig.app, settings, rig.model_dir);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "velmora is quitting");
  }
}

// A long dictation whose second piece has no reply within the grace: the
// cancel ends it, and the piece that had come is pasted and stored; the
// piece after it is not sent, and nothing is shown.
TEST(QuitDuringDictation, ThePiecesThatCameWithinTheGraceArePasted) {
  auto started = test::FakeHttpService::start();
  ASSERT_TRUE(started) << started.error();
  auto relay = std::move(*started);
  std::atomic<int> arrived = 0;
  relay->on("/transcribe", [&](const test::RecordedRequest&) {
    const int number = ++arrived;
    return test::ScriptedReply{.body = fmt::format(R"({{"transcript":"piece {}"}})", number),
                               .delay = number == 2 ? 120s : 0ms};
  });
  auto engine = engine_for(*relay);
  ASSERT_TRUE(engine) << engine.error();
  DictationRig rig(*engine);
  const Settings settings = test_settings();
  rig.record(60.0, settings);

  std::optional<Result<std::string>> done;
  stop_and_transcribe(*rig.recorder, rig.services, rig.app, settings, rig.data_dir, rig.model_dir,
                      [&](Result<std::string> result) { done = std::move(result); });
  std::thread pipeline([&] { rig.runtime.run_until_idle(); });
  ASSERT_TRUE(relay->wait_for_requests(2, 10s));
  const auto outcome =
      end_dictation_for_quit(*rig.recorder, *rig.app, std::chrono::steady_clock::now(),
                             [&] { (*engine)->cancel_requests(); }, {.reply_grace = 1s, .settle_limit = 20s});
  pipeline.join();
  rig.runtime.run_until_idle();

  EXPECT_EQ(outcome, QuitOutcome::Cancelled);
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->ok()) << done->error();
  EXPECT_EQ(**done, "Piece 1.");
  EXPECT_EQ(rig.pasted, std::vector<std::string>{"Piece 1."});
  EXPECT_EQ(stored_rows(*rig.db), 1);
  EXPECT_EQ(relay->requests().size(), 2u);
  for (const auto& event : rig.app->events()) EXPECT_FALSE(event.starts_with("toast ")) << event;
}

// Nothing in progress: the quit does not wait and cancels nothing.
TEST(QuitDuringDictation, IdleQuitCancelsNothing) {
  DictationRig rig;
  bool cancelled = false;
  EXPECT_EQ(end_dictation_for_quit(*rig.recorder, *rig.app, std::chrono::steady_clock::now(),
                                   [&] { cancelled = true; }),
            QuitOutcome::Idle);
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(rig.app->events().empty());
}

// The tear-down of a quit that ends in time: nothing is forced.
// The clipboard manager gets its own time, but never past the quit's limit.
TEST(QuitClipboardHandover, TakesItsTimeWithinTheQuitsLimit) {
  const auto quit = std::chrono::steady_clock::now();
  const struct {
    std::chrono::milliseconds since_quit;
    std::chrono::milliseconds time;
  } cases[] = {{0ms, 1000ms}, {4700ms, 1000ms}, {5200ms, 500ms}, {5700ms, 0ms}, {9000ms, 0ms}};
  for (const auto& c : cases)
    EXPECT_EQ(clipboard_handover_time(quit, quit + c.since_quit), c.time) << c.since_quit.count();
}

TEST(QuitDeadline, StandsDownOnceTheTearDownIsDone) {
  bool forced = false;
  {
    QuitDeadline deadline(std::chrono::steady_clock::now() + 30s, 0, [&](int) { forced = true; });
    deadline.step("closing the windows");
  }
  EXPECT_FALSE(forced);
}

// A tear-down that waits past the deadline: the process ends with the quit's
// code, and the log names the step it waited in.
TEST(QuitDeadline, EndsTheProcessAtTheDeadlineNamingTheStep) {
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  ScopedLogCapture capture([&](LogStream, std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  std::promise<int> forced;
  auto code = forced.get_future();
  {
    QuitDeadline deadline(std::chrono::steady_clock::now() + 50ms, 3,
                          [&](int exit_code) { forced.set_value(exit_code); });
    deadline.step("closing the windows");
    ASSERT_EQ(code.wait_for(20s), std::future_status::ready);
  }
  EXPECT_EQ(code.get(), 3);
  std::lock_guard lock(lines_mutex);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[velmora] Quitting took too long (closing the windows): the program ends now"});
}

// Without a stand-in, the end is the process's: nothing after it runs.
TEST(QuitDeadlineDeathTest, EndsTheProcessWithTheQuitsCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        QuitDeadline deadline(std::chrono::steady_clock::now() + 50ms, 0);
        deadline.step("stopping the task threads");
        std::this_thread::sleep_for(60s);  // a step that hangs
        std::exit(7);
      },
      ::testing::ExitedWithCode(0), "Quitting took too long \\(stopping the task threads\\)");
}

}  // namespace
}  // namespace velmora::testing
