/*
 * Builds a WAV file in memory: a 44-byte RIFF header written field by field in little-endian
 * order, then each sample as a signed 16-bit value.
 */
#include "audio/wav.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {

namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::uint16_t kChannels = 1;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint16_t kBlockAlign = kChannels * kBitsPerSample / 8;
constexpr std::size_t kHeaderSize = 44;

void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Little-endian, low byte first: 16000 (0x3E80) becomes 80 3E 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xff));
}

std::int16_t wav_sample_from_float(float sample) {
  // Converting a NaN or an out-of-range float to an integer is undefined.
  if (std::isnan(sample)) return 0;
  const float limited = std::clamp(sample, -1.0f, 1.0f);
  // Truncation toward zero: 0.5 gives 16383, and -1 gives -32767, so -32768 never appears.
  return static_cast<std::int16_t>(limited * 32767.0f);
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_wav_16k(std::span<const float> samples) {
  // The RIFF size field holds data_size plus 36, and that sum must fit in 32 bits.
  constexpr std::uint64_t kMaxData = std::numeric_limits<std::uint32_t>::max() - (kHeaderSize - 8);
  const std::uint64_t data_size = std::uint64_t{samples.size()} * kBlockAlign;
  if (data_size > kMaxData) return fail("WAV data too large: {} samples", samples.size());

  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + data_size);
  put_tag(out, "RIFF");
  // Three samples give a data_size of 6, a RIFF size of 42 and 50 bytes in all.
  put_u32(out, static_cast<std::uint32_t>(kHeaderSize - 8 + data_size));
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // integer PCM
  put_u16(out, kChannels);
  put_u32(out, kRate);
  put_u32(out, kRate * kBlockAlign);
  put_u16(out, kBlockAlign);
  put_u16(out, kBitsPerSample);
  put_tag(out, "data");
  put_u32(out, static_cast<std::uint32_t>(data_size));
  // The cast keeps the two's-complement bits, so -1 is written as FF FF.
  for (float sample : samples) put_u16(out, static_cast<std::uint16_t>(wav_sample_from_float(sample)));
  return out;
}

}  // namespace velmora
