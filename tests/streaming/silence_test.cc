#include "streaming/silence.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora {
namespace {

constexpr float kThreshold = 0.005f;

std::vector<float> tone(std::size_t samples, float amplitude = 0.2f) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = amplitude * std::sin(static_cast<float>(i) * 0.07f);
  return out;
}

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<float> silence(std::size_t samples) { return std::vector<float>(samples, 0.0f); }

TEST(SilenceStop, Examples) {
  const std::size_t frame = kSilenceFrameSamples;
  const struct {
    const char* what;
    std::vector<float> samples;
    std::uint64_t silence_ms;
    std::optional<std::uint64_t> stop;
  } cases[] = {
      {"two seconds of speech then 1.5 s of silence", join({tone(32000), silence(24000)}), 1500, 1500},
      {"more silence than needed reports all of it", join({tone(32000), silence(30000)}), 1500, 1860},
      {"49 silent frames do not reach 1480 ms", join({tone(32000), silence(49 * frame)}), 1480, std::nullopt},
      {"50 silent frames do", join({tone(32000), silence(50 * frame)}), 1480, 1500},
      {"nobody speaks", silence(160000), 1500, std::nullopt},
      {"quiet noise below the threshold is silence", tone(160000, 0.004f), 1500, std::nullopt},
      // The last frame from the start has 10 samples; faint over a whole frame.
      {"speech in the short last frame counts", join({silence(50 * frame), std::vector<float>(10, 0.01f)}),
       1500, 1500},
      // Frames are counted back from the end: the 100 leftover samples at the
      // start belong to no whole frame.
      {"whole frames from the end", join({tone(100), silence(50 * frame)}), 1500, 1500},
      {"empty", {}, 1500, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(silence_stop(c.samples, kThreshold, c.silence_ms), c.stop) << c.what;
}

TEST(SilenceStop, ALevelExactlyAtTheThresholdIsSpeech) {
  const std::vector<float> loud(kSilenceFrameSamples, 0.005f);
  const float level = frame_level({loud, {}}, 0, loud.size());
  const auto samples = join({loud, silence(10 * kSilenceFrameSamples)});
  // Speech test: the frame counts as speech; trailing silence stops at it.
  EXPECT_EQ(silence_stop(samples, level, 300), 300u);
  EXPECT_EQ(silence_stop(samples, std::nextafter(level, 1.0f), 300), std::nullopt);
  EXPECT_EQ(trailing_silence_ms({loud, {}}, level), 0u);
}

TEST(FrameLevel, SpansBothPiecesInOrder) {
  const std::vector<float> head = {0.1f, 0.2f, 0.3f};
  const std::vector<float> tail = {0.4f, 0.5f};
  const std::vector<float> whole = join({head, tail});
  EXPECT_EQ(frame_level({head, tail}, 1, 4), frame_level({whole, {}}, 1, 4));
  EXPECT_FLOAT_EQ(frame_level({whole, {}}, 0, 1), 0.1f);
}

// The samples of `audio` from `start` on, as the capture hands them out.
CapturedSince since(const CapturedAudio& audio, std::size_t start) {
  return CapturedSince{
      .samples = {audio.samples.begin() + static_cast<std::ptrdiff_t>(start), audio.samples.end()},
      .start = start,
      .end = {1, audio.samples.size()},
      .sample_rate = audio.sample_rate,
      .channels = audio.channels};
}

// Growing recordings, handed over piece by piece, must give exactly what
// converting each whole recording gives.
TEST(IncrementalResampler, MatchesWholeConversionPassByPass) {
  const struct {
    std::uint32_t rate;
    std::uint16_t channels;
  } formats[] = {{48000, 1}, {48000, 2}, {44100, 2}, {16000, 1}, {16000, 2}, {22050, 3}};
  // Growth steps that cross chunk edges, leave incomplete frames, complete
  // them in part, and add nothing.
  const std::size_t steps[] = {24000, 1, 1, 1023, 1024, 0, 3000, 7, 33600, 2048, 5};
  for (const auto& f : formats) {
    IncrementalResampler incremental;
    CapturedAudio audio{.sample_rate = f.rate, .channels = f.channels};
    std::size_t n = 0;
    for (const std::size_t step : steps) {
      const std::size_t start = audio.samples.size();
      for (std::size_t i = 0; i < step; ++i, ++n)
        audio.samples.push_back(0.3f * std::sin(static_cast<float>(n) * 0.013f));
      ASSERT_TRUE(incremental.update(since(audio, start)));
      auto whole = resample_to_16k(audio);
      ASSERT_TRUE(whole);
      ASSERT_EQ(incremental.joined(), *whole)
          << f.rate << "/" << f.channels << " at " << audio.samples.size();
    }
    // A piece from the start is another recording: converted afresh.
    audio.samples.resize(5000);
    ASSERT_TRUE(incremental.update(since(audio, 0)));
    EXPECT_EQ(incremental.joined(), *resample_to_16k(audio));
  }
}

TEST(IncrementalResampler, RefusesWhatItCannotConvert) {
  IncrementalResampler incremental;
  auto result = incremental.update(CapturedSince{.samples = {1.0f}, .sample_rate = 48000, .channels = 0});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cannot down-mix audio with 0 channels");

  // A piece that skips audio it was never handed.
  ASSERT_TRUE(
      incremental.update(CapturedSince{.samples = {0.1f, 0.2f}, .sample_rate = 48000, .channels = 1}));
  result =
      incremental.update(CapturedSince{.samples = {0.3f}, .start = 5, .sample_rate = 48000, .channels = 1});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The audio does not continue the 2 samples converted so far");
}

TEST(SilenceDetector, MatchesTheWholeRecordingTestEveryPass) {
  // Speech, a pause too short to stop, speech, then a long silence; passes
  // every 700 ms as the watcher makes them, each handed what is new.
  const std::vector<float> at_48k =
      join({silence(30000), tone(96000), silence(48000), tone(20000), silence(150000)});
  SilenceDetector detector(kThreshold, 1500);
  std::size_t stops = 0;
  for (std::size_t end = 33600; end <= at_48k.size(); end += 33600) {
    const CapturedAudio audio{.samples = {at_48k.begin(), at_48k.begin() + static_cast<std::ptrdiff_t>(end)},
                              .sample_rate = 48000,
                              .channels = 1};
    ASSERT_TRUE(detector.update(since(audio, end - 33600)));
    const auto whole = *resample_to_16k(audio);
    const auto expected = silence_stop(whole, kThreshold, 1500);
    EXPECT_EQ(detector.check(), expected) << end;
    if (expected) ++stops;
  }
  EXPECT_GT(stops, 0u);

  // Another recording, silent so far: the speech of the last one does not count.
  ASSERT_TRUE(detector.update(
      since(CapturedAudio{.samples = silence(96000), .sample_rate = 48000, .channels = 1}, 0)));
  EXPECT_EQ(detector.check(), std::nullopt);
}

TEST(SilenceDetector, OffWhenTheLimitIsZero) {
  SilenceDetector detector(kThreshold, 0);
  ASSERT_TRUE(detector.update(
      CapturedSince{.samples = join({tone(48000), silence(200000)}), .sample_rate = 48000, .channels = 1}));
  EXPECT_EQ(detector.check(), std::nullopt);
}

}  // namespace
}  // namespace velmora
