/*
 * Checks how float samples become a mono 16 kHz, 16-bit PCM WAV byte buffer: an exact byte
 * comparison of header and data, single-sample conversions covering clipping, NaN and infinities,
 * and the two size fields for several lengths. Samples are read back through sample_at, which
 * relies on the 44-byte header the golden test fixes.
 */
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmora {
namespace {

// Sample i starts at byte 44 + 2i, low byte first: bytes 0x01, 0x80 give 0x8001, which the int16_t
// cast turns into -32767.
std::int16_t sample_at(const std::vector<std::uint8_t>& wav, std::size_t index) {
  const std::size_t at = 44 + 2 * index;
  return static_cast<std::int16_t>(wav[at] | (wav[at + 1] << 8));
}

TEST(EncodeWav16k, GoldenBytes) {
  // Full scale maps to 32767 in both directions, so -1.0 comes out as -32767, not -32768.
  const float samples[] = {0.0f, 1.0f, -1.0f, 0.5f};
  auto wav = encode_wav_16k(samples);
  ASSERT_TRUE(wav);
  const std::vector<std::uint8_t> expected = {
      'R',  'I',  'F',  'F',  0x2c, 0x00, 0x00, 0x00,                          // 36 + 8 data bytes
      'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',  0x10, 0x00, 0x00, 0x00,  // format chunk of 16 bytes
      0x01, 0x00, 0x01, 0x00,                                                  // integer PCM, one channel
      0x80, 0x3e, 0x00, 0x00,                                                  // 16000 samples per second
      0x00, 0x7d, 0x00, 0x00,                                                  // 32000 bytes per second
      0x02, 0x00, 0x10, 0x00,                                                  // block align 2, 16 bits
      'd',  'a',  't',  'a',  0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x7f,
      0x01, 0x80, 0xff, 0x3f,  // 0, 32767, -32767, 16383
  };
  EXPECT_EQ(*wav, expected);
}

TEST(EncodeWav16k, SampleConversion) {
  // The table fits clamping to [-1, 1], scaling by 32767 and truncating toward zero: 0.99999 gives
  // 32766.67, so 32766; -0.5 gives -16383.5, so -16383; NaN of either sign gives 0.
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {
      {1.5f, 32767},
      {-1.0f, -32767},
      {-1.5f, -32767},
      {0.99999f, 32766},
      {0.49999f, 16383},
      {-0.5f, -16383},
      {0.00002f, 0},
      {-0.00002f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {std::numeric_limits<float>::max(), 32767},
  };
  for (const auto& c : cases) {
    auto wav = encode_wav_16k(std::span(&c.in, 1));
    ASSERT_TRUE(wav);
    EXPECT_EQ(sample_at(*wav, 0), c.out) << c.in;
  }
}

TEST(EncodeWav16k, SizesFollowTheSampleCount) {
  const struct {
    std::size_t samples;
    std::size_t bytes;
  } cases[] = {{0, 44}, {1, 46}, {16000, 32044}};
  for (const auto& c : cases) {
    auto wav = encode_wav_16k(std::vector<float>(c.samples, 0.25f));
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->size(), c.bytes);
    const auto u32_at = [&](std::size_t at) {
      return std::uint32_t{(*wav)[at]} | std::uint32_t{(*wav)[at + 1]} << 8 |
             std::uint32_t{(*wav)[at + 2]} << 16 | std::uint32_t{(*wav)[at + 3]} << 24;
    };
    // Offset 4 holds the RIFF size, the file length less 8, and offset 40 the data length; one
    // sample gives 38 and 2.
    EXPECT_EQ(u32_at(4), 36 + 2 * c.samples);
    EXPECT_EQ(u32_at(40), 2 * c.samples);
  }
}

}  // namespace
}  // namespace velmora
