// The energy test of the silence auto-stop over a recording's 16 kHz audio,
// read where the capture keeps it, and the detector that keeps each watcher
// pass cheap however long the recording runs. Not thread-safe: one watcher
// owns each object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture.h"
#include "audio/sample_chunks.h"

namespace velmora {

// A frame is 480 samples at 16 kHz: 30 ms.
inline constexpr std::size_t kSilenceFrameSamples = 480;
inline constexpr std::uint64_t kSilenceFrameMs = 30;

// A signal held as two pieces back to back (the recording's final samples
// where the capture keeps them, and the conversion of its rest), so a pass
// never joins them.
struct SplitSignal {
  SampleView head;
  std::span<const float> tail;

  std::size_t size() const { return head.size() + tail.size(); }
  float operator[](std::size_t at) const { return at < head.size() ? head[at] : tail[at - head.size()]; }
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

// The watcher's view of one recording: tests it pass after pass, remembering
// which leading frames are final and had no speech, so a pass reads only
// what is new and the silence at the end.
class SilenceDetector {
 public:
  SilenceDetector(float threshold, std::uint64_t silence_ms)
      : m_threshold(threshold), m_silence_ms(silence_ms) {}

  // The recording as it is now; one of another number starts afresh.
  void update(RecordingSnapshot snapshot);
  // The trailing silence when the recording is to stop (silence_ms above 0).
  std::optional<std::uint64_t> check();
  SplitSignal signal() const { return {m_snapshot.converted, m_snapshot.rest}; }
  // The whole signal in one vector, for a partial transcription.
  std::vector<float> joined() const;

 private:
  float m_threshold;
  std::uint64_t m_silence_ms;
  RecordingSnapshot m_snapshot;
  bool m_speech_seen = false;
  std::size_t m_final_frames_scanned = 0;  // frames wholly inside the final samples
};

}  // namespace velmora
