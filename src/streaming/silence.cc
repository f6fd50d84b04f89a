/*
 * Measures energy over 30 ms frames of a 16 kHz signal held in two pieces, and decides whether
 * speech was followed by enough trailing silence. The free functions test a whole signal once.
 * SilenceDetector runs the same test pass after pass, and remembers how many frames of the head it
 * has already scanned. Because those frames no longer change, the leading audio is not read again.
 */
#include "streaming/silence.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora {

// Callers pass count of at least one, since zero would divide 0 by 0.
float frame_level(const SplitSignal& signal, std::size_t begin, std::size_t count) {
  float sum = 0.0f;
  const std::size_t end = begin + count;
  for (std::size_t i = begin; i < end; ++i) {
    const float x = signal[i];
    sum += x * x;
  }
  return std::sqrt(sum / static_cast<float>(count));
}

bool speech_from(const SplitSignal& signal, std::size_t first_frame, float threshold) {
  const std::size_t size = signal.size();
  // The last frame may be short: with 1000 samples, frames start at 0, 480 and 960, and the last
  // one holds 40 samples.
  for (std::size_t begin = first_frame * kSilenceFrameSamples; begin < size; begin += kSilenceFrameSamples) {
    const std::size_t count = std::min(kSilenceFrameSamples, size - begin);
    if (frame_level(signal, begin, count) >= threshold) return true;
  }
  return false;
}

// Frames are aligned to the end of the signal, and the leftover samples at the front are never
// tested. With 16 000 samples there are 33 whole frames; if the last 10 are quiet, the result is
// 300 ms.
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
  SampleChunks head;
  head.append(samples_16k);
  const SplitSignal signal{head.view(), {}};
  // With no frame at the threshold, pure silence never stops the recording.
  if (!speech_from(signal, 0, threshold)) return std::nullopt;
  const std::uint64_t silence = trailing_silence_ms(signal, threshold);
  if (silence < silence_ms) return std::nullopt;
  return silence;
}

void SilenceDetector::update(RecordingSnapshot snapshot) {
  // Another recording: what was learnt about the last one does not hold.
  if (snapshot.recording != m_snapshot.recording) {
    m_speech_seen = false;
    m_final_frames_scanned = 0;
  }
  m_snapshot = std::move(snapshot);
}

std::vector<float> SilenceDetector::joined() const {
  std::vector<float> all = m_snapshot.converted.copy_from(0);
  all.insert(all.end(), m_snapshot.rest.begin(), m_snapshot.rest.end());
  return all;
}

std::optional<std::uint64_t> SilenceDetector::check() {
  // A silence_ms of zero turns the check off.
  if (m_silence_ms == 0) return std::nullopt;
  const SplitSignal signal = this->signal();
  const std::size_t final_frames = signal.head.size() / kSilenceFrameSamples;
  // Only whole frames inside head are counted as scanned. Once speech has been seen, later passes
  // skip this loop.
  for (; !m_speech_seen && m_final_frames_scanned < final_frames; ++m_final_frames_scanned) {
    if (frame_level(signal, m_final_frames_scanned * kSilenceFrameSamples, kSilenceFrameSamples) >=
        m_threshold) {
      m_speech_seen = true;
    }
  }
  // The unscanned frames and the tail can still change, so they are read again on every pass.
  if (!m_speech_seen && !speech_from(signal, m_final_frames_scanned, m_threshold)) return std::nullopt;
  const std::uint64_t silence = trailing_silence_ms(signal, m_threshold);
  if (silence < m_silence_ms) return std::nullopt;
  return silence;
}

}  // namespace velmora
