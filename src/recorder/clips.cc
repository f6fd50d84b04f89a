#include "recorder/clips.h"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "audio/wav.h"

namespace velmora {

Result<std::filesystem::path> persist_audio_clip(std::span<const float> samples,
                                                 const std::filesystem::path& data_dir, std::int64_t unix_millis) {
  const auto folder = data_dir / "audio";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail("{}", error.message());

  const auto path = folder / fmt::format("{}.wav", unix_millis < 0 ? 0 : unix_millis);
  auto bytes = encode_wav_16k(samples);
  if (!bytes) return std::move(bytes).take_error();

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return fail("cannot create {}: {}", path.string(), std::generic_category().message(errno));
  file.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  file.close();
  if (!file) return fail("cannot write {}: {}", path.string(), std::generic_category().message(errno));
  return path;
}

}  // namespace velmora
