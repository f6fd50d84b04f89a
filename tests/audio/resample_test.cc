#include "audio/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "audio/resample_dot.h"
#include "audio/resample_reference.h"
#include "base/log.h"
#include "support/result_matchers.h"

namespace velmora {
namespace {

std::vector<float> tone(double frequency, std::uint32_t rate, std::size_t frames, std::uint16_t channels = 1,
                        double amplitude = 0.5) {
  std::vector<float> samples(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    for (std::uint16_t c = 0; c < channels; ++c) samples[i * channels + c] = value;
  }
  return samples;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += double{v[i]} * v[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

std::vector<float> resampled(std::vector<float> samples, std::uint32_t rate, std::uint16_t channels) {
  auto result = resample_to_16k(CapturedAudio{std::move(samples), rate, channels, false});
  EXPECT_TRUE(result) << (result ? "" : result.error());
  return result ? std::move(*result) : std::vector<float>{};
}

// Audio handed over a buffer at a time, as a recording is made, converts
// exactly as the same samples in one buffer: after every buffer, what is
// final followed by the rest is the whole conversion of the audio so far.
// The buffers cross chunk edges, leave frames incomplete, complete them in
// part, and add nothing.
TEST(Resampler16k, GivesWhatAWholeConversionGivesBufferByBuffer) {
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  const struct {
    std::uint32_t rate;
    std::uint16_t channels;
  } formats[] = {{48000, 1}, {48000, 2}, {44100, 2}, {16000, 1}, {16000, 2}, {22050, 3}, {8000, 1}};
  const std::size_t steps[] = {24000, 1, 1, 1023, 1024, 0, 3000, 7, 33600, 2048, 5, 3 * 1024 * 6};
  for (const auto& f : formats) {
    auto resampler = Resampler16k::create(f.rate, f.channels);
    ASSERT_TRUE(resampler);
    SampleChunks converted;
    std::vector<float> fed;
    for (const std::size_t step : steps) {
      std::vector<float> buffer(step);
      for (std::size_t i = 0; i < step; ++i)
        buffer[i] = 0.3f * std::sin(static_cast<float>(fed.size() + i) * 0.013f);
      resampler->push(buffer, converted);
      fed.insert(fed.end(), buffer.begin(), buffer.end());
      std::vector<float> so_far = converted.copy_from(0);
      const auto rest = resampler->rest();
      ASSERT_TRUE(rest) << rest.error();
      so_far.insert(so_far.end(), rest->begin(), rest->end());
      ASSERT_EQ(so_far, resampled(fed, f.rate, f.channels))
          << f.rate << "/" << f.channels << " at " << fed.size();
    }
    ASSERT_TRUE(resampler->finish(converted));
    EXPECT_TRUE(converted == resampled(fed, f.rate, f.channels)) << f.rate << "/" << f.channels;
  }
}

TEST(Resampler16k, RefusesWhatItCannotConvert) {
  auto no_channels = Resampler16k::create(48000, 0);
  ASSERT_FALSE(no_channels);
  EXPECT_EQ(no_channels.error(), "Cannot down-mix audio with 0 channels");
  EXPECT_THAT(Resampler16k::create(0, 2), test::FailsWith("sample rates must be positive, got 0 and 16000"));
}

// A recording converted as it was made is handed on in one vector.
TEST(ResampleTo16k, ARecordingIsJoined) {
  std::vector<std::string> lines;
  ScopedLogCapture capture([&](LogStream, std::string_view line) { lines.emplace_back(line); });
  const std::vector<float> samples = tone(440.0, 16000, 2 * SampleChunks::kChunkSamples + 11);
  RecordedAudio recorded{.device_rate = 48000, .device_channels = 2};
  recorded.samples_16k.append(samples);
  auto joined = resample_to_16k(std::move(recorded));
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, samples);
  EXPECT_EQ(lines, (std::vector<std::string>{"[velmora] Resampled to 131083 samples at 16000Hz"}));
}

TEST(DownmixToMono, AveragesEachFrame) {
  const struct {
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
  } cases[] = {
      {{0.5f, 1.5f, 1.0f, 3.0f}, 2, {1.0f, 2.0f}},
      {{0.5f, 1.5f, 1.0f, 3.0f, 0.25f}, 2, {1.0f, 2.0f, 0.25f}},  // a lone last sample is itself
      {{1.0f, 2.0f, 6.0f, 4.0f, 8.0f}, 3, {3.0f, 6.0f}},          // an incomplete frame: its own mean
      {{0.1f, 0.2f}, 1, {0.1f, 0.2f}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(downmix_to_mono(c.in, c.channels), c.out) << c.in.size();
}

// Lengths the chunking gives: full chunks of 1024 frames give every output
// their input reaches; a last partial chunk gives ratio × its length, rounded.
TEST(ResampleTo16k, OutputLengths) {
  const struct {
    const char* what;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t samples;
    std::size_t out;
  } cases[] = {
      // 46 full chunks reach 15702 outputs; the 896 left give 299 (298.67 rounded).
      {"one second at 48 kHz", 48000, 1, 48000, 15702 + 299},
      {"one second at 48 kHz stereo", 48000, 2, 96000, 15702 + 299},
      {"one second at 44.1 kHz", 44100, 1, 44100, 15976 + 25},
      {"exact multiple of the chunk: no partial call", 48000, 1, 2048, 683},
      {"shorter than a chunk: only the partial call", 48000, 1, 100, 33},
      {"a single sample", 48000, 1, 1, 0},
      {"two samples round up", 48000, 1, 2, 1},
      {"upsampling from 8 kHz", 8000, 1, 1500, 2048 + 952},
      {"16 kHz untouched", 16000, 1, 777, 777},
      {"16 kHz stereo only down-mixed", 16000, 2, 777, 389},
      {"empty", 48000, 2, 0, 0},
      {"empty at 16 kHz", 16000, 1, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resampled(std::vector<float>(c.samples, 0.1f), c.rate, c.channels).size(), c.out) << c.what;
  }
}

// The partial call returns more than is kept: the padding's outputs are cut.
TEST(ResampleTo16k, KeepsOnlyThePartialChunksShare) {
  const std::vector<float> input = tone(440, 48000, 48000);
  auto converter = SincResampler::create(48000, 16000, 2.0, SincParams{}, 1024);
  ASSERT_TRUE(converter);
  std::vector<float> direct;
  std::size_t full = 0;
  for (std::size_t offset = 0; offset + 1024 <= input.size(); offset += 1024) {
    ASSERT_TRUE(converter->process_chunk(std::span(input).subspan(offset, 1024), direct));
    ++full;
  }
  EXPECT_EQ(full, 46u);
  const std::size_t before_partial = direct.size();
  auto partial = converter->process_partial(std::span(input).subspan(46 * 1024), direct);
  ASSERT_TRUE(partial);
  EXPECT_GT(*partial, 299u);

  auto result = resampled(input, 48000, 1);
  ASSERT_EQ(result.size(), before_partial + 299);
  EXPECT_TRUE(std::equal(result.begin(), result.end(), direct.begin()));
}

TEST(ResampleTo16k, SixteenKilohertzIsReturnedAsIs) {
  const std::vector<float> mono = {0.1f, -0.7f, 0.3f, 1.5f};
  EXPECT_EQ(resampled(mono, 16000, 1), mono);
  EXPECT_EQ(resampled({0.2f, 0.4f, -1.0f, 1.0f, 0.75f}, 16000, 2), (std::vector<float>{0.3f, 0.0f, 0.75f}));
}

TEST(ResampleTo16k, LogsTheResultLength) {
  std::vector<std::string> lines;
  ScopedLogCapture capture([&](LogStream, std::string_view line) { lines.emplace_back(line); });
  resampled({}, 48000, 1);
  resampled(std::vector<float>(48000, 0.0f), 48000, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"[velmora] Resampled to 0 samples at 16000Hz",
                                             "[velmora] Resampled to 16001 samples at 16000Hz"}));
}

TEST(ResampleTo16k, RefusesAudioItCannotConvert) {
  auto no_rate = resample_to_16k(CapturedAudio{{0.1f, 0.2f}, 0, 1, false});
  ASSERT_FALSE(no_rate);
  EXPECT_EQ(no_rate.error().rfind("Resampler construction failed: ", 0), 0u) << no_rate.error();
  auto no_channels = resample_to_16k(CapturedAudio{{0.1f, 0.2f}, 48000, 0, false});
  EXPECT_THAT(no_channels, test::FailsWith("Cannot down-mix audio with 0 channels"));
}

TEST(SincResampler, RefusesChunksOfTheWrongSize) {
  auto converter = SincResampler::create(48000, 16000, 2.0, SincParams{}, 1024);
  ASSERT_TRUE(converter);
  std::vector<float> out;
  EXPECT_THAT(converter->process_chunk(std::vector<float>(1000), out),
              test::FailsWith("expected 1024 frames, got 1000"));
  EXPECT_THAT(converter->process_partial(std::vector<float>(1025), out),
              test::FailsWith("expected at most 1024 frames, got 1025"));
  EXPECT_TRUE(out.empty());
  EXPECT_THAT(SincResampler::create(48000, 16000, 0.5, SincParams{}, 1024),
              test::FailsWith("the largest ratio change must be at least 1, got 0.5"));
  EXPECT_THAT(SincResampler::create(48000, 16000, 2.0, SincParams{127, 0.95, 256}, 1024),
              test::FailsWith("sinc length must be even, got 127"));
}

// Passband and stopband through the whole chain, with stereo input, at the
// rates devices commonly run at.
TEST(ResampleTo16k, PassesSpeechBandAndRejectsWhatWouldAlias) {
  const struct {
    std::uint32_t rate;
    double frequency;
    double min_db, max_db;
  } cases[] = {
      {48000, 1000, -0.1, 0.1},  {44100, 1000, -0.1, 0.1},  {32000, 1000, -0.1, 0.1},
      {96000, 1000, -0.1, 0.1},  {8000, 1000, -0.1, 0.1},   {48000, 3000, -0.1, 0.1},
      {48000, 12000, -200, -60}, {44100, 12000, -200, -60}, {48000, 20000, -200, -60},
      {96000, 30000, -200, -60}, {32000, 11000, -200, -60},
  };
  for (const auto& c : cases) {
    const auto out = resampled(tone(c.frequency, c.rate, c.rate, 2), c.rate, 2);
    ASSERT_GT(out.size(), 14000u);
    // Leave out the start (delay, onset) and the end (padding of the last chunk).
    const double level = rms(out, 2000, 14000) / (0.5 / std::sqrt(2.0));
    const double db = 20.0 * std::log10(level);
    EXPECT_GE(db, c.min_db) << c.rate << " Hz, tone " << c.frequency;
    EXPECT_LE(db, c.max_db) << c.rate << " Hz, tone " << c.frequency;
  }
}

// Each output is the windowed sinc evaluated at its own position, delayed by
// half the kernel; checked against a direct evaluation without table or chunks.
TEST(ResampleTo16k, MatchesADirectEvaluationAcrossChunkBoundaries) {
  for (std::uint32_t rate : {44100u, 48000u, 22050u, 11025u}) {
    std::vector<float> input(5000);
    std::uint32_t seed = 12345;
    for (auto& x : input) {
      seed = seed * 1664525u + 1013904223u;
      x = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
    const auto out = resampled(input, rate, 1);

    const double ratio = 16000.0 / rate;
    const double fc = 0.95 * std::min(1.0, ratio);
    auto kernel = [&](double d) {
      if (std::abs(d) >= 64.0) return 0.0;
      const double x = (d + 64.0) / 128.0;
      const double a = 2.0 * std::numbers::pi * x;
      const double w =
          0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
      const double s = d == 0.0 ? 1.0 : std::sin(std::numbers::pi * fc * d) / (std::numbers::pi * fc * d);
      return fc * s * w * w;
    };
    for (std::size_t k = 0; k < out.size(); k += 7) {
      const double centre = static_cast<double>(k) * rate / 16000.0 - 64.0;
      double expected = 0.0;
      for (long j = static_cast<long>(std::floor(centre)) - 64; j <= static_cast<long>(centre) + 65; ++j) {
        if (j >= 0 && j < static_cast<long>(input.size()))
          expected += input[static_cast<std::size_t>(j)] * kernel(j - centre);
      }
      ASSERT_NEAR(out[k], expected, 2e-5) << rate << " Hz, output " << k;
    }
  }
}

// Noise from a seeded generator over a sine, different in each channel.
std::vector<float> test_signal(std::uint32_t rate, std::uint16_t channels, std::size_t samples) {
  std::vector<float> s(samples);
  std::uint32_t seed = 2024;
  for (std::size_t i = 0; i < samples; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double noise = static_cast<double>(seed >> 8) / (1 << 24) - 0.5;
    const double t = static_cast<double>(i / channels) / rate;
    const double tone = std::sin(2.0 * std::numbers::pi * (i % channels == 0 ? 440.0 : 3100.0) * t);
    s[i] = static_cast<float>(0.6 * tone + 0.7 * noise);
  }
  return s;
}

// The faster converter against the first, one output at a time: the same
// number of samples, each within 1e-6. 11025 Hz has more phases than one
// batch of outputs holds; 47999 Hz too many to keep a kernel for each.
TEST(ResampleTo16k, MatchesTheFirstImplementation) {
  for (std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u, 47999u}) {
    for (std::uint16_t channels : {1, 2}) {
      // Nothing, one frame, one kernel's length, exactly one chunk, and long.
      for (std::size_t frames : {0ul, 1ul, 128ul, 1024ul, rate * 2ul + 333}) {
        // A lone last sample in the long stereo input: an incomplete frame.
        const std::size_t samples = frames * channels + (channels == 2 && frames > 1024 ? 1 : 0);
        const CapturedAudio audio{test_signal(rate, channels, samples), rate, channels, false};
        const std::vector<float> expected = reference::resample_to_16k(audio);
        const std::vector<float> got = resampled(audio.samples, rate, channels);
        ASSERT_EQ(got.size(), expected.size())
            << rate << " Hz, " << channels << " ch, " << samples << " samples";
        float worst = 0.0f;
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - expected[i]));
        EXPECT_LE(worst, 1e-6f) << rate << " Hz, " << channels << " ch, " << samples << " samples";
      }
    }
  }
}

// Each version of the dot products this processor runs gives the portable
// one's sums to the bit, for kernel lengths around the rounds of 32 taps and
// for kernels shared by outputs a period apart.
TEST(DotBatch, EveryVersionGivesThePortableSums) {
  const auto codes = dot_batch_codes();
  ASSERT_EQ(codes.front().name, "portable");
  std::vector<float> data(8192);
  std::uint32_t seed = 7;
  for (auto& x : data) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  constexpr std::size_t kCount = 23;
  for (std::size_t taps : {2u, 31u, 32u, 33u, 64u, 100u, 128u, 130u}) {
    for (std::size_t period : {std::size_t{1}, std::size_t{3}, std::size_t{10}, kCount}) {
      // Odd offsets: no kernel or input starts on a vector boundary.
      const float* kernels[kCount];
      const float* inputs[kCount];
      for (std::size_t i = 0; i < kCount; ++i) {
        kernels[i] = data.data() + 2048 + 137 * i + 1;
        inputs[i] = data.data() + 3 * i + 5;
      }
      const DotRun run{kernels, inputs, 3 * period + 2, kCount, period, taps};
      std::vector<float> expected(kCount);
      codes.front().run(run, expected.data());
      for (const auto& code : codes) {
        std::vector<float> got(kCount);
        code.run(run, got.data());
        EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), kCount * sizeof(float)))
            << code.name << ", " << taps << " taps, period " << period;
      }
    }
  }
}

}  // namespace
}  // namespace velmora
