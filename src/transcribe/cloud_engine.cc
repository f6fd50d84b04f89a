/*
 * Configures and runs the cloud transcription engine. cloud_config_from_env chooses relay or
 * direct mode and the endpoint, and create builds an HTTP client with a cap on the reply size.
 * transcribe checks the clip length and encodes it as WAV. It then copies the credential and the
 * language settings under their locks and sends a multipart POST, whose last part and auth header
 * depend on the mode. The reply becomes a transcript or an error text. Setters may run while
 * transcriptions are in flight, because each request works on copies.
 */
#include "transcribe/cloud_engine.h"

#include <cstdlib>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "transcribe/cloud_reply.h"

#ifndef VELMORA_RELAY_BASE_URL
#error "VELMORA_RELAY_BASE_URL must be set by the build"
#endif
#ifndef VELMORA_SARVAM_BASE_URL
#error "VELMORA_SARVAM_BASE_URL must be set by the build"
#endif

namespace velmora {
namespace {

constexpr std::string_view kUserAgent = "velmora-pro/0.1.1";
constexpr std::string_view kClientVersion = "0.1.1";
constexpr std::string_view kDirectModel = "saaras:v3";
// Longer clips are refused before anything is encoded or sent.
constexpr int kMaxClipSeconds = 28;
constexpr float kSampleRate = 16000.0f;
// Replies are short JSON; anything larger is not one of ours.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

// A value that is not valid UTF-8 counts as unset, so the default applies.
std::optional<std::string> unicode_env(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

CloudEngineConfig cloud_config_from_env(const EnvLookup& env) {
  CloudEngineConfig config;
  // Only the exact value "1" turns on direct mode; anything else, or no value, means relay mode.
  config.direct = unicode_env(env, "VELMORA_DEV_SARVAM_DIRECT") == "1";
  // VELMORA_RELAY_URL overrides the endpoint in both modes. Without it, the mode's base URL from
  // the build gets its path appended.
  if (auto relay = unicode_env(env, "VELMORA_RELAY_URL")) {
    config.url = std::move(*relay);
  } else {
    config.url = config.direct ? std::string(VELMORA_SARVAM_BASE_URL) + "/speech-to-text"
                               : std::string(VELMORA_RELAY_BASE_URL) + "/transcribe";
  }
  // In direct mode a missing key becomes empty, which transcribe reports as an error. In relay
  // mode the credential stays empty until set_engine_credential.
  if (config.direct) config.credential = unicode_env(env, "VELMORA_DEV_SARVAM_KEY").value_or("");
  return config;
}

Result<std::shared_ptr<CloudEngine>> CloudEngine::create(CloudEngineConfig config, WavEncoder encode_wav) {
  VELMORA_ASSIGN_OR_RETURN(auto client,
                           HttpClient::create({.user_agent = std::string(kUserAgent),
                                               .timeout = config.timeout,
                                               .max_reply_bytes = kMaxReplyBytes}),
                           with_context("cannot build the HTTP client"));
  return std::shared_ptr<CloudEngine>(
      new CloudEngine(std::move(config), std::move(client), std::move(encode_wav)));
}

CloudEngine::CloudEngine(CloudEngineConfig config, HttpClient client, WavEncoder encode_wav)
    : m_url(std::move(config.url)),
      m_client(std::move(client)),
      m_encode_wav(std::move(encode_wav)),
      m_direct(config.direct),
      m_credential(std::move(config.credential)) {}

// There is no local model, so prepare always succeeds.
Result<void> CloudEngine::prepare(const std::filesystem::path&) { return success(); }

bool CloudEngine::direct() const {
  MutexLock lock(m_credential_mutex);
  return m_direct;
}

void CloudEngine::set_cloud_language_mode(std::string language_code, std::string mode) {
  MutexLock lock(m_language_mutex);
  // Empty values are replaced by the defaults at once.
  m_language_code = language_code.empty() ? "unknown" : std::move(language_code);
  m_mode = mode.empty() ? "transcribe" : std::move(mode);
}

void CloudEngine::set_engine_credential(std::string credential) {
  MutexLock lock(m_credential_mutex);
  // In direct mode the key from the environment is kept.
  if (!m_direct) m_credential = std::move(credential);
}

Result<std::string> CloudEngine::transcribe(std::vector<float> samples, TranscribeOptions) {
  // First, so an over-long clip costs neither allocation nor lock.
  const float seconds = static_cast<float>(samples.size()) / kSampleRate;
  if (seconds > static_cast<float>(kMaxClipSeconds))
    return fail("Cloud clip too long: {:.1f}s (max {}s).", seconds, kMaxClipSeconds);

  const std::vector<std::uint8_t> wav = m_encode_wav(samples);

  // Copies are taken so that no lock is held during the network call. The two locks are taken one
  // after the other and never nested.
  bool direct = false;
  std::string credential;
  {
    MutexLock lock(m_credential_mutex);
    direct = m_direct;
    credential = m_credential;
  }
  std::string language_code;
  std::string mode;
  {
    MutexLock lock(m_language_mutex);
    language_code = m_language_code;
    mode = m_mode;
  }
  // These defaults cover the time before set_cloud_language_mode is first called, while the fields
  // are still empty.
  if (language_code.empty()) language_code = "unknown";
  // The settings keep Odia's ISO code, as the relay takes it; the
  // speech-to-text API knows it only as "od-IN".
  if (direct && language_code == "or-IN") language_code = "od-IN";
  if (mode.empty()) mode = "transcribe";

  HttpRequest request{.url = m_url};
  const std::string_view wav_bytes(reinterpret_cast<const char*>(wav.data()), wav.size());
  // The part order is language, mode, audio, then a part that depends on the mode: the model in
  // direct mode, the client version for the relay.
  request.body = MultipartBody{{
      {"language_code", language_code},
      {"mode", mode},
      {"file", wav_bytes, "audio.wav", "audio/wav"},
      direct ? MimePart{"model", kDirectModel} : MimePart{"client_version", kClientVersion},
  }};
  if (direct) {
    // A missing direct key fails here, before any request is sent.
    if (credential.empty()) return fail("VELMORA_DEV_SARVAM_KEY env var not set");
    request.headers.emplace_back("api-subscription-key", credential);
  } else if (!credential.empty()) {
    // Signed out there is no token: the relay is asked without one, never
    // with an empty one.
    request.headers.emplace_back("Authorization", "Bearer " + credential);
  }

  VELMORA_ASSIGN_OR_RETURN(const HttpResponse reply, m_client.post(request),
                           with_context("Cloud network error"));

  // A 2xx reply without a body is a parse error. The body is decoded lossily as UTF-8 before it is
  // read.
  if (reply.status >= 200 && reply.status <= 299) {
    VELMORA_TRY(reply.body, with_context("Cloud response parse error"));
    VELMORA_ASSIGN_OR_RETURN(auto response, read_cloud_response(utf8_lossy(*reply.body)),
                             with_context("Cloud response parse error"));
    return std::move(response.transcript);
  }
  // An error reply may have no body; the failure text is built from the status, the body and the
  // content type.
  const std::string body_text = reply.body ? utf8_lossy(*reply.body) : std::string();
  CloudFailure failure = read_cloud_failure(reply.status, body_text, reply.content_type);
  // Only the id: never the audio, and no transcript comes with a failure.
  if (failure.request_id)
    log_warn("Cloud request failed (request_id {}): {}", *failure.request_id, failure.text);
  return Error{std::move(failure.text)};
}

Result<std::shared_ptr<CloudEngine>> cloud_engine_new(WavEncoder encode_wav) {
  // Start-up reads the real process environment through getenv.
  return CloudEngine::create(cloud_config_from_env(process_environment), std::move(encode_wav));
}

void log_engine_choice() { log_info("cloud-only transcription, no local engine"); }

}  // namespace velmora
