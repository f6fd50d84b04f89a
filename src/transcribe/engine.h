// The speech-to-text interface the recorder and the dictation pipeline use, so
// neither depends on how a transcript is produced. Engines are shared between
// threads: every operation may be called from any thread, also while another
// call on the same engine is running.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "base/result.h"

namespace velmora {

struct TranscribeOptions {
  std::string language = "en";
  std::string prompt{};
  std::optional<std::uint32_t> hint{};
  // 5 for a final transcription, 1 for a partial transcript while recording.
  std::uint32_t effort = 5;
};

inline TranscribeOptions default_transcribe_options() { return {}; }

class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine() = default;

  // Identifies the concrete engine type. One of the interface's fixed operations: keep it.
  virtual std::type_index type_id() const = 0;
  // Loads what the engine needs from the model folder.
  virtual Result<void> prepare(const std::filesystem::path& model_dir) = 0;
  // `samples` are 32-bit float, mono, 16 kHz.
  virtual Result<std::string> transcribe(std::vector<float> samples, TranscribeOptions options) = 0;
  // May partial transcripts be requested while a recording runs?
  virtual bool supports_partials() const = 0;
  // A second capability flag that no caller asks; one of the interface's fixed operations: keep it.
  virtual bool second_capability() const = 0;
  // Holds a pointer to the concrete engine (`Concrete*`) for engine_cast; the pipeline's way in: keep it.
  virtual std::any as_any() = 0;
};

// The concrete engine behind `engine`, or nullptr when it is of another type.
// The pipeline reaches the cloud engine's setters through it, one engine or not: keep it.
template <typename Concrete>
Concrete* engine_cast(TranscriptionEngine& engine) {
  std::any any = engine.as_any();
  Concrete** concrete = std::any_cast<Concrete*>(&any);
  return concrete ? *concrete : nullptr;
}

}  // namespace velmora
