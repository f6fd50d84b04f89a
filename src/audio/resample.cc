#include "audio/resample.h"

#include <algorithm>
#include <cmath>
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

double blackman_harris(double x) {  // x in [0, 1]
  const double a = 2.0 * std::numbers::pi * x;
  return 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2.0 * a) - 0.01168 * std::cos(3.0 * a);
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Independent partial sums in lanes the compiler can keep in vector
// registers; they are combined in a fixed order, so results do not depend on
// the machine.
float dot(const float* kernel, const float* input, std::size_t n) {
  constexpr std::size_t kLanes = 16;
  float lanes[kLanes] = {};
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) lanes[l] += kernel[j + l] * input[j + l];
  }
  for (std::size_t l = 0; j < n; ++j, ++l) lanes[l] += kernel[j] * input[j];
  for (std::size_t width = kLanes / 2; width > 0; width /= 2) {
    for (std::size_t l = 0; l < width; ++l) lanes[l] += lanes[l + width];
  }
  return lanes[0];
}

}  // namespace

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  const std::size_t frames = (interleaved.size() + channels - 1) / channels;
  std::vector<float> mono(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    const std::size_t first = frame * channels;
    const std::size_t count = std::min<std::size_t>(channels, interleaved.size() - first);
    float sum = 0.0f;
    for (std::size_t c = 0; c < count; ++c) sum += interleaved[first + c];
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
  r.m_in_rate = in_rate;
  r.m_out_rate = out_rate;
  r.m_taps = params.sinc_len;
  r.m_chunk_frames = chunk_frames;
  r.m_oversampling = params.oversampling;

  // Row p holds the kernel for a position p / oversampling past a sample:
  // tap m lies m - (taps/2 - 1) - p / oversampling samples from the centre.
  const double ratio = static_cast<double>(out_rate) / in_rate;
  const double fc = params.cutoff * std::min(1.0, ratio);
  const double half = static_cast<double>(r.m_taps) / 2.0;
  const std::size_t rows = r.m_oversampling + 1;
  r.m_table.resize(rows * r.m_taps);
  for (std::size_t p = 0; p < rows; ++p) {
    for (std::size_t m = 0; m < r.m_taps; ++m) {
      const double d = static_cast<double>(m) - (half - 1.0) - static_cast<double>(p) / r.m_oversampling;
      const double w = std::abs(d) > half ? 0.0 : blackman_harris((d + half) / static_cast<double>(r.m_taps));
      r.m_table[p * r.m_taps + m] = fc * sinc(fc * d) * w * w;
    }
  }

  // Positions are k × in_rate / out_rate: their fractions are multiples of
  // gcd / out_rate, so a ratio of small integers reaches only a few phases.
  const std::uint64_t step = std::gcd(in_rate, out_rate);
  r.m_phase_step = step;
  const std::uint64_t phases = out_rate / step;
  r.m_scratch_kernel.resize(r.m_taps);
  if (phases <= kMaxKeptPhases) {
    std::vector<float> kernels(phases * r.m_taps);
    for (std::uint64_t i = 0; i < phases; ++i) r.interpolate_kernel(i * step, kernels.data() + i * r.m_taps);
    r.m_phase_kernels = std::move(kernels);
  }
  r.m_buffer.assign(r.m_taps + chunk_frames, 0.0f);
  return r;
}

// The kernel for an output whose position lies remainder / out_rate past a
// sample, interpolated linearly between the two nearest table rows.
void SincResampler::interpolate_kernel(std::uint64_t remainder, float* kernel) const {
  const std::uint64_t scaled = remainder * m_oversampling;
  const std::uint64_t row = scaled / m_out_rate;
  const double a = static_cast<double>(scaled % m_out_rate) / m_out_rate;
  const double* lower = m_table.data() + row * m_taps;
  const double* upper = lower + m_taps;
  for (std::size_t m = 0; m < m_taps; ++m) {
    kernel[m] = static_cast<float>((1.0 - a) * lower[m] + a * upper[m]);
  }
}

const float* SincResampler::kernel_for(std::uint64_t remainder) {
  if (!m_phase_kernels.empty()) return m_phase_kernels.data() + (remainder / m_phase_step) * m_taps;
  interpolate_kernel(remainder, m_scratch_kernel.data());
  return m_scratch_kernel.data();
}

void SincResampler::convert_buffered(std::vector<float>& out, std::size_t& produced) {
  const std::uint64_t available = m_consumed + m_chunk_frames;
  produced = 0;
  for (;;) {
    const std::uint64_t position = m_next_output * m_in_rate;  // in units of 1 / out_rate samples
    const std::uint64_t whole = position / m_out_rate;
    if (whole >= available) break;
    // The taps end at sample `whole`; the buffer starts m_taps before m_consumed.
    const float* input = m_buffer.data() + (whole + 1 - m_consumed);
    out.push_back(dot(kernel_for(position % m_out_rate), input, m_taps));
    ++m_next_output;
    ++produced;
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
