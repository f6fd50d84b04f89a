#include "recorder/pieces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/runtime.h"

namespace velmora::testing {
namespace {

using ::testing::ElementsAreArray;

constexpr std::size_t kSecond = 16000;

// Speech stand-in of even energy: every window is as loud as any other.
std::vector<float> loud(std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = i % 2 ? 0.5f : -0.5f;
  return out;
}

void quiet(std::vector<float>& samples, std::size_t begin, std::size_t length, float level = 0.0f) {
  for (std::size_t i = begin; i < begin + length; ++i) samples[i] = i % 2 ? level : -level;
}

TEST(CutIntoPieces, CutsAtTheQuietestWindowBeforeTheLimit) {
  const std::size_t limit = kMaxPieceSamples;
  // The windows of the first search start every 10 ms from here.
  const std::size_t search = limit - kCutSearchSamples;
  const struct Case {
    const char* what;
    std::function<std::vector<float>()> recording;
    std::vector<SampleRange> pieces;
  } cases[] = {
      {"nothing at all", [] { return std::vector<float>{}; }, {{0, 0}}},
      {"exactly 28.0 s is one piece", [&] { return loud(limit); }, {{0, limit}}},
      {"just over: even speech is cut in the middle of the last window",
       [&] { return loud(limit + 1); },
       {{0, limit - 800}, {limit - 800, limit + 1}}},
      {"silence everywhere: the same, latest window",
       [&] { return std::vector<float>(limit + 1); },
       {{0, limit - 800}, {limit - 800, limit + 1}}},
      {"a pause inside the search: cut in its middle",
       [&] {
         auto r = loud(30 * kSecond);
         quiet(r, search + 100 * 160, 1600);
         return r;
       },
       {{0, search + 100 * 160 + 800}, {search + 100 * 160 + 800, 30 * kSecond}}},
      {"a pause at the very start of the search",
       [&] {
         auto r = loud(30 * kSecond);
         quiet(r, search, 1600);
         return r;
       },
       {{0, search + 800}, {search + 800, 30 * kSecond}}},
      {"a pause before the search is not used",
       [&] {
         auto r = loud(30 * kSecond);
         quiet(r, 10 * kSecond, 8000);
         quiet(r, search - 1600, 1600);
         return r;
       },
       {{0, limit - 800}, {limit - 800, 30 * kSecond}}},
      {"a pause past the limit is not used",
       [&] {
         auto r = loud(30 * kSecond);
         quiet(r, limit, 1600);
         return r;
       },
       {{0, limit - 800}, {limit - 800, 30 * kSecond}}},
      {"of two pauses the quieter wins, although it comes first",
       [&] {
         auto r = loud(30 * kSecond);
         quiet(r, search + 40 * 160, 1600, 0.001f);
         quiet(r, search + 300 * 160, 1600, 0.01f);
         return r;
       },
       {{0, search + 40 * 160 + 800}, {search + 40 * 160 + 800, 30 * kSecond}}},
      {"each later cut is looked for from the one before; the last piece is short",
       [&] {
         auto r = loud(60 * kSecond);
         const std::size_t first = search + 200 * 160;  // cut at first + 800
         quiet(r, first, 1600);
         quiet(r, first + 800 + search + 10 * 160, 1600);
         return r;
       },
       {{0, search + 200 * 160 + 800},
        {search + 200 * 160 + 800, search + 200 * 160 + 800 + search + 10 * 160 + 800},
        {search + 200 * 160 + 800 + search + 10 * 160 + 800, 60 * kSecond}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto recording = c.recording();
    const auto pieces = cut_into_pieces(recording);
    EXPECT_THAT(pieces, ElementsAreArray(c.pieces));
    for (const auto& piece : pieces) EXPECT_LE(piece.end - piece.begin, kMaxPieceSamples);
  }
}

// An engine whose calls wait until the test lets the piece of that length
// answer; it counts the calls in flight.
class GatedEngine final : public TranscriptionEngine {
 public:
  std::type_index type_id() const override { return typeid(GatedEngine); }
  Result<void> prepare(const std::filesystem::path&) override { return success(); }
  Result<std::string> transcribe(std::vector<float> samples, TranscribeOptions options) override {
    std::unique_lock lock(m_mutex);
    ++m_started;
    m_most = std::max(m_most, ++m_in_flight);
    m_changed.notify_all();
    const std::size_t size = samples.size();
    m_changed.wait(lock, [&] { return m_answers.contains(size); });
    --m_in_flight;
    m_changed.notify_all();
    m_prompts.insert(options.prompt);
    const auto answer = m_answers.at(size);
    if (answer.starts_with("error ")) return Error{answer.substr(6)};
    return answer;
  }
  bool supports_partials() const override { return false; }
  bool second_capability() const override { return false; }
  std::any as_any() override { return this; }

  // The piece of `size` samples answers `text` ("error X" fails with X).
  void answer(std::size_t size, std::string text) {
    std::lock_guard lock(m_mutex);
    m_answers[size] = std::move(text);
    m_changed.notify_all();
  }
  bool wait_for(std::size_t started, std::size_t in_flight) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return m_started == started && m_in_flight == in_flight; });
  }
  std::size_t started() const {
    std::lock_guard lock(m_mutex);
    return m_started;
  }
  std::size_t most_in_flight() const {
    std::lock_guard lock(m_mutex);
    return m_most;
  }
  std::set<std::string> prompts() const {
    std::lock_guard lock(m_mutex);
    return m_prompts;
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<std::size_t, std::string> m_answers;
  std::size_t m_started = 0;
  std::size_t m_in_flight = 0;
  std::size_t m_most = 0;
  std::set<std::string> m_prompts;
};

// Five pieces of five different lengths: pauses at a different place in each search.
struct FivePieces {
  FivePieces() {
    recording = loud(120 * kSecond);
    std::size_t begin = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t pause = begin + kMaxPieceSamples - kCutSearchSamples + (50 + 60 * k) * 160;
      quiet(recording, pause, 1600);
      begin = pause + 800;
    }
    pieces = cut_into_pieces(recording);
    std::set<std::size_t> lengths;
    for (const auto& p : pieces) lengths.insert(p.end - p.begin);
    EXPECT_EQ(pieces.size(), 5u);
    EXPECT_EQ(lengths.size(), 5u);
  }
  std::size_t length(std::size_t index) const { return pieces.at(index).end - pieces.at(index).begin; }

  std::vector<float> recording;
  std::vector<SampleRange> pieces;
};

// The outcome of one transcribe_in_pieces, awaited from the test thread.
struct Outcome {
  std::mutex mutex;
  std::condition_variable landed;
  std::optional<Result<std::string>> result;

  std::function<void(Result<std::string>)> receiver() {
    return [this](Result<std::string> r) {
      std::lock_guard lock(mutex);
      EXPECT_FALSE(result.has_value()) << "done called twice";
      result = std::move(r);
      landed.notify_all();
    };
  }
  Result<std::string> wait() {
    std::unique_lock lock(mutex);
    if (!landed.wait_for(lock, std::chrono::seconds(20), [&] { return result.has_value(); }))
      return Error{"never finished"};
    return *result;
  }
};

TEST(TranscribeInPieces, AtMostThreeInFlightAndJoinedInOrderWhateverOrderTheyEnd) {
  const FivePieces five;
  auto engine = std::make_shared<GatedEngine>();
  Outcome outcome;
  {
    auto runtime = make_asio_runtime(2, 6);
    TranscribeOptions options;
    options.prompt = "Names: Ada";
    transcribe_in_pieces(*runtime, engine, "/models", five.recording, options, outcome.receiver());

    ASSERT_TRUE(engine->wait_for(3, 3));
    // The third ends first: the fourth starts in its place, no more.
    engine->answer(five.length(2), "three");
    ASSERT_TRUE(engine->wait_for(4, 3));
    engine->answer(five.length(3), "four");
    ASSERT_TRUE(engine->wait_for(5, 3));
    engine->answer(five.length(4), "");  // a piece without speech
    engine->answer(five.length(1), "two");
    ASSERT_TRUE(engine->wait_for(5, 1));
    engine->answer(five.length(0), "one");
    const auto result = outcome.wait();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "one two three four ");
  }
  EXPECT_EQ(engine->most_in_flight(), 3u);
  EXPECT_EQ(engine->prompts(), std::set<std::string>{"Names: Ada"});
}

TEST(TranscribeInPieces, AFailingPieceEndsItWithItsErrorAndStartsNoOther) {
  const FivePieces five;
  auto engine = std::make_shared<GatedEngine>();
  Outcome outcome;
  {
    auto runtime = make_asio_runtime(2, 6);
    transcribe_in_pieces(*runtime, engine, "/models", five.recording, {}, outcome.receiver());
    ASSERT_TRUE(engine->wait_for(3, 3));
    engine->answer(five.length(1), "error Cloud error 500 Internal Server Error: relay broke");
    const auto result = outcome.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cloud error 500 Internal Server Error: relay broke");
    // The pieces still in flight end; their answers are not used.
    engine->answer(five.length(0), "one");
    engine->answer(five.length(2), "error Cloud network error: timed out");
    ASSERT_TRUE(engine->wait_for(3, 0));
  }
  EXPECT_EQ(engine->started(), 3u);
}

}  // namespace
}  // namespace velmora::testing
