// The cloud transcription engine: each finished recording goes as a WAV file in
// a multipart POST to the maker's transcription relay, or, in the developer
// mode chosen by the environment, to Sarvam AI's speech-to-text API directly.
// Endpoint and mode are fixed at construction; the credential and the language
// and mode sent with each request sit behind locks of their own. Safe to use
// from any thread; transcriptions may overlap.
//
// The process must hold an HttpProcessState before the first transcription
// (main does, before any thread starts).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "net/http_client.h"
#include "transcribe/engine.h"

namespace velmora {

// Fixed at construction.
struct CloudEngineConfig {
  std::string url{};
  bool direct = false;       // talk to Sarvam AI directly
  std::string credential{};  // direct mode: the Sarvam subscription key
  std::chrono::milliseconds timeout{30'000};
};

// An environment variable's bytes, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// Reads VELMORA_DEV_SARVAM_DIRECT, VELMORA_RELAY_URL and, in direct mode only,
// VELMORA_DEV_SARVAM_KEY, in that order. A value that is not valid UTF-8
// counts as unset.
CloudEngineConfig cloud_config_from_env(const EnvLookup& env);

// The recording as a 16 kHz mono 16-bit WAV file.
using WavEncoder = std::function<std::vector<std::uint8_t>(std::span<const float> samples)>;

class CloudEngine final : public TranscriptionEngine {
 public:
  // Fails only when the HTTP layer cannot do TLS.
  static Result<std::shared_ptr<CloudEngine>> create(CloudEngineConfig config, WavEncoder encode_wav);

  std::type_index type_id() const override { return typeid(CloudEngine); }
  Result<void> prepare(const std::filesystem::path& model_dir) override;
  Result<std::string> transcribe(std::vector<float> samples, TranscribeOptions options) override;
  bool supports_partials() const override { return false; }
  bool second_capability() const override { return false; }
  std::any as_any() override { return this; }

  // Empty texts are stored as "unknown" and "transcribe".
  void set_cloud_language_mode(std::string language_code, std::string mode);
  // Relay mode: the bearer credential for later requests. Direct mode: ignored.
  void set_engine_credential(std::string credential);
  // Aborts every transcription request in flight at once and refuses later
  // ones (they fail as network errors, nothing sent): for shutdown.
  void cancel_requests() const { m_client.cancel(); }

  bool direct() const;
  const std::string& url() const { return m_url; }

 private:
  CloudEngine(CloudEngineConfig config, HttpClient client, WavEncoder encode_wav);

  const std::string m_url;
  const HttpClient m_client;
  const WavEncoder m_encode_wav;

  mutable Mutex m_credential_mutex;
  bool m_direct GUARDED_BY(m_credential_mutex);
  std::string m_credential GUARDED_BY(m_credential_mutex);

  mutable Mutex m_language_mutex;
  std::string m_language_code GUARDED_BY(m_language_mutex);
  std::string m_mode GUARDED_BY(m_language_mutex);
};

// The engine as start-up builds it, from the process environment.
Result<std::shared_ptr<CloudEngine>> cloud_engine_new(WavEncoder encode_wav);

// The one start-up line that says which engine transcribes.
void log_engine_choice();

}  // namespace velmora
