#include "streaming/silence.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/resample.h"
#include "base/log.h"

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

// The final samples as the capture keeps them, in blocks.
SampleView kept(std::span<const float> samples) {
  SampleChunks chunks;
  chunks.append(samples);
  return chunks.view();
}

TEST(SilenceStop, ALevelExactlyAtTheThresholdIsSpeech) {
  const std::vector<float> loud(kSilenceFrameSamples, 0.005f);
  const float level = frame_level({kept(loud), {}}, 0, loud.size());
  const auto samples = join({loud, silence(10 * kSilenceFrameSamples)});
  // Speech test: the frame counts as speech; trailing silence stops at it.
  EXPECT_EQ(silence_stop(samples, level, 300), 300u);
  EXPECT_EQ(silence_stop(samples, std::nextafter(level, 1.0f), 300), std::nullopt);
  EXPECT_EQ(trailing_silence_ms({kept(loud), {}}, level), 0u);
}

TEST(FrameLevel, SpansBlocksAndBothPiecesInOrder) {
  const std::vector<float> head = {0.1f, 0.2f, 0.3f};
  const std::vector<float> tail = {0.4f, 0.5f};
  const std::vector<float> whole = join({head, tail});
  EXPECT_EQ(frame_level({kept(head), tail}, 1, 4), frame_level({kept(whole), {}}, 1, 4));
  EXPECT_FLOAT_EQ(frame_level({kept(whole), {}}, 0, 1), 0.1f);
  // A frame across the capture's block edge.
  const std::vector<float> long_one = tone(SampleChunks::kChunkSamples + 300);
  const std::size_t across = SampleChunks::kChunkSamples - 200;
  const std::vector<float> frame(long_one.begin() + across, long_one.begin() + across + 480);
  EXPECT_EQ(frame_level({kept(long_one), {}}, across, 480), frame_level({kept(frame), {}}, 0, 480));
}

// The recording so far as the capture hands it out: its final samples, and
// the rest of it converted as if it ended now.
RecordingSnapshot snapshot_of(const std::vector<float>& at_48k, std::size_t end,
                              std::uint64_t recording = 1) {
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  auto converter = Resampler16k::create(48000, 1);
  SampleChunks converted;
  converter->push(std::span<const float>(at_48k).first(end), converted);
  return RecordingSnapshot{.converted = converted.view(),
                           .rest = *converter->rest(),
                           .recording = recording,
                           .device_samples = end,
                           .device_rate = 48000,
                           .device_channels = 1};
}

TEST(SilenceDetector, MatchesTheWholeRecordingTestEveryPass) {
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  // Speech, a pause too short to stop, speech, then a long silence; passes
  // every 700 ms as the watcher makes them.
  const std::vector<float> at_48k =
      join({silence(30000), tone(96000), silence(48000), tone(20000), silence(150000)});
  SilenceDetector detector(kThreshold, 1500);
  std::size_t stops = 0;
  for (std::size_t end = 33600; end <= at_48k.size(); end += 33600) {
    detector.update(snapshot_of(at_48k, end));
    const CapturedAudio audio{.samples = {at_48k.begin(), at_48k.begin() + static_cast<std::ptrdiff_t>(end)},
                              .sample_rate = 48000,
                              .channels = 1};
    const auto whole = *resample_to_16k(audio);
    ASSERT_EQ(detector.joined(), whole) << end;
    const auto expected = silence_stop(whole, kThreshold, 1500);
    EXPECT_EQ(detector.check(), expected) << end;
    if (expected) ++stops;
  }
  EXPECT_GT(stops, 0u);

  // Another recording, silent so far: the speech of the last one does not count.
  detector.update(snapshot_of(silence(96000), 96000, 2));
  EXPECT_EQ(detector.check(), std::nullopt);
}

TEST(SilenceDetector, OffWhenTheLimitIsZero) {
  SilenceDetector detector(kThreshold, 0);
  const auto audio = join({tone(48000), silence(200000)});
  detector.update(snapshot_of(audio, audio.size()));
  EXPECT_EQ(detector.check(), std::nullopt);
}

}  // namespace
}  // namespace velmora
