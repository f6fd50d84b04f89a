#include "streaming/silence.h"

#include <cmath>

#include "base/log.h"

namespace velmora {

namespace {

constexpr std::uint32_t kTargetRate = 16000;
constexpr std::size_t kChunkFrames = 1024;
constexpr double kMaxRatioChange = 2.0;

}  // namespace

float frame_level(const SplitSignal& signal, std::size_t begin, std::size_t count) {
  float sum = 0.0f;
  const std::size_t end = begin + count;
  const std::size_t head_end = std::min(end, signal.head.size());
  for (std::size_t i = begin; i < head_end; ++i) sum += signal.head[i] * signal.head[i];
  for (std::size_t i = std::max(begin, signal.head.size()); i < end; ++i) {
    const float x = signal.tail[i - signal.head.size()];
    sum += x * x;
  }
  return std::sqrt(sum / static_cast<float>(count));
}

bool speech_from(const SplitSignal& signal, std::size_t first_frame, float threshold) {
  const std::size_t size = signal.size();
  for (std::size_t begin = first_frame * kSilenceFrameSamples; begin < size; begin += kSilenceFrameSamples) {
    const std::size_t count = std::min(kSilenceFrameSamples, size - begin);
    if (frame_level(signal, begin, count) >= threshold) return true;
  }
  return false;
}

std::uint64_t trailing_silence_ms(const SplitSignal& signal, float threshold) {
  const std::size_t size = signal.size();
  const std::size_t whole = size / kSilenceFrameSamples;
  std::uint64_t silent = 0;
  for (std::size_t k = 0; k < whole; ++k) {
    const std::size_t begin = size - (k + 1) * kSilenceFrameSamples;
    if (frame_level(signal, begin, kSilenceFrameSamples) >= threshold) break;
    ++silent;
  }
  return silent * kSilenceFrameMs;
}

std::optional<std::uint64_t> silence_stop(std::span<const float> samples_16k, float threshold,
                                          std::uint64_t silence_ms) {
  const SplitSignal signal{samples_16k, {}};
  if (!speech_from(signal, 0, threshold)) return std::nullopt;
  const std::uint64_t silence = trailing_silence_ms(signal, threshold);
  if (silence < silence_ms) return std::nullopt;
  return silence;
}

void IncrementalResampler::reset(std::uint32_t rate, std::uint16_t channels) {
  *this = IncrementalResampler{};
  m_rate = rate;
  m_channels = channels;
}

Result<void> IncrementalResampler::update(const CapturedSince& piece) {
  if (piece.channels == 0) return fail("Cannot down-mix audio with 0 channels");
  if (piece.start == 0 || piece.sample_rate != m_rate || piece.channels != m_channels) {
    reset(piece.sample_rate, piece.channels);
  }
  if (piece.start != m_samples_taken) {
    return fail("The audio does not continue the {} samples converted so far", m_samples_taken);
  }
  m_samples_taken += piece.samples.size();

  std::span<const float> input(piece.samples);
  std::vector<float> fresh;
  if (!m_incomplete.empty()) {
    const std::size_t missing = std::min<std::size_t>(m_channels - m_incomplete.size(), input.size());
    m_incomplete.insert(m_incomplete.end(), input.begin(),
                        input.begin() + static_cast<std::ptrdiff_t>(missing));
    input = input.subspan(missing);
    if (m_incomplete.size() == m_channels) {
      fresh = downmix_to_mono(m_incomplete, m_channels);
      m_incomplete.clear();
    }
  }
  const std::size_t in_whole_frames = input.size() / m_channels * m_channels;
  if (fresh.empty()) {
    fresh = downmix_to_mono(input.first(in_whole_frames), m_channels);
  } else {
    const std::vector<float> more = downmix_to_mono(input.first(in_whole_frames), m_channels);
    fresh.insert(fresh.end(), more.begin(), more.end());
  }
  m_incomplete.insert(m_incomplete.end(), input.begin() + static_cast<std::ptrdiff_t>(in_whole_frames),
                      input.end());
  // A frame whose channels have not all arrived is averaged over those that
  // have, and stays out of the kept part until it is complete.
  std::optional<float> incomplete;
  if (!m_incomplete.empty()) incomplete = downmix_to_mono(m_incomplete, m_channels)[0];

  m_tail.clear();
  if (m_rate == kTargetRate) {
    m_stable.insert(m_stable.end(), fresh.begin(), fresh.end());
    if (incomplete) m_tail.push_back(*incomplete);
    log_info("Resampled to {} samples at {}Hz", m_stable.size() + m_tail.size(), kTargetRate);
    return success();
  }

  if (!m_converter) {
    VELMORA_ASSIGN_OR_RETURN(
        m_converter, SincResampler::create(m_rate, kTargetRate, kMaxRatioChange, SincParams{}, kChunkFrames),
        with_context("Resampler construction failed"));
  }

  m_pending.insert(m_pending.end(), fresh.begin(), fresh.end());
  std::size_t offset = 0;
  for (; offset + kChunkFrames <= m_pending.size(); offset += kChunkFrames) {
    auto produced =
        m_converter->process_chunk(std::span<const float>(m_pending).subspan(offset, kChunkFrames), m_stable);
    if (!produced) {
      reset(m_rate, m_channels);
      return fail("Resampling a chunk failed: {}", produced.error());
    }
  }
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(offset));

  std::vector<float> rest = m_pending;
  if (incomplete) rest.push_back(*incomplete);
  if (!rest.empty()) {
    SincResampler last = *m_converter;  // the kept converter must not see the rest yet
    if (rest.size() == kChunkFrames) {
      VELMORA_TRY(last.process_chunk(rest, m_tail), with_context("Resampling a chunk failed"));
    } else {
      VELMORA_ASSIGN_OR_RETURN(const std::size_t produced, last.process_partial(rest, m_tail),
                               with_context("Resampling the last chunk failed"));
      const double ratio = static_cast<double>(kTargetRate) / m_rate;
      const auto wanted = static_cast<std::size_t>(std::round(ratio * static_cast<double>(rest.size())));
      if (produced > wanted) m_tail.resize(m_tail.size() - (produced - wanted));
    }
  }
  log_info("Resampled to {} samples at {}Hz", m_stable.size() + m_tail.size(), kTargetRate);
  return success();
}

std::vector<float> IncrementalResampler::joined() const {
  std::vector<float> all;
  all.reserve(m_stable.size() + m_tail.size());
  all.insert(all.end(), m_stable.begin(), m_stable.end());
  all.insert(all.end(), m_tail.begin(), m_tail.end());
  return all;
}

Result<void> SilenceDetector::update(const CapturedSince& piece) {
  // Another recording: what was learnt about the last one does not hold.
  if (piece.start == 0) {
    m_speech_seen = false;
    m_final_frames_scanned = 0;
  }
  return m_resampler.update(piece);
}

std::optional<std::uint64_t> SilenceDetector::check() {
  if (m_silence_ms == 0) return std::nullopt;
  const SplitSignal signal = m_resampler.signal();
  const std::size_t final_frames = signal.head.size() / kSilenceFrameSamples;
  for (; !m_speech_seen && m_final_frames_scanned < final_frames; ++m_final_frames_scanned) {
    if (frame_level(signal, m_final_frames_scanned * kSilenceFrameSamples, kSilenceFrameSamples) >=
        m_threshold) {
      m_speech_seen = true;
    }
  }
  if (!m_speech_seen && !speech_from(signal, m_final_frames_scanned, m_threshold)) return std::nullopt;
  const std::uint64_t silence = trailing_silence_ms(signal, m_threshold);
  if (silence < m_silence_ms) return std::nullopt;
  return silence;
}

}  // namespace velmora
