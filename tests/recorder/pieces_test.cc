/*
 * Tests cutting a 16 kHz recording into pieces of at most kMaxPieceSamples, transcribing those
 * pieces in parallel, and the two formatters for recording times and for the notice about failed
 * pieces. Recordings are built from a signal that alternates between +0.5 and -0.5, so its
 * loudness is even, with silent or quieter stretches placed where a cut should land. GatedEngine
 * holds each transcribe call until the test answers it by sample count, which lets a test choose
 * the order in which pieces finish and count the calls in flight. FivePieces supplies a recording
 * whose five pieces all differ in length, so each piece can be answered alone. Outcome hands the
 * single result back to the test thread.
 */
#include "recorder/pieces.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "base/runtime.h"

namespace velmora::testing {
namespace {

using ::testing::ElementsAreArray;

// Samples per second. The cases below treat kMaxPieceSamples as 28 seconds of this rate.
constexpr std::size_t kSecond = 16000;

// Speech stand-in of even energy: every window is as loud as any other.
std::vector<float> loud(std::size_t samples) {
  std::vector<float> out(samples);
  // Alternating signs give every window the same energy, so among these samples no window is
  // quieter than another.
  for (std::size_t i = 0; i < samples; ++i) out[i] = i % 2 ? 0.5f : -0.5f;
  return out;
}

void quiet(std::vector<float>& samples, std::size_t begin, std::size_t length, float level = 0.0f) {
  // Keeps the alternation at `level`, and level 0 gives silence. The range must lie inside
  // `samples`, because indexes are not checked.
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
         // The pause fills exactly the window at step 100 of the search, so the cut is that
         // window's start plus 800.
         quiet(r, search + 100 * 160, 1600);
         return r;
       },
       {{0, search + 100 * 160 + 800}, {search + 100 * 160 + 800, 30 * kSecond}}},
      {"a pause at the very start of the search",
       [&] {
         auto r = loud(30 * kSecond);
         // The pause fills the window at step 0, the first one searched.
         quiet(r, search, 1600);
         return r;
       },
       {{0, search + 800}, {search + 800, 30 * kSecond}}},
      {"a pause before the search is not used",
       [&] {
         auto r = loud(30 * kSecond);
         // The first pause lies well before the search. The second ends exactly where the search
         // begins, so no search window overlaps either pause and the even-speech tie picks the
         // last window.
         quiet(r, 10 * kSecond, 8000);
         quiet(r, search - 1600, 1600);
         return r;
       },
       {{0, limit - 800}, {limit - 800, 30 * kSecond}}},
      {"a pause past the limit is not used",
       [&] {
         auto r = loud(30 * kSecond);
         // The pause starts at the limit, after the last window, which ends there.
         quiet(r, limit, 1600);
         return r;
       },
       {{0, limit - 800}, {limit - 800, 30 * kSecond}}},
      {"of two pauses the quieter wins, although it comes first",
       [&] {
         auto r = loud(30 * kSecond);
         // The quieter pause wins even though it comes first. Only among equally loud windows does
         // the latest one win.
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
         // The second search starts at the first cut plus `search`, and this pause fills its
         // window at step 10.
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
    // This bound holds for every case, including the short remainder of the last case.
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
    // Counts the call and records the highest number in flight, then sleeps until an answer exists
    // for this piece's length. The notify before sleeping lets wait_for see the new counts.
    std::unique_lock lock(m_mutex);
    ++m_started;
    m_most = std::max(m_most, ++m_in_flight);
    m_changed.notify_all();
    const std::size_t size = samples.size();
    // Answers stay in the map, so a later call of the same length returns at once.
    m_changed.wait(lock, [&] { return m_answers.contains(size); });
    --m_in_flight;
    m_changed.notify_all();
    m_prompts.insert(options.prompt);
    const auto answer = m_answers.at(size);
    // An "error X" answer becomes Error{X}: substr(6) drops the six characters of "error ".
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
    // Waits for the exact counts for up to 20 s. On timeout it returns false, so ASSERT_TRUE stops
    // the test instead of letting it hang.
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
      // The pause sits at window step 50 + 60k of each search, so piece k (k < 4) is search + (50
      // + 60k) * 160 + 800 samples long, and successive pieces differ by 9600 samples.
      const std::size_t pause = begin + kMaxPieceSamples - kCutSearchSamples + (50 + 60 * k) * 160;
      quiet(recording, pause, 1600);
      // The next search is measured from this cut, as the 60-second case above expects.
      begin = pause + 800;
    }
    pieces = cut_into_pieces(recording);
    std::set<std::size_t> lengths;
    for (const auto& p : pieces) lengths.insert(p.end - p.begin);
    EXPECT_EQ(pieces.size(), 5u);
    // Distinct lengths are what let each GatedEngine answer reach exactly one piece.
    EXPECT_EQ(lengths.size(), 5u);
  }
  std::size_t length(std::size_t index) const { return pieces.at(index).end - pieces.at(index).begin; }
  std::shared_ptr<const std::vector<float>> shared() const {
    // Copies the recording into a new shared buffer on each call.
    return std::make_shared<const std::vector<float>>(recording);
  }

  std::vector<float> recording;
  std::vector<SampleRange> pieces;
};

// The outcome of one transcribe_in_pieces, awaited from the test thread.
struct Outcome {
  std::mutex mutex;
  std::condition_variable landed;
  std::optional<Result<PiecesTranscript>> result;

  std::function<void(Result<PiecesTranscript>)> receiver() {
    return [this](Result<PiecesTranscript> r) {
      std::lock_guard lock(mutex);
      // The receiver must be called exactly once, and a second call is flagged as a test failure.
      EXPECT_FALSE(result.has_value()) << "done called twice";
      result = std::move(r);
      landed.notify_all();
    };
  }
  Result<PiecesTranscript> wait() {
    std::unique_lock lock(mutex);
    // After 20 s the wait gives up, and a stalled run returns the "never finished" error.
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
    // The runtime lives only in this block, so it is destroyed before the counters after the block
    // are read.
    auto runtime = make_asio_runtime(2, 6);
    TranscribeOptions options;
    options.prompt = "Names: Ada";
    transcribe_in_pieces(*runtime, engine, "/models", five.shared(), options, outcome.receiver());

    // Three calls have started and all three are held, so no fourth call starts while three are in
    // flight.
    ASSERT_TRUE(engine->wait_for(3, 3));
    // The third ends first: the fourth starts in its place, no more.
    engine->answer(five.length(2), "three");
    ASSERT_TRUE(engine->wait_for(4, 3));
    engine->answer(five.length(3), "four");
    ASSERT_TRUE(engine->wait_for(5, 3));
    // Joined in piece order, "one", "two", "three", "four" and "" separated by single spaces give
    // "one two three four ", where the trailing space comes from the empty last piece.
    engine->answer(five.length(4), "");  // a piece without speech
    engine->answer(five.length(1), "two");
    // Only piece 0 is still held.
    ASSERT_TRUE(engine->wait_for(5, 1));
    engine->answer(five.length(0), "one");
    const auto result = outcome.wait();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "one two three four ");
    EXPECT_TRUE(result->missing.empty());
  }
  EXPECT_EQ(engine->most_in_flight(), 3u);
  // Every piece received the same prompt.
  EXPECT_EQ(engine->prompts(), std::set<std::string>{"Names: Ada"});
}

// A piece that fails costs its own stretch only: the others still go, each
// once, and what they gave comes back in order beside what is missing.
TEST(TranscribeInPieces, AFailingPieceCostsOnlyItsOwnStretch) {
  const FivePieces five;
  auto engine = std::make_shared<GatedEngine>();
  Outcome outcome;
  {
    auto runtime = make_asio_runtime(2, 6);
    transcribe_in_pieces(*runtime, engine, "/models", five.shared(), {}, outcome.receiver());
    ASSERT_TRUE(engine->wait_for(3, 3));
    // A failing piece frees its slot just as a success does, so the fourth call starts.
    engine->answer(five.length(1), "error Cloud error 500 Internal Server Error: relay broke");
    ASSERT_TRUE(engine->wait_for(4, 3));
    engine->answer(five.length(3), "error Cloud network error: Empty reply from server");
    engine->answer(five.length(4), "five");
    engine->answer(five.length(2), "three");
    engine->answer(five.length(0), "one");
    const auto result = outcome.wait();
    ASSERT_TRUE(result) << result.error();
    // Failed pieces are left out of the text rather than joined as empty, so no double space
    // appears.
    EXPECT_EQ(result->text, "one three five");
    // Failures are listed in piece order, each with its error text after the "error " prefix.
    EXPECT_THAT(result->missing, ElementsAreArray(std::vector<MissingPiece>{
                                     {five.pieces[1], "Cloud error 500 Internal Server Error: relay broke"},
                                     {five.pieces[3], "Cloud network error: Empty reply from server"},
                                 }));
  }
  // Each piece is called exactly once, with no second attempt for a failing piece.
  EXPECT_EQ(engine->started(), 5u);
  EXPECT_EQ(engine->most_in_flight(), 3u);
}

// Only when nothing came back does the run fail, with the first piece's
// error whichever ended first.
TEST(TranscribeInPieces, EveryPieceFailingFailsWithTheFirstPiecesError) {
  const FivePieces five;
  auto engine = std::make_shared<GatedEngine>();
  Outcome outcome;
  {
    auto runtime = make_asio_runtime(2, 6);
    transcribe_in_pieces(*runtime, engine, "/models", five.shared(), {}, outcome.receiver());
    // Answers are given from the last piece to the first (index 4 down to 0), and all are in place
    // at once.
    for (std::size_t index = 5; index-- > 0;)
      engine->answer(five.length(index), fmt::format("error failure {}", index + 1));
    const auto result = outcome.wait();
    ASSERT_FALSE(result);
    // The first piece's error is returned even though that piece was answered last.
    EXPECT_EQ(result.error(), "failure 1");
  }
  EXPECT_EQ(engine->started(), 5u);
}

TEST(RecordingTime, MinutesAndSecondsFromTheSampleCount) {
  const struct {
    std::size_t sample;
    bool round_up;
    std::string_view text;
  } cases[] = {
      {0, false, "0:00"},
      {0, true, "0:00"},
      {kSecond - 1, false, "0:00"},
      {kSecond - 1, true, "0:01"},
      {28 * kSecond, true, "0:28"},
      {55 * kSecond + 1, true, "0:56"},
      {61 * kSecond + 8000, false, "1:01"},
      {3599 * kSecond, false, "59:59"},
      {3600 * kSecond, false, "1:00:00"},
      {(2 * 3600 + 5 * 60 + 7) * kSecond, false, "2:05:07"},
  };
  // Time is truncated to whole seconds unless round_up is set, in which case any remainder adds a
  // second. For example, kSecond - 1 samples gives 0:00 or 0:01, 55 s plus one sample rounds up to
  // 0:56, and 61.5 s without rounding is 1:01. From 3600 s on, an hours field appears, as in
  // 1:00:00.
  for (const auto& c : cases)
    EXPECT_EQ(recording_time(c.sample, c.round_up), c.text) << c.sample << " " << c.round_up;
}

TEST(MissingPiecesNotice, SaysWhichStretchIsMissingAndWhy) {
  const std::string e500 = "Cloud error 500 Internal Server Error: relay broke (internal)";
  const std::string reset = "Cloud network error: Recv failure: Connection reset by peer";
  // The ranges run from 0 to 27.5 s, from 27.5 s to 55 s plus 100 samples, then on to 80 s and to
  // 100 s.
  const SampleRange first{0, 27 * kSecond + 8000};
  const SampleRange second{first.end, 55 * kSecond + 100};
  const SampleRange third{second.end, 80 * kSecond};
  const SampleRange fourth{third.end, 100 * kSecond};
  const struct {
    const char* what;
    std::vector<MissingPiece> missing;
    std::optional<std::string> notice;
  } cases[] = {
      {"nothing missing", {}, std::nullopt},
      {"the second piece",
       {{second, e500}},
       "Part of the dictation (0:27 to 0:56) could not be transcribed: " + e500},
      {"the first piece",
       {{first, reset}},
       "Part of the dictation (0:00 to 0:28) could not be transcribed: " + reset},
      {"neighbours are one stretch, their errors each once",
       {{second, e500}, {third, reset}},
       "Part of the dictation (0:27 to 1:20) could not be transcribed: " + e500 + "; " + reset},
      {"two stretches, one error",
       {{first, e500}, {third, e500}},
       "Parts of the dictation (0:00 to 0:28, 0:55 to 1:20) could not be transcribed: " + e500},
      {"two stretches, two errors",
       {{second, reset}, {fourth, e500}},
       "Parts of the dictation (0:27 to 0:56, 1:20 to 1:40) could not be transcribed: " + reset + "; " +
           e500},
  };
  // Starts are rounded down and ends rounded up: the first range ends at 27.5 s, shown as 0:28,
  // the second runs from 0:27 to 0:56, and the third starts at 55 s plus 100 samples, shown as
  // 0:55. Adjacent failed pieces merge into one stretch, and each distinct error appears once,
  // joined by "; ". The notice says "Part" for one stretch and "Parts" for more, and nothing
  // missing gives no notice.
  for (const auto& c : cases) EXPECT_EQ(missing_pieces_notice(c.missing), c.notice) << c.what;
}

}  // namespace
}  // namespace velmora::testing
