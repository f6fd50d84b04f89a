#include "settings/settings_file.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "settings/base64.h"
#include "settings/file_ops.h"
#include "settings/settings_json.h"

namespace velmora {
namespace {

constexpr std::string_view kOldPushToTalk = "CmdOrCtrl+Shift+Enter";
constexpr std::array<std::string_view, 8> kRetiredKeys = {
    "engine",      "groqApiKey",      "llmCleanup",        "ollamaUrl",
    "ollamaModel", "ollamaTimeoutMs", "grammarCorrection", "grammarSkipAboveLogprob"};

bool is_retired_key(std::string_view key) {
  return std::find(kRetiredKeys.begin(), kRetiredKeys.end(), key) != kRetiredKeys.end();
}

bool is_plain_token(std::string_view stored) {
  return !stored.empty() && !stored.starts_with(kProtectedTokenMarker);
}

}  // namespace

Result<std::string> protect_token(TokenProtector& protector, std::string_view token) {
  if (token.empty()) return std::string();
  auto sealed = protector.protect(token);
  if (!sealed) return std::move(sealed).take_error();
  return std::string(kProtectedTokenMarker) + base64_encode(*sealed);
}

std::string unprotect_token(TokenProtector& protector, std::string_view stored) {
  if (!stored.starts_with(kProtectedTokenMarker)) return std::string(stored);
  const auto sealed = base64_decode(stored.substr(kProtectedTokenMarker.size()));
  if (!sealed) return {};
  auto plain = protector.unprotect(*sealed);
  return plain ? std::move(*plain) : std::string();
}

Result<void> persist_settings(const Settings& settings, const std::filesystem::path& data_dir,
                              TokenProtector& protector) {
  // One write at a time in the whole process, so two writes never interleave.
  static std::mutex write_mutex;
  std::lock_guard lock(write_mutex);
  VELMORA_TRY(create_private_folder(data_dir));
  Settings stored = clone_settings(settings);
  for (auto* token : {&stored.id_token, &stored.refresh_token}) {
    auto sealed = protect_token(protector, *token);
    if (!sealed) return std::move(sealed).take_error();
    *token = std::move(*sealed);
  }
  return replace_file(data_dir / kConfigFileName, settings_to_pretty_json(stored));
}

Settings load_settings(const std::filesystem::path& data_dir, TokenProtector& protector) {
  const auto content = read_whole_file(data_dir / kConfigFileName);
  if (!content || !is_valid_utf8(*content)) return default_settings();
  auto read = read_settings_text(*content);
  if (!read) return default_settings();

  Settings settings = std::move(read->settings);
  const bool had_plain_token = is_plain_token(settings.id_token) || is_plain_token(settings.refresh_token);
  settings.id_token = unprotect_token(protector, settings.id_token);
  settings.refresh_token = unprotect_token(protector, settings.refresh_token);

  bool written = false;
  if (settings.push_to_talk_hotkey == kOldPushToTalk) {
    settings.push_to_talk_hotkey = "CapsLock";
    if (auto saved = persist_settings(settings, data_dir, protector); saved) {
      written = true;
      log_info("Migrated push_to_talk_hotkey: {} -> CapsLock", kOldPushToTalk);
    } else {
      log_error("Failed to migrate push_to_talk_hotkey to CapsLock: {}", saved.error());
    }
  }
  if (read->is_object && std::any_of(read->object_keys.begin(), read->object_keys.end(), is_retired_key)) {
    if (auto saved = persist_settings(settings, data_dir, protector); saved) {
      written = true;
    } else {
      log_error("Failed to scrub legacy keys from config: {}", saved.error());
    }
  }
  // A token that an earlier version left in the clear is sealed at once rather
  // than at some later save. Without a usable key it stays as it was.
  if (had_plain_token && !written) {
    if (auto saved = persist_settings(settings, data_dir, protector); !saved)
      log_error("Failed to protect the stored tokens: {}", saved.error());
  }
  return settings;
}

}  // namespace velmora
