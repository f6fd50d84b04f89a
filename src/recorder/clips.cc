#include "recorder/clips.h"

#include <fmt/format.h>

#include <string_view>

#include "audio/wav.h"
#include "settings/file_ops.h"

namespace velmora {

Result<std::filesystem::path> persist_audio_clip(std::span<const float> samples,
                                                 const std::filesystem::path& data_dir,
                                                 std::int64_t unix_millis) {
  // Recordings are the user's voice: the folders are created 0700 and each
  // file 0600, and a file whose write failed is not left behind.
  const auto folder = data_dir / "audio";
  VELMORA_TRY(create_private_folder(folder));

  const auto path = folder / fmt::format("{}.wav", unix_millis < 0 ? 0 : unix_millis);
  VELMORA_ASSIGN_OR_RETURN(auto bytes, encode_wav_16k(samples));

  VELMORA_TRY(
      write_private_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  return path;
}

}  // namespace velmora
