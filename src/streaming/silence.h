// The energy test of the silence auto-stop over a recording's 16 kHz audio,
// and the incremental conversion that keeps each watcher pass cheap however
// long the recording runs. Not thread-safe: one watcher owns each object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture.h"
#include "audio/resample.h"
#include "base/result.h"

namespace velmora {

// A frame is 480 samples at 16 kHz: 30 ms.
inline constexpr std::size_t kSilenceFrameSamples = 480;
inline constexpr std::uint64_t kSilenceFrameMs = 30;

// A signal held as two pieces back to back (the converted prefix and the
// freshly converted tail), so a pass never joins them.
struct SplitSignal {
  std::span<const float> head;
  std::span<const float> tail;

  std::size_t size() const { return head.size() + tail.size(); }
};

// Root of the mean square of samples [begin, begin + count), in single
// precision, the squares summed in sample order.
float frame_level(const SplitSignal& signal, std::size_t begin, std::size_t count);

// Whether a frame from the start (480 samples each, the last one possibly
// shorter) at or after `first_frame` reaches `threshold`.
bool speech_from(const SplitSignal& signal, std::size_t first_frame, float threshold);

// Whole frames below `threshold` counted back from the end, times 30 ms.
std::uint64_t trailing_silence_ms(const SplitSignal& signal, float threshold);

// The whole test on a whole signal: the trailing silence when speech was seen
// and the silence reaches `silence_ms`, else none.
std::optional<std::uint64_t> silence_stop(std::span<const float> samples_16k, float threshold,
                                          std::uint64_t silence_ms);

// resample_to_16k of a growing recording, pass after pass, with results
// identical to converting the whole recording each time: each pass is handed
// only the samples captured since the last one; the full 1024-frame chunks
// are converted once and kept, and only the last partial chunk (and a frame
// whose channels have not all arrived) is converted again each pass.
class IncrementalResampler {
 public:
  // `piece` continues the recording converted so far (it starts where the
  // last one ended), or starts a recording afresh (it starts at 0, or comes
  // in another rate or channel count). A piece that does neither is refused.
  // After a failure, hand over the whole recording again.
  Result<void> update(const CapturedSince& piece);

  // The 16 kHz signal after the last update; valid until the next one.
  SplitSignal signal() const { return {m_stable, m_tail}; }
  std::vector<float> joined() const;

 private:
  void reset(std::uint32_t rate, std::uint16_t channels);

  std::uint32_t m_rate = 0;
  std::uint16_t m_channels = 0;
  std::size_t m_samples_taken = 0;  // interleaved input samples handed over so far
  std::vector<float> m_incomplete;  // the samples of a frame whose channels have not all arrived
  std::vector<float> m_pending;     // mono frames after the last full chunk
  std::optional<SincResampler> m_converter;
  std::vector<float> m_stable;  // output of the full chunks
  std::vector<float> m_tail;    // output of the partial chunk, this pass
};

// The watcher's view of one recording: converts what is new and tests it,
// remembering which leading frames are final and had no speech.
class SilenceDetector {
 public:
  SilenceDetector(float threshold, std::uint64_t silence_ms)
      : m_threshold(threshold), m_silence_ms(silence_ms) {}

  // Converts what was captured since the last update (see
  // IncrementalResampler); the conversion's error text on failure.
  Result<void> update(const CapturedSince& piece);
  // The trailing silence when the recording is to stop (silence_ms above 0).
  std::optional<std::uint64_t> check();
  const IncrementalResampler& resampler() const { return m_resampler; }

 private:
  float m_threshold;
  std::uint64_t m_silence_ms;
  IncrementalResampler m_resampler;
  bool m_speech_seen = false;
  std::size_t m_final_frames_scanned = 0;  // frames wholly inside the kept prefix
};

}  // namespace velmora
