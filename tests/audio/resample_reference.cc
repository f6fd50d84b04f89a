/*
 * Converts captured interleaved audio to 16 kHz mono by averaging the channels and running a
 * windowed-sinc filter over the signal in 1024-frame chunks. Converter tracks each output's input
 * position as a whole sample index plus a phase in units of 1/m_phases of a sample. It builds
 * phase kernels by interpolating lazily filled rows of an oversampled table, and keeps them all
 * when there are at most kMaxKeptPhases phases. resample_to_16k feeds the full chunks and then the
 * remainder, trimming the surplus outputs that the zero padding produced.
 */
#include "audio/resample_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <numeric>
#include <span>

namespace velmora::reference {

namespace {

constexpr std::uint32_t kTargetRate = 16000;
constexpr std::size_t kChunkFrames = 1024;
constexpr std::size_t kTaps = 128;
constexpr double kCutoff = 0.95;
constexpr std::size_t kOversampling = 256;
constexpr std::uint64_t kMaxKeptPhases = 4096;

double blackman_harris(double x) {
  const double c = std::cos(2.0 * std::numbers::pi * x);
  const double c2 = 2.0 * c * c - 1.0;
  const double c3 = (4.0 * c * c - 3.0) * c;
  return 0.35875 - 0.48829 * c + 0.14128 * c2 - 0.01168 * c3;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

using Lanes = float __attribute__((vector_size(16)));

Lanes load(const float* at) {
  Lanes v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Sums kTaps products in eight 4-lane accumulators; with kTaps at 128, a multiple of 32, the
// scalar tail loop does nothing.
float dot(const float* kernel, const float* input) {
  constexpr std::size_t kAccumulators = 8;
  constexpr std::size_t kStride = kAccumulators * 4;
  Lanes acc[kAccumulators] = {};
  std::size_t j = 0;
  for (; j + kStride <= kTaps; j += kStride) {
    for (std::size_t a = 0; a < kAccumulators; ++a)
      acc[a] += load(kernel + j + 4 * a) * load(input + j + 4 * a);
  }
  const Lanes sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  float total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
  for (; j < kTaps; ++j) total += kernel[j] * input[j];
  return total;
}

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  // A trailing partial frame is averaged over the channels it actually has.
  const std::size_t frames = (interleaved.size() + channels - 1) / channels;
  std::vector<float> mono(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const std::size_t first = frame * channels;
    const std::size_t count = std::min<std::size_t>(channels, interleaved.size() - first);
    float sum = interleaved[first];
    for (std::size_t c = 1; c < count; ++c) sum += interleaved[first + c];
    mono[frame] = sum / static_cast<float>(count);
  }
  return mono;
}

// Output k sits at k × in_rate / 16000 input samples, delayed by half the
// kernel, over a signal fed in chunks and padded with silence at the end.
class Converter {
 public:
  explicit Converter(std::uint32_t in_rate) {
    // Above 16 kHz the cutoff shrinks with the ratio so it sits below the target Nyquist; for
    // 48000 it is 0.95 × 16000 / 48000 ≈ 0.317.
    m_fc = kCutoff * std::min(1.0, static_cast<double>(kTargetRate) / in_rate);
    const std::uint64_t step = std::gcd(in_rate, kTargetRate);
    m_phases = kTargetRate / step;
    m_step_whole = in_rate / kTargetRate;
    // For 44100: gcd 100, 160 phases, step 2 whole samples plus 121/160, since 44100 / 16000 =
    // 2.75625. For 48000: 1 phase, step 3.
    m_step_phase = (in_rate % kTargetRate) / step;
    // The extra row 256 lets interpolation in the last interval read row + 1.
    m_table.resize((kOversampling + 1) * kTaps);
    m_row_ready.assign(kOversampling + 1, false);
    m_scratch_kernel.resize(kTaps);
    if (m_phases <= kMaxKeptPhases) {
      m_phase_kernels.resize(m_phases * kTaps);
      for (std::uint64_t phase = 0; phase < m_phases; ++phase) {
        interpolate_kernel(phase, m_phase_kernels.data() + phase * kTaps);
      }
    }
    m_buffer.assign(kTaps + kChunkFrames, 0.0f);
  }

  std::size_t process(std::span<const float> chunk, std::vector<float>& out) {
    auto tail = std::copy(chunk.begin(), chunk.end(), m_buffer.begin() + kTaps);
    // A short final chunk is padded with zeros, so the filter sees silence after the signal.
    std::fill(tail, m_buffer.end(), 0.0f);
    // Buffer slot kTaps holds input index m_consumed; outputs are produced while their position
    // lies before the end of this chunk.
    const std::uint64_t available = m_consumed + kChunkFrames;
    std::size_t produced = 0;
    while (m_whole < available) {
      // The window starts at input m_whole + 1 − kTaps, so it ends at m_whole. Because m_whole
      // stays below available, the read never passes the buffer's end.
      out.push_back(dot(kernel_for(m_phase), m_buffer.data() + (m_whole + 1 - m_consumed)));
      ++produced;
      m_whole += m_step_whole;
      m_phase += m_step_phase;
      if (m_phase >= m_phases) {
        m_phase -= m_phases;
        ++m_whole;
      }
    }
    // The last kTaps samples become the history in front of the next chunk.
    std::copy(m_buffer.end() - kTaps, m_buffer.end(), m_buffer.begin());
    m_consumed = available;
    return produced;
  }

 private:
  const double* table_row(std::size_t row) {
    double* points = m_table.data() + row * kTaps;
    if (!m_row_ready[row]) {
      const double half = static_cast<double>(kTaps) / 2.0;
      for (std::size_t m = 0; m < kTaps; ++m) {
        // d is tap m's distance from the kernel centre, shifted by row / 256 of a sample.
        const double d = static_cast<double>(m) - (half - 1.0) - static_cast<double>(row) / kOversampling;
        const double w = std::abs(d) > half ? 0.0 : blackman_harris((d + half) / static_cast<double>(kTaps));
        // The window is applied squared.
        points[m] = m_fc * sinc(m_fc * d) * w * w;
      }
      m_row_ready[row] = true;
    }
    return points;
  }

  void interpolate_kernel(std::uint64_t phase, float* kernel) {
    const std::uint64_t scaled = phase * kOversampling;
    const std::uint64_t row = scaled / m_phases;
    // For 44100, phase 1: scaled 256 gives row 1 and a = 96 / 160 = 0.6.
    const double a = static_cast<double>(scaled % m_phases) / static_cast<double>(m_phases);
    const double* lower = table_row(row);
    if (a == 0.0) {
      for (std::size_t m = 0; m < kTaps; ++m) kernel[m] = static_cast<float>(lower[m]);
      return;
    }
    const double* upper = table_row(row + 1);
    for (std::size_t m = 0; m < kTaps; ++m)
      kernel[m] = static_cast<float>((1.0 - a) * lower[m] + a * upper[m]);
  }

  const float* kernel_for(std::uint64_t phase) {
    // Without kept kernels, each output recomputes its kernel into the shared scratch buffer.
    if (!m_phase_kernels.empty()) return m_phase_kernels.data() + phase * kTaps;
    interpolate_kernel(phase, m_scratch_kernel.data());
    return m_scratch_kernel.data();
  }

  double m_fc = 0.0;
  std::uint64_t m_phases = 0, m_step_whole = 0, m_step_phase = 0, m_whole = 0, m_phase = 0;
  std::vector<double> m_table;
  std::vector<bool> m_row_ready;
  std::vector<float> m_phase_kernels;
  std::vector<float> m_scratch_kernel;
  std::vector<float> m_buffer;
  std::uint64_t m_consumed = 0;
};

}  // namespace

std::vector<float> resample_to_16k(const CapturedAudio& audio) {
  std::vector<float> mono = downmix_to_mono(audio.samples, audio.channels);
  // At 16 kHz the downmix is returned without filtering.
  if (audio.sample_rate == kTargetRate) return mono;

  Converter converter(audio.sample_rate);
  const double ratio = static_cast<double>(kTargetRate) / audio.sample_rate;
  std::vector<float> out;
  const std::span<const float> input(mono);
  std::size_t offset = 0;
  for (; offset + kChunkFrames <= input.size(); offset += kChunkFrames) {
    converter.process(input.subspan(offset, kChunkFrames), out);
  }
  if (offset < input.size()) {
    const std::size_t remaining = input.size() - offset;
    const std::size_t produced = converter.process(input.subspan(offset), out);
    // The final chunk keeps round(ratio × remaining) outputs; for example, 100 samples at 48000
    // keep 33.
    const auto wanted = static_cast<std::size_t>(std::round(ratio * static_cast<double>(remaining)));
    if (produced > wanted) out.resize(out.size() - (produced - wanted));
  }
  return out;
}

}  // namespace velmora::reference
