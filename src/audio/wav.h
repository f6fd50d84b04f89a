// Kept recordings and the transcription upload: 16 kHz mono 16-bit PCM WAV.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace velmora {

// The canonical 44-byte header and 2 bytes per sample. A sample is limited to
// [-1, 1], scaled by 32767 and truncated toward zero; a NaN becomes 0.
Result<std::vector<std::uint8_t>> encode_wav_16k(std::span<const float> samples);

}  // namespace velmora
