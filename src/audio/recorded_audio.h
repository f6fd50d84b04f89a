// Audio as it leaves the capture: as a device delivered it, or a whole
// recording converted already. Apart from the capture, so that what converts
// or stores audio need not know where it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/sample_chunks.h"

namespace velmora {

// Audio as a device delivers it, to be converted whole by resample_to_16k:
// interleaved by frame, channel 0 first.
struct CapturedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool overflowed = false;
};

// A whole recording as a stop hands it on, converted already: the blocks the
// capture stored, moved, never copied.
struct RecordedAudio {
  SampleChunks samples_16k;  // mono, 16 kHz
  // What the device delivered: its format and how many interleaved samples.
  std::uint32_t device_rate = 0;
  std::uint16_t device_channels = 0;
  std::uint64_t device_samples = 0;
  bool overflowed = false;
  // The cap in seconds, when the recording reached it: nothing after it was kept.
  std::optional<std::uint64_t> reached_cap;
};

}  // namespace velmora
