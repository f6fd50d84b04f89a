#include "audio/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <numeric>
#include <utility>

#include "audio/resample_dot.h"
#include "base/log.h"

namespace velmora {

namespace {

constexpr std::uint32_t kTargetRate = 16000;
constexpr std::size_t kChunkFrames = 1024;
constexpr double kMaxRatioChange = 2.0;
// Beyond this many distinct phases the interpolated kernels are built per
// output instead of kept (about 2 MB at 128 taps).
constexpr std::uint64_t kMaxKeptPhases = 4096;
// Outputs handed to the dot products at once.
constexpr std::size_t kBatch = 512;

// Blackman–Harris from the cosine of its angle: cos 2a and cos 3a follow from
// cos a.
double blackman_harris_of_cos(double c) {
  const double c2 = 2.0 * c * c - 1.0;
  const double c3 = (4.0 * c * c - 3.0) * c;
  return 0.35875 - 0.48829 * c + 0.14128 * c2 - 0.01168 * c3;
}

// The oversampled kernel, row by row. Row p holds the kernel for a position
// p / oversampling past a sample: tap m lies d = m - (taps/2 - 1) - p /
// oversampling samples from the centre, and weighs fc sinc(fc d) w(d)², w the
// Blackman–Harris window over the kernel's span. Both angles split into a part
// of the tap and a part of the row, whose sines and cosines are taken once and
// joined by the angle-difference formulas: a whole table costs a few sines
// instead of two per point.
class KernelRows {
 public:
  KernelRows(std::size_t taps, std::size_t oversampling, double fc)
      : m_taps(taps),
        m_oversampling(oversampling),
        m_fc(fc),
        m_offsets(taps),
        m_sinc_sin(taps),
        m_sinc_cos(taps),
        m_window_sin(taps),
        m_window_cos(taps) {
    const double half = static_cast<double>(taps) / 2.0;
    for (std::size_t m = 0; m < taps; ++m) {
      m_offsets[m] = static_cast<double>(m) - (half - 1.0);
      const double sinc_angle = std::numbers::pi * fc * m_offsets[m];
      const double window_angle =
          2.0 * std::numbers::pi * static_cast<double>(m + 1) / static_cast<double>(taps);
      m_sinc_sin[m] = std::sin(sinc_angle);
      m_sinc_cos[m] = std::cos(sinc_angle);
      m_window_sin[m] = std::sin(window_angle);
      m_window_cos[m] = std::cos(window_angle);
    }
  }

  void fill(std::size_t row, double* points) const {
    const double shift = static_cast<double>(row) / static_cast<double>(m_oversampling);
    const double sinc_angle = std::numbers::pi * m_fc * shift;
    const double sinc_sin = std::sin(sinc_angle);
    const double sinc_cos = std::cos(sinc_angle);
    const double window_angle = 2.0 * std::numbers::pi * shift / static_cast<double>(m_taps);
    const double window_sin = std::sin(window_angle);
    const double window_cos = std::cos(window_angle);
    // Plain pointers and no branches, so that the loop vectorises: d never
    // leaves the window's span [-taps/2, taps/2], and the one point where
    // sinc is 1 is set after it.
    const double* offsets = m_offsets.data();
    const double* tap_sinc_sin = m_sinc_sin.data();
    const double* tap_sinc_cos = m_sinc_cos.data();
    const double* tap_window_sin = m_window_sin.data();
    const double* tap_window_cos = m_window_cos.data();
    const auto window = [&](std::size_t m) {
      return blackman_harris_of_cos(tap_window_cos[m] * window_cos + tap_window_sin[m] * window_sin);
    };
    const std::size_t taps = m_taps;
    const double fc = m_fc;
    for (std::size_t m = 0; m < taps; ++m) {
      const double d = offsets[m] - shift;
      const double w = window(m);
      // Over 1 rather than 0 at the centre, which is set below.
      const double divisor = std::numbers::pi * (fc * d) + (d == 0.0 ? 1.0 : 0.0);
      const double sinc = (tap_sinc_sin[m] * sinc_cos - tap_sinc_cos[m] * sinc_sin) / divisor;
      points[m] = fc * sinc * w * w;
    }
    // d is 0, where sinc is 1, only on the centre tap of the first and the
    // last row.
    if (shift == 0.0 || shift == 1.0) {
      const std::size_t centre = m_taps / 2 - 1 + (shift == 0.0 ? 0 : 1);
      const double w = window(centre);
      points[centre] = m_fc * 1.0 * w * w;
    }
  }

 private:
  std::size_t m_taps;
  std::size_t m_oversampling;
  double m_fc;
  std::vector<double> m_offsets;  // m - (taps/2 - 1)
  // Of the tap's parts of the angles.
  std::vector<double> m_sinc_sin, m_sinc_cos, m_window_sin, m_window_cos;
};

// The kernel at a fraction `a` of the way from one table row to the next; no
// upper row when `a` is 0.
void interpolate(const double* lower, const double* upper, double a, std::size_t taps, float* kernel) {
  if (a == 0.0) {
    for (std::size_t m = 0; m < taps; ++m) kernel[m] = static_cast<float>(lower[m]);
    return;
  }
  for (std::size_t m = 0; m < taps; ++m) kernel[m] = static_cast<float>((1.0 - a) * lower[m] + a * upper[m]);
}

// Phase p lies p × oversampling / phases rows into the table.
struct RowPosition {
  std::uint64_t row;
  double fraction;
};

RowPosition row_position(std::uint64_t phase, std::uint64_t phases, std::size_t oversampling) {
  const std::uint64_t scaled = phase * oversampling;
  return {scaled / phases, static_cast<double>(scaled % phases) / static_cast<double>(phases)};
}

// Every phase's kernel. The phases' rows only grow, so two rows at a time are
// enough, and rows no phase touches are never computed.
KernelStorage phase_kernels(const KernelRows& rows, std::uint64_t phases, std::size_t taps,
                            std::size_t oversampling) {
  KernelStorage kernels(phases * taps);
  std::vector<double> lower(taps), upper(taps);
  std::uint64_t lower_row = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t upper_row = lower_row;
  for (std::uint64_t phase = 0; phase < phases; ++phase) {
    const RowPosition at = row_position(phase, phases, oversampling);
    if (at.row != lower_row) {
      if (at.row == upper_row) {
        std::swap(lower, upper);
        std::swap(lower_row, upper_row);
      } else {
        rows.fill(at.row, lower.data());
        lower_row = at.row;
      }
    }
    if (at.fraction != 0.0 && upper_row != at.row + 1) {
      rows.fill(at.row + 1, upper.data());
      upper_row = at.row + 1;
    }
    interpolate(lower.data(), upper.data(), at.fraction, taps, kernels.data() + phase * taps);
  }
  return kernels;
}

}  // namespace

void downmix_into(std::span<const float> interleaved, std::uint16_t channels, float* mono) {
  const std::size_t frames = (interleaved.size() + channels - 1) / channels;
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
}

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> mono((interleaved.size() + channels - 1) / channels);
  downmix_into(interleaved, channels, mono.data());
  return mono;
}

Result<SincResampler> SincResampler::create(std::uint32_t in_rate, std::uint32_t out_rate,
                                            double max_ratio_change, const SincParams& params,
                                            std::size_t chunk_frames) {
  if (in_rate == 0 || out_rate == 0)
    return fail("sample rates must be positive, got {} and {}", in_rate, out_rate);
  if (!(max_ratio_change >= 1.0))
    return fail("the largest ratio change must be at least 1, got {}", max_ratio_change);
  if (params.sinc_len == 0 || params.sinc_len % 2 != 0)
    return fail("sinc length must be even, got {}", params.sinc_len);
  if (!(params.cutoff > 0.0 && params.cutoff <= 1.0))
    return fail("cutoff must lie in (0, 1], got {}", params.cutoff);
  if (params.oversampling == 0) return fail("oversampling factor must be positive");
  if (chunk_frames == 0) return fail("chunk size must be positive");

  SincResampler r;
  r.m_taps = params.sinc_len;
  r.m_chunk_frames = chunk_frames;
  r.m_oversampling = params.oversampling;
  const double fc = params.cutoff * std::min(1.0, static_cast<double>(out_rate) / in_rate);

  // Output k sits at k × in_rate / out_rate: its fraction is a multiple of
  // gcd / out_rate, so a ratio of small integers has only a few phases.
  const std::uint64_t step = std::gcd(in_rate, out_rate);
  r.m_phases = out_rate / step;
  r.m_step_whole = in_rate / out_rate;
  r.m_step_phase = (in_rate % out_rate) / step;

  const KernelRows rows(r.m_taps, r.m_oversampling, fc);
  if (r.m_phases <= kMaxKeptPhases) {
    r.m_phase_kernels =
        std::make_shared<const KernelStorage>(phase_kernels(rows, r.m_phases, r.m_taps, r.m_oversampling));
  } else {
    auto table = std::make_shared<std::vector<double>>((r.m_oversampling + 1) * r.m_taps);
    for (std::size_t row = 0; row <= r.m_oversampling; ++row) rows.fill(row, table->data() + row * r.m_taps);
    r.m_table = std::move(table);
    r.m_scratch_kernel.resize(r.m_taps);
  }
  r.m_buffer.assign(r.m_taps + chunk_frames, 0.0f);
  // Outputs lie in_rate / out_rate input samples apart.
  r.m_chunk_outputs =
      static_cast<std::size_t>(std::ceil(static_cast<double>(chunk_frames) * out_rate / in_rate)) + 1;
  r.m_dot_batch = fastest_dot_batch();
  return r;
}

const float* SincResampler::interpolated_kernel(std::uint64_t phase) {
  const RowPosition at = row_position(phase, m_phases, m_oversampling);
  const double* lower = m_table->data() + at.row * m_taps;
  interpolate(lower, at.fraction == 0.0 ? nullptr : lower + m_taps, at.fraction, m_taps,
              m_scratch_kernel.data());
  return m_scratch_kernel.data();
}

void SincResampler::convert_buffered(std::vector<float>& out, std::size_t& produced) {
  const std::uint64_t available = m_consumed + m_chunk_frames;
  // Room for the chunk's outputs at once, cut back to what they were below.
  const std::size_t start = out.size();
  out.resize(start + m_chunk_outputs);
  produced = 0;
  // The position in locals, which the compiler keeps in registers: the
  // pointers stored below could otherwise alias the members.
  std::uint64_t whole = m_whole;
  std::uint64_t phase = m_phase;
  const std::uint64_t phases = m_phases;
  const auto step_once = [&, step_whole = m_step_whole, step_phase = m_step_phase] {
    // Without a branch, as whether the phase wraps follows no pattern the
    // processor could predict. When it does not, the subtraction wraps
    // around to a larger number.
    const std::uint64_t moved = phase + step_phase;
    phase = std::min(moved, moved - phases);
    whole += step_whole + (moved >= phases ? 1 : 0);
  };
  // An output's taps end at input sample `whole`, and the buffer starts
  // m_taps samples before sample `first`: its taps start at buffer + whole - first.
  const float* buffer = m_buffer.data() + 1;
  const std::uint64_t first = m_consumed;

  if (!m_phase_kernels) {
    // Kernels interpolated per output share one scratch kernel: one at a time.
    while (whole < available) {
      const float* kernel = interpolated_kernel(phase);
      const float* input = buffer + (whole - first);
      if (out.size() < start + produced + 1) out.resize(start + produced + 1);
      m_dot_batch(DotRun{&kernel, &input, 0, 1, 1, m_taps}, out.data() + start + produced);
      ++produced;
      step_once();
    }
  } else {
    // An output lies `step` / m_phases input samples past the one before, so
    // outputs m_phases apart have the same kernel and inputs `step` samples
    // apart: only the first of each phase in a batch is stepped to.
    const std::size_t period = phases < kBatch ? static_cast<std::size_t>(phases) : kBatch;
    const std::uint64_t step = m_step_whole * phases + m_step_phase;
    const float* phase_kernels = m_phase_kernels->data();
    const float* kernels[kBatch];
    const float* inputs[kBatch];
    while (whole < available) {
      // The outputs whose taps end before `available`, as many as a batch holds.
      const std::uint64_t to_end = (available - whole) * phases - phase;
      const auto count =
          static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, (to_end + step - 1) / step));
      const std::size_t stepped = std::min(count, period);
      for (std::size_t i = 0; i < stepped; ++i) {
        kernels[i] = phase_kernels + phase * m_taps;
        inputs[i] = buffer + (whole - first);
        step_once();
      }
      // Past the outputs that were not stepped to.
      const std::uint64_t skipped_phase = phase + (count - stepped) * m_step_phase;
      whole += (count - stepped) * m_step_whole + skipped_phase / phases;
      phase = skipped_phase % phases;
      if (out.size() < start + produced + count) out.resize(start + produced + count);
      m_dot_batch(DotRun{kernels, inputs, step, count, period, m_taps}, out.data() + start + produced);
      produced += count;
    }
  }
  out.resize(start + produced);
  m_whole = whole;
  m_phase = phase;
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
  if (chunk.size() > m_chunk_frames)
    return fail("expected at most {} frames, got {}", m_chunk_frames, chunk.size());
  auto tail = std::copy(chunk.begin(), chunk.end(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_taps));
  std::fill(tail, m_buffer.end(), 0.0f);
  std::size_t produced = 0;
  convert_buffered(out, produced);
  return produced;
}

namespace {

// `read(first, count)`: the interleaved samples first .. first + count of a
// recording of `size` samples.
using ReadSamples = std::function<std::span<const float>(std::size_t first, std::size_t count)>;

// Down-mixed a chunk at a time, as the converter takes it: the mono signal at
// the device's rate is never held whole.
Result<std::vector<float>> convert_to_16k(std::uint32_t rate, std::uint16_t channels, std::size_t size,
                                          const ReadSamples& read) {
  const std::size_t frames = (size + channels - 1) / channels;
  std::vector<float> mixed(channels == 1 ? 0 : kChunkFrames);
  const auto mono_chunk = [&](std::size_t first_frame, std::size_t count) {
    const std::size_t first = first_frame * channels;
    const std::span<const float> run = read(first, std::min(count * channels, size - first));
    if (channels == 1) return run;
    downmix_into(run, channels, mixed.data());
    return std::span<const float>(mixed).first(count);
  };

  std::vector<float> out;
  if (rate == kTargetRate) {
    out.reserve(frames);
    for (std::size_t offset = 0; offset < frames; offset += kChunkFrames) {
      const auto mono = mono_chunk(offset, std::min(kChunkFrames, frames - offset));
      out.insert(out.end(), mono.begin(), mono.end());
    }
    log_info("Resampled to {} samples at {}Hz", out.size(), kTargetRate);
    return out;
  }

  VELMORA_ASSIGN_OR_RETURN(
      auto converter, SincResampler::create(rate, kTargetRate, kMaxRatioChange, SincParams{}, kChunkFrames),
      with_context("Resampler construction failed"));

  const double ratio = static_cast<double>(kTargetRate) / rate;
  out.reserve(static_cast<std::size_t>(std::floor(static_cast<double>(frames) * ratio)) + kChunkFrames);

  std::size_t offset = 0;
  for (; offset + kChunkFrames <= frames; offset += kChunkFrames) {
    VELMORA_TRY(converter.process_chunk(mono_chunk(offset, kChunkFrames), out),
                with_context("Resampling a chunk failed"));
  }
  if (offset < frames) {
    const std::size_t remaining = frames - offset;
    VELMORA_ASSIGN_OR_RETURN(const std::size_t produced,
                             converter.process_partial(mono_chunk(offset, remaining), out),
                             with_context("Resampling the last chunk failed"));
    const auto wanted = static_cast<std::size_t>(std::round(ratio * static_cast<double>(remaining)));
    if (produced > wanted) out.resize(out.size() - (produced - wanted));
  }

  log_info("Resampled to {} samples at {}Hz", out.size(), kTargetRate);
  return out;
}

}  // namespace

Result<std::vector<float>> resample_to_16k(CapturedAudio audio) {
  if (audio.channels == 0) return fail("Cannot down-mix audio with 0 channels");
  if (audio.sample_rate == kTargetRate && audio.channels == 1) {
    log_info("Resampled to {} samples at {}Hz", audio.samples.size(), kTargetRate);
    return std::move(audio.samples);
  }
  // Freed on return.
  const std::vector<float> samples = std::move(audio.samples);
  return convert_to_16k(audio.sample_rate, audio.channels, samples.size(),
                        [&](std::size_t first, std::size_t count) {
                          return std::span<const float>(samples).subspan(first, count);
                        });
}

Result<std::vector<float>> resample_to_16k(RecordedAudio audio) {
  std::vector<float> samples = audio.samples_16k.take_all();
  log_info("Resampled to {} samples at {}Hz", samples.size(), kTargetRate);
  return samples;
}

Result<Resampler16k> Resampler16k::create(std::uint32_t rate, std::uint16_t channels) {
  if (channels == 0) return fail("Cannot down-mix audio with 0 channels");
  if (rate == 0) return fail("sample rates must be positive, got {} and {}", rate, kTargetRate);
  Resampler16k resampler;
  resampler.m_rate = rate;
  resampler.m_channels = channels;
  resampler.m_pending.resize(kChunkFrames);
  resampler.m_incomplete.reserve(channels);
  if (rate != kTargetRate) {
    VELMORA_ASSIGN_OR_RETURN(
        resampler.m_converter,
        SincResampler::create(rate, kTargetRate, kMaxRatioChange, SincParams{}, kChunkFrames),
        with_context("Resampler construction failed"));
  }
  // Room for what one chunk gives, so that pushing allocates nothing of its own.
  resampler.m_output.reserve(kChunkFrames + 1);
  return resampler;
}

void Resampler16k::convert_pending(SampleChunks& out) {
  const std::span<const float> chunk(m_pending.data(), m_pending_frames);
  m_pending_frames = 0;
  if (!m_converter) {
    out.append(chunk);
    return;
  }
  m_output.clear();
  // Always a whole chunk: the conversion cannot fail.
  (void)m_converter->process_chunk(chunk, m_output);
  out.append(m_output);
}

void Resampler16k::push(std::span<const float> interleaved, SampleChunks& out) {
  const std::size_t channels = m_channels;
  if (!m_incomplete.empty()) {
    const std::size_t missing = std::min(channels - m_incomplete.size(), interleaved.size());
    m_incomplete.insert(m_incomplete.end(), interleaved.begin(),
                        interleaved.begin() + static_cast<std::ptrdiff_t>(missing));
    interleaved = interleaved.subspan(missing);
    if (m_incomplete.size() < channels) return;
    downmix_into(m_incomplete, m_channels, m_pending.data() + m_pending_frames);
    m_incomplete.clear();
    if (++m_pending_frames == kChunkFrames) convert_pending(out);
  }
  while (interleaved.size() >= channels) {
    const std::size_t frames = std::min(interleaved.size() / channels, kChunkFrames - m_pending_frames);
    const std::size_t samples = frames * channels;
    if (channels == 1) {
      std::copy_n(interleaved.begin(), samples,
                  m_pending.begin() + static_cast<std::ptrdiff_t>(m_pending_frames));
    } else {
      downmix_into(interleaved.first(samples), m_channels, m_pending.data() + m_pending_frames);
    }
    interleaved = interleaved.subspan(samples);
    m_pending_frames += frames;
    if (m_pending_frames == kChunkFrames) convert_pending(out);
  }
  m_incomplete.insert(m_incomplete.end(), interleaved.begin(), interleaved.end());
}

Result<std::vector<float>> Resampler16k::rest() const {
  // The waiting frames, with a frame not yet whole averaged over the samples it has.
  std::vector<float> frames(m_pending.begin(),
                            m_pending.begin() + static_cast<std::ptrdiff_t>(m_pending_frames));
  if (!m_incomplete.empty()) frames.push_back(downmix_to_mono(m_incomplete, m_channels)[0]);
  if (!m_converter || frames.empty()) return frames;

  SincResampler last = *m_converter;  // this one goes on with the audio to come
  std::vector<float> out;
  if (frames.size() == kChunkFrames) {
    VELMORA_TRY(last.process_chunk(frames, out), with_context("Resampling a chunk failed"));
    return out;
  }
  VELMORA_ASSIGN_OR_RETURN(const std::size_t produced, last.process_partial(frames, out),
                           with_context("Resampling the last chunk failed"));
  const double ratio = static_cast<double>(kTargetRate) / m_rate;
  const auto wanted = static_cast<std::size_t>(std::round(ratio * static_cast<double>(frames.size())));
  if (produced > wanted) out.resize(out.size() - (produced - wanted));
  return out;
}

Result<void> Resampler16k::finish(SampleChunks& out) {
  VELMORA_ASSIGN_OR_RETURN(const auto rest_of_it, rest());
  out.append(rest_of_it);
  m_pending_frames = 0;
  m_incomplete.clear();
  return success();
}

}  // namespace velmora
