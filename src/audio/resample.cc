#include "audio/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <utility>

#include "base/log.h"

namespace velmora {

namespace {

constexpr std::uint32_t kTargetRate = 16000;
constexpr std::size_t kChunkFrames = 1024;
constexpr double kMaxRatioChange = 2.0;
// Beyond this many distinct phases the interpolated kernels are built per
// output instead of kept (about 2 MB at 128 taps).
constexpr std::uint64_t kMaxKeptPhases = 4096;
constexpr std::size_t kDefaultTaps = SincParams{}.sinc_len;

// Blackman–Harris at x in [0, 1], from one cosine: cos 2a and cos 3a follow
// from cos a.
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

// Four floats the compiler keeps in one vector register.
using Lanes = float __attribute__((vector_size(16)));

Lanes load(const float* at) {
  Lanes v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Independent partial sums combined in a fixed order, so the result does not
// depend on the machine. `Taps` fixed at compile time lets the loop unroll.
template <std::size_t Taps = 0>
float dot(const float* kernel, const float* input, std::size_t n = Taps) {
  constexpr std::size_t kAccumulators = 8;
  constexpr std::size_t kStride = kAccumulators * 4;
  Lanes acc[kAccumulators] = {};
  std::size_t j = 0;
  for (; j + kStride <= n; j += kStride) {
    for (std::size_t a = 0; a < kAccumulators; ++a) acc[a] += load(kernel + j + 4 * a) * load(input + j + 4 * a);
  }
  const Lanes sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  float total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
  for (; j < n; ++j) total += kernel[j] * input[j];
  return total;
}

}  // namespace

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  const std::size_t frames = (interleaved.size() + channels - 1) / channels;
  std::vector<float> mono(frames);
  std::size_t frame = 0;
  if (channels == 2) {  // the common case, in a loop the compiler vectorises
    const float* in = interleaved.data();
    for (; frame < interleaved.size() / 2; ++frame) mono[frame] = (in[2 * frame] + in[2 * frame + 1]) / 2.0f;
  }
  for (; frame < frames; ++frame) {
    const std::size_t first = frame * channels;
    const std::size_t count = std::min<std::size_t>(channels, interleaved.size() - first);
    float sum = interleaved[first];
    for (std::size_t c = 1; c < count; ++c) sum += interleaved[first + c];
    mono[frame] = sum / static_cast<float>(count);
  }
  return mono;
}

Result<SincResampler> SincResampler::create(std::uint32_t in_rate, std::uint32_t out_rate,
                                            double max_ratio_change, const SincParams& params,
                                            std::size_t chunk_frames) {
  if (in_rate == 0 || out_rate == 0) return fail("sample rates must be positive, got {} and {}", in_rate, out_rate);
  if (!(max_ratio_change >= 1.0)) return fail("the largest ratio change must be at least 1, got {}", max_ratio_change);
  if (params.sinc_len == 0 || params.sinc_len % 2 != 0) return fail("sinc length must be even, got {}", params.sinc_len);
  if (!(params.cutoff > 0.0 && params.cutoff <= 1.0)) return fail("cutoff must lie in (0, 1], got {}", params.cutoff);
  if (params.oversampling == 0) return fail("oversampling factor must be positive");
  if (chunk_frames == 0) return fail("chunk size must be positive");

  SincResampler r;
  r.m_taps = params.sinc_len;
  r.m_chunk_frames = chunk_frames;
  r.m_oversampling = params.oversampling;
  r.m_fc = params.cutoff * std::min(1.0, static_cast<double>(out_rate) / in_rate);

  // Output k sits at k × in_rate / out_rate: its fraction is a multiple of
  // gcd / out_rate, so a ratio of small integers has only a few phases.
  const std::uint64_t step = std::gcd(in_rate, out_rate);
  r.m_phases = out_rate / step;
  r.m_step_whole = in_rate / out_rate;
  r.m_step_phase = (in_rate % out_rate) / step;

  r.m_table.resize((r.m_oversampling + 1) * r.m_taps);
  r.m_row_ready.assign(r.m_oversampling + 1, false);
  r.m_scratch_kernel.resize(r.m_taps);
  if (r.m_phases <= kMaxKeptPhases) {
    std::vector<float> kernels(r.m_phases * r.m_taps);
    for (std::uint64_t phase = 0; phase < r.m_phases; ++phase) r.interpolate_kernel(phase, kernels.data() + phase * r.m_taps);
    r.m_phase_kernels = std::move(kernels);
  }
  r.m_buffer.assign(r.m_taps + chunk_frames, 0.0f);
  return r;
}

// Row p holds the kernel for a position p / oversampling past a sample: tap m
// lies m - (taps/2 - 1) - p / oversampling samples from the centre.
const double* SincResampler::table_row(std::size_t row) {
  double* points = m_table.data() + row * m_taps;
  if (!m_row_ready[row]) {
    const double half = static_cast<double>(m_taps) / 2.0;
    for (std::size_t m = 0; m < m_taps; ++m) {
      const double d = static_cast<double>(m) - (half - 1.0) - static_cast<double>(row) / m_oversampling;
      const double w = std::abs(d) > half ? 0.0 : blackman_harris((d + half) / static_cast<double>(m_taps));
      points[m] = m_fc * sinc(m_fc * d) * w * w;
    }
    m_row_ready[row] = true;
  }
  return points;
}

// The kernel for a position phase / m_phases past a sample, interpolated
// linearly between the two nearest table rows.
void SincResampler::interpolate_kernel(std::uint64_t phase, float* kernel) {
  const std::uint64_t scaled = phase * m_oversampling;
  const std::uint64_t row = scaled / m_phases;
  const double a = static_cast<double>(scaled % m_phases) / static_cast<double>(m_phases);
  const double* lower = table_row(row);
  if (a == 0.0) {
    for (std::size_t m = 0; m < m_taps; ++m) kernel[m] = static_cast<float>(lower[m]);
    return;
  }
  const double* upper = table_row(row + 1);
  for (std::size_t m = 0; m < m_taps; ++m) kernel[m] = static_cast<float>((1.0 - a) * lower[m] + a * upper[m]);
}

const float* SincResampler::kernel_for(std::uint64_t phase) {
  if (!m_phase_kernels.empty()) return m_phase_kernels.data() + phase * m_taps;
  interpolate_kernel(phase, m_scratch_kernel.data());
  return m_scratch_kernel.data();
}

void SincResampler::convert_buffered(std::vector<float>& out, std::size_t& produced) {
  const std::uint64_t available = m_consumed + m_chunk_frames;
  produced = 0;
  // An output's taps end at input sample m_whole; the buffer starts m_taps
  // samples before m_consumed.
  while (m_whole < available) {
    const float* input = m_buffer.data() + (m_whole + 1 - m_consumed);
    const float* kernel = kernel_for(m_phase);
    out.push_back(m_taps == kDefaultTaps ? dot<kDefaultTaps>(kernel, input) : dot(kernel, input, m_taps));
    ++produced;
    m_whole += m_step_whole;
    m_phase += m_step_phase;
    if (m_phase >= m_phases) {
      m_phase -= m_phases;
      ++m_whole;
    }
  }
  std::copy(m_buffer.end() - static_cast<std::ptrdiff_t>(m_taps), m_buffer.end(), m_buffer.begin());
  m_consumed = available;
}

Result<std::size_t> SincResampler::process_chunk(std::span<const float> chunk, std::vector<float>& out) {
  if (chunk.size() != m_chunk_frames) return fail("expected {} frames, got {}", m_chunk_frames, chunk.size());
  std::copy(chunk.begin(), chunk.end(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_taps));
  std::size_t produced = 0;
  convert_buffered(out, produced);
  return produced;
}

Result<std::size_t> SincResampler::process_partial(std::span<const float> chunk, std::vector<float>& out) {
  if (chunk.size() > m_chunk_frames) return fail("expected at most {} frames, got {}", m_chunk_frames, chunk.size());
  auto tail = std::copy(chunk.begin(), chunk.end(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_taps));
  std::fill(tail, m_buffer.end(), 0.0f);
  std::size_t produced = 0;
  convert_buffered(out, produced);
  return produced;
}

Result<std::vector<float>> resample_to_16k(CapturedAudio audio) {
  if (audio.channels == 0) return fail("Cannot down-mix audio with 0 channels");
  std::vector<float> mono =
      audio.channels == 1 ? std::move(audio.samples) : downmix_to_mono(audio.samples, audio.channels);
  audio.samples = {};

  if (audio.sample_rate == kTargetRate) {
    log_info("Resampled to {} samples at {}Hz", mono.size(), kTargetRate);
    return mono;
  }

  auto converter = SincResampler::create(audio.sample_rate, kTargetRate, kMaxRatioChange, SincParams{}, kChunkFrames);
  if (!converter) return fail("Resampler construction failed: {}", converter.error());

  const double ratio = static_cast<double>(kTargetRate) / audio.sample_rate;
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(std::floor(static_cast<double>(mono.size()) * ratio)) + kChunkFrames);

  const std::span<const float> input(mono);
  std::size_t offset = 0;
  for (; offset + kChunkFrames <= input.size(); offset += kChunkFrames) {
    auto produced = converter->process_chunk(input.subspan(offset, kChunkFrames), out);
    if (!produced) return fail("Resampling a chunk failed: {}", produced.error());
  }
  if (offset < input.size()) {
    const std::size_t remaining = input.size() - offset;
    auto produced = converter->process_partial(input.subspan(offset), out);
    if (!produced) return fail("Resampling the last chunk failed: {}", produced.error());
    const auto wanted = static_cast<std::size_t>(std::round(ratio * static_cast<double>(remaining)));
    if (*produced > wanted) out.resize(out.size() - (*produced - wanted));
  }

  log_info("Resampled to {} samples at {}Hz", out.size(), kTargetRate);
  return out;
}

}  // namespace velmora
