// The converter as it was first written, one output at a time, kept to check
// that the faster one gives the same samples.
#pragma once

#include <vector>

#include "audio/recorded_audio.h"

namespace velmora::reference {

// resample_to_16k's samples for audio it accepts (a positive rate and channel
// count), without its log line.
std::vector<float> resample_to_16k(const CapturedAudio& audio);

}  // namespace velmora::reference
