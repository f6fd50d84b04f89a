// Kept recordings: each dictation's 16 kHz audio as a WAV file in the folder
// "audio" of the data folder, named by the Unix time in milliseconds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.h"

namespace velmora {

// Writes `samples` (16 kHz mono) to DATA/audio/MILLIS.wav (mode 0600),
// creating the folder with its parents (mode 0700) and replacing a file of
// that name. Returns the file's path, or the file system's or the WAV
// writer's error text; a clip that could not be written whole is removed.
Result<std::filesystem::path> persist_audio_clip(std::span<const float> samples,
                                                 const std::filesystem::path& data_dir,
                                                 std::int64_t unix_millis);

}  // namespace velmora
